/*
 * Helpers shared by the recorder process tests: scratch folders and mounts, a Drill that bundles a
 * server, an output path and an optional recorder and feeder, builders for the recorder's options,
 * readers for event fields, and checks on the written sound file. A typical test feeds audio
 * through a FifoFeeder, waits until the file holds that many frames, stops the recorder, then
 * calls expectPlayable on the header and samples and expectRecordingFollows to compare them with
 * the feed. The mount helpers call mount(2), which fails without the privilege to mount; they then
 * throw.
 */
#include "process/process_support.h"

#include <sndfile.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef TALVORA_LIBRIVOX_DIRECTORY
#error "TALVORA_LIBRIVOX_DIRECTORY must name the LibriVox test excerpts"
#endif

namespace talvora::testing {

// The mode is handed on, as 0777 where another user must write into the folder.
ScratchDirectory::ScratchDirectory(unsigned mode) : path_(makeTemporaryDirectory("talvora-process", mode)) {}

// Errors are swallowed because a destructor must not throw. A ScratchMount inside the folder must
// be destroyed first (declared later), or what lies under it cannot be removed.
ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// A size-limited tmpfs, so writes beyond `bytes` meet a full file system.
std::unique_ptr<ScratchMount> ScratchMount::smallFileSystem(const std::string& where, int64_t bytes) {
  std::filesystem::create_directories(where);
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  if (::mount("talvora-full", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    throw std::runtime_error("cannot mount a tmpfs on " + where + ": " + std::strerror(errno));
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(where));
}

// Two steps, because a bind mount takes read-only only from a remount. errno is saved before
// umount2 can change it, and the detach undoes the first mount when only the remount failed.
std::unique_ptr<ScratchMount> ScratchMount::readOnly(const std::string& where) {
  if (::mount(where.c_str(), where.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount(nullptr, where.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    const int error = errno;
    ::umount2(where.c_str(), MNT_DETACH);
    throw std::runtime_error("cannot make " + where + " a read-only bind mount: " + std::strerror(error));
  }
  return std::unique_ptr<ScratchMount>(new ScratchMount(where));
}

// MNT_DETACH lets the unmount succeed even while something still holds a file open there.
ScratchMount::~ScratchMount() { ::umount2(where_.c_str(), MNT_DETACH); }

// Tests that launch their own recorder pass false. Otherwise this waits for "ready", so the caller
// can feed at once.
Drill::Drill(bool startRecorder) : server({.rate = kRate, .channels = kChannels}), path(out / "note.wav") {
  if (!startRecorder) return;
  recorder.emplace(recorderOn(server, path));
  recorder->waitForEvent("ready", 15s);
}

// Created on the first call; later calls return the same feeder, so successive feeds share one
// microphone.
FifoFeeder& Drill::microphone() {
  if (!feeder) feeder.emplace(server);
  return *feeder;
}

Audio Drill::feedAndWait(double seconds, int64_t fileFramesBefore) {
  const Audio fed = speechLikeSignal(kRate, kChannels, seconds);
  feedAndWaitForFile(microphone(), fed, path, fileFramesBefore);
  return fed;
}

// sun_path has a fixed size, and snprintf truncates a longer path. errno is read before close can
// change it.
ListeningSocket::ListeningSocket(const std::string& path) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 4) != 0) {
    const std::string reason = std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot listen on " + path + ": " + reason);
  }
}

ListeningSocket::~ListeningSocket() { ::close(fd_); }

// The operands go to the recorder in this order: output path, maximum, transcribe.
RecorderOptions recorderOn(const PulseServer& server, const std::string& output, const std::string& maximum,
                           const std::string& transcribe) {
  RecorderOptions options;
  options.operands = {output, maximum, transcribe};
  options.environment = server.clientEnvironment();
  options.workingDirectory = server.directory();
  return options;
}

// PULSE_SERVER names a socket under `home` that this code never creates, so a client started with
// this environment finds no server.
Environment serverlessEnvironment(const std::string& home) {
  return {{"PULSE_SERVER", "unix:" + home + "/nobody-listens"},
          {"HOME", home},
          {"PATH", "/usr/bin:/bin"},
          {"LANG", "C"}};
}

// ADD_FAILURE does not stop the test. The NaN returned makes any comparison with it false, so the
// caller's expectation fails as well.
double numberOf(const Json& event, const std::string& key) {
  if (!event.contains(key) || !event[key].is_number()) {
    ADD_FAILURE() << "no number \"" << key << "\" in " << event.dump();
    return std::numeric_limits<double>::quiet_NaN();
  }
  return event[key].get<double>();
}

// On a missing or non-string key this reports a failure and returns an empty string.
std::string textOf(const Json& event, const std::string& key) {
  if (!event.contains(key) || !event[key].is_string()) {
    ADD_FAILURE() << "no string \"" << key << "\" in " << event.dump();
    return "";
  }
  return event[key].get<std::string>();
}

// Walks the RIFF chunk list to the "data" chunk. u32 reads little-endian and gives -1 past the
// end. The top byte is widened before the shift so that byte values of 128 and above do not
// overflow an int.
std::optional<WavLayout> readWavLayout(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](size_t at) -> int64_t {
    if (at + 4 > bytes.size()) return -1;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return static_cast<int64_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24));
  };
  if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) return std::nullopt;
  WavLayout layout;
  layout.riffBytes = u32(4);
  layout.fileBytes = static_cast<int64_t>(bytes.size());
  size_t at = 12;
  while (at + 8 <= bytes.size()) {
    const int64_t size = u32(at + 4);
    if (bytes.compare(at, 4, "data") == 0) {
      layout.dataOffset = static_cast<int64_t>(at + 8);
      layout.dataBytes = size;
      return layout;
    }
    // Chunks are padded to an even size. With a 16-byte "fmt " chunk at offset 12, `at` moves to
    // 36, and a "data" chunk there gives dataOffset 44.
    at += 8 + static_cast<size_t>(size) + static_cast<size_t>(size & 1);
  }
  return std::nullopt;
}

