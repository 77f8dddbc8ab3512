#include "foundation/tzq_ticks.h"

#include <time.h>

TTzqTick32 TicksFromClock(std::int64_t aSeconds, std::int64_t aNanoseconds) {
  const auto sec = static_cast<TTzqTick32>(static_cast<std::uint64_t>(aSeconds));
  const auto ms = static_cast<TTzqTick32>(static_cast<std::uint64_t>(aNanoseconds) / 1000000u);
  return static_cast<TTzqTick32>(sec * 1000u + ms);
}

TTzqTick32 GetTicks() {
  struct timespec ts;
  // The monotonic clock cannot fail with a valid clock id and buffer.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return TicksFromClock(ts.tv_sec, ts.tv_nsec);
}
