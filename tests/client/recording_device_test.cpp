// The client library and talvora-record with the real recorder, against a private
// PulseAudio server whose microphone plays what the test feeds it.

#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>

#include "child_scripts.h"
#include "client/recording.h"
#include "support/audio_signals.h"
#include "support/fifo_feeder.h"
#include "support/pulse_server.h"

namespace talvora::client {
namespace {

using namespace std::chrono_literals;
using talvora::testing::FifoFeeder;
using talvora::testing::PulseServer;

std::vector<std::pair<std::string, std::string>> environmentOf(const PulseServer& server) {
  auto environment = server.clientEnvironment();
  return {environment.begin(), environment.end()};
}

TEST(RecordingWithTheRealRecorder, RecordsWhatTheMicrophoneHearsUntilStopped) {
  PulseServer server;
  testing::ScratchFolder folder;
  std::promise<void> ready;
  std::mutex mutex;
  std::vector<Level> levels;

  RecordingOptions options;
  options.executable = TALVORA_AUDIO_BINARY;
  options.output = folder.file("note.caf");
  options.maxSeconds = 60;
  options.environment = environmentOf(server);
  options.onEvent = [&](const Event& event) {
    if (std::holds_alternative<Ready>(event)) ready.set_value();
    if (auto* level = std::get_if<Level>(&event)) {
      std::lock_guard lock(mutex);
      levels.push_back(*level);
    }
  };
  Recording recording(options);
  ASSERT_EQ(ready.get_future().wait_for(30s), std::future_status::ready) << "no ready event";

  // Two seconds of voice-like sound at the pace of a real microphone.
  const auto fed = talvora::testing::speechLikeSignal(server.options().rate, server.options().channels, 2.0);
  FifoFeeder feeder(server);
  feeder.feed(fed, FifoFeeder::Pace::realTime);
  ASSERT_TRUE(feeder.waitUntilDrained(30s));
  // The last blocks may still be on their way to the file: wait for all of them (but the
  // few the voice processor holds until the stop).
  std::optional<talvora::testing::SoundFileInfo> info;
  for (int i = 0; i < 3000; ++i) {
    info = talvora::testing::inspectSoundFile(options.output);
    if (info && info->frames >= talvora::testing::framesBeforeTheStop(fed.frames(), fed.rate)) break;
    std::this_thread::sleep_for(10ms);
  }
  recording.requestStop();
  RecordingResult result = recording.wait();

  EXPECT_TRUE(result.succeeded()) << "status " << result.exitStatus << ", errors " << result.errors.size();
  EXPECT_TRUE(result.ready);
  EXPECT_GE(result.durationSeconds, 2.0);  // at least what was fed in real time
  EXPECT_LE(result.durationSeconds, 60.0);
  EXPECT_EQ(result.standardError, "");
  EXPECT_TRUE(result.unparsed.empty()) << result.unparsed.front();
  {
    std::lock_guard lock(mutex);
    ASSERT_FALSE(levels.empty());
    bool heard = false;
    for (size_t i = 0; i < levels.size(); ++i) {
      heard = heard || levels[i].level > 0;
      EXPECT_GE(levels[i].level, 0.0f);
      EXPECT_LE(levels[i].level, 1.0f);
      if (i > 0) {
        EXPECT_GE(levels[i].elapsedSeconds, levels[i - 1].elapsedSeconds);
      }
    }
    EXPECT_TRUE(heard) << "the meter never moved while sound was fed";
  }
  info = talvora::testing::inspectSoundFile(options.output);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->format, SF_FORMAT_CAF | SF_FORMAT_FLOAT);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->rate, static_cast<int>(server.options().rate));
  talvora::testing::expectFileHoldsTheFeed(server, info->frames, static_cast<int64_t>(fed.frames()));
}

