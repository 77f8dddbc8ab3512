/*
 * Implements the socket's connect paths and its byte transfer. Connect clears what the last
 * attempt left and picks one path by the proxy fields: the HTTP tunnel first, then SOCKS, else a
 * direct connect. Both proxy paths first run DirectConnect to the proxy, then talk to it with
 * SendAll, RecvExact and RecvLine, which share one deadline per exchange. Failures land in
 * f_LastError and reach OnStatus as HR_Error through ExceptCheck. Bytes read past a proxy's answer
 * wait in f_Pending, and RecvSome hands them out before it reads the socket again.
 */
#include "connection/tzq_kyv_tcpsock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "connection/tzq_kyv_snps.h"
#include "connection/tzq_sock.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_checksums.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_waiter_utils.h"

namespace {

// SEND_PIECE caps one send call in SendBuffer; MAX_PROXY_LINE caps how much of one proxy line
// RecvLine keeps.
constexpr int32_t SEND_PIECE = 65536;
constexpr size_t MAX_PROXY_LINE = 65536;

// A limit of 0 means none.
TTzqTick32 Limit(TTzqTick32 aTimeout) { return aTimeout == 0 ? WAITER_INFINITE : aTimeout; }

bool IsIPv6Literal(const std::string& aHost) {
  std::string bytes;
  return ParseIPv6Text(aHost, bytes);
}

// Two bytes, high byte first, as both SOCKS requests carry the port: 8080 (0x1F90) gives 0x1F,
// 0x90.
std::string PortBytes(int32_t aPort) {
  std::string b(2, '\0');
  b[0] = static_cast<char>((aPort >> 8) & 0xFF);
  b[1] = static_cast<char>(aPort & 0xFF);
  return b;
}

std::string ErrorDescBytes(int aCode) { return UnicodeToUtf8(SocketErrorText(aCode)); }

}  // namespace

TKyvTcpSocket::~TKyvTcpSocket() { CloseSocket(); }

// Leftover proxy bytes are dropped as well, so a new connection never hands out data of the old
// one.
void TKyvTcpSocket::CloseSocket() {
  if (f_Socket >= 0) {
    SockClose(f_Socket);
    f_Socket = -1;
  }
  f_Pending.clear();
}

void TKyvTcpSocket::DoStatus(THookSocketReason aReason, const std::string& aValue) {
  if (OnStatus) OnStatus(aReason, aValue);
}

bool TKyvTcpSocket::ExceptCheck() {
  if (f_LastError == 0) return false;
  DoStatus(HR_Error, ErrorDescBytes(f_LastError));
  return true;
}

// exchange clears the flag as it reads it, so one stop request aborts exactly one send or receive,
// which then reports ECONNABORTED.
bool TKyvTcpSocket::TakeStop() {
  if (!StopFlag.exchange(false)) return false;
  f_LastError = TZQ_SOCK_ECONNABORTED;
  return true;
}

// A hook, when set, replaces SockWait entirely; either way f_LastError ends as 0 on readiness or
// as the error number, so callers can go straight to ExceptCheck.
bool TKyvTcpSocket::Wait(const THookExtWaitFor& aHook, bool aWrite, TTzqTick32 aTimeout) {
  int32_t err = 0;
  if (aHook) {
    bool ready = aHook(aTimeout, err);
    f_LastError = ready ? 0 : err;
    return ready;
  }
  f_LastError = SockWait(f_Socket, aWrite, aTimeout);
  return f_LastError == 0;
}

// The tunnel wins when both proxy addresses are set; the SOCKS refusal flag and pending bytes of
// the previous attempt are reset first.
void TKyvTcpSocket::Connect(const std::u16string& aHost, int32_t aPort) {
  f_LastError = 0;
  f_SocksCredentialsRefused = false;
  f_Pending.clear();
  if (!HTTPTunnelIP.empty())
    HTTPTunnelConnect(aHost, aPort);
  else if (!SocksIP.empty())
    SocksConnect(aHost, aPort);
  else
    DirectConnect(aHost, aPort, ConnectionTimeout);
}

