// The TCP client socket under TKyvConnSNPS: a non-blocking socket that
// connects directly, through an HTTP CONNECT tunnel or through a SOCKS4/4A or
// SOCKS5 proxy, and that never waits by itself: every wait for readability,
// writability or connect completion goes through a hook, so that the owner
// can make it interruptible. Errors are kept as the system's error number in
// LastError, never thrown; the hooks may throw, and the socket stays
// consistent when they do.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/tzq_types.h"

enum THookSocketReason : uint8_t {
  HR_ResolvingBegin,
  HR_ResolvingEnd,
  HR_Connect,
  HR_Error,
};

using THookSocketStatus = std::function<void(THookSocketReason aReason, const std::string& aValue)>;
// Waits up to aTimeout ms; true when the socket became ready (aErrorCode 0),
// false with the error number otherwise.
using THookExtWaitFor = std::function<bool(uint32_t aTimeout, int32_t& aErrorCode)>;
// Sleeps up to aTimeout ms; false with the error number when something else
// (an interrupt, a failure) ended the sleep first.
using THookExtSleep = std::function<bool(uint32_t aTimeout, int32_t& aErrorCode)>;
using THookExtSocketCreated = std::function<void(int32_t aSocket)>;
using THookHTTPTunnelConnectAnswer = std::function<void(int32_t aCode, const std::string& aText)>;

class TKyvTcpSocket {
 public:
  TKyvTcpSocket() = default;
  ~TKyvTcpSocket();
  TKyvTcpSocket(const TKyvTcpSocket&) = delete;
  TKyvTcpSocket& operator=(const TKyvTcpSocket&) = delete;

  // Host texts are Unicode; they are put into ASCII form (xn-- labels)
  // before they are resolved or sent to a proxy. An IPv6 literal may come
  // in brackets, as host:port texts show it.
  void Connect(const std::u16string& aHost, int32_t aPort);
  void CloseSocket();

  // One receive: bytes left over from the proxy exchange first. Returns the
  // count, 0 with LastError 0 when nothing is there yet, or -1 with LastError
  // set (ECONNRESET also for an orderly close by the peer).
  int32_t RecvBuffer(void* aBuffer, int32_t aSize);
  // Moves up to aSize bytes that arrived behind a proxy's answer into
  // aBuffer; a reader must take them before it waits for readability.
  int32_t TakePending(void* aBuffer, int32_t aSize);
  // Sends what the socket takes now, in pieces of at most 65536 bytes;
  // returns the count sent (0 when the socket would block), or -1 with
  // LastError set.
  int32_t SendBuffer(const void* aBuffer, int32_t aSize);
  // 0 or the error number.
  int SetTcpNoDelay(bool aValue);
  // The peer's numeric address, "" without a connected socket.
  std::string GetRemoteSinIP() const;

  // The last connect failed because the SOCKS5 proxy refused the user name
  // and password (LastError is then ECONNREFUSED).
  bool SocksCredentialsRefused() const { return f_SocksCredentialsRefused; }
  int32_t Socket() const { return f_Socket; }
  int32_t LastError() const { return f_LastError; }
  void ResetLastError() { f_LastError = 0; }
  bool HasSocket() const { return f_Socket >= 0; }

  // Settings, applied before a connect.
  bool PreferIP4 = false;
  TTzqTick32 ConnectionTimeout = 0;  // 0: no limit
  // The wait for a name's address counts against ConnectionTimeout; else
  // only the resolver and the owner's sleep (a stop) end it.
  bool LookupWithinTimeout = true;
  // Set by another thread to break off a running exchange: the next send or
  // receive fails with ECONNABORTED and clears it.
  std::atomic<bool> StopFlag{false};

  std::u16string HTTPTunnelIP;  // empty: no tunnel
  int32_t HTTPTunnelPort = 0;
  std::string HTTPTunnelUser;  // 8-bit, empty: no authorization header
  std::string HTTPTunnelPass;
  TTzqTick32 HTTPTunnelTimeout = 0;

  std::u16string SocksIP;  // empty: no SOCKS
  int32_t SocksPort = 0;
  uint8_t SocksType = 5;  // 4 or 5
  std::string SocksUsername;
  std::string SocksPassword;
  TTzqTick32 SocksTimeout = 0;

  bool UsingProxy() const { return !HTTPTunnelIP.empty() || !SocksIP.empty(); }

  THookSocketStatus OnStatus;
  THookSocketStatus OnHTTPTunnelStatus;
  THookHTTPTunnelConnectAnswer OnHTTPTunnelConnectAnswer;
  THookExtWaitFor OnExtCanRead;
  THookExtWaitFor OnExtCanWrite;
  THookExtWaitFor OnExtCanConnect;
  THookExtSocketCreated OnExtSocketCreated;
  // The waits while a name is looked up, before any socket exists.
  THookExtSleep OnExtSleep;

 private:
  void DoStatus(THookSocketReason aReason, const std::string& aValue);
  // Reports HR_Error when LastError is set; returns whether it was.
  bool ExceptCheck();
  bool Wait(const THookExtWaitFor& aHook, bool aWrite, TTzqTick32 aTimeout);
  void DirectConnect(const std::u16string& aHost, int32_t aPort, TTzqTick32 aTimeout);
  void HTTPTunnelConnect(const std::u16string& aHost, int32_t aPort);
  void SocksConnect(const std::u16string& aHost, int32_t aPort);
  bool Socks4Exchange(const std::string& aHost, int32_t aPort);
  bool Socks5Exchange(const std::string& aHost, int32_t aPort);
  bool TakeStop();
  // Blocking forms for the proxy exchanges, each within aTimeout ms overall.
  bool SendAll(const std::string& aBytes, TTzqTick32 aTimeout);
  bool RecvExact(std::string& aBytes, int32_t aCount, TTzqTick32 aTimeout);
  bool RecvLine(std::string& aLine, TTzqTick32 aTimeout);
  int32_t RecvSome(char* aBuffer, int32_t aSize);

  int32_t f_Socket = -1;
  int32_t f_LastError = 0;
  bool f_SocksCredentialsRefused = false;
  std::string f_Pending;  // bytes read past the end of a proxy's answer
};
