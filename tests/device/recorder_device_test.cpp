// The recorder binary against a private PulseAudio server: what its parent application
// sees (the event lines, the exit status, silence on standard error) and what ends up
// on disk.

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include "device_test_support.h"
#include "support/fifo_feeder.h"
#include "support/pulse_server.h"

namespace talvora::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPermissionDenied = "Microphone permission denied. Allow microphone access in System Settings.";
constexpr const char* kNoUsableFormat = "Microphone has no usable audio format";
constexpr uid_t kNobody = 65534;

RecorderOptions recorderFor(const PulseServer& server, const std::string& output) {
  RecorderOptions options;
  options.operands = {output, "60", "false"};
  options.environment = server.clientEnvironment();
  options.workingDirectory = server.directory();
  return options;
}

struct Source {
  unsigned rate;
  unsigned channels;
  const char* sampleFormat;
};

void PrintTo(const Source& s, std::ostream* out) { *out << s.rate << " Hz " << s.channels << " ch " << s.sampleFormat; }

// ---------------------------------------------------------------------------------------
// What is fed is what is recorded: every frame, at the source's rate, in one channel.

class RecordingFromTheDefaultSource : public ::testing::TestWithParam<Source> {};

// The frame count must match exactly. module-pipe-source produces nothing unless the
// FIFO is written (so nothing is recorded before or after the feed), the stream runs
// at the source's own rate and layout (no resampler adding or dropping frames at the
// edges), feeding starts after "ready" (the stream is connected by then) and "stop" is
// sent only once the file holds every frame. Voice processing may delay the signal by
// one 10 ms block but gives out exactly as many frames as it takes in. So any
// difference is a lost or duplicated frame.
TEST_P(RecordingFromTheDefaultSource, KeepsEveryFedFrameAtTheSourcesRate) {
  const Source source = GetParam();
  PulseServer server({.rate = source.rate, .channels = source.channels, .sampleFormat = source.sampleFormat});
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);

  const Audio fed = speechLikeSignal(source.rate, source.channels, 2.0);
  FifoFeeder feeder(server);
  feeder.feed(fed, FifoFeeder::Pace::realTime);
  ASSERT_TRUE(feeder.waitUntilDrained(15s));
  int64_t seen = 0;
  // A microphone on the graph's clock at another rate than the graph's may be drained
  // faster than real time, and goes on with silence after the feed: there the stop waits
  // until the file is as long as the feed.
  const int64_t beforeTheStop = server.microphoneWaitsForTheFeeder() ? framesBeforeTheStop(fed.frames(), fed.rate)
                                                                     : static_cast<int64_t>(fed.frames());
  EXPECT_TRUE(waitForFileFrames(path, beforeTheStop, 15s, &seen))
      << seen << " of " << fed.frames() << " frames reached the file";
  stopAndExpectCleanFinish(recorder);

  auto info = inspectSoundFile(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->rate, static_cast<int>(source.rate));
  expectFileHoldsTheFeed(server, info->frames, static_cast<int64_t>(fed.frames()));

  Audio recorded = readSoundFile(path);
  std::vector<float> expected = fed.mixDown();
  if (std::string(source.sampleFormat) == "s16le") {
    for (float& v : expected) v = std::round(v * 32768.0f) / 32768.0f;
  }
  if (!server.microphoneWaitsForTheFeeder()) {
    // The feed, and the silence the microphone heard around it.
    recorded.samples = fromFirstSound(std::move(recorded.samples));
    expected = fromFirstSound(std::move(expected));
    if (recorded.samples.size() > expected.size()) recorded.samples.resize(expected.size());
  }
  const bool plain = warnedAboutVoiceProcessing(recorder);
  RecordProperty("voiceProcessing", plain ? "off" : "on");
  if (plain && server.microphoneWaitsForTheFeeder()) {
    // The plain input: the recording is the mix of the fed channels, sample for sample.
    // (PipeWire converts a source at another rate than its graph's twice on the way.)
    ASSERT_EQ(recorded.samples.size(), expected.size());
    size_t mismatches = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (std::fabs(recorded.samples[i] - expected[i]) > 1e-6f) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u);
  } else {
    // Processed (or converted): gain and noise suppression change the level, a block of
    // delay shifts it, but the syllables and pauses must still be where they were: the 20 ms level
    // envelopes correlate closely (a silent or unrelated recording scores near 0).
    const size_t window = source.rate / 50;
    // A microphone on the graph's clock may slip against the feed within the recording:
    // then half-second pieces are matched, each allowed a quarter second of slip.
    const double r = server.microphoneWaitsForTheFeeder()
                         ? bestEnvelopeCorrelation(recorded.samples, expected, window, 2)
                         : trackedEnvelopeCorrelation(recorded.samples, expected, window, 25, 12);
    RecordProperty("envelopeCorrelation", std::to_string(r));
    EXPECT_GT(r, 0.8) << "the processed recording does not follow the source";
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, RecordingFromTheDefaultSource,
                         ::testing::Values(Source{48000, 2, "float32le"}, Source{44100, 1, "s16le"},
                                           // A rate the voice processor refuses (not a
                                           // whole number of frames per 10 ms): the
                                           // plain input is recorded.
                                           Source{22050, 2, "float32le"}));

