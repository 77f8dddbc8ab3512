// The program's single millisecond clock. Its body is platform code.
#pragma once

#include <cstdint>

#include "foundation/tzq_types.h"

TTzqTick32 GetTicks();

// The clock reading as ticks: seconds * 1000 + nanoseconds / 1000000 in 32-bit
// unsigned arithmetic, so it wraps every 2^32 ms like the tick count of other
// systems. Separate from GetTicks so that the wrap can be tested.
TTzqTick32 TicksFromClock(std::int64_t aSeconds, std::int64_t aNanoseconds);
