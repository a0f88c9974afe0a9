/*
 * Runs the recorder binary as a child with all three standard streams piped, while two reader
 * threads drain its output and error pipes into state guarded by mutex_ and wake waiters through
 * changed_. The test thread takes complete output lines one at a time through nextEvent, which
 * parses each as a JSON event and records it with the time it was taken. waitForEvent and
 * readToEnd loop over nextEvent against one overall deadline. waitForExit caches the exit status,
 * and standardError waits for the error reader to finish only once that status is known.
 */
#include "support/recorder_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifndef TALVORA_AUDIO_BINARY
#error "TALVORA_AUDIO_BINARY must name the recorder binary"
#endif

namespace talvora::testing {

// The override is used only when the variable is set and non-empty; an empty value falls back to
// the build's binary.
std::string recorderBinary() {
  // A benchmark may measure another build of the recorder (the one before a change).
  const char* other = std::getenv("TALVORA_AUDIO_UNDER_TEST");
  return other && *other ? other : TALVORA_AUDIO_BINARY;
}

RecorderProcess::RecorderProcess(RecorderOptions options) {
  // As a parent application that ignores SIGPIPE: writes to a pipe whose reader has
  // gone fail instead of killing the test, and the recorders inherit the ignored signal
  // (a drill that wants the default action starts them through a launcher).
  ::signal(SIGPIPE, SIG_IGN);
  // The command line is the launcher words, then the binary, then the operands, so a launcher that
  // execs the rest of its arguments leaves the recorder with the same pid and streams.
  std::vector<std::string> argv = options.launcher;
  argv.push_back(recorderBinary());
  argv.insert(argv.end(), options.operands.begin(), options.operands.end());
  ChildOptions spawnOptions = testProgram(std::move(argv), options.environment);
  spawnOptions.input = spawnOptions.output = spawnOptions.error = ChildStream::pipe();
  spawnOptions.uid = options.uid;
  spawnOptions.gid = options.gid;
  spawnOptions.workingDirectory = options.workingDirectory;
  started_ = Clock::now();
  child_ = std::make_unique<ChildProcess>(spawnOptions);
  // The readers start only once child_ exists, because each captures one of its pipe descriptors;
  // each runs until its pipe reaches end of file.
  outputReader_ = std::thread([this, fd = child_->output()] { readLines(fd); });
  errorReader_ = std::thread([this, fd = child_->error()] { readError(fd); });
}

// The child is killed and reaped before the joins so that its pipes reach end of file and both
// reader loops can return; joining first would block for as long as the recorder kept its output
// open.
RecorderProcess::~RecorderProcess() {
  child_->kill(SIGKILL);  // nothing once it has exited
  child_->wait();
  child_->closeInput();
  // The pipes' ends close with the child object, once nothing reads them any more.
  if (outputReader_.joinable()) outputReader_.join();
  if (errorReader_.joinable()) errorReader_.join();
}

// A read may hold several lines or part of one, so bytes wait in pending until a newline arrives,
// and each complete line is queued with its own wake-up. Example: reads of "{\"a\":1}\n{\"b" and
// then "\":2}\n" queue two lines, with "{\"b" waiting in between.
void RecorderProcess::readLines(int fd) {
  std::string pending;
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; any other error, or end of file, ends the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    pending.append(buffer, static_cast<size_t>(got));
    size_t newline;
    while ((newline = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mutex_);
      lines_.push_back(pending.substr(0, newline));
      pending.erase(0, newline + 1);
      changed_.notify_all();
    }
  }
  // The suffix appended below to a leftover line makes its JSON parse fail in nextEvent, even if
  // the text happens to be a whole object, so the error shows the text.
  std::lock_guard lock(mutex_);
  // An unterminated last line is still a line, and it will fail to parse if it is cut.
  if (!pending.empty()) lines_.push_back(pending + "\x01unterminated");
  // nextEvent reports the end only when this flag is set and the queue is empty, so lines queued
  // before the close are still handed out.
  outputClosed_ = true;
  changed_.notify_all();
}

// Standard error is kept as raw text without splitting into lines; errorClosed_ tells
// standardError when that text is complete.
void RecorderProcess::readError(int fd) {
  char buffer[4096];
  while (true) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard lock(mutex_);
    error_.append(buffer, static_cast<size_t>(got));
  }
  std::lock_guard lock(mutex_);
  errorClosed_ = true;
  changed_.notify_all();
}

