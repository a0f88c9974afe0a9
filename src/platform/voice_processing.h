#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/error.h"

namespace talvora::platform {

// Voice processing on the mono mix of the microphone (high-pass filter, noise suppression,
// echo cancellation). Abstract so that the capture object does not depend on the
// processing library, and so tests can refuse it on demand or put a recognisable stand-in
// in its place.
//
// Threads: made on the main thread; `process` and `processReference` run on the audio
// thread only, and neither allocates nor blocks. `drain` runs once at the end, after the
// last `process` call has returned (on the capture queue, once the tap is gone).
class VoiceProcessor {
 public:
  virtual ~VoiceProcessor() = default;
  // Processes `frames` mono samples in place, at the rate the processor was made for, and
  // returns how many processed frames it wrote to the start of `samples`. The processing
  // runs in fixed blocks and its stages have delays of their own, so it holds back a few
  // milliseconds of what came in; that delay is not handed out as leading silence: the
  // first frames out are the processed first frames in, so the first calls of a stream
  // return fewer frames than they were given, and every later call as many. What it holds
  // comes out through `drain` at the end. `frames` is at most the `maxFrames` the processor
  // was made for. No frame is dropped or repeated.
  virtual uint32_t process(float* samples, uint32_t frames) = 0;

  // The end of the stream: writes the frames it still holds, processed, to `out` (room for
  // `capacity`, at least `heldFrames()`) and returns how many. With everything `process`
  // returned, exactly as many frames have come out as went in. No `process` call follows.
  virtual uint32_t drain(float* out, uint32_t capacity) {
    (void)out;
    (void)capacity;
    return 0;
  }
  // The most frames `drain` can return: the processor's delay.
  virtual uint32_t heldFrames() const { return 0; }

  // The far end for echo cancellation: `frames` mono samples of what the speakers play,
  // at the processor's rate, delivered on the audio thread as they arrive (interleaved in
  // any way with the microphone's). `delayMs` is the best estimate at this delivery of how
  // much later the microphone's frames carry a sound than these reference frames do, from
  // the two streams' latencies (the microphone's latency less the reference's, without the
  // acoustic path); the processor accounts for its own buffering. While no reference
  // arrives the processor cancels against silence, which leaves the microphone as it is.
  // A processor made without echo cancellation ignores the reference.
  virtual void processReference(const float* samples, uint32_t frames, double delayMs) {
    (void)samples;
    (void)frames;
    (void)delayMs;
  }
};

// Makes a processor for mono audio at `sampleRate`, or says why it cannot (a rate the
// library refuses, an initialisation failure). `echoCancellation`: the input has a far-end
// reference, which the processor is to cancel from the microphone.
using VoiceProcessorFactory = std::function<Result<std::unique_ptr<VoiceProcessor>>(
    double sampleRate, uint32_t maxFrames, bool echoCancellation)>;

}  // namespace talvora::platform
