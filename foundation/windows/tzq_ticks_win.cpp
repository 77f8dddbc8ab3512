#include <windows.h>

#include "foundation/tzq_ticks.h"

// The system's millisecond tick count since start-up; it wraps after about
// 49.7 days, which the tick arithmetic allows for.
TTzqTick32 GetTicks() { return static_cast<TTzqTick32>(::GetTickCount()); }