// A source that hands over a backlog at once (a FIFO fed before the recorder started):
// the backlog is merged into few long buffers instead of taking a hand-over slot per
// fragment, so the recording neither stops with the storage error nor loses a frame.
class RecordingABacklog : public ::testing::TestWithParam<double> {};

TEST_P(RecordingABacklog, KeepsEveryFrameWithoutTheStorageError) {
  PulseServer server;
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  const Audio fed = speechLikeSignal(48000, 2, GetParam());
  FifoFeeder feeder(server);
  feeder.feed(fed, FifoFeeder::Pace::asFastAsPossible);
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);
  ASSERT_TRUE(feeder.waitUntilDrained(15s));
  int64_t seen = 0;
  EXPECT_TRUE(waitForFileFrames(path, framesBeforeTheStop(fed.frames(), fed.rate), 15s, &seen))
      << seen << " of " << fed.frames() << " frames reached the file; " << recorder.describeEvents();
  stopAndExpectCleanFinish(recorder);
  auto info = inspectSoundFile(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->frames, static_cast<int64_t>(fed.frames()));
}

INSTANTIATE_TEST_SUITE_P(SecondsWaiting, RecordingABacklog, ::testing::Values(0.5, 1.5),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param * 10)) + "tenths"; });

// ---------------------------------------------------------------------------------------
// The microphone the sound system chooses: PULSE_SOURCE, else the default, followed when
// it changes.

// A second microphone with a format of its own: the recording's rate tells which one the
// recorder read its format from.
Microphone addOtherMicrophone(PulseServer& server) { return server.addMicrophone("talvora_other", 44100, 1); }

// How closely what the other microphone recorded follows its feed, in `window` envelopes
// within two windows of lag. On PipeWire its backlog may be drained faster than real time
// (it is not at the graph's rate).
double otherMicrophoneFollowsItsFeed(const PulseServer& server, const std::vector<float>& recorded,
                                     const std::vector<float>& fed, size_t window) {
  return server.microphoneWaitsForTheFeeder() ? bestEnvelopeCorrelation(recorded, fed, window, 2)
                                              : rateMatchedEnvelopeCorrelation(recorded, fed, window, 2, 0.1);
}

TEST(RecorderSource, PulseSourceChoosesTheMicrophoneAndItsFormat) {
  PulseServer server;
  const Microphone other = addOtherMicrophone(server);
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  RecorderOptions options = recorderFor(server, path);
  options.environment["PULSE_SOURCE"] = other.source;
  RecorderProcess recorder(options);
  recorder.waitForEvent("ready", 15s);
  const Audio fed = speechLikeSignal(other.rate, other.channels, 1.0);
  FifoFeeder feeder(other);
  feeder.feed(fed, FifoFeeder::Pace::realTime);
  ASSERT_TRUE(feeder.waitUntilDrained(15s));
  int64_t seen = 0;
  EXPECT_TRUE(waitForFileFrames(path, framesBeforeTheStop(fed.frames(), fed.rate), 15s, &seen)) << seen;
  stopAndExpectCleanFinish(recorder);
  auto info = inspectSoundFile(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->rate, static_cast<int>(other.rate));
  expectFileHoldsTheFeed(server, info->frames, static_cast<int64_t>(fed.frames()));
  const Audio recorded = readSoundFile(path);
  EXPECT_GT(otherMicrophoneFollowsItsFeed(server, fromFirstSound(recorded.samples), fed.mixDown(), other.rate / 50), 0.8);
}

