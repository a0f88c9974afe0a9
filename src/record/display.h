#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "client/events.h"

namespace talvora::record {

// How the recording is shown. On a terminal: one meter line redrawn in place ten times a
// second, colour unless NO_COLOR is set or TERM is "dumb". Anywhere else (a file, a
// pipe): plain lines, one per second of audio, nothing redrawn.
struct DisplayStyle {
  bool terminal = false;
  bool colour = false;
  int columns = 80;
};

// What the meter shows of the peaks: the loudest of the last seconds, and whether the
// input reached full scale lately.
struct PeakHold {
  std::optional<float> held;  // none: the recorder reports no peaks
  bool clipping = false;
};

class Display {
 public:
  Display(std::FILE* out, DisplayStyle style, double maxSeconds);

  // `keyboard`: standard input is a terminal, where Enter stops.
  void ready(const std::string& file, bool keyboard);
  void level(const client::Level& level);
  void warning(const std::string& message);
  // A line of talvora-record's own below a warning, with the meter put back after it.
  void note(const std::string& message);
  // The terminal has a new width: the meter line is erased and drawn again to fit; when
  // the old one wrapped, the screen is cleared and the recording's lines drawn again.
  void resize(int columns);
  // Clears the meter line so that another message can be written on its own line.
  void interrupt();
  // The recording is stopping; `reason` (may be empty) says why when we did not ask.
  void stopping(bool transcribing, const std::string& reason = {});
  // The recorder stops by itself at its maximum.
  void maximumReached(bool transcribing);
  // The recording is over: leaves the meter line as it stands.
  void end();
  // "Label: text", wrapped between words at the terminal's width with the label's width
  // as indent; one line when not on a terminal.
  void paragraph(const std::string& label, const std::string& text);

 private:
  void draw();
  void printLine(const std::string& text);

  std::FILE* out_;
  DisplayStyle style_;
  double maxSeconds_;
  bool meterShown_ = false;
  int meterWidth_ = 0;  // the columns the meter line on screen takes
  bool stopped_ = false;
  long lastPlainSecond_ = 0;
  client::Level last_{};
  // What was written above the meter since "Recording to …", for a redraw.
  std::vector<std::string> lines_;
  // The peak hold: the loudest peak, and the elapsed time it was seen at.
  std::optional<float> heldPeak_;
  double heldAt_ = 0;
  double clippedAt_ = -1e9;
  // Away from a terminal: the peak since the last plain line, and whether it clipped.
  std::optional<float> plainPeak_;
  bool plainClipped_ = false;
};

// How long the meter holds a peak, and shows a clip, after it was seen.
inline constexpr double kPeakHoldSeconds = 2;
inline constexpr double kClipShownSeconds = 1;

// A peak at full scale: the input clips. 32767/32768 is the loudest positive value of a
// 16-bit input.
bool isFullScale(float peak);

// "03:07.4": minutes and seconds, tenths with `tenths`.
std::string clockText(double seconds, bool tenths);

// The level event's "level" is the RMS of a buffer times 8, capped at 1, so it tells the
// RMS in dBFS up to -18 and no further: a reading at the cap is "-18 dBFS or louder".
bool atLevelCap(float level);
// "-24 dB", "<-60 dB" for anything quieter, ">-18 dB" at the cap.
std::string levelReading(float level);

// The terminal meter line (no carriage return), at most `columns` - 1 characters wide
// not counting colour sequences. The bar's first part, '#' on '.', is the RMS from -60
// to -18 dBFS, so that loud speech fills it; its last fifth, on ':', goes on from -18 to
// 0 dBFS for the peak hold, a '|' where the held peak is on that scale. "CLIP" follows
// the reading while the input reaches full scale. On a narrow terminal the silence goes
// first, then the maximum, then the bar; the reading and the time stay.
std::string meterLine(const client::Level& level, double maxSeconds, int columns, bool colour,
                      const PeakHold& peak = {});

// The line written once per second when not on a terminal, with the peak of that
// second when the recorder reports peaks.
std::string plainLine(const client::Level& level, std::optional<float> peak = std::nullopt, bool clipped = false);

// What a terminal shows of `text`: without its escape sequences.
std::string visibleText(const std::string& text);

// `text` broken between words into lines of fewer than `columns` characters, every line
// after the first indented by `indent` spaces and the first counted as starting there
// too. A word longer than a line stands on a line of its own.
std::string wrapText(const std::string& text, int columns, int indent);

}  // namespace talvora::record
