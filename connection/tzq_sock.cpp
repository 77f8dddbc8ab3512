// The resolver of the socket layer, the same on every system; the lookup of
// a name's IPv4 addresses and the socket calls are in the bodies of posix/
// and windows/.
#include "connection/tzq_sock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_types.h"

namespace {

struct AddrInfoList {
  struct addrinfo* Head = nullptr;
  ~AddrInfoList() {
    if (Head) freeaddrinfo(Head);
  }
};

int Lookup(const std::string& aName, int aFamily, int aFlags, AddrInfoList& aList) {
  struct addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = aFamily;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = aFlags;
  return getaddrinfo(aName.c_str(), nullptr, &hints, &aList.Head);
}

bool IsLocalhost(const std::string& aHost) { return AsciiUpperCaseA(aHost) == "LOCALHOST"; }

void SetIPv4(struct sockaddr_storage& aAddr, socklen_t& aLen, const in_addr& aIn) {
  std::memset(&aAddr, 0, sizeof(aAddr));
  auto* sin = reinterpret_cast<struct sockaddr_in*>(&aAddr);
  sin->sin_family = AF_INET;
  sin->sin_addr = aIn;
  aLen = sizeof(struct sockaddr_in);
}

void SetIPv6(struct sockaddr_storage& aAddr, socklen_t& aLen, const in6_addr& aIn) {
  std::memset(&aAddr, 0, sizeof(aAddr));
  auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&aAddr);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_addr = aIn;
  aLen = sizeof(struct sockaddr_in6);
}

void CopyAnswer(struct sockaddr_storage& aAddr, socklen_t& aLen, const struct addrinfo* aAnswer) {
  std::memset(&aAddr, 0, sizeof(aAddr));
  std::memcpy(&aAddr, aAnswer->ai_addr, aAnswer->ai_addrlen);
  aLen = static_cast<socklen_t>(aAnswer->ai_addrlen);
}

int FillIPv4(struct sockaddr_storage& aAddr, socklen_t& aLen, const std::string& aHost) {
  in_addr in;
  if (aHost == "0.0.0.0") {
    in.s_addr = htonl(INADDR_ANY);
  } else if (IsLocalhost(aHost)) {
    in.s_addr = htonl(INADDR_LOOPBACK);
  } else if (inet_pton(AF_INET, aHost.c_str(), &in) != 1) {
    std::unique_ptr<TTzqHostEntry> entry = GetHostEntryByName(aHost);
    if (!entry || entry->addresses.empty()) return TZQ_SOCK_HOST_NOT_FOUND;
    in.s_addr = entry->addresses[0];
  }
  SetIPv4(aAddr, aLen, in);
  return 0;
}

int FillIPv6(struct sockaddr_storage& aAddr, socklen_t& aLen, const std::string& aHost) {
  in6_addr in6;
  if (aHost == "::0") {
    in6 = in6addr_any;
  } else if (IsLocalhost(aHost)) {
    in6 = in6addr_loopback;
  } else if (inet_pton(AF_INET6, aHost.c_str(), &in6) != 1) {
    AddrInfoList list;
    if (Lookup(aHost, AF_INET6, 0, list) != 0 || !list.Head) return TZQ_SOCK_HOST_NOT_FOUND;
    CopyAnswer(aAddr, aLen, list.Head);
    return 0;
  }
  SetIPv6(aAddr, aLen, in6);
  return 0;
}

// What a getaddrinfo failure means for the connect. EAI_AGAIN is both a
// name server's answer (SERVFAIL) and the resolver running out: the time
// the question took tells them apart.
int AgainOrTimedOut(TTzqTick32 aTook) {
  return aTook >= ResolverQuestionTicks() ? TZQ_SOCK_LOOKUP_TIMEOUT : TZQ_SOCK_LOOKUP_AGAIN;
}

int LookupFailure(int aEai, TTzqTick32 aTook) {
  if (aEai == EAI_AGAIN) return AgainOrTimedOut(aTook);
  if (aEai == EAI_FAIL) return TZQ_SOCK_LOOKUP_FAILED;
  return TZQ_SOCK_HOST_NOT_FOUND;
}

