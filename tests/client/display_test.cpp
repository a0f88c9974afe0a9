#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "record/display.h"

namespace talvora::record {
namespace {

client::Level reading(float level, double elapsed, double silence, std::optional<float> peak = std::nullopt) {
  return {level, elapsed, silence, peak};
}

TEST(Meter, FitsTheTerminalWhateverItsWidthSoRedrawingNeverWraps) {
  const client::Level level = reading(0.5f, 1799.96, 12.34, 0.5f);
  for (int columns = 10; columns <= 200; ++columns) {
    for (bool colour : {false, true}) {
      for (bool clipping : {false, true}) {
        std::string shown = visibleText(meterLine(level, 1800, columns, colour, {0.5f, clipping}));
        EXPECT_LT(static_cast<int>(shown.size()), columns) << columns << ": " << shown;
        // A narrow terminal loses the silence, the maximum and the bar, never the figure.
        if (columns >= 16) {
          EXPECT_NE(shown.find("-24 dB"), std::string::npos) << columns << ": " << shown;
        }
        if (columns >= 21 && clipping) {
          EXPECT_NE(shown.find("CLIP"), std::string::npos) << columns << ": " << shown;
        }
      }
    }
  }
  EXPECT_EQ(meterLine(level, 1800, 80, false, {0.5f, false}),
            "REC [######################....:::|::]  -24 dB  30:00.0 / 30:00  silence 12.3 s");
  EXPECT_EQ(visibleText(meterLine(level, 1800, 80, true, {0.5f, true})),
            "REC [###################...::|::]  -24 dB CLIP  30:00.0 / 30:00  silence 12.3 s");
}

// The level is RMS x 8 capped at 1: the RMS part of the bar spans -60..-18 dBFS, so
// loud speech at the cap fills it; the peak hold goes on to full scale in the last
// fifth, and only a peak at full scale is a clip.
TEST(Meter, BarShowsDecibelsThePeakHoldAndClipsOnlyAtFullScale) {
  auto bar = [](float value, std::optional<float> peak = std::nullopt) {
    std::string line = meterLine(reading(value, 0, 0), 30, 60, false, {peak, false});
    return line.substr(line.find('[') + 1, line.find(']') - line.find('[') - 1);
  };
  const size_t width = bar(0).size();
  const size_t rms = width - width / 5, peaks = width - rms;
  ASSERT_EQ(width, 28u);
  EXPECT_EQ(bar(0), std::string(rms, '.') + std::string(peaks, ':'));
  EXPECT_EQ(bar(-1), bar(0));
  EXPECT_EQ(bar(8 * 1e-3f), bar(0));  // -60 dBFS
  const float minus38 = static_cast<float>(8 * std::pow(10.0, -38 / 20.0));
  const size_t half = 12;  // 22 of 42 dB: 12.05 of 23 cells
  EXPECT_EQ(bar(minus38), std::string(half, '#') + std::string(rms - half, '.') + std::string(peaks, ':'));
  EXPECT_EQ(bar(1), std::string(rms, '#') + std::string(peaks, ':'));
  EXPECT_EQ(bar(7.5f), bar(1));

  // The held peak: at full scale the last cell, at the cap the RMS part's last, at
  // -38 dBFS where the RMS of that loudness ends.
  EXPECT_EQ(bar(1, 1.0f), std::string(rms, '#') + std::string(peaks - 1, ':') + "|");
  EXPECT_EQ(bar(0, 0.125f), std::string(rms - 1, '.') + "|" + std::string(peaks, ':'));
  EXPECT_EQ(bar(0, minus38 / 8), std::string(half - 1, '.') + "|" + std::string(rms - half, '.') +
                                     std::string(peaks, ':'));
  EXPECT_EQ(bar(0, 0.0f), bar(0));
  EXPECT_TRUE(isFullScale(1.0f));
  EXPECT_TRUE(isFullScale(32767.0f / 32768));  // a 16-bit input's loudest positive sample
  EXPECT_FALSE(isFullScale(0.999f));
  EXPECT_FALSE(isFullScale(NAN));

  EXPECT_EQ(levelReading(0.5f), "-24 dB");
  EXPECT_EQ(levelReading(0.95f), "-19 dB");
  EXPECT_EQ(levelReading(1), ">-18 dB");
  EXPECT_EQ(levelReading(0), "<-60 dB");
  EXPECT_EQ(levelReading(NAN), "<-60 dB");
  EXPECT_EQ(plainLine(reading(0.25f, 3.04, 0)), "   3.0 s  level -30 dB  silence 0.0 s");
  EXPECT_EQ(plainLine(reading(1, 3.04, 0), 0.5f), "   3.0 s  level >-18 dB  peak -6 dB  silence 0.0 s");
  EXPECT_EQ(plainLine(reading(1, 3.04, 0), 1.0f, true), "   3.0 s  level >-18 dB  peak 0 dB CLIP  silence 0.0 s");

  EXPECT_EQ(meterLine(reading(0.5f, 0, 0), 30, 80, false).find('\033'), std::string::npos);
  // A clipping peak's mark and the word are red, and the colour is reset before the text.
  std::string loud = meterLine(reading(1, 0, 0), 30, 80, true, {1.0f, true});
  EXPECT_NE(loud.find("\033[1;31m|"), std::string::npos) << loud;
  EXPECT_NE(loud.find("\033[1;31m CLIP\033[0m"), std::string::npos) << loud;
  EXPECT_LT(loud.find("\033[0m", loud.find('|')), loud.find(']'));
}

// The display holds a peak for two seconds, then follows the peaks again; a clip shows
// for a second. Away from a terminal each line gives the peak of its second.
TEST(Meter, HoldsThePeakAndShowsAClipForAWhile) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  Display display(file, {true, false, 60}, 30);
  long read = 0;
  auto lastLine = [&] {
    std::fflush(file);
    long end = std::ftell(file);
    std::string bytes(static_cast<size_t>(end - read), '\0');
    std::fseek(file, read, SEEK_SET);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    read = end;
    return bytes.substr(bytes.rfind("\033[K") + 3);
  };
  display.level(reading(0.5f, 0.1, 0, 1.0f));
  EXPECT_EQ(lastLine(), meterLine(reading(0.5f, 0.1, 0, 1.0f), 30, 60, false, {1.0f, true}));
  display.level(reading(0.5f, 1.0, 0, 0.1f));
  EXPECT_EQ(lastLine(), meterLine(reading(0.5f, 1.0, 0), 30, 60, false, {1.0f, true}));
  display.level(reading(0.5f, 1.2, 0, 0.1f));
  EXPECT_EQ(lastLine(), meterLine(reading(0.5f, 1.2, 0), 30, 60, false, {1.0f, false}));
  display.level(reading(0.5f, 2.2, 0, 0.1f));
  EXPECT_EQ(lastLine(), meterLine(reading(0.5f, 2.2, 0), 30, 60, false, {0.1f, false}));
  std::fclose(file);

