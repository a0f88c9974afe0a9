/*
 * Classifies the tokens of a decoder hypothesis and works out the messages language from the
 * environment's locale variables.
 */
#include "platform/pocketsphinx/transcript_text.h"

#include <cctype>

namespace talvora::platform::pocketsphinx {
namespace {

// The size check keeps one character from serving as both the opening and the closing mark, so a
// lone "+" stays a word.
bool enclosed(std::string_view token, std::string_view open, std::string_view close) {
  return token.size() >= open.size() + close.size() && token.starts_with(open) && token.ends_with(close);
}

}  // namespace

text::Token::Kind tokenKind(std::string_view token) {
  // These exact tokens are tested first because "<s>" would otherwise match the "<"…">" filler
  // test.
  if (token == "<s>" || token == "</s>" || token == "<sil>") return text::Token::Kind::silence;
  if (enclosed(token, "<", ">") || enclosed(token, "[", "]") || enclosed(token, "+", "+")) {
    return text::Token::Kind::filler;
  }
  return text::Token::Kind::word;
}

std::string localeLanguage(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  const size_t end = locale.find_first_of("_.@");
  std::string language(locale.substr(0, end));
  if (language.empty() || language == "C" || language == "POSIX") return "en";
  for (char& c : language) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return language;
}

std::string messagesLocale(const std::function<const char*(const char*)>& getenv) {
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    // An empty value is skipped just like an unset one.
    if (value && *value) return value;
  }
  return "";
}

}  // namespace talvora::platform::pocketsphinx
