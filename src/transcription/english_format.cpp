/*
 * Rewrites sentences of spoken English words from a recognizer into written text, and turns
 * written text back into words. SentenceWriter moves a cursor over one sentence and, at each
 * position, tries a fixed sequence of patterns: "the ordinal of month", month and day, clock time,
 * money, percent, year and plain number. The first pattern that matches writes its pieces and
 * moves the cursor on; when none matches, word() copies a single word with fixed spellings and
 * capitals. TranscriptFormatter splits the word tokens into sentences wherever the pause between
 * words reaches sentencePause: settle fixes finished sentences in closed_ and keeps the unfinished
 * words in open_, while render also writes pending tokens without changing that state. spokenAgain
 * maps the written forms back to lowercase spoken words.
 */
#include "transcription/english_format.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <unordered_map>

namespace talvora::text {
namespace {

using Words = std::span<const std::string>;

// ---- Word lists ----

constexpr std::array<std::string_view, 10> kUnits = {"zero", "one", "two",   "three", "four",
                                                     "five", "six", "seven", "eight", "nine"};
// Entry i is the word for 10 + i.
constexpr std::array<std::string_view, 10> kTeens = {"ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                                                     "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Entries 0 and 1 are empty so that the index equals the tens digit; the lookups accept only
// indices from 2.
constexpr std::array<std::string_view, 10> kTens = {"", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy",
                                                    "eighty", "ninety"};
// Entry 0 is empty, so no ordinal of zero is ever matched.
constexpr std::array<std::string_view, 10> kUnitOrdinals = {"",      "first",   "second", "third",  "fourth",
                                                            "fifth", "sixth",   "seventh", "eighth", "ninth"};
constexpr std::array<std::string_view, 10> kTeenOrdinals = {"tenth",       "eleventh",    "twelfth",
                                                            "thirteenth",  "fourteenth",  "fifteenth",
                                                            "sixteenth",   "seventeenth", "eighteenth",
                                                            "nineteenth"};
constexpr std::array<std::string_view, 10> kTensOrdinals = {"", "", "twentieth", "thirtieth", "fortieth", "fiftieth",
                                                            "sixtieth", "seventieth", "eightieth", "ninetieth"};
constexpr std::array<std::string_view, 12> kMonths = {"january", "february", "march",     "april",   "may",      "june",
                                                      "july",    "august",   "september", "october", "november", "december"};
constexpr std::array<std::string_view, 7> kDays = {"monday", "tuesday", "wednesday", "thursday",
                                                   "friday", "saturday", "sunday"};

// Linear search that returns -1 for an empty word, so the empty table entries and the empty view
// that peek returns past the end never match.
template <size_t N>
int indexIn(const std::array<std::string_view, N>& list, std::string_view word) {
  if (word.empty()) return -1;
  for (size_t i = 0; i < N; ++i) {
    if (list[i] == word) return static_cast<int>(i);
  }
  return -1;
}

// Month names that are also everyday words: capitalised only next to a day or a year.
bool ambiguousMonth(int month) { return month == 2 || month == 4 || month == 7; }

// What follows a number and makes it a quantity written in digits even below ten.
bool isUnit(std::string_view word) {
  // The comparison is exact, so only lowercase words match.
  static const std::array<std::string_view, 40> units = {
      "percent",     "dollars",     "dollar",      "cents",      "cent",       "o'clock",    "a.m.",
      "p.m.",        "kilometers",  "kilometer",   "kilometres", "meters",     "meter",      "metres",
      "centimeters", "centimeter",  "millimeters", "miles",      "mile",       "kilograms",  "kilogram",
      "grams",       "gram",        "pounds",      "ounces",     "ounce",      "degrees",    "degree",
      "inches",      "inch",        "feet",        "foot",       "liters",     "liter",      "litres",
      "gallons",     "gallon",      "kilos",       "mph",        "percentage"};
  return indexIn(units, word) >= 0;
}

// Words after which a number is a count of something rather than a clock time or a year.
bool blocksTimeOrYear(std::string_view word) {
  static const std::array<std::string_view, 20> words = {
      "minutes", "minute", "hours", "hour",  "seconds", "days",   "weeks",     "months", "years", "times",
      "people",  "hundred", "thousand", "million", "billion", "point", "cents", "cent",  "percent", "dollars"};
  // Every unit also blocks a time or a year.
  return isUnit(word) || indexIn(words, word) >= 0;
}

// ---- Reading numbers ----

struct Number {
  int64_t value = 0;
  size_t length = 0;     // words taken
  bool ordinal = false;  // the last word was an ordinal ("twenty first")
};

// Zero, "hundred" and the scales are excluded; the result decides whether an "and" continues a
// number.
bool isSmallNumberWord(std::string_view word) {
  return indexIn(kUnits, word) > 0 || indexIn(kTeens, word) >= 0 || indexIn(kTens, word) >= 2 ||
         indexIn(kUnitOrdinals, word) > 0 || indexIn(kTeenOrdinals, word) >= 0 || indexIn(kTensOrdinals, word) >= 2;
}

bool isNumberWord(std::string_view word) {
  return isSmallNumberWord(word) || word == "zero" || word == "hundred" || word == "thousand" || word == "million" ||
         word == "billion";
}

// A cardinal (or a cardinal whose last word is an ordinal) starting at `at`: "three hundred
// and fifty", "two thousand and five", "twenty first". Numbers said one after another
// ("five six") are separate: after a unit or a teen only a scale may follow.
std::optional<Number> readNumber(Words words, size_t at) {
  // The kind of the previous word decides what may follow: a unit comes after a group or a tens
  // word ("twenty five"), a teen or a tens word only after a group, and "hundred" only after a
  // value below 100.
  enum class Last { none, unit, teen, tens, hundred, scale };
  Last last = Last::none;
  int64_t total = 0;
  int64_t current = 0;
  // Scales must strictly fall. "two million three thousand" reads as one number, but "three
  // thousand two million" stops before "million".
  int64_t lastScale = INT64_MAX;
  Number number;
  size_t i = at;
  for (; i < words.size(); ++i) {
    const std::string_view word = words[i];
    int v = 0;
    // True at the start and after "hundred" or a scale, where a new group of up to three figures
    // begins.
    const bool afterGroup = last == Last::none || last == Last::hundred || last == Last::scale;
    // Zero is only a number when it stands alone, as value 0 with one word taken.
    if (word == "zero" && last == Last::none) {
      number = {0, 1, false};
      return number;
    }
    if ((v = indexIn(kUnits, word)) > 0 && (afterGroup || last == Last::tens)) {
      current += v;
      last = Last::unit;
    } else if ((v = indexIn(kUnitOrdinals, word)) > 0 && (afterGroup || last == Last::tens)) {
      current += v;
      number.ordinal = true;
      // The ordinal word is counted as taken before the loop stops, since an ordinal always ends
      // the number.
      ++i;
      break;
    } else if ((v = indexIn(kTeens, word)) >= 0 && afterGroup) {
      current += 10 + v;
      last = Last::teen;
    } else if ((v = indexIn(kTeenOrdinals, word)) >= 0 && afterGroup) {
      current += 10 + v;
      number.ordinal = true;
      ++i;
      break;
    } else if ((v = indexIn(kTens, word)) >= 2 && afterGroup) {
      current += 10 * v;
      last = Last::tens;
    } else if ((v = indexIn(kTensOrdinals, word)) >= 2 && afterGroup) {
      current += 10 * v;
      number.ordinal = true;
      ++i;
      break;
    } else if (word == "hundred" && (last == Last::unit || last == Last::teen || last == Last::tens) &&
               current % 100 == current) {
      current *= 100;
      last = Last::hundred;
    } else if ((word == "thousand" || word == "million" || word == "billion") && last != Last::none &&
               last != Last::scale) {
      const int64_t scale = word == "thousand" ? 1000 : word == "million" ? 1000000 : 1000000000;
      // A scale that does not fall, or that follows an empty group, ends the number before the
      // scale word.
      if (scale >= lastScale || current == 0) break;
      total += current * scale;
      current = 0;
      lastScale = scale;
      last = Last::scale;
    } else if (word == "and" && (last == Last::hundred || last == Last::scale) && i + 1 < words.size() &&
               isSmallNumberWord(words[i + 1])) {
      continue;
    } else {
      break;
    }
  }
  // Nothing was read, so there is no number here.
  if (i == at) return std::nullopt;
  number.value = total + current;
  number.length = i - at;
  return number;
}

// One spoken digit, "oh" included: minutes and the figures after a decimal point.
int digitWord(std::string_view word) {
  // Returns -1 for any word that is not a digit.
  if (word == "oh" || word == "zero") return 0;
  return indexIn(kUnits, word);
}

// Minutes of a clock time: "oh five", "fifteen", "thirty", "forty five". Returns the
// minutes and the words taken.
std::optional<std::pair<int, size_t>> readMinutes(Words words, size_t at) {
  if (at >= words.size()) return std::nullopt;
  // "oh" must be followed by a unit: "oh five" is 5 minutes and takes 2 words, and any other word
  // after "oh" means no minutes.
  if (words[at] == "oh" && at + 1 < words.size()) {
    const int unit = indexIn(kUnits, words[at + 1]);
    if (unit > 0) return std::pair{unit, size_t{2}};
    return std::nullopt;
  }
  if (const int teen = indexIn(kTeens, words[at]); teen >= 0) return std::pair{10 + teen, size_t{1}};
  const int tens = indexIn(kTens, words[at]);
  // Only twenty to fifty are accepted, which keeps the minutes below 60.
  if (tens < 2 || tens > 5) return std::nullopt;
  if (at + 1 < words.size()) {
    if (const int unit = indexIn(kUnits, words[at + 1]); unit > 0) return std::pair{tens * 10 + unit, size_t{2}};
  }
  // A tens word alone: "thirty" is 30 minutes and takes 1 word.
  return std::pair{tens * 10, size_t{1}};
}

// "a.m.", "am" or "a m" (and "p.m."), after a time: "AM" or "PM" and the words taken.
std::optional<std::pair<std::string, size_t>> readMeridiem(Words words, size_t at) {
  if (at >= words.size()) return std::nullopt;
  const std::string_view word = words[at];
  if (word == "a.m." || word == "am") return std::pair{std::string("AM"), size_t{1}};
  if (word == "p.m." || word == "pm") return std::pair{std::string("PM"), size_t{1}};
  // The two-word forms cover letters heard separately, such as "p m" or "a. m.".
  if (at + 1 < words.size() && (words[at + 1] == "m" || words[at + 1] == "m.")) {
    if (word == "a" || word == "a.") return std::pair{std::string("AM"), size_t{2}};
    if (word == "p" || word == "p.") return std::pair{std::string("PM"), size_t{2}};
  }
  return std::nullopt;
}

// Returns the hour from 1 to 12, or 0 when the word is not an hour. "ten" is teen entry 0, so it
// gives 10.
int hourWord(std::string_view word) {
  if (const int unit = indexIn(kUnits, word); unit > 0) return unit;
  if (word == "ten" || word == "eleven" || word == "twelve") return 10 + indexIn(kTeens, word);
  return 0;
}

// ---- Writing numbers ----

std::string withCommas(int64_t value) {
  const std::string digits = std::to_string(value);
  // Values below 10000 get no commas: 2500 stays "2500", while 25000 becomes "25,000".
  if (value < 10000) return digits;
  std::string written;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes before each group of three figures counted from the right. For "1234567" that
    // is before index 1 and before index 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) written += ',';
    written += digits[i];
  }
  return written;
}

// 3000000 → "3 million"; other values in digits, with commas from 10,000.
std::string writtenNumber(int64_t value) {
  for (const auto& [scale, name] : {std::pair<int64_t, const char*>{1000000000, "billion"}, {1000000, "million"}}) {
    // Only exact multiples of a scale below 1000 take the word. 3000000 gives "3 million", 2500000
    // gives "2,500,000", and billion is tried first, so 2000000000 gives "2 billion".
    if (value >= scale && value % scale == 0 && value / scale < 1000) {
      return std::to_string(value / scale) + " " + name;
    }
  }
  return withCommas(value);
}

std::string ordinalSuffix(int64_t value) {
  // 11 to 13 take "th" whatever the last figure is: 112 gives "112th", while 22 gives "22nd".
  const int64_t lastTwo = value % 100;
  if (lastTwo >= 11 && lastTwo <= 13) return "th";
  switch (value % 10) {
    case 1: return "st";
    case 2: return "nd";
    case 3: return "rd";
    default: return "th";
  }
}

std::string capitalised(std::string_view word) {
  std::string text(word);
  // The char goes through unsigned char, as std::toupper requires.
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

// A number followed by its decimal figures: "three point five" → "3.5".
struct Amount {
  std::string written;  // "3.5", "25", "3 million"
  size_t length = 0;
  bool whole = true;    // no decimal point
  int64_t value = 0;    // the whole part
};

std::optional<Amount> readAmount(Words words, size_t at) {
  const std::optional<Number> number = readNumber(words, at);
  // An ordinal is never an amount, so "twenty first dollars" is not money.
  if (!number || number->ordinal) return std::nullopt;
  Amount amount{writtenNumber(number->value), number->length, true, number->value};
  size_t i = at + number->length;
  // "point" counts only when at least one digit word follows; otherwise the amount ends before
  // "point".
  if (i + 1 < words.size() && words[i] == "point" && digitWord(words[i + 1]) >= 0) {
    // The whole part is written with std::to_string, so a decimal has no commas or scale word:
    // "twelve thousand point five" gives "12000.5".
    amount.written = std::to_string(number->value) + ".";
    ++i;
    while (i < words.size() && digitWord(words[i]) >= 0) amount.written += static_cast<char>('0' + digitWord(words[i++]));
    amount.whole = false;
    amount.length = i - at;
  }
  return amount;
}

// A year said in pairs: "nineteen eighty four", "twenty twenty", "eighteen hundred",
// "nineteen oh five". The first pair from eleven to twenty; times of day go first.
std::optional<std::pair<int, size_t>> readYear(Words words, size_t at) {
  if (at + 1 >= words.size()) return std::nullopt;
  // The first pair comes from teen entries 1 to 9 (eleven to nineteen) or from "twenty", giving 11
  // to 20; "ten" never starts a year.
  int century = indexIn(kTeens, words[at]);
  century = century >= 1 ? 10 + century : (words[at] == "twenty" ? 20 : 0);
  if (century == 0) return std::nullopt;
  size_t i = at + 1;
  int rest = -1;
  // The second pair is "hundred" (00), "oh" with a unit (05), a teen, or a tens word with an
  // optional unit.
  if (words[i] == "hundred") {
    rest = 0;
    ++i;
  } else if (words[i] == "oh" && i + 1 < words.size() && indexIn(kUnits, words[i + 1]) > 0) {
    rest = indexIn(kUnits, words[i + 1]);
    i += 2;
  } else if (const int teen = indexIn(kTeens, words[i]); teen >= 0) {
    rest = 10 + teen;
    ++i;
  } else if (const int tens = indexIn(kTens, words[i]); tens >= 2) {
    rest = tens * 10;
    ++i;
    if (i < words.size() && indexIn(kUnits, words[i]) > 0) rest += indexIn(kUnits, words[i++]);
  }
  if (rest < 0) return std::nullopt;
  // "twenty hundred", and a year that runs into more numbers or a unit, are not years.
  if (century == 20 && rest == 0) return std::nullopt;
  // Example: "nineteen eighty four people" is a count, not a year.
  if (i < words.size() && (isNumberWord(words[i]) || blocksTimeOrYear(words[i]))) return std::nullopt;
  // "nineteen hundred and five" is a number.
  if (rest == 0 && i + 1 < words.size() && words[i] == "and" && isSmallNumberWord(words[i + 1])) return std::nullopt;
  // "nineteen eighty four" gives 19 * 100 + 84 = 1984, with 3 words taken.
  return std::pair{century * 100 + rest, i - at};
}

// ---- One sentence ----

class SentenceWriter {
 public:
  // words_ is a span, so the caller's strings must outlive the writer.
  explicit SentenceWriter(Words words) : words_(words) {}

  std::string write() {
    while (at_ < words_.size()) {
      // The order decides overlaps. clockTime is tried before year, so "eleven fifteen" becomes
      // "11:15" and not 1115, and money and percent come before cardinal so that they take their
      // unit word. Every matcher that returns true moves at_ forward, and word() always moves it
      // by one, so the loop ends.
      if (!(theOrdinalOfMonth() || monthAndDay() || clockTime() || money() || percent() || year() || cardinal())) {
        word();
      }
    }
    std::string text;
    for (const std::string& piece : out_) {
      if (!text.empty()) text += ' ';
      text += piece;
    }
    // No words give an empty string, without a period.
    if (text.empty()) return text;
    // Capitalises the first letter, skipping only leading apostrophes: "'twas" becomes "'Twas".
    // Any other first character, such as "$" or a digit, stops the loop with nothing changed.
    for (char& c : text) {
      if (std::isalpha(static_cast<unsigned char>(c))) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        break;
      }
      if (c != '\'') break;
    }
    // A period is added only when the text does not already end with one, so a final "etc." is not
    // doubled.
    if (text.back() != '.') text += '.';
    return text;
  }

 private:
  std::string_view peek(size_t offset = 0) const {
    // Past the end an empty view is returned, so look-ahead comparisons simply fail.
    return at_ + offset < words_.size() ? std::string_view(words_[at_ + offset]) : std::string_view();
  }

  // "the twenty first of june" → "the 21st of June".
  bool theOrdinalOfMonth() {
    if (peek() != "the") return false;
    const std::optional<Number> day = readNumber(words_, at_ + 1);
    // The day must be an ordinal from 1 to 31.
    if (!day || !day->ordinal || day->value < 1 || day->value > 31) return false;
    const size_t of = at_ + 1 + day->length;
    if (of + 1 >= words_.size() || words_[of] != "of" || indexIn(kMonths, words_[of + 1]) < 0) return false;
    out_.push_back("the");
    out_.push_back(std::to_string(day->value) + ordinalSuffix(day->value));
    out_.push_back("of");
    out_.push_back(capitalised(words_[of + 1]));
    // Moves past "the", the ordinal words, "of" and the month.
    at_ = of + 2;
    return true;
  }

  // "march third" → "March 3", "june fifth nineteen eighty four" → "June 5, 1984",
  // "june nineteen eighty four" → "June 1984".
  bool monthAndDay() {
    const int month = indexIn(kMonths, peek());
    if (month < 0) return false;
    // A year directly after the month wins: "june nineteen eighty four" gives "June 1984".
    if (const auto year = readYear(words_, at_ + 1)) {
      out_.push_back(capitalised(peek()));
      out_.push_back(std::to_string(year->first));
      at_ += 1 + year->second;
      return true;
    }
    const std::optional<Number> day = readNumber(words_, at_ + 1);
    if (!day || day->value < 1 || day->value > 31) return false;
    // "you may one day": a month that is also a word takes an ordinal or a day from ten.
    if (ambiguousMonth(month) && !day->ordinal && day->value < 10) return false;
    const size_t next = at_ + 1 + day->length;
    // A day followed by further number words that do not start a year is rejected: in "june five
    // six" the day stops at "five", and "six" starts no year.
    if (next < words_.size() && (isNumberWord(words_[next]) && !readYear(words_, next))) return false;
    out_.push_back(capitalised(peek()));
    std::string written = std::to_string(day->value);
    // Only the comma is added here; the following loop pass writes the year itself through year().
    if (readYear(words_, next)) written += ',';
    out_.push_back(written);
    at_ = next;
    return true;
  }

  // "seven fifteen" → "7:15", "two thirty p m" → "2:30 PM", "ten o'clock" → "10 o'clock",
  // "seven p.m." → "7 PM".
  bool clockTime() {
    const int hour = hourWord(peek());
    if (hour == 0) return false;
    // "ten o'clock" gives "10 o'clock", taking 2 words.
    if (peek(1) == "o'clock") {
      out_.push_back(std::to_string(hour));
      out_.push_back("o'clock");
      at_ += 2;
      return true;
    }
    // A meridiem straight after the hour: "seven p m" gives "7 PM".
    if (auto meridiem = readMeridiem(words_, at_ + 1)) {
      out_.push_back(std::to_string(hour));
      out_.push_back(meridiem->first);
      at_ += 1 + meridiem->second;
      return true;
    }
    const auto minutes = readMinutes(words_, at_ + 1);
    if (!minutes) return false;
    const size_t next = at_ + 1 + minutes->second;
    // "two twenty dollar bills", "ten fifteen minutes": counts, not a time.
    if (next < words_.size() && !readMeridiem(words_, next) &&
        (isNumberWord(words_[next]) || blocksTimeOrYear(words_[next]))) {
      return false;
    }
    // The hour is at most 12 and the minutes at most 59, so "12:59" and its terminator fit in 8
    // bytes.
    char written[8];
    std::snprintf(written, sizeof written, "%d:%02d", hour, minutes->first);
    out_.push_back(written);
    at_ = next;
    if (auto meridiem = readMeridiem(words_, at_)) {
      out_.push_back(meridiem->first);
      at_ += meridiem->second;
    }
    return true;
  }

  // "twenty five dollars" → "$25", "twelve dollars and fifty cents" → "$12.50", "a
  // twenty dollar bill" → "a $20 bill".
  bool money() {
    const std::optional<Amount> amount = readAmount(words_, at_);
    if (!amount) return false;
    const size_t unit = at_ + amount->length;
    if (unit >= words_.size() || (words_[unit] != "dollars" && words_[unit] != "dollar")) return false;
    std::string written = "$" + amount->written;
    size_t next = unit + 1;
    // Cents are tried only after a whole amount, and only when at least "and", a number and the
    // cents word could still follow.
    if (amount->whole && next + 2 < words_.size() && words_[next] == "and") {
      const std::optional<Number> cents = readNumber(words_, next + 1);
      const size_t centsWord = next + 1 + (cents ? cents->length : 0);
      // The cents must be 1 to 99 and the dollars below a million. "two thousand dollars and five
      // cents" gives "$2000.05", since withCommas adds no comma below 10000.
      if (cents && !cents->ordinal && cents->value >= 1 && cents->value <= 99 && centsWord < words_.size() &&
          (words_[centsWord] == "cents" || words_[centsWord] == "cent") && amount->value < 1000000) {
        char fraction[8];
        // %02d pads the cents: five cents becomes ".05".
        std::snprintf(fraction, sizeof fraction, ".%02d", static_cast<int>(cents->value));
        written = "$" + withCommas(amount->value) + fraction;
        next = centsWord + 1;
      }
    }
    out_.push_back(written);
    at_ = next;
    return true;
  }

  // "forty percent" → "40%", "three point five percent" → "3.5%".
  bool percent() {
    const std::optional<Amount> amount = readAmount(words_, at_);
    // peek(amount->length) is the word right after the amount.
    if (!amount || peek(amount->length) != "percent") return false;
    out_.push_back(amount->written + "%");
    at_ += amount->length + 1;
    return true;
  }

  bool year() {
    const auto year = readYear(words_, at_);
    if (!year) return false;
    out_.push_back(std::to_string(year->first));
    at_ += year->second;
    return true;
  }

  // From ten up in digits ("three hundred and fifty" → "350"); one to nine stay words
  // unless a unit follows ("five kilometers" → "5 kilometers"); decimals in digits. An
  // ordinal outside a date stays words ("the twenty first century").
  bool cardinal() {
    const std::optional<Number> number = readNumber(words_, at_);
    if (!number) return false;
    if (number->ordinal) {
      // An ordinal outside a date is copied unchanged, word for word.
      for (size_t i = 0; i < number->length; ++i) out_.push_back(words_[at_ + i]);
      at_ += number->length;
      return true;
    }
    const std::optional<Amount> amount = readAmount(words_, at_);
    // readAmount succeeds here, because readNumber found a number that is not an ordinal.
    const bool unitFollows = isUnit(peek(amount->length));
    // Returning false sends the word through word() one word at a time. "five" stays a word, "five
    // kilometers" gives "5 kilometers", and "five point two" gives "5.2" because a decimal is not
    // whole.
    if (amount->whole && number->value < 10 && !unitFollows) return false;
    out_.push_back(amount->written);
    at_ += amount->length;
    return true;
  }

  void word() {
    const std::string_view word = peek();
    // The previous output piece is taken before this word is added; the title rule below depends
    // on it.
    const std::string_view before = out_.empty() ? std::string_view() : std::string_view(out_.back());
    ++at_;
    static const std::unordered_map<std::string_view, std::string_view> spellings = {
        {"i", "I"},        {"i'm", "I'm"},     {"i'd", "I'd"},   {"i'll", "I'll"},   {"i've", "I've"},
        {"mr", "Mr."},     {"mrs", "Mrs."},    {"ms", "Ms."},    {"dr", "Dr."},      {"jr", "Jr."},
        {"sr", "Sr."},     {"st", "St."},      {"ok", "OK"},     {"tv", "TV"},       {"usa", "USA"},
        {"u.s", "U.S."},   {"etc", "etc."},    {"vs", "vs."},    {"inc", "Inc."},    {"ltd", "Ltd."},
        {"a.m.", "a.m."},  {"p.m.", "p.m."},   {"mph", "mph"}};
    // The keys are lowercase, so a word matches only as the recognizer gives it in lowercase.
    if (auto it = spellings.find(word); it != spellings.end()) {
      out_.emplace_back(it->second);
      return;
    }
    const int month = indexIn(kMonths, word);
    // March, may and august stay lowercase here; only the date patterns capitalise them.
    if ((month >= 0 && !ambiguousMonth(month)) || indexIn(kDays, word) >= 0) {
      out_.push_back(capitalised(word));
      return;
    }
    // The name after a title: "Mr. Dashwood" (not "Mr. and Mrs.").
    if ((before == "Mr." || before == "Mrs." || before == "Ms." || before == "Dr.") && word != "and" && word != "or" &&
        word != "the" && word != "a") {
      out_.push_back(capitalised(word));
      return;
    }
    // A spelled letter ("b." for the letter B).
    if (word.size() == 2 && word[1] == '.' && std::isalpha(static_cast<unsigned char>(word[0]))) {
      out_.push_back(std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])))));
      return;
    }
    out_.emplace_back(word);
  }

  Words words_;
  size_t at_ = 0;
  std::vector<std::string> out_;
};

}  // namespace

