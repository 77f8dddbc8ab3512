// The operating system's HTTP proxy setting: the current user's Internet
// Settings on Windows, the HTTP_PROXY environment variable (any letter case)
// on POSIX.
#pragma once

#include <cstdint>
#include <string>

// The setting as found, and where it was found (for a report that names it);
// both empty when none is set or the proxy is switched off. The body is
// platform code.
struct TSystemProxySetting {
  std::u16string Text;
  std::u16string Source;
};
TSystemProxySetting ReadSystemProxySetting();
// The text of ReadSystemProxySetting.
std::u16string GetSystemProxyText();

// A proxy taken from the setting. The text may carry the proxy's user and
// password (a secret: handed to the connection, never shown).
struct TSystemProxy {
  std::u16string Address;
  int32_t Port = 0;
  bool HasCredentials = false;
  std::u16string Username;
  std::u16string Password;
};

// Reads a proxy text of the forms
//   [http://][user[:password]@]host:port[/]   (user and password %-escaped)
//   http=<that>;https=<that>;...              (the http entry, else the https one)
// with the host an IPv6 literal in brackets where it is one. False for an
// empty text, and for a text that cannot be used (also one without a host or
// with a port outside 1..65535): then aProblem says why (it never quotes the
// text, which may hold a password).
bool ParseSystemProxyText(const std::u16string& aText, TSystemProxy& aProxy, std::u16string& aProblem);
// The address and port only.
bool ParseSystemProxyText(const std::u16string& aText, std::u16string& aAddress, int32_t& aPort);
bool GetSystemProxy(std::u16string& aAddress, int32_t& aPort);