// The questions of one lookup of both families: the IPv4 addresses in the
// resolver's order, the IPv6 ones, and (without the IPv4 preference) all of
// them in the system's order. Each runs on a thread of its own, so that a
// question the name server never answers (broken AAAA handling is common in
// home routers) holds back neither the other family nor the connect: the
// lookup decides as soon as the answers it has are enough, and a question
// still running then ends by itself.
struct TFamilyLookup {
  enum TQuestion { q_IPv4, q_IPv6, q_Any, q_Count };
  struct TAnswer {
    bool Done = false;
    int Rc = TZQ_SOCK_HOST_NOT_FOUND;
    struct sockaddr_storage Addr;
    socklen_t Len = 0;
    int Family = 0;  // of Addr (q_Any: the first in the system's order)
  };

  TTzqMutex Lock;
  std::condition_variable Changed;
  TAnswer Answers[q_Count] GUARDED_BY(Lock);
  uint32_t Version GUARDED_BY(Lock) = 0;  // answers come in
  TTzqTick32 Start = 0;

  void Ask(TQuestion aQuestion, const std::string& aHost) {
    TAnswer a;
    a.Done = true;
    if (aQuestion == q_IPv4) {
      std::vector<uint32_t> addresses;
      a.Rc = LookupIPv4Addresses(aHost, addresses);
      if (a.Rc == TZQ_SOCK_LOOKUP_AGAIN) a.Rc = AgainOrTimedOut(TicksDiff(Start, GetTicks()));
      if (a.Rc == 0) {
        in_addr in;
        in.s_addr = addresses[0];
        SetIPv4(a.Addr, a.Len, in);
        a.Family = AF_INET;
      }
    } else {
      AddrInfoList list;
      const int rc = Lookup(aHost, aQuestion == q_IPv6 ? AF_INET6 : AF_UNSPEC, 0, list);
      if (rc != 0 || !list.Head) {
        a.Rc = rc != 0 ? LookupFailure(rc, TicksDiff(Start, GetTicks())) : TZQ_SOCK_HOST_NOT_FOUND;
      } else {
        a.Rc = 0;
        CopyAnswer(a.Addr, a.Len, list.Head);
        a.Family = list.Head->ai_family;
      }
    }
    TTzqLockGuard lock(Lock);
    Answers[aQuestion] = a;
    ++Version;
    Changed.notify_all();
  }
};

// How long an answer of one family waits, without the IPv4 preference, for
// the system's order of both while the other family is still asked: both
// questions go out together and a working name server answers them
// together, so a longer wait only meets a question that is not answered.
constexpr TTzqTick32 cOrderWaitTicks = 250;

// The failure of a lookup of both families: the first family's, unless
// the name has none of it, then the other's.
int BothFailed(const TFamilyLookup::TAnswer& aFirst, const TFamilyLookup::TAnswer& aSecond) {
  return aFirst.Rc != TZQ_SOCK_HOST_NOT_FOUND ? aFirst.Rc : aSecond.Rc;
}

// One step of the decision; true when it is made (aRc and the address set).
bool Decide(const TFamilyLookup::TAnswer (&a)[TFamilyLookup::q_Count], bool aPreferIPv4, bool aOrderWaited,
            struct sockaddr_storage& aAddr, socklen_t& aLen, int& aRc) {
  const TFamilyLookup::TAnswer& v4 = a[TFamilyLookup::q_IPv4];
  const TFamilyLookup::TAnswer& v6 = a[TFamilyLookup::q_IPv6];
  const TFamilyLookup::TAnswer& any = a[TFamilyLookup::q_Any];
  auto take = [&](const TFamilyLookup::TAnswer& aAnswer) {
    aAddr = aAnswer.Addr;
    aLen = aAnswer.Len;
    aRc = 0;
    return true;
  };
  if (aPreferIPv4) {
    if (v4.Done && v4.Rc == 0) return take(v4);
    if (!v4.Done) return false;
    if (v6.Done && v6.Rc == 0) return take(v6);
    if (!v6.Done) return false;
    aRc = BothFailed(v4, v6);
    return true;
  }
  // The system's order decides between the families; an IPv4 address then
  // comes from the resolver's own order.
  if (any.Done && any.Rc == 0) {
    if (any.Family != AF_INET) return take(any);
    if (v4.Done) return take(v4.Rc == 0 ? v4 : any);
    return false;
  }
  const bool v4ok = v4.Done && v4.Rc == 0, v6ok = v6.Done && v6.Rc == 0;
  if (any.Done) {
    if (v4ok) return take(v4);
    if (v6ok) return take(v6);
    aRc = any.Rc;
    return true;
  }
  if (v4ok && v6ok) return false;
  if (v4ok && (v6.Done || aOrderWaited)) return take(v4);
  if (v6ok && (v4.Done || aOrderWaited)) return take(v6);
  if (v4.Done && v6.Done && !v4ok && !v6ok) {
    aRc = BothFailed(v6, v4);
    return true;
  }
  return false;
}