std::string formatSentence(std::span<const std::string> words) { return SentenceWriter(words).write(); }

// Strips a trailing "(digits)" marker: "read(2)" gives "read". "(2)" alone (open at 0) and
// "read()" (no digit) are returned unchanged.
std::string_view withoutVariant(std::string_view token) {
  if (!token.ends_with(')')) return token;
  const size_t open = token.rfind('(');
  if (open == std::string_view::npos || open == 0 || open + 2 >= token.size()) return token;
  for (size_t i = open + 1; i + 1 < token.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(token[i]))) return token;
  }
  return token.substr(0, open);
}

// Non-word tokens, and words left empty after stripping, are dropped.
void TranscriptFormatter::take(std::span<const Token> tokens, std::vector<Word>& into) const {
  for (const Token& token : tokens) {
    if (token.kind != Token::Kind::word) continue;
    const std::string_view text = withoutVariant(token.text);
    if (text.empty()) continue;
    into.push_back({std::string(text), token.start, token.end});
  }
}

namespace {

// Writes the sentences of `words` (split at long pauses) after `text`.
void appendSentences(std::string& text, std::span<const std::string> texts, size_t from, size_t to) {
  // An empty range adds nothing, and neither does a sentence that formats to an empty string.
  if (from >= to) return;
  const std::string sentence = formatSentence(texts.subspan(from, to - from));
  if (sentence.empty()) return;
  if (!text.empty()) text += ' ';
  text += sentence;
}

}  // namespace

