// Name resolution of the socket layer and the system proxy from the
// environment. IPv4 addresses of a name come from the C library's resolver
// (gethostbyname_r) in the resolver's own order: getaddrinfo would sort them
// (RFC 6724), and a name with two addresses would reach its second first.
// Every lookup answers into storage of its own, so the connecting threads may
// resolve at the same time.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tzq_types.h"

// Address family a host text is resolved for.
enum TTzqSockFamily : uint8_t { SF_Any, SF_IP4, SF_IP6 };

// The error code of a name that gives no address.
constexpr int TZQ_SOCK_HOST_NOT_FOUND = -7;
// The error code of a name lookup that ran out: no name server answered
// within the resolver's time, or the connect time-out passed first.
constexpr int TZQ_SOCK_LOOKUP_TIMEOUT = -8;
// A name server answered the question with a failure that may pass
// (SERVFAIL), or with one that will not (REFUSED, FORMERR, NOTIMP).
constexpr int TZQ_SOCK_LOOKUP_AGAIN = -9;
constexpr int TZQ_SOCK_LOOKUP_FAILED = -10;
// True for the codes of a name lookup that gave no address for a reason
// other than the name's absence: their texts are no socket's error.
bool IsLookupFailure(int aCode);
// The system's text of TZQ_SOCK_LOOKUP_AGAIN and TZQ_SOCK_LOOKUP_FAILED.
std::u16string LookupFailureText(int aCode);

// One resolver answer for IPv4.
struct TTzqHostEntry {
  std::u16string name;
  std::vector<std::u16string> aliases;
  std::vector<uint32_t> addresses;  // network byte order, in the resolver's order
};

struct hostent;
// nullptr for no answer.
std::unique_ptr<TTzqHostEntry> CreateHostEntry(const struct hostent* aAnswer);
// nullptr when the name is not found.
std::unique_ptr<TTzqHostEntry> GetHostEntryByName(const std::string& aName);
// The same with why there is no entry: 0 (aEntry set), TZQ_SOCK_HOST_NOT_FOUND
// (no such name, or no IPv4 address), TZQ_SOCK_LOOKUP_AGAIN (a failure that
// may pass: the name server answered so, or none answered) or
// TZQ_SOCK_LOOKUP_FAILED.
int GetHostEntryByName(const std::string& aName, std::unique_ptr<TTzqHostEntry>& aEntry);
// The IPv4 addresses of a name in the resolver's order: 0, or why there are
// none, as GetHostEntryByName tells it.
int LookupIPv4Addresses(const std::string& aName, std::vector<uint32_t>& aAddresses);
// The time the resolver gives one question before it asks again or gives
// up: a lookup that fails sooner was answered with its failure.
TTzqTick32 ResolverQuestionTicks();

// Turns an ASCII host text into the address to connect to: the first
// address of the resolver. SF_Any asks for both families at once: with
// aPreferIPv4 the first IPv4 address as soon as it is known, an IPv6 one
// when the name has no IPv4 address; without it the family that the
// system's order puts first, or the one family that answered while the
// other still waits. 0, TZQ_SOCK_HOST_NOT_FOUND (aAddr unset), for SF_Any
// TZQ_SOCK_LOOKUP_TIMEOUT (the resolver ran out), TZQ_SOCK_LOOKUP_AGAIN or
// TZQ_SOCK_LOOKUP_FAILED (a name server answered with that failure), or
// EPROTONOSUPPORT for an unknown family.
int FillSockAddrForHost(struct sockaddr_storage& aAddr, socklen_t& aLen, const std::string& aHost,
                        TTzqSockFamily aFamily, bool aPreferIPv4 = false);
// False for the host texts that give an address without the resolver: a
// numeric IPv4 or IPv6 address, "localhost", and the any-addresses.
bool HostNeedsLookup(const std::string& aHost);