  std::FILE* plain = std::tmpfile();
  Display lines(plain, {false, false, 80}, 30);
  for (auto [t, peak] : std::vector<std::pair<double, float>>{{0.5, 1.0f}, {1.0, 0.25f}, {1.5, 0.5f}, {2.0, 0.1f}}) {
    lines.level(reading(0.5f, t, 0, peak));
  }
  std::fflush(plain);
  std::rewind(plain);
  char text[256] = {};
  EXPECT_GT(std::fread(text, 1, sizeof text - 1, plain), 0u);
  EXPECT_STREQ(text, "   1.0 s  level -24 dB  peak 0 dB CLIP  silence 0.0 s\n"
                     "   2.0 s  level -24 dB  peak -6 dB  silence 0.0 s\n");
  std::fclose(plain);
}

TEST(Clock, RoundsBeforeSplittingMinutesAndShowsTenthsOfAFractionalMaximum) {
  EXPECT_EQ(clockText(59.96, true), "01:00.0");
  EXPECT_EQ(clockText(59.4, false), "00:59");
  EXPECT_EQ(clockText(1800, false), "30:00");
  EXPECT_EQ(clockText(-1, true), "00:00.0");
  EXPECT_NE(meterLine(reading(0, 0.2, 0), 0.5, 80, false).find("00:00.2 / 00:00.5"), std::string::npos);
}

TEST(Transcript, WrapsBetweenWordsBelowTheWidthUnderItsLabel) {
  EXPECT_EQ(wrapText("one two three four", 80, 12), "one two three four");
  EXPECT_EQ(wrapText("one two three four", 20, 4), "one two three\n    four");
  EXPECT_EQ(wrapText("aa  bb", 8, 0), "aa bb");
  // A word longer than a line has one of its own; none starts a line empty.
  EXPECT_EQ(wrapText("a extraordinarily b", 10, 2), "a\n  extraordinarily\n  b");
  // Width in characters, not bytes.
  EXPECT_EQ(wrapText("\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9", 10, 0), "\xc3\xa9t\xc3\xa9 \xc3\xa9t\xc3\xa9");
}

// A terminal that reflows its lines when resized (as tmux and most emulators do): it
// keeps logical lines and shows each over as many rows as the width needs. It knows the
// controls the display writes: CR, LF, ESC[nA, ESC[H, and ESC[K and ESC[J (ESC[2J too),
// all of which erase to the end of the screen here, since the display writes only on its
// last line or after ESC[H.
class ReflowingTerminal {
 public:
  explicit ReflowingTerminal(size_t width) : columns(width) {}
  size_t columns;

