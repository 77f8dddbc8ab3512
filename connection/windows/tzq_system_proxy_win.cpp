// The system proxy on Windows: the current user's proxy server setting.
#include <windows.h>

#include <vector>

#include "connection/tzq_system_proxy.h"
#include "foundation/windows/tzq_win_text.h"

std::u16string GetSystemProxyText() {
  HKEY key;
  // Opened for reading only: a missing key is not created.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings",
                      0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return std::u16string();
  std::u16string text;
  DWORD type = 0;
  DWORD size = 0;
  if (::RegQueryValueExW(key, L"ProxyServer", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key, L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                           &size) == ERROR_SUCCESS)
      text = FromWinText(buf.data());
  }
  ::RegCloseKey(key);
  return text;
}
