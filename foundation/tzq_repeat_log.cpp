/*
 * Each distinct failure text gets an entry holding the tick of its last written line and a count
 * of repeats since then. Failure either counts a repeat or writes a line and resets the entry.
 * Success and Flush write the counts still pending. f_LastLineFailure records whether the last
 * written line was a failure, so Success reports only once after failures.
 */
#include "foundation/tzq_repeat_log.h"

#include <algorithm>
#include <string>

std::u16string TTzqRepeatLog::RepeatedLine(const TEntry& aEntry, int64_t aCount) {
  const std::string n = std::to_string(aCount);
  return aEntry.Text + u" (repeated " + std::u16string(n.begin(), n.end()) + (aCount == 1 ? u" time)" : u" times)");
}

void TTzqRepeatLog::Failure(const std::u16string& aText, TTzqTick32 aNow, const TLogLine& aLog) {
  auto it = std::find_if(f_Entries.begin(), f_Entries.end(),
                         [&](const TEntry& e) { return e.Text == aText; });
  // Inside the interval the failure is only counted, with no output.
  if (it != f_Entries.end() && TicksDiff(it->LastLine, aNow) < f_Interval) {
    ++it->Repeats;
    return;
  }
  std::u16string line = aText;
  if (it != f_Entries.end()) {
    // Repeats counts earlier hits and this one is added: 3 pending gives "text (repeated 4
    // times)".
    if (it->Repeats > 0) line = RepeatedLine(*it, it->Repeats + 1);
  } else {
    if (f_Entries.size() >= kMaxTexts) {
      // The comparator inverts the order, so min_element finds the entry with the largest tick
      // difference, the one written longest ago.
      auto oldest = std::min_element(f_Entries.begin(), f_Entries.end(), [&](const TEntry& a, const TEntry& b) {
        return TicksDiff(a.LastLine, aNow) > TicksDiff(b.LastLine, aNow);
      });
      // The evicted text's pending repeats are written before it is dropped, so they are not lost.
      if (oldest->Repeats > 0 && aLog) aLog(RepeatedLine(*oldest, oldest->Repeats));
      f_Entries.erase(oldest);
    }
    f_Entries.push_back(TEntry{aText, aNow, 0});
    // Needed because erase and push_back invalidate the iterator found earlier.
    it = f_Entries.end() - 1;
  }
  it->LastLine = aNow;
  it->Repeats = 0;
  f_LastLineFailure = true;
  if (aLog) aLog(line);
}

bool TTzqRepeatLog::Success(TTzqTick32 aNow, const TLogLine& aLog) {
  if (!f_LastLineFailure) return false;
  Flush(aNow, aLog);
  // Cleared after Flush, which sets the flag again whenever it writes a line.
  f_LastLineFailure = false;
  return true;
}

void TTzqRepeatLog::Flush(TTzqTick32 aNow, const TLogLine& aLog) {
  for (TEntry& e : f_Entries) {
    if (e.Repeats == 0) continue;
    const int64_t n = e.Repeats;
    e.Repeats = 0;
    e.LastLine = aNow;
    f_LastLineFailure = true;
    if (aLog) aLog(RepeatedLine(e, n));
  }
}

int64_t TTzqRepeatLog::Unreported() const {
  int64_t n = 0;
  for (const TEntry& e : f_Entries) n += e.Repeats;
  return n;
}
