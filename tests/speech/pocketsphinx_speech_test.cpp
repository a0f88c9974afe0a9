// The pocketsphinx speech service on real speech: the LibriVox excerpts from pocketsphinx's
// test data, delivered at microphone rates in the capture queue's 2048-frame buffers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <future>
#include <cctype>
#include <thread>

#include "platform/pocketsphinx/pocketsphinx_speech.h"
#include "speech_corpus.h"

namespace talvora::testing {
namespace {

using platform::PocketsphinxOptions;
using platform::SpeechAuthorizationStatus;
using platform::SpeechService;

// pocketsphinx_continuous itself gets 37% of the 71 words of these excerpts wrong (on the
// 16 kHz originals); the service, fed the same speech at 48 or 44.1 kHz, gets 27-28% wrong
// (docs/speech.md). The bound asks for no worse than the engine's own tool, with a little
// room; a fault in the audio path (wrong rate, scale or block order) lands far above it.
constexpr double kMaximumWordErrorRate = 0.40;

const std::vector<Excerpt>& excerpts() {
  static const std::vector<Excerpt> loaded = loadExcerpts();
  return loaded;
}

PocketsphinxOptions english() {
  PocketsphinxOptions options;
  options.locale = "en_US.UTF-8";
  return options;
}

// Test-only: lets the tests feed audio much faster than real time.
PocketsphinxOptions unhurried() {
  PocketsphinxOptions options = english();
  options.maximumLagSeconds = 1e9;
  return options;
}

SpeechAuthorizationStatus authorize(SpeechService& service) {
  auto answer = std::make_shared<std::promise<SpeechAuthorizationStatus>>();
  auto future = answer->get_future();
  service.requestAuthorization([answer](SpeechAuthorizationStatus status) { answer->set_value(status); });
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "no authorization answer";
    return SpeechAuthorizationStatus::denied;
  }
  return future.get();
}

std::shared_ptr<SpeechService> loadedService(const PocketsphinxOptions& options) {
  auto service = platform::makePocketsphinxSpeechService(options);
  EXPECT_EQ(authorize(*service), SpeechAuthorizationStatus::authorized);
  return service;
}

// One recording, start to final result.
std::shared_ptr<ResultLog> transcribe(SpeechService& service, const Excerpt& excerpt, bool partials = true) {
  auto log = ResultLog::make();
  auto recognizer = service.makeRecognizer();
  if (!recognizer) {
    ADD_FAILURE() << "no recognizer";
    return log;
  }
  EXPECT_TRUE(recognizer->supportsOnDeviceRecognition());
  auto request = service.makeRequest(partials);
  auto task = recognizer->recognitionTask(request, log->handler());
  stream(*request, excerpt.samples, excerpt.sampleRate);
  request->endAudio();
  EXPECT_TRUE(log->waitForEnd(60)) << excerpt.id;
  return log;
}

std::string finalText(ResultLog& log) {
  auto final = log.final();
  return final ? final->result->formattedString : "";
}

// Text as people read it: sentences separated by single spaces, each starting with a
// capital and ending with a period, no decoder markers, and inside a sentence no capital
// but those of "I", a title and the name after it, or a day or month. Dictionary words may
// hold digits, dots, hyphens and apostrophes ("a.m.", "ad-hoc", "'cause").
void expectPresentable(const std::string& text) {
  if (text.empty()) return;
  EXPECT_TRUE(text.ends_with('.')) << '"' << text << '"';
  bool sentenceStart = true;
  std::string previous;
  std::string word;
  for (size_t at = 0; at <= text.size(); ++at) {
    if (at < text.size() && text[at] != ' ') {
      word += text[at];
      continue;
    }
    ASSERT_FALSE(word.empty()) << "empty word in \"" << text << '"';
    const size_t first = word.find_first_not_of('\'');
    const bool title = word == "Mr." || word == "Mrs." || word == "Ms." || word == "Dr.";
    const bool mayBeCapital = sentenceStart || title || word == "I" || word.starts_with("I'") ||
                              previous == "Mr." || previous == "Mrs." || previous == "Ms." || previous == "Dr." ||
                              word.size() > 3;  // days and months
    for (size_t i = 0; i < word.size(); ++i) {
      const char c = word[i];
      const bool upper = std::isupper(static_cast<unsigned char>(c));
      EXPECT_TRUE(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) ||
                  c == '\'' || c == '.' || c == '-' || c == '$' || c == '%' || c == ':' || c == ',' ||
                  (upper && i == first && mayBeCapital) || (upper && word.size() <= 3))
          << '"' << word << "\" in \"" << text << '"';
      if (i == first && sentenceStart && std::isalpha(static_cast<unsigned char>(c))) {
        EXPECT_TRUE(upper) << '"' << text << '"';
      }
    }
    sentenceStart = word.ends_with('.') && !title;
    previous = word;
    word.clear();
  }
}

