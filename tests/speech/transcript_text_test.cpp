// The pure parts of the pocketsphinx backend: text formatting and locale resolution.

#include <gtest/gtest.h>

#include <map>

#include "platform/pocketsphinx/transcript_text.h"

namespace talvora::platform::pocketsphinx {
namespace {

// The cases pin the edges of the classification: angle-bracketed silences, bracketed or
// plus-wrapped fillers and "<unk>" are not words, while a lone "+" or "<", an unclosed "[x", a
// variant suffix such as "read(2)" and inner punctuation still leave a token a word.
TEST(TranscriptText, DecoderTokensAreWordsSilencesOrFillers) {
  using Kind = text::Token::Kind;
  for (const char* silence : {"<s>", "</s>", "<sil>"}) EXPECT_EQ(tokenKind(silence), Kind::silence) << silence;
  for (const char* filler : {"[NOISE]", "++BREATH++", "+NSN+", "<unk>"}) {
    EXPECT_EQ(tokenKind(filler), Kind::filler) << filler;
  }
  for (const char* word : {"he", "read(2)", "a.m.", "'cause", "+", "<", "[x"}) EXPECT_EQ(tokenKind(word), Kind::word) << word;
}

// Only digits inside the final brackets, with text before them, are stripped; a bare "(2)",
// letters, empty brackets or a mixed "2x" leave the token unchanged.
TEST(TranscriptText, OnlyANumberInBracketsAtTheEndMarksAVariant) {
  EXPECT_EQ(text::withoutVariant("read(2)"), "read");
  EXPECT_EQ(text::withoutVariant("the(12)"), "the");
  for (const char* kept : {"(2)", "a(b)", "c()", "d(2x)", "plain"}) EXPECT_EQ(text::withoutVariant(kept), kept);
}

// Each name reduces to its lower-case language before "_", "." or "@", and the portable names "C",
// "C.UTF-8" and "POSIX" fall back to English, as does an empty name.
TEST(Locale, LanguageOfALocaleName) {
  EXPECT_EQ(localeLanguage("en_US.UTF-8"), "en");
  EXPECT_EQ(localeLanguage("en_GB"), "en");
  EXPECT_EQ(localeLanguage("EN"), "en");
  EXPECT_EQ(localeLanguage("de_DE.UTF-8"), "de");
  EXPECT_EQ(localeLanguage("fr_FR@euro"), "fr");
  EXPECT_EQ(localeLanguage("C"), "en");
  EXPECT_EQ(localeLanguage("C.UTF-8"), "en");
  EXPECT_EQ(localeLanguage("POSIX"), "en");
  EXPECT_EQ(localeLanguage(""), "en");
}

// The lambda stands in for getenv over a map, so each step sets a variable of higher priority and
// checks that it now wins; an empty LC_ALL counts as unset, and with nothing set the result is
// empty.
TEST(Locale, LcAllThenLcMessagesThenLang) {
  std::map<std::string, std::string> environment;
  auto lookup = [&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  };
  EXPECT_EQ(messagesLocale(lookup), "");
  environment["LANG"] = "fr_FR.UTF-8";
  EXPECT_EQ(messagesLocale(lookup), "fr_FR.UTF-8");
  environment["LC_MESSAGES"] = "de_DE.UTF-8";
  EXPECT_EQ(messagesLocale(lookup), "de_DE.UTF-8");
  environment["LC_ALL"] = "";  // set but empty: does not count
  EXPECT_EQ(messagesLocale(lookup), "de_DE.UTF-8");
  environment["LC_ALL"] = "en_GB.UTF-8";
  EXPECT_EQ(messagesLocale(lookup), "en_GB.UTF-8");
}

}  // namespace
}  // namespace talvora::platform::pocketsphinx
