/*
 * Shared helpers for the device tests. A temporary directory removes itself when it goes. A pacat
 * child plays audio into a sink in real time. A parec child's raw float output is appended to a
 * sample vector by a reader thread, which also notes when each read arrived. recordAndStop runs
 * the recorder while both children run, stops it by "stop" or by its maximum, then looks for the
 * file's last 200 ms in the reference around the stop's instant.
 */
#include "device_test_support.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <thread>

#include "support/spawn.h"

namespace talvora::testing {

TemporaryDirectory::TemporaryDirectory(unsigned mode) : path_(makeTemporaryDirectory("talvora-device", mode)) {}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload keeps a failed or already removed directory from throwing out of the
  // destructor.
  std::filesystem::remove_all(path_, ignored);
}

SinkPlayer::SinkPlayer(const PulseServer& server, const Audio& audio, const std::string& sink) {
  // Interleaved float samples are written as raw bytes, matching the float32le, rate and channels
  // given to pacat below.
  const std::string raw = directory_ / "played.raw";
  writeFile(raw, std::string(reinterpret_cast<const char*>(audio.samples.data()), audio.samples.size() * sizeof(float)),
            0644);
  ChildOptions options = testProgram({"pacat", "--playback", "--device=" + (sink.empty() ? server.nullSinkName() : sink), "--format=float32le",
                                      "--rate=" + std::to_string(audio.rate),
                                      "--channels=" + std::to_string(audio.channels), "--raw",
                                      // A sink that nothing plays into renders in blocks of up
                                      // to two seconds, and so does its monitor; a player that
                                      // asks for little latency keeps both at it, as a live
                                      // microphone's source is.
                                      "--latency-msec=20", raw},
                                     server.clientEnvironment());
  options.dieWithThread = true;
  player_ = std::make_unique<client::ChildProcess>(options);
}

void SinkPlayer::stop() {
  player_->kill(SIGKILL);
  player_->waitFor(std::chrono::seconds(5));
}

SinkPlayer::~SinkPlayer() {
  // Gives the player up to 30 s to reach the end of its file on its own before it is killed.
  if (player_->waitFor(std::chrono::seconds(30))) return;
  player_->kill(SIGKILL);
  player_->waitFor(std::chrono::seconds(5));
}

ReferenceRecording::ReferenceRecording(const PulseServer& server, unsigned rate) : rate_(rate) {
  ChildOptions options = testProgram({"parec", "--device=" + server.sourceName(), "--format=float32le",
                                      "--rate=" + std::to_string(rate), "--channels=1", "--raw", "--latency-msec=10"},
                                     server.clientEnvironment());
  options.output = ChildStream::pipe();
  options.dieWithThread = true;
  parec_ = std::make_unique<client::ChildProcess>(options);
  // The reader owns the pipe until end of file, which stop brings about by ending parec.
  reader_ = std::thread([this, fd = parec_->output()] { read(fd); });
}

ReferenceRecording::~ReferenceRecording() { stop(); }

void ReferenceRecording::stop() {
  if (!reader_.joinable()) return;
  // SIGTERM ends parec, so the pipe closes, read sees end of file and the join returns. Only after
  // the join may other threads read samples_ and reads_.
  parec_->kill(SIGTERM);
  reader_.join();
  parec_->waitFor(std::chrono::seconds(5));
}

void ReferenceRecording::read(int fd) {
  std::vector<char> bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const auto at = Clock::now();
    bytes.insert(bytes.end(), buffer, buffer + got);
    // Bytes of a float split across reads stay in bytes. Two reads of 6 bytes give 1 sample and
    // keep 2 bytes, then 8 bytes give 2 samples.
    const size_t whole = bytes.size() / sizeof(float);
    const size_t before = samples_.size();
    samples_.resize(before + whole);
    std::memcpy(samples_.data() + before, bytes.data(), whole * sizeof(float));
    bytes.erase(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(whole * sizeof(float)));
    reads_.emplace_back(at, samples_.size());
  }
}

double ReferenceRecording::frameAt(Clock::time_point when) const {
  // The first reads may carry what the server had gathered before the stream began.
  double offset = 1e300;
  // Skips the first min(10, half) reads: 30 reads start at index 10, 8 reads at index 4.
  for (size_t i = std::min<size_t>(10, reads_.size() / 2); i < reads_.size(); ++i) {
    const double arrived = std::chrono::duration<double>(reads_[i].first.time_since_epoch()).count();
    // Arrival time less position over rate estimates the stream's start. A read at 5.02 s bringing
    // 4800 frames at 48000 Hz gives 4.92 s, and the least such value is kept.
    offset = std::min(offset, arrived - static_cast<double>(reads_[i].second) / rate_);
  }
  // The frames elapsed from that estimated start until `when`.
  return (std::chrono::duration<double>(when.time_since_epoch()).count() - offset) * rate_;
}

