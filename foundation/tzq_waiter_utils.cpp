/*
 * Checks finite time-outs against the one-day limit and computes what remains of a time-out from
 * tick counts, for wait loops that must keep a deadline.
 */
#include "foundation/tzq_waiter_utils.h"

#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_ticks.h"

void WaiterCheckTimeout(TTzqTick32 aTimeout) {
  // WAITER_INFINITE lies above the limit, so it is excepted before the comparison.
  if (aTimeout != WAITER_INFINITE && aTimeout >= WAITER_TIMEOUT_LIMIT)
    throw EWaiterTooLargeTime(aTimeout);
}

TTzqTick32 WaiterTimeLeft(TTzqTick32 aStart, TTzqTick32 aTimeout, TTzqTick32 aNow) {
  if (aTimeout == WAITER_INFINITE) return WAITER_INFINITE;
  const TTzqTick32 spent = TicksDiff(aStart, aNow);
  return spent >= aTimeout ? 0 : aTimeout - spent;
}

TTzqTick32 WaiterTimeLeft(TTzqTick32 aStart, TTzqTick32 aTimeout) {
  return WaiterTimeLeft(aStart, aTimeout, GetTicks());
}

std::u16string WaiterSysErrorText(int aErrorCode) {
  return SysErrorText(aErrorCode);
}