namespace {

// The address of a host text within aTimeout ms: 0, or the error number.
int ResolveHost(const std::string& aHost, bool aPreferIPv4, const THookExtSleep& aSleep,
                struct sockaddr_storage& aAddr, socklen_t& aLen, TTzqTick32 aTimeout) {
  if (!HostNeedsLookup(aHost)) return FillSockAddrForHost(aAddr, aLen, aHost, SF_Any, aPreferIPv4);
  // The resolver may hang far beyond the connect time-out and cannot be
  // woken: it runs on its own thread, and this one waits for it on the
  // owner's interruptible sleep, in steps that grow from 1 ms (a name the
  // system knows comes back at once) to 50 ms.
  // An attempt that gives up leaves the answer, when it comes, to the next
  // attempt of the name.
  TTzqHostLookup lookup(aHost, aPreferIPv4);
  const TTzqTick32 start = GetTicks();
  TTzqTick32 step = 1;
  while (!lookup.Done()) {
    const TTzqTick32 left = WaiterTimeLeft(start, aTimeout);
    // Done is checked once more after the time has run out, so an answer that came in during the
    // last nap still counts.
    if (left == 0) return lookup.Done() ? lookup.Result(aAddr, aLen) : TZQ_SOCK_LOOKUP_TIMEOUT;
    const TTzqTick32 nap = std::min(step, left);
    int32_t err = 0;
    if (aSleep) {
      // A sleep hook that ends early without an error number is reported as ETIMEDOUT.
      if (!aSleep(nap, err)) return err != 0 ? err : TZQ_SOCK_ETIMEDOUT;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(nap));
    }
    // Steps run 1, 2, 4, 8, 16, 32, then 50 ms each, every one cut to the time left.
    step = std::min<TTzqTick32>(step * 2, 50);
  }
  return lookup.Result(aAddr, aLen);
}

}  // namespace

void TKyvTcpSocket::DirectConnect(const std::u16string& aHost, int32_t aPort, TTzqTick32 aTimeout) {
  CloseSocket();
  f_LastError = 0;
  std::string host = HostToAscii(StripIPv6Brackets(aHost));
  DoStatus(HR_ResolvingBegin, host + ":" + std::to_string(aPort));
  struct sockaddr_storage addr;
  socklen_t addrLen = 0;
  int rc = ResolveHost(host, PreferIP4, OnExtSleep, addr, addrLen,
                       LookupWithinTimeout ? Limit(aTimeout) : WAITER_INFINITE);
  // The port is checked only after a successful lookup, so a lookup error wins over a bad port.
  if (rc == 0 && (aPort < 0 || aPort > 65535)) rc = TZQ_SOCK_EINVAL;
  if (rc != 0) {
    f_LastError = rc;
    ExceptCheck();
    return;
  }
  // The port goes into the address in network byte order, in the field of the family the lookup
  // returned.
  if (addr.ss_family == AF_INET)
    reinterpret_cast<struct sockaddr_in*>(&addr)->sin_port = htons(static_cast<uint16_t>(aPort));
  else
    reinterpret_cast<struct sockaddr_in6*>(&addr)->sin6_port = htons(static_cast<uint16_t>(aPort));
  DoStatus(HR_ResolvingEnd, SockAddrToText(reinterpret_cast<struct sockaddr*>(&addr)));

  int32_t fd = -1;
  if (int err = SockOpenStream(addr.ss_family, fd)) {
    f_LastError = err;
    ExceptCheck();
    return;
  }
  f_Socket = fd;
  // Cleared again once the socket exists, so a stop raised during the lookup does not abort the
  // new connection's first transfer.
  StopFlag.store(false);
  if (OnExtSocketCreated) OnExtSocketCreated(fd);

  // -1 means the non-blocking connect is still under way: the code waits for writability through
  // OnExtCanConnect and then takes the outcome from SockConnectResult; 0 means connected at once,
  // and any other value is the error number.
  if (int err = SockConnectStart(fd, addr, addrLen)) {
    if (err != -1) {
      f_LastError = err;
      ExceptCheck();
      return;
    }
    if (!Wait(OnExtCanConnect, true, Limit(aTimeout))) {
      ExceptCheck();
      return;
    }
    int soError = SockConnectResult(fd);
    if (soError != 0) {
      f_LastError = soError;
      ExceptCheck();
      return;
    }
  }
  DoStatus(HR_Connect, host + ":" + std::to_string(aPort));
}