// The server moves the stream to the new default and converts its audio to the rate the
// recording began with: one file, one rate, no event.
TEST(RecorderSource, AChangedDefaultIsFollowedIntoTheSameFileAtItsRate) {
  PulseServer server;
  const Microphone other = addOtherMicrophone(server);
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);
  const Audio first = speechLikeSignal(48000, 2, 1.0);
  {
    FifoFeeder feeder(server);
    feeder.feed(first, FifoFeeder::Pace::realTime);
    ASSERT_TRUE(feeder.waitUntilDrained(15s));
  }
  ASSERT_TRUE(waitForFileFrames(path, framesBeforeTheStop(first.frames(), first.rate), 15s, nullptr));
  server.pactl({"set-default-source", other.source});
  const Audio second = speechLikeSignal(other.rate, other.channels, 1.0);
  FifoFeeder feeder(other);
  feeder.feed(second, FifoFeeder::Pace::realTime);
  ASSERT_TRUE(feeder.waitUntilDrained(15s)) << "the recorder's stream did not move to the new default";
  // The converted second part: about as many frames at 48 kHz (the resampler keeps a
  // few back).
  int64_t seen = 0;
  EXPECT_TRUE(waitForFileFrames(path, framesBeforeTheStop(first.frames() + 47000, 48000), 15s, &seen)) << seen;
  stopAndExpectCleanFinish(recorder);
  const auto& events = recorder.events();
  auto ready = std::find_if(events.begin(), events.end(), [](const auto& e) { return e["event"] == "ready"; });
  EXPECT_EQ(std::count_if(ready, events.end(), [](const auto& e) { return e["event"] == "warning"; }), 0)
      << recorder.describeEvents();
  auto info = inspectSoundFile(path);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->rate, 48000);
  // A microphone on its own clock adds the silence it heard while nothing was fed.
  if (server.microphoneWaitsForTheFeeder()) {
    EXPECT_LE(info->frames, static_cast<int64_t>(first.frames()) + 48000);
  }
  // Each part follows what its microphone was fed.
  const std::vector<float> recorded = fromFirstSound(readSoundFile(path).samples);
  ASSERT_GT(recorded.size(), first.frames());
  std::vector<float> before(recorded.begin(), recorded.begin() + first.frames());
  std::vector<float> after = fromFirstSound({recorded.begin() + first.frames(), recorded.end()});
  EXPECT_GT(bestEnvelopeCorrelation(before, first.mixDown(), 960, 2), 0.8);
  const Audio expected = speechLikeSignal(48000, 1, 1.0);  // What 44.1 kHz becomes.
  EXPECT_GT(otherMicrophoneFollowsItsFeed(server, after, expected.samples, 960), 0.8);
}

// ---------------------------------------------------------------------------------------
// Containers.

struct Container {
  const char* extension;
  int format;
};

void PrintTo(const Container& c, std::ostream* out) { *out << c.extension; }

class RecordingContainers : public ::testing::TestWithParam<Container> {};

TEST_P(RecordingContainers, ExtensionChoosesTheContainerWithMonoFloatAtTheSourcesRate) {
  const Container container = GetParam();
  PulseServer server({.rate = 44100, .channels = 2});
  TemporaryDirectory out;
  const std::string path = out / (std::string("note.") + container.extension);
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);
  const Audio fed = speechLikeSignal(44100, 2, 0.3);
  FifoFeeder feeder(server);
  feeder.feed(fed, FifoFeeder::Pace::realTime);
  ASSERT_TRUE(feeder.waitUntilDrained(15s));
  EXPECT_TRUE(waitForFileFrames(path, framesBeforeTheStop(fed.frames(), fed.rate), 15s, nullptr));
  stopAndExpectCleanFinish(recorder);

  std::string why;
  auto info = inspectSoundFile(path, &why);
  ASSERT_TRUE(info.has_value()) << why;
  EXPECT_EQ(info->format & SF_FORMAT_TYPEMASK, container.format);
  EXPECT_EQ(info->format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->rate, 44100);
  EXPECT_EQ(info->frames, static_cast<int64_t>(fed.frames()));
}

