// What the table of outputs to lower at a fault keeps of each output, and
// the system's part of lowering it (radio/posix, radio/windows).
#pragma once

#include <string>

struct TKyvFaultOutput {
  enum : int { kNone = 0, kMarker = 1, kPort = 2 };
  int Kind;
  // a marker
  bool Inverted;
  char Path[1024];        // POSIX: the system's bytes, 0-terminated
  wchar_t WidePath[520];  // Windows
  // a port
  int FD;
  unsigned SetBits;
  unsigned ClearBits;
  bool KeepLinesAtClose;
};

// Fills the path fields; false when the name does not fit.
bool FaultOutputPath(const std::u16string& aPath, TKyvFaultOutput& aOut);
// Only calls that are safe in a signal handler.
void LowerMarkerAtFault(const TKyvFaultOutput& aOut);
void LowerPortAtFault(const TKyvFaultOutput& aOut);
void PauseAtFault(int aMs);
