/*
 * Builds synthetic test signals, reads sound files back through libsndfile, and scores how closely
 * a recording follows its source. Signals are interleaved Audio frames; every comparison first
 * reduces both sides to RMS envelopes and then takes Pearson's coefficient, searching over a lag,
 * over playback speeds, or piece by piece along a tracked offset. waitForFileFrames polls a file's
 * header through inspectSoundFile, so a test can wait until a writer has flushed enough frames
 * before readSoundFile reads it whole.
 */
#include "support/audio_signals.h"

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

namespace talvora::testing {

// Sample i * channels + c is channel c of frame i; with zero channels frames() is 0, so the loop
// never runs and nothing is divided by zero.
std::vector<float> Audio::mixDown() const {
  std::vector<float> mono(frames());
  for (size_t i = 0; i < mono.size(); ++i) {
    float sum = 0;
    for (unsigned c = 0; c < channels; ++c) sum += samples[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

Audio rampSignal(unsigned rate, unsigned channels, size_t frames, size_t period) {
  Audio audio{rate, channels, std::vector<float>(frames * channels)};
  for (size_t i = 0; i < frames; ++i) {
    // For period 4096 and i = 6144 the position is 2048 / 4096 = 0.5, which gives 0 on every
    // channel.
    const float position = static_cast<float>(i % period) / static_cast<float>(period);  // [0, 1)
    for (unsigned c = 0; c < channels; ++c) {
      const float scale = 0.8f / static_cast<float>(c + 1);
      // Channel 0 spans ±0.4, channel 1 spans ±0.2 and is negated; at position 0.25 it gives -1 *
      // 0.4 * (0.25 - 0.5) = +0.1.
      audio.samples[i * channels + c] = (c % 2 == 0 ? 1.0f : -1.0f) * scale * (position - 0.5f);
    }
  }
  return audio;
}

Audio speechLikeSignal(unsigned rate, unsigned channels, double seconds) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  Audio audio{rate, channels, std::vector<float>(frames * channels)};
  const double pi = std::acos(-1.0);
  for (size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    // 250 ms syllables, 180 ms of them voiced; every fourth left out, like the pause
    // between words.
    const double inSyllable = std::fmod(t, 0.25);
    // Syllable index t / 0.25 modulo 4; at t = 0.8 s the index is 3, so the whole stretch from
    // 0.75 s to 1 s stays silent.
    const bool skipped = static_cast<long>(t / 0.25) % 4 == 3;
    double shape = 0;
    // A half-sine that peaks at 0.09 s and is zero for the last 70 ms of each 250 ms slot.
    if (!skipped && inSyllable < 0.18) shape = std::sin(pi * inSyllable / 0.18);
    // Pitch gliding between 100 and 180 Hz: the phase is the integral of
    // 140 + 40 sin(2 pi 0.7 t).
    const double phase = 2 * pi * (140 * t - 40 / (2 * pi * 0.7) * std::cos(2 * pi * 0.7 * t));
    double voiced = 0;
    // Twelve harmonics at 1/h amplitude give a buzzy, sawtooth-like tone; its peak stays under 2,
    // so the 0.25 gain keeps samples well inside ±1.
    for (int h = 1; h <= 12; ++h) voiced += std::sin(h * phase) / h;
    const float value = static_cast<float>(0.25 * shape * voiced);
    for (unsigned c = 0; c < channels; ++c) audio.samples[i * channels + c] = value;
  }
  return audio;
}

Audio locatableSignal(unsigned rate, unsigned channels, double seconds, unsigned seed) {
  const size_t frames = static_cast<size_t>(seconds * rate);
  Audio audio{rate, channels, std::vector<float>(frames * channels)};
  const double pi = std::acos(-1.0);
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::normal_distribution<float> floor(0.0f, 0.003f);
  size_t i = 0;
  double phase = 0;
  while (i < frames) {
    // Each syllable draws 80 to 280 ms of voicing and a 30 to 130 ms pause; at 48000 Hz that is
    // 3840 to 13440 voiced frames.
    const size_t voiced = static_cast<size_t>((0.08 + 0.2 * uniform(random)) * rate);
    const size_t pause = static_cast<size_t>((0.03 + 0.1 * uniform(random)) * rate);
    // Pitch starts between 100 and 220 Hz and glides by up to ±100 Hz per second within the
    // syllable.
    const double f0 = 100 + 120 * uniform(random), glide = (uniform(random) - 0.5) * 200;
    // Stops at `frames` as well, so the last syllable or pause may be cut short.
    for (size_t k = 0; k < voiced + pause && i < frames; ++k, ++i) {
      double value = 0;
      if (k < voiced) {
        const double t = static_cast<double>(k) / rate;
        // Phase is accumulated sample by sample and carried across syllables, because the
        // frequency changes over time and a closed form would jump at each new draw.
        phase += 2 * pi * (f0 + glide * t) / rate;
        for (int h = 1; h <= 10; ++h) value += std::sin(h * phase) / h;
        // A half-sine over the voiced length fades each syllable in and out, with no click at its
        // edges.
        value *= 0.25 * std::sin(pi * static_cast<double>(k) / static_cast<double>(voiced));
      }
      // The noise floor, with standard deviation 0.003, is added to pauses as well, so the signal
      // has no runs of exact zeros.
      const float sample = static_cast<float>(value) + floor(random);
      for (unsigned c = 0; c < channels; ++c) audio.samples[i * channels + c] = sample;
    }
  }
  return audio;
}

int64_t framesBeforeTheStop(size_t frames, unsigned rate) {
  // Holds back 30 ms: at 48000 Hz that is 1440 frames, so 48000 fed frames give 46560; fewer than
  // 1440 give 0.
  return std::max<int64_t>(0, static_cast<int64_t>(frames) - static_cast<int64_t>(rate) * 3 / 100);
}

Audio readSoundFile(const std::string& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  // sf_strerror(nullptr) reports why the most recent open failed.
  if (!file) throw std::runtime_error("cannot open " + path + ": " + sf_strerror(nullptr));
  Audio audio{static_cast<unsigned>(info.samplerate), static_cast<unsigned>(info.channels), {}};
  // Up to the end of what decodes, not the header's count: a FLAC stream whose writer
  // never closed it does not know its length.
  std::vector<float> chunk(16384 * audio.channels);
  // Reads until sf_readf_float returns 0 instead of trusting info.frames.
  for (sf_count_t got; (got = sf_readf_float(file, chunk.data(), 16384)) > 0;) {
    // Copies only the `got` frames just read, so a short last read adds nothing left over from the
    // chunk before.
    audio.samples.insert(audio.samples.end(), chunk.begin(), chunk.begin() + got * info.channels);
  }
  sf_close(file);
  return audio;
}

// Opens the file only to read its header; `frames` is the header's count, which waitForFileFrames
// compares.
std::optional<SoundFileInfo> inspectSoundFile(const std::string& path, std::string* error) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) {
    if (error) *error = sf_strerror(nullptr);
    return std::nullopt;
  }
  sf_close(file);
  return SoundFileInfo{info.format, info.channels, info.samplerate, static_cast<int64_t>(info.frames)};
}

std::vector<double> envelope(const std::vector<float>& samples, size_t window) {
  std::vector<double> levels;
  // A trailing partial window is dropped: 1000 samples in windows of 480 give 2 levels, and the
  // last 40 samples are ignored.
  for (size_t start = 0; start + window <= samples.size(); start += window) {
    double sum = 0;
    for (size_t i = start; i < start + window; ++i) sum += static_cast<double>(samples[i]) * samples[i];
    levels.push_back(std::sqrt(sum / static_cast<double>(window)));
  }
  return levels;
}

double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = std::min(a.size(), b.size());
  // Fewer than two common points, or a constant series (zero variance) on either side, gives 0
  // instead of dividing by zero; otherwise the result lies in [-1, 1].
  if (n < 2) return 0;
  double meanA = 0, meanB = 0;
  for (size_t i = 0; i < n; ++i) {
    meanA += a[i];
    meanB += b[i];
  }
  meanA /= static_cast<double>(n);
  meanB /= static_cast<double>(n);
  double covariance = 0, varianceA = 0, varianceB = 0;
  for (size_t i = 0; i < n; ++i) {
    covariance += (a[i] - meanA) * (b[i] - meanB);
    varianceA += (a[i] - meanA) * (a[i] - meanA);
    varianceB += (b[i] - meanB) * (b[i] - meanB);
  }
  if (varianceA <= 0 || varianceB <= 0) return 0;
  return covariance / std::sqrt(varianceA * varianceB);
}

