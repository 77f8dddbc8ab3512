// The system proxy of the Windows build: the current user's ProxyServer and
// ProxyEnable values under Internet Settings, written here through the
// registry API.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/connection/conn_test_util.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_conn_snps.h"
#include "connection/tzq_system_proxy.h"
#include "foundation/tzq_sysutils.h"
#include "tests/connection/system_proxy_test_util.h"
#include "tests/support/kyv_test_charsets.h"

using namespace conntest;

namespace {

// The key under HKEY_CURRENT_USER that every helper below reads, writes or deletes from. Each call
// passes it as a subkey path, so no key handle is kept open between calls.
const wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::string U8(const std::u16string& aText) { return Utf16ToUtf8Simple(aText); }

// Widens each byte to its own wchar_t. The destructor restores the text that ReadValue narrowed
// through it.
std::wstring Wide(const std::string& aText) { return std::wstring(aText.begin(), aText.end()); }

// Returns false when ProxyServer is absent, and also when it is not REG_SZ, because RRF_RT_REG_SZ
// limits the accepted type. The tests use that false to show nothing was written.
bool ReadValue(std::string& aValue) {
  wchar_t buf[1024];
  // RegGetValueW takes the size in bytes, here 2048 for 1024 wchar_t.
  DWORD size = sizeof buf;
  DWORD type = 0;
  if (::RegGetValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer", RRF_RT_REG_SZ, &type, buf, &size) !=
      ERROR_SUCCESS)
    return false;
  aValue.clear();
  // Keeps only the low byte of each wide character.
  for (const wchar_t* p = buf; *p; ++p) aValue += static_cast<char>(*p);
  return true;
}

// The byte count includes the terminating null: L"a:1" gives (3+1)*2 = 8 bytes. aType lets a
// caller store the same text under another value type. A failed ASSERT returns from this helper
// only, and the test goes on.
void WriteValue(const wchar_t* aValue, DWORD aType = REG_SZ) {
  HKEY key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(key, L"ProxyServer", 0, aType, reinterpret_cast<const BYTE*>(aValue),
                             static_cast<DWORD>((wcslen(aValue) + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

// The result is ignored, so deleting a value that is already absent is no error here.
void DeleteValue() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyServer"); }

// RRF_RT_REG_DWORD makes a value of another type fail the read, so the constructor saves
// ProxyEnable only when it is a DWORD.
bool ReadEnable(DWORD& aValue) {
  DWORD size = sizeof aValue;
  return ::RegGetValueW(HKEY_CURRENT_USER, kKey, L"ProxyEnable", RRF_RT_REG_DWORD, nullptr, &aValue, &size) ==
         ERROR_SUCCESS;
}

void WriteEnable(DWORD aValue) {
  HKEY key;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(::RegSetValueExW(key, L"ProxyEnable", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&aValue),
                             sizeof aValue),
            ERROR_SUCCESS);
  ::RegCloseKey(key);
}

void DeleteEnable() { ::RegDeleteKeyValueW(HKEY_CURRENT_USER, kKey, L"ProxyEnable"); }

}  // namespace

// Saves each of the two values that exists, then deletes both, so every test starts with no system
// proxy. ProxyEnable is kept as decimal text, so 1 becomes "1".
KyvScopedSystemProxy::KyvScopedSystemProxy() {
  std::string old;
  if (ReadValue(old)) f_Saved.push_back({"ProxyServer", old, true});
  DWORD enable = 0;
  if (ReadEnable(enable)) f_Saved.push_back({"ProxyEnable", std::to_string(enable), true});
  DeleteValue();
  DeleteEnable();
}

// Deletes first, so values a test created where none existed before stay gone. Then it rewrites
// only the saved ones: ProxyEnable is parsed back with stoul, and any other name is written as
// ProxyServer text.
KyvScopedSystemProxy::~KyvScopedSystemProxy() {
  DeleteValue();
  DeleteEnable();
  for (auto& s : f_Saved) {
    if (!s.Set) continue;
    if (s.Name == "ProxyEnable")
      WriteEnable(static_cast<DWORD>(std::stoul(s.Value)));
    else
      WriteValue(Wide(s.Value).c_str());
  }
}

// Writes the server and sets ProxyEnable to 1. The switched-off cases below show a server alone is
// not used when ProxyEnable is 0.
void KyvScopedSystemProxy::Set(const char* aText) {
  WriteValue(Wide(aText).c_str());
  WriteEnable(1);
}

// The registry location the warning text names; the second test builds its expected report from
// it.
std::string KyvScopedSystemProxy::Source() {
  return "the registry value ProxyServer of "
         "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
}

TEST(KyvSystemProxyWin, TheCurrentUsersRegistryValue) {
  KyvScopedSystemProxy saved;
  std::u16string host;
  int32_t port = 0;
  // No value: no proxy, and nothing is written.
  EXPECT_EQ(U8(GetSystemProxyText()), "");
  EXPECT_FALSE(GetSystemProxy(host, port));
  std::string v;
  EXPECT_FALSE(ReadValue(v));

  // A mixed-case scheme: the expected host and port show the prefix is dropped.
  WriteValue(L"hTtP://regproxy.example:8080");
  EXPECT_EQ(U8(GetSystemProxyText()), "hTtP://regproxy.example:8080");
  EXPECT_TRUE(GetSystemProxy(host, port));
  EXPECT_EQ(U8(host), "regproxy.example");
  EXPECT_EQ(port, 8080);

  // Text outside ASCII comes through as it is stored.
  WriteValue(L"b\u00fccher.example:3128");
  // Compared as UTF-16 rather than through U8, so the non-ASCII letter is checked exactly as
  // stored.
  EXPECT_EQ(GetSystemProxyText(), u"b\u00fccher.example:3128");

  // A value of another type is no proxy text.
  DWORD number = 8080;
  HKEY key;
  // The key is opened rather than created, since WriteValue above has already made it.
  ASSERT_EQ(::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_SET_VALUE, &key), ERROR_SUCCESS);
  ::RegSetValueExW(key, L"ProxyServer", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
  ::RegCloseKey(key);
  EXPECT_EQ(U8(GetSystemProxyText()), "");

  // Each value has no port, an empty port, or a path after the port, and GetSystemProxy rejects
  // all three.
  for (const wchar_t* bad : {L"regproxy.example", L"regproxy.example:", L"regproxy.example:80/x"}) {
    WriteValue(bad);
    EXPECT_FALSE(GetSystemProxy(host, port));
  }
}

// Unticking the proxy clears ProxyEnable and leaves the old server behind:
// no system proxy then, and the link goes direct. The per-protocol form
// gives its http entry, else its https one; a setting with neither is
// reported once, naming the registry value, and the link goes direct.
TEST(KyvSystemProxyWin, SwitchedOffAndPerProtocolSettings) {
  KyvScopedSystemProxy saved;
  TKyvConnectionMaker maker(KYV_PROXY_TYPE_SYSTEM, u"", 0, u"UTF-8", u"", u"", 5, 5, 8, true, KyvTestCharsetList());
  std::vector<std::string> reports;
  maker.OnWarning = [&](const std::u16string& aText) { reports.push_back(U8(aText)); };
  struct Case {
    const wchar_t* Server;
    int Enable;  // -1: no ProxyEnable value
    TKyvProxyType Type;
    const char* Address;
    int32_t Port;
  } cases[] = {
      {L"127.0.0.1:9", 0, KYV_PROXY_TYPE_NONE, "", 0},
      {L"127.0.0.1:9", 1, KYV_PROXY_TYPE_HTTP, "127.0.0.1", 9},
      {L"127.0.0.1:9", -1, KYV_PROXY_TYPE_HTTP, "127.0.0.1", 9},
      {L"ftp=ftp.example:21;http=web.example:8080;https=tls.example:8443", 1, KYV_PROXY_TYPE_HTTP, "web.example",
       8080},
      {L"https=tls.example:8443;socks=socks.example:1080", 1, KYV_PROXY_TYPE_HTTP, "tls.example", 8443},
      {L"http=web.example:8080", 0, KYV_PROXY_TYPE_NONE, "", 0},
      {L"socks=socks.example:1080", 1, KYV_PROXY_TYPE_NONE, "", 0},
  };
  // All cases run in order on one maker, so the report list checked after the loop covers every
  // one of them.
  for (const Case& k : cases) {
    SCOPED_TRACE(U8(std::u16string(k.Server, k.Server + wcslen(k.Server))) + " " + std::to_string(k.Enable));
    WriteValue(k.Server);
    // A value of -1 deletes ProxyEnable. The third case shows a server with no ProxyEnable value
    // is still used.
    if (k.Enable < 0)
      DeleteEnable();
    else
      WriteEnable(static_cast<DWORD>(k.Enable));
    TKyvConnectionParams p;
    maker.GetConnectionParams(p, kupf_DEFAULT);
    EXPECT_EQ(p.ProxyType, k.Type);
    if (k.Type == KYV_PROXY_TYPE_HTTP) {
      EXPECT_EQ(U8(p.ProxyAddress), k.Address);
      EXPECT_EQ(p.ProxyPort, k.Port);
    }
  }
  // Another call while the socks-only setting is still in place. The list still holds a single
  // entry, so that setting is reported once.
  TKyvConnectionParams again;
  maker.GetConnectionParams(again, kupf_DEFAULT);
  EXPECT_EQ(reports, std::vector<std::string>{"System proxy setting of " + KyvScopedSystemProxy::Source() +
                                              " cannot be used: it names no HTTP proxy"});

  // The stale server is never dialled: the link goes straight to the server.
  PeerThread server(false, ServeEcho);
  // A server on a port from FreePort rather than the echo server's port, with ProxyEnable 0, so
  // the connection must ignore it.
  WriteValue(Wide("127.0.0.1:" + std::to_string(FreePort())).c_str());
  WriteEnable(0);
  TKyvConnSNPS c(false);
  AssignConnectionParams(c, maker, kupf_DEFAULT);
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(server.Port());
  c.Connect();
  // The address and the echo's "hello" show the link reached the echo server directly.
  EXPECT_EQ(U8(c.ServerIP()), "127.0.0.1");
  EXPECT_EQ(c.ReadLnAnsi(100), "hello");
  c.Disconnect();
}