void TKyvTcpSocket::HTTPTunnelConnect(const std::u16string& aHost, int32_t aPort) {
  {
    // The proxy's own connect reports to the tunnel hook; the normal hook is
    // back in place afterwards even when a hook throws.
    THookSocketStatus saved = std::move(OnStatus);
    OnStatus = OnHTTPTunnelStatus;
    struct Restore {
      THookSocketStatus& Target;
      THookSocketStatus& Saved;
      ~Restore() { Target = std::move(Saved); }
    } restore{OnStatus, saved};
    // ConnectionTimeout here is the proxy's time-out when ApplyConnectionParams set up a tunnel.
    DirectConnect(HTTPTunnelIP, HTTPTunnelPort, ConnectionTimeout);
  }
  if (f_LastError != 0) return;

  std::string host = HostToAscii(StripIPv6Brackets(aHost));
  // An IPv6 host goes in brackets, so ::1 and 443 give "CONNECT [::1]:443 HTTP/1.0".
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string port = std::to_string(aPort);
  DoStatus(HR_ResolvingBegin, host + ":" + port);

  std::string request = "CONNECT " + host + ":" + port + " HTTP/1.0\r\n";
  if (!HTTPTunnelUser.empty())
    request += "Proxy-Authorization: Basic " + Base64Encode(HTTPTunnelUser + ":" + HTTPTunnelPass) +
               "\r\n";
  request += "\r\n";
  const TTzqTick32 start = GetTicks();
  const TTzqTick32 timeout = Limit(HTTPTunnelTimeout);
  std::string line;
  // A failed send skips the read and leaves the line empty; the error is reported only after
  // HR_ResolvingEnd, so the two resolving events come in pairs.
  if (SendAll(request, WaiterTimeLeft(start, timeout))) RecvLine(line, WaiterTimeLeft(start, timeout));
  line = TrimAnsi(line);
  DoStatus(HR_ResolvingEnd, std::string());
  if (ExceptCheck()) return;

  int32_t code = -1;
  // The status line must be longer than 11 characters and start with "HTTP/": from "HTTP/1.1 200
  // OK" the three characters at offset 9 give 200, and any other line leaves code -1.
  if (line.size() > 11 && line.compare(0, 5, "HTTP/") == 0) {
    if (!TryAnsiStrToInt(line.substr(9, 3), code)) code = -1;
  }
  if (OnHTTPTunnelConnectAnswer) OnHTTPTunnelConnectAnswer(code, TrimAnsi(CopyFromA(line, 13)));
  // Any 2xx answer opens the tunnel once the rest of the header, up to its empty line, has been
  // read away.
  if (code >= 200 && code <= 299) {
    for (;;) {
      std::string header;
      if (!RecvLine(header, WaiterTimeLeft(start, timeout))) break;
      if (TrimAnsi(header).empty()) break;
    }
    // A header that never ends leaves the tunnel unusable.
    if (ExceptCheck()) return;
    DoStatus(HR_Connect, host + ":" + port);
    return;
  }
  // Any other code, -1 included, fails with ECONNREFUSED; a 504 is reported on the normal status
  // hook, and every other refusal only on the tunnel hook, if one is set.
  f_LastError = TZQ_SOCK_ECONNREFUSED;
  if (code == 504)
    DoStatus(HR_Error, ErrorDescBytes(f_LastError));
  else if (OnHTTPTunnelStatus)
    OnHTTPTunnelStatus(HR_Error, ErrorDescBytes(f_LastError));
}

