#include "events/emit.h"

#include <cerrno>
#include <unistd.h>

#include "events/output_writer.h"
#include "platform/process.h"
#include "protocol/event_line.h"

namespace talvora::events {

namespace {

// Made on first use and never destroyed: the process ends with an exit that skips static
// destructors, and a writer waiting on a parent that does not read could not be joined
// at that point anyway.
OutputWriter& standardOutput() {
  static OutputWriter* writer = new OutputWriter(STDOUT_FILENO);
  return *writer;
}

bool isLevel(const protocol::Event& event) {
  const auto& [key, value] = event.fields.front();
  const auto* kind = std::get_if<std::string>(&value);
  return kind && *kind == protocol::kind::level;
}

}  // namespace

bool writeAll(int fd, const std::string& bytes) {
  const char* data = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t written = ::write(fd, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  return true;
}

void emit(const protocol::Event& event) {
  std::string failure;
  auto line = protocol::serialize(event, &failure);
  if (!line) {
    writeAll(STDERR_FILENO, "Audio event serialization failed: " + failure + "\n");
    platform::exitProcess(1);
  }
  standardOutput().post(std::move(*line), isLevel(event));
}

void flushAndExit(int status) {
  standardOutput().drain();
  platform::exitProcess(status);
}

}  // namespace talvora::events