namespace {

// Dropping the first `lag` windows of `heard` compares the recording later against the source;
// with an empty `heard` nothing is tried and the result stays -1.
double bestLaggedCorrelation(const std::vector<double>& heard, const std::vector<double>& said, size_t maxLagWindows) {
  double best = -1;
  for (size_t lag = 0; lag <= maxLagWindows && lag < heard.size(); ++lag) {
    std::vector<double> shifted(heard.begin() + static_cast<std::ptrdiff_t>(lag), heard.end());
    best = std::max(best, correlation(shifted, said));
  }
  return best;
}

}  // namespace

double bestEnvelopeCorrelation(const std::vector<float>& recorded, const std::vector<float>& source, size_t window,
                               size_t maxLagWindows) {
  return bestLaggedCorrelation(envelope(recorded, window), envelope(source, window), maxLagWindows);
}

double bestEnvelopeCorrelation(const Audio& recorded, const Audio& source, size_t maxLagWindows) {
  // rate / 50 is a 20 ms window at each side's own rate, for example 960 frames at 48000 Hz and
  // 882 at 44100 Hz, so windows cover the same time.
  return bestLaggedCorrelation(envelope(recorded.mixDown(), recorded.rate / 50), envelope(source.mixDown(), source.rate / 50),
                               maxLagWindows);
}

