// Test peers of a Windows test program: a program under Wine cannot start a
// Linux program and keep its pipes, so the runner outside Wine
// (kyv_wine_run.py) starts the peer and relays its stdin and stdout over one
// loopback connection. f_In and f_Out are that socket; f_Pid is 1 while the
// peer runs.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <cstring>

#include "tests/support/kyv_test_peers.h"

namespace {

[[noreturn]] void Fail(const std::string& aText) { throw EKyvTestPeer(aText.c_str()); }

int64_t NowMs() { return static_cast<int64_t>(::GetTickCount64()); }

SOCKET S(int aSocket) { return static_cast<SOCKET>(static_cast<unsigned>(aSocket)); }

std::string JsonArray(const std::vector<std::string>& aArgs) {
  std::string j = "[";
  for (size_t i = 0; i < aArgs.size(); ++i) {
    if (i) j += ", ";
    j += '"';
    for (char c : aArgs[i]) {
      if (c == '"' || c == '\\') j += '\\';
      j += c;
    }
    j += '"';
  }
  return j + "]";
}

// Waits until the socket has data or its end; false on time-out.
bool WaitReadable(int aSocket, int aTimeoutMs) {
  WSAPOLLFD p;
  p.fd = S(aSocket);
  p.events = POLLRDNORM;
  p.revents = 0;
  return ::WSAPoll(&p, 1, aTimeoutMs) > 0;
}

const char kExitMark[] = "\n#KYV-PEER-EXIT ";

}  // namespace

void KyvTestPeer::Spawn(const std::vector<std::string>& aArgs) {
  WSADATA data;
  ::WSAStartup(MAKEWORD(2, 2), &data);
  const char* port = std::getenv("KYV_PEER_BROKER");
  if (port == nullptr || *port == '\0')
    Fail("no peer broker: run the Windows tests through kyv_wine_run.py");
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) Fail("socket: " + std::to_string(::WSAGetLastError()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<u_short>(std::atoi(port)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    Fail("cannot reach the peer broker: " + std::to_string(err));
  }
  f_In = f_Out = static_cast<int>(s);
  f_Pid = 1;
  WriteStdin(JsonArray(aArgs), "starting " + aArgs.at(0));
}

void KyvTestPeer::WriteStdin(const std::string& aLine, const std::string& aWhat) {
  if (f_In < 0) Fail(aWhat + " failed: the peer was stopped");
  const std::string l = aLine + "\n";
  size_t done = 0;
  while (done < l.size()) {
    int n = ::send(S(f_In), l.data() + done, static_cast<int>(l.size() - done), 0);
    if (n <= 0) Fail(aWhat + " failed");
    done += size_t(n);
  }
}

std::string KyvTestPeer::ReadLine(int aTimeoutMs) {
  const int64_t deadline = NowMs() + aTimeoutMs;
  for (;;) {
    size_t nl = f_Buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = f_Buf.substr(0, nl);
      f_Buf.erase(0, nl + 1);
      return line;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) Fail("no line from the test peer in time");
    if (!WaitReadable(f_Out, int(left))) continue;
    char b[4096];
    int n = ::recv(S(f_Out), b, sizeof b, 0);
    if (n <= 0) Fail("the test peer ended before its port line");
    f_Buf.append(b, size_t(n));
  }
}

std::string KyvTestPeer::Stop() {
  if (f_Pid <= 0) return {};
  // The half-close ends the peer's stdin; the runner then sends what the
  // peer wrote and its exit code.
  ::shutdown(S(f_Out), SD_SEND);
  f_In = -1;
  std::string out = f_Buf;
  f_Buf.clear();
  const int64_t deadline = NowMs() + 20000;
  bool ended = false;
  for (;;) {
    int64_t left = deadline - NowMs();
    if (left <= 0 || !WaitReadable(f_Out, int(left))) break;
    char b[65536];
    int n = ::recv(S(f_Out), b, sizeof b, 0);
    if (n <= 0) {
      ended = n == 0;
      break;
    }
    out.append(b, size_t(n));
  }
  Kill();
  size_t mark = out.rfind(kExitMark);
  if (!ended || mark == std::string::npos) Fail("the test peer did not stop in time");
  int code = std::atoi(out.c_str() + mark + sizeof(kExitMark) - 1);
  out.erase(mark);
  if (code != 0) Fail("the test peer failed: " + out.substr(0, 500));
  return out;
}

void KyvTestPeer::Kill() noexcept {
  if (f_Out >= 0) {
    // A reset, not an orderly close: the runner kills a peer still running.
    linger l{1, 0};
    ::setsockopt(S(f_Out), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    ::closesocket(S(f_Out));
  }
  f_In = f_Out = -1;
  f_Pid = -1;
}
