// Name resolution of the socket layer and the system proxy from the
// environment. Lookups go through getaddrinfo, which answers into storage of
// its own per call, so the connecting threads may resolve at the same time.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Address family a host text is resolved for.
enum TTzqSockFamily : uint8_t { SF_Any, SF_IP4, SF_IP6 };

// The error code of a name that gives no address.
constexpr int TZQ_SOCK_HOST_NOT_FOUND = -7;

// One resolver answer for IPv4. getaddrinfo reports no alias names, so
// aliases stays empty.
struct TTzqHostEntry {
  std::u16string name;
  std::vector<std::u16string> aliases;
  std::vector<uint32_t> addresses;  // network byte order, in the resolver's order
};

struct addrinfo;
// nullptr for no answer.
std::unique_ptr<TTzqHostEntry> CreateHostEntry(const struct addrinfo* aAnswer);
// nullptr when the name is not found.
std::unique_ptr<TTzqHostEntry> GetHostEntryByName(const std::string& aName);

// Turns an ASCII host text into the address to connect to. SF_Any takes the
// resolver's first answer, or with aPreferIPv4 its first IPv4 answer when
// there is one. 0, TZQ_SOCK_HOST_NOT_FOUND (aAddr unset) or EPROTONOSUPPORT
// for an unknown family.
int FillSockAddrForHost(struct sockaddr_storage& aAddr, socklen_t& aLen, const std::string& aHost,
                        TTzqSockFamily aFamily, bool aPreferIPv4 = false);
// The address texts of a name: IPv4 first (at most 255), then IPv6 (at most
// 254), each in the resolver's order; "127.0.0.1" when there are none.
void ResolveHostAddresses(const std::string& aName, TTzqSockFamily aFamily,
                          std::vector<std::string>& aList);

// The numeric text of an address ("" for another family).
std::string SockAddrToText(const struct sockaddr* aAddr);
