#include "record/display.h"

#include <algorithm>
#include <cmath>

namespace talvora::record {

namespace {

constexpr const char* kClearLine = "\r\033[K";
constexpr const char* kReset = "\033[0m";

// The meter's scale, in dBFS: the RMS from kQuietest to kLevelCap (the most the level
// tells), the peaks on from there to full scale.
constexpr double kQuietest = -60;
constexpr double kLevelCap = -18;
constexpr double kYellowFrom = -30;  // loud speech
constexpr const char* kRed = "\033[1;31m";

double peakDecibels(float peak) {
  if (!std::isfinite(peak) || peak <= 0) return -INFINITY;
  return 20 * std::log10(std::min(peak, 1.0f));
}

std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// The maximum as a clock, with tenths only when it has a fraction of a second.
std::string limitText(double seconds) { return clockText(seconds, std::floor(seconds) != seconds); }

double levelDecibels(float level) {
  if (!std::isfinite(level) || level <= 0) return -INFINITY;
  return 20 * std::log10(std::min(level, 1.0f) / 8.0);
}

// Columns a terminal gives UTF-8 text: one per character, continuation bytes none.
int columnsOf(const std::string& text) {
  return static_cast<int>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

}  // namespace

std::string clockText(double seconds, bool tenths) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  // Rounded first, so that 59.96 shows as 01:00.0 and never as 00:60.0.
  long units = std::lround(seconds * (tenths ? 10 : 1));
  long whole = tenths ? units / 10 : units;
  char text[32];
  if (tenths) {
    std::snprintf(text, sizeof text, "%02ld:%02ld.%ld", whole / 60, whole % 60, units % 10);
  } else {
    std::snprintf(text, sizeof text, "%02ld:%02ld", whole / 60, whole % 60);
  }
  return text;
}

// The recorder writes the cap as exactly 1; a hair below still reads as -18 dB.
bool atLevelCap(float level) { return std::isfinite(level) && level >= 0.999f; }

bool isFullScale(float peak) { return std::isfinite(peak) && peak >= 32767.0f / 32768.0f; }

std::string levelReading(float level) {
  if (atLevelCap(level)) return ">-18 dB";
  double decibels = levelDecibels(level);
  if (!(decibels > kQuietest)) return "<-60 dB";
  return format("%.0f dB", decibels);
}

std::string meterLine(const client::Level& level, double maxSeconds, int columns, bool colour,
                      const PeakHold& peak) {
  const std::string label = "REC";
  std::string reading = levelReading(level.level);
  reading.insert(0, 8 - std::min<size_t>(reading.size(), 7), ' ');  // right-aligned, so the line does not jitter
  const std::string clip = peak.clipping ? " CLIP" : "";
  const std::string elapsed = "  " + clockText(level.elapsedSeconds, true);
  std::string limit = " / " + limitText(maxSeconds);
  std::string silence = level.silenceSeconds >= 0.05 ? format("  silence %.1f s", level.silenceSeconds) : "";
  // The last column stays empty: writing into it makes some terminals wrap.
  const int room = columns - 1;
  constexpr int kShortestBar = 8;
  auto text = [&] {
    return static_cast<int>(label.size() + reading.size() + clip.size() + elapsed.size() + limit.size() +
                            silence.size());
  };
  for (std::string* optional : {&silence, &limit}) {
    if (text() + 3 + kShortestBar > room) optional->clear();
  }
  if (text() > room) {
    // Narrower than even the words: the reading and the time, as far as they go.
    std::string shortest = levelReading(level.level) + clip + " " + clockText(level.elapsedSeconds, true);
    return shortest.substr(0, static_cast<size_t>(std::max(room, 0)));
  }
  const int width = std::min(room - text() - 3, 50);

  std::string line = colour ? std::string(kRed) + label + kReset : label;
  if (width >= kShortestBar) {
    // The RMS part and the peaks' part after it: one scale, steeper in the last fifth.
    const int rmsCells = width - std::max(2, width / 5);
    const int peakCells = width - rmsCells;
    const auto cellOf = [&](double dB) {
      if (!(dB > kQuietest)) return 0;
      if (dB <= kLevelCap) return static_cast<int>(std::lround((dB - kQuietest) / (kLevelCap - kQuietest) * rmsCells));
      return rmsCells + static_cast<int>(std::lround(std::min(dB, 0.0) / -kLevelCap * peakCells + peakCells));
    };
    const int filled = atLevelCap(level.level) ? rmsCells : std::clamp(cellOf(levelDecibels(level.level)), 0, rmsCells);
    // The held peak's cell: the last one it reaches, the end of the bar at full scale.
    const int mark = peak.held && *peak.held > 0 ? std::clamp(cellOf(peakDecibels(*peak.held)) - 1, 0, width - 1) : -1;
    const int yellow = cellOf(kYellowFrom);
    line += " [";
    const char* current = "";  // the colour in effect, "" for none
    for (int cell = 0; cell < width; ++cell) {
      const bool on = cell < filled;
      const char* wanted = !colour                      ? ""
                           : cell == mark              ? (peak.clipping ? kRed : "\033[1m")
                           : !on                        ? ""
                           : cell >= yellow             ? "\033[33m"
                                                        : "\033[32m";
      if (wanted != current) {
        line += *wanted ? wanted : kReset;
        current = wanted;
      }
      line += cell == mark ? '|' : on ? '#' : cell < rmsCells ? '.' : ':';
    }
    if (*current) line += kReset;
    line += ']';
  }
  line += reading;
  if (!clip.empty()) line += colour ? std::string(kRed) + clip + kReset : clip;
  return line + elapsed + limit + silence;
}

std::string plainLine(const client::Level& level, std::optional<float> peak, bool clipped) {
  std::string line = format("%6.1f s", level.elapsedSeconds) + "  level " + levelReading(level.level);
  if (peak) {
    const double decibels = peakDecibels(*peak);
    line += decibels > kQuietest ? format("  peak %.0f dB", decibels) : "  peak <-60 dB";
    if (clipped) line += " CLIP";
  }
  return line + format("  silence %.1f s", level.silenceSeconds);
}

std::string visibleText(const std::string& text) {
  std::string shown;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\033') {
      // A control sequence: ESC [ parameters, ended by a letter.
      while (++i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) {
      }
      continue;
    }
    shown += text[i];
  }
  return shown;
}

