#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

namespace talvora::events {

// Writes event lines to a descriptor on a thread of its own, so that a reader who stops
// reading (a busy or suspended parent, a full pipe) holds up only this thread, never the
// one that hands the line over: the recording goes on and its lines wait here.
//
// While lines wait, a meter reading replaces the one not yet written (the newest is the
// only one worth showing, and a parent away for minutes would otherwise get minutes of
// them at once); every other line is kept, and all are written in the order handed
// over, each in one write. A descriptor that refuses (a closed pipe) drops the line.
//
// Threads: `post` and `drain` from any thread; the lock is held only to hand a line
// over or take it, never across a write.
class OutputWriter {
 public:
  explicit OutputWriter(int fd);
  // Writes what is still waiting, then ends the thread (which may wait on the reader).
  ~OutputWriter();

  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;

  // Queues `line` (its line feed included) and returns at once. A `replaceable` line is
  // dropped if another replaceable line is posted before the writer has taken it.
  void post(std::string line, bool replaceable);

  // Returns once every line posted before the call has been written or refused.
  void drain();

 private:
  struct Line {
    std::string text;
    bool replaceable = false;
  };

  void run();

  const int fd_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Line> waiting_;
  bool writing_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace talvora::events
