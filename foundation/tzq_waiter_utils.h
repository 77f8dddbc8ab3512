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

// The system's text for an error number, as waiter exceptions carry it.
std::u16string WaiterSysErrorText(int aErrorCode);
