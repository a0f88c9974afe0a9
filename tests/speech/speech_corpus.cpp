/*
 * Loads speech material for the tests and scores transcripts against it. Excerpts come from a
 * folder of mono WAV files paired with a transcription file. They can be resampled through the
 * platform resampler, joined with silences, or synthesized by running flite once per sentence.
 * Scoring lowers both texts to plain word lists, passing the hypothesis through text::spokenAgain
 * first: wordErrors counts edits, while sentenceEnds aligns the two lists to judge where periods
 * fall. ResultLog records each handler call under a mutex and wakes waiters through a condition
 * variable, and stream feeds a request in fixed chunks.
 */
#include "speech_corpus.h"

#include <sndfile.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/soxr/resampler.h"
#include "transcription/english_format.h"

// Passed to posix_spawnp so flite runs with the test's own environment.
extern char** environ;

namespace talvora::testing {
namespace {

// Lower-case words without punctuation. Letters joined by dots are the letters said one
// by one ("p.m." → "p m"), as the dictionary has them either way.
std::vector<std::string> normalisedWords(const std::string& text) {
  std::vector<std::string> words;
  std::string word;
  // The trailing space lets the whitespace branch flush the last word, so no separate step is
  // needed after the loop: "abc" is pushed when the added space is reached.
  const std::string padded = text + ' ';
  for (size_t i = 0; i < padded.size(); ++i) {
    const char c = padded[i];
    const auto u = static_cast<unsigned char>(c);
    // Apostrophes stay inside words, so "don't" is one word.
    if (std::isalnum(u) || c == '\'') {
      word += static_cast<char>(std::tolower(u));
    } else if (c == '.' && !word.empty() && i + 1 < padded.size() && std::isalpha(static_cast<unsigned char>(padded[i + 1]))) {
      words.push_back(std::move(word));
      word.clear();
    } else if (std::isspace(u) && !word.empty()) {
      words.push_back(std::move(word));
      word.clear();
    }
  }
  return words;
}

// Throws when the file cannot be opened or has more than one channel; `rate` receives the file's
// sample rate.
std::vector<float> readWav(const std::string& path, double& rate) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (!file) throw std::runtime_error("cannot open " + path);
  if (info.channels != 1) {
    sf_close(file);
    throw std::runtime_error(path + " is not mono");
  }
  std::vector<float> samples(static_cast<size_t>(info.frames));
  const sf_count_t got = sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  // Keeps only the frames actually read; a negative count leaves the vector empty.
  samples.resize(static_cast<size_t>(std::max<sf_count_t>(got, 0)));
  rate = info.samplerate;
  return samples;
}

}  // namespace

