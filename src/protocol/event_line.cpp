/*
 * Turns event records into one-line JSON text and turns such lines back into typed events.
 * serialize writes the record's fields in their order: strings go in as they are, and numbers go
 * in as doubles, with floats first passed through their shortest text. It refuses any number that
 * is not finite. parseEventLine trims one carriage return, parses without exceptions and hands the
 * object to decode, which reads the "event" key and checks the keys that kind needs. Any line that
 * fails these checks becomes Unparsed, holding the text as given.
 */
#include "protocol/event_line.h"

#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

namespace talvora::protocol {

namespace {

using nlohmann::json;

// A float widened to double prints with the double's digits (0.4f becomes
// 0.4000000059604645). Going through the float's own shortest round-trip text gives
// the double nearest to what the float means, which prints as the reader expects.
double shortestDouble(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  // If the float cannot be printed, plain widening is the result; from_chars below leaves
  // `widened` untouched should it fail.
  if (ec != std::errc()) return value;
  double widened = value;
  std::from_chars(text, end, widened);
  return widened;
}

std::optional<double> number(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  // Integer JSON numbers pass is_number too, so 3 reads back as 3.0.
  return it->get<double>();
}

std::optional<std::string> text(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<ParsedEvent> decode(const json& object) {
  if (!object.is_object()) return std::nullopt;
  auto name = text(object, key::event);
  if (!name) return std::nullopt;
  if (*name == kind::ready) return Ready{};
  if (*name == kind::level) {
    auto level = number(object, key::level);
    auto elapsed = number(object, key::elapsedSeconds);
    auto silence = number(object, key::silenceSeconds);
    if (!level || !elapsed || !silence) return std::nullopt;
    // The three required values are checked before building; the peak starts empty and is filled
    // only when present as a number.
    Level parsed{static_cast<float>(*level), *elapsed, *silence, std::nullopt};
    // Recorders before the peak was added leave it out; a mistyped one is as good as absent.
    if (auto peak = number(object, key::peakLevel)) parsed.peakLevel = static_cast<float>(*peak);
    return parsed;
  }
  // A missing or non-string message makes the line Unparsed, for warnings and errors alike.
  if (*name == kind::warning || *name == kind::error) {
    auto message = text(object, key::message);
    if (!message) return std::nullopt;
    if (*name == kind::warning) return Warning{std::move(*message)};
    return Error{std::move(*message)};
  }
  if (*name == kind::finished) {
    auto duration = number(object, key::durationSeconds);
    auto transcript = text(object, key::localTranscript);
    if (!duration || !transcript) return std::nullopt;
    return Finished{*duration, std::move(*transcript)};
  }
  // An unknown kind yields none here, and parseEventLine turns that into Unparsed.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> serialize(const Event& event, std::string* failure) {
  json object = json::object();
  for (const auto& [name, value] : event.fields) {
    if (const auto* string = std::get_if<std::string>(&value)) {
      // Assigning by key means a repeated key keeps only its last value.
      object[name] = *string;
      continue;
    }
    double number = std::holds_alternative<float>(value) ? shortestDouble(std::get<float>(value))
                                                         : std::get<double>(value);
    // For example, a NaN level gives "Invalid number value (NaN) for key "level" in JSON write"
    // and no line at all.
    if (!std::isfinite(number)) {
      if (failure) *failure = "Invalid number value (" + std::string(std::isnan(number) ? "NaN" : "infinity") +
                              ") for key \"" + name + "\" in JSON write";
      return std::nullopt;
    }
    object[name] = number;
  }
  // The indent of -1 gives one compact line, and ensure_ascii false leaves valid UTF-8 unescaped.
  std::string line = object.dump(-1, ' ', false, json::error_handler_t::replace);
  line.push_back('\n');
  return line;
}

ParsedEvent parseEventLine(std::string_view line) {
  std::string_view body = line;
  // Only the parsed text loses the carriage return; Unparsed keeps the original line with it.
  if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
  // No exceptions: a malformed line is an ordinary outcome here, not an error.
  json object = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a syntax error shows up as a discarded value rather than a throw.
  if (!object.is_discarded()) {
    if (auto event = decode(object)) return std::move(*event);
  }
  return Unparsed{std::string(line)};
}

const char* kindName(const ParsedEvent& event) {
  struct Names {
    const char* operator()(const Ready&) const { return kind::ready; }
    const char* operator()(const Level&) const { return kind::level; }
    const char* operator()(const Warning&) const { return kind::warning; }
    const char* operator()(const Error&) const { return kind::error; }
    const char* operator()(const Finished&) const { return kind::finished; }
    const char* operator()(const Unparsed&) const { return "unparsed"; }
  };
  return std::visit(Names{}, event);
}

}  // namespace talvora::protocol
