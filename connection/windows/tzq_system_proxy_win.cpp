// The system proxy on Windows: the current user's proxy server setting.
#include <windows.h>

#include <vector>

#include "connection/tzq_system_proxy.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

const wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

}  // namespace

TSystemProxySetting ReadSystemProxySetting() {
  TSystemProxySetting setting;
  HKEY key;
  // Opened for reading only: a missing key is not created.
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return setting;
  // Switching the proxy off clears ProxyEnable and leaves the server behind;
  // without ProxyEnable the server alone counts.
  DWORD type = 0;
  DWORD enable = 1;
  DWORD size = sizeof(enable);
  if (::RegQueryValueExW(key, L"ProxyEnable", nullptr, &type, reinterpret_cast<BYTE*>(&enable), &size) ==
          ERROR_SUCCESS &&
      type == REG_DWORD && size == sizeof(enable) && enable == 0) {
    ::RegCloseKey(key);
    return setting;
  }
  size = 0;
  if (::RegQueryValueExW(key, L"ProxyServer", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
      (type == REG_SZ || type == REG_EXPAND_SZ) && size > 0) {
    std::vector<wchar_t> buf(size / sizeof(wchar_t) + 1, L'\0');
    if (::RegQueryValueExW(key, L"ProxyServer", nullptr, &type, reinterpret_cast<BYTE*>(buf.data()),
                           &size) == ERROR_SUCCESS)
      setting.Text = FromWinText(buf.data());
  }
  ::RegCloseKey(key);
  if (!setting.Text.empty())
    setting.Source = u"the registry value ProxyServer of HKEY_CURRENT_USER\\" + FromWinText(kInternetSettings);
  return setting;
}
