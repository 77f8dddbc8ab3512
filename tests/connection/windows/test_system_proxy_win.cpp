// The system proxy of the Windows build: the current user's ProxyServer
// value under Internet Settings, written here through the registry API.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/tzq_system_proxy.h"
#include "foundation/tzq_sysutils.h"
#include "tests/connection/system_proxy_test_util.h"

namespace {

const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string U8(const std::u16string& aText) { return Utf16ToUtf8Simple(aText); }

std::wstring Wide(const std::string& aText) { return std::wstring(aText.begin(), aText.end()); }

bool ReadValue(std::string& aValue) {
  wchar_t buf[1024];
  DWORD size = sizeof buf;
  DWORD type = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer", RRF_RT_REG_SZ, &type, buf, &size) !=
      ERROR_SUCCESS)
    return false;
  aValue.clear();
  for (const wchar_t* p = buf; *p; ++p) aValue += static_cast<char>(*p);
  return true;
}

void WriteValue(const wchar_t* aValue, DWORD aType = REG_SZ) {
  HKEY key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(key, L"ProxyServer", 0, aType, reinterpret_cast<const BYTE*>(aValue),
                             static_cast<DWORD>((wcslen(aValue) + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

void DeleteValue() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer"); }

}  // namespace

KyvScopedSystemProxy::KyvScopedSystemProxy() {
  std::string old;
  if (ReadValue(old)) f_Saved.push_back({"ProxyServer", old, true});
  DeleteValue();
}

KyvScopedSystemProxy::~KyvScopedSystemProxy() {
  DeleteValue();
  for (auto& s : f_Saved)
    if (s.Set) WriteValue(Wide(s.Value).c_str());
}

void KyvScopedSystemProxy::Set(const char* aText) { WriteValue(Wide(aText).c_str()); }

TEST(KyvSystemProxyWin, TheCurrentUsersRegistryValue) {
  KyvScopedSystemProxy saved;
  std::u16string host;
  int32_t port = 0;
  // No value: no proxy, and nothing is written.
  EXPECT_EQ(U8(GetSystemProxyText()), "");
  EXPECT_FALSE(GetSystemProxy(host, port));
  std::string v;
  EXPECT_FALSE(ReadValue(v));

  WriteValue(L"hTtP://regproxy.example:8080");
  EXPECT_EQ(U8(GetSystemProxyText()), "hTtP://regproxy.example:8080");
  EXPECT_TRUE(GetSystemProxy(host, port));
  EXPECT_EQ(U8(host), "regproxy.example");
  EXPECT_EQ(port, 8080);

  // Text outside ASCII comes through as it is stored.
  WriteValue(L"b\u00fccher.example:3128");
  EXPECT_EQ(GetSystemProxyText(), u"b\u00fccher.example:3128");

  // A value of another type is no proxy text.
  DWORD number = 8080;
  HKEY key;
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ::RegSetValueExW(key, L"ProxyServer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  ::RegCloseKey(key);
  EXPECT_EQ(U8(GetSystemProxyText()), "");

  for (const wchar_t* bad : {L"regproxy.example", L"regproxy.example:", L"regproxy.example:80/x"}) {
    WriteValue(bad);
    EXPECT_FALSE(GetSystemProxy(host, port));
  }
}
