#include "foundation/tzq_waiter_utils.h"

#include <system_error>

#include "foundation/tzq_charset.h"

void WaiterCheckTimeout(TTzqTick32 aTimeout) {
  if (aTimeout != WAITER_INFINITE && aTimeout >= WAITER_TIMEOUT_LIMIT)
    throw EWaiterTooLargeTime(aTimeout);
}

std::u16string WaiterSysErrorText(int aErrorCode) {
  // std::error_code's message is thread-safe, unlike strerror().
  return FromSystemTextHook(std::error_code(aErrorCode, std::generic_category()).message());
}
