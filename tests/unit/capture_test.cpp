// The capture object driven through fakes: the test thread plays the audio thread, the
// speech service and the permission prompt.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "capture/signal_chain.h"
#include "fakes/fake_platform.h"

namespace talvora::testing {
namespace {

using platform::SpeechAuthorizationStatus;
using Seconds = std::chrono::duration<double>;

// Seconds on the steady clock as a double, used here as differences from the log's times, such as
// exitTime().
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Distinct, slowly rising samples, so any loss, duplication or reordering shows up when the file's
// samples are compared exactly. Example: ramp(3, 0.1f) gives about 0.1, 0.100001 and 0.100002.
std::vector<float> ramp(size_t frames, float start) {
  std::vector<float> out(frames);
  for (size_t i = 0; i < frames; ++i) out[i] = start + static_cast<float>(i) * 1e-6f;
  return out;
}

// ---- stop and finish --------------------------------------------------------------------

TEST(StopAndFinish, TwoQuickStopsGiveOneFinishedAboutASecondLater) {
  // No audio is delivered, so the transcript is empty and the duration stays under a second, while
  // the exit comes at least a second after the first stop. The second stop request must add
  // nothing.
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  const double stopAt = now();
  rig.capture->requestStop();
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_GE(rig.log.exitTime() - stopAt, 1.0);
  // Gives a duplicate "finished" time to show up before the count is taken.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto finished = rig.log.ofKind("finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(stringField(finished[0], "localTranscript"), "");
  EXPECT_LT(numberField(finished[0], "durationSeconds"), 1.0);
  EXPECT_TRUE(rig.files->closed());
  EXPECT_FALSE(rig.engine->running);
}

TEST(StopAndFinish, MaximumStopsTheRecordingAndCapsTheDuration) {
  // The Rig's argument is the 0.35 s limit that the expected duration below shows.
  Rig rig(0.35);
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  // More than 0.35 s of audio arrives before the limit: the file takes 0.35 s of it.
  for (int b = 0; b < 12; ++b) {
    rig.engine->node.deliver({std::vector<float>(2048, 0.1f)});
    rig.drain();
  }
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  // 16800 samples are 0.35 s at 48000 Hz mono. The cut falls inside the ninth buffer: 8 × 2048 =
  // 16384, plus 416 frames of it.
  EXPECT_EQ(rig.files->samples().size(), 16800u);
  auto finished = rig.log.ofKind("finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_DOUBLE_EQ(numberField(finished[0], "durationSeconds"), 0.35);
  // The tick that reached the limit reported first; none came after the stop.
  auto levels = rig.log.ofKind("level");
  // The last level event is the tick at or past the limit, and the one before it is below the
  // limit, so no reading follows the stop.
  ASSERT_GE(levels.size(), 4u);
  EXPECT_GE(numberField(levels.back(), "elapsedSeconds"), 0.35);
  EXPECT_LT(numberField(levels[levels.size() - 2], "elapsedSeconds"), 0.35);
  auto all = rig.log.all();
  EXPECT_EQ(kindOf(all.back()), "finished");
}

// The stop keeps what the input still held at its instant (a block it was gathering) and
// what the voice processor holds (its delay): both reach the file, in order, before it is
// closed. An input that never hands over its end still gets its file closed well before
// "finished".
TEST(StopAndFinish, TheInputsLastFramesAndTheProcessorsDelayReachTheFileBeforeItCloses) {
  // One pass has the input deliver its held last block and then signal its end; the other has it
  // never answer. In both, the file must close by itself and before "finished".
  for (bool inputAnswers : {true, false}) {
    SCOPED_TRACE(inputAnswers ? "the input hands over its end" : "the input never answers");
    Rig rig;
    rig.processorLag = 300;
    rig.build();
    ASSERT_FALSE(rig.capture->start(false));
    rig.engine->node.holdsEndOfInput = true;
    const std::vector<float> before = ramp(1024, 0.1f), last = ramp(700, 0.2f);
    ASSERT_TRUE(rig.engine->node.deliver({before}));
    rig.drain();
    const auto asked = std::chrono::steady_clock::now();
    rig.capture->requestStop();
    rig.drain();
    ASSERT_EQ(rig.engine->node.endTapCalls, 1);
    // The stop must ask the input for its end within 50 ms, without waiting for anything else.
    EXPECT_LE(*rig.engine->node.endTapAt - asked, std::chrono::milliseconds(50));
    EXPECT_FALSE(rig.files->closed());
    std::vector<float> expected = before;
    if (inputAnswers) {
      ASSERT_TRUE(rig.engine->node.deliver({last}));
      ASSERT_TRUE(rig.engine->node.endOfInput());
      expected.insert(expected.end(), last.begin(), last.end());
    }
    const double stoppedAt = now();
    while (!rig.files->closed() && now() - stoppedAt < 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(rig.files->closed());
    EXPECT_FALSE(rig.log.exitStatus().has_value()) << "closed only with finished";
    EXPECT_FALSE(rig.engine->node.deliver({last})) << "the tap is gone once the file is closed";
    ASSERT_EQ(rig.log.waitForExit(5), 0);
    // Despite the processor's lag, the file holds exactly what was delivered, in order: the `last`
    // block only when the input handed it over, and nothing added or dropped.
    EXPECT_EQ(rig.files->samples(), expected);
  }
}

TEST(StopAndFinish, StopBeforePermissionSkipsALateStart) {
  // The stop comes before any start, so the late start reports skipped and creates no file, starts
  // no engine and sends no "ready", yet exactly one "finished" still ends the run with status 0.
  Rig rig;
  rig.build();
  rig.capture->requestStop();
  rig.drain();
  platform::Error failure;
  EXPECT_EQ(rig.capture->startUnlessStopped(false, &failure), capture::VoiceCapture::StartOutcome::skipped);
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_EQ(rig.files->created, 0);
  EXPECT_EQ(rig.engine->starts, 0);
  EXPECT_TRUE(rig.log.ofKind("ready").empty());
  EXPECT_EQ(rig.log.ofKind("finished").size(), 1u);
}

// ---- start sequence ---------------------------------------------------------------------

TEST(StartSequence, RefusedVoiceProcessingWarnsThenRecords) {
  // The refusal reason is quoted inside the warning, which is the first event, ahead of "ready".
  Rig rig;
  rig.refuseVoiceProcessing = "no processing for this device";
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  auto all = rig.log.all();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(kindOf(all[0]), "warning");
  EXPECT_EQ(stringField(all[0], "message"),
            "Apple voice processing is unavailable: no processing for this device. Recording with the microphone input.");
  EXPECT_EQ(rig.log.ofKind("ready").size(), 1u);
  EXPECT_EQ(rig.log.ofKind("warning").size(), 1u);
  EXPECT_EQ(rig.engine->node.requestedBufferSize, 2048u);
  // The plain mix-down is recorded.
  ASSERT_TRUE(rig.engine->node.deliver({std::vector<float>(512, 0.25f)}));
  rig.drain();
  EXPECT_EQ(rig.files->samples(), std::vector<float>(512, 0.25f));
  // With processing refused, the microphone's audio goes straight to the file and the processor
  // sees no frames.
  EXPECT_EQ(rig.processed.frames, 0);
}

// The speakers' frames reach the processor as their mono mix with the backend's delay
// hint, and the processor is asked for echo cancellation only when the input offers them.
// A refused processor gives the reference tap back, so a backend closes its second stream.
TEST(StartSequence, TheReferenceTapFeedsTheProcessorAndIsRemovedWhenProcessingIsRefused) {
  {
    // Two reference channels of 0.5 and 0.1 mix to 0.3, so 300 frames sum to 90; the delay hint of
    // 42.5 arrives unchanged.
    Rig rig;
    rig.offersReference = true;
    rig.build();
    ASSERT_FALSE(rig.capture->start(false));
    EXPECT_EQ(rig.echoCancellationRequests, 1);
    ASSERT_TRUE(rig.engine->node.deliverReference({std::vector<float>(300, 0.5f), std::vector<float>(300, 0.1f)}, 42.5));
    EXPECT_EQ(rig.processed.referenceFrames, 300);
    EXPECT_NEAR(rig.processed.referenceSum, 300 * 0.3, 1e-3);
    EXPECT_EQ(rig.processed.delayMs, 42.5);
    // A reference wider than any server carries is ignored, not read past its end.
    std::vector<std::vector<float>> wide(capture::SignalChain::kMaxReferenceChannels + 1, std::vector<float>(10, 1.0f));
    ASSERT_TRUE(rig.engine->node.deliverReference(wide, 0));
    EXPECT_EQ(rig.processed.referenceFrames, 300);
    // The microphone goes its own way meanwhile.
    ASSERT_TRUE(rig.engine->node.deliver({std::vector<float>(512, 0.25f)}));
    rig.drain();
    EXPECT_EQ(rig.files->samples(), std::vector<float>(512, 0.25f));
  }
  {
    // Without a reference on offer, no echo cancellation is asked for and no reference tap exists,
    // so the delivery is refused.
    Rig rig;
    rig.build();
    ASSERT_FALSE(rig.capture->start(false));
    EXPECT_EQ(rig.voiceProcessorRequests, 1);
    EXPECT_EQ(rig.echoCancellationRequests, 0);
    EXPECT_FALSE(rig.engine->node.deliverReference({std::vector<float>(300, 0.5f)}, 0));
  }
  {
    // Echo cancellation was asked for, but the refusal removed the reference tap, so nothing
    // reaches the processor while the microphone still records.
    Rig rig;
    rig.offersReference = true;
    rig.refuseVoiceProcessing = "refused";
    rig.build();
    ASSERT_FALSE(rig.capture->start(false));
    EXPECT_EQ(rig.echoCancellationRequests, 1);
    EXPECT_FALSE(rig.engine->node.deliverReference({std::vector<float>(300, 0.5f)}, 0));
    EXPECT_EQ(rig.processed.referenceFrames, 0);
    ASSERT_TRUE(rig.engine->node.deliver({std::vector<float>(512, 0.25f)}));
    rig.drain();
    EXPECT_EQ(rig.files->samples(), std::vector<float>(512, 0.25f));
  }
}

TEST(StartSequence, FailuresReportTheirDescriptionAndCreateNothingTooEarly) {
  {
    // The format's first field is the rate, as the 44100 case below shows; a rate of 0 fails
    // before any file exists or authorization is asked, even with transcription wanted.
    Rig rig;
    rig.format = {0, 2};
    rig.build();
    auto failed = rig.capture->start(true);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->description, "Microphone has no usable audio format");
    EXPECT_EQ(rig.files->created, 0);
    EXPECT_EQ(rig.speech->authorizationRequests, 0);
  }
  {
    // Processing is refused and the engine start fails as well: the warning is the only event, and
    // the failure carries the start's own description.
    Rig rig;
    rig.refuseVoiceProcessing = "refused";
    rig.refuseStart = "the device is busy";
    rig.build();
    platform::Error failure;
    EXPECT_EQ(rig.capture->startUnlessStopped(false, &failure), capture::VoiceCapture::StartOutcome::failed);
    EXPECT_EQ(failure.description, "the device is busy");
    auto all = rig.log.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(kindOf(all[0]), "warning");
  }
  {
    // No server: the reason it gave is the voice processing warning, then the start fails
    // for want of a format, before any file exists.
    Rig rig;
    // The server's reason appears only in the warning; no voice processor is requested and no file
    // is created.
    rig.formatError = "Cannot connect to the sound server: Connection refused";
    rig.build();
    auto failed = rig.capture->start(false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->description, "Microphone has no usable audio format");
    auto all = rig.log.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(stringField(all[0], "message"),
              "Apple voice processing is unavailable: Cannot connect to the sound server: Connection refused. "
              "Recording with the microphone input.");
    EXPECT_EQ(rig.files->created, 0);
    EXPECT_EQ(rig.voiceProcessorRequests, 0);
  }
  {
    Rig rig;
    // File creation comes before the engine start, so its failure leaves the engine unstarted and
    // its description becomes the failure.
    rig.files->refuseCreate = "No such file or directory";
    rig.build();
    auto failed = rig.capture->start(false);
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->description, "No such file or directory");
    EXPECT_EQ(rig.engine->starts, 0);
  }
}

TEST(StartSequence, FileUsesMonoAtTheInputRateAndTranscriptionIsAskedOnlyWhenWanted) {
  // Six channels at 44100 Hz give a mono file at 44100 Hz; start(false) asks for no authorization,
  // so no warning follows either.
  Rig rig;
  rig.format = {44100, 6};
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  EXPECT_EQ(rig.files->format.sampleRate, 44100);
  EXPECT_EQ(rig.files->format.channelCount, 1u);
  EXPECT_EQ(rig.speech->authorizationRequests, 0);
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_TRUE(rig.log.ofKind("warning").empty());
}

// ---- audio path ---------------------------------------------------------------------------

TEST(AudioPath, BuffersReachTheFileInOrderAndTheMeterShowsTheirLevel) {
  // Both channels carry the same ramp, so the mono mix-down equals the left channel exactly.
  Rig rig;
  rig.format = {48000, 2};
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  std::vector<float> expected;
  for (int b = 0; b < 20; ++b) {
    auto left = ramp(2048, static_cast<float>(b) * 0.01f);
    auto right = ramp(2048, static_cast<float>(b) * 0.01f);
    ASSERT_TRUE(rig.engine->node.deliver({left, right}));
    expected.insert(expected.end(), left.begin(), left.end());
    rig.drain();  // one buffer at a time: never more than the slots
  }
  // A loud buffer: 0.05 RMS reads 0.4 on the meter.
  std::vector<float> loud(2048, 0.05f);
  ASSERT_TRUE(rig.engine->node.deliver({loud, loud}));
  expected.insert(expected.end(), loud.begin(), loud.end());
  rig.drain();
  // Waits up to 2 s for two more level events than are counted now, so at least one reading covers
  // the loud buffer.
  ASSERT_TRUE(rig.log.waitForKind("level", rig.log.ofKind("level").size() + 2, 2));
  auto levels = rig.log.ofKind("level");
  EXPECT_NEAR(numberField(levels.back(), "level"), 0.4, 1e-6);
  EXPECT_LT(numberField(levels.back(), "silenceSeconds"), 0.25);
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_EQ(rig.files->samples(), expected);
  // Every frame went through the voice processor on its way.
  EXPECT_EQ(rig.voiceProcessorRequests, 1);
  EXPECT_EQ(rig.processed.frames, static_cast<long>(expected.size()));
}

TEST(AudioPath, OverflowStopsOnceAndKeepsEveryBufferHandedOverBeforeIt) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  // With the queue held, delivered buffers pile up in the slots; eight of 1024 frames are
  // accepted.
  auto release = rig.holdQueue();
  std::vector<float> expected;
  for (int b = 0; b < 8; ++b) {
    auto buffer = ramp(1024, static_cast<float>(b));
    ASSERT_TRUE(rig.engine->node.deliver({buffer}));
    expected.insert(expected.end(), buffer.begin(), buffer.end());
  }
  // Every slot is pending: these overflow, and only the first is reported.
  for (int b = 0; b < 5; ++b) rig.engine->node.deliver({ramp(1024, 100.0f)});
  // The stop is requested before the queue is released; the eight accepted buffers must still be
  // written, and the overflow error is reported once.
  rig.capture->requestStop();
  release();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  auto errors = rig.log.ofKind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(stringField(errors[0], "message"),
            "Audio storage cannot keep up. Recording stopped; captured audio remains on disk.");
  EXPECT_EQ(rig.log.ofKind("finished").size(), 1u);
  EXPECT_EQ(rig.files->samples(), expected);
  EXPECT_EQ(kindOf(rig.log.all().back()), "finished");
}

TEST(AudioPath, WriteFailureStopsWithTheSystemsMessageAndKeepsEarlierAudio) {
  Rig rig;
  // The file ends with two 512-frame buffers and the write counter stops at 3, so it is the third
  // write that fails; its message is reported verbatim.
  rig.files->failWrite = std::make_pair(2, std::string("File too large"));
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  for (int b = 0; b < 5; ++b) {
    rig.engine->node.deliver({std::vector<float>(512, 0.5f)});
    rig.drain();
  }
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  auto errors = rig.log.ofKind("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(stringField(errors[0], "message"), "File too large");
  EXPECT_EQ(rig.files->samples().size(), 1024u);
  EXPECT_TRUE(rig.files->closed());
  EXPECT_EQ(rig.files->writes, 3);  // nothing written after the stop
}

// What the input hands over once the stop is under way was heard before it: it is
// kept, but the meter is off by then.
TEST(AudioPath, BuffersQueuedBehindTheStopAreKeptAndDoNotMoveTheMeter) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  auto release = rig.holdQueue();
  rig.capture->requestStop();
  // This buffer arrives after the stop: it reaches the file, but every level event reads 0.
  rig.engine->node.deliver({std::vector<float>(512, 0.9f)});
  release();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_EQ(rig.files->samples(), std::vector<float>(512, 0.9f));
  for (const auto& e : rig.log.ofKind("level")) EXPECT_EQ(numberField(e, "level"), 0);
}

TEST(AudioPath, VoiceThresholdIsStrictlyAboveTheFloatNearestPoint012) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  // Waits 350 ms so that silence already exceeds 0.3 s before the threshold sample arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  // A one-frame buffer's RMS is exactly its sample (sqrt(x*x) == x in binary floating
  // point), so the level lands exactly on the threshold, which does not count.
  rig.engine->node.deliver({std::vector<float>(1, 0.012f)});
  rig.drain();
  size_t seen = rig.log.ofKind("level").size();
  ASSERT_TRUE(rig.log.waitForKind("level", seen + 1, 2));
  EXPECT_GT(numberField(rig.log.ofKind("level").back(), "silenceSeconds"), 0.3);
  // The next float above 0.012 counts as voice, so the silence count restarts and reads below 0.2
  // s.
  rig.engine->node.deliver({std::vector<float>(1, std::nextafter(0.012f, 1.0f))});
  rig.drain();
  seen = rig.log.ofKind("level").size();
  ASSERT_TRUE(rig.log.waitForKind("level", seen + 1, 2));
  EXPECT_LT(numberField(rig.log.ofKind("level").back(), "silenceSeconds"), 0.2);
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
}

