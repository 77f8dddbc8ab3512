// In-process loopback peers for the connection tests: plain listeners on
// IPv4 or IPv6 and an echo target (a listener whose accept queue is full is
// KyvFullAcceptQueue of tests/support). The scripted HTTP proxy, the scripted servers and the
// real proxies (tinyproxy, danted) are the shared ones of tests/support.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection/tzq_kyv_conn_snps.h"
#include "connection/tzq_sock.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_socket.h"

namespace conntest {

inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A listening socket on 127.0.0.1 or ::1, port chosen by the system.
class Listener {
 public:
  explicit Listener(bool aIPv6 = false, int aBacklog = 16) {
    int family = aIPv6 ? AF_INET6 : AF_INET;
    f_Fd = KyvSocket(family);
    if (f_Fd < 0) throw std::runtime_error("socket");
    int on = 1;
    KyvSetSockOpt(f_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage ss{};
    kyv_socklen_t len;
    if (aIPv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof(*a);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof(*a);
    }
    if (::bind(f_Fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(f_Fd, aBacklog) != 0)
      throw std::runtime_error("bind/listen");
    kyv_socklen_t l = sizeof(ss);
    ::getsockname(f_Fd, reinterpret_cast<sockaddr*>(&ss), &l);
    f_Port = aIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (f_Fd >= 0) KyvCloseSocket(f_Fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return f_Port; }
  int Fd() const { return f_Fd; }
  // -1 after aTimeoutMs without a client.
  int Accept(int aTimeoutMs = 5000) {
    kyv_pollfd p{};
    p.fd = f_Fd;
    p.events = POLLIN;
    if (KyvPoll(&p, 1, aTimeoutMs) <= 0) return -1;
    return KyvAccept(f_Fd);
  }
  void Close() {
    if (f_Fd >= 0) KyvCloseSocket(f_Fd);
    f_Fd = -1;
  }

 private:
  int f_Fd = -1;
  int f_Port = 0;
};

// The message of a failed connect or transfer with this system error code:
// "Socket error ", the code, ": " and the system's text for it.
inline std::string SocketErrorMessage(int aCode) {
  return "Socket error " + std::to_string(aCode) + ": " + UnicodeToUtf8(SysErrorText(aCode));
}

inline int FreePort() {
  Listener l;
  return l.Port();
}

inline void SendAllFd(int aFd, const std::string& aBytes) {
  size_t done = 0;
  while (done < aBytes.size()) {
    long n = KyvSend(aFd, aBytes.data() + done, aBytes.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads until aStop says the data is complete, the peer closes or the time is up.
inline std::string RecvUntil(int aFd, const std::function<bool(const std::string&)>& aStop,
                             int aTimeoutMs = 5000) {
  std::string data;
  int64_t end = NowMs() + aTimeoutMs;
  while (!aStop(data)) {
    int64_t left = end - NowMs();
    if (left <= 0) break;
    kyv_pollfd p{};
    p.fd = aFd;
    p.events = POLLIN;
    if (KyvPoll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    long n = KyvRecv(aFd, buf, sizeof(buf));
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

// A thread that serves one client at a time with aServe(fd) until stopped.
class PeerThread {
 public:
  PeerThread(bool aIPv6, std::function<void(int)> aServe)
      : f_Listener(aIPv6), f_Serve(std::move(aServe)) {
    f_Thread = std::thread([this] { Run(); });
  }
  ~PeerThread() {
    f_Stop.store(true);
    f_Thread.join();
  }
  int Port() const { return f_Listener.Port(); }

 private:
  void Run() {
    while (!f_Stop.load()) {
      int fd = f_Listener.Accept(50);
      if (fd < 0) continue;
      f_Serve(fd);
      KyvCloseSocket(fd);
    }
  }
  Listener f_Listener;
  std::function<void(int)> f_Serve;
  std::atomic<bool> f_Stop{false};
  std::thread f_Thread;
};

// Echoes every line back with "echo:" in front until the client closes.
inline void ServeEcho(int aFd) {
  SendAllFd(aFd, "hello\r\n");
  std::string pending;
  for (;;) {
    kyv_pollfd p{};
    p.fd = aFd;
    p.events = POLLIN;
    if (KyvPoll(&p, 1, 5000) <= 0) return;
    char buf[1024];
    long n = KyvRecv(aFd, buf, sizeof(buf));
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      SendAllFd(aFd, "echo:" + pending.substr(0, lf + 1));
      pending.erase(0, lf + 1);
    }
  }
}

inline TKyvConnectionParams Params(TTzqTick32 aTimeout = 3000) {
  TKyvConnectionParams p;
  p.ServerConnectTimeoutTicks = aTimeout;
  p.ProxyConnectTimeoutTicks = aTimeout;
  p.ReadTimeoutTicks = aTimeout;
  p.WriteTimeoutTicks = aTimeout;
  p.CharsetsCodeList = KyvTestCharsetList();
  return p;
}

// The connection is closed and its socket gone from the waiter, so the
// owner's interruptible sleep works again.
inline bool IsIdle(TKyvConnSNPS& aConn) {
  if (aConn.Connected() || aConn.WaiterCount() != 0) return false;
  try {
    aConn.WaitFor(1);
  } catch (...) {
    return false;
  }
  return true;
}

}  // namespace conntest
