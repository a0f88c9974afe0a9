#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/voice_processing.h"

namespace talvora::capture {

// The way from the microphone's frames to what the file and the recognizer get: one
// mix-down to mono, then the voice processor when there is one, then the level of what
// came out. Kept in one place, outside the audio backends, so that every backend (and the
// fake one in the tests) gets the same chain and a backend's only job is to deliver
// frames. The far end for echo cancellation takes the same way in: mixed down, then to
// the processor.
//
// Threads: `setProcessor` on the main thread before the audio thread runs; `run` and
// `runReference` on the audio thread only; `drain` once at the end, after the last `run`.
// Nothing here allocates, locks or waits.
class SignalChain {
 public:
  // Sound servers carry at most this many channels; a reference with more is ignored.
  static constexpr uint32_t kMaxReferenceChannels = 32;

  // Null: the plain mix-down.
  void setProcessor(std::unique_ptr<platform::VoiceProcessor> processor, uint32_t maxFrames);
  bool processing() const { return processor_ != nullptr; }

  struct Output {
    uint32_t frames = 0;
    float level = 0;
  };
  // Mixes `frames` frames of `channels` planar channels into `out` (mono, room for
  // `frames` samples), processes them, and returns how many frames came out (fewer at
  // the start of a stream, while the processor fills its delay: see
  // VoiceProcessor::process) and their root mean square.
  Output run(const float* const* in, uint32_t channels, uint32_t frames, float* out);

  // The end of the stream: what the processor still holds, into `out` (room for
  // `heldFrames()`). Once no `run` can follow (the tap is gone), on any one thread.
  uint32_t drain(float* out, uint32_t capacity);
  uint32_t heldFrames() const { return processor_ ? processor_->heldFrames() : 0; }

  // Mixes `frames` frames of the far end's `channels` planar channels to mono and hands
  // them to the processor with the delay hint. Nothing to do without a processor.
  void runReference(const float* const* in, uint32_t channels, uint32_t frames, double delayMs);

 private:
  std::unique_ptr<platform::VoiceProcessor> processor_;
  uint32_t maxFrames_ = 0;
  std::vector<float> referenceMix_;
};

}  // namespace talvora::capture