// Every call but the last is a partial result; the last is the final one.
void expectPartialsThenFinal(ResultLog& log, const std::string& id) {
  auto entries = log.entries();
  ASSERT_GE(entries.size(), 2u) << id << ": no partial result before the final one";
  for (size_t i = 0; i < entries.size(); ++i) {
    ASSERT_TRUE(entries[i].result) << id;
    EXPECT_FALSE(entries[i].error) << id << ": " << entries[i].error->description;
    EXPECT_EQ(entries[i].result->isFinal, i + 1 == entries.size()) << id << " call " << i;
    expectPresentable(entries[i].result->formattedString);
  }
}

bool isWordPrefix(const std::string& prefix, const std::string& text) {
  return !prefix.empty() && text.starts_with(prefix) && (text.size() == prefix.size() || text[prefix.size()] == ' ');
}

// ---- accuracy and streaming -------------------------------------------------------------

TEST(PocketsphinxRecognition, TranscribesEachExcerptAt48kHzSilently) {
  ::testing::internal::CaptureStderr();
  auto service = loadedService(unhurried());
  WordErrors total;
  // One service, one recording after another: the decoder is handed from task to task.
  for (const Excerpt& original : excerpts()) {
    auto log = transcribe(*service, resampled(original, 48000));
    expectPartialsThenFinal(*log, original.id);
    const std::string text = finalText(*log);
    total += wordErrors(original.reference, text);
    std::cout << original.id << ": " << text << '\n';
  }
  const std::string noise = ::testing::internal::GetCapturedStderr();
  std::cout << "word error rate " << total.rate() << " (" << total.errors << "/" << total.referenceWords << ")\n";
  EXPECT_LT(total.rate(), kMaximumWordErrorRate);
  EXPECT_EQ(noise, "") << "the speech library wrote to stderr";
}

TEST(PocketsphinxRecognition, JoinsUtterancesOfOneRecordingAt44_1kHz) {
  auto service = loadedService(unhurried());
  std::vector<Excerpt> at44;
  for (const Excerpt& original : excerpts()) at44.push_back(resampled(original, 44100));
  const Excerpt recording = joined(at44, 1.5);
  auto log = transcribe(*service, recording);
  expectPartialsThenFinal(*log, recording.id);
  const std::string text = finalText(*log);
  const WordErrors errors = wordErrors(recording.reference, text);
  std::cout << text << "\nword error rate " << errors.rate() << '\n';
  EXPECT_LT(errors.rate(), kMaximumWordErrorRate);
  // The fresh decoder's first utterance is decoded again once it has ended: its words
  // come once, not twice, and they are no worse than a decoder that has heard this
  // microphone before would make them (one word of room).
  const auto words = [](const std::string& s) { return std::count(s.begin(), s.end(), ' ') + 1; };
  EXPECT_LE(words(text), words(recording.reference) + 4);
  const WordErrors again = wordErrors(recording.reference, finalText(*transcribe(*service, recording)));
  std::cout << "heard again: word error rate " << again.rate() << '\n';
  EXPECT_LE(errors.errors, again.errors + 1);
  // Each pause ends an utterance, whose words then stay at the head of every later result:
  // the text of each finished one is a prefix of the final text.
  std::set<std::string> prefixes;
  for (const auto& entry : log->entries()) {
    if (!entry.result->isFinal && isWordPrefix(entry.result->formattedString, text)) {
      prefixes.insert(entry.result->formattedString);
    }
  }
  EXPECT_GE(prefixes.size(), at44.size() - 1);
  // Each excerpt ends a sentence at its pause.
  EXPECT_GE(std::count(text.begin(), text.end(), '.'), static_cast<long>(at44.size())) << text;
}

