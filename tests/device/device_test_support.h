#pragma once

// Small helpers shared by the device tests of the recorder binary.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/child_process.h"
#include "support/audio_signals.h"
#include "support/pulse_server.h"
#include "support/recorder_process.h"

namespace talvora::testing {

// A temporary directory removed with everything in it when the test ends.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(unsigned mode = 0755);
  ~TemporaryDirectory();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Plays `audio` into the server's null sink, or the sink `sink` (pacat, so any server that
// speaks the protocol takes it), in real time on the sink's clock: what the sink's
// monitor, a live source, then hears. A player stops when its server goes away. It is
// waited for (and killed if it still plays) when the object goes.
class SinkPlayer {
 public:
  SinkPlayer(const PulseServer& server, const Audio& audio, const std::string& sink = "");
  ~SinkPlayer();
  SinkPlayer(const SinkPlayer&) = delete;
  SinkPlayer& operator=(const SinkPlayer&) = delete;
  // Ends the playing now.
  void stop();

 private:
  TemporaryDirectory directory_;
  std::unique_ptr<client::ChildProcess> player_;
};

// An independent record of what the server's default source delivered, and when: parec
// with 10 ms of latency on the same source as the recorder, mono float at `rate`, its
// output read as it comes and every read timed.
class ReferenceRecording {
 public:
  using Clock = std::chrono::steady_clock;
  ReferenceRecording(const PulseServer& server, unsigned rate);
  ~ReferenceRecording();
  ReferenceRecording(const ReferenceRecording&) = delete;
  ReferenceRecording& operator=(const ReferenceRecording&) = delete;

  // Ends the recording; `samples` and `frameAt` are complete afterwards.
  void stop();
  const std::vector<float>& samples() const { return samples_; }
  // Where in `samples` the frame lies that the source captured at `when`. The delays of
  // the server, the pipe and the scheduler only ever make a read late, never early, so
  // the reads that came soonest after their frames (the least arrival time less
  // position) fix the clock.
  double frameAt(Clock::time_point when) const;

 private:
  void read(int fd);

  const unsigned rate_;
  std::unique_ptr<client::ChildProcess> parec_;
  std::thread reader_;
  std::vector<float> samples_;
  // After each read: when, and how many frames had come by then.
  std::vector<std::pair<Clock::time_point, size_t>> reads_;
};

// Where `piece` lies in `reference`: the offset of piece[0] in [from, to) at which the two
// correlate best (the waveforms, normalised); `correlation` gets that best value.
long locate(const std::vector<float>& reference, const std::vector<float>& piece, long from, long to,
            double* correlation = nullptr);

// One recording of a live microphone (PulseServerOptions::liveMicrophone, hearing a
// locatableSignal),
// measured against a ReferenceRecording of the same source: stopped by "stop" after
// `seconds`, or by a maximum of `seconds`.
struct StopMeasurement {
  // Heard before the stop's instant and missing from the end of the file (negative: the
  // file runs on past the stop). Only for "stop".
  double lostSeconds = 0;
  double correlation = 0;  // how well the file's end was located
  double fileSeconds = 0;
  double durationSeconds = 0;  // "finished"
  // Exact zeros at the start of the file (the source delivers none).
  double leadingZeroSeconds = 0;
  std::string events;
};
StopMeasurement recordAndStop(const PulseServer& server, double seconds, bool byMaximum, unsigned seed = 1);

// Whether a "warning" said that voice processing is off (the recording is then the
// plain input).
bool warnedAboutVoiceProcessing(const RecorderProcess& recorder);

// "stop", then the "finished" event, exit status 0 and nothing on standard error.
void stopAndExpectCleanFinish(RecorderProcess& recorder);

}  // namespace talvora::testing