TEST(AudioPath, NotANumberLevelShowsFullScaleAndDoesNotCountAsVoice) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  // A NaN level shows as 1.0 on the meter, yet silence keeps counting past the 250 ms waited.
  rig.engine->node.deliver({std::vector<float>(64, std::nanf(""))});
  rig.drain();
  size_t seen = rig.log.ofKind("level").size();
  ASSERT_TRUE(rig.log.waitForKind("level", seen + 1, 2));
  auto last = rig.log.ofKind("level").back();
  EXPECT_EQ(numberField(last, "level"), 1.0);
  EXPECT_GT(numberField(last, "silenceSeconds"), 0.2);
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
}

TEST(AudioPath, BufferWithoutChannelDataOverflowsAndOversizedBuffersAreKept) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  // One buffer of three pools' worth of frames is still written whole.
  std::vector<float> huge(capture::VoiceCapture::kPoolFrames * 3, 0.25f);
  rig.engine->node.deliver({huge});
  rig.drain();
  EXPECT_EQ(rig.files->samples().size(), huge.size());
  // A view with one channel and 128 frames but no data counts as an overflow: one error, and the
  // run ends without any stop request.
  rig.engine->node.deliverView(platform::AudioBufferView{nullptr, 1, 128});
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_EQ(rig.log.ofKind("error").size(), 1u);
}

