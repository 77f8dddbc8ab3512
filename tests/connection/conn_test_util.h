// Loopback peers for the connection tests: plain listeners, a listener whose
// accept queue is full (a connect to it hangs), an echo target, a scripted
// HTTP proxy and SOCKS stub in a thread, and tinyproxy/danted started from
// configurations of our own on free loopback ports.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "connection/tzq_kyv_conn_snps.h"

extern char** environ;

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
    f_Fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (f_Fd < 0) throw std::runtime_error("socket");
    int on = 1;
    ::setsockopt(f_Fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_storage ss{};
    socklen_t len;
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
    socklen_t l = sizeof(ss);
    ::getsockname(f_Fd, reinterpret_cast<sockaddr*>(&ss), &l);
    f_Port = aIPv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                   : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Listener() {
    if (f_Fd >= 0) ::close(f_Fd);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return f_Port; }
  int Fd() const { return f_Fd; }
  // -1 after aTimeoutMs without a client.
  int Accept(int aTimeoutMs = 5000) {
    pollfd p{f_Fd, POLLIN, 0};
    if (::poll(&p, 1, aTimeoutMs) <= 0) return -1;
    return ::accept4(f_Fd, nullptr, nullptr, SOCK_CLOEXEC);
  }
  void Close() {
    if (f_Fd >= 0) ::close(f_Fd);
    f_Fd = -1;
  }

 private:
  int f_Fd = -1;
  int f_Port = 0;
};

inline int FreePort() {
  Listener l;
  return l.Port();
}

