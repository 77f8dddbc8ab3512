// The socket calls of the tests' own loopback peers, on both systems: the
// system headers, and the few calls whose names or flags differ.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstddef>

#if defined(_WIN32)
using kyv_socklen_t = int;
using kyv_pollfd = WSAPOLLFD;

// Starts Winsock 2.2 once per process, on the first socket call; the static's initializer runs
// only once, even with concurrent callers.
inline void KyvSockInit() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
}
inline int KyvSocket(int aFamily) {
  KyvSockInit();
  // WSA_FLAG_NO_HANDLE_INHERIT keeps the socket out of child processes, as SOCK_CLOEXEC does on
  // POSIX; INVALID_SOCKET becomes -1, so callers test for -1 on both systems.
  SOCKET s = ::WSASocketW(aFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  return s == INVALID_SOCKET ? -1 : static_cast<int>(s);
}
inline int KyvAccept(int aFd) { return static_cast<int>(::accept(static_cast<SOCKET>(aFd), nullptr, nullptr)); }
inline int KyvCloseSocket(int aFd) { return ::closesocket(static_cast<SOCKET>(aFd)); }
inline int KyvPoll(kyv_pollfd* aFds, unsigned aCount, int aTimeoutMs) { return ::WSAPoll(aFds, aCount, aTimeoutMs); }
// Winsock takes the count as an int, hence the cast.
inline long KyvSend(int aFd, const void* aData, size_t aCount) {
  return ::send(static_cast<SOCKET>(aFd), static_cast<const char*>(aData), static_cast<int>(aCount), 0);
}
inline long KyvRecv(int aFd, void* aData, size_t aCount) {
  return ::recv(static_cast<SOCKET>(aFd), static_cast<char*>(aData), static_cast<int>(aCount), 0);
}
inline int KyvSetSockOpt(int aFd, int aLevel, int aName, const void* aValue, int aLen) {
  return ::setsockopt(static_cast<SOCKET>(aFd), aLevel, aName, static_cast<const char*>(aValue), aLen);
}
// FIONBIO switches the socket to non-blocking; 0 means success, as with fcntl.
inline int KyvSetNonBlocking(int aFd) {
  u_long on = 1;
  return ::ioctlsocket(static_cast<SOCKET>(aFd), FIONBIO, &on);
}
// Whether the connect of a non-blocking socket that just failed goes on in
// the background.
inline bool KyvConnectInProgress() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
// Receives for at most aMs, then fails as a time-out.
inline int KyvSetRecvTimeout(int aFd, int aMs) {
  DWORD ms = static_cast<DWORD>(aMs);
  return KyvSetSockOpt(aFd, SOL_SOCKET, SO_RCVTIMEO, &ms, sizeof ms);
}
#else
using kyv_socklen_t = socklen_t;
using kyv_pollfd = pollfd;

inline void KyvSockInit() {}
// SOCK_CLOEXEC closes the socket on exec, so processes the tests start do not inherit it.
inline int KyvSocket(int aFamily) { return ::socket(aFamily, SOCK_STREAM | SOCK_CLOEXEC, 0); }
// accept4 sets close-on-exec on the accepted socket in the same call, with no gap before a
// separate fcntl.
inline int KyvAccept(int aFd) { return ::accept4(aFd, nullptr, nullptr, SOCK_CLOEXEC); }
inline int KyvCloseSocket(int aFd) { return ::close(aFd); }
inline int KyvPoll(kyv_pollfd* aFds, unsigned aCount, int aTimeoutMs) { return ::poll(aFds, aCount, aTimeoutMs); }
inline long KyvSend(int aFd, const void* aData, size_t aCount) {
  // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE, which
  // by default ends the test program.
  return static_cast<long>(::send(aFd, aData, aCount, MSG_NOSIGNAL));
}
inline long KyvRecv(int aFd, void* aData, size_t aCount) { return static_cast<long>(::recv(aFd, aData, aCount, 0)); }
inline int KyvSetSockOpt(int aFd, int aLevel, int aName, const void* aValue, int aLen) {
  return ::setsockopt(aFd, aLevel, aName, aValue, static_cast<socklen_t>(aLen));
}
// Reads the current flags first, so O_NONBLOCK is added to them rather than put in their place.
inline int KyvSetNonBlocking(int aFd) { return ::fcntl(aFd, F_SETFL, ::fcntl(aFd, F_GETFL) | O_NONBLOCK); }
inline bool KyvConnectInProgress() { return errno == EINPROGRESS; }
inline int KyvSetRecvTimeout(int aFd, int aMs) {
  // Splits milliseconds into seconds and microseconds: 2500 ms gives {2, 500000}.
  timeval tv{aMs / 1000, (aMs % 1000) * 1000};
  return KyvSetSockOpt(aFd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
#endif
