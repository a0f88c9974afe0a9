// The English formatting of a transcript, on word lists: each rule, the cases that must
// stay words, sentences at pauses, and the way back to words for scoring.

#include <gtest/gtest.h>

#include <sstream>

#include "transcription/english_format.h"

namespace talvora::text {
namespace {

// Splits on whitespace through stream extraction, so repeated, leading or trailing spaces give no
// empty words, and empty input gives an empty list. Punctuation stays on its word, so "p.m." and
// "b." each stay one word.
std::vector<std::string> split(std::string_view words) {
  std::vector<std::string> list;
  std::istringstream in{std::string(words)};
  for (std::string word; in >> word;) list.push_back(word);
  return list;
}

// One parameter for both suites: in SentenceFormat, spoken words and the sentence expected from
// them; in SpokenAgain, spoken words and the words expected back from their formatted text.
struct Case {
  const char* spoken;
  const char* written;
};

// gtest finds this by argument-dependent lookup, so a failing case is named by its spoken words
// rather than by the raw bytes of two pointers.
void PrintTo(const Case& c, std::ostream* os) { *os << '"' << c.spoken << '"'; }

class SentenceFormat : public ::testing::TestWithParam<Case> {};

TEST_P(SentenceFormat, WritesTheWordsAsPeopleWriteThem) {
  const Case& c = GetParam();
  const std::vector<std::string> words = split(c.spoken);
  // The expected text carries the whole sentence form: a capital on the first word and one closing
  // full stop.
  EXPECT_EQ(formatSentence(words), c.written);
}

// Figures join across several words ("twenty five thousand" gives 25,000, with a group comma), and
// "dollars" moves a dollar sign in front of the figure, even when the amount is used as an
// adjective ("a twenty dollar bill").
INSTANTIATE_TEST_SUITE_P(Numbers, SentenceFormat, ::testing::Values(
    Case{"three hundred and fifty", "350."},
    Case{"he owes me twelve", "He owes me 12."},
    Case{"two thousand and five", "2005."},
    Case{"twenty five thousand people came", "25,000 people came."},
    Case{"three million", "3 million."},
    Case{"nineteen eighty four", "1984."},
    Case{"in nineteen oh five and eighteen hundred", "In 1905 and 1800."},
    Case{"twenty twenty one", "2021."},
    Case{"three point five", "3.5."},
    Case{"twenty five dollars", "$25."},
    Case{"twelve dollars and fifty cents", "$12.50."},
    Case{"one dollar", "$1."},
    Case{"a twenty dollar bill", "A $20 bill."},
    Case{"forty percent", "40%."},
    Case{"three point five percent", "3.5%."},
    Case{"five kilometers", "5 kilometers."},
    Case{"fifty cents", "50 cents."}));

// Both "p m" and "p.m." give "PM". "nineteen hundred and five" reads as the year 1905, and "oh"
// stands for a zero minute digit in "nine oh five".
INSTANTIATE_TEST_SUITE_P(TimesAndDates, SentenceFormat, ::testing::Values(
    Case{"at seven fifteen", "At 7:15."},
    Case{"two thirty p m", "2:30 PM."},
    Case{"two thirty p.m.", "2:30 PM."},
    Case{"seven a.m.", "7 AM."},
    Case{"at nine pm", "At 9 PM."},
    Case{"nineteen hundred and five", "1905."},
    Case{"ten o'clock", "10 o'clock."},
    Case{"nine oh five", "9:05."},
    Case{"the twenty first of june", "The 21st of June."},
    Case{"on the second of may", "On the 2nd of May."},
    Case{"march third", "March 3."},
    Case{"june fifth nineteen eighty four", "June 5, 1984."},
    Case{"in august nineteen ninety", "In August 1990."},
    Case{"on friday the first of january", "On Friday the 1st of January."}));

// What a rule could turn wrong, and so must stay as it was said.
INSTANTIATE_TEST_SUITE_P(StayWords, SentenceFormat, ::testing::Values(
    Case{"one of them", "One of them."},
    Case{"i saw two cats and three dogs", "I saw two cats and three dogs."},
    Case{"five six seven", "Five six seven."},
    Case{"the first time", "The first time."},
    Case{"the twenty first century", "The twenty first century."},
    Case{"you may one day", "You may one day."},
    Case{"they march on", "They march on."},
    Case{"a hundred times", "A hundred times."},
    Case{"ten fifteen minutes", "10 15 minutes."},
    Case{"two twenty dollar bills", "Two $20 bills."},
    Case{"zero", "Zero."},
    Case{"point taken", "Point taken."},
    Case{"and so on", "And so on."}));

// A title gets its dot and capitalises the name right after it ("mr dashwood" gives "Mr.
// Dashwood"), but only that one word ("mr john dashwood" keeps "dashwood"). "ask mr" ends on "Mr."
// with no second full stop.
INSTANTIATE_TEST_SUITE_P(CapitalsAndSpellings, SentenceFormat, ::testing::Values(
    Case{"i think i'm right and i'll go", "I think I'm right and I'll go."},
    Case{"mr john dashwood", "Mr. John dashwood."},
    Case{"mr and mrs smith", "Mr. and Mrs. Smith."},
    Case{"ask dr jones", "Ask Dr. Jones."},
    Case{"see you on monday in december", "See you on Monday in December."},
    Case{"is it ok on tv", "Is it OK on TV."},
    Case{"'cause a.m. ad-hoc", "'Cause a.m. ad-hoc."},
    Case{"the letter b.", "The letter B."},
    Case{"ask mr", "Ask Mr."},
    Case{"i will call mr dashwood at seven fifteen", "I will call Mr. Dashwood at 7:15."}));

// Places the words back to back with no gaps, each lasting wordSeconds. For example, "he was not"
// from 0.0 spans 0.0–0.3, 0.3–0.6 and 0.6–0.9. Each token's kind is left at its default.
std::vector<Token> timed(std::string_view words, double start, double wordSeconds = 0.3) {
  std::vector<Token> tokens;
  for (const std::string& word : split(words)) {
    tokens.push_back({word, start, start + wordSeconds});
    start += wordSeconds;
  }
  return tokens;
}

TEST(TranscriptFormatter, PausesEndSentencesAndRenderingKeepsTheSettledText) {
  TranscriptFormatter formatter;
  // An empty formatter renders an empty string, not a lone full stop.
  EXPECT_EQ(formatter.render(), "");
  // A pause of 0.6 s inside one utterance, marked as silence, ends the first sentence; a
  // short one (0.2 s) does not.
  std::vector<Token> first = timed("he was not", 0.0);
  // The silence runs from 0.9 to 1.5, a 0.6 s pause, and splits "he was not" from what follows.
  first.push_back({"<sil>", 0.9, 1.5, Token::Kind::silence});
  for (Token& token : timed("an ill disposed", 1.5)) first.push_back(token);
  // "an ill disposed" ends at 2.4 and "young man" starts at 2.6. This 0.2 s gap has no silence
  // token and must not split the sentence.
  std::vector<Token> more = timed("young man", 2.6);
  first.insert(first.end(), more.begin(), more.end());
  formatter.settle(first);
  EXPECT_EQ(formatter.render(), "He was not. An ill disposed young man.");
  // The next utterance's words: after a long pause a new sentence, and variants and
  // fillers are no words.
  std::vector<Token> pending = timed("i(2) paid twenty", 5.0);
  pending.insert(pending.begin() + 1, {"++BREATH++", 5.3, 5.4, Token::Kind::filler});
  // render(pending) appends the pending words after the settled text without settling them, so
  // later calls still start from the same settled text.
  EXPECT_EQ(formatter.render(pending), "He was not. An ill disposed young man. I paid 20.");
  pending.push_back({"dollars", 5.9, 6.2});
  // Pending words are formatted whole on each render: once "dollars" arrives, the earlier "twenty"
  // becomes "$20".
  EXPECT_EQ(formatter.render(pending), "He was not. An ill disposed young man. I paid $20.");
  // Settled in pieces, a sentence that goes on across them is formatted whole.
  formatter.settle(timed("i paid twenty", 5.0));
  formatter.settle(timed("five dollars", 5.95));
  EXPECT_EQ(formatter.render(), "He was not. An ill disposed young man. I paid $25.");
}

TEST(TranscriptFormatter, TheSentencePauseIsAnOption) {
  std::vector<Token> words = timed("one two", 0.0);
  // "one two" ends at 0.6, so "three" follows a 0.7 s gap with no silence token.
  for (Token& token : timed("three", 1.3)) words.push_back(token);  // a pause of 0.7 s
  TranscriptFormatter usual;
  usual.settle(words);
  EXPECT_EQ(usual.render(), "One two. Three.");
  // Raising sentencePause to 0.8 makes the same 0.7 s gap too short to end a sentence.
  TranscriptFormatter patient({.sentencePause = 0.8});
  patient.settle(words);
  EXPECT_EQ(patient.render(), "One two three.");
}

class SpokenAgain : public ::testing::TestWithParam<Case> {};

// Scoring compares with a transcription in words: what the formatter writes is read back
// to the words it came from.
TEST_P(SpokenAgain, FormattedTextReadsBackAsItsWords) {
  const Case& c = GetParam();
  // Reading back lowercases the text and drops the sentence punctuation. A figure reads back one
  // fixed way, which is why "three hundred fifty" returns with "and".
  const std::string written = formatSentence(split(c.spoken));
  EXPECT_EQ(spokenAgain(written), c.written) << written;
}

INSTANTIATE_TEST_SUITE_P(RoundTrip, SpokenAgain, ::testing::Values(
    Case{"he owes me twelve", "he owes me twelve"},
    Case{"twenty five thousand three hundred people", "twenty five thousand three hundred people"},
    Case{"three hundred and fifty", "three hundred and fifty"},
    Case{"three thousand and two", "three thousand and two"},
    Case{"three hundred fifty", "three hundred and fifty"},
    Case{"nineteen eighty four", "nineteen eighty four"},
    Case{"nineteen oh five and eighteen hundred", "nineteen oh five and eighteen hundred"},
    Case{"two thousand and five", "two thousand and five"},
    Case{"twenty twenty one", "twenty twenty one"},
    Case{"three point five percent", "three point five percent"},
    Case{"twelve dollars and fifty cents", "twelve dollars and fifty cents"},
    Case{"one dollar and three million dollars", "one dollar and three million dollars"},
    Case{"at two thirty p.m.", "at two thirty p.m."},
    Case{"nine oh five a.m.", "nine oh five a.m."},
    Case{"ten o'clock", "ten o'clock"},
    Case{"the twenty first of june", "the twenty first of june"},
    Case{"june fifth nineteen eighty four", "june fifth nineteen eighty four"},
    Case{"mr john i'm ok", "mr john i'm ok"}));

// Whatever a text holds, reading it back neither throws nor runs past its tables.
TEST(SpokenAgain, OddFiguresAreReadAsTheyCome) {
  // Fragments that form no well-made figure, such as "$.50" or "12:345", come back unchanged.
  EXPECT_EQ(spokenAgain("$1.,5 $ % : 1:2 12:345 $.50"), "$1.,5 $ % : 1:2 12:345 $.50");
  // A figure with more digits than the number words cover is read digit by digit.
  EXPECT_EQ(spokenAgain("7000000000000"), "seven zero zero zero zero zero zero zero zero zero zero zero zero");
  EXPECT_EQ(spokenAgain("Hello, World."), "hello world");
}

}  // namespace
}  // namespace talvora::text
