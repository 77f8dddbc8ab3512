// Connects to a name that the name server never answers. Each check runs in
// a child process with a private network and mount namespace: a UDP socket
// of the test on the namespace's own loopback takes every query and answers
// none, and a resolver file that names it (options timeout:15 attempts:2) is
// mounted over /etc/resolv.conf.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/tzq_kyv_exception.h"
#include "connection/conn_test_util.h"
#include "connection/tzq_kyv_conn_snps.h"
#include "connection/tzq_kyv_snps.h"
#include "connection/tzq_sock.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_raises.h"

using namespace conntest;

namespace {

const char16_t* const cSilentName = u"kyv-silent.example";

// "" once the namespace stands, else why not ("UNAVAILABLE ...").
std::string SilentNameServer() {
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) return std::string("UNAVAILABLE unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("UNAVAILABLE private mounts: ") + std::strerror(errno);
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof ifr);
  std::strcpy(ifr.ifr_name, "lo");
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return std::string("UNAVAILABLE loopback: ") + std::strerror(errno);
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) return std::string("UNAVAILABLE loopback up: ") + std::strerror(errno);
  struct sockaddr_in a;
  std::memset(&a, 0, sizeof a);
  a.sin_family = AF_INET;
  a.sin_port = htons(53);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound and never read: the queries wait in its queue, unanswered.
  if (::bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0)
    return std::string("UNAVAILABLE name server socket: ") + std::strerror(errno);
  char tpl[] = "/tmp/kyvresolv.XXXXXX";
  const int fd = ::mkstemp(tpl);
  if (fd < 0) return "mkstemp failed";
  ::close(fd);
  std::ofstream(tpl) << "nameserver 127.0.0.1\noptions timeout:15 attempts:2\n";
  const int rc = ::mount(tpl, "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
  ::unlink(tpl);
  if (rc != 0) return std::string("UNAVAILABLE bind mount: ") + std::strerror(errno);
  return "";
}

int ThreadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (struct dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

void CheckInSilentNamespace(const std::function<std::string()>& aBody) {
  const std::string result = kyvfault::InChild([&]() -> std::string {
    const std::string why = SilentNameServer();
    return why.empty() ? aBody() : why;
  });
  if (result.rfind("UNAVAILABLE", 0) == 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << result;
    GTEST_SKIP() << result;
  }
  EXPECT_EQ(result, "");
}

// Connects to the silent name with aTimeout; aBreak (when set) runs on
// another thread aAfterMs into the connect. "" when the connect failed as a
// time-out within [aMinMs, aMaxMs) and left the connection idle.
std::string ConnectToSilentName(TTzqTick32 aTimeout, const std::function<void(TKyvConnSNPS&)>& aBreak, int aAfterMs,
                                int64_t aMinMs, int64_t aMaxMs) {
  TKyvConnSNPS c(false);
  c.SetConnectionParams(Params(aTimeout));
  c.SetConnectAddress(cSilentName);
  c.SetConnectPort(5300);
  std::thread other;
  if (aBreak)
    other = std::thread([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(aAfterMs));
      aBreak(c);
    });
  const int64_t start = NowMs();
  const std::string raised = KyvRaisedText<EKyvErrorConnectError>([&] { c.Connect(); });
  const int64_t took = NowMs() - start;
  if (other.joinable()) other.join();
  std::string out;
  // Its own time-out is the lookup's, said as such; a stop or a break ends
  // the wait as any connect's wait.
  const std::string want =
      aBreak ? SocketErrorMessage(TZQ_SOCK_ETIMEDOUT) : UnicodeToUtf8(ConnectErrorText(TZQ_SOCK_LOOKUP_TIMEOUT));
  if (raised != want) out += "raised " + raised + "; ";
  if (took < aMinMs || took >= aMaxMs) out += "took " + std::to_string(took) + " ms; ";
  if (!IsIdle(c)) out += "not idle; ";
  return out;
}

}  // namespace

// The lookup gives up at the connect time-out; a stop (Terminate) or a
// request that breaks the connect (WaitSetInterrupt) ends it at once. The
// resolver alone would wait 30 s.
TEST(KyvSilentLookupThreaded, EndsAtTheTimeOutOrAtOnceOnAStop) {
  CheckInSilentNamespace([] {
    struct Case {
      const char* Name;
      TTzqTick32 Timeout;
      std::function<void(TKyvConnSNPS&)> Break;
      int64_t MinMs, MaxMs;
    };
    const Case cases[] = {
        {"time-out", 1500, nullptr, 1400, 6000},
        {"terminate", 30000, [](TKyvConnSNPS& c) { c.Terminate(); }, 250, 5000},
        {"interrupt", 30000, [](TKyvConnSNPS& c) { c.WaitSetInterrupt(); }, 250, 5000},
    };
    std::string out;
    for (const Case& k : cases) {
      const std::string r = ConnectToSilentName(k.Timeout, k.Break, 300, k.MinMs, k.MaxMs);
      if (!r.empty()) out += std::string(k.Name) + ": " + r;
    }
    return out;
  });
}

// Connects that retry while the lookup of their name still hangs wait for
// that lookup: a silent name server holds one thread per name, not one per
// attempt.
TEST(KyvSilentLookupThreaded, ConnectsToOneNameShareItsLookup) {
  CheckInSilentNamespace([] {
    std::string out = ConnectToSilentName(500, nullptr, 0, 400, 5000);
    const int before = ThreadCount();
    std::atomic<int> most{0};
    std::atomic<bool> done{false};
    std::thread counter([&] {
      while (!done.load()) {
        const int n = ThreadCount();
        if (n > most.load()) most.store(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
    std::vector<std::thread> connects;
    std::vector<std::string> results(3);
    for (size_t i = 0; i < results.size(); ++i)
      connects.emplace_back([&, i] { results[i] = ConnectToSilentName(800, nullptr, 0, 700, 5000); });
    for (auto& t : connects) t.join();
    done.store(true);
    counter.join();
    for (const std::string& r : results) out += r;
    // the counter and the connecting threads; no new lookup
    if (most.load() > before + 1 + 3) out += "threads " + std::to_string(most.load()) + " from " + std::to_string(before);
    return out;
  });
}
