// The recorder binary transcribing a voice from a private sound server's microphone: the
// whole path, from the capture tap through voice processing and the capture queue to the
// speech service and the "finished" event.

#include <gtest/gtest.h>

#include <algorithm>

#include "speech_corpus.h"
#include "support/fifo_feeder.h"
#include "support/recorder_process.h"

namespace talvora::testing {
namespace {

using namespace std::chrono_literals;

// The recorder's "finished" event for `note` (mono) fed into a private server's
// microphone in real time, after checking that the recorder ended well and without a
// transcription warning.
std::string transcriptThroughTheRecorder(const Excerpt& note) {
  PulseServer server;  // a 48 kHz stereo virtual microphone
  const std::string directory = server.directory();
  RecorderOptions options;
  options.operands = {directory + "/note.wav", "60", "true"};
  options.environment = server.clientEnvironment();
  options.workingDirectory = directory;
  RecorderProcess recorder(options);
  recorder.waitForEvent("ready", 15s);

  Audio fed{48000, 2, {}};
  for (float sample : note.samples) fed.samples.insert(fed.samples.end(), {sample, sample});
  FifoFeeder feeder(server);
  feeder.feed(fed, FifoFeeder::Pace::realTime);
  EXPECT_TRUE(feeder.waitUntilDrained(60s))
      << feeder.framesWritten() << " of " << fed.frames() << " frames written; events: " << recorder.describeEvents()
      << "; standard error: " << recorder.standardError() << "; server log: " << server.log();
  recorder.sendStop();
  const auto finished = recorder.waitForEvent("finished", 15s);
  EXPECT_EQ(recorder.waitForExit(15s), 0);
  for (const auto& warning : recorder.eventsOfKind("warning")) {
    const std::string message = warning["message"];
    EXPECT_EQ(message.find("transcription"), std::string::npos) << message;
  }
  EXPECT_EQ(recorder.standardError(), "");
  const std::string transcript = finished["localTranscript"];
  ::testing::Test::RecordProperty("transcript", transcript);
  std::cout << transcript << '\n';
  return transcript;
}

TEST(RecorderTranscription, SpeechIntoTheMicrophoneComesOutInTheFinishedEvent) {
  const std::vector<Excerpt> all = loadExcerpts();
  // Two of the excerpts, nine seconds of speech in all, a pause before, between and after.
  std::vector<Excerpt> spoken;
  for (size_t i : {1, 3}) spoken.push_back(resampled(all.at(i), 48000));
  const Excerpt note = joined(spoken, 1.0);

  const std::string transcript = transcriptThroughTheRecorder(note);
  const WordErrors errors = wordErrors(note.reference, transcript);
  RecordProperty("wordErrorRate", std::to_string(errors.rate()));
  // Through voice processing (noise suppression, adaptive gain, whose start varies from run
  // to run) four runs got 33-44% of these 27 words wrong, against 26% for the same
  // excerpts fed to the service directly. A path that loses or mangles the audio gets
  // nearly all of them wrong.
  EXPECT_LT(errors.rate(), 0.60) << transcript;
  // Each excerpt is a sentence of the transcript.
  EXPECT_TRUE(transcript.ends_with('.')) << transcript;
  EXPECT_GE(std::count(transcript.begin(), transcript.end(), '.'), 2) << transcript;
}

// Dictated sentences with an amount, a time, a year, a percentage and a date, a pause
// after each, come out as people write them.
TEST(RecorderTranscription, DictatedNumbersComeOutWritten) {
  std::vector<std::string> sentences;
  for (const DictatedSentence& sentence : dictatedNumbers()) sentences.push_back(sentence.spoken);
  const Excerpt note = synthesized(sentences, "awb", 0.8, 48000);

  const std::string transcript = transcriptThroughTheRecorder(note);
  // flite's voice through voice processing is heard well, but not every word every time:
  // one of the forms may be missed.
  size_t found = 0;
  for (const DictatedSentence& sentence : dictatedNumbers()) {
    const bool there = transcript.find(sentence.written) != std::string::npos;
    found += there;
    if (!there) std::cout << "missing \"" << sentence.written << "\"\n";
  }
  EXPECT_GE(found + 1, dictatedNumbers().size()) << transcript;
  const SentenceEnds ends = sentenceEnds(sentences, transcript);
  EXPECT_GE(ends.found + 1, ends.expected) << transcript;
  EXPECT_LT(wordErrors(note.reference, transcript).rate(), 0.3) << transcript;
}

}  // namespace
}  // namespace talvora::testing
