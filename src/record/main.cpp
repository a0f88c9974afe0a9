// talvora-record [FILE] [--format EXT] [--force] [--max SECONDS] [--transcribe]
//                [--language LANG] [--device NAME] [--stop-after-silence SECONDS]
//
// The recorder for people at a terminal: runs talvora-audio through the client library,
// shows a live meter, stops on Enter or Ctrl-C, then prints the transcript and what the
// file holds.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "client/recording.h"
#include "platform/pocketsphinx/transcript_text.h"
#include "protocol/event.h"
#include "record/display.h"
#include "record/file_details.h"
#include "record/options.h"
#include "record/start_failure.h"

namespace talvora::record {

namespace {

// Written by the signal handlers, read by the main loop: a stop signal ('s') becomes a
// stop request there, a new terminal size ('w') a redraw, outside the handler.
int signalPipe[2] = {-1, -1};

void onSignal(int signal) {
  int saved = errno;
  char byte = signal == SIGWINCH ? 'w' : 's';
  [[maybe_unused]] ssize_t ignored = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

// Typing is not echoed while the meter runs, so that Enter does not push the meter
// line down, and each key is read as it is typed (not held for a line), so that nothing
// typed is left for the shell to find afterwards; the terminal gets its settings back,
// and anything typed but unread is thrown away, however the program ends normally.
struct termios savedTerminal;
bool terminalChanged = false;

void restoreTerminal() {
  if (terminalChanged) {
    ::tcflush(STDIN_FILENO, TCIFLUSH);
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
  }
  terminalChanged = false;
}

void silenceTerminalEcho() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
  struct termios quiet = savedTerminal;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL | ICANON));
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0) {
    terminalChanged = true;
    std::atexit(restoreTerminal);
  }
}