void TranscriptFormatter::settle(std::span<const Token> tokens) {
  take(tokens, open_);
  // Every sentence that a later word has closed is written once and for all.
  size_t start = 0;
  std::vector<std::string> texts;
  texts.reserve(open_.size());
  for (const Word& word : open_) texts.push_back(word.text);
  // start marks the first word of the sentence still being built; only a gap of at least
  // sentencePause closes a sentence, so the last sentence stays open because later words may still
  // join it.
  for (size_t i = 1; i < open_.size(); ++i) {
    if (open_[i].start - open_[i - 1].end >= options_.sentencePause) {
      appendSentences(closed_, texts, start, i);
      start = i;
    }
  }
  // The written words are removed, so the next settle scans only the unfinished sentence.
  open_.erase(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(start));
}

// Works on a copy of open_ with the pending tokens added, and also writes the last, unfinished
// sentence. Nothing is stored, so it can be called again as the pending tokens change.
std::string TranscriptFormatter::render(std::span<const Token> pending) const {
  std::vector<Word> words = open_;
  take(pending, words);
  std::string text = closed_;
  std::vector<std::string> texts;
  texts.reserve(words.size());
  for (const Word& word : words) texts.push_back(word.text);
  size_t start = 0;
  for (size_t i = 1; i < words.size(); ++i) {
    if (words[i].start - words[i - 1].end >= options_.sentencePause) {
      appendSentences(text, texts, start, i);
      start = i;
    }
  }
  appendSentences(text, texts, start, words.size());
  return text;
}

