// Keeps a retry loop that fails the same way each time (a radio port that
// will not open, reopened every 3 s; a sound card that opens but fails every
// read) from writing tens of thousands of lines a day on an unattended
// gateway.
//
// A failure text is written the first time it comes; while the same text
// keeps coming it is only counted, and at most once per interval a line says
// how often it repeated. The first success after written failures is for the
// caller to write; the repeats not reported yet are written just before it.
// A loop that fails and recovers at once, over and over, writes the failure
// and the success once per interval.
//
// Not thread-safe: one loop, one thread. The clock is the caller's (ticks
// passed in), so the intervals can be tested without waiting.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/tzq_types.h"

class TTzqRepeatLog {
 public:
  using TLogLine = std::function<void(const std::u16string& aLine)>;
  static constexpr TTzqTick32 kDefaultInterval = 60000;
  // Distinct failure texts remembered at once; the oldest is forgotten first.
  static constexpr size_t kMaxTexts = 8;

  explicit TTzqRepeatLog(TTzqTick32 aInterval = kDefaultInterval) : f_Interval(aInterval) {}

  // A failure with aText at aNow: writes through aLog the text itself, or,
  // once the interval since its last line has passed, the text followed by
  // " (repeated N times)" where N counts it since that line; or nothing.
  void Failure(const std::u16string& aText, TTzqTick32 aNow, const TLogLine& aLog);

  // A success at aNow. True when the last line written was a failure: the
  // caller writes its success line then. The repeats not reported yet go
  // through aLog first. False otherwise (nothing failed, or the success after
  // the last failure line was reported already).
  bool Success(TTzqTick32 aNow, const TLogLine& aLog);

  // Writes the repeats not reported yet now (the loop gave up: no later
  // failure or success would carry them).
  void Flush(TTzqTick32 aNow, const TLogLine& aLog);

  // The last line written was a failure: the next Success reports.
  bool FailureReported() const { return f_LastLineFailure; }
  // Repeats counted and not written yet, over every text.
  int64_t Unreported() const;

 private:
  struct TEntry {
    std::u16string Text;
    TTzqTick32 LastLine = 0;
    int64_t Repeats = 0;  // since LastLine
  };

  static std::u16string RepeatedLine(const TEntry& aEntry, int64_t aCount);

  const TTzqTick32 f_Interval;
  std::vector<TEntry> f_Entries;
  bool f_LastLineFailure = false;
};
