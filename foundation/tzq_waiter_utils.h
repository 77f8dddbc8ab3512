#pragma once

#include <string>

#include "foundation/tzq_types.h"
#include "foundation/tzq_waiter_types.h"

// A time-out of this value waits without limit.
constexpr TTzqTick32 WAITER_INFINITE = 0xFFFFFFFFu;
// Every finite time-out must stay below one day.
constexpr TTzqTick32 WAITER_TIMEOUT_LIMIT = 86400000u;

// Raises EWaiterTooLargeTime for a finite time-out of a day or more.
void WaiterCheckTimeout(TTzqTick32 aTimeout);

// What is left of aTimeout, started at tick aStart, at tick aNow: the next
// wait of a loop that must end by the deadline. A caller that is late gets 0,
// never the wrapped difference (1 ms late would be 0xFFFFFFFF, an unlimited
// wait); WAITER_INFINITE stays unlimited. Ticks may wrap between aStart and
// aNow.
TTzqTick32 WaiterTimeLeft(TTzqTick32 aStart, TTzqTick32 aTimeout, TTzqTick32 aNow);
// The same, measured now.
TTzqTick32 WaiterTimeLeft(TTzqTick32 aStart, TTzqTick32 aTimeout);

// The system's text for an error number, as waiter exceptions carry it.
std::u16string WaiterSysErrorText(int aErrorCode);