void TKyvTcpSocket::SocksConnect(const std::u16string& aHost, int32_t aPort) {
  // Reaching the proxy runs under ConnectionTimeout; SocksTimeout bounds only the handshake that
  // follows.
  DirectConnect(SocksIP, SocksPort, ConnectionTimeout);
  if (f_LastError != 0) return;
  std::string host = HostToAscii(StripIPv6Brackets(aHost));
  bool ok = SocksType == 4 ? Socks4Exchange(host, aPort) : Socks5Exchange(host, aPort);
  if (!ok) {
    // A failed exchange that left no error number is still reported, as ECONNREFUSED.
    if (f_LastError == 0) f_LastError = TZQ_SOCK_ECONNREFUSED;
    ExceptCheck();
    return;
  }
  DoStatus(HR_Connect, host + ":" + std::to_string(aPort));
}

bool TKyvTcpSocket::Socks4Exchange(const std::string& aHost, int32_t aPort) {
  const TTzqTick32 start = GetTicks();
  const TTzqTick32 timeout = Limit(SocksTimeout);
  std::string request = std::string("\x04\x01", 2) + PortBytes(aPort);
  std::string ip4;
  bool byName = false;
  if (ParseIPv4Text(aHost, ip4)) {
    request += ip4;
  } else if (IsIPv6Literal(aHost)) {
    f_LastError = TZQ_SOCK_EAFNOSUPPORT;
    return false;
  } else {
    // SOCKS4A: an address 0.0.0.x asks the proxy to resolve the name that
    // follows the user id.
    request.append("\x00\x00\x00\x01", 4);
    byName = true;
  }
  request += SocksUsername;
  request.push_back('\0');
  if (byName) {
    request += aHost;
    request.push_back('\0');
  }
  std::string reply;
  if (!SendAll(request, WaiterTimeLeft(start, timeout))) return false;
  if (!RecvExact(reply, 8, WaiterTimeLeft(start, timeout))) return false;
  // The reply is eight bytes; its second byte is 90 when the proxy grants the request, and any
  // other value refuses it.
  if (static_cast<uint8_t>(reply[1]) != 90) {
    f_LastError = TZQ_SOCK_ECONNREFUSED;
    return false;
  }
  return true;
}