// The terminal's width; none when standard output is not a terminal that knows it.
int terminalColumns() {
  struct winsize size {};
  return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

DisplayStyle styleOfStandardOutput() {
  DisplayStyle style;
  style.terminal = ::isatty(STDOUT_FILENO) == 1;
  if (!style.terminal) return style;
  const char* noColour = std::getenv("NO_COLOR");
  const char* term = std::getenv("TERM");
  style.colour = !(noColour && *noColour) && !(term && std::strcmp(term, "dumb") == 0);
  if (int columns = terminalColumns(); columns > 0) style.columns = columns;
  return style;
}

// Events travel from the client's reader thread to the main loop, which owns the display.
struct Mailbox {
  std::mutex mutex;
  std::deque<client::Event> events;
  int wake[2] = {-1, -1};

  void post(const client::Event& event) {
    {
      std::lock_guard lock(mutex);
      events.push_back(event);
    }
    char byte = 'e';
    [[maybe_unused]] ssize_t ignored = ::write(wake[1], &byte, 1);
  }
  std::deque<client::Event> take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

void drain(int fd) {
  char buffer[256];
  while (::read(fd, buffer, sizeof buffer) > 0) {
  }
}

// The recorder reports a failure to create or write its file with the system's own
// words ("No such file or directory", "No space left on device"), which do not say
// what they are about; those get the file's name in front.
bool isSystemErrorText(const std::string& message) {
  static const std::set<std::string> texts = [] {
    std::set<std::string> all;
    for (int error = 1; error < 134; ++error) all.insert(std::strerror(error));
    return all;
  }();
  return texts.count(message) > 0;
}

std::string errorText(const std::string& message, const std::string& file, bool recording) {
  if (!isSystemErrorText(message)) return message;
  return (recording ? "cannot write " : "cannot create ") + file + ": " + message;
}

// "Microphone input stopped: …": the file holds less than the time recorded.
bool isInputLoss(const std::string& warning) {
  static const std::string loss = [] {
    std::string message = protocol::microphoneInputStopped("");
    return message.substr(0, message.find(':') + 1);
  }();
  return warning.rfind(loss, 0) == 0;
}

// "Apple on-device transcription is unavailable…": said without a reason; the one we
// can tell is a locale whose language has no recognizer installed.
std::optional<std::string> transcriptionHint(const std::string& warning, const std::string& language) {
  if (warning != protocol::kTranscriptionUnavailable) return std::nullopt;
  const std::string locale = language.empty() ? platform::pocketsphinx::messagesLocale(&::getenv) : language;
  const std::string spoken = platform::pocketsphinx::localeLanguage(locale);
  if (spoken == "en") return std::nullopt;
  const std::string whence = language.empty() ? "the locale is " + locale : "--language is " + language;
  return "transcription follows the language of the locale: " + whence + " (language \"" + spoken +
         "\"), and only US English is installed; --language en transcribes English speech under any locale.";
}

// The file as a path from the root, for the summary: where to find it from anywhere.
std::string absolutePath(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  char folder[PATH_MAX];
  if (!::getcwd(folder, sizeof folder)) return file;
  std::string path = file;
  while (path.rfind("./", 0) == 0) path.erase(0, 2);
  return std::string(folder) + "/" + path;
}

// Counts the moments the input reached full scale: a run of readings at full scale is
// one moment.
struct ClipCount {
  int moments = 0;
  bool clipping = false;
  bool peaksReported = false;

  void look(const client::Level& level) {
    if (!level.peakLevel) return;
    peaksReported = true;
    const bool now = isFullScale(*level.peakLevel);
    if (now && !clipping) ++moments;
    clipping = now;
  }
};

// Watches the file fill during the first seconds: how long the microphone delivered
// nothing after the start. Only the start is watched; a file read back ten times a
// second for the whole recording would cost far more than this is worth.
struct StartWatch {
  static constexpr double kWatched = 10;
  std::optional<double> silentStart;

  void look(const std::string& file, double elapsed) {
    if (silentStart || elapsed > kWatched) return;
    auto details = platform::readAudioFileDetails(file, nullptr);
    if (!details || details->frames <= 0 || details->sampleRate <= 0) return;
    silentStart = std::max(0.0, elapsed - static_cast<double>(details->frames) / details->sampleRate);
  }
};

// The lines after a recording: how much the file holds (and why less, if so), the
// transcript, the file's details. False when the file cannot be read back.
bool printOutcome(const Options& options, const Recorded& recorded, Display& display,
                  const std::optional<std::string>& transcript, bool transcriptionUnavailable,
                  const ClipCount& clips) {
  std::string failure;
  auto details = platform::readAudioFileDetails(options.file, &failure);
  if (details) std::fputs(recordedText(recorded, *details).c_str(), stdout);
  if (transcript) {
    display.paragraph("Transcript", !transcript->empty()       ? *transcript
                                    : transcriptionUnavailable ? "(none: transcription was unavailable)"
                                                               : "(no words recognised)");
  }
  std::fflush(stdout);
  if (!details) {
    std::fprintf(stderr, "talvora-record: cannot read %s back: %s\n", options.file.c_str(), failure.c_str());
    return false;
  }
  std::fputs(describe(absolutePath(options.file), *details).c_str(), stdout);
  if (clips.peaksReported) std::fputs(clippingText(clips.moments).c_str(), stdout);
  std::fflush(stdout);
  return true;
}

// A file the recorder created and wrote no audio into.
bool holdsNothing(const std::string& file) {
  auto details = platform::readAudioFileDetails(file, nullptr);
  return details && details->frames == 0;
}

// The recorder could not start. Its own messages stay as parents know them; when the
// sound server tells why (no server, no source of that name, a sink's name), that one
// line replaces them and the warnings before it, which then only repeat the cause
// ("voice processing is unavailable: …").
void reportStartFailure(const Options& options, const std::vector<std::string>& errors,
                        const std::vector<std::string>& warnings, Display& display) {
  std::optional<std::string> cause;
  // "no usable audio format" is what the recorder says for a server it cannot reach or a
  // source it cannot open; "permission denied" points to settings Linux does not have,
  // for a server that turned it away.
  const auto said = [&errors](const char* message) {
    return std::find(errors.begin(), errors.end(), message) != errors.end();
  };
  if (said(protocol::kNoUsableFormat)) {
    const char* inherited = std::getenv("PULSE_SOURCE");
    const std::string source = !options.device.empty() ? options.device : inherited ? inherited : "";
    cause = explainStartFailure(lookAtServer(), source, options.device.empty() ? "PULSE_SOURCE" : "--device");
  } else if (said(protocol::kPermissionDenied)) {
    // Only the server's refusal explains this one; anything else it says is beside it.
    const ServerView server = lookAtServer();
    if (!server.reached && server.refused) cause = explainStartFailure(server, "", "");
  }
  if (cause) {
    std::fprintf(stderr, "talvora-record: %s\n", cause->c_str());
    return;
  }
  for (const auto& message : warnings) display.warning(message);
  std::fflush(stdout);
  for (const auto& message : errors) {
    std::fprintf(stderr, "talvora-record: %s\n", errorText(message, options.file, false).c_str());
  }
}

int record(const Options& options) {
  // Our output going away (a closed pipe) must not end us before the recorder has
  // been asked to stop and has closed its file.
  ::signal(SIGPIPE, SIG_IGN);
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return kFailed;
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGWINCH}) ::sigaction(signal, &action, nullptr);

  Mailbox mailbox;
  if (::pipe2(mailbox.wake, O_CLOEXEC | O_NONBLOCK) != 0) return kFailed;

  client::RecordingOptions recordingOptions;
  recordingOptions.output = options.file;
  recordingOptions.maxSeconds = options.maxSeconds;
  recordingOptions.transcribe = options.transcribe;
  if (const char* program = std::getenv("TALVORA_AUDIO"); program && *program) recordingOptions.executable = program;
  // The sound system's own way of naming the microphone, which the recorder follows.
  if (!options.device.empty()) recordingOptions.environment.emplace_back("PULSE_SOURCE", options.device);
  // The recorder transcribes the language of its locale; LC_ALL outranks every other
  // locale variable it may inherit.
  if (!options.language.empty()) recordingOptions.environment.emplace_back("LC_ALL", options.language);
  recordingOptions.onEvent = [&mailbox](const client::Event& event) { mailbox.post(event); };

  const DisplayStyle style = styleOfStandardOutput();
  Display display(stdout, style, options.maxSeconds);
  std::unique_ptr<client::Recording> recording;
  try {
    recording = std::make_unique<client::Recording>(recordingOptions);
  } catch (const std::system_error& failure) {
    std::fprintf(stderr, "talvora-record: %s\n", failure.what());
    return kFailed;
  }
  silenceTerminalEcho();

  bool stopping = false;  // asked to stop, or stopping by itself: the meter has said its last
  bool ready = false;
  bool stoppedBeforeReady = false;  // Enter before "ready": the recording never began for the person
  bool transcriptionUnavailable = false;
  bool keyboardOpen = true;
  // Warnings before "ready" wait for it: when the recorder cannot start, what they say
  // may be better told by the cause (see reportStartFailure).
  std::vector<std::string> earlyWarnings;
  StartWatch startWatch;
  ClipCount clips;
  auto stop = [&](const std::string& reason) {
    if (stopping) return;
    stopping = true;
    if (!ready) stoppedBeforeReady = true;
    recording->requestStop();
    display.stopping(options.transcribe, reason);
  };
  auto warn = [&](const std::string& message) {
    display.warning(message);
    if (message == protocol::kTranscriptionUnavailable) transcriptionUnavailable = true;
    if (auto hint = transcriptionHint(message, options.language)) display.note(*hint);
  };
  auto show = [&](const client::Event& event) {
    if (auto* level = std::get_if<client::Level>(&event)) {
      clips.look(*level);
      display.level(*level);
      startWatch.look(options.file, level->elapsedSeconds);
      if (stopping) return;
      if (level->elapsedSeconds >= options.maxSeconds) {
        // The recorder stops by itself at this tick; say so rather than go quiet.
        stopping = true;
        display.maximumReached(options.transcribe);
      } else if (options.stopAfterSilence && level->silenceSeconds >= *options.stopAfterSilence) {
        char reason[96];
        std::snprintf(reason, sizeof reason, "Quiet for %.1f s (--stop-after-silence)", level->silenceSeconds);
        stop(reason);
      }
    } else if (std::holds_alternative<client::Ready>(event)) {
      ready = true;
      for (const auto& message : std::exchange(earlyWarnings, {})) warn(message);
      // Stopped before this: the person saw "Stopping..." and no recording begin.
      if (!stoppedBeforeReady) display.ready(options.file, ::isatty(STDIN_FILENO) == 1);
    } else if (auto* warning = std::get_if<client::Warning>(&event)) {
      if (ready) {
        warn(warning->message);
      } else {
        earlyWarnings.push_back(warning->message);
      }
    } else if (auto* error = std::get_if<client::Error>(&event)) {
      if (!ready) return;  // reported with its cause once the recorder has exited
      display.interrupt();
      std::fflush(stdout);
      std::fprintf(stderr, "talvora-record: %s\n", errorText(error->message, options.file, ready).c_str());
    } else if (std::holds_alternative<client::Finished>(event)) {
      display.end();
    }
  };

  std::optional<client::RecordingResult> result;
  while (!result) {
    pollfd fds[3] = {{mailbox.wake[0], POLLIN, 0}, {signalPipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    // End of the keyboard (stdin from /dev/null, a finished here-document) is no stop:
    // the recording runs on to its maximum or a signal.
    int polled = ::poll(fds, keyboardOpen ? 3 : 2, 200);
    if (polled < 0 && errno != EINTR) break;
    if (polled > 0) {
      if (fds[0].revents) {
        drain(mailbox.wake[0]);
        for (const auto& event : mailbox.take()) show(event);
      }
      if (fds[1].revents) {
        // Any byte but 'w' is a stop signal.
        char bytes[64];
        ssize_t count = ::read(signalPipe[0], bytes, sizeof bytes);
        bool resized = false, stopSignal = false;
        for (ssize_t i = 0; i < count; ++i) (bytes[i] == 'w' ? resized : stopSignal) = true;
        if (resized) display.resize(terminalColumns());
        if (stopSignal) stop("");
      }
      if (keyboardOpen && fds[2].revents) {
        char buffer[256];
        ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
        // Enter is a line feed, or a carriage return from a terminal that does not map it.
        if (count > 0 && (std::memchr(buffer, '\n', static_cast<size_t>(count)) ||
                          (terminalChanged && std::memchr(buffer, '\r', static_cast<size_t>(count))))) {
          stop("");
        }
        if (count == 0 || (count < 0 && errno != EINTR && errno != EAGAIN)) keyboardOpen = false;
      }
    }
    result = recording->waitFor(std::chrono::milliseconds(0));
  }
  if (!result) result = recording->wait();
  // The reader delivers every event before the result is ready; show what is left.
  for (const auto& event : mailbox.take()) show(event);
  display.end();
  restoreTerminal();

  if (!result->standardError.empty()) std::fputs(result->standardError.c_str(), stderr);
  Recorded recorded;
  recorded.silentStart = startWatch.silentStart;
  recorded.inputStopped = std::any_of(result->warnings.begin(), result->warnings.end(), isInputLoss);

  if (!result->ready && !result->errors.empty()) {
    reportStartFailure(options, result->errors, earlyWarnings, display);
    return kFailed;
  }
  for (const auto& message : earlyWarnings) warn(message);

  if (!result->exited || !result->finished) {
    std::string how;
    if (!result->exited) {
      how = "was ended by signal " + std::to_string(result->signal) + " (" + ::strsignal(result->signal) + ")";
    } else if (result->errors.empty()) {
      how = "exited with status " + std::to_string(result->exitStatus) + " without finishing";
    }
    if (!result->ready) {
      if (!how.empty()) std::fprintf(stderr, "talvora-record: the recorder %s before recording began\n", how.c_str());
      return kFailed;
    }
    // The recorder keeps the file's header current, so what it wrote is playable.
    std::fprintf(stderr, "talvora-record: the recorder %s; %s holds the audio captured until then\n", how.c_str(),
                 options.file.c_str());
    recorded.seconds = result->lastElapsedSeconds;
    recorded.killed = true;
    printOutcome(options, recorded, display, std::nullopt, false, clips);
    return kFailed;
  }
  if (!result->ready || (stoppedBeforeReady && holdsNothing(options.file))) {
    // Enter came before the recorder was ready; it may have got as far as creating the
    // file, with nothing in it: that file is not a recording, and goes.
    if (result->ready) ::unlink(options.file.c_str());
    std::printf("Stopped before the recording began: nothing was recorded.\n");
    return kStoppedBeforeStart;
  }

  recorded.seconds = result->durationSeconds;
  const auto transcript = options.transcribe ? std::optional(result->transcript) : std::nullopt;
  if (!printOutcome(options, recorded, display, transcript, transcriptionUnavailable, clips)) return kFailed;
  return result->succeeded() ? kRecorded : kFailed;
}

}  // namespace

int run(int argc, char** argv) {
  auto parsed = parseCommandLine(std::vector<std::string>(argv, argv + argc));
  if (auto* usage = std::get_if<UsageError>(&parsed)) {
    std::fprintf(stderr, "talvora-record: %s\n%s", usage->message.c_str(),
                 usage->pointToHelp ? "Try 'talvora-record --help'.\n" : "");
    return kUsage;
  }
  if (auto* request = std::get_if<Request>(&parsed)) {
    if (*request == Request::help) {
      std::fputs(usageText().c_str(), stdout);
    } else {
      std::printf("talvora-record %s\n", TALVORA_VERSION);
    }
    return std::fflush(stdout) == 0 ? kRecorded : kFailed;
  }
  return record(std::get<Options>(parsed));
}

}  // namespace talvora::record

int main(int argc, char** argv) { return talvora::record::run(argc, argv); }