int FillAnyForName(struct sockaddr_storage& aAddr, socklen_t& aLen, const std::string& aHost, bool aPreferIPv4) {
  auto lookup = std::make_shared<TFamilyLookup>();
  lookup->Start = GetTicks();
  const int count = aPreferIPv4 ? 2 : 3;
  for (int q = 0; q < count; ++q) {
    const auto question = static_cast<TFamilyLookup::TQuestion>(q);
    try {
      std::thread([lookup, question, aHost] { lookup->Ask(question, aHost); }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the question is asked here.
      lookup->Ask(question, aHost);
    }
  }
  TFamilyLookup& l = *lookup;
  TTzqUniqueLock lock(l.Lock);
  TTzqTick32 firstAnswer = 0;
  bool answered = false;
  for (;;) {
    const bool one = (l.Answers[TFamilyLookup::q_IPv4].Done && l.Answers[TFamilyLookup::q_IPv4].Rc == 0) ||
                     (l.Answers[TFamilyLookup::q_IPv6].Done && l.Answers[TFamilyLookup::q_IPv6].Rc == 0);
    if (one && !answered) {
      answered = true;
      firstAnswer = GetTicks();
    }
    const bool waited = answered && TicksDiff(firstAnswer, GetTicks()) >= cOrderWaitTicks;
    int rc = TZQ_SOCK_HOST_NOT_FOUND;
    if (Decide(l.Answers, aPreferIPv4, waited, aAddr, aLen, rc)) return rc;
    const uint32_t seen = l.Version;
    auto changed = [&]() NO_THREAD_SAFETY_ANALYSIS { return l.Version != seen; };
    // After one family's answer the wait for the other is bounded; before
    // it the questions end by themselves (the resolver's own time).
    if (answered)
      lock.WaitFor(l.Changed, std::chrono::milliseconds(25), changed);
    else
      lock.Wait(l.Changed, changed);
  }
}

}  // namespace

std::unique_ptr<TTzqHostEntry> CreateHostEntry(const struct hostent* aAnswer) {
  if (!aAnswer) return nullptr;
  auto entry = std::make_unique<TTzqHostEntry>();
  if (aAnswer->h_name) entry->name = HostFromAscii(aAnswer->h_name);
  for (char** a = aAnswer->h_aliases; a && *a; ++a) entry->aliases.push_back(HostFromAscii(*a));
  if (aAnswer->h_addrtype == AF_INET && aAnswer->h_length == 4) {
    for (char** a = aAnswer->h_addr_list; a && *a; ++a) {
      uint32_t addr;
      std::memcpy(&addr, *a, 4);
      entry->addresses.push_back(addr);
    }
  }
  return entry;
}

std::unique_ptr<TTzqHostEntry> GetHostEntryByName(const std::string& aName) {
  std::unique_ptr<TTzqHostEntry> entry;
  GetHostEntryByName(aName, entry);
  return entry;
}

int LookupIPv4Addresses(const std::string& aName, std::vector<uint32_t>& aAddresses) {
  aAddresses.clear();
  std::unique_ptr<TTzqHostEntry> entry;
  const int rc = GetHostEntryByName(aName, entry);
  if (rc != 0) return rc;
  if (entry) aAddresses = entry->addresses;
  return aAddresses.empty() ? TZQ_SOCK_HOST_NOT_FOUND : 0;
}