std::string wrapText(const std::string& text, int columns, int indent) {
  const int room = columns - 1;  // the last column stays empty, as for the meter
  std::string wrapped;
  int used = indent;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    const int width = columnsOf(word);
    if (used > indent && used + 1 + width > room) {
      wrapped += "\n" + std::string(static_cast<size_t>(std::max(indent, 0)), ' ');
      used = indent;
    }
    if (used > indent) {
      wrapped += ' ';
      ++used;
    }
    wrapped += word;
    used += width;
  }
  return wrapped;
}

Display::Display(std::FILE* out, DisplayStyle style, double maxSeconds)
    : out_(out), style_(style), maxSeconds_(maxSeconds) {}

void Display::ready(const std::string& file, bool keyboard) {
  lines_.push_back("Recording to " + file + " (at most " + limitText(maxSeconds_) + ")." +
                   (keyboard ? " Press Enter or Ctrl-C to stop." : ""));
  std::fprintf(out_, "%s\n", lines_.back().c_str());
  std::fflush(out_);
}

void Display::draw() {
  PeakHold peak;
  peak.held = heldPeak_;
  peak.clipping = last_.elapsedSeconds - clippedAt_ < kClipShownSeconds;
  const std::string line = meterLine(last_, maxSeconds_, style_.columns, style_.colour, peak);
  std::fprintf(out_, "%s%s", kClearLine, line.c_str());
  meterShown_ = true;
  meterWidth_ = columnsOf(visibleText(line));
  std::fflush(out_);
}

