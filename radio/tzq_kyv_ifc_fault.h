// The outputs the process holds, kept where the handler of a fault of the
// program itself (a crash, an abort) can lower them before the process ends:
// the handler may use only calls that are safe in a signal handler, so what
// it needs is written down here beforehand, in fixed storage, by the devices
// as they open and close.
#pragma once

#include <string>

// A FILE output's marker: removed at a fault in normal mode, made in INVERTED
// mode. Returns the entry (-1 when the table is full or the name too long).
int FaultOutputsAddMarker(const std::u16string& aPath, bool aInverted);
// A serial port's output wires (add with aEntry -1, else update): at a fault
// aSetBits are raised and aClearBits dropped (the system's modem-line bits on
// POSIX; 1 DTR and 2 RTS on Windows), and with aKeepLinesAtClose the port's
// hang-up on close is switched off once they are, so that the process's end
// does not drop a line that is off while high. Returns the entry (-1 when
// full).
int FaultOutputsSetPort(int aEntry, int aFD, unsigned aSetBits, unsigned aClearBits, bool aKeepLinesAtClose);
// The entry is no longer held (aEntry -1: nothing).
void FaultOutputsRemove(int aEntry);
// Every output held, off: only calls that are safe in a signal handler or an
// exception filter; what fails is left as it is. From then on the devices
// write nothing (OutputsFrozenByFault): the program's other threads run on
// until the process ends, and one of them may be keying a line. The outputs
// are lowered once more after a short pause, for a write that was under way.
void LowerOutputsAtFault();
// True once a fault has lowered the outputs: an output write is refused.
bool OutputsFrozenByFault();