std::optional<SoundFileInfo> expectPlayable(const std::string& path, unsigned rate, bool closed,
                                            int64_t unclosedLagBytes) {
  std::string why;
  auto info = inspectSoundFile(path, &why);
  if (!info) {
    ADD_FAILURE() << path << " does not open: " << why;
    return std::nullopt;
  }
  EXPECT_EQ(info->format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT) << path;
  EXPECT_EQ(info->channels, 1) << path;
  EXPECT_EQ(info->rate, static_cast<int>(rate)) << path;
  // The samples must be readable too, not just the header.
  try {
    const Audio read = readSoundFile(path);
    EXPECT_EQ(static_cast<int64_t>(read.frames()), info->frames) << path;
  } catch (const std::exception& e) {
    ADD_FAILURE() << path << ": " << e.what();
  }
  // The byte checks hold for mono 32-bit float, four bytes a frame.
  if ((info->format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV) {
    const auto layout = readWavLayout(path);
    if (!layout) {
      ADD_FAILURE() << path << ": no RIFF/WAVE header with a data chunk";
      return info;
    }
    // What follows the header is samples, a partial last frame at most.
    const int64_t present = layout->fileBytes - layout->dataOffset;
    // A closed file's RIFF size counts everything after its first 8 bytes except trailing bytes
    // the data size leaves out. With fileBytes 4044, dataOffset 44 and dataBytes 4000, riffBytes
    // must be 3996, and at most a partial frame (under 4 bytes) may go uncounted.
    if (closed) {
      EXPECT_EQ(layout->riffBytes, layout->fileBytes - 8 - (present - layout->dataBytes)) << path;
      EXPECT_LE(layout->dataBytes, present) << path;
      EXPECT_GT(layout->dataBytes, present - 4) << path << ": the header does not count what the file holds";
    } else {
      EXPECT_LE(layout->dataBytes, present) << path;
      EXPECT_GE(layout->dataBytes, present - unclosedLagBytes)
          << path << ": the header lags " << present - layout->dataBytes << " bytes behind the samples";
    }
    EXPECT_EQ(layout->dataBytes / 4, info->frames) << path;
  }
  return info;
}

// A failed ASSERT here returns from this helper only, and the calling test goes on.
void feedAndWaitForFile(FifoFeeder& feeder, const Audio& audio, const std::string& path, int64_t fileFramesBefore) {
  feeder.feed(audio, FifoFeeder::Pace::realTime);
  ASSERT_TRUE(feeder.waitUntilDrained(30s)) << "the server did not read the microphone FIFO";
  int64_t seen = 0;
  const int64_t wanted = framesBeforeTheStop(fileFramesBefore + audio.frames(), audio.rate);
  ASSERT_TRUE(waitForFileFrames(path, wanted, 15s, &seen)) << seen << " of " << wanted << " frames reached the file";
}

// The target is the age of "ready" plus `span`, on the recorder's elapsed-seconds scale. If
// "ready" was 2 s ago and span is 1 s, this reads events until a "level" reports at least 3.0. It
// fails if output ends or "finished" arrives first.
void expectStillRecording(RecorderProcess& recorder, std::chrono::milliseconds span) {
  const auto& events = recorder.events();
  const auto ready = std::find_if(events.begin(), events.end(), [](const Json& e) { return e["event"] == "ready"; });
  ASSERT_NE(ready, events.end()) << "not recording yet";
  const auto readyAt = recorder.eventTimes()[static_cast<size_t>(ready - events.begin())];
  const double until = std::chrono::duration<double>(RecorderProcess::Clock::now() - readyAt + span).count();
  while (true) {
    auto event = recorder.nextEvent(5s);
    ASSERT_TRUE(event.has_value()) << "output ended; events: " << recorder.describeEvents();
    ASSERT_NE((*event)["event"], "finished") << "the recorder stopped: " << recorder.describeEvents();
    if ((*event)["event"] == "level" && numberOf(*event, "elapsedSeconds") >= until) return;
  }
}

// Only runtime_error is caught; any other exception from sendStop propagates.
void stopUnlessGone(RecorderProcess& recorder) {
  try {
    recorder.sendStop();
  } catch (const std::runtime_error&) {
    // Broken pipe: it has exited.
  }
}

Json expectCleanFinish(RecorderProcess& recorder) {
  const Json finished = recorder.waitForEvent("finished", 15s);
  EXPECT_EQ(recorder.waitForExit(15s), 0);
  EXPECT_EQ(recorder.standardError(), "");
  EXPECT_TRUE(recorder.eventsOfKind("error").empty()) << recorder.describeEvents();
  return finished;
}

// The error event must carry exactly two keys, "event" and "message". A write failure still ends
// with "finished", status 0 and a single error.
void expectStoppedByAWriteFailure(RecorderProcess& recorder, const std::string& message) {
  const Json error = recorder.waitForEvent("error", 30s);
  EXPECT_EQ(textOf(error, "message"), message);
  EXPECT_EQ(error.size(), 2u) << error.dump();
  recorder.waitForEvent("finished", 15s);
  EXPECT_EQ(recorder.waitForExit(15s), 0);
  EXPECT_EQ(recorder.standardError(), "");
  EXPECT_EQ(recorder.eventsOfKind("error").size(), 1u) << recorder.describeEvents();
}

// Any warning whose message mentions "voice processing", in any case, counts as off. Warnings
// without a string message are skipped.
bool voiceProcessingWasOff(const std::vector<Json>& events) {
  for (const auto& event : ofKind(events, "warning")) {
    if (!event.contains("message") || !event["message"].is_string()) continue;
    std::string message = event["message"];
    std::transform(message.begin(), message.end(), message.begin(), [](unsigned char c) { return std::tolower(c); });
    if (message.find("voice processing") != std::string::npos) return true;
  }
  return false;
}

void expectRecordingFollows(const std::string& path, const Audio& fed, bool voiceProcessingOff) {
  expectRecordingFollows(readSoundFile(path).samples, fed, voiceProcessingOff);
}

// Under PulseServer the recording lines up with the feed from its start. Otherwise both are cut to
// their first sound, and the recording is trimmed to the feed's length. The feed is then cut to
// the recording's length, so a short recording is compared only over its own span.
void expectRecordingFollows(std::vector<float> recorded, const Audio& fed, bool voiceProcessingOff) {
  std::vector<float> expected = fed.mixDown();
  if (serverKindOfThisRun() == ServerKind::pulse) {
    ASSERT_LE(recorded.size(), expected.size()) << "more was recorded than fed";
  } else {
    recorded = fromFirstSound(std::move(recorded));
    expected = fromFirstSound(std::move(expected));
    if (recorded.size() > expected.size()) recorded.resize(expected.size());
  }
  expected.resize(recorded.size());
  // With processing off, every sample must match the feed to within 1e-6.
  if (voiceProcessingOff) {
    size_t mismatches = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      if (std::fabs(recorded[i] - expected[i]) > 1e-6f) ++mismatches;
    }
    EXPECT_EQ(mismatches, 0u) << "of " << expected.size() << " samples";
  } else {
    // 20 ms windows, up to two of them of processing delay; an unrelated or silent
    // recording scores near 0.
    const size_t window = fed.rate / 50;
    // Ten 20 ms windows: 9600 samples at 48 kHz.
    ASSERT_GE(expected.size(), 10 * window) << "too short to compare";
    if (serverKindOfThisRun() == ServerKind::pulse) {
      EXPECT_GT(bestEnvelopeCorrelation(recorded, expected, window, 2), 0.8)
          << "the recording does not follow what was fed";
    } else {
      // PipeWire's pipe source reads the feed on the graph's clock: over a recording of
      // many seconds the two slip apart by more than the processing delay, now and then
      // all at once on a busy machine. One-second pieces, each allowed half a second of
      // slip from the last.
      EXPECT_GT(trackedEnvelopeCorrelation(recorded, expected, window, 50, 25), 0.8)
          << "the recording does not follow what was fed";
    }
  }
}