TEST(PocketsphinxRecognition, FinalResultOnlyAfterEndAudioAndOnlyOnce) {
  auto service = loadedService(unhurried());
  const Excerpt excerpt = resampled(excerpts().at(1), 48000);
  auto recognizer = service->makeRecognizer();
  ASSERT_TRUE(recognizer);
  auto request = service->makeRequest(true);
  auto log = ResultLog::make();
  auto task = recognizer->recognitionTask(request, log->handler());
  stream(*request, excerpt.samples, excerpt.sampleRate);
  ASSERT_TRUE(log->waitForCalls(1, 30));
  // Ample time to decode the whole excerpt: still no final result without endAudio.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_FALSE(log->final());
  request->endAudio();
  request->endAudio();
  ASSERT_TRUE(log->waitForEnd(30));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  expectPartialsThenFinal(*log, excerpt.id);
  task->cancel();  // after the final result: nothing happens
  EXPECT_LT(wordErrors(excerpt.reference, finalText(*log)).rate(), kMaximumWordErrorRate);
}

TEST(PocketsphinxRecognition, WithoutPartialResultsOnlyTheFinalOneComes) {
  auto service = loadedService(unhurried());
  auto log = transcribe(*service, resampled(excerpts().at(4), 48000), /*partials=*/false);
  auto entries = log->entries();
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_TRUE(entries[0].result);
  EXPECT_TRUE(entries[0].result->isFinal);
  EXPECT_NE(entries[0].result->formattedString, "");
}

// ---- cancellation and falling behind ----------------------------------------------------

// A task given half a minute of audio at once: a long backlog for its worker, whose blocks
// `blocks` counts. Ready once the first result has come.
struct Backlog {
  std::shared_ptr<std::atomic<int>> blocks = std::make_shared<std::atomic<int>>(0);
  std::vector<Excerpt> at48;
  int allBlocks = 0;
  std::shared_ptr<SpeechService> service;
  std::shared_ptr<platform::SpeechRecognitionRequest> request;
  std::shared_ptr<ResultLog> log = ResultLog::make();
  std::unique_ptr<platform::SpeechRecognitionTask> task;
};

void startBacklog(Backlog& backlog) {
  PocketsphinxOptions options = unhurried();
  options.beforeDecode = [blocks = backlog.blocks] { ++*blocks; };
  backlog.service = loadedService(options);
  for (const Excerpt& original : excerpts()) backlog.at48.push_back(resampled(original, 48000));
  const Excerpt recording = joined(backlog.at48, 1.0);
  backlog.allBlocks = static_cast<int>(recording.seconds() * 16000 / 2048);
  auto recognizer = backlog.service->makeRecognizer();
  ASSERT_TRUE(recognizer);
  backlog.request = backlog.service->makeRequest(true);
  backlog.task = recognizer->recognitionTask(backlog.request, backlog.log->handler());
  stream(*backlog.request, recording.samples, recording.sampleRate);
  ASSERT_TRUE(backlog.log->waitForCalls(1, 30));
}

TEST(PocketsphinxCancel, MidStreamStopsTheWorkerAndNoHandlerCallFollows) {
  Backlog backlog;
  ASSERT_NO_FATAL_FAILURE(startBacklog(backlog));
  auto& [blocks, at48, allBlocks, service, request, log, task] = backlog;
  task->cancel();
  const size_t callsAtCancel = log->entries().size();
  const int blocksAtCancel = *blocks;
  task->cancel();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log->entries().size(), callsAtCancel);
  // At most the block under way when the flag went up.
  EXPECT_LE(*blocks, blocksAtCancel + 1);
  EXPECT_LT(*blocks, allBlocks / 2);
  request->endAudio();
  task.reset();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(log->entries().size(), callsAtCancel);

  // The decoder went back to the service in a state fit for the next recording.
  auto next = transcribe(*service, at48.at(1));
  EXPECT_LT(wordErrors(at48.at(1).reference, finalText(*next)).rate(), kMaximumWordErrorRate);
}

TEST(PocketsphinxCancel, FromInsideTheHandlerEndsTheTask) {
  auto service = loadedService(unhurried());
  const Excerpt excerpt = resampled(excerpts().at(0), 48000);
  auto recognizer = service->makeRecognizer();
  ASSERT_TRUE(recognizer);
  auto request = service->makeRequest(true);
  auto log = ResultLog::make();
  auto task = std::make_shared<std::unique_ptr<platform::SpeechRecognitionTask>>();
  std::promise<void> taskReady;
  std::shared_future<void> ready = taskReady.get_future().share();
  auto cancelled = std::make_shared<std::promise<void>>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto record = log->handler();
  *task = recognizer->recognitionTask(request, [=](auto result, auto error) {
    record(std::move(result), std::move(error));
    if (++*calls > 1) return;
    ready.wait();
    (*task)->cancel();
    cancelled->set_value();
  });
  taskReady.set_value();
  stream(*request, excerpt.samples, excerpt.sampleRate);
  request->endAudio();
  ASSERT_EQ(cancelled->get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log->entries().size(), 1u);
  task->reset();
}