bool TKyvTcpSocket::Socks5Exchange(const std::string& aHost, int32_t aPort) {
  const TTzqTick32 start = GetTicks();
  const TTzqTick32 timeout = Limit(SocksTimeout);
  // The greeting offers no authentication, and adds user name and password (method 2) only when a
  // user name is set.
  std::string greeting = SocksUsername.empty() ? std::string("\x05\x01\x00", 3)
                                               : std::string("\x05\x02\x00\x02", 4);
  std::string reply;
  if (!SendAll(greeting, WaiterTimeLeft(start, timeout))) return false;
  if (!RecvExact(reply, 2, WaiterTimeLeft(start, timeout))) return false;
  if (reply[0] != 5) {
    f_LastError = TZQ_SOCK_ECONNREFUSED;
    return false;
  }
  uint8_t method = static_cast<uint8_t>(reply[1]);
  // The proxy's choice decides: 2 with a user name runs the user/password step, 0 goes on without
  // one, and anything else refuses.
  if (method == 2 && !SocksUsername.empty()) {
    // Each length travels in one byte, so longer names and passwords are cut to 255 bytes.
    std::string user = SocksUsername.substr(0, 255);
    std::string pass = SocksPassword.substr(0, 255);
    std::string auth = "\x01";
    auth.push_back(static_cast<char>(user.size()));
    auth += user;
    auth.push_back(static_cast<char>(pass.size()));
    auth += pass;
    if (!SendAll(auth, WaiterTimeLeft(start, timeout))) return false;
    if (!RecvExact(reply, 2, WaiterTimeLeft(start, timeout))) return false;
    // A nonzero status in the answer's second byte means the credentials were refused, which
    // SocksCredentialsRefused reports afterwards.
    if (reply[1] != 0) {
      f_LastError = TZQ_SOCK_ECONNREFUSED;
      f_SocksCredentialsRefused = true;
      return false;
    }
  } else if (method != 0) {
    f_LastError = TZQ_SOCK_ECONNREFUSED;
    return false;
  }

  // Version 5, command 1 (connect), a reserved 0, then the address type: 1 with IPv4 bytes, 4 with
  // IPv6 bytes, or 3 with a one-byte length and a name for the proxy to resolve.
  std::string request("\x05\x01\x00", 3);
  std::string ip;
  if (ParseIPv4Text(aHost, ip)) {
    request.push_back('\x01');
    request += ip;
  } else if (ParseIPv6Text(aHost, ip)) {
    request.push_back('\x04');
    request += ip;
  } else {
    std::string name = aHost.substr(0, 255);
    request.push_back('\x03');
    request.push_back(static_cast<char>(name.size()));
    request += name;
  }
  request += PortBytes(aPort);
  if (!SendAll(request, WaiterTimeLeft(start, timeout))) return false;
  if (!RecvExact(reply, 4, WaiterTimeLeft(start, timeout))) return false;
  // The reply head is version, status, a reserved byte and the address type; status 0 grants the
  // connection.
  if (reply[0] != 5 || reply[1] != 0) {
    f_LastError = TZQ_SOCK_ECONNREFUSED;
    return false;
  }
  int32_t rest;
  // The bound address behind the head must be read away so the stream starts at the server's data:
  // 6 bytes for IPv4, 18 for IPv6, or for a name its length byte's value plus 2, so a length of 11
  // gives 13 more.
  switch (reply[3]) {
    case 1:
      rest = 4 + 2;
      break;
    case 4:
      rest = 16 + 2;
      break;
    case 3: {
      std::string len;
      if (!RecvExact(len, 1, WaiterTimeLeft(start, timeout))) return false;
      rest = static_cast<uint8_t>(len[0]) + 2;
      break;
    }
    default:
      f_LastError = TZQ_SOCK_ECONNREFUSED;
      return false;
  }
  std::string bound;
  return RecvExact(bound, rest, WaiterTimeLeft(start, timeout));
}

int32_t TKyvTcpSocket::RecvSome(char* aBuffer, int32_t aSize) {
  // Pending bytes are handed out without touching the socket or the stop flag.
  if (!f_Pending.empty()) {
    int32_t n = static_cast<int32_t>(f_Pending.size()) < aSize ? static_cast<int32_t>(f_Pending.size())
                                                               : aSize;
    std::memcpy(aBuffer, f_Pending.data(), static_cast<size_t>(n));
    f_Pending.erase(0, static_cast<size_t>(n));
    return n;
  }
  if (TakeStop()) return -1;
  int err = 0;
  int32_t n = SockRecv(f_Socket, aBuffer, aSize, err);
  if (n > 0) return n;
  if (n == 0) {
    // An orderly close reads as a reset: the stream has ended either way.
    f_LastError = TZQ_SOCK_ECONNRESET;
    return -1;
  }
  // A negative count with err 0 is the would-block case, returned as 0.
  if (err == 0) return 0;
  f_LastError = err;
  return -1;
}

int32_t TKyvTcpSocket::TakePending(void* aBuffer, int32_t aSize) {
  int32_t n = static_cast<int32_t>(std::min(f_Pending.size(), static_cast<size_t>(aSize < 0 ? 0 : aSize)));
  std::memcpy(aBuffer, f_Pending.data(), static_cast<size_t>(n));
  f_Pending.erase(0, static_cast<size_t>(n));
  return n;
}

int32_t TKyvTcpSocket::RecvBuffer(void* aBuffer, int32_t aSize) {
  f_LastError = 0;
  if (aSize <= 0) return 0;
  return RecvSome(static_cast<char*>(aBuffer), aSize);
}

