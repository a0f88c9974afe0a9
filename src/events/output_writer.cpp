#include "events/output_writer.h"

#include <algorithm>

#include "events/emit.h"

namespace talvora::events {

OutputWriter::OutputWriter(int fd) : fd_(fd), thread_([this] { run(); }) {}

OutputWriter::~OutputWriter() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void OutputWriter::post(std::string line, bool replaceable) {
  {
    std::lock_guard lock(mutex_);
    if (replaceable) {
      // At most one replaceable line waits at any time, so this finds it or nothing. The
      // new one goes to the end: it is later than everything queued before it.
      auto stale = std::find_if(waiting_.begin(), waiting_.end(), [](const Line& l) { return l.replaceable; });
      if (stale != waiting_.end()) waiting_.erase(stale);
    }
    waiting_.push_back({std::move(line), replaceable});
  }
  wake_.notify_one();
}

void OutputWriter::drain() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return waiting_.empty() && !writing_; });
}

void OutputWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return !waiting_.empty() || ending_; });
    if (waiting_.empty()) return;  // ending, and nothing left to write
    Line line = std::move(waiting_.front());
    waiting_.pop_front();
    writing_ = true;
    lock.unlock();
    // A reader that closed its end makes this fail with EPIPE (SIGPIPE is ignored by the
    // process): the line is dropped and the next one tried the same way.
    writeAll(fd_, line.text);
    lock.lock();
    writing_ = false;
    if (waiting_.empty()) idle_.notify_all();
  }
}

}  // namespace talvora::events