// Throws when either index file is missing, when an id has no transcription, or when fileids lists
// no ids. Excerpts follow the order of fileids.
std::vector<Excerpt> loadExcerpts(const std::string& folder) {
  std::ifstream ids(folder + "/fileids");
  std::ifstream transcription(folder + "/transcription");
  if (!ids || !transcription) throw std::runtime_error("no fileids or transcription in " + folder);
  // "<s> words </s> (id)"
  std::map<std::string, std::string> references;
  for (std::string line; std::getline(transcription, line);) {
    // The last parenthesised group is the id: "<s> hello world </s> (abc)" gives id "abc" and text
    // "hello world". Lines without a well-ordered pair are skipped.
    const size_t open = line.rfind('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::string text;
    std::istringstream words(line.substr(0, open));
    for (std::string word; words >> word;) {
      if (word == "<s>" || word == "</s>") continue;
      if (!text.empty()) text += ' ';
      text += word;
    }
    // A repeated id replaces the earlier text.
    references[line.substr(open + 1, close - open - 1)] = text;
  }
  std::vector<Excerpt> excerpts;
  for (std::string id; std::getline(ids, id);) {
    // Blank lines, such as one after a trailing newline, are skipped.
    if (id.empty()) continue;
    if (!references.count(id)) throw std::runtime_error("no transcription for " + id);
    Excerpt excerpt;
    excerpt.id = id;
    excerpt.reference = references[id];
    excerpt.samples = readWav(folder + "/" + id + ".wav", excerpt.sampleRate);
    excerpts.push_back(std::move(excerpt));
  }
  if (excerpts.empty()) throw std::runtime_error("no excerpts in " + folder);
  return excerpts;
}

// One resampler takes the whole buffer, then flush releases what its filter still holds. Flush is
// skipped when processing fails, and any failure is thrown with its description.
std::vector<float> resample(const std::vector<float>& samples, double from, double to) {
  platform::Resampler resampler(to);
  std::vector<float> out;
  platform::Status failed = resampler.process(samples.data(), samples.size(), from, out);
  if (!failed) failed = resampler.flush(out);
  if (failed) throw std::runtime_error(failed->description);
  return out;
}

Excerpt resampled(const Excerpt& excerpt, double rate) {
  Excerpt out = excerpt;
  out.samples = resample(excerpt.samples, excerpt.sampleRate, rate);
  out.sampleRate = rate;
  return out;
}

// Every excerpt must share the first one's rate, and an empty list throws through at(0). For two
// excerpts, a pause of 1.0 at 48000 and times 1, the result holds 3 × 48000 silent samples around
// and between them.
Excerpt joined(const std::vector<Excerpt>& excerpts, double pause, int times) {
  Excerpt out;
  out.id = "joined";
  out.sampleRate = excerpts.at(0).sampleRate;
  const auto silence = static_cast<size_t>(pause * out.sampleRate);
  for (int i = 0; i < times; ++i) {
    for (const Excerpt& excerpt : excerpts) {
      if (excerpt.sampleRate != out.sampleRate) throw std::runtime_error("excerpts at different rates");
      out.samples.insert(out.samples.end(), silence, 0.0f);
      out.samples.insert(out.samples.end(), excerpt.samples.begin(), excerpt.samples.end());
      if (!out.reference.empty()) out.reference += ' ';
      out.reference += excerpt.reference;
    }
  }
  out.samples.insert(out.samples.end(), silence, 0.0f);
  return out;
}

namespace {

// The alignment of two word lists with the fewest edits: for each hypothesis word, the
// reference word it stands for (matched or substituted), or the one before it when it was
// inserted (-1 before the first).
std::vector<long> alignment(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  // cost(i, j) is the fewest edits that turn the first i reference words into the first j
  // hypothesis words; the first row and column are pure insertions or deletions.
  const size_t rows = ref.size() + 1;
  const size_t columns = hyp.size() + 1;
  std::vector<size_t> cost(rows * columns);
  auto at = [&](size_t i, size_t j) -> size_t& { return cost[i * columns + j]; };
  for (size_t i = 0; i < rows; ++i) at(i, 0) = i;
  for (size_t j = 0; j < columns; ++j) at(0, j) = j;
  for (size_t i = 1; i < rows; ++i) {
    for (size_t j = 1; j < columns; ++j) {
      at(i, j) = std::min({at(i - 1, j - 1) + (ref[i - 1] == hyp[j - 1] ? 0 : 1), at(i - 1, j) + 1, at(i, j - 1) + 1});
    }
  }
  std::vector<long> standsFor(hyp.size(), -1);
  size_t i = ref.size();
  size_t j = hyp.size();
  // The walk back prefers a match or substitution, then a deleted reference word, then an inserted
  // word. It stops once every hypothesis word is assigned. For ref "a b" and hyp "a x b" it gives
  // {0, 0, 1}: x was inserted after "a".
  while (j > 0) {
    if (i > 0 && at(i, j) == at(i - 1, j - 1) + (ref[i - 1] == hyp[j - 1] ? 0 : 1)) {
      standsFor[--j] = static_cast<long>(--i);
    } else if (i > 0 && at(i, j) == at(i - 1, j) + 1) {
      --i;
    } else {
      standsFor[--j] = static_cast<long>(i) - 1;
    }
  }
  return standsFor;
}

}  // namespace

namespace {

// "a.m", "U.S": letters joined by dots (the sentence's period taken off).
bool isSpelledWithDots(const std::string& word) {
  // A dot counts only with a letter on each side, so "a.m" passes while "Mr" and a lone trailing
  // dot do not.
  for (size_t i = 1; i + 1 < word.size(); ++i) {
    if (word[i] == '.' && std::isalpha(static_cast<unsigned char>(word[i - 1])) &&
        std::isalpha(static_cast<unsigned char>(word[i + 1]))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// `expected` is the number of boundaries between sentences, or zero when the reference has no
// words. `periods` counts periods after any transcript word but the last, and `found` counts those
// that land on a boundary.
SentenceEnds sentenceEnds(const std::vector<std::string>& referenceSentences, const std::string& formatted) {
  SentenceEnds ends;
  std::vector<std::string> ref;
  std::vector<bool> endsSentence;
  for (const std::string& sentence : referenceSentences) {
    for (std::string& word : normalisedWords(sentence)) {
      ref.push_back(std::move(word));
      endsSentence.push_back(false);
    }
    if (!endsSentence.empty()) endsSentence.back() = true;
  }
  if (!ref.empty()) ends.expected = referenceSentences.size() - 1;
  // The transcript's sentences: a period and a space, but not after a title.
  std::vector<std::string> hyp;
  std::vector<bool> period;
  size_t start = 0;
  for (size_t at = 0; at <= formatted.size(); ++at) {
    // A sentence ends at a period followed by a space or by the end of the text. The end of the
    // text also closes a sentence, so a final stretch without a period still yields words.
    if (at < formatted.size() && !(formatted[at] == '.' && (at + 1 == formatted.size() || formatted[at + 1] == ' '))) {
      continue;
    }
    // Searching back from at - 1 finds the space before the word ending at `at`; npos means that
    // word starts the text.
    const size_t wordStart = formatted.rfind(' ', at == 0 ? 0 : at - 1);
    const std::string last = formatted.substr(wordStart == std::string::npos ? 0 : wordStart + 1,
                                              at - (wordStart == std::string::npos ? 0 : wordStart + 1));
    // Abbreviations: "Mr.", "Dr.", "U.S.", "a.m.".
    if (at < formatted.size() && (last == "Mr" || last == "Mrs" || last == "Ms" || last == "Dr" || last == "Jr" ||
                                  last == "Sr" || last == "St" || last == "Inc" || last == "Ltd" || last == "vs" ||
                                  last == "etc" || isSpelledWithDots(last))) {
      continue;
    }
    for (std::string& word : normalisedWords(text::spokenAgain(formatted.substr(start, at - start)))) {
      hyp.push_back(std::move(word));
      period.push_back(false);
    }
    // "Mr. Smith left." gives one sentence: the dot after "Mr" is skipped as a title, and its
    // words are "mr smith left".
    if (!period.empty()) period.back() = true;
    start = at + 1;
  }
  const std::vector<long> standsFor = alignment(ref, hyp);
  // A period is in the right place when a sentence of the reference ends between the
  // words it stands after and before (the last words of a sentence may have been missed).
  for (size_t j = 0; j + 1 < hyp.size(); ++j) {
    if (!period[j]) continue;
    ++ends.periods;
    // The search runs from this word's reference index up to the index the next word stands for,
    // which is at least one further. The last reference word is excluded, since it is no boundary.
    // For ref "a b" | "c d" and hyp "a b. c d", j = 1 finds endsSentence[1].
    const long next = std::max(standsFor[j + 1], standsFor[j] + 1);
    for (long i = std::max(standsFor[j], 0L); i < next && static_cast<size_t>(i) + 1 < ref.size(); ++i) {
      if (endsSentence[static_cast<size_t>(i)]) {
        ++ends.found;
        break;
      }
    }
  }
  return ends;
}

Excerpt synthesized(const std::vector<std::string>& sentences, const std::string& voice, double pause, double rate) {
  // mkdtemp fills in the X's of this writable array. Each sentence rewrites the same sentence.wav,
  // and the folder is removed at the end or when flite fails.
  char folder[] = "/tmp/talvora-flite-XXXXXX";
  if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
  const std::string path = std::string(folder) + "/sentence.wav";
  Excerpt out;
  out.id = "flite-" + voice;
  out.sampleRate = rate;
  const auto silence = static_cast<size_t>(pause * rate);
  out.samples.assign(silence, 0.0f);
  for (const std::string& sentence : sentences) {
    std::string program = "flite";
    std::vector<std::string> arguments = {program, "-voice", voice, "-t", sentence, "-o", path};
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    int status = -1;
    // waitpid runs only after a successful spawn, and a status of zero means flite exited normally
    // with code 0.
    if (posix_spawnp(&pid, "flite", nullptr, nullptr, argv.data(), environ) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0) {
      std::filesystem::remove_all(folder);
      throw std::runtime_error("flite could not say \"" + sentence + "\" with the voice " + voice);
    }
    double fileRate = 0;
    const std::vector<float> read = readWav(path, fileRate);
    const std::vector<float> spoken = resample(read, fileRate, rate);
    out.samples.insert(out.samples.end(), spoken.begin(), spoken.end());
    out.samples.insert(out.samples.end(), silence, 0.0f);
    // The reference uses normalised words, so "p.m." becomes "p m" as the recognizer's dictionary
    // has it.
    for (const std::string& word : normalisedWords(sentence)) out.reference += (out.reference.empty() ? "" : " ") + word;
  }
  std::filesystem::remove_all(folder);
  return out;
}

// Built once, on the first call. Each entry pairs the words to be spoken with the written form the
// transcript should contain.
const std::vector<DictatedSentence>& dictatedNumbers() {
  static const std::vector<DictatedSentence> sentences = {
      {"the rent is twenty five dollars", "$25"},
      {"the meeting starts at two thirty p.m.", "2:30 PM"},
      {"she was born in nineteen eighty four", "1984"},
      {"prices rose by forty percent", "40%"},
      {"we leave on the twenty first of june", "the 21st of June"},
  };
  return sentences;
}

// Returns the edit distance together with the reference word count: ref "a b c" against hyp "a c"
// gives 1 of 3. With an empty reference, the distance is the hypothesis length.
WordErrors wordErrors(const std::string& reference, const std::string& hypothesis) {
  const std::vector<std::string> ref = normalisedWords(reference);
  const std::vector<std::string> hyp = normalisedWords(text::spokenAgain(hypothesis));
  // One row of the Levenshtein table at a time.
  std::vector<size_t> previous(hyp.size() + 1);
  std::vector<size_t> row(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    row[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      const size_t substitution = previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
      row[j] = std::min({substitution, previous[j] + 1, row[j - 1] + 1});
    }
    // After the swap, `previous` holds the row just filled, which is what the next row and the
    // final result read.
    std::swap(previous, row);
  }
  return {previous[hyp.size()], ref.size()};
}

// The handler keeps the log alive through its own shared pointer, so the log must be owned by one
// (ResultLog::make). Each call is stamped with the time and wakes every waiter.
platform::SpeechRecognizer::ResultHandler ResultLog::handler() {
  auto self = shared_from_this();
  return [self](std::optional<platform::SpeechResult> result, std::optional<platform::Error> error) {
    std::lock_guard lock(self->mutex_);
    self->entries_.push_back({std::move(result), std::move(error), Clock::now()});
    self->changed_.notify_all();
  };
}

bool ResultLog::waitForEnd(double seconds) {
  std::unique_lock lock(mutex_);
  // Returns true once any entry is an error or a final result, and false on timeout. The predicate
  // covers entries that arrived before the wait and spurious wakeups.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [this] {
    return std::any_of(entries_.begin(), entries_.end(),
                       [](const Entry& e) { return e.error || (e.result && e.result->isFinal); });
  });
}

bool ResultLog::waitForCalls(size_t count, double seconds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return entries_.size() >= count; });
}

std::vector<ResultLog::Entry> ResultLog::entries() {
  std::lock_guard lock(mutex_);
  // A copy taken under the lock, so the handler may keep appending while the caller reads it.
  return entries_;
}

// The first final result, if any.
std::optional<ResultLog::Entry> ResultLog::final() {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.result && e.result->isFinal) return e;
  }
  return std::nullopt;
}

// The first error, if any.
std::optional<platform::Error> ResultLog::error() {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    if (e.error) return e.error;
  }
  return std::nullopt;
}

// `frames` must be above zero. The last chunk holds whatever remains, so 1000 samples in chunks of
// 480 go as 480, 480 and 40.
void stream(platform::SpeechRecognitionRequest& request, const std::vector<float>& samples, double rate,
            size_t frames) {
  for (size_t at = 0; at < samples.size(); at += frames) {
    const size_t count = std::min(frames, samples.size() - at);
    request.append(samples.data() + at, static_cast<uint32_t>(count), rate);
  }
}

}  // namespace talvora::testing
