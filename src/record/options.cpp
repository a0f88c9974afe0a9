/*
 * Parses talvora-record's command line into Options, a help or version Request, or a UsageError
 * carrying the message to print. Each option name is tried in turn through valueOf, which accepts
 * both the separate and the "=" form. Durations are checked with the recorder's own grammar and
 * limits. A given FILE is then checked in a fixed order: folder, extension, agreement with
 * --format, prior existence. Without FILE, a timestamped name not yet taken is made.
 */
#include "record/options.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "protocol/operands.h"

namespace talvora::record {

namespace {

// "--max SECONDS" or "--max=SECONDS": the value, the name matched, or none for another
// option. `i` moves past a separate value.
struct Valued {
  // True when the argument is this option in either form, even if its value is missing.
  bool matched = false;
  std::optional<std::string> value;  // none: the value is missing
};

// Only the separate form moves `i`, and only when a next argument exists, so "--max" as the last
// argument matches with no value. "--maxx" or "--max5" match nothing and fall through to "unknown
// option".
Valued valueOf(const std::string& name, const std::vector<std::string>& arguments, size_t& i) {
  const std::string& argument = arguments[i];
  if (argument == name) {
    if (i + 1 >= arguments.size()) return {true, std::nullopt};
    return {true, arguments[++i]};
  }
  // "--max=" yields an empty value rather than a missing one, so the error quotes it.
  if (argument.rfind(name + "=", 0) == 0) return {true, argument.substr(name.size() + 1)};
  return {};
}

// The seconds of --max or --stop-after-silence, in the recorder's own grammar so that
// what passes here passes there, or why not.
std::variant<double, UsageError> secondsOf(const std::string& name, const Valued& given) {
  // A value that does not parse, is not a valid duration for the recorder, or is below
  // kShortestRecording gets the same message naming both limits. The offending text is quoted only
  // when there was one.
  auto seconds = given.value ? protocol::parseDurationText(*given.value) : std::nullopt;
  if (seconds && protocol::isValidDuration(*seconds) && *seconds >= kShortestRecording) return *seconds;
  return UsageError{name + " wants seconds, at least " + protocol::durationOperand(kShortestRecording) +
                    " and at most " + protocol::durationOperand(protocol::kLongestRecording) +
                    (given.value ? ", not \"" + *given.value + "\"" : "")};
}

bool isFolder(const std::string& path) {
  struct stat status {};
  // stat follows links, so a link to a folder counts as a folder.
  return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Anything at that name, a dangling link included: the recorder would write through it.
bool exists(const std::string& path) {
  struct stat status {};
  // lstat does not follow the link, so a link whose target is gone still counts as existing.
  return ::lstat(path.c_str(), &status) == 0;
}

std::string lowerCase(std::string text) {
  // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string extensionOf(const std::string& path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: "take.1/note" has no extension, while
  // "a/b.WAV" gives "wav".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return lowerCase(path.substr(dot + 1));
}

}  // namespace

std::string usageText() {
  // The limits and extensions come from the same constants the parser checks, so the help states
  // the ranges actually enforced.
  const std::string longest = protocol::durationOperand(protocol::kLongestRecording);
  const std::string shortest = protocol::durationOperand(kShortestRecording);
  return "Usage: talvora-record [FILE] [--format EXT] [--force] [--max SECONDS]\n"
         "                      [--transcribe] [--language LANG] [--device NAME]\n"
         "                      [--stop-after-silence SECONDS]\n"
         "Records the microphone into FILE with a live level meter.\n"
         "Press Enter or Ctrl-C to stop; the transcript and the file's details follow.\n"
         "\n"
         "  FILE               the audio file to write (an existing one is refused);\n"
         "                     its extension picks the container:\n"
         "                     " +
         protocol::supportedExtensionsText() +
         "\n"
         "                     Without FILE: note-YYYY-MM-DD-HHMMSS.wav here.\n"
         "  --format EXT       the container of a FILE left out (default wav)\n"
         "  --force            replace FILE if it exists\n"
         "  --max SECONDS      stop by itself after SECONDS (at least " +
         shortest + ", at most " + longest +
         ";\n"
         "                     default " +
         longest +
         ")\n"
         "  --transcribe       transcribe on this computer while recording\n"
         "  --language LANG    the language spoken, whatever the locale: 'en' transcribes\n"
         "                     English (the one installed) under any locale\n"
         "  --device NAME      record the sound server's source NAME instead of the\n"
         "                     default microphone (sets PULSE_SOURCE for the recorder);\n"
         "                     'pactl list short sources' lists the names\n"
         "  --stop-after-silence SECONDS\n"
         "                     stop once the input has been quiet for SECONDS\n"
         "                     (counted from the start until someone speaks)\n"
         "  -h, --help         show this help and exit\n"
         "  -V, --version      show the version and exit\n"
         "\n"
         "The bar shows the loudness (RMS) from -60 to -18 dBFS, where loud speech fills\n"
         "it; '|' marks the loudest peak of the last two seconds on the same scale, and\n"
         "past the bar's end, from -18 to 0 dBFS. CLIP: the input reached full scale.\n"
         "\n"
         "Exit status: 0 recorded, 1 the recorder failed or was killed (the file keeps\n"
         "what was captured), 2 wrong command line or FILE exists (nothing recorded),\n"
         "3 stopped before the recording began (nothing was recorded).\n"
         "The recorder program is talvora-audio next to this one, or on PATH, or the one\n"
         "named by the TALVORA_AUDIO environment variable.\n";
}

std::string defaultFileName(std::time_t now, const std::string& extension) {
  std::tm local {};
  ::localtime_r(&now, &local);
  char stamp[64];
  // The stamp has one-second resolution, so a second note started in the same second becomes
  // "…-2", then "…-3", until a name with nothing at it is found.
  std::strftime(stamp, sizeof stamp, "note-%Y-%m-%d-%H%M%S", &local);
  std::string name = std::string(stamp) + "." + extension;
  // Two notes started within one second.
  for (int n = 2; exists(name); ++n) name = std::string(stamp) + "-" + std::to_string(n) + "." + extension;
  return name;
}

std::variant<Options, Request, UsageError> parseCommandLine(const std::vector<std::string>& arguments,
                                                           std::time_t now) {
  Options options;
  std::string format;
  bool haveFile = false;
  bool optionsEnded = false;
  // Starts at 1 to skip the program's name in arguments[0], as argv passes it.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // A lone "-" is too short to be an option, so it is taken as FILE. After "--", every argument
    // is taken as FILE.
    bool isOption = !optionsEnded && argument.size() > 1 && argument[0] == '-';
    if (!isOption) {
      // A second FILE is refused, including one that comes after "--".
      if (haveFile) return UsageError{"only one FILE, got \"" + options.file + "\" and \"" + argument + "\""};
      options.file = argument;
      haveFile = true;
      continue;
    }
    if (argument == "--") {
      optionsEnded = true;
    } else if (argument == "-h" || argument == "--help") {
      // Help and version return at once, so later arguments are not checked. A wrong option before
      // them has already ended parsing with its error.
      return Request::help;
    } else if (argument == "-V" || argument == "--version") {
      return Request::version;
    } else if (argument == "--transcribe") {
      options.transcribe = true;
    } else if (argument == "--force") {
      options.force = true;
    } else if (auto given = valueOf("--format", arguments, i); given.matched) {
      // A later --format replaces an earlier one. A leading dot is dropped, so ".WAV" and "wav"
      // both become "wav".
      format = given.value ? lowerCase(*given.value) : "";
      if (format.rfind('.', 0) == 0) format.erase(0, 1);
      // The format is checked by asking for the container of a made-up file name ending in it.
      if (!protocol::containerForPath("x." + format)) {
        return UsageError{"--format wants one of " + protocol::supportedExtensionsText() +
                          (given.value ? ", not \"" + *given.value + "\"" : "")};
      }
    } else if (auto language = valueOf("--language", arguments, i); language.matched) {
      const std::string code = language.value.value_or("");
      // Only letters and underscores pass, so "en" and "en_US" are accepted while "en-US" or
      // "en.UTF-8" are refused.
      if (code.empty() || !std::all_of(code.begin(), code.end(), [](char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; })) {
        return UsageError{"--language wants a language code such as \"en\"" +
                          (language.value ? ", not \"" + code + "\"" : std::string())};
      }
      options.language = code;
    } else if (auto max = valueOf("--max", arguments, i); max.matched) {
      auto seconds = secondsOf("--max", max);
      if (auto* wrong = std::get_if<UsageError>(&seconds)) return *wrong;
      options.maxSeconds = std::get<double>(seconds);
    } else if (auto silence = valueOf("--stop-after-silence", arguments, i); silence.matched) {
      auto seconds = secondsOf("--stop-after-silence", silence);
      if (auto* wrong = std::get_if<UsageError>(&seconds)) return *wrong;
      options.stopAfterSilence = std::get<double>(seconds);
    } else if (auto device = valueOf("--device", arguments, i); device.matched) {
      // "--device=" with nothing after it is refused like a missing name.
      if (!device.value || device.value->empty()) return UsageError{"--device needs a source name"};
      options.device = *device.value;
    } else {
      return UsageError{"unknown option " + argument};
    }
  }
  if (!haveFile) {
    // A generated name gets no further checks: defaultFileName already chose a name with nothing
    // at it, so --force plays no part.
    options.file = defaultFileName(now, format.empty() ? "wav" : format);
    return options;
  }
  if (isFolder(options.file)) return UsageError{"cannot record into \"" + options.file + "\": it is a folder"};
  if (!protocol::containerForPath(options.file)) {
    return UsageError{"cannot record into \"" + options.file + "\": FILE must end in " +
                      protocol::supportedExtensionsText()};
  }
  // Containers are compared, not extension strings, so a FILE whose extension differs from
  // --format but maps to the same container passes.
  if (!format.empty() && protocol::containerForPath("x." + format) != protocol::containerForPath(options.file)) {
    return UsageError{"--format " + format + " does not match FILE \"" + options.file + "\" (." +
                      extensionOf(options.file) + ")"};
  }
  // Because exists uses lstat, even a dangling link at FILE needs --force.
  if (!options.force && exists(options.file)) {
    return UsageError{"\"" + options.file + "\" already exists; give another name, or --force to replace it", false};
  }
  return options;
}

}  // namespace talvora::record