// ---- Back to words ----

namespace {

std::string cardinalWords(int64_t value) {
  if (value == 0) return "zero";
  std::string words;
  // From 10^12 up, the number is spelled one figure at a time.
  if (value >= 1000000000000) {
    // Beyond the scales the formatter writes: figure by figure.
    for (char c : std::to_string(value)) words += (words.empty() ? "" : " ") + std::string(kUnits[static_cast<size_t>(c - '0')]);
    return words;
  }
  auto add = [&words](std::string_view word) {
    if (!words.empty()) words += ' ';
    words += word;
  };
  auto belowThousand = [&](int64_t n) {
    if (n >= 100) {
      add(kUnits[static_cast<size_t>(n / 100)]);
      add("hundred");
      n %= 100;
      // Writes "and" after the hundreds: 350 gives "three hundred and fifty".
      if (n > 0) add("and");
    }
    if (n >= 20) {
      add(kTens[static_cast<size_t>(n / 10)]);
      if (n % 10) add(kUnits[static_cast<size_t>(n % 10)]);
    } else if (n >= 10) {
      add(kTeens[static_cast<size_t>(n - 10)]);
    } else if (n > 0) {
      add(kUnits[static_cast<size_t>(n)]);
    }
  };
  for (const auto& [scale, name] : {std::pair<int64_t, const char*>{1000000000, "billion"},
                                    {1000000, "million"},
                                    {1000, "thousand"}}) {
    if (value >= scale) {
      belowThousand(value / scale);
      add(name);
      value %= scale;
      // Writes "and" after a scale when less than 100 is left: 2005 gives "two thousand and five",
      // the same form readNumber accepts.
      if (value > 0 && value < 100) add("and");
    }
  }
  belowThousand(value);
  return words;
}

std::string ordinalWords(int64_t value) {
  std::string words = cardinalWords(value);
  // Only the last word is made ordinal: 21 gives "twenty first", and a last word outside the
  // tables takes "th", so 100 gives "one hundredth".
  const size_t last = words.rfind(' ') == std::string::npos ? 0 : words.rfind(' ') + 1;
  const std::string_view tail = std::string_view(words).substr(last);
  std::string ordinal;
  if (int i = indexIn(kUnits, tail); i > 0) ordinal = kUnitOrdinals[static_cast<size_t>(i)];
  else if (int t = indexIn(kTeens, tail); t >= 0) ordinal = kTeenOrdinals[static_cast<size_t>(t)];
  else if (int d = indexIn(kTens, tail); d >= 2) ordinal = kTensOrdinals[static_cast<size_t>(d)];
  else ordinal = std::string(tail) + "th";
  return words.substr(0, last) + ordinal;
}

// Minutes after the hour, or the last two figures of a year: "oh five", "fifteen".
std::string pairWords(int value) {
  // 5 gives "oh five"; from 10 up it is the plain cardinal.
  if (value < 10) return "oh " + cardinalWords(value);
  return cardinalWords(value);
}

std::string yearWords(int64_t year) {
  // 2000 to 2009 are read as whole numbers ("two thousand and five"); other years are read in
  // pairs: 1984 gives "nineteen eighty four", 1900 gives "nineteen hundred" and 2020 gives "twenty
  // twenty".
  if (year >= 2000 && year < 2010) return cardinalWords(year);
  const int64_t rest = year % 100;
  return cardinalWords(year / 100) + " " + (rest == 0 ? std::string("hundred") : pairWords(static_cast<int>(rest)));
}

bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// "25,000" → 25000; nullopt for anything but digits and commas.
std::optional<int64_t> integerOf(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c != ',') digits += c;
  }
  // Allowing at most 15 figures keeps std::stoll within the int64_t range.
  if (!allDigits(digits) || digits.size() > 15) return std::nullopt;
  return std::stoll(digits);
}