// Once nothing arrives (a stalled source, a lost one) the meter reads silence instead of
// repeating the last buffer's level.
TEST(AudioPath, LostInputWarnsOnceAndTheMeterGoesOnReadingSilence) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(false));
  const auto lastLevel = [&] { return numberField(rig.log.ofKind("level").back(), "level"); };
  const auto lastPeak = [&] { return numberField(rig.log.ofKind("level").back(), "peakLevel"); };
  std::vector<float> loud(2048, 0.05f);
  loud[1000] = -0.5f;  // one sample: the peak is the largest magnitude, not the level
  const size_t before = rig.log.ofKind("level").size();
  ASSERT_TRUE(rig.engine->node.deliver({loud}));
  rig.drain();
  ASSERT_TRUE(rig.log.waitForKind("level", rig.log.ofKind("level").size() + 1, 2));
  // 2047 samples of 0.05 and one of −0.5 give an RMS of about 0.0512, so the meter reads about
  // 0.41, while the peak is 0.5.
  EXPECT_NEAR(lastLevel(), 8 * std::sqrt((2047 * 0.05 * 0.05 + 0.25) / 2048), 1e-5);
  // Reported once, by the first reading after that sample was written.
  std::vector<double> peaks;
  const auto levels = rig.log.ofKind("level");
  for (size_t i = before; i < levels.size(); ++i) peaks.push_back(numberField(levels[i], "peakLevel"));
  // Exactly one reading carries that peak; the readings after it count only what arrived since the
  // reading before.
  EXPECT_EQ(std::count_if(peaks.begin(), peaks.end(), [](double peak) { return peak > 0.4; }), 1);
  EXPECT_NEAR(*std::max_element(peaks.begin(), peaks.end()), 0.5, 1e-6);
  // A stall well past the buffer's own 43 ms: the level reads silence, and the peak,
  // which counts only what arrived since the reading before, has been 0 for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  ASSERT_TRUE(rig.log.waitForKind("level", rig.log.ofKind("level").size() + 1, 2));
  EXPECT_EQ(lastLevel(), 0);
  EXPECT_EQ(lastPeak(), 0);

  ASSERT_TRUE(rig.engine->node.deliver({loud}));
  rig.drain();
  rig.engine->node.interrupt("Connection terminated");
  // Two interruptions give one warning, and the meter reads 0 from then on.
  rig.engine->node.interrupt("Connection terminated");
  rig.drain();
  size_t seen = rig.log.ofKind("level").size();
  ASSERT_TRUE(rig.log.waitForKind("level", seen + 2, 2));
  EXPECT_EQ(lastLevel(), 0);
  auto warnings = rig.log.ofKind("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(stringField(warnings[0], "message"),
            "Microphone input stopped: Connection terminated. Audio captured so far remains on disk.");
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
}

