// What a connection needs to know before it connects: time-outs, the proxy
// and the charset of the proxy's answers.
#pragma once

#include <cstdint>
#include <string>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_types.h"

// Per-server proxy choice: the configured proxy, directly, or the configured
// proxy again (kept apart from DEFAULT because the configuration tells them
// apart).
enum TKyvUseProxyFlag : uint8_t { kupf_DEFAULT, kupf_NOPROXY, kupf_PROXY };

// ProxyPassword is a secret: it goes to the proxy and nowhere else (no log
// line, no message).
struct TKyvConnectionParams {
  TTzqTick32 ServerConnectTimeoutTicks = 0;  // server (direct, SOCKS) and the HTTP proxy's answer
  TTzqTick32 ProxyConnectTimeoutTicks = 0;   // reaching an HTTP proxy, and the SOCKS exchange
  TTzqTick32 ReadTimeoutTicks = 0;
  TTzqTick32 WriteTimeoutTicks = 0;
  // Never KYV_PROXY_TYPE_SYSTEM: the connection maker resolves it first.
  TKyvProxyType ProxyType = KYV_PROXY_TYPE_NONE;
  std::u16string ProxyAddress;
  int32_t ProxyPort = 0;
  std::u16string ProxyUsername;  // empty: no authentication
  std::u16string ProxyPassword;
  std::u16string ProxyCharsetname;
  const TCharsetList* CharsetsCodeList = nullptr;  // lent, not owned
  bool PreferIPv4 = false;
  // The wait for a name's address: at most the connect time-out, for an
  // attempt of a cycle whose next attempt takes an answer that came late;
  // or false, as long as the resolver works on it (the time-out then counts
  // from the answer), for a request that has no next attempt. A stop ends
  // either wait.
  bool LookupWithinConnectTimeout = true;
};
