#pragma once

// Turns the words a recogniser heard into English as people write it: sentences that end
// with a period at the pauses and start with a capital, numbers as digits where writers
// use them (amounts, percentages, times, years, dates, and from ten up), the pronoun "I",
// days, months and honorifics capitalised, and the dictionary's own spellings ("mr",
// "p.m.", "ok") written the usual way.
//
// It knows nothing of any recogniser beyond its words and their times, so any of them can
// use it and it can be tested on word lists. The words are those of a pronouncing
// dictionary in lower case; an alternative pronunciation's number ("read(2)") is ignored.
//
// Rules that could turn right words wrong are left out or held to a context that makes
// them safe: one to nine stay words unless an amount, unit, time or date follows ("one of
// them"), ordinals become digits only in dates ("the first time"), "may", "march" and
// "august" are capitalised only next to a day or a year.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace talvora::text {

struct Token {
  enum class Kind { word, silence, filler };
  std::string text;
  // Seconds from the start of the recording.
  double start = 0;
  double end = 0;
  Kind kind = Kind::word;
};

struct FormatOptions {
  // A pause between two words at least this long ends a sentence.
  double sentencePause = 0.5;
};

// A transcript that grows at its end. The recogniser settles the words it will not
// change again (a finished utterance) and renders the text with the ones it still may
// (the utterance in progress). Only the sentence still open is formatted again by each
// render: what came before is formatted once, so rendering a long transcript costs
// little more than copying it.
class TranscriptFormatter {
 public:
  explicit TranscriptFormatter(FormatOptions options = {}) : options_(options) {}

  // Appends words that will not change; silences and fillers only count as pauses.
  void settle(std::span<const Token> tokens);
  // The whole transcript with `pending` after the settled words: sentences, each ending
  // with a period. Empty when there are no words.
  std::string render(std::span<const Token> pending = {}) const;

 private:
  struct Word {
    std::string text;  // without a variant's number
    double start = 0;
    double end = 0;
  };

  void take(std::span<const Token> tokens, std::vector<Word>& into) const;

  FormatOptions options_;
  // Sentences closed by a pause, formatted, each ending with a period.
  std::string closed_;
  // The words of the sentence still open.
  std::vector<Word> open_;
};

// Formats one sentence's words (no pause inside it decides anything): numbers, capitals
// and spellings, ending with a period. Empty for no words.
std::string formatSentence(std::span<const std::string> words);

// A word as a dictionary spells it, without the number of an alternative pronunciation
// ("read(2)" → "read"; "(2)", "d(2x)" stay as they are).
std::string_view withoutVariant(std::string_view token);

// The words a formatted transcript was most likely spoken with, lower case without
// punctuation, for comparing with a transcription in words: "$12.50" → "twelve dollars
// and fifty cents", "2:30 PM" → "two thirty p.m.", "1984" → "nineteen eighty four",
// "350" → "three hundred and fifty", "2005" → "two thousand and five", "the 21st of June"
// → "the twenty first of june", "Mr." → "mr".
std::string spokenAgain(std::string_view formatted);

}  // namespace talvora::text