int FillSockAddrForHost(struct sockaddr_storage& aAddr, socklen_t& aLen, const std::string& aHost,
                        TTzqSockFamily aFamily, bool aPreferIPv4) {
  switch (aFamily) {
    case SF_IP4:
      return FillIPv4(aAddr, aLen, aHost);
    case SF_IP6:
      return FillIPv6(aAddr, aLen, aHost);
    case SF_Any:
      break;
    default:
      return EPROTONOSUPPORT;
  }
  in_addr in;
  in6_addr in6;
  if (inet_pton(AF_INET, aHost.c_str(), &in) == 1) {
    SetIPv4(aAddr, aLen, in);
    return 0;
  }
  if (inet_pton(AF_INET6, aHost.c_str(), &in6) == 1) {
    SetIPv6(aAddr, aLen, in6);
    return 0;
  }
  return FillAnyForName(aAddr, aLen, aHost, aPreferIPv4);
}

bool IsLookupFailure(int aCode) {
  return aCode == TZQ_SOCK_LOOKUP_TIMEOUT || aCode == TZQ_SOCK_LOOKUP_AGAIN || aCode == TZQ_SOCK_LOOKUP_FAILED;
}

bool HostNeedsLookup(const std::string& aHost) {
  in_addr in;
  in6_addr in6;
  return aHost != "0.0.0.0" && aHost != "::0" && !IsLocalhost(aHost) && inet_pton(AF_INET, aHost.c_str(), &in) != 1 &&
         inet_pton(AF_INET6, aHost.c_str(), &in6) != 1;
}

struct TTzqHostLookupJob {
  std::string Key;
  std::string Host;
  bool PreferIPv4 = false;
  // Rc, Addr, Len and DoneTick are written once, by the lookup, before Done.
  std::atomic<bool> Done{false};
  int Rc = TZQ_SOCK_HOST_NOT_FOUND;
  struct sockaddr_storage Addr;
  socklen_t Len = 0;
  TTzqTick32 DoneTick = 0;

  void Run() {
    struct sockaddr_storage addr;
    socklen_t len = 0;
    Rc = FillSockAddrForHost(addr, len, Host, SF_Any, PreferIPv4);
    if (Rc == 0) {
      Addr = addr;
      Len = len;
    }
    DoneTick = GetTicks();
    Done.store(true, std::memory_order_release);
  }
};

namespace {

// How long an answer whose attempt gave up before it came may serve the
// next attempt of its name: beyond the longest reconnect pause and connect
// time-out together, so that the cycle's next attempt finds it, and short
// against the lives that names are given.
constexpr TTzqTick32 cKeptAnswerMaxAge = 10 * 60 * 1000;

// A lookup that runs, or the answer of one that came after every attempt
// waiting for it had given up (Keep), for the next attempt of the name.
struct TLookupEntry {
  std::shared_ptr<TTzqHostLookupJob> Job;
  bool Keep = false;
};

// By name: a connect that comes while the lookup of its name still runs
// waits for that one; one that finds a kept answer takes it, and the entry
// goes. An entry also goes when its lookup ends with an attempt there to
// take the answer, or with no answer (the resolver ran out).
struct TLookupRegistry {
  TTzqMutex Lock;
  std::map<std::string, TLookupEntry> Entries GUARDED_BY(Lock);
};

TLookupRegistry& Registry() {
  // Never freed: a lookup's thread may still end after main has returned.
  static TLookupRegistry* registry = new TLookupRegistry;
  return *registry;
}

// An answer, or the name's absence, serves the next attempt; a failure
// that may pass does not: the next attempt asks again.
bool Kept(int aRc) { return aRc != TZQ_SOCK_LOOKUP_TIMEOUT && aRc != TZQ_SOCK_LOOKUP_AGAIN; }

void Finish(const std::shared_ptr<TTzqHostLookupJob>& aJob) {
  TLookupRegistry& r = Registry();
  TTzqLockGuard lock(r.Lock);
  auto it = r.Entries.find(aJob->Key);
  if (it == r.Entries.end() || it->second.Job != aJob) return;
  if (!it->second.Keep || !Kept(aJob->Rc)) r.Entries.erase(it);
}

}  // namespace

