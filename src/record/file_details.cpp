/*
 * Turns an audio file's details, as read back after a recording, into the text printed for a
 * person. This covers the aligned "Label:" block, the recorded-length line with the reason for any
 * shortfall, the clipping line and a readable size. Durations come from frames over sample rate
 * and are set against the seconds the recorder ran.
 */
#include "record/file_details.h"

#include <algorithm>
#include <cstdio>

namespace talvora::record {

namespace {

// Frames over sample rate: 88200 frames at 44100 Hz give 2.0 s. A rate of zero or less gives 0
// rather than a division by it.
double secondsHeld(const platform::AudioFileDetails& details) {
  return details.sampleRate > 0 ? static_cast<double>(details.frames) / details.sampleRate : 0;
}

// Both doubles are always passed, and a pattern with one conversion uses only the first. Text
// longer than the buffer is cut short by snprintf.
std::string format(const char* pattern, double first, double second = 0) {
  char text[512];
  std::snprintf(text, sizeof text, pattern, first, second);
  return text;
}

}  // namespace

std::string describe(const std::string& path, const platform::AudioFileDetails& details) {
  char numbers[256];
  std::snprintf(numbers, sizeof numbers,
                "Rate:      %d Hz\n"
                "Channels:  %d%s\n"
                "Frames:    %lld\n"
                "Duration:  %.3f s\n"
                "Size:      %lld bytes%s\n",
                details.sampleRate, details.channels, details.channels == 1 ? " (mono)" : "", details.frames,
                secondsHeld(details), details.bytes,
                details.bytes >= 1024 ? (" (" + sizeText(details.bytes) + ")").c_str() : "");
  return "File:      " + path + "\nContainer: " + details.container + "\nEncoding:  " + details.encoding + "\n" +
         numbers;
}

std::string recordedText(const Recorded& recorded, const platform::AudioFileDetails& details) {
  const double held = secondsHeld(details);
  std::string text = format("Recorded %.1f s.\n", held);
  const double missing = recorded.seconds - held;
  // For example, 30.0 s recorded against 29.9 s held leaves 0.1 s missing, which is under
  // kNoticeableShortfall, so only the first line is returned.
  if (missing < kNoticeableShortfall) return text;
  // An empty file is explained before the killed case, so a killed recorder that wrote no audio
  // still reads as the microphone delivering nothing.
  if (details.frames == 0) {
    return text + format("The file holds no audio: the microphone delivered nothing in the %.1f s recorded", recorded.seconds) +
           (recorded.inputStopped ? " before it stopped (see the warning above).\n" : ".\n");
  }
  if (recorded.killed) {
    return text + format("The file holds %.1f s less than the %.1f s recorded: the recorder was killed before it "
                         "wrote the rest (a compressed file loses its last unwritten page).\n",
                         missing, recorded.seconds);
  }
  std::string why;
  const bool lateStart = recorded.silentStart && *recorded.silentStart >= kNoticeableShortfall;
  // A start seen late by up to a meter tick can look longer than what is missing.
  if (lateStart) {
    // Without an input loss, the silent start is capped at what is missing: 1.6 s of silence
    // against 1.5 s missing reads "the first 1.5 s".
    why = format("the microphone delivered nothing for the first %.1f s",
                 recorded.inputStopped ? *recorded.silentStart : std::min(*recorded.silentStart, missing));
  }
  if (recorded.inputStopped) why += std::string(lateStart ? ", then " : "the microphone ") + "stopped delivering (see the warning above)";
  if (why.empty()) why = "the microphone delivered less audio than the time that passed";
  return text + format("The file holds %.1f s less than the %.1f s recorded: ", missing, recorded.seconds) + why + ".\n";
}

std::string clippingText(int moments) {
  if (moments == 0) return "Clipped:   none\n";
  return "Clipped:   " + std::to_string(moments) + (moments == 1 ? " moment" : " moments") +
         " (the input reached full scale; move back or turn the input down)\n";
}

std::string sizeText(long long bytes) {
  const double value = static_cast<double>(bytes);
  // For example, 825344 bytes / 1024 gives "806 KiB". From 1 MiB one decimal is shown, and from 1
  // GiB two.
  if (bytes < 1024) return std::to_string(bytes) + " bytes";
  if (bytes < 1024 * 1024) return format("%.0f KiB", value / 1024);
  if (bytes < 1024LL * 1024 * 1024) return format("%.1f MiB", value / (1024 * 1024));
  return format("%.2f GiB", value / (1024.0 * 1024 * 1024));
}

}  // namespace talvora::record
