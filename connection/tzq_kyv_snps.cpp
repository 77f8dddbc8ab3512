/*
 * Builds the texts that report socket and connect failures, writes host:port pairs, and copies a
 * connection's parameters onto a TKyvTcpSocket. ConnectErrorText rests on SocketErrorText, which
 * gives the name lookup codes texts of their own instead of the system's. ApplyConnectionParams
 * must run before each connect, since it also clears whatever an earlier connect left in the
 * socket's proxy fields.
 */
#include "connection/tzq_kyv_snps.h"

#include <cstring>
#include <string>

#include "connection/tzq_kyv_tcpsock.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_types.h"
#include "connection/tzq_sock.h"

// For code 5 and text u"x" the result is u"Socket error 5: x".
std::u16string FormatSocketError(int32_t aCode, const std::u16string& aText) {
  return u"Socket error " + AsciiToText(std::to_string(aCode).c_str()) + u": " + aText;
}

std::u16string ConnectErrorText(int32_t aCode) {
  // A name that had no answer in time, or whose name server answered with
  // a failure, is no socket's error.
  if (IsLookupFailure(aCode)) return SocketErrorText(aCode);
  return FormatSocketError(aCode, SocketErrorText(aCode));
}

std::u16string SocketErrorText(int32_t aCode) {
  if (aCode == TZQ_SOCK_HOST_NOT_FOUND) return u"Host not found";
  if (aCode == TZQ_SOCK_LOOKUP_TIMEOUT) return u"Name lookup timed out";
  if (aCode == TZQ_SOCK_LOOKUP_AGAIN || aCode == TZQ_SOCK_LOOKUP_FAILED) return LookupFailureText(aCode);
  return SysErrorText(aCode);
}

// A colon in the host marks an IPv6 literal: ("::1", 443) gives "[::1]:443", while ("host", 80)
// gives "host:80".
std::u16string FormatServerHostPort(const std::u16string& aHost, int32_t aPort) {
  std::u16string port = AsciiToText(std::to_string(aPort).c_str());
  if (aHost.find(u':') != std::u16string::npos) return u"[" + aHost + u"]:" + port;
  return aHost + u":" + port;
}

void ApplyConnectionParams(TKyvTcpSocket& aSocket, const TKyvConnectionParams& aParams) {
  aSocket.PreferIP4 = aParams.PreferIPv4;
  aSocket.LookupWithinTimeout = aParams.LookupWithinConnectTimeout;
  aSocket.ConnectionTimeout = aParams.ServerConnectTimeoutTicks;
  aSocket.StopFlag.store(false);
  aSocket.HTTPTunnelIP.clear();
  aSocket.HTTPTunnelPort = 0;
  aSocket.HTTPTunnelUser.clear();
  aSocket.HTTPTunnelPass.clear();
  aSocket.SocksIP.clear();
  aSocket.SocksPort = 0;
  aSocket.SocksUsername.clear();
  aSocket.SocksPassword.clear();
  // Credentials go to the proxy as 8-bit text in the system charset.
  std::string user, pass;
  // Without a user name both credentials stay empty, so a password alone never reaches the proxy.
  if (!aParams.ProxyUsername.empty()) {
    user = UnicodeToSystemAnsi(aParams.ProxyUsername);
    pass = UnicodeToSystemAnsi(aParams.ProxyPassword);
  }
  // Any other proxy type leaves every proxy field cleared, so Connect goes straight to the server.
  switch (aParams.ProxyType) {
    case KYV_PROXY_TYPE_HTTP:
      aSocket.HTTPTunnelIP = aParams.ProxyAddress;
      aSocket.HTTPTunnelPort = aParams.ProxyPort;
      aSocket.HTTPTunnelUser = user;
      aSocket.HTTPTunnelPass = pass;
      // Over an HTTP tunnel the socket's own connect reaches the proxy, so it runs under the
      // proxy's time-out, and the server's time-out covers the CONNECT exchange; SOCKS instead
      // keeps the server's time-out for the connect and gives the proxy's to the handshake.
      aSocket.ConnectionTimeout = aParams.ProxyConnectTimeoutTicks;
      aSocket.HTTPTunnelTimeout = aParams.ServerConnectTimeoutTicks;
      break;
    case KYV_PROXY_TYPE_SOCKS4:
    case KYV_PROXY_TYPE_SOCKS5:
      aSocket.SocksIP = aParams.ProxyAddress;
      aSocket.SocksType = aParams.ProxyType == KYV_PROXY_TYPE_SOCKS4 ? 4 : 5;
      aSocket.SocksPort = aParams.ProxyPort;
      aSocket.SocksUsername = user;
      aSocket.SocksPassword = pass;
      aSocket.SocksTimeout = aParams.ProxyConnectTimeoutTicks;
      break;
    default:
      break;
  }
}