// Waits until a line is queued or the output has closed; a timeout throws with the non-level
// events seen so far. The line is removed under the lock but parsed after it is released, so
// parsing never holds up the reader threads.
std::optional<RecorderProcess::Json> RecorderProcess::nextEvent(std::chrono::milliseconds timeout) {
  std::string line;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [this] { return !lines_.empty() || outputClosed_; })) {
      throw std::runtime_error("no event within " + std::to_string(timeout.count()) + " ms; events so far: " +
                               describeEvents());
    }
    if (lines_.empty()) return std::nullopt;
    line = std::move(lines_.front());
    lines_.pop_front();
  }
  // Parsing without exceptions yields a discarded value on bad input, which is turned into one
  // error naming the line.
  Json event = Json::parse(line, nullptr, false);
  if (event.is_discarded() || !event.is_object() || !event.contains("event") || !event["event"].is_string()) {
    throw std::runtime_error("standard output line is not a JSON event: \"" + line + "\"");
  }
  // Only valid events are recorded, each with the time it was taken from the queue, not the time
  // the recorder wrote it.
  events_.push_back(event);
  times_.push_back(Clock::now());
  return event;
}

// Every nextEvent call gets what is left of one overall deadline, clamped at zero, so skipping
// other events never lengthens the wait. Example: with 1000 ms and an unwanted event after 300 ms,
// the next call gets about 700 ms.
RecorderProcess::Json RecorderProcess::waitForEvent(const std::string& kind, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    std::optional<Json> event;
    try {
      event = nextEvent(left);
    } catch (const std::runtime_error& e) {
      throw std::runtime_error("waiting for \"" + kind + "\": " + e.what() + "\nstandard error: " + standardError());
    }
    if (!event) {
      throw std::runtime_error("output ended before a \"" + kind + "\" event; events: " + describeEvents() +
                               "\nstandard error: " + standardError());
    }
    // Events of other kinds stay in events_ and are passed over here.
    if ((*event)["event"] == kind) return *event;
  }
}

// Uses the same deadline scheme as waitForEvent; returns once nextEvent reports the end of output,
// and throws on timeout or on a line that is not an event.
void RecorderProcess::readToEnd(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    if (!nextEvent(left)) return;
  }
}

std::vector<RecorderProcess::Json> RecorderProcess::eventsOfKind(const std::string& kind) const {
  std::vector<Json> found;
  for (const auto& e : events_) {
    if (e["event"] == kind) found.push_back(e);
  }
  return found;
}

// Frequent "level" events are left out so that failure messages show the rest.
std::string RecorderProcess::describeEvents() const {
  std::string text;
  for (const auto& e : events_) {
    if (e["event"] == "level") continue;
    text += e.dump() + " ";
  }
  return text.empty() ? "(none besides level)" : text;
}

void RecorderProcess::write(const std::string& text) {
  // errno is read straight after the failed write, so the message carries its cause.
  if (!child_->write(text)) throw std::runtime_error(std::string("writing to the recorder: ") + std::strerror(errno));
}

void RecorderProcess::closeInput() { child_->closeInput(); }

void RecorderProcess::signal(int number) { child_->kill(number); }

// The cached status makes repeated calls return at once. On timeout the child is killed and
// reaped, its status is kept, and the error is thrown after that.
int RecorderProcess::waitForExit(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (auto exit = child_->waitFor(timeout)) status_ = exit->code();
  if (!status_) {
    child_->kill(SIGKILL);
    status_ = child_->wait().code();
    throw std::runtime_error("the recorder did not exit within " + std::to_string(timeout.count()) +
                             " ms (killed); events: " + describeEvents());
  }
  return *status_;
}

// Before the exit status is known this returns whatever has arrived; once it is known, it waits up
// to 5 s for the error reader to reach end of file so that the text is whole.
std::string RecorderProcess::standardError() {
  std::unique_lock lock(mutex_);
  if (status_) changed_.wait_for(lock, std::chrono::seconds(5), [this] { return errorClosed_; });
  return error_;
}

}  // namespace talvora::testing