TTzqHostLookup::TTzqHostLookup(const std::string& aHost, bool aPreferIPv4) {
  const std::string key = std::string(aPreferIPv4 ? "4" : "*") + aHost;
  TLookupRegistry& r = Registry();
  {
    TTzqLockGuard lock(r.Lock);
    auto it = r.Entries.find(key);
    if (it != r.Entries.end()) {
      const std::shared_ptr<TTzqHostLookupJob> job = it->second.Job;
      if (!job->Done.load(std::memory_order_acquire)) {
        f_Job = job;
        return;
      }
      r.Entries.erase(it);
      if (Kept(job->Rc) && TicksDiff(job->DoneTick, GetTicks()) <= cKeptAnswerMaxAge) {
        f_Job = job;
        return;
      }
    }
    f_Job = std::make_shared<TTzqHostLookupJob>();
    f_Job->Key = key;
    f_Job->Host = aHost;
    f_Job->PreferIPv4 = aPreferIPv4;
    r.Entries[key].Job = f_Job;
  }
  try {
    std::thread([job = f_Job] {
      job->Run();
      Finish(job);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the lookup runs here, as it would without one.
    f_Job->Run();
    Finish(f_Job);
  }
}

TTzqHostLookup::~TTzqHostLookup() {
  TLookupRegistry& r = Registry();
  TTzqLockGuard lock(r.Lock);
  auto it = r.Entries.find(f_Job->Key);
  if (it == r.Entries.end() || it->second.Job != f_Job) return;
  if (f_Taken)
    r.Entries.erase(it);
  else
    // Gone before the answer: it serves the next attempt (an answer that
    // came in the meantime stays as it is).
    it->second.Keep = true;
}

bool TTzqHostLookup::Done() const { return f_Job->Done.load(std::memory_order_acquire); }

int TTzqHostLookup::Result(struct sockaddr_storage& aAddr, socklen_t& aLen) {
  if (!Done()) return TZQ_SOCK_HOST_NOT_FOUND;
  f_Taken = true;
  if (f_Job->Rc == 0) {
    aAddr = f_Job->Addr;
    aLen = f_Job->Len;
  }
  return f_Job->Rc;
}

void ResolveHostAddresses(const std::string& aName, TTzqSockFamily aFamily,
                          std::vector<std::string>& aList) {
  aList.clear();
  if (aFamily == SF_IP4 || aFamily == SF_Any) {
    in_addr in;
    if (IsLocalhost(aName)) {
      aList.push_back("127.0.0.1");
    } else if (inet_pton(AF_INET, aName.c_str(), &in) == 1) {
      aList.push_back(aName);
    } else if (std::unique_ptr<TTzqHostEntry> entry = GetHostEntryByName(aName)) {
      for (size_t i = 0; i < entry->addresses.size() && i < 255; ++i) {
        char text[INET_ADDRSTRLEN];
        in.s_addr = entry->addresses[i];
        if (inet_ntop(AF_INET, &in, text, sizeof(text))) aList.push_back(text);
      }
    }
  }
  if (aFamily == SF_IP6 || aFamily == SF_Any) {
    in6_addr in6;
    if (IsLocalhost(aName)) {
      aList.push_back("::1");
    } else if (inet_pton(AF_INET6, aName.c_str(), &in6) == 1) {
      aList.push_back(aName);
    } else {
      AddrInfoList list;
      if (Lookup(aName, AF_INET6, 0, list) == 0) {
        int n = 0;
        for (const struct addrinfo* a = list.Head; a && n < 254; a = a->ai_next, ++n)
          aList.push_back(SockAddrToText(a->ai_addr));
      }
    }
  }
  if (aList.empty()) aList.push_back("127.0.0.1");
}

std::string SockAddrToText(const struct sockaddr* aAddr) {
  char text[INET6_ADDRSTRLEN];
  if (aAddr->sa_family == AF_INET) {
    if (inet_ntop(AF_INET, &reinterpret_cast<const struct sockaddr_in*>(aAddr)->sin_addr, text,
                  sizeof(text)))
      return text;
  } else if (aAddr->sa_family == AF_INET6) {
    if (inet_ntop(AF_INET6, &reinterpret_cast<const struct sockaddr_in6*>(aAddr)->sin6_addr, text,
                  sizeof(text)))
      return text;
  }
  return std::string();
}

bool ParseIPv4Text(const std::string& aText, std::string& aBytes) {
  in_addr a;
  if (inet_pton(AF_INET, aText.c_str(), &a) != 1) return false;
  aBytes.assign(reinterpret_cast<const char*>(&a), 4);
  return true;
}

bool ParseIPv6Text(const std::string& aText, std::string& aBytes) {
  in6_addr a;
  if (inet_pton(AF_INET6, aText.c_str(), &a) != 1) return false;
  aBytes.assign(reinterpret_cast<const char*>(&a), 16);
  return true;
}