TEST(PocketsphinxCancel, DestroyingTheServiceMidStreamEndsTheTaskAndItsWorker) {
  Backlog backlog;
  ASSERT_NO_FATAL_FAILURE(startBacklog(backlog));
  auto& [blocks, at48, allBlocks, service, request, log, task] = backlog;

  const auto before = std::chrono::steady_clock::now();
  service.reset();
  // The worker was stopped within its block and joined, its decoder freed with the model.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  const size_t calls = log->entries().size();
  const int blocksAtEnd = *blocks;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(*blocks, blocksAtEnd);
  EXPECT_EQ(log->entries().size(), calls);
  EXPECT_FALSE(log->final());
  // The task and the request it leaves behind are harmless.
  request->endAudio();
  task->cancel();
}

TEST(PocketsphinxLag, ARecognizerFiveSecondsBehindReportsAnError) {
  // The worker stalls on its first block until released: a machine far too slow.
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  PocketsphinxOptions options = english();
  options.beforeDecode = [released] { released.wait(); };
  auto service = loadedService(options);
  std::vector<float> sixSeconds;
  const Excerpt excerpt = resampled(excerpts().at(0), 48000);
  sixSeconds.assign(excerpt.samples.begin(), excerpt.samples.begin() + 6 * 48000);

  auto recognizer = service->makeRecognizer();
  ASSERT_TRUE(recognizer);
  auto request = service->makeRequest(true);
  auto log = ResultLog::make();
  auto task = recognizer->recognitionTask(request, log->handler());
  stream(*request, sixSeconds, 48000);
  release->set_value();
  ASSERT_TRUE(log->waitForEnd(30));
  auto error = log->error();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->description, "the recognizer fell more than 5 seconds behind the audio");
  // The task is over: more audio and the end of it change nothing.
  stream(*request, sixSeconds, 48000);
  request->endAudio();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto entries = log->entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.back().error);
  EXPECT_FALSE(log->final());
}

// ---- availability -----------------------------------------------------------------------

TEST(PocketsphinxAvailability, NonEnglishLocaleFromTheEnvironmentHasNoRecognizer) {
  const char* saved = std::getenv("LC_ALL");
  const std::string previous = saved ? saved : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  auto service = platform::makePocketsphinxSpeechService();
  if (saved) {
    setenv("LC_ALL", previous.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  EXPECT_EQ(authorize(*service), SpeechAuthorizationStatus::authorized);
  EXPECT_FALSE(service->makeRecognizer());
}

TEST(PocketsphinxAvailability, NoRecognizerBeforeTheModelHasLoaded) {
  auto service = platform::makePocketsphinxSpeechService(english());
  EXPECT_FALSE(service->makeRecognizer());
}

TEST(PocketsphinxAvailability, MissingModelGivesNoRecognizerAndStaysSilent) {
  PocketsphinxOptions options = english();
  options.acousticModel = "/nonexistent/en-us";
  ::testing::internal::CaptureStderr();
  auto service = platform::makePocketsphinxSpeechService(options);
  EXPECT_EQ(authorize(*service), SpeechAuthorizationStatus::authorized);
  EXPECT_FALSE(service->makeRecognizer());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(PocketsphinxAvailability, ARequestServesOneTaskOfItsOwnService) {
  auto service = loadedService(english());
  auto recognizer = service->makeRecognizer();
  ASSERT_TRUE(recognizer);
  auto request = service->makeRequest(true);
  auto first = ResultLog::make();
  auto task = recognizer->recognitionTask(request, first->handler());
  auto second = ResultLog::make();
  auto intruder = recognizer->recognitionTask(request, second->handler());
  ASSERT_TRUE(second->waitForEnd(30));
  ASSERT_TRUE(second->error());
  EXPECT_EQ(second->error()->description, "the speech request already belongs to another recognition task");

  struct Foreign : platform::SpeechRecognitionRequest {
    void append(const float*, uint32_t, double) override {}
    void endAudio() override {}
  };
  auto third = ResultLog::make();
  auto stranger = recognizer->recognitionTask(std::make_shared<Foreign>(), third->handler());
  ASSERT_TRUE(third->waitForEnd(30));
  ASSERT_TRUE(third->error());
  EXPECT_EQ(third->error()->description, "the speech request was not made by this speech service");
  EXPECT_TRUE(first->entries().empty());
}

}  // namespace
}  // namespace talvora::testing
