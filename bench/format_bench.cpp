// What making the text of every partial result costs the recognizer's thread over a
// half-hour note, before the formatter (the words joined, the first letter and "I"
// capitalised, the whole text copied each time) and with it (the settled sentences
// formatted once, the open one again each time).
//
//   build/bench/format_bench
//
// The note: sentences of read speech and dictated numbers, a word every 0.3 s, a pause of
// 1 s after each sentence, which ends the decoder's utterance; as the worker does, the
// text is made after every block of 128 ms that falls in speech, with the utterance's
// words so far as the hypothesis. Counter: cpu_s_per_audio_min, the CPU seconds per
// minute of audio (process CPU time, this thread only working).

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cctype>
#include <sstream>
#include <string>
#include <vector>

#include "transcription/english_format.h"

namespace {

using talvora::text::Token;

constexpr double kNoteSeconds = 30 * 60;
constexpr double kWordSeconds = 0.3;
constexpr double kPauseSeconds = 1.0;
constexpr double kBlockSeconds = 2048.0 / 16000;

const char* const kSentences[] = {
    "and mister john dashwood had then leisure to consider how much there might be prudently in his power to do for them",
    "he was not an ill disposed young man",
    "unless to be rather cold hearted and rather selfish is to be ill disposed",
    "had he married a more amiable woman he might have been made still more respectable than he was",
    "he might even have been made amiable himself",
    "the rent is twenty five dollars",
    "the meeting starts at two thirty p.m.",
    "she was born in nineteen eighty four",
    "prices rose by forty percent",
    "we leave on the twenty first of june",
};

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The note as utterances of timed words.
std::vector<std::vector<Token>> utterances() {
  std::vector<std::vector<Token>> all;
  double at = kPauseSeconds;
  for (size_t i = 0; at < kNoteSeconds; ++i) {
    std::vector<Token> utterance;
    std::istringstream words(kSentences[i % std::size(kSentences)]);
    for (std::string word; words >> word; at += kWordSeconds) utterance.push_back({word, at, at + kWordSeconds});
    at += kPauseSeconds;
    all.push_back(std::move(utterance));
  }
  return all;
}

// Calls `text(settledNow, pending)` once per block of speech, with the utterance's words
// heard so far as pending, and once more with the utterance settled.
template <typename MakeText>
void replay(const std::vector<std::vector<Token>>& note, MakeText text) {
  const std::vector<Token> none;
  for (const std::vector<Token>& utterance : note) {
    const double start = utterance.front().start;
    const double end = utterance.back().end;
    std::vector<Token> pending;
    size_t heard = 0;
    for (double block = start + kBlockSeconds; block < end; block += kBlockSeconds) {
      while (heard < utterance.size() && utterance[heard].end <= block) ++heard;
      pending.assign(utterance.begin(), utterance.begin() + static_cast<std::ptrdiff_t>(heard));
      text(none, pending);
    }
    text(utterance, none);
  }
}

// Before: the recognizer kept the finished utterances' words in a string and made the
// text of each result by joining the current hypothesis to it and capitalising.
std::string presentable(std::string_view words) {
  std::string text(words);
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    const std::string_view word = std::string_view(text).substr(at, end - at);
    if (word == "i" || word == "i'm" || word == "i'd" || word == "i'll" || word == "i've") text[at] = 'I';
    at = end + 1;
  }
  for (char& c : text) {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    }
  }
  return text;
}

void Partials_Before(benchmark::State& state) {
  const auto note = utterances();
  for (auto _ : state) {
    std::string finished;
    size_t bytes = 0;
    const double start = cpuSeconds();
    replay(note, [&](const std::vector<Token>& settled, const std::vector<Token>& pending) {
      for (const Token& token : settled) finished += (finished.empty() ? "" : " ") + token.text;
      std::string current;
      for (const Token& token : pending) current += (current.empty() ? "" : " ") + token.text;
      const std::string text = presentable(current.empty() ? finished : finished + ' ' + current);
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
    });
    state.counters["cpu_s_per_audio_min"] = (cpuSeconds() - start) / (kNoteSeconds / 60);
    state.counters["transcript_kB"] = static_cast<double>(bytes) / 1024;
  }
}

void Partials_Formatted(benchmark::State& state) {
  const auto note = utterances();
  for (auto _ : state) {
    talvora::text::TranscriptFormatter formatter;
    size_t bytes = 0;
    const double start = cpuSeconds();
    replay(note, [&](const std::vector<Token>& settled, const std::vector<Token>& pending) {
      formatter.settle(settled);
      const std::string text = formatter.render(pending);
      bytes = text.size();
      benchmark::DoNotOptimize(text.data());
    });
    state.counters["cpu_s_per_audio_min"] = (cpuSeconds() - start) / (kNoteSeconds / 60);
    state.counters["transcript_kB"] = static_cast<double>(bytes) / 1024;
  }
}

BENCHMARK(Partials_Before)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(Partials_Formatted)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