struct TTzqHostLookupJob;
// FillSockAddrForHost with SF_Any for a name, run on a thread of its own.
// The C library's resolver cannot be broken off: a name server that never
// answers holds it for its own time-out times its attempts. The thread that
// asked polls Done() between its own interruptible waits and may give up at
// any moment (a stop, its connect time-out); the lookup then ends by itself.
// Overlapping lookups of the same name share one thread, so a silent name
// server holds at most one thread per name, however often the connects
// behind it retry. An answer that comes after every attempt waiting for it
// gave up is kept for the next attempt of the name (one attempt, within
// minutes), so that a name server slower than the connect time-out still
// leads to a connect.
class TTzqHostLookup {
 public:
  TTzqHostLookup(const std::string& aHost, bool aPreferIPv4);
  ~TTzqHostLookup();
  TTzqHostLookup(const TTzqHostLookup&) = delete;
  TTzqHostLookup& operator=(const TTzqHostLookup&) = delete;
  bool Done() const;
  // Once Done(): FillSockAddrForHost's result; aAddr and aLen set on 0. The
  // answer is then this attempt's, and kept for no other.
  int Result(struct sockaddr_storage& aAddr, socklen_t& aLen);

 private:
  std::shared_ptr<TTzqHostLookupJob> f_Job;
  bool f_Taken = false;
};

// The address texts of a name: IPv4 first (at most 255), then IPv6 (at most
// 254), each in the resolver's order; "127.0.0.1" when there are none.
void ResolveHostAddresses(const std::string& aName, TTzqSockFamily aFamily,
                          std::vector<std::string>& aList);

// The numeric text of an address ("" for another family).
std::string SockAddrToText(const struct sockaddr* aAddr);

// --- the socket calls of the transport ---------------------------------------
// A socket is an int32_t (-1 for none); errors are the system's numbers
// (errno, or the Winsock codes on Windows), of which the transport names
// these.
extern const int TZQ_SOCK_ETIMEDOUT;
extern const int TZQ_SOCK_ECONNRESET;
extern const int TZQ_SOCK_ECONNREFUSED;
extern const int TZQ_SOCK_ECONNABORTED;
extern const int TZQ_SOCK_EAFNOSUPPORT;
extern const int TZQ_SOCK_EINVAL;
// A send to a peer that is gone (EPIPE on POSIX; Windows reports a reset).
extern const int TZQ_SOCK_EPIPE;

// A non-blocking TCP socket of the family that no started program inherits.
// 0 or the error.
int SockOpenStream(int aFamily, int32_t& aSocket);
void SockClose(int32_t aSocket);
// Starts a connect: 0 when it completed at once, -1 when it goes on in the
// background, else the error.
int SockConnectStart(int32_t aSocket, const struct sockaddr_storage& aAddr, socklen_t aLen);
// The result of a connect that went on in the background (the pending error).
int SockConnectResult(int32_t aSocket);
// One receive: the count (> 0), 0 for the peer's orderly close, or -1 with
// aError set (0 when nothing is there yet).
int32_t SockRecv(int32_t aSocket, void* aBuffer, int32_t aSize, int& aError);
// One send: the count, or -1 with aError set (0 when the socket would block).
// Never raises a signal.
int32_t SockSend(int32_t aSocket, const void* aBuffer, int32_t aSize, int& aError);
// Waits up to aTimeout ms (WAITER_INFINITE: no limit) until the socket can
// be read (or written): 0 when it can, else the error (TZQ_SOCK_ETIMEDOUT).
int SockWait(int32_t aSocket, bool aWrite, uint32_t aTimeout);
int SockSetNoDelay(int32_t aSocket, bool aValue);
// The numeric address of the peer, "" when there is none.
std::string SockPeerText(int32_t aSocket);
// The 4 or 16 bytes of a numeric IPv4 or IPv6 address text.
bool ParseIPv4Text(const std::string& aText, std::string& aBytes);
bool ParseIPv6Text(const std::string& aText, std::string& aBytes);
