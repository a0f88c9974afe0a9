#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "events/emit.h"
#include "events/output_writer.h"
#include "protocol/event_line.h"

namespace talvora::protocol {
namespace {

nlohmann::json parseLine(const Event& event) {
  std::string failure;
  auto line = serialize(event, &failure);
  EXPECT_TRUE(line.has_value()) << failure;
  if (!line) return {};
  EXPECT_EQ(line->back(), '\n');
  EXPECT_EQ(line->find('\n'), line->size() - 1) << "one record, one line";
  return nlohmann::json::parse(*line);
}

TEST(EventLine, ReadyIsAnObjectWithTheEventKeyOnly) {
  auto json = parseLine(readyEvent());
  EXPECT_EQ(json, nlohmann::json({{"event", "ready"}}));
}

TEST(EventLine, FloatsUseTheirOwnShortestDigits) {
  std::string failure;
  auto line = *serialize(levelEvent(0.05f * 8, 1.25, 0.1, 0.3f), &failure);
  EXPECT_NE(line.find("\"level\":0.4"), std::string::npos) << line;
  EXPECT_EQ(line.find("0.4000000"), std::string::npos) << line;
  auto json = nlohmann::json::parse(line);
  EXPECT_EQ(json["level"].get<float>(), 0.4f);
  EXPECT_EQ(json["elapsedSeconds"].get<double>(), 1.25);
  EXPECT_NE(line.find("\"peakLevel\":0.3,"), std::string::npos) << "the peak is a float too: " << line;
  // Doubles keep full precision.
  auto precise = parseLine(finishedEvent(0.1 + 0.2, ""));
  EXPECT_EQ(precise["durationSeconds"].get<double>(), 0.1 + 0.2);
}

TEST(EventLine, AwkwardTextRoundTripsAndInvalidUtf8IsReplaced) {
  std::string awkward = "quote \" backslash \\ newline \n tab \t bell \a nul";
  awkward.push_back('\0');
  awkward += " é 🎙";
  EXPECT_EQ(parseLine(errorEvent(awkward))["message"].get<std::string>(), awkward);
  auto replaced = parseLine(warningEvent(std::string("bad \xff\xfe byte")))["message"].get<std::string>();
  EXPECT_EQ(replaced, "bad \xEF\xBF\xBD\xEF\xBF\xBD byte");
}

TEST(EventLine, NonFiniteNumbersFailSerialization) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    std::string failure;
    EXPECT_FALSE(serialize(finishedEvent(bad, ""), &failure).has_value());
    EXPECT_FALSE(failure.empty());
  }
  std::string failure;
  EXPECT_FALSE(serialize(levelEvent(std::nanf(""), 0, 0, 0), &failure).has_value());
}

TEST(EventLineDeathTest, SerializationFailureEndsTheProcessWithOneStderrLine) {
  EXPECT_EXIT(events::emit(finishedEvent(std::nan(""), "")), ::testing::ExitedWithCode(1),
              "^Audio event serialization failed: .+\n$");
}

// A reader that stops reading: the writer takes everything without waiting, keeps every
// line but the meter readings that a newer one overtook, in order and whole, and writes
// it all once the reader is back.
TEST(OutputWriter, AStalledReaderHoldsUpNothingAndLosesOnlyOvertakenLevels) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  // One page: a few dozen lines fill it.
  ASSERT_GT(::fcntl(ends[1], F_SETPIPE_SZ, 4096), 0);
  constexpr int kLevels = 2000;
  std::vector<std::string> kept;
  {
    events::OutputWriter writer(ends[1]);
    auto post = [&](const Event& event, bool level) {
      std::string failure;
      std::string line = *serialize(event, &failure);
      if (!level) kept.push_back(line);
      writer.post(std::move(line), level);
    };
    post(readyEvent(), false);
    for (int i = 0; i < kLevels; ++i) {
      post(levelEvent(0.5f, i * 0.1, 0, 0.5f), true);
      // A long line, past the pipe's atomic size, must still come out whole.
      if (i == kLevels / 2) post(warningEvent(std::string(10000, 'w')), false);
    }
    post(levelEvent(0.25f, kLevels * 0.1, 0, 0.25f), true);
    post(finishedEvent(kLevels * 0.1, "all of it"), false);
    // Every post has returned while nothing reads: now the reader comes back, and the
    // writer's end goes only once everything is out.
    std::thread reader([&] {
      std::string all;
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(ends[0], buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(got));
      std::istringstream lines(all);
      std::string line;
      std::vector<std::string> others;
      std::vector<double> levels;
      while (std::getline(lines, line)) {
        auto json = nlohmann::json::parse(line);  // whole lines only
        if (json["event"] == "level") {
          levels.push_back(json["elapsedSeconds"].get<double>());
        } else {
          others.push_back(line + "\n");
        }
      }
      EXPECT_EQ(others, kept);
      // Readings in order, the newest among them, and most of the rest overtaken.
      ASSERT_FALSE(levels.empty());
      EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
      EXPECT_EQ(levels.back(), kLevels * 0.1);
      EXPECT_LT(levels.size(), static_cast<size_t>(kLevels / 4));
    });
    writer.drain();
    // Everything is out: the reader sees the end, and the idle writer's destructor only
    // ends its thread.
    ::close(ends[1]);
    reader.join();
  }
  ::close(ends[0]);
}

}  // namespace
}  // namespace talvora::protocol
