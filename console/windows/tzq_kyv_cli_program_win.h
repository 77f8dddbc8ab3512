// The console control events of the Windows program.
#pragma once

#include <windows.h>

// "CTRL-C", "BREAK", "CLOSE", "LOGOFF" or "SHUTDOWN"; null for an event the
// program leaves alone.
const char16_t* ConsoleControlCause(DWORD aType);

// The handler installed with SetConsoleCtrlHandler: it only records the
// event and wakes the program's stop thread; true for every event. For the
// events after which the system ends the process as soon as the handler
// returns (close, logoff, shutdown) it returns only when the program has
// ended: the engine can still unkey the transmitter and close its files.
BOOL WINAPI ConsoleCtrlHandler(DWORD aType);
