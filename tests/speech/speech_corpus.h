#pragma once

// The recordings the speech tests and the speech benchmark share: the LibriVox excerpts
// that come with pocketsphinx's test data, their reference transcriptions, resampling to
// the rates a microphone delivers, word error rate, and a recorder of a task's results.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/speech.h"

namespace talvora::testing {

struct Excerpt {
  std::string id;
  std::string reference;       // lower-case words
  std::vector<float> samples;  // mono, at `sampleRate`
  double sampleRate = 0;
  double seconds() const { return static_cast<double>(samples.size()) / sampleRate; }
};

inline constexpr const char* kLibrivoxFolder = "/usr/share/pocketsphinx/test/data/librivox";

// The excerpts named in the folder's fileids, in that order, with their transcriptions.
// Throws std::runtime_error when something is missing.
std::vector<Excerpt> loadExcerpts(const std::string& folder = kLibrivoxFolder);

// High-quality conversion of a whole signal.
std::vector<float> resample(const std::vector<float>& samples, double from, double to);
Excerpt resampled(const Excerpt& excerpt, double rate);

// The excerpts one after another with `pause` seconds of silence before each and after the
// last, repeated `times` times, as one recording.
Excerpt joined(const std::vector<Excerpt>& excerpts, double pause, int times = 1);

// Sentences spoken by flite's `voice` ("slt", "rms", "awb", "kal16"), each synthesised on
// its own and followed by `pause` seconds of silence (after a pause as long before the
// first), at `rate`. The reference is the sentences' words in lower case. Throws
// std::runtime_error when flite fails.
Excerpt synthesized(const std::vector<std::string>& sentences, const std::string& voice, double pause, double rate);

// Sentences with amounts, times, years, percentages and dates, as a person would dictate
// them, that flite says and pocketsphinx hears reliably; and the forms the formatter
// writes them in, in order.
struct DictatedSentence {
  const char* spoken;
  const char* written;  // the part of the formatted sentence that must come out
};
const std::vector<DictatedSentence>& dictatedNumbers();

// Word-level edit distance against the reference, case and punctuation ignored, the
// formatted text read back as words first ("$25" → "twenty five dollars").
struct WordErrors {
  size_t errors = 0;
  size_t referenceWords = 0;
  double rate() const { return referenceWords ? static_cast<double>(errors) / static_cast<double>(referenceWords) : 0; }
  WordErrors& operator+=(const WordErrors& other) {
    errors += other.errors;
    referenceWords += other.referenceWords;
    return *this;
  }
};
WordErrors wordErrors(const std::string& reference, const std::string& hypothesis);

// How well the periods of a formatted transcript find the ends of the reference's
// sentences (each a string of words). The end of the transcript does not count.
struct SentenceEnds {
  size_t found = 0;      // periods where a reference sentence ends
  size_t periods = 0;    // periods in the transcript
  size_t expected = 0;   // sentence ends in the reference
  double precision() const { return periods ? static_cast<double>(found) / static_cast<double>(periods) : 1; }
  double recall() const { return expected ? static_cast<double>(found) / static_cast<double>(expected) : 1; }
  SentenceEnds& operator+=(const SentenceEnds& other) {
    found += other.found;
    periods += other.periods;
    expected += other.expected;
    return *this;
  }
};
SentenceEnds sentenceEnds(const std::vector<std::string>& referenceSentences, const std::string& formatted);

// Everything a recognition task reports, in order, with the time of each call.
class ResultLog : public std::enable_shared_from_this<ResultLog> {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::optional<platform::SpeechResult> result;
    std::optional<platform::Error> error;
    Clock::time_point at;
  };

  static std::shared_ptr<ResultLog> make() { return std::make_shared<ResultLog>(); }
  // A handler that records into this log (and keeps it alive).
  platform::SpeechRecognizer::ResultHandler handler();

  // Waits for a final result or an error; false on timeout.
  bool waitForEnd(double seconds);
  // Waits until at least `count` calls have arrived; false on timeout.
  bool waitForCalls(size_t count, double seconds);
  std::vector<Entry> entries();
  std::optional<Entry> final();
  std::optional<platform::Error> error();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Appends `samples` to the request in buffers of `frames`, as the capture queue does.
void stream(platform::SpeechRecognitionRequest& request, const std::vector<float>& samples, double rate,
            size_t frames = 2048);

}  // namespace talvora::testing
