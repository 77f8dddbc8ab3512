#include <gtest/gtest.h>

#include "foundation/tzq_ticks.h"

TEST(Ticks, ClockReadingWrapsAt32Bits) {
  // 2^32 ms = 4294967 s + 296 ms.
  struct Case { std::int64_t sec, ns; TTzqTick32 ticks; } cases[] = {
      {0, 0, 0},
      {1, 999999999, 1999},
      {4294967, 295000000, 4294967295u},
      {4294967, 296000000, 0},
      {4294967, 500000000, 204},
      {2 * 4294967LL, 0, 4294966704u},  // second lap: 8589934000 mod 2^32
  };
  for (const auto& c : cases) EXPECT_EQ(TicksFromClock(c.sec, c.ns), c.ticks) << c.sec << " " << c.ns;
}

TEST(Ticks, DifferenceAcrossTheWrapIsElapsedTime) {
  const TTzqTick32 before = TicksFromClock(4294967, 0);          // 296 ms before the wrap
  const TTzqTick32 after = TicksFromClock(4294967, 500000000);   // 204 ms after it
  EXPECT_LT(after, before);
  EXPECT_EQ(TicksDiff(before, after), 500u);
  EXPECT_EQ(TicksDiff(0xFFFFFFFFu - 295, 200), 496u);
  EXPECT_EQ(TicksDiff(after, after), 0u);
}

TEST(Ticks, GetTicksIsMonotonic) {
  TTzqTick32 a = GetTicks();
  TTzqTick32 b = GetTicks();
  // A difference "below zero" would show up as a huge unsigned interval.
  EXPECT_LT(TicksDiff(a, b), 1000u);
}