double rateMatchedEnvelopeCorrelation(const std::vector<float>& recorded, const std::vector<float>& source,
                                      size_t window, size_t maxLagWindows, double maxScale) {
  const std::vector<double> said = envelope(source, window);
  double best = -1;
  // A recording played out faster or slower by `scale` fills `scale` times fewer or more
  // frames: its windows that long line up with the source's. Steps of 0.5 % drift less
  // than a window over the few seconds these recordings last.
  for (double scale = 1 - maxScale; scale <= 1 + maxScale + 1e-9; scale += 0.005) {
    // With window 960 and scale 0.9 each recorded window is 864 frames; the 1e-9 keeps the last
    // speed despite rounding in the repeated additions, so maxScale 0.1 tries 41 speeds.
    const auto scaled = static_cast<size_t>(std::lround(static_cast<double>(window) * scale));
    if (scaled == 0) continue;
    best = std::max(best, bestLaggedCorrelation(envelope(recorded, scaled), said, maxLagWindows));
  }
  return best;
}

double trackedEnvelopeCorrelation(const std::vector<float>& recorded, const std::vector<float>& source, size_t window,
                                  size_t pieceWindows, size_t maxSlipWindows) {
  const std::vector<double> heard = envelope(recorded, window);
  const std::vector<double> said = envelope(source, window);
  // Too short for two pieces: compared whole, still allowed the slip (a feeder that fell
  // behind on a busy machine delays all that follows), but never by more than half of it.
  if (heard.size() < 2 * pieceWindows) return bestLaggedCorrelation(heard, said, std::min(maxSlipWindows, heard.size() / 2));
  std::vector<double> pieces;
  std::ptrdiff_t offset = 0;  // where in the source the recording's current piece begins, less its own start
  // Pieces do not overlap, and windows left over after the last whole piece are ignored.
  for (size_t start = 0; start + pieceWindows <= heard.size(); start += pieceWindows) {
    const std::vector<double> piece(heard.begin() + static_cast<std::ptrdiff_t>(start),
                                    heard.begin() + static_cast<std::ptrdiff_t>(start + pieceWindows));
    double best = -1;
    // If no candidate fits inside the source, the piece scores -1 and the offset stays where it
    // was.
    std::ptrdiff_t bestOffset = offset;
    const auto slip = static_cast<std::ptrdiff_t>(maxSlipWindows);
    // Candidates whose span would start before the source or run past its end are skipped.
    for (std::ptrdiff_t candidate = offset - slip; candidate <= offset + slip; ++candidate) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(start) + candidate;
      if (at < 0 || at + static_cast<std::ptrdiff_t>(pieceWindows) > static_cast<std::ptrdiff_t>(said.size())) continue;
      const std::vector<double> match(said.begin() + at, said.begin() + at + static_cast<std::ptrdiff_t>(pieceWindows));
      const double score = correlation(piece, match);
      if (score > best) {
        best = score;
        bestOffset = candidate;
      }
    }
    pieces.push_back(best);
    // Carrying the best offset forward lets the match follow a drift that adds up to more than
    // `maxSlipWindows` over the whole recording.
    offset = bestOffset;
  }
  if (pieces.empty()) return -1;
  // Median by partial sort; with an even count the upper middle is taken, for example {0.2, 0.9,
  // 0.8, 0.5} gives 0.8.
  std::nth_element(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(pieces.size() / 2), pieces.end());
  return pieces[pieces.size() / 2];
}

bool waitForFileFrames(const std::string& path, int64_t frames, std::chrono::milliseconds timeout, int64_t* seen) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The file is checked before the deadline is, so even a zero timeout checks once; polls every 10
  // ms.
  while (true) {
    auto info = inspectSoundFile(path);
    if (seen) *seen = info ? info->frames : -1;
    if (info && info->frames >= frames) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<float> fromFirstSound(std::vector<float> samples) {
  // Anything at or below 1e-6 in magnitude counts as silence; all-silent input comes back empty.
  const auto sound = std::find_if(samples.begin(), samples.end(), [](float x) { return std::fabs(x) > 1e-6f; });
  samples.erase(samples.begin(), sound);
  return samples;
}

}  // namespace talvora::testing