inline void SendAllFd(int aFd, const std::string& aBytes) {
  size_t done = 0;
  while (done < aBytes.size()) {
    ssize_t n = ::send(aFd, aBytes.data() + done, aBytes.size() - done, MSG_NOSIGNAL);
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
    pollfd p{aFd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    ssize_t n = ::recv(aFd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

inline bool HasHeaderEnd(const std::string& aData) {
  return aData.find("\r\n\r\n") != std::string::npos;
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
      ::close(fd);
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
    pollfd p{aFd, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return;
    char buf[1024];
    ssize_t n = ::recv(aFd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t lf;
    while ((lf = pending.find('\n')) != std::string::npos) {
      SendAllFd(aFd, "echo:" + pending.substr(0, lf + 1));
      pending.erase(0, lf + 1);
    }
  }
}

// Scripted HTTP proxy: records the request up to its empty line, then sends
// aAnswer (and holds the link for aHoldMs) or, for an empty answer, stays silent.
class HttpProxyStub {
 public:
  explicit HttpProxyStub(std::string aAnswer, int aHoldMs = 3000)
      : f_Answer(std::move(aAnswer)),
        f_Peer(false, [this, aHoldMs](int aFd) {
          std::string req = RecvUntil(aFd, HasHeaderEnd);
          {
            std::lock_guard<std::mutex> lock(f_Lock);
            f_Requests.push_back(req);
          }
          if (!f_Answer.empty()) SendAllFd(aFd, f_Answer);
          RecvUntil(aFd, [](const std::string&) { return false; }, aHoldMs);
        }) {}
  int Port() const { return f_Peer.Port(); }
  std::string Request(size_t aIndex = 0) {
    for (int i = 0; i < 100; ++i) {
      {
        std::lock_guard<std::mutex> lock(f_Lock);
        if (f_Requests.size() > aIndex) return f_Requests[aIndex];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::string();
  }

 private:
  std::mutex f_Lock;
  std::vector<std::string> f_Requests;  // guarded by f_Lock
  std::string f_Answer;
  PeerThread f_Peer;
};

inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/kyv_conn_XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
  return tmpl;
}

inline void RemoveTree(const std::string& aDir) {
  if (aDir.empty()) return;
  pid_t pid;
  const char* argv[] = {"rm", "-rf", aDir.c_str(), nullptr};
  if (posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
    int st;
    waitpid(pid, &st, 0);
  }
}

inline void WriteFile(const std::string& aPath, const std::string& aText, mode_t aMode = 0644) {
  int fd = ::open(aPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, aMode);
  if (fd < 0) throw std::runtime_error("open " + aPath);
  size_t done = 0;
  while (done < aText.size()) {
    ssize_t n = ::write(fd, aText.data() + done, aText.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

inline bool CanConnect(int aPort) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(aPort));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  ::close(fd);
  return ok;
}

// A proxy program started in the foreground from its own configuration in a
// temporary directory; Available() is false (and Why() tells) when it
// cannot run here.
class ProxyDaemon {
 public:
  ~ProxyDaemon() { Stop(); }
  bool Available() const { return f_Pid > 0; }
  const std::string& Why() const { return f_Why; }
  int Port() const { return f_Port; }

  // tinyproxy: CONNECT to any port (no ConnectPort line); BasicAuth when a user is given.
  static std::unique_ptr<ProxyDaemon> Tinyproxy(const std::string& aUser = "",
                                                const std::string& aPass = "") {
    auto d = std::make_unique<ProxyDaemon>();
    d->Start("tinyproxy", [&](ProxyDaemon& self) {
      std::string conf = "Port " + std::to_string(self.f_Port) +
                         "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n"
                         "LogLevel Info\nLogFile \"" + self.f_Dir + "/proxy.log\"\n";
      if (!aUser.empty()) conf += "BasicAuth " + aUser + " " + aPass + "\n";
      WriteFile(self.f_Dir + "/tinyproxy.conf", conf);
      return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", self.f_Dir + "/tinyproxy.conf"};
    });
    return d;
  }

  // danted: SOCKS4 and SOCKS5; with a user, SOCKS5 user/password against a
  // passwd/shadow pair of our own bound over /etc's in a private mount
  // namespace (root only), so no account is made on the machine.
  static std::unique_ptr<ProxyDaemon> Danted(const std::string& aUser = "",
                                             const std::string& aPass = "") {
    auto d = std::make_unique<ProxyDaemon>();
    if (!aUser.empty() && ::geteuid() != 0) {
      d->f_Why = "SOCKS5 user/password needs root";
      return d;
    }
    d->Start("danted", [&](ProxyDaemon& self) {
      std::string conf = "logoutput: " + self.f_Dir + "/proxy.log\n" +
                         "internal: 127.0.0.1 port = " + std::to_string(self.f_Port) + "\n" +
                         "external: 127.0.0.1\nclientmethod: none\nsocksmethod: " +
                         (aUser.empty() ? "none" : "username") +
                         "\nuser.privileged: root\nuser.unprivileged: nobody\n"
                         "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
      WriteFile(self.f_Dir + "/danted.conf", conf);
      std::vector<std::string> run{"/usr/sbin/danted", "-f", self.f_Dir + "/danted.conf",
                                   "-p", self.f_Dir + "/danted.pid", "-N", "1"};
      if (aUser.empty()) return run;
      std::string passwd;
      std::ifstream in("/etc/passwd");
      for (std::string line; std::getline(in, line);)
        if (line.rfind("root:", 0) == 0 || line.rfind("nobody:", 0) == 0) passwd += line + "\n";
      passwd += aUser + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n";
      WriteFile(self.f_Dir + "/passwd", passwd);
      WriteFile(self.f_Dir + "/shadow",
                "root:*:19000:0:99999:7:::\nnobody:*:19000:0:99999:7:::\n" + aUser + ":" +
                    ShaCrypt(aPass) + ":19000:0:99999:7:::\n",
                0600);
      std::vector<std::string> cmd{"/usr/bin/unshare", "--mount", "--propagation", "private", "sh", "-c",
                                   "mount --bind \"$1/passwd\" /etc/passwd && "
                                   "mount --bind \"$1/shadow\" /etc/shadow && shift && exec \"$@\"",
                                   "sh", self.f_Dir};
      cmd.insert(cmd.end(), run.begin(), run.end());
      return cmd;
    });
    return d;
  }

  void Stop() {
    if (f_Pid > 0) {
      ::kill(f_Pid, SIGTERM);
      int st;
      for (int i = 0; i < 100 && ::waitpid(f_Pid, &st, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::waitpid(f_Pid, &st, WNOHANG) == 0) {
        ::kill(f_Pid, SIGKILL);
        ::waitpid(f_Pid, &st, 0);
      }
      f_Pid = -1;
    }
    RemoveTree(f_Dir);
    f_Dir.clear();
  }

 private:
  static std::string ShaCrypt(const std::string& aPass) {
    // openssl makes the SHA-512 crypt hash that the shadow file needs.
    std::string dir = MakeTempDir();
    std::string out = dir + "/hash";
    std::string cmd = "printf '%s' '" + aPass + "' | openssl passwd -6 -stdin > " + out;
    int rc = std::system(cmd.c_str());
    std::ifstream in(out);
    std::string hash;
    std::getline(in, hash);
    RemoveTree(dir);
    return rc == 0 ? hash : std::string("*");
  }

  void Start(const std::string& aProgram,
             const std::function<std::vector<std::string>(ProxyDaemon&)>& aSetup) {
    if (::access(("/usr/bin/" + aProgram).c_str(), X_OK) != 0 &&
        ::access(("/usr/sbin/" + aProgram).c_str(), X_OK) != 0) {
      f_Why = aProgram + " is not installed";
      return;
    }
    f_Dir = MakeTempDir();
    for (int attempt = 0; attempt < 5; ++attempt) {
      f_Port = FreePort();
      std::vector<std::string> args = aSetup(*this);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      std::string log = f_Dir + "/output.txt";
      posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      posix_spawnattr_t at;
      posix_spawnattr_init(&at);
      sigset_t def;
      sigemptyset(&def);
      sigaddset(&def, SIGPIPE);
      sigaddset(&def, SIGCHLD);
      posix_spawnattr_setsigdefault(&at, &def);
      posix_spawnattr_setflags(&at, POSIX_SPAWN_SETSIGDEF);
      pid_t pid;
      int rc = posix_spawn(&pid, argv[0], &fa, &at, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      posix_spawnattr_destroy(&at);
      if (rc != 0) {
        f_Why = "spawn failed";
        return;
      }
      f_Pid = pid;
      for (int i = 0; i < 200; ++i) {
        int st;
        if (::waitpid(f_Pid, &st, WNOHANG) == f_Pid) {
          f_Pid = -1;
          break;
        }
        if (CanConnect(f_Port)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (f_Pid > 0) {
        ::kill(f_Pid, SIGKILL);
        int st;
        ::waitpid(f_Pid, &st, 0);
        f_Pid = -1;
      }
    }
    std::ifstream in(f_Dir + "/output.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    f_Why = aProgram + " did not start: " + text.substr(0, 500);
  }

  pid_t f_Pid = -1;
  int f_Port = 0;
  std::string f_Dir;
  std::string f_Why;
};

inline TKyvConnectionParams Params(TTzqTick32 aTimeout = 3000) {
  TKyvConnectionParams p;
  p.ServerConnectTimeoutTicks = aTimeout;
  p.ProxyConnectTimeoutTicks = aTimeout;
  p.ReadTimeoutTicks = aTimeout;
  p.WriteTimeoutTicks = aTimeout;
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