// The frame count is rounded: 0.5 s at 44100 Hz gives 22050 frames, times the channel count in
// zeros.
Audio silence(unsigned rate, unsigned channels, double seconds) {
  Audio audio;
  audio.rate = rate;
  audio.channels = channels;
  audio.samples.assign(static_cast<size_t>(std::llround(seconds * rate)) * channels, 0.0f);
  return audio;
}

// The result keeps a's rate and channels, followed by b's samples.
Audio concatenate(const Audio& a, const Audio& b) {
  if (a.rate != b.rate || a.channels != b.channels) throw std::invalid_argument("concatenate: formats differ");
  Audio joined = a;
  joined.samples.insert(joined.samples.end(), b.samples.begin(), b.samples.end());
  return joined;
}

// `name` is given without the ".wav" extension.
Audio librivoxExcerpt(const std::string& name) {
  return readSoundFile(std::string(TALVORA_LIBRIVOX_DIRECTORY) + "/" + name + ".wav");
}

// For "VmRSS:  1234 kB" this returns 1234; the unit is not checked. It returns nullopt when the
// status file cannot be read or the field is absent or not a number.
std::optional<long> procStatusKilobytes(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream value(line.substr(field.size() + 1));
    long kilobytes = 0;
    if (value >> kilobytes) return kilobytes;
  }
  return std::nullopt;
}

// Matching events are copied in their original order.
std::vector<Json> ofKind(const std::vector<Json>& events, const std::string& kind) {
  std::vector<Json> found;
  for (const auto& e : events) {
    if (e["event"] == kind) found.push_back(e);
  }
  return found;
}

}  // namespace talvora::testing