INSTANTIATE_TEST_SUITE_P(Extensions, RecordingContainers,
                         ::testing::Values(Container{"wav", SF_FORMAT_WAV}, Container{"caf", SF_FORMAT_CAF},
                                           Container{"aif", SF_FORMAT_AIFF}, Container{"aiff", SF_FORMAT_AIFF},
                                           Container{"aifc", SF_FORMAT_AIFF}, Container{"w64", SF_FORMAT_W64},
                                           Container{"rf64", SF_FORMAT_RF64}),
                         [](const auto& info) { return std::string(info.param.extension); });

// ---------------------------------------------------------------------------------------
// Stopping, failing to start.

// A live microphone, recorded by the recorder and by parec as the reference clock: the
// file starts with the first frame heard (no silence of the voice processor's delay ahead
// of it) and ends within a 10 ms block of the instant "stop" was written, neither short of
// it (the block being gathered, what the server held, what the processor held) nor past
// it; a recording stopped by its maximum holds the maximum.
class StoppingALiveMicrophone : public ::testing::TestWithParam<bool> {};

TEST_P(StoppingALiveMicrophone, TheFileHoldsWhatWasHeardFromItsFirstFrameToTheStop) {
  const bool byMaximum = GetParam();
  PulseServer server({.liveMicrophone = true});
  const StopMeasurement m = recordAndStop(server, byMaximum ? 2 : 1.5, byMaximum);
  RecordProperty("lostMs", std::to_string(m.lostSeconds * 1000));
  RecordProperty("fileSeconds", std::to_string(m.fileSeconds));
  EXPECT_LT(m.leadingZeroSeconds, 0.001) << m.events;
  if (byMaximum) {
    EXPECT_NEAR(m.fileSeconds, 2.0, 0.010) << m.events;
    EXPECT_DOUBLE_EQ(m.durationSeconds, 2.0);
    return;
  }
  ASSERT_GT(m.correlation, 0.5) << "the file's end was not found in the reference";
  // Past the stop only by as long as the recorder took to read the line (a loaded machine).
  EXPECT_GE(m.lostSeconds, -0.050) << m.events;
  if (server.kind() == ServerKind::pipewire && m.lostSeconds > 0.012) {
    // What was captured by the stop's instant is estimated from when fragments arrive. On
    // PipeWire, with the machine busy (seen beside a compiler and a sanitizer run), every
    // fragment for a second or more may come late, and the estimate then falls short by
    // tens of milliseconds (seen: 21, 41 and 62 ms in about 40 stops; median 2 ms). A
    // second stop tells that from a recorder that drops its tail at every stop.
    EXPECT_LE(m.lostSeconds, 0.080) << m.events;
    const StopMeasurement again = recordAndStop(server, 1.5, false, 2);
    RecordProperty("lostMsAgain", std::to_string(again.lostSeconds * 1000));
    ASSERT_GT(again.correlation, 0.5) << "the file's end was not found in the reference";
    EXPECT_LE(again.lostSeconds, 0.012) << again.events;
    EXPECT_GE(again.lostSeconds, -0.050) << again.events;
    return;
  }
  // One 10 ms block, and the reference clock's own uncertainty (a millisecond or two).
  EXPECT_LE(m.lostSeconds, 0.012) << m.events;
}

INSTANTIATE_TEST_SUITE_P(By, StoppingALiveMicrophone, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Maximum" : "StopLine"; });

TEST(RecorderLifecycle, StoppedAtOnceStillLeavesAPlayableFile) {
  PulseServer server;
  TemporaryDirectory out;
  const std::string path = out / "short.wav";
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);
  stopAndExpectCleanFinish(recorder);
  std::string why;
  auto info = inspectSoundFile(path, &why);
  ASSERT_TRUE(info.has_value()) << why;
  EXPECT_EQ(info->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->rate, 48000);
  EXPECT_NO_THROW(readSoundFile(path));
}

