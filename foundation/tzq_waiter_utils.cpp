#include "foundation/tzq_waiter_utils.h"

#include "foundation/tzq_fileutils.h"

void WaiterCheckTimeout(TTzqTick32 aTimeout) {
  if (aTimeout != WAITER_INFINITE && aTimeout >= WAITER_TIMEOUT_LIMIT)
    throw EWaiterTooLargeTime(aTimeout);
}

std::u16string WaiterSysErrorText(int aErrorCode) {
  return SysErrorText(aErrorCode);
}
