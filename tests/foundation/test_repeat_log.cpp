#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tzq_repeat_log.h"

namespace {

std::string N(const std::u16string& s) { return std::string(s.begin(), s.end()); }

// One event of a retry loop: a failure with its text, or a success ("").
struct Event {
  TTzqTick32 Tick;
  std::u16string Failure;
};

// Runs the events through one log; the lines written, a success the caller
// is to report shown as "OK".
std::vector<std::string> Lines(const std::vector<Event>& aEvents) {
  TTzqRepeatLog log;
  std::vector<std::string> lines;
  const TTzqRepeatLog::TLogLine write = [&](const std::u16string& l) { lines.push_back(N(l)); };
  for (const Event& e : aEvents) {
    if (!e.Failure.empty())
      log.Failure(e.Failure, e.Tick, write);
    else if (log.Success(e.Tick, write))
      lines.push_back("OK");
  }
  return lines;
}

// A failure every aStep ms from aFrom up to aTo inclusive.
void Fail(std::vector<Event>& aEvents, const std::u16string& aText, TTzqTick32 aFrom, TTzqTick32 aTo,
          TTzqTick32 aStep) {
  for (TTzqTick32 t = aFrom; t <= aTo; t += aStep) aEvents.push_back({t, aText});
}

}  // namespace

// A port that stays missing, tried every 3 s for 75 s, then opens.
TEST(RepeatLog, SteadyFailureOnceAMinuteThenTheSuccess) {
  std::vector<Event> ev;
  Fail(ev, u"OPEN DEVICE: x", 0, 72000, 3000);
  ev.push_back({75000, u""});
  ev.push_back({78000, u""});  // already reported
  EXPECT_EQ(Lines(ev), (std::vector<std::string>{"OPEN DEVICE: x", "OPEN DEVICE: x (repeated 20 times)",
                                                "OPEN DEVICE: x (repeated 4 times)", "OK"}));
}

// Fails and recovers every 3 s: the failure and the recovery once a minute.
TEST(RepeatLog, FlappingLoopWritesTwoLinesAMinute) {
  std::vector<Event> ev;
  for (TTzqTick32 t = 0; t <= 120000; t += 3000) {
    ev.push_back({t, u"ping failed"});
    ev.push_back({t + 1, u""});
  }
  EXPECT_EQ(Lines(ev), (std::vector<std::string>{"ping failed", "OK", "ping failed (repeated 20 times)", "OK",
                                                "ping failed (repeated 20 times)", "OK"}));
}

TEST(RepeatLog, TextsAreCountedApartAndNothingBeforeAFailureIsReported) {
  std::vector<Event> ev{{0, u""}, {10, u"A"}, {20, u"B"}, {30, u"A"}, {40, u"B"}, {50, u"B"}, {60019, u"B"},
                        {60020, u"B"}, {60030, u"A"}, {60040, u""}};
  EXPECT_EQ(Lines(ev), (std::vector<std::string>{"A", "B", "B (repeated 4 times)", "A (repeated 2 times)", "OK"}));
}

TEST(RepeatLog, IntervalHoldsAcrossTheWrapOfTheTickCount) {
  const TTzqTick32 start = 0xFFFFFFFFu - 1000;
  std::vector<Event> ev{{start, u"E"}, {start + 30000, u"E"}, {start + 59999, u"E"}, {start + 60000, u"E"}};
  EXPECT_EQ(Lines(ev), (std::vector<std::string>{"E", "E (repeated 3 times)"}));
}

// Only a few texts are remembered: the oldest is forgotten, its unreported
// repeats written first, so no count is lost silently.
TEST(RepeatLog, ForgottenTextReportsItsRepeats) {
  std::vector<Event> ev{{0, u"t0"}, {1, u"t0"}};
  for (TTzqTick32 i = 1; i < TTzqRepeatLog::kMaxTexts; ++i)
    ev.push_back({10 * i, u"t" + std::u16string(1, char16_t(u'0' + i))});
  ev.push_back({500, u"new"});
  ev.push_back({600, u"t0"});  // forgotten: written again at once
  const std::vector<std::string> lines = Lines(ev);
  ASSERT_EQ(lines.size(), TTzqRepeatLog::kMaxTexts + 3);
  EXPECT_EQ(lines[TTzqRepeatLog::kMaxTexts], "t0 (repeated 1 time)");
  EXPECT_EQ(lines[TTzqRepeatLog::kMaxTexts + 1], "new");
  EXPECT_EQ(lines.back(), "t0");
}

// A loop that gives up (the device cannot be opened again) tells the count
// at once; the success after it is reported.
TEST(RepeatLog, FlushWritesTheCountNow) {
  TTzqRepeatLog log;
  std::vector<std::string> lines;
  const TTzqRepeatLog::TLogLine write = [&](const std::u16string& l) { lines.push_back(N(l)); };
  log.Failure(u"E", 0, write);
  EXPECT_TRUE(log.Success(10, write));
  log.Failure(u"E", 20, write);
  log.Failure(u"E", 30, write);
  EXPECT_EQ(log.Unreported(), 2);
  log.Flush(40, write);
  log.Flush(50, write);  // nothing left
  EXPECT_EQ(log.Unreported(), 0);
  EXPECT_TRUE(log.FailureReported());
  EXPECT_TRUE(log.Success(60, write));
  EXPECT_EQ(lines, (std::vector<std::string>{"E", "E (repeated 2 times)"}));
}
