#pragma once

#include <chrono>

// Test signals, and reading back what the recorder wrote.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvora::testing {

// Interleaved float frames at a rate, as fed or as read back.
struct Audio {
  unsigned rate = 0;
  unsigned channels = 0;
  std::vector<float> samples;  // interleaved

  size_t frames() const { return channels ? samples.size() / channels : 0; }
  // The mono mix the recorder writes: the channels' mean.
  std::vector<float> mixDown() const;
};

// A ramp per channel, different on every channel (odd channels run downwards, each at
// its own scale), repeating every `period` frames: each sample tells where it came from.
Audio rampSignal(unsigned rate, unsigned channels, size_t frames, size_t period = 4096);

// Voiced bursts and pauses: a gliding harmonic tone in 180 ms syllables with pauses
// between them, the same on every channel. Voice processing keeps it (it is neither
// stationary noise nor below the high-pass filter), so a processed recording still
// follows its envelope.
Audio speechLikeSignal(unsigned rate, unsigned channels, double seconds);

// Speech-like syllables whose pitch, glide, length and pauses are drawn at random (from
// `seed`), over a faint noise floor: no stretch of it repeats, so a few tens of
// milliseconds of a recording of it can be placed in it to the frame, and it has no exact
// zeros, so any in a recording were not heard. Voice processing keeps it.
Audio locatableSignal(unsigned rate, unsigned channels, double seconds, unsigned seed = 1);

// Reads a sound file through libsndfile as float frames; throws when it cannot.
Audio readSoundFile(const std::string& path);

// What libsndfile makes of a file's header.
struct SoundFileInfo {
  int format = 0;  // SF_FORMAT_* container | subtype
  int channels = 0;
  int rate = 0;
  int64_t frames = 0;
};
// None when libsndfile cannot open the file; `error` then says why.
std::optional<SoundFileInfo> inspectSoundFile(const std::string& path, std::string* error = nullptr);

// Polls the header (the recorder keeps it current after every write) until it counts at
// least `frames`. False on timeout; `seen` gets the last count (-1: not openable).
bool waitForFileFrames(const std::string& path, int64_t frames, std::chrono::milliseconds timeout,
                       int64_t* seen = nullptr);

// What a file holds of `frames` heard at `rate` by a microphone that then goes quiet (a
// pipe source nobody writes to), before the stop: all but what the voice processor holds
// back for its blocks and stages (under 30 ms), which only more audio or the stop brings
// out. Wait for this much, then stop, to find every frame in the file.
int64_t framesBeforeTheStop(size_t frames, unsigned rate);

// The root-mean-square level of consecutive `window`-sample blocks.
std::vector<double> envelope(const std::vector<float>& samples, size_t window);

// Pearson correlation of the two series over their common length.
double correlation(const std::vector<double>& a, const std::vector<double>& b);

// `samples` from the first one that is not silence (a microphone on its own clock records
// silence until a feed begins).
std::vector<float> fromFirstSound(std::vector<float> samples);

// The largest correlation of the envelopes of `recorded` and `source` with the recording
// shifted by 0..maxLagWindows windows later (processing may delay the signal).
double bestEnvelopeCorrelation(const std::vector<float>& recorded, const std::vector<float>& source, size_t window,
                               size_t maxLagWindows);
// The same for two recordings that may differ in rate (a codec that takes only some
// rates): the mono mixes' envelopes in 20 ms windows, each at its own rate.
double bestEnvelopeCorrelation(const Audio& recorded, const Audio& source, size_t maxLagWindows);
// For a microphone at a rate other than PipeWire's graph: the pipe source's rate matching
// drains a backlog in its FIFO faster than real time (seen: syllables fed 250 ms apart
// recorded 230 ms apart), so the recording is the feed played up to `maxScale` faster or
// slower. The best correlation over those speeds, each within `maxLagWindows` of lag. An
// unrelated or silent recording still scores near 0.
double rateMatchedEnvelopeCorrelation(const std::vector<float>& recorded, const std::vector<float>& source,
                                      size_t window, size_t maxLagWindows, double maxScale);
// For a microphone on a clock of its own (PipeWire's pipe source runs on the graph's),
// which slips against the feed by tenths of a second over a long recording: the
// recording's envelope in pieces of `pieceWindows` windows, each matched against the
// source within `maxSlipWindows` either side of where the previous piece matched; the
// median of the pieces' correlations (a recording shorter than two pieces is compared
// whole, shifted by up to `maxSlipWindows` or half its length). An unrelated or silent
// recording scores near 0.
double trackedEnvelopeCorrelation(const std::vector<float>& recorded, const std::vector<float>& source, size_t window,
                                  size_t pieceWindows, size_t maxSlipWindows);

}  // namespace talvora::testing
