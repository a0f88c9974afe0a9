/*
 * Turns planar device frames into mono audio for the file and recognizer: `run` mixes down into
 * `out`, then, when a processor is set, passes it through in pieces no longer than `maxFrames_`,
 * packing each piece's output after the last. `runReference` feeds the far end the same way
 * through the `referenceMix_` scratch buffer, and `drain` hands back what the processor still
 * holds.
 */
#include "capture/signal_chain.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "capture/mix_down.h"

namespace talvora::capture {

void SignalChain::setProcessor(std::unique_ptr<platform::VoiceProcessor> processor, uint32_t maxFrames) {
  processor_ = std::move(processor);
  // At least 1, so the piece loops always advance.
  maxFrames_ = std::max<uint32_t>(maxFrames, 1);
  referenceMix_.assign(processor_ ? maxFrames_ : 0, 0.0f);
}

SignalChain::Output SignalChain::run(const float* const* in, uint32_t channels, uint32_t frames, float* out) {
  // Without processing the level comes out of the mix-down's own pass.
  const float mixLevel = mixDown(in, channels, frames, out);
  if (!processor_) return {frames, mixLevel};
  // A delivery longer than the processor was made for goes through in pieces, each one's
  // output right after the last.
  uint32_t produced = 0;
  for (uint32_t at = 0; at < frames; at += maxFrames_) {
    const uint32_t n = std::min(maxFrames_, frames - at);
    // The processor may return fewer frames than it got. With maxFrames 2048 and a first piece
    // yielding 1800, the second piece moves from 2048 to 1800. The ranges can overlap, hence
    // memmove.
    if (produced != at) std::memmove(out + produced, out + at, n * sizeof(float));
    produced += processor_->process(out + produced, n);
  }
  return {produced, rootMeanSquare(out, produced)};
}

uint32_t SignalChain::drain(float* out, uint32_t capacity) {
  return processor_ ? processor_->drain(out, capacity) : 0;
}

void SignalChain::runReference(const float* const* in, uint32_t channels, uint32_t frames, double delayMs) {
  // More channels than `piece` holds would overrun it, so such a reference is dropped.
  if (!processor_ || in == nullptr || channels == 0 || channels > kMaxReferenceChannels) return;
  std::array<const float*, kMaxReferenceChannels> piece;
  for (uint32_t at = 0; at < frames; at += maxFrames_) {
    const uint32_t n = std::min(maxFrames_, frames - at);
    for (uint32_t c = 0; c < channels; ++c) piece[c] = in[c] + at;
    mixDown(piece.data(), channels, n, referenceMix_.data());
    processor_->processReference(referenceMix_.data(), n, delayMs);
  }
}

}  // namespace talvora::capture
