// The system proxy of the POSIX build: the HTTP_PROXY environment variable.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "connection/tzq_system_proxy.h"
#include "foundation/tzq_sysutils.h"
#include "tests/connection/system_proxy_test_util.h"

namespace {

// The three spellings of the variable that the scoped guard saves, clears and restores; the test
// below shows the lookup takes any of them.
const char* const kNames[] = {"HTTP_PROXY", "http_proxy", "Http_Proxy"};

std::string U8(const std::u16string& aText) { return Utf16ToUtf8Simple(aText); }

}  // namespace

// Records each spelling's value and whether it was set at all, then unsets it, so every test
// starts with no proxy in the environment.
KyvScopedSystemProxy::KyvScopedSystemProxy() {
  for (const char* n : kNames) {
    const char* v = getenv(n);
    f_Saved.push_back({n, v ? v : "", v != nullptr});
    unsetenv(n);
  }
}

// Unsets every spelling first so nothing a test set outlives it, then restores only the spellings
// that existed at construction.
KyvScopedSystemProxy::~KyvScopedSystemProxy() {
  for (const char* n : kNames) unsetenv(n);
  for (auto& s : f_Saved)
    if (s.Set) setenv(s.Name.c_str(), s.Value.c_str(), 1);
}

void KyvScopedSystemProxy::Set(const char* aText) { setenv("HTTP_PROXY", aText, 1); }

// Names the upper-case spelling because Set writes only that one.
std::string KyvScopedSystemProxy::Source() { return "the environment variable HTTP_PROXY"; }

TEST(KyvSystemProxy, EnvironmentNameIgnoresLetterCase) {
  KyvScopedSystemProxy env;
  EXPECT_EQ(U8(GetSystemProxyText()), "");
  std::u16string host;
  int32_t port = 0;
  EXPECT_FALSE(GetSystemProxy(host, port));
  setenv("http_proxy", "lower.example:3128", 1);
  EXPECT_TRUE(GetSystemProxy(host, port));
  EXPECT_EQ(U8(host), "lower.example");
  EXPECT_EQ(port, 3128);
  EXPECT_EQ(U8(ReadSystemProxySetting().Source), "the environment variable http_proxy");
  unsetenv("http_proxy");
  setenv("Http_Proxy", "mixed.example:8000", 1);
  EXPECT_EQ(U8(GetSystemProxyText()), "mixed.example:8000");
  EXPECT_EQ(U8(ReadSystemProxySetting().Source), "the environment variable Http_Proxy");
}

