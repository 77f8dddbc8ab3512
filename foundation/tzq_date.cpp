/*
 * Converts between TDateTime day counts and calendar fields, formats fixed-width digit stamps, and
 * parses compact stamps back. Encoding and parsing both go through DaysFromCivil plus
 * kUnixEpochDay and then Combine. Decoding rounds to the millisecond, splits off the day and calls
 * CivilFromDays. Every formatter decodes first through Decode and then writes digits.
 * TryEncodeDateTime and ParseStampA share the range checks of ValidDate and ValidTime.
 */
#include "foundation/tzq_date.h"

#include <cmath>
#include <cstdint>

#include "foundation/tzq_types.h"

namespace {

constexpr int64_t kMSecsPerDay = 86400000;
// 0001-01-01 and 9999-12-31 in days since 1899-12-30.
constexpr int64_t kMinDay = -693593;
constexpr int64_t kMaxDay = 2958465;
// 1970-01-01 in days since 1899-12-30.
constexpr int64_t kUnixEpochDay = 25569;

bool IsLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysInMonth(int y, int m) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; ValidDate's short-circuit order checks the month before this indexes the
  // table.
  return (m == 2 && IsLeapYear(y)) ? 29 : kDays[m - 1];
}

// Proleptic Gregorian calendar <-> day number (days from 1970-01-01).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so January and February belong to the previous year and a leap day
  // falls at the end of the counted year.
  y -= m <= 2;
  // Floor division for negative years, so years before 0 land in the right 400-year era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Inverse of DaysFromCivil: z is in days from 1970-01-01, and y, m and d receive the calendar
// date.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool ValidDate(int y, int m, int d) {
  return y >= 1 && y <= 9999 && m >= 1 && m <= 12 && d >= 1 && d <= DaysInMonth(y, m);
}

bool ValidTime(int h, int mi, int s) { return h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s < 60; }

// The date part plus a non-negative fraction of a day; before 1899-12-30 the
// time of day is counted away from zero, as DecodeDateTime reads it.
TDateTime Combine(int64_t aDay, double aDayFraction) {
  // A negative day subtracts the fraction: day -1 at 06:00 is stored as -1.25, not -0.75.
  return aDay < 0 ? static_cast<double>(aDay) - aDayFraction : static_cast<double>(aDay) + aDayFraction;
}

inline char* PutDigits(char* aDest, int aValue, int aWidth) { return IntToAnsiDigits(aDest, aValue, aWidth); }
inline char16_t* PutDigits(char16_t* aDest, int aValue, int aWidth) {
  return IntToWideDigits(aDest, aValue, aWidth);
}

struct Fields {
  int y, mo, d, h, mi, s, ms;
};

Fields Decode(TDateTime aValue) {
  Fields f{};
  DecodeDateTime(aValue, f.y, f.mo, f.d, f.h, f.mi, f.s, f.ms);
  return f;
}

// Layout: separators after year, month, day, hour, minute, second (0 = none);
// withMs adds the three millisecond digits.
template <typename Str>
Str FormatStamp(TDateTime aValue, const char aSep[6], bool aWithMs) {
  using Ch = typename Str::value_type;
  const Fields f = Decode(aValue);
  // The longest output is 4 + 5×2 digits, 6 separators and 3 millisecond digits, 23 characters in
  // all, which fits in 32.
  Ch buf[32];
  Ch* p = buf;
  const int vals[6] = {f.y, f.mo, f.d, f.h, f.mi, f.s};
  for (int i = 0; i < 6; ++i) {
    p = PutDigits(p, vals[i], i == 0 ? 4 : 2);
    // The separator after the seconds is written only when milliseconds follow it.
    if (aSep[i] && (i < 5 || aWithMs)) *p++ = static_cast<Ch>(aSep[i]);
  }
  if (aWithMs) p = PutDigits(p, f.ms, 3);
  return Str(buf, p);
}

// No separators, so the digits run together.
const char kCompact[6] = {0, 0, 0, 0, 0, 0};
const char kLog[6] = {'-', '-', ' ', ':', ':', '.'};

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool TryEncodeDateTime(int aYear, int aMonth, int aDay, int aHour, int aMinute, int aSecond,
                       int aMSec, TDateTime& aValue) {
  // Everything is validated before aValue is written, so it keeps its old value on failure.
  if (!ValidDate(aYear, aMonth, aDay) || !ValidTime(aHour, aMinute, aSecond) || aMSec < 0 ||
      aMSec > 999)
    return false;
  const int64_t day = DaysFromCivil(aYear, aMonth, aDay) + kUnixEpochDay;
  // For example, 06:00:00.000 gives 21600000 ms, a fraction of 0.25.
  const int64_t ms = ((aHour * 60 + aMinute) * 60 + aSecond) * int64_t(1000) + aMSec;
  aValue = Combine(day, static_cast<double>(ms) / kMSecsPerDay);
  return true;
}

