// The POSIX body of the socket layer: a name's IPv4 addresses from the C
// library's resolver, the system proxy from the environment, and the socket
// calls of the transport.
#include "connection/tzq_sock.h"

#include <errno.h>
#include <netdb.h>
#include <resolv.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "connection/tzq_system_proxy.h"
#include "foundation/tzq_charset.h"
#include "foundation/posix/tzq_charset_bsd.h"

int GetHostEntryByName(const std::string& aName, std::unique_ptr<TTzqHostEntry>& aEntry) {
  // The reentrant call answers into this buffer, which grows while the
  // answer does not fit.
  std::vector<char> buf(4096);
  struct hostent he;
  struct hostent* result = nullptr;
  int herr = 0;
  for (;;) {
    const int rc = gethostbyname_r(aName.c_str(), &he, buf.data(), buf.size(), &result, &herr);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc == 0 && result != nullptr) {
      aEntry = CreateHostEntry(result);
      return 0;
    }
    if (herr == TRY_AGAIN) return TZQ_SOCK_LOOKUP_AGAIN;
    if (herr == NO_RECOVERY) return TZQ_SOCK_LOOKUP_FAILED;
    return TZQ_SOCK_HOST_NOT_FOUND;
  }
}

TTzqTick32 ResolverQuestionTicks() {
  // The resolver's "options timeout:" (RES_TIMEOUT, 5 s, when unset).
  struct __res_state state;
  std::memset(&state, 0, sizeof(state));
  TTzqTick32 seconds = RES_TIMEOUT;
  if (res_ninit(&state) == 0) {
    if (state.retrans > 0) seconds = static_cast<TTzqTick32>(state.retrans);
    res_nclose(&state);
  }
  return seconds * 1000;
}

std::u16string LookupFailureText(int aCode) {
  return FromSystemTextHook(gai_strerror(aCode == TZQ_SOCK_LOOKUP_FAILED ? EAI_FAIL : EAI_AGAIN));
}

TSystemProxySetting ReadSystemProxySetting() {
  // The lookup ignores letter case, so the first entry named HTTP_PROXY in
  // any case wins; the second lookup finds the same entry and only matters
  // where the environment compares names exactly.
  std::string name;
  std::string value = GetEnvVar("HTTP_PROXY", &name);
  if (value.empty()) value = GetEnvVar("http_proxy", &name);
  TSystemProxySetting setting;
  if (value.empty()) return setting;
  setting.Text = FromSystemTextHook(value);
  setting.Source = u"the environment variable " + FromSystemTextHook(name);
  return setting;
}

// --- the socket calls of the transport ---------------------------------------

const int TZQ_SOCK_ETIMEDOUT = ETIMEDOUT;
const int TZQ_SOCK_ECONNRESET = ECONNRESET;
const int TZQ_SOCK_ECONNREFUSED = ECONNREFUSED;
const int TZQ_SOCK_ECONNABORTED = ECONNABORTED;
const int TZQ_SOCK_EAFNOSUPPORT = EAFNOSUPPORT;
const int TZQ_SOCK_EINVAL = EINVAL;
const int TZQ_SOCK_EPIPE = EPIPE;

int SockOpenStream(int aFamily, int32_t& aSocket) {
  aSocket = ::socket(aFamily, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  return aSocket < 0 ? errno : 0;
}

void SockClose(int32_t aSocket) { ::close(aSocket); }

int SockConnectStart(int32_t aSocket, const struct sockaddr_storage& aAddr, socklen_t aLen) {
  if (::connect(aSocket, reinterpret_cast<const struct sockaddr*>(&aAddr), aLen) == 0) return 0;
  int err = errno;
  return err == EINPROGRESS || err == EINTR ? -1 : err;
}

int SockConnectResult(int32_t aSocket) {
  int soError = 0;
  socklen_t len = sizeof(soError);
  if (::getsockopt(aSocket, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) return errno;
  return soError;
}

int32_t SockRecv(int32_t aSocket, void* aBuffer, int32_t aSize, int& aError) {
  aError = 0;
  ssize_t n;
  do {
    n = ::recv(aSocket, aBuffer, static_cast<size_t>(aSize), 0);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int32_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK) aError = errno;
  return -1;
}

int32_t SockSend(int32_t aSocket, const void* aBuffer, int32_t aSize, int& aError) {
  aError = 0;
  ssize_t n;
  do {
    n = ::send(aSocket, aBuffer, static_cast<size_t>(aSize), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return static_cast<int32_t>(n);
  if (errno != EAGAIN && errno != EWOULDBLOCK) aError = errno;
  return -1;
}

int SockWait(int32_t aSocket, bool aWrite, uint32_t aTimeout) {
  struct pollfd p;
  p.fd = aSocket;
  p.events = aWrite ? POLLOUT : POLLIN;
  p.revents = 0;
  int n = ::poll(&p, 1, aTimeout == 0xFFFFFFFFu ? -1 : static_cast<int>(aTimeout));
  if (n > 0) return 0;
  return n == 0 ? ETIMEDOUT : errno;
}

int SockSetNoDelay(int32_t aSocket, bool aValue) {
  int on = aValue ? 1 : 0;
  return ::setsockopt(aSocket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on)) == 0 ? 0 : errno;
}

std::string SockPeerText(int32_t aSocket) {
  struct sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  if (::getpeername(aSocket, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0)
    return std::string();
  return SockAddrToText(reinterpret_cast<struct sockaddr*>(&addr));
}
