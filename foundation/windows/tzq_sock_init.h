// The Windows socket library (Winsock 2.2) is started when the program
// starts and cleaned up when it ends, by a static object of this unit.
#pragma once

// Every user of sockets calls this at its own start: it starts nothing by
// itself but ties this unit into the program, so that the library is
// started before any socket exists.
void UseSocketLibrary();