// ---- transcription ------------------------------------------------------------------------

TEST(Transcription, UnavailableAnswersWarnOnceWhileRecordingAndNeverAfterTheStop) {
  struct Case {
    SpeechAuthorizationStatus status;
    bool recognizer;
    bool onDevice;
  };
  // Three ways transcription can be unavailable: authorization denied, no recognizer, or no
  // on-device recognition. Each gives the same single warning and an empty transcript.
  for (Case c : {Case{SpeechAuthorizationStatus::denied, true, true},
                 Case{SpeechAuthorizationStatus::authorized, false, true},
                 Case{SpeechAuthorizationStatus::authorized, true, false}}) {
    Rig rig;
    rig.speech->hasRecognizer = c.recognizer;
    rig.speech->onDevice = c.onDevice;
    rig.build();
    ASSERT_FALSE(rig.capture->start(true));
    rig.speech->answer(c.status);
    rig.drain();
    rig.capture->requestStop();
    ASSERT_EQ(rig.log.waitForExit(5), 0);
    auto warnings = rig.log.ofKind("warning");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(stringField(warnings[0], "message"),
              "Apple on-device transcription is unavailable; audio will still be saved.");
    EXPECT_EQ(stringField(rig.log.ofKind("finished")[0], "localTranscript"), "");
  }
  // Here the answer comes after the stop: no warning is sent and no recognition request is ever
  // made.
  Rig late;
  late.speech->hasRecognizer = false;
  late.build();
  ASSERT_FALSE(late.capture->start(true));
  late.capture->requestStop();
  late.drain();
  late.speech->answer(SpeechAuthorizationStatus::authorized);
  ASSERT_EQ(late.log.waitForExit(5), 0);
  EXPECT_TRUE(late.log.ofKind("warning").empty());
  EXPECT_EQ(late.speech->request, nullptr);
}

