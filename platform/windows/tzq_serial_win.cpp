/*
 * Implements the Windows serial calls over Win32: a port is opened, its modem status read, DTR and
 * RTS changed by escape functions, then closed. Handles travel as ints and turn back into HANDLEs
 * through H. Every failure returns the system's last error code.
 */
#include "platform/windows/tzq_serial_win.h"

#include <windows.h>

#include <cstdio>

namespace {

HANDLE H(int aHandle) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(aHandle)); }

// Returns ERROR_GEN_FAILURE when no code was set, so a failure never reads as 0, which callers
// take as success.
int LastError() {
  DWORD e = ::GetLastError();
  return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
}

}  // namespace

int SerialOpenPort(const std::u16string& aPath, int& aHandle) {
  HANDLE h = ::CreateFileW(reinterpret_cast<const wchar_t*>(aPath.c_str()), GENERIC_READ | GENERIC_WRITE,
                           0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_NORMAL,
                           nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  aHandle = static_cast<int>(reinterpret_cast<intptr_t>(h));
  return 0;
}

int SerialGetModemStatus(int aHandle, std::uint32_t& aBits) {
  DWORD bits = 0;
  if (!::GetCommModemStatus(H(aHandle), &bits)) return LastError();
  aBits = bits;
  return 0;
}

int SerialEscape(int aHandle, std::uint32_t aFunction) {
  return ::EscapeCommFunction(H(aHandle), aFunction) ? 0 : LastError();
}

int SerialClosePort(int aHandle) { return ::CloseHandle(H(aHandle)) ? 0 : LastError(); }

std::u16string SerialErrorText(int aCode) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(aCode), 0, reinterpret_cast<wchar_t*>(&buf), 0,
                             nullptr);
  // When FormatMessageW fails, n is 0 and buf null, so text is empty and only the head remains.
  std::u16string text(reinterpret_cast<const char16_t*>(buf != nullptr ? buf : L""), n);
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' '))
    text.pop_back();
  // 48 bytes fit any int: with -2147483648 the head is 33 characters plus its terminator.
  char head[48];
  std::snprintf(head, sizeof head, "Serial port error [%d]: ", aCode);
  std::u16string out;
  // The head is ASCII, so each byte widens to the same char16_t.
  for (const char* p = head; *p; ++p) out += static_cast<char16_t>(*p);
  return out + text;
}

TSerialCalls& SystemSerialCalls() {
  static TSerialCalls calls;
  return calls;
}
