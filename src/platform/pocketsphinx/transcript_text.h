#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "transcription/english_format.h"

namespace talvora::platform::pocketsphinx {

// What a token of a decoder hypothesis is: silence (<s>, </s>, <sil>), a filler or noise
// ([NOISE], ++BREATH++, +NSN+), or a word.
text::Token::Kind tokenKind(std::string_view token);

// The language of a POSIX locale name, lower-case ("en_US.UTF-8" → "en", "de" → "de").
// "C", "POSIX" and an empty name mean the system default, which is US English.
std::string localeLanguage(std::string_view locale);

// The locale that governs messages, as the C library resolves it from the environment:
// LC_ALL, then LC_MESSAGES, then LANG, the first that is set and not empty.
std::string messagesLocale(const std::function<const char*(const char*)>& getenv);

}  // namespace talvora::platform::pocketsphinx
