#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "protocol/operands.h"

namespace talvora::record {

// The shortest --max: one meter tick. The recorder reports the level every 100 ms and
// stops at the first tick past its maximum, so anything shorter gives an empty file.
inline constexpr double kShortestRecording = 0.1;

// Exit statuses, as the manual page and --help list them.
inline constexpr int kRecorded = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;
inline constexpr int kStoppedBeforeStart = 3;

struct Options {
  // As given, or named from the date and time when FILE was left out.
  std::string file;
  // Replace an existing FILE; without it an existing FILE is refused (status 2).
  bool force = false;
  double maxSeconds = protocol::kLongestRecording;
  bool transcribe = false;
  // The microphone: a PulseAudio/PipeWire source name, passed on as PULSE_SOURCE. Empty:
  // the recorder's environment is left as it is (the user's default source, or the
  // PULSE_SOURCE already set).
  std::string device;
  // Stop once the input has been quiet this long.
  std::optional<double> stopAfterSilence;
  // The language to transcribe ("en"), passed on as the recorder's locale (LC_ALL);
  // empty: the user's locale decides.
  std::string language;
};

enum class Request { help, version };

// The command line was wrong: the message says why (exit status 2).
struct UsageError {
  std::string message;
  // Point to --help; not when the message itself says what to do.
  bool pointToHelp = true;
};

// talvora-record [FILE] [--format EXT] [--force] [--max SECONDS] [--transcribe]
// [--device NAME] [--language LANG] [--stop-after-silence SECONDS]; options may come
// before or after FILE, "--max=SECONDS" works too, and "--" ends the options. A FILE
// that is a folder, or that exists without --force, is refused here, before the recorder
// starts, with a message that says so. Without FILE the note is named from `now`, in
// local time (defaultFileName), in the current folder.
std::variant<Options, Request, UsageError> parseCommandLine(const std::vector<std::string>& arguments,
                                                           std::time_t now = std::time(nullptr));

// "note-2026-12-11-114501.wav": `now` in local time, with the extension given; with
// "-2", "-3", … before the extension while a file of that name exists.
std::string defaultFileName(std::time_t now, const std::string& extension);

std::string usageText();

}  // namespace talvora::record