TEST(RecordCommandWithTheRealRecorder, StopsAtItsMaximumAndDescribesTheFile) {
  PulseServer server;
  testing::ScratchFolder folder;
  std::vector<std::string> environment;
  for (const auto& [name, value] : server.clientEnvironment()) environment.push_back(name + "=" + value);
  // The microphone gives nothing unless fed, so the file holds no frames: what is
  // checked is the whole way from talvora-record to the recorder next to it and back.
  auto run = testing::runProgram({TALVORA_RECORD_BINARY, folder.file("take.aiff"), "--max", "0.5"}, environment);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  // Nor does talvora-record pretend otherwise: it counts what the file holds.
  for (const char* expected :
       {"Recording to ", "Reached the maximum of 00:00.5. Stopping...\n", "Recorded 0.0 s.\n",
        "The file holds no audio: the microphone delivered nothing in the 0.5 s recorded.\n", "Container: AIFF",
        "Encoding:  32 bit float", "Channels:  1 (mono)\n", "Frames:    0\n"}) {
    EXPECT_NE(run.out.find(expected), std::string::npos) << expected << " not in:\n" << run.out;
  }
  EXPECT_NE(run.out.find("Rate:      " + std::to_string(server.options().rate) + " Hz\n"), std::string::npos)
      << run.out;
}

// A recorder that cannot open the microphone says so in its own words; talvora-record
// asks the server why and says that instead, in one line, with what to do, and none of
// the recorder's warnings that only repeat the cause.
TEST(RecordingWithTheRealRecorder, StartFailuresNameTheirCause) {
  PulseServer server({.nullSink = true});
  testing::ScratchFolder folder;
  const std::string sink = server.nullSinkName();
  const std::string nowhere = "unix:" + folder.file("no-server");
  struct Case {
    std::vector<std::string> arguments;
    std::pair<std::string, std::string> variable;
    std::vector<std::string> expected;
  };
  // PipeWire records a sink's monitor when asked for the sink: no failure there.
  const bool sinkIsRefused = server.kind() == talvora::testing::ServerKind::pulse;
  for (const Case& c : std::vector<Case>{
           {{"--device", "no-such-mic"},
            {},
            {"talvora-record: There is no microphone \"no-such-mic\" (--device). The sound server has microphones: " +
                 server.sourceName(),
             "monitors (what a sink plays): ", sink + ".monitor", "Choose one with --device NAME.\n"}},
           {{"--device", sink},
            {},
            {"talvora-record: \"" + sink + "\" (--device) is a sink, an output, not a microphone; --device " + sink +
             ".monitor records what it plays. The sound server has microphones: " + server.sourceName()}},
           {{},
            {"PULSE_SOURCE", "voice"},
            {"talvora-record: There is no microphone \"voice\" (PULSE_SOURCE).", "or unset PULSE_SOURCE.\n"}},
           {{},
            {"PULSE_SERVER", nowhere},
            {"talvora-record: No sound server is reachable at " + nowhere + " (PULSE_SERVER): ",
             "Start PulseAudio or PipeWire, or set PULSE_SERVER to a server that runs.\n"}},
       }) {
    if (c.arguments.size() == 2 && c.arguments[1] == sink && !sinkIsRefused) continue;
    // A second at most, should the recording start after all.
    std::vector<std::string> argv = {TALVORA_RECORD_BINARY, folder.file("never.wav"), "--max", "1"};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    auto variables = server.clientEnvironment();
    if (!c.variable.first.empty()) variables[c.variable.first] = c.variable.second;
    std::vector<std::string> environment;
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    auto run = testing::runProgram(argv, environment);
    EXPECT_EQ(run.status, 1) << c.expected[0];
    EXPECT_EQ(run.out, "") << c.expected[0];
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    for (const auto& expected : c.expected) EXPECT_NE(run.err.find(expected), std::string::npos) << expected << " not in:\n" << run.err;
    EXPECT_FALSE(testing::fileExists(folder.file("never.wav")));
    ::unlink(folder.file("never.wav").c_str());
  }
}

}  // namespace
}  // namespace talvora::client