void Display::level(const client::Level& level) {
  // Once stopping, the meter has said its last; a late level would only redraw it.
  if (stopped_) return;
  last_ = level;
  if (level.peakLevel) {
    const float peak = *level.peakLevel;
    if (!heldPeak_ || peak >= *heldPeak_ || level.elapsedSeconds - heldAt_ > kPeakHoldSeconds) {
      heldPeak_ = peak;
      heldAt_ = level.elapsedSeconds;
    }
    if (isFullScale(peak)) clippedAt_ = level.elapsedSeconds;
    plainPeak_ = std::max(plainPeak_.value_or(0.0f), peak);
    plainClipped_ = plainClipped_ || isFullScale(peak);
  }
  if (style_.terminal) {
    draw();
    return;
  }
  long second = static_cast<long>(std::floor(level.elapsedSeconds));
  if (second > lastPlainSecond_) {
    lastPlainSecond_ = second;
    std::fprintf(out_, "%s\n", plainLine(level, plainPeak_, plainClipped_).c_str());
    std::fflush(out_);
    if (plainPeak_) plainPeak_ = 0.0f;
    plainClipped_ = false;
  }
}

void Display::resize(int columns) {
  if (columns <= 0 || columns == style_.columns) return;
  style_.columns = columns;
  if (!style_.terminal || !meterShown_) return;
  meterShown_ = false;
  if (meterWidth_ >= columns && !stopped_) {
    // A terminal that reflows its lines has wrapped the meter, drawn for the old width,
    // over several rows of the new one; some (tmux) keep the cursor's row and push the
    // rows above it, the header's and the meter's first, out of sight, where no cursor
    // movement reaches. Start the screen afresh with the recording's lines instead.
    std::fputs("\033[H\033[2J", out_);
    for (const auto& line : lines_) std::fprintf(out_, "%s\n", line.c_str());
    draw();
    return;
  }
  // The meter fits on one row of the new width as it stands: erase it there.
  std::fputs("\r\033[J", out_);
  if (stopped_) {
    std::fflush(out_);
    return;
  }
  draw();
}

void Display::interrupt() {
  if (style_.terminal && meterShown_) {
    std::fputs(kClearLine, out_);
    meterShown_ = false;
  }
}

void Display::warning(const std::string& message) { printLine("warning: " + message); }

void Display::note(const std::string& message) { printLine(message); }

void Display::printLine(const std::string& text) {
  interrupt();
  if (!stopped_ && !lines_.empty()) lines_.push_back(text);
  std::fprintf(out_, "%s\n", style_.terminal ? wrapText(text, style_.columns, 0).c_str() : text.c_str());
  // Put the meter back at once rather than at the next level, which may never come.
  if (style_.terminal && last_.elapsedSeconds > 0 && !stopped_) draw();
  std::fflush(out_);
}

void Display::end() {
  if (style_.terminal && meterShown_) {
    std::fputs("\n", out_);
    meterShown_ = false;
    std::fflush(out_);
  }
}

void Display::stopping(bool transcribing, const std::string& reason) {
  end();
  stopped_ = true;
  std::fprintf(out_, "%s%s\n", reason.empty() ? "" : (reason + ". ").c_str(),
               transcribing ? "Stopping; finishing the transcript..." : "Stopping...");
  std::fflush(out_);
}

void Display::maximumReached(bool transcribing) {
  stopping(transcribing, "Reached the maximum of " + limitText(maxSeconds_));
}

void Display::paragraph(const std::string& label, const std::string& text) {
  const std::string head = label + ": ";
  const std::string body = style_.terminal ? wrapText(text, style_.columns, columnsOf(head)) : text;
  std::fprintf(out_, "%s%s\n", head.c_str(), body.c_str());
  std::fflush(out_);
}

}  // namespace talvora::record