int32_t TKyvTcpSocket::SendBuffer(const void* aBuffer, int32_t aSize) {
  f_LastError = 0;
  if (TakeStop()) return -1;
  const char* p = static_cast<const char*>(aBuffer);
  int32_t sent = 0;
  while (sent < aSize) {
    // For 150000 bytes the pieces are 65536, 65536 and 18928 when the socket takes each one whole;
    // a would-block ends the loop and returns what was sent so far.
    int32_t piece = aSize - sent < SEND_PIECE ? aSize - sent : SEND_PIECE;
    int err = 0;
    int32_t n = SockSend(f_Socket, p + sent, piece, err);
    if (n > 0) {
      sent += n;
      continue;
    }
    if (n < 0 && err == 0) break;
    // A send that returns 0 counts as a reset connection.
    f_LastError = n < 0 ? err : TZQ_SOCK_ECONNRESET;
    return -1;
  }
  return sent;
}

bool TKyvTcpSocket::SendAll(const std::string& aBytes, TTzqTick32 aTimeout) {
  const TTzqTick32 start = GetTicks();
  size_t done = 0;
  while (done < aBytes.size()) {
    int32_t n = SendBuffer(aBytes.data() + done, static_cast<int32_t>(aBytes.size() - done));
    if (n < 0) return false;
    done += static_cast<size_t>(n);
    // Writability is waited for only while bytes remain, and every wait gets what is left of the
    // call's one deadline.
    if (done < aBytes.size() && !Wait(OnExtCanWrite, true, WaiterTimeLeft(start, aTimeout))) return false;
  }
  return true;
}

bool TKyvTcpSocket::RecvExact(std::string& aBytes, int32_t aCount, TTzqTick32 aTimeout) {
  const TTzqTick32 start = GetTicks();
  aBytes.assign(static_cast<size_t>(aCount), '\0');
  int32_t done = 0;
  f_LastError = 0;
  while (done < aCount) {
    int32_t n = RecvSome(&aBytes[static_cast<size_t>(done)], aCount - done);
    if (n < 0) return false;
    done += n;
    // A wait follows only a read that got nothing; a partial read loops straight back to reading.
    if (done < aCount && n == 0 && !Wait(OnExtCanRead, false, WaiterTimeLeft(start, aTimeout))) return false;
  }
  return true;
}

bool TKyvTcpSocket::RecvLine(std::string& aLine, TTzqTick32 aTimeout) {
  const TTzqTick32 start = GetTicks();
  aLine.clear();
  f_LastError = 0;
  char chunk[1024];
  for (;;) {
    // A peer that sends as fast as we read is never waited for: the time
    // runs out here all the same.
    if (WaiterTimeLeft(start, aTimeout) == 0) {
      f_LastError = TZQ_SOCK_ETIMEDOUT;
      return false;
    }
    // Up to 1024 bytes are read at a time, which can reach past the line's end.
    int32_t n = RecvSome(chunk, sizeof(chunk));
    if (n < 0) return false;
    if (n == 0) {
      if (!Wait(OnExtCanRead, false, WaiterTimeLeft(start, aTimeout))) return false;
      continue;
    }
    const char* lf = static_cast<const char*>(std::memchr(chunk, '\n', static_cast<size_t>(n)));
    size_t take = lf ? static_cast<size_t>(lf - chunk) : static_cast<size_t>(n);
    // A proxy that never ends its line cannot make the line grow without end.
    if (aLine.size() < MAX_PROXY_LINE) aLine.append(chunk, std::min(take, MAX_PROXY_LINE - aLine.size()));
    if (!lf) continue;
    // What follows the line stays for the next reader, the tunnel's user included.
    f_Pending.insert(0, lf + 1, static_cast<size_t>(chunk + n - (lf + 1)));
    // The LF is never part of the line, and a CR before it is dropped, so "HTTP/1.0 200 OK\r\n"
    // gives "HTTP/1.0 200 OK".
    if (!aLine.empty() && aLine.back() == '\r') aLine.pop_back();
    return true;
  }
}

int TKyvTcpSocket::SetTcpNoDelay(bool aValue) { return SockSetNoDelay(f_Socket, aValue); }

std::string TKyvTcpSocket::GetRemoteSinIP() const {
  if (f_Socket < 0) return std::string();
  return SockPeerText(f_Socket);
}