long locate(const std::vector<float>& reference, const std::vector<float>& piece, long from, long to,
            double* correlation) {
  from = std::max(from, 0L);
  // Limits the search so the piece fits inside the reference. If nothing fits, the loop is skipped
  // and the result is -1 with correlation -2.
  to = std::min(to, static_cast<long>(reference.size()) - static_cast<long>(piece.size()) + 1);
  double pp = 0;
  for (float v : piece) pp += double(v) * v;
  long best = -1;
  double bestValue = -2;
  for (long at = from; at < to; ++at) {
    double rp = 0, rr = 0;
    for (size_t i = 0; i < piece.size(); ++i) {
      const double r = reference[static_cast<size_t>(at) + i];
      rp += r * piece[i];
      rr += r * r;
    }
    // The tiny term keeps silent windows from dividing by zero. The value stays within [-1, 1].
    const double value = rp / std::sqrt(rr * pp + 1e-30);
    if (value > bestValue) bestValue = value, best = at;
  }
  if (correlation) *correlation = bestValue;
  return best;
}

StopMeasurement recordAndStop(const PulseServer& server, double seconds, bool byMaximum, unsigned seed) {
  using namespace std::chrono_literals;
  const unsigned rate = server.options().rate;
  StopMeasurement measured;
  // The signal lasts 5 s longer than the recording, so it is still playing when the recorder
  // stops.
  SinkPlayer player(server, locatableSignal(rate, server.options().channels, seconds + 5, seed), "voice");
  ReferenceRecording reference(server, rate);
  // Lets the player and the reference start before the recorder does.
  std::this_thread::sleep_for(300ms);
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  RecorderOptions options;
  // When the stop is sent, the maximum is set to 60 s so that the stop comes first.
  options.operands = {path, byMaximum ? std::to_string(seconds) : "60", "false"};
  options.environment = server.clientEnvironment();
  options.workingDirectory = server.directory();
  RecorderProcess recorder(options);
  recorder.waitForEvent("ready", 15s);
  ReferenceRecording::Clock::time_point stopAt{};
  if (!byMaximum) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stopAt = ReferenceRecording::Clock::now();
    recorder.sendStop();
  }
  const auto finished = recorder.waitForEvent("finished", 15s);
  recorder.waitForExit(15s);
  measured.durationSeconds = finished.value("durationSeconds", 0.0);
  measured.events = recorder.describeEvents();
  // Keeps the reference running a little past the stop, so it covers the search window that ends
  // 100 ms after the stop.
  std::this_thread::sleep_for(200ms);
  reference.stop();
  player.stop();

  const Audio file = readSoundFile(path);
  const std::vector<float> mono = file.mixDown();
  measured.fileSeconds = static_cast<double>(mono.size()) / file.rate;
  size_t zeros = 0;
  while (zeros < mono.size() && mono[zeros] == 0.0f) ++zeros;
  measured.leadingZeroSeconds = static_cast<double>(zeros) / file.rate;
  // rate / 5 is 200 ms of frames, 9600 at 48000 Hz. A shorter file gets no lost measurement.
  if (byMaximum || mono.size() < rate / 5) return measured;
  // The file's last 200 ms, found in the reference near where the stop fell.
  const std::vector<float> piece(mono.end() - rate / 5, mono.end());
  const double stopFrame = reference.frameAt(stopAt);
  // Searches from 600 ms before the stop frame to 100 ms after it. Adding the piece's length turns
  // its start into the frame where the file ends.
  const long end = locate(reference.samples(), piece, static_cast<long>(stopFrame) - static_cast<long>(rate * 0.6),
                          static_cast<long>(stopFrame) + static_cast<long>(rate / 10), &measured.correlation) +
                   static_cast<long>(piece.size());
  // Stop frame 240000 and end 235200 at 48000 Hz give 0.1 s lost.
  measured.lostSeconds = (stopFrame - static_cast<double>(end)) / rate;
  return measured;
}

bool warnedAboutVoiceProcessing(const RecorderProcess& recorder) {
  for (const auto& event : recorder.eventsOfKind("warning")) {
    if (!event.contains("message") || !event["message"].is_string()) continue;
    std::string message = event["message"];
    // Lowercases the message so that any capitalisation of the phrase matches.
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
    if (message.find("voice processing") != std::string::npos) return true;
  }
  return false;
}

void stopAndExpectCleanFinish(RecorderProcess& recorder) {
  using namespace std::chrono_literals;
  recorder.sendStop();
  const auto finished = recorder.waitForEvent("finished", 15s);
  EXPECT_TRUE(finished.contains("durationSeconds") && finished["durationSeconds"].is_number()) << finished.dump();
  EXPECT_EQ(recorder.waitForExit(15s), 0);
  EXPECT_EQ(recorder.standardError(), "");
  EXPECT_TRUE(recorder.eventsOfKind("error").empty()) << recorder.describeEvents();
}

}  // namespace talvora::testing
