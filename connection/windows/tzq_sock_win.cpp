// The Windows body of the socket layer: a name's IPv4 addresses from the
// system's resolver, and the socket calls of the transport on Winsock.
#include "connection/tzq_sock.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>

#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/windows/tzq_sock_init.h"

int GetHostEntryByName(const std::string& aName, std::unique_ptr<TTzqHostEntry>& aEntry) {
  UseSocketLibrary();
  // Winsock answers into storage of the calling thread: the connecting
  // threads may resolve at the same time. The addresses come in the
  // resolver's own order.
  aEntry = CreateHostEntry(::gethostbyname(aName.c_str()));
  if (aEntry) return 0;
  const int err = ::WSAGetLastError();
  if (err == WSATRY_AGAIN) return TZQ_SOCK_LOOKUP_AGAIN;
  if (err == WSANO_RECOVERY) return TZQ_SOCK_LOOKUP_FAILED;
  return TZQ_SOCK_HOST_NOT_FOUND;
}

// The DNS client gives its first question one second before it asks again.
TTzqTick32 ResolverQuestionTicks() { return 1000; }

std::u16string LookupFailureText(int aCode) {
  return SysErrorText(aCode == TZQ_SOCK_LOOKUP_FAILED ? WSANO_RECOVERY : WSATRY_AGAIN);
}

// --- the socket calls of the transport ---------------------------------------

const int TZQ_SOCK_ETIMEDOUT = WSAETIMEDOUT;
const int TZQ_SOCK_ECONNRESET = WSAECONNRESET;
const int TZQ_SOCK_ECONNREFUSED = WSAECONNREFUSED;
const int TZQ_SOCK_ECONNABORTED = WSAECONNABORTED;
const int TZQ_SOCK_EAFNOSUPPORT = WSAEAFNOSUPPORT;
const int TZQ_SOCK_EINVAL = WSAEINVAL;
const int TZQ_SOCK_EPIPE = WSAESHUTDOWN;

namespace {
SOCKET S(int32_t aSocket) { return static_cast<SOCKET>(static_cast<uint32_t>(aSocket)); }
}  // namespace

int SockOpenStream(int aFamily, int32_t& aSocket) {
  UseSocketLibrary();
  aSocket = -1;
  SOCKET s = ::WSASocketW(aFamily, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return ::WSAGetLastError();
  u_long on = 1;
  if (::ioctlsocket(s, FIONBIO, &on) != 0) {
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return err;
  }
  // Socket numbers are kernel handles, whose significant bits fit in 32.
  aSocket = static_cast<int32_t>(s);
  return 0;
}

void SockClose(int32_t aSocket) { ::closesocket(S(aSocket)); }

int SockConnectStart(int32_t aSocket, const struct sockaddr_storage& aAddr, socklen_t aLen) {
  if (::connect(S(aSocket), reinterpret_cast<const struct sockaddr*>(&aAddr), aLen) == 0) return 0;
  int err = ::WSAGetLastError();
  return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS ? -1 : err;
}

int SockConnectResult(int32_t aSocket) {
  int soError = 0;
  int len = sizeof(soError);
  if (::getsockopt(S(aSocket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len) != 0)
    return ::WSAGetLastError();
  return soError;
}

int32_t SockRecv(int32_t aSocket, void* aBuffer, int32_t aSize, int& aError) {
  aError = 0;
  int n = ::recv(S(aSocket), static_cast<char*>(aBuffer), aSize, 0);
  if (n >= 0) return n;
  int err = ::WSAGetLastError();
  if (err != WSAEWOULDBLOCK) aError = err;
  return -1;
}

int32_t SockSend(int32_t aSocket, const void* aBuffer, int32_t aSize, int& aError) {
  aError = 0;
  int n = ::send(S(aSocket), static_cast<const char*>(aBuffer), aSize, 0);
  if (n >= 0) return n;
  int err = ::WSAGetLastError();
  if (err != WSAEWOULDBLOCK) aError = err;
  return -1;
}

int SockWait(int32_t aSocket, bool aWrite, uint32_t aTimeout) {
  WSAPOLLFD p;
  p.fd = S(aSocket);
  p.events = aWrite ? POLLWRNORM : POLLRDNORM;
  p.revents = 0;
  int n = ::WSAPoll(&p, 1, aTimeout == 0xFFFFFFFFu ? -1 : static_cast<int>(aTimeout));
  if (n > 0) return 0;
  return n == 0 ? WSAETIMEDOUT : ::WSAGetLastError();
}

int SockSetNoDelay(int32_t aSocket, bool aValue) {
  BOOL on = aValue ? TRUE : FALSE;
  return ::setsockopt(S(aSocket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                      sizeof(on)) == 0
             ? 0
             : ::WSAGetLastError();
}

std::string SockPeerText(int32_t aSocket) {
  struct sockaddr_storage addr;
  int len = sizeof(addr);
  if (::getpeername(S(aSocket), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
    return std::string();
  return SockAddrToText(reinterpret_cast<struct sockaddr*>(&addr));
}
