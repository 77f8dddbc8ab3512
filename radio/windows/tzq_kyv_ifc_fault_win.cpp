// Lowering at a fault on Windows (from the unhandled-exception filter):
// DeleteFileW, CreateFileW and EscapeCommFunction.
#include <windows.h>

#include <cstring>

#include "radio/tzq_kyv_ifc_fault_os.h"

bool FaultOutputPath(const std::u16string& aPath, TKyvFaultOutput& aOut) {
  // Refuses an empty name and any name of 520 or more units, which leaves room for the terminating
  // zero; the char16_t units are copied as wchar_t, both two bytes on Windows.
  if (aPath.empty() || aPath.size() >= sizeof aOut.WidePath / sizeof aOut.WidePath[0]) return false;
  std::memcpy(aOut.WidePath, aPath.c_str(), (aPath.size() + 1) * sizeof(wchar_t));
  return true;
}

void LowerMarkerAtFault(const TKyvFaultOutput& aOut) {
  if (!aOut.Inverted) {
    DeleteFileW(aOut.WidePath);
    return;
  }
  // CREATE_NEW leaves an existing marker as it is.
  const HANDLE h = CreateFileW(aOut.WidePath, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

void LowerPortAtFault(const TKyvFaultOutput& aOut) {
  const HANDLE h = reinterpret_cast<HANDLE>(static_cast<INT_PTR>(aOut.FD));
  // Bit 1 is DTR and bit 2 is RTS; lines to raise are set first, then lines to drop are cleared.
  if (aOut.SetBits & 1) EscapeCommFunction(h, SETDTR);
  if (aOut.SetBits & 2) EscapeCommFunction(h, SETRTS);
  if (aOut.ClearBits & 1) EscapeCommFunction(h, CLRDTR);
  if (aOut.ClearBits & 2) EscapeCommFunction(h, CLRRTS);
}

void PauseAtFault(int aMs) { Sleep(static_cast<DWORD>(aMs)); }
