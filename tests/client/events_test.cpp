/*
 * Checks that parseEventLine turns one line of recorder output into the matching Event
 * alternative, and that kindName names it. The first test shows which inputs are accepted: keys in
 * any order, unknown keys, integer or exponent numbers, an optional peakLevel, JSON escapes and a
 * trailing carriage return. The second shows that any other line becomes Unparsed and keeps the
 * text unchanged.
 */
#include <gtest/gtest.h>

#include "client/events.h"

namespace talvora::client {
namespace {

TEST(EventLine, ReadsEveryKindWhateverTheKeyOrderAndNumberForm) {
  EXPECT_TRUE(std::holds_alternative<Ready>(parseEventLine(R"({"event":"ready"})")));

  // Key order and the unknown "extra" array do not matter, and the integer 3 is read into a double
  // field.
  auto level = std::get<Level>(
      parseEventLine(R"({"silenceSeconds":1.25,"level":0.5,"elapsedSeconds":3,"event":"level","extra":[1]})"));
  EXPECT_FLOAT_EQ(level.level, 0.5f);
  EXPECT_DOUBLE_EQ(level.elapsedSeconds, 3);
  EXPECT_DOUBLE_EQ(level.silenceSeconds, 1.25);
  // A level line without peakLevel still parses and leaves the optional empty.
  EXPECT_FALSE(level.peakLevel.has_value()) << "a recorder that predates the peak";
  EXPECT_FLOAT_EQ(std::get<Level>(parseEventLine(
                                      R"({"event":"level","level":1,"elapsedSeconds":3,"silenceSeconds":0,"peakLevel":1})"))
                      .peakLevel.value_or(0),
                  1.0f);

  EXPECT_EQ(std::get<Warning>(parseEventLine(R"({"message":"Microphone input stopped: gone","event":"warning"})"))
                .message,
            "Microphone input stopped: gone");
  EXPECT_EQ(std::get<Error>(parseEventLine("{\"event\":\"error\",\"message\":\"caf\\u00e9 \\\"x\\\"\"}\r")).message,
            "caf\xc3\xa9 \"x\"");

  auto finished =
      std::get<Finished>(parseEventLine(R"({"localTranscript":"hello world","event":"finished","durationSeconds":2.5e0})"));
  // Exponent form 2.5e0 is read as 2.5.
  EXPECT_DOUBLE_EQ(finished.durationSeconds, 2.5);
  EXPECT_EQ(finished.localTranscript, "hello world");
  EXPECT_STREQ(kindName(Event{finished}), "finished");
}

TEST(EventLine, AnythingElseIsUnparsedAndKeptVerbatim) {
  // Only a wrong field type or one missing required key is enough to make a line Unparsed.
  for (const char* line : {
           "",
           "Audio event serialization failed: x",
           R"({"event":"ready")",                                     // cut short
           R"(["event","ready"])",                                    // not an object
           R"({"kind":"ready"})",                                     // no event key
           R"({"event":7})",                                          // event not a string
           R"({"event":"paused"})",                                   // a kind we do not know
           R"({"event":"level","level":"0.5","elapsedSeconds":1,"silenceSeconds":0})",  // string number
           R"({"event":"level","level":0.5,"silenceSeconds":0})",    // key missing
           R"({"event":"warning","message":null})",
           R"({"event":"finished","durationSeconds":1})",            // no transcript
           R"({"event":"finished","durationSeconds":"1","localTranscript":""})",
       }) {
    Event event = parseEventLine(line);
    ASSERT_TRUE(std::holds_alternative<Unparsed>(event)) << line << " parsed as " << kindName(event);
    // The line is kept byte for byte, so the caller can show exactly what the recorder printed.
    EXPECT_EQ(std::get<Unparsed>(event).line, line);
  }
}

}  // namespace
}  // namespace talvora::client