// A source on the real-time clock (a null sink's monitor) delivers on its own, as a
// microphone does: the file grows while recording and holds silence.
TEST(RecorderLifecycle, RecordsALiveSourceContinuously) {
  PulseServer server({.rate = 32000, .channels = 2, .microphone = false, .nullSink = true, .monitorIsDefault = true});
  TemporaryDirectory out;
  const std::string path = out / "live.caf";
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);
  int64_t seen = 0;
  EXPECT_TRUE(waitForFileFrames(path, 16000, 15s, &seen)) << seen;
  stopAndExpectCleanFinish(recorder);
  const Audio recorded = readSoundFile(path);
  EXPECT_EQ(recorded.rate, 32000u);
  EXPECT_GE(recorded.frames(), 16000u);
  EXPECT_EQ(*std::max_element(recorded.samples.begin(), recorded.samples.end(),
                              [](float a, float b) { return std::fabs(a) < std::fabs(b); }),
            0.0f);
}

// Speech from the speakers, heard by the microphone 100 ms later through the room: the
// file holds at least 20 dB less of it than the microphone heard, once the canceller has
// had two seconds. The microphone's own recording (parec, in parallel) is the measure.
TEST(RecorderEchoCancellation, TheSpeakersAreCancelledFromTheFile) {
  PulseServer server({.kind = ServerKind::pulse, .rate = 48000, .channels = 1, .echoRoom = true});
  TemporaryDirectory out;
  const std::string far = out / "far.wav", heard = out / "microphone.wav", path = out / "echo.wav";
  std::string output;
  ASSERT_EQ(runCommand({"sox", "/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0870.wav",
                        "-r", "48000", "-c", "1", far},
                       server.clientEnvironment(), &output),
            0)
      << output;
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);
  std::thread microphone([&] {
    std::string ignored;
    runCommand({"timeout", "-s", "INT", "12", "parec", "--device=voice.monitor", "--format=float32le", "--rate=48000",
                "--channels=1", "--file-format=wav", "--latency-msec=20", heard},
               server.clientEnvironment(), &ignored, 20000);
  });
  std::this_thread::sleep_for(500ms);
  const int played = runCommand({"paplay", "--device=speakers", far}, server.clientEnvironment(), &output, 20000);
  std::this_thread::sleep_for(500ms);
  stopAndExpectCleanFinish(recorder);
  microphone.join();
  ASSERT_EQ(played, 0) << output;

  const Audio speech = readSoundFile(far), mic = readSoundFile(heard), file = readSoundFile(path);
  // The far end starts where either recording first gets loud; the comparison runs from
  // two seconds later to the end of the speech.
  auto level = [&](const Audio& a) {
    size_t start = 0;
    while (start < a.samples.size() && std::fabs(a.samples[start]) < 0.003f) ++start;
    const size_t from = start + 2 * 48000, to = std::min(a.samples.size(), start + speech.frames());
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(a.samples[i]) * a.samples[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
  };
  const double heardLevel = level(mic), recordedLevel = level(file);
  ASSERT_GT(heardLevel, 0.003) << "the microphone did not hear the speakers";
  EXPECT_GT(20 * std::log10(heardLevel / std::max(recordedLevel, 1e-9)), 20)
      << "heard " << heardLevel << ", recorded " << recordedLevel;
}

TEST(RecorderLifecycle, MissingDirectoryIsOneErrorInTheSystemsWords) {
  PulseServer server;
  TemporaryDirectory out;
  RecorderProcess recorder(recorderFor(server, out / "no/such/folder/note.wav"));
  recorder.readToEnd(15s);
  EXPECT_EQ(recorder.waitForExit(15s), 1);
  const auto errors = recorder.eventsOfKind("error");
  ASSERT_EQ(errors.size(), 1u) << recorder.describeEvents();
  EXPECT_EQ(errors[0]["message"], "No such file or directory");
  EXPECT_TRUE(recorder.eventsOfKind("ready").empty());
  EXPECT_EQ(recorder.standardError(), "");
}