  void write(const std::string& bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      if (bytes[i] == '\033') {
        size_t end = bytes.find_first_of("AJKH", i);
        if (bytes[end] == 'H') line_ = offset_ = 0;
        if (bytes[end] != 'A' && bytes[end] != 'H') {
          lines_[line_].resize(std::min(lines_[line_].size(), offset_));
          lines_.resize(line_ + 1);
        }
        for (int up = std::max(1, std::atoi(&bytes[i + 2])); bytes[end] == 'A' && up > 0; --up) {
          if (offset_ >= columns) {
            offset_ -= columns;
          } else if (line_ > 0) {
            offset_ += (rowsOf(lines_[--line_]) - 1) * columns;
          }
        }
        i = end;
      } else if (bytes[i] == '\r') {
        offset_ -= offset_ % columns;
      } else if (bytes[i] == '\n') {
        if (++line_ == lines_.size()) lines_.emplace_back();
        offset_ = 0;
      } else {
        lines_[line_].resize(std::max(lines_[line_].size(), offset_ + 1), ' ');
        lines_[line_][offset_++] = bytes[i];
      }
    }
  }

  // What is on screen, one element per row.
  std::vector<std::string> rows() const {
    std::vector<std::string> shown;
    for (const std::string& text : lines_) {
      for (size_t row = 0; row < rowsOf(text); ++row) shown.push_back(text.substr(row * columns, columns));
    }
    return shown;
  }

 private:
  size_t rowsOf(const std::string& text) const { return std::max<size_t>(1, (text.size() + columns - 1) / columns); }

  std::vector<std::string> lines_{1};
  size_t line_ = 0;
  size_t offset_ = 0;
};

std::string takeWritten(std::FILE* file, long& read) {
  std::fflush(file);
  long end = std::ftell(file);
  std::string bytes(static_cast<size_t>(end - read), '\0');
  std::fseek(file, read, SEEK_SET);
  EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
  read = end;
  return bytes;
}

TEST(Meter, AResizedTerminalKeepsOneMeterRowAtTheNewWidth) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  long read = 0;
  ReflowingTerminal terminal(80);
  Display display(file, {true, false, 80}, 1800);
  display.ready("note.wav", true);
  for (double t : {0.1, 0.2}) display.level(reading(0.5f, t, t));
  terminal.write(takeWritten(file, read));
  const std::string header = "Recording to note.wav (at most 30:00). Press Enter or Ctrl-C to stop.";
  ASSERT_EQ(terminal.rows(), (std::vector<std::string>{header, meterLine(reading(0.5f, 0.2, 0.2), 1800, 80, false)}));

  // Narrower, then wider again: after each size and every redraw that follows, the
  // header's rows and one meter row that fits.
  for (int columns : {25, 12, 50, 200}) {
    terminal.columns = static_cast<size_t>(columns);
    display.resize(columns);
    for (double t : {0.3, 0.4, 0.5}) display.level(reading(0.5f, t, 0));
    terminal.write(takeWritten(file, read));
    std::vector<std::string> rows = terminal.rows();
    const size_t headerRows = (header.size() + columns - 1) / columns;
    ASSERT_EQ(rows.size(), headerRows + 1) << columns << " columns";
    EXPECT_EQ(rows.back(), meterLine(reading(0.5f, 0.5, 0), 1800, columns, false)) << columns << " columns";
    EXPECT_EQ(rows.front(), header.substr(0, columns));
  }
  std::fclose(file);
}

}  // namespace
}  // namespace talvora::record
