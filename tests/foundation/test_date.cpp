/*
 * Tests conversion between calendar fields, TDateTime day numbers and fixed-width text stamps.
 * TDateTime counts days as a double: the whole part is the date, with 0.0 at 1899-12-30, and the
 * fraction is the time of day. Stamps are written with digits only, or in a readable log form, to
 * the millisecond. Values that cannot be written give zero fields. Parsing accepts digit groups
 * split by any separators and reports the 1-based position of the first bad byte.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "foundation/tzq_date.h"

namespace {

TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms) {
  // The -1e9 start makes a failed encode show up as a wildly wrong value as well as a failed
  // expectation.
  TDateTime v = -1e9;
  EXPECT_TRUE(TryEncodeDateTime(y, mo, d, h, mi, s, ms, v));
  return v;
}

constexpr double kSecond = 1.0 / 86400.0;
constexpr double kTolerance = 1e-6 * kSecond;  // a microsecond, in days

}  // namespace

TEST(DateStamp, WritesFixedWidthStamps) {
  const TDateTime t = At(2024, 3, 5, 7, 8, 9, 45);
  EXPECT_EQ(DateTimeToLogStamp(t), u"2024-03-05 07:08:09.045");
  EXPECT_EQ(DateTimeToStampMsA(t), "20240305070809045");
  EXPECT_EQ(DateTimeToStampMsW(t), u"20240305070809045");
  EXPECT_EQ(DateTimeToStampA(t), "20240305070809");
  EXPECT_EQ(DateTimeToStampW(t), u"20240305070809");

  struct Case {
    TDateTime value;
    const char* stampMs;
  } cases[] = {
      {At(1, 1, 1, 0, 0, 0, 0), "00010101000000000"},
      {At(9999, 12, 31, 23, 59, 59, 999), "99991231235959999"},
      {At(2024, 2, 29, 12, 0, 0, 1), "20240229120000001"},
      {0.0, "18991230000000000"},
      {-1.25, "18991229060000000"},  // before the epoch the fraction still runs forwards
      {At(2023, 12, 31, 23, 59, 59, 999) + 0.6 / 86400000.0, "20240101000000000"},  // rounds up
  };
  // Writing rounds to the nearest millisecond: 0.6 ms past 23:59:59.999 rounds up into the next
  // day and year.
  for (const auto& c : cases) EXPECT_EQ(DateTimeToStampMsA(c.value), c.stampMs) << c.value;
}

TEST(DateStamp, EncodeAndDecodeCalendar) {
  // 2024-03-05 is 45356 whole days after the 1899-12-30 epoch, and 0001-01-01 is 693593 days
  // before it.
  EXPECT_EQ(At(2024, 3, 5, 0, 0, 0, 0), 45356.0);
  EXPECT_EQ(At(1, 1, 1, 0, 0, 0, 0), -693593.0);
  EXPECT_EQ(At(1899, 12, 29, 6, 0, 0, 0), -1.25);
  struct Bad {
    int y, mo, d, h, mi, s, ms;
  } bad[] = {{2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {0, 1, 1, 0, 0, 0, 0},
             {10000, 1, 1, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0}, {2024, 4, 31, 0, 0, 0, 0},
             {2024, 1, 0, 0, 0, 0, 0},  {2024, 1, 1, 24, 0, 0, 0}, {2024, 1, 1, 0, 60, 0, 0},
             {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1000}, {2024, 1, 1, -1, 0, 0, 0}};
  // Out-of-range years, months, days and time fields, as well as a 29 February in a year that is
  // not leap, are rejected. The output keeps its old value.
  for (const auto& b : bad) {
    TDateTime v = 7;
    EXPECT_FALSE(TryEncodeDateTime(b.y, b.mo, b.d, b.h, b.mi, b.s, b.ms, v)) << b.y << "-" << b.mo << "-" << b.d;
    EXPECT_EQ(v, 7);
  }
  TDateTime leap;
  // 2000 is a leap year, unlike 1900.
  EXPECT_TRUE(TryEncodeDateTime(2000, 2, 29, 0, 0, 0, 0, leap));
}

TEST(DateStamp, UnrepresentableValuesWriteZeros) {
  for (double v : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), 1e300, -1e300, 2958466.0, -693594.5}) {
    EXPECT_EQ(DateTimeToStampMsA(v), "00000000000000000") << v;
    EXPECT_EQ(DateTimeToLogStamp(v), u"0000-00-00 00:00:00.000") << v;
  }
}

// Each case is compared with 2024-03-05 07:08:09 plus a number of seconds, within a microsecond.
TEST(DateStamp, TryStampToDateTime) {
  const TDateTime base = At(2024, 3, 5, 7, 8, 9, 0);
  struct Case {
    std::string text;
    bool ok;
    double plusSeconds;
  } cases[] = {
      {"20240305070809", true, 0},
      {"2024-03-05 07:08:09.5", true, 0.5},
      {"2024-03-05 07:08:09.045", true, 0.045},
      {"20240305070809045", true, 0.045},     // the ms stamp reads back
      {"20240305070809 1", true, 0.1},        // a fraction after any separator
      {"20240305070809.1234567890129", true, 0.123456789012},  // beyond 12 digits skipped
      {"x2024/03/05T07h08m09s ", true, 0},
      {"20240305070809 1 2", false, 0},
      {"2024030507080", false, 0},
      {"20241305070809", false, 0},
      {"20240230070809", false, 0},
      {"20240305240809", false, 0},
      {"20240305076009", false, 0},
      {"20240305070860", false, 0},
      {"", false, 0},
      {"abc", false, 0},
  };
  for (const auto& c : cases) {
    TDateTime v = 123;
    // Failures leave the output at 123. A 17-digit stamp reads its last three digits as
    // milliseconds, and junk around the fields is skipped.
    EXPECT_EQ(TryStampToDateTimeA(c.text, v), c.ok) << c.text;
    if (c.ok)
      EXPECT_NEAR(v, base + c.plusSeconds * kSecond, kTolerance) << c.text;
    else
      EXPECT_EQ(v, 123) << c.text;
  }
}

TEST(DateStamp, ParseStampErrorPositions) {
  struct Case {
    std::string text;
    int errorPos;
  } cases[] = {
      {"20240305070809", 0},
      {"2024030507080", 13},       // last field short: its first byte
      {"2024-03-05 07:08:0", 18},
      {"20241305070809", 1},       // bad date: the year's first byte
      {"..20240230070809", 3},
      {"2024-03-05 24:08:09", 12},  // bad time: the hour's first byte
      {"20240305070809 1 2", 18},  // a digit after the fraction
      {"20240305070809.5x7", 18},
      {"", 1},
      {"abc", 4},
      {"2024 03", 8},
  };
  for (const auto& c : cases) {
    TDateTime v = 5;
    int pos = -1;
    // pos is 0 on success. Otherwise it is the 1-based position of the first byte of the failing
    // field, or the length plus one when the input ends before a field: "abc" gives 4.
    ParseStampA(c.text.data(), static_cast<int>(c.text.size()), v, pos);
    EXPECT_EQ(pos, c.errorPos) << c.text;
  }
  // The count bounds the parse: bytes after it are never read.
  const char buf[] = "20240305070809999";
  TDateTime v;
  int pos = -1;
  ParseStampA(buf, 14, v, pos);
  EXPECT_EQ(pos, 0);
  EXPECT_NEAR(v, At(2024, 3, 5, 7, 8, 9, 0), kTolerance);
  ParseStampA(nullptr, 0, v, pos);
  EXPECT_EQ(pos, 1);
  // A negative count is treated as empty input, which fails at position 1.
  ParseStampA(buf, -5, v, pos);
  EXPECT_EQ(pos, 1);
}

TEST(DateStamp, StampRoundTrip) {
  for (int ms : {0, 1, 499, 500, 999}) {
    const TDateTime t = At(2031, 7, 19, 23, 59, 58, ms);
    TDateTime back;
    ASSERT_TRUE(TryStampToDateTimeA(DateTimeToStampMsA(t), back));
    // The ms stamp round trips exactly, even at 499 and 500 ms, where rounding would show.
    EXPECT_EQ(DateTimeToStampMsA(back), DateTimeToStampMsA(t));
    std::u16string log = DateTimeToLogStamp(t);
    ASSERT_TRUE(TryStampToDateTimeA(std::string(log.begin(), log.end()), back));
    // The log stamp only has to come back within a microsecond.
    EXPECT_NEAR(back, t, kTolerance);
  }
}