TEST(Transcription, PartialResultsReplaceTheTranscriptUntilTheFinishStep) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(true));
  rig.speech->answer(SpeechAuthorizationStatus::authorized);
  rig.drain();
  ASSERT_NE(rig.speech->request, nullptr);
  EXPECT_TRUE(rig.speech->requestedPartial);
  rig.engine->node.deliver({std::vector<float>(300, 0.1f)});
  rig.drain();
  EXPECT_EQ(rig.speech->request->appendedFrames, 300);
  // Each partial result replaces the one before, so the last one, "hello wor", is what "finished"
  // reports.
  for (const char* text : {"hel", "hello", "hello wor"}) rig.speech->deliver(platform::SpeechResult{text, false}, {});
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  // Told once, when the last audio was in (the file's close).
  EXPECT_EQ(rig.speech->request->endAudioCalls, 1);
  EXPECT_EQ(stringField(rig.log.ofKind("finished")[0], "localTranscript"), "hello wor");
  EXPECT_EQ(rig.speech->taskCancels, 1);
}

TEST(Transcription, FinalResultTearsDownSilentlyAndLaterBuffersAreOnlyWritten) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(true));
  rig.speech->answer(SpeechAuthorizationStatus::authorized);
  rig.drain();
  auto request = rig.speech->request;
  rig.speech->deliver(platform::SpeechResult{"Hello world", true}, {});
  rig.drain();
  rig.engine->node.deliver({std::vector<float>(400, 0.1f)});
  rig.drain();
  // After a final result no more frames go to the request, yet the file still receives the whole
  // buffer.
  EXPECT_EQ(request->appendedFrames, 0);
  EXPECT_EQ(rig.files->samples().size(), 400u);
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_TRUE(rig.log.ofKind("warning").empty());
  EXPECT_EQ(stringField(rig.log.ofKind("finished")[0], "localTranscript"), "Hello world");
}