TEST(RecorderLifecycle, NoServerMeansNoUsableFormatAndNoFile) {
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  RecorderOptions options;
  options.operands = {path, "60", "false"};
  options.workingDirectory = out.path();
  options.environment = {{"PULSE_SERVER", "unix:" + (out / "nobody-listens")},
                         {"HOME", out.path()},
                         {"PATH", "/usr/bin:/bin"},
                         {"LANG", "C"}};
  RecorderProcess recorder(options);
  recorder.readToEnd(30s);
  EXPECT_EQ(recorder.waitForExit(15s), 1);
  const auto errors = recorder.eventsOfKind("error");
  ASSERT_EQ(errors.size(), 1u) << recorder.describeEvents();
  EXPECT_EQ(errors[0]["message"], kNoUsableFormat);
  EXPECT_TRUE(recorder.eventsOfKind("ready").empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(recorder.standardError(), "");
}

// ---------------------------------------------------------------------------------------
// Permission: a server that requires its cookie, and a client of another user id (root
// is admitted by its socket credentials whatever it presents).

class RecorderPermission : public ::testing::Test {
 protected:
  RecorderPermission() : server({.requireCookie = true}), out(0777) {
    // Readable by the other user: the right cookie as a copy, and a wrong one.
    std::filesystem::copy_file(server.cookiePath(), out / "right-cookie");
    ::chmod((out / "right-cookie").c_str(), 0644);
    std::string wrong(256, '\x5a');
    writeFile(out / "wrong-cookie", wrong, 0644);
  }

  RecorderOptions asNobody(const std::string& cookie, const std::string& output) {
    RecorderOptions options = recorderFor(server, output);
    options.environment["PULSE_COOKIE"] = cookie;
    options.environment["HOME"] = out.path();
    options.environment.erase("XDG_RUNTIME_DIR");
    options.uid = kNobody;
    options.gid = kNobody;
    options.workingDirectory = out.path();
    return options;
  }

  PulseServer server;
  TemporaryDirectory out;
};

TEST_F(RecorderPermission, RefusedClientIsToldPermissionDeniedAndNothingIsWritten) {
  const std::string path = out / "note.wav";
  RecorderProcess recorder(asNobody(out / "wrong-cookie", path));
  recorder.readToEnd(15s);
  EXPECT_EQ(recorder.waitForExit(15s), 1);
  const auto errors = recorder.eventsOfKind("error");
  ASSERT_EQ(errors.size(), 1u) << recorder.describeEvents();
  EXPECT_EQ(errors[0]["message"], kPermissionDenied);
  EXPECT_TRUE(recorder.eventsOfKind("ready").empty());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(recorder.standardError(), "");
}

// No cookie at all: libpulse says so on standard error by itself, which must stay
// quiet all the same.
TEST_F(RecorderPermission, ClientWithoutAnyCookieIsRefusedQuietly) {
  const std::string path = out / "note.wav";
  RecorderOptions options = asNobody("", path);
  options.environment.erase("PULSE_COOKIE");
  RecorderProcess recorder(options);
  recorder.readToEnd(15s);
  EXPECT_EQ(recorder.waitForExit(15s), 1);
  const auto errors = recorder.eventsOfKind("error");
  ASSERT_EQ(errors.size(), 1u) << recorder.describeEvents();
  EXPECT_EQ(errors[0]["message"], kPermissionDenied);
  EXPECT_EQ(recorder.standardError(), "");
}

// The same user with the right cookie records: the refusal above is the cookie's doing,
// not a socket or a directory that user cannot reach.
TEST_F(RecorderPermission, TheSameClientWithTheRightCookieRecords) {
  const std::string path = out / "note.wav";
  RecorderProcess recorder(asNobody(out / "right-cookie", path));
  recorder.waitForEvent("ready", 15s);
  stopAndExpectCleanFinish(recorder);
  EXPECT_TRUE(inspectSoundFile(path).has_value());
}

// ---------------------------------------------------------------------------------------
// The input going away while recording: a warning, the recording goes on until the
// parent stops it, and the audio captured before stays in the file.

// Sends "stop" as soon as the file has grown, that is right after a delivery: then a few
// milliseconds of audio are still on their way to the recorder when it stops, instead of
// up to a whole buffer, and the file's length can be held to the recording's duration.
void stopRightAfterADelivery(RecorderProcess& recorder, const std::string& path) {
  const auto frames = [&path] {
    auto info = inspectSoundFile(path);
    return info ? info->frames : -1;
  };
  const int64_t before = frames();
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (frames() == before && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(200us);
  recorder.sendStop();
}

// A server that restarts (an update, a crash) while a live microphone records: the
// recorder reconnects by itself, the time it was away is silence in the file, so the
// file's length still matches "durationSeconds", and what the microphone hears after the
// restart is recorded. No event says so.
TEST(RecorderInterruption, ServerRestartedMidRecordingIsRecordedThroughWithoutAnEvent) {
  const PulseServerOptions live{.rate = 48000, .channels = 2, .microphone = false, .nullSink = true,
                                .monitorIsDefault = true};
  PulseServer server(live);
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  const auto quiet = [](double seconds) {
    return Audio{48000, 2, std::vector<float>(static_cast<size_t>(seconds * 48000) * 2, 0.0f)};
  };
  // A sink that has had nothing to play has rendered up to two seconds ahead, and its
  // monitor stays mute until that time has passed.
  auto playing = std::make_unique<SinkPlayer>(server, quiet(30));
  std::this_thread::sleep_for(2100ms);
  RecorderProcess recorder(recorderFor(server, path));
  recorder.waitForEvent("ready", 15s);
  ASSERT_TRUE(waitForFileFrames(path, 48000, 15s, nullptr));
  const int64_t beforeRestart = inspectSoundFile(path)->frames;
  const auto restartBegan = std::chrono::steady_clock::now();
  // Away for a second at least, far more than the slack below: silence that went missing
  // or was counted twice cannot hide in it.
  server.restart(1s);
  playing.reset();  // It went with the server.
  // The recorder waits 10 s for a server to answer again; a test server that took most of
  // that to come back (a PipeWire graph on a machine loaded by sanitizer builds has taken
  // 14 s) is the other test's case, a server that stays away.
  const auto away = std::chrono::steady_clock::now() - restartBegan;
  std::printf("test server back after %.2f s\n", std::chrono::duration<double>(away).count());
  if (away > 8s) {
    stopAndExpectCleanFinish(recorder);
    GTEST_SKIP() << "the test server took " << std::chrono::duration<double>(away).count()
                 << " s to come back, too close to the recorder's 10 s";
  }
  const Audio spoken = speechLikeSignal(48000, 2, 1.0);
  // Quiet first: a restarted PipeWire sink plays at once, and what it plays before the
  // recorder has reconnected is not the recorder's to keep (a live microphone loses it
  // too). Then quiet again, still playing when the recording stops.
  Audio played = quiet(1.0);
  played.samples.insert(played.samples.end(), spoken.samples.begin(), spoken.samples.end());
  played.samples.resize(played.samples.size() + 2 * 48000 * 2, 0.0f);
  playing = std::make_unique<SinkPlayer>(server, played);
  // The restarted sink is mute for up to two seconds too (see above), then plays.
  std::this_thread::sleep_for(4500ms);
  stopRightAfterADelivery(recorder, path);
  stopAndExpectCleanFinish(recorder);
  const double duration = recorder.eventsOfKind("finished").at(0)["durationSeconds"];
  const auto& events = recorder.events();
  auto ready = std::find_if(events.begin(), events.end(), [](const auto& e) { return e["event"] == "ready"; });
  EXPECT_EQ(std::count_if(ready, events.end(), [](const auto& e) { return e["event"] == "warning"; }), 0)
      << recorder.describeEvents();

  const Audio recorded = readSoundFile(path);
  EXPECT_EQ(recorded.rate, 48000u);
  const double length = static_cast<double>(recorded.frames()) / 48000;
  RecordProperty("fileSeconds", std::to_string(length));
  RecordProperty("durationSeconds", std::to_string(duration));
  std::printf("file %.4f s, duration %.4f s\n", length, duration);
  // Within a block on PulseAudio. On PipeWire the restarted graph changes when the player
  // joins the recorder's new stream, and from then on holds back up to a fifth of a
  // second of the monitor (seen: 74 ms at the change, 0.12 to 0.2 s at the stop), which
  // comes late or is still on its way when the recording stops.
  const double slack = server.kind() == ServerKind::pulse ? 2048.0 / 48000 : 0.3;
  EXPECT_NEAR(length, duration, slack) << "the file's time line lost or gained time";
  // The monitor is silent but for what was played after the restart, which must be
  // there (voice processing changes its gain, not its envelope).
  auto heard = std::find_if(recorded.samples.begin(), recorded.samples.end(), [](float v) { return v != 0.0f; });
  ASSERT_NE(heard, recorded.samples.end()) << "nothing played after the restart was recorded";
  const size_t window = 960;
  const size_t from = static_cast<size_t>(heard - recorded.samples.begin());
  ASSERT_GE(static_cast<int64_t>(from), beforeRestart) << "audio before the restart";
  std::vector<float> after(recorded.samples.begin() + static_cast<std::ptrdiff_t>(from - window), recorded.samples.end());
  EXPECT_GT(bestEnvelopeCorrelation(after, spoken.mixDown(), window, 3), 0.8);
}

// A server that stays away: the recorder tries for ten seconds, writing silence, then
// gives the one warning and goes on as the parent expects, with the audio from before.
TEST(RecorderInterruption, ServerAwayLongerThanTenSecondsIsOneWarningThen) {
  auto server = std::make_unique<PulseServer>();
  TemporaryDirectory out;
  const std::string path = out / "note.wav";
  RecorderProcess recorder(recorderFor(*server, path));
  recorder.waitForEvent("ready", 15s);
  const Audio fed = speechLikeSignal(48000, 2, 0.5);
  {
    FifoFeeder feeder(*server);
    feeder.feed(fed, FifoFeeder::Pace::realTime);
    ASSERT_TRUE(feeder.waitUntilDrained(15s));
  }
  ASSERT_TRUE(waitForFileFrames(path, framesBeforeTheStop(fed.frames(), fed.rate), 15s, nullptr));
  const auto killed = std::chrono::steady_clock::now();
  server->kill();
  const auto warning = recorder.waitForEvent("warning", 15s);
  const double warnedAfter = std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  RecordProperty("warnedAfterSeconds", std::to_string(warnedAfter));
  EXPECT_GE(warnedAfter, 9.9);
  EXPECT_LT(warnedAfter, 11.0);
  const std::string message = warning["message"];
  EXPECT_EQ(message, "Microphone input stopped: Connection terminated. Audio captured so far remains on disk.");
  // Still recording: the meter goes on, and nothing more is written.
  auto level = recorder.waitForEvent("level", 5s);
  auto info = inspectSoundFile(path);
  ASSERT_TRUE(info.has_value());
  std::this_thread::sleep_for(300ms);
  stopAndExpectCleanFinish(recorder);
  EXPECT_EQ(recorder.eventsOfKind("warning").size() - (warnedAboutVoiceProcessing(recorder) ? 1 : 0), 1u)
      << recorder.describeEvents();
  EXPECT_EQ(level["level"], 0) << "the meter repeats the last level of a lost input";
  const Audio recorded = readSoundFile(path);
  // After the warning, only what the voice processor held (its delay, under 30 ms) is
  // written, at the stop.
  EXPECT_GE(static_cast<int64_t>(recorded.frames()), info->frames);
  EXPECT_LE(static_cast<int64_t>(recorded.frames()), info->frames + 48000 * 3 / 100) << "written after the warning";
  // What was fed (after the silence a microphone on its own clock heard before the
  // feed), then silence until the server went and for the ten seconds after (less the
  // block held back for a stream that might have come back).
  const std::vector<float> heard = fromFirstSound(recorded.samples);
  ASSERT_GE(heard.size(), fed.frames());
  const double silence = static_cast<double>(heard.size() - fed.frames()) / 48000;
  EXPECT_GT(silence, 9.8);
  if (server->microphoneWaitsForTheFeeder()) {
    EXPECT_LT(silence, 10.1);
  }
  // The speech-like signal may end on a quiet stretch; from its last block on, nothing
  // but what the voice processor's state rings out after a voice (at most -83 dBFS in
  // these runs), far below anything the lost input could have left repeated.
  EXPECT_TRUE(std::all_of(heard.begin() + static_cast<std::ptrdiff_t>(fed.frames() + 2048), heard.end(),
                          [](float v) { return std::fabs(v) < 1e-4f; }));
  std::vector<float> captured(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(fed.frames()));
  EXPECT_GT(bestEnvelopeCorrelation(captured, fed.mixDown(), 960, 2), 0.8);
}

TEST(RecorderInterruption, RemovedMicrophoneIsAWarning) {
  PulseServer server;
  TemporaryDirectory out;
  RecorderProcess recorder(recorderFor(server, out / "note.wav"));
  recorder.waitForEvent("ready", 15s);
  server.pactl({"unload-module", "module-pipe-source"});
  const auto warning = recorder.waitForEvent("warning", 15s);
  EXPECT_TRUE(warning["message"].is_string());
  stopAndExpectCleanFinish(recorder);
}

}  // namespace
}  // namespace talvora::testing