// "3.5" → "three point five", "25" → "twenty five".
std::optional<std::string> amountWords(std::string_view text) {
  const size_t point = text.find('.');
  // With no point, substr(0, npos) takes the whole text.
  const auto whole = integerOf(text.substr(0, point));
  if (!whole) return std::nullopt;
  std::string words = cardinalWords(*whole);
  if (point != std::string_view::npos) {
    const std::string_view figures = text.substr(point + 1);
    // A point with no figures after it, as in "3.", is not an amount.
    if (!allDigits(figures)) return std::nullopt;
    words += " point";
    for (char c : figures) words += " " + std::string(kUnits[static_cast<size_t>(c - '0')]);
  }
  return words;
}

}  // namespace

std::string spokenAgain(std::string_view formatted) {
  std::vector<std::string> tokens;
  for (size_t at = 0; at < formatted.size();) {
    const size_t start = formatted.find_first_not_of(' ', at);
    if (start == std::string_view::npos) break;
    size_t end = formatted.find(' ', start);
    if (end == std::string_view::npos) end = formatted.size();
    std::string token(formatted.substr(start, end - start));
    // Sentence and list punctuation, and the period of an abbreviation: the words are
    // compared without it.
    while (!token.empty() && (token.back() == ',' || token.back() == '.')) token.pop_back();
    tokens.push_back(std::move(token));
    at = end;
  }

  std::string words;
  auto add = [&words](std::string_view piece) {
    if (piece.empty()) return;
    if (!words.empty()) words += ' ';
    for (char c : piece) words += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const std::string_view next = i + 1 < tokens.size() ? std::string_view(tokens[i + 1]) : std::string_view();
    // The previous token is lowercased so that "June" can be found in kMonths.
    std::string previous = i > 0 ? tokens[i - 1] : std::string();
    for (char& c : previous) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (token == "AM" || token == "PM") {
      add(token == "AM" ? "a.m." : "p.m.");
    } else if (token.starts_with('$') && token.size() > 1) {
      const std::string_view amount = std::string_view(token).substr(1);
      const size_t point = amount.find('.');
      const auto whole = integerOf(amount.substr(0, point));
      // Cents apply only with exactly two figures after the point: "$12.50" gives "twelve dollars
      // and fifty cents", while "$3.5" gives "three point five dollars".
      const bool cents =
          point != std::string_view::npos && amount.size() - point == 3 && whole && allDigits(amount.substr(point + 1));
      if (cents) {
        add(cardinalWords(*whole));
        add(*whole == 1 ? "dollar" : "dollars");
        add("and");
        add(cardinalWords(std::stoll(std::string(amount.substr(point + 1)))));
        add("cents");
      } else if (const auto spoken = amountWords(amount)) {
        add(*spoken);
        // A following scale word is taken into the amount: "$3 million" gives "three million
        // dollars".
        if (next == "million" || next == "billion") add(tokens[++i]);
        add(amount == "1" ? "dollar" : "dollars");
      } else {
        add(token);
      }
    } else if (token.ends_with('%') && amountWords(std::string_view(token).substr(0, token.size() - 1))) {
      add(*amountWords(std::string_view(token).substr(0, token.size() - 1)));
      add("percent");
    } else if (const size_t colon = token.find(':'); colon != std::string::npos && colon > 0 &&
                                                     token.size() == colon + 3 && integerOf(token.substr(0, colon)) &&
                                                     integerOf(token.substr(colon + 1))) {
      add(cardinalWords(*integerOf(token.substr(0, colon))));
      add(pairWords(static_cast<int>(*integerOf(token.substr(colon + 1)))));
    } else if (token.size() > 2 && allDigits(token.substr(0, token.size() - 2)) &&
               (token.ends_with("st") || token.ends_with("nd") || token.ends_with("rd") || token.ends_with("th"))) {
      // "21st" gives "twenty first".
      add(ordinalWords(*integerOf(token.substr(0, token.size() - 2))));
    } else if (const auto integer = integerOf(token)) {
      if (indexIn(kMonths, previous) >= 0 && *integer >= 1 && *integer <= 31 && !next.empty() &&
          allDigits(next) && next.size() == 4) {
        add(ordinalWords(*integer));  // "June 5, 1984"
      } else if (indexIn(kMonths, previous) >= 0 && *integer >= 1 && *integer <= 31) {
        add(ordinalWords(*integer));
      } else if (token.size() == 4 && token.find(',') == std::string::npos &&
                 ((*integer >= 1100 && *integer < 2000) || (*integer >= 2000 && *integer < 2100))) {
        add(yearWords(*integer));
      } else {
        add(cardinalWords(*integer));
      }
    } else if (const auto amount = amountWords(token); amount && token.find('.') != std::string::npos) {
      add(*amount);
    } else {
      add(token);
    }
  }
  return words;
}

}  // namespace talvora::text