void DecodeDateTime(TDateTime aValue, int& aYear, int& aMonth, int& aDay, int& aHour,
                    int& aMinute, int& aSecond, int& aMSec) {
  aYear = aMonth = aDay = aHour = aMinute = aSecond = aMSec = 0;
  // The coarse range test comes before llround, so huge or infinite values never reach the integer
  // conversion.
  if (!std::isfinite(aValue) || aValue <= double(kMinDay - 1) || aValue >= double(kMaxDay + 1))
    return;
  // Rounding the whole value carries 23:59:59.9996 into the next day.
  const int64_t total = std::llround(aValue * kMSecsPerDay);
  const int64_t day = total / kMSecsPerDay;  // truncates towards zero, as the date part does
  // For a negative total the remainder is negative, and its magnitude is the time of day, as
  // Combine stored it. For example, -1.25 gives day -1 and 21600000 ms, which is 06:00.
  int64_t ms = total % kMSecsPerDay;
  if (ms < 0) ms = -ms;
  // Rounding can carry a value past the first or last valid day; such a value also leaves every
  // field at zero.
  if (day < kMinDay || day > kMaxDay) return;
  CivilFromDays(day - kUnixEpochDay, aYear, aMonth, aDay);
  aMSec = static_cast<int>(ms % 1000);
  ms /= 1000;
  aSecond = static_cast<int>(ms % 60);
  ms /= 60;
  aMinute = static_cast<int>(ms % 60);
  aHour = static_cast<int>(ms / 60);
}

std::u16string DateTimeToStampW(TDateTime aValue) {
  return FormatStamp<std::u16string>(aValue, kCompact, false);
}
std::string DateTimeToStampA(TDateTime aValue) {
  return FormatStamp<std::string>(aValue, kCompact, false);
}
std::u16string DateTimeToStampMsW(TDateTime aValue) {
  return FormatStamp<std::u16string>(aValue, kCompact, true);
}
std::string DateTimeToStampMsA(TDateTime aValue) {
  return FormatStamp<std::string>(aValue, kCompact, true);
}
std::u16string DateTimeToLogStamp(TDateTime aValue) {
  return FormatStamp<std::u16string>(aValue, kLog, true);
}

void ParseStampA(const char* aBytes, int aCount, TDateTime& aDateTime, int& aErrorPos) {
  // Both outputs are reset first, so every early return leaves aDateTime at 0.
  aDateTime = 0;
  aErrorPos = 0;
  // Null or negative input is parsed as empty, which fails at the year with position 1.
  if (aBytes == nullptr || aCount < 0) aCount = 0;
  static const int kWidths[6] = {4, 2, 2, 2, 2, 2};
  int vals[6];
  int starts[6];  // 0-based position of each field's first byte
  int pos = 0;
  for (int f = 0; f < 6; ++f) {
    while (pos < aCount && !IsDigit(aBytes[pos])) ++pos;
    // Records the first digit after any skipped separators, so errors point there.
    starts[f] = pos;
    int v = 0;
    for (int k = 0; k < kWidths[f]; ++k) {
      // A field cut short reports its first digit, not the offending byte; for example, a
      // one-digit month followed by '-' reports the month's start.
      if (pos >= aCount || !IsDigit(aBytes[pos])) {
        aErrorPos = starts[f] + 1;
        return;
      }
      v = v * 10 + (aBytes[pos++] - '0');
    }
    vals[f] = v;
  }

  while (pos < aCount && !IsDigit(aBytes[pos])) ++pos;
  int64_t frac = 0;
  int fracDigits = 0;
  for (; pos < aCount && IsDigit(aBytes[pos]); ++pos) {
    // Digits after the twelfth are consumed but ignored, which keeps frac within range.
    if (fracDigits < 12) {
      frac = frac * 10 + (aBytes[pos] - '0');
      ++fracDigits;
    }
  }
  while (pos < aCount && !IsDigit(aBytes[pos])) ++pos;
  // Anything other than separators after the fraction, such as a second digit group, is an error
  // at that byte.
  if (pos < aCount) {
    aErrorPos = pos + 1;
    return;
  }

  // A bad date points at the year's first digit, and a bad time at the hour's first digit.
  if (!ValidDate(vals[0], vals[1], vals[2])) {
    aErrorPos = starts[0] + 1;
    return;
  }
  if (!ValidTime(vals[3], vals[4], vals[5])) {
    aErrorPos = starts[3] + 1;
    return;
  }
  const int64_t day = DaysFromCivil(vals[0], vals[1], vals[2]) + kUnixEpochDay;
  double seconds = (vals[3] * 60 + vals[4]) * 60 + vals[5];
  // For example, fraction digits "5" give 0.5 s, and "250" give 0.25 s.
  if (fracDigits > 0) seconds += static_cast<double>(frac) / std::pow(10.0, fracDigits);
  aDateTime = Combine(day, seconds / 86400.0);
}

bool TryStampToDateTimeA(const std::string& aStamp, TDateTime& aDateTime) {
  if (aStamp.empty()) return false;
  int errorPos = 0;
  TDateTime value;
  ParseStampA(aStamp.data(), static_cast<int>(aStamp.size()), value, errorPos);
  // aDateTime is written only on success.
  if (errorPos != 0) return false;
  aDateTime = value;
  return true;
}