TEST(Transcription, ErrorWithResultKeepsTheTextThenWarnsOnlyWhileRecording) {
  Rig rig;
  rig.build();
  ASSERT_FALSE(rig.capture->start(true));
  rig.speech->answer(SpeechAuthorizationStatus::authorized);
  rig.drain();
  // An error that carries a result keeps its text as the transcript, warns with the error's
  // description and cancels the task.
  rig.speech->deliver(platform::SpeechResult{"Half a sentence", false}, platform::Error{"the decoder fell behind"});
  rig.drain();
  auto warnings = rig.log.ofKind("warning");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(stringField(warnings[0], "message"), "Apple transcription: the decoder fell behind");
  EXPECT_EQ(rig.speech->taskCancels, 1);
  rig.capture->requestStop();
  ASSERT_EQ(rig.log.waitForExit(5), 0);
  EXPECT_EQ(stringField(rig.log.ofKind("finished")[0], "localTranscript"), "Half a sentence");

  Rig after;
  after.build();
  ASSERT_FALSE(after.capture->start(true));
  after.speech->answer(SpeechAuthorizationStatus::authorized);
  after.drain();
  after.capture->requestStop();
  after.drain();
  // The same pairing after the stop: its text is kept, but no warning is sent.
  after.speech->deliver(platform::SpeechResult{"Late final words", true}, platform::Error{"cancelled"});
  ASSERT_EQ(after.log.waitForExit(5), 0);
  EXPECT_TRUE(after.log.ofKind("warning").empty());
  EXPECT_EQ(stringField(after.log.ofKind("finished")[0], "localTranscript"), "Late final words");
}

}  // namespace
}  // namespace talvora::testing
