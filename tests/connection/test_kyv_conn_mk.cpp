// Connection maker clamps and proxy choice, the system proxy text, the server
// entry, the link attributes and the resolver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_conn_snps.h"
#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_server.h"
#include "connection/tzq_system_proxy.h"
#include "connection/tzq_sock.h"
#include "tests/connection/system_proxy_test_util.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::U8;

std::unique_ptr<TKyvConnectionMaker> Maker(TKyvProxyType aType, int32_t aConnect = 10, int32_t aProxy = 5,
                                           int32_t aActivity = 8) {
  return std::make_unique<TKyvConnectionMaker>(aType, u"proxy.example", 3128, u"KOI8-R", u"kyvuser",
                                               u"Px-Secret1", aConnect, aProxy, aActivity, true, KyvTestCharsetList());
}

}  // namespace

TEST(KyvConnMaker, ClampsTheTimeOuts) {
  struct Case {
    int32_t Connect, Proxy, Activity;
    TTzqTick32 ConnectTicks, ProxyTicks, ActivityTicks;
  } cases[] = {
      {0, 0, 0, 10000, 5000, 8000},      {-5, -1, -3, 10000, 5000, 8000}, {1, 1, 1, 3000, 1000, 3000},
      {2, 2, 2, 3000, 2000, 3000},       {3, 3, 3, 3000, 3000, 3000},     {30, 20, 30, 30000, 20000, 30000},
      {31, 21, 100, 30000, 20000, 30000}, {12, 7, 9, 12000, 7000, 9000},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.Connect) + "/" + std::to_string(k.Proxy) + "/" + std::to_string(k.Activity));
    auto m = Maker(KYV_PROXY_TYPE_NONE, k.Connect, k.Proxy, k.Activity);
    EXPECT_EQ(m->ServerConnectTimeoutTicks(), k.ConnectTicks);
    EXPECT_EQ(m->ProxyConnectTimeoutTicks(), k.ProxyTicks);
    EXPECT_EQ(m->ServerActivityTimeoutTicks(), k.ActivityTicks);
    EXPECT_EQ(m->ServerActivityTimeout() * 1000, static_cast<int32_t>(k.ActivityTicks));
    TKyvConnectionParams p;
    m->GetConnectionParams(p, kupf_DEFAULT);
    EXPECT_EQ(p.ReadTimeoutTicks, k.ActivityTicks);
    EXPECT_EQ(p.WriteTimeoutTicks, k.ActivityTicks);
    EXPECT_EQ(p.ServerConnectTimeoutTicks, k.ConnectTicks);
    EXPECT_EQ(p.ProxyConnectTimeoutTicks, k.ProxyTicks);
  }
  auto m = Maker(KYV_PROXY_TYPE_NONE);
  m->SetServerActivityTimeout(100);
  EXPECT_EQ(m->ServerActivityTimeoutTicks(), 30000u);
}

TEST(KyvConnMaker, ProxyChoice) {
  const char* none = nullptr;
  struct Case {
    const char* Name;
    TKyvProxyType Configured;
    TKyvUseProxyFlag Flag;
    const char* Env;  // the system proxy setting, nullptr: unset
    TKyvProxyType Type;
    const char* Address;  // nullptr: left as it was
    int32_t Port;
    const char* Error;  // exception text, nullptr: none
  } cases[] = {
      {"Socks5Default", KYV_PROXY_TYPE_SOCKS5, kupf_DEFAULT, none, KYV_PROXY_TYPE_SOCKS5, "proxy.example", 3128, none},
      {"Socks5Proxy", KYV_PROXY_TYPE_SOCKS5, kupf_PROXY, none, KYV_PROXY_TYPE_SOCKS5, "proxy.example", 3128, none},
      {"Socks5NoProxy", KYV_PROXY_TYPE_SOCKS5, kupf_NOPROXY, none, KYV_PROXY_TYPE_NONE, none, 0, none},
      {"Socks4", KYV_PROXY_TYPE_SOCKS4, kupf_DEFAULT, none, KYV_PROXY_TYPE_SOCKS4, "proxy.example", 3128, none},
      {"Http", KYV_PROXY_TYPE_HTTP, kupf_DEFAULT, none, KYV_PROXY_TYPE_HTTP, "proxy.example", 3128, none},
      {"None", KYV_PROXY_TYPE_NONE, kupf_PROXY, none, KYV_PROXY_TYPE_NONE, none, 0, none},
      {"SystemUnset", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, none, KYV_PROXY_TYPE_NONE, none, 0, none},
      {"SystemSet", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, "HTTP://sys.example:8080", KYV_PROXY_TYPE_HTTP,
       "sys.example", 8080, none},
      {"SystemNoProxyFlag", KYV_PROXY_TYPE_SYSTEM, kupf_NOPROXY, "sys.example:8080", KYV_PROXY_TYPE_NONE, none, 0,
       none},
      // A setting that names nothing reachable goes direct like any other
      // unusable one: it never stops the link (nor the program).
      {"SystemNoHost", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, ":8080", KYV_PROXY_TYPE_NONE, none, 0, none},
      {"SystemNoHostSlash", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, "http://:3128/", KYV_PROXY_TYPE_NONE, none, 0, none},
      {"SystemPortZero", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, "http://127.0.0.1:0/", KYV_PROXY_TYPE_NONE, none, 0,
       none},
      {"SystemPortAbove", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, "http://127.0.0.1:65536", KYV_PROXY_TYPE_NONE, none,
       0, none},
      {"SystemPortNegative", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, "http://127.0.0.1:-5", KYV_PROXY_TYPE_NONE, none,
       0, none},
      {"SystemPortHighest", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, "127.0.0.1:65535", KYV_PROXY_TYPE_HTTP,
       "127.0.0.1", 65535, none},
      {"SystemNoPort", KYV_PROXY_TYPE_SYSTEM, kupf_DEFAULT, "sys.example:", KYV_PROXY_TYPE_NONE, none, 0, none},
      {"SystemBadType", static_cast<TKyvProxyType>(9), kupf_DEFAULT, none, KYV_PROXY_TYPE_NONE, none, 0,
       "Invalid proxy type"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    KyvScopedSystemProxy proxy;
    if (k.Env) proxy.Set(k.Env);
    auto m = Maker(k.Configured);
    TKyvConnectionParams p;
    p.ProxyAddress = u"untouched";
    p.ProxyPort = 1;
    if (k.Error) {
      EXPECT_EQ(KyvRaisedText<EKyvError>([&] { m->GetConnectionParams(p, k.Flag); }), k.Error);
      continue;
    }
    m->GetConnectionParams(p, k.Flag);
    EXPECT_EQ(p.ProxyType, k.Type);
    EXPECT_EQ(U8(p.ProxyCharsetname), "KOI8-R");
    EXPECT_TRUE(p.PreferIPv4);
    if (k.Address) {
      EXPECT_EQ(U8(p.ProxyAddress), k.Address);
      EXPECT_EQ(p.ProxyPort, k.Port);
      EXPECT_EQ(U8(p.ProxyUsername), "kyvuser");
      EXPECT_EQ(U8(p.ProxyPassword), "Px-Secret1");
    } else {
      EXPECT_EQ(U8(p.ProxyAddress), "untouched");
      EXPECT_EQ(p.ProxyPort, 1);
    }
  }
}

TEST(KyvConnMaker, CreatesConnectionsWithTheDefaultChoice) {
  auto m = Maker(KYV_PROXY_TYPE_SOCKS5, 4, 6, 9);
  std::unique_ptr<TKyvConnection> c = m->CreateEmptyConnection(true);
  ASSERT_NE(dynamic_cast<TKyvConnSNPS*>(c.get()), nullptr);
  EXPECT_TRUE(c->FastEOF());
  EXPECT_FALSE(c->Connected());
  EXPECT_EQ(c->ProxyType(), KYV_PROXY_TYPE_SOCKS5);
  EXPECT_EQ(c->ReadTimeoutTicks(), 9000u);
  EXPECT_EQ(U8(c->ProxyCharsetName()), "KOI8-R");
  AssignConnectionParams(*c, *m, kupf_NOPROXY);
  EXPECT_EQ(c->ProxyType(), KYV_PROXY_TYPE_NONE);
}

TEST(KyvSystemProxy, ParsesTheProxyText) {
  const char* none = nullptr;
  struct Case {
    const char* Text;
    bool Ok;
    const char* Host;
    int32_t Port;
    const char* User;  // nullptr: the text names no credentials
    const char* Pass;
  } cases[] = {
      {"http://proxy.example:8080", true, "proxy.example", 8080, none, none},
      {"HtTp://proxy.example:8080", true, "proxy.example", 8080, none, none},
      {"proxy.example:3128", true, "proxy.example", 3128, none, none},
      {"proxy.example: 3128", true, "proxy.example", 3128, none, none},
      {"proxy.example:1", true, "proxy.example", 1, none, none},
      {"proxy.example:65535/", true, "proxy.example", 65535, none, none},
      // The forms most guides write: a trailing slash, credentials.
      {"http://proxy.example:8080/", true, "proxy.example", 8080, none, none},
      {"proxy.example:8080/", true, "proxy.example", 8080, none, none},
      {"http://kyvuser:Px-Pw1@proxy.example:3128", true, "proxy.example", 3128, "kyvuser", "Px-Pw1"},
      {"http://kyvuser:Px-Pw1@proxy.example:3128/", true, "proxy.example", 3128, "kyvuser", "Px-Pw1"},
      {"http://kyvuser@proxy.example:3128", true, "proxy.example", 3128, "kyvuser", ""},
      // %-escapes, and a password with an '@' and a ':' of its own.
      {"http://ky%76%20user:p%40ss@proxy.example:3128", true, "proxy.example", 3128, "kyv user", "p@ss"},
      {"http://kyvuser:p@s:s@proxy.example:3128", true, "proxy.example", 3128, "kyvuser", "p@s:s"},
      {"kyvuser:a=b;c@proxy.example:3128", true, "proxy.example", 3128, "kyvuser", "a=b;c"},
      {"http://[::1]:3128/", true, "::1", 3128, none, none},
      {"http://u:p@[2001:db8::2]:3128", true, "2001:db8::2", 3128, "u", "p"},
      // Windows' per-protocol form: the http entry, else the https one.
      {"ftp=ftp.example:21;http=web.example:8080;https=tls.example:8443", true, "web.example", 8080, none, none},
      {"https=tls.example:8443; socks=socks.example:1080", true, "tls.example", 8443, none, none},
      {"HTTP=http://web.example:80/", true, "web.example", 80, none, none},
      {"proxy.example", false, "", 0, none, none},
      {"proxy.example:", false, "", 0, none, none},
      {"http://proxy.example:8080/path", false, "", 0, none, none},
      {"proxy.example:8080//", false, "", 0, none, none},
      {"proxy.example:99999999999", false, "", 0, none, none},
      {"[::1]3128", false, "", 0, none, none},
      {"socks5://kyvuser:Px-Pw1@proxy.example:1080", false, "", 0, none, none},
      {"https://proxy.example:443", false, "", 0, none, none},
      {"socks=socks.example:1080", false, "", 0, none, none},
      // Nothing could ever be reached there.
      {":8080", false, "", 0, none, none},
      {"http://:3128/", false, "", 0, none, none},
      {"http://kyvuser:Px-Pw1@:3128", false, "", 0, none, none},
      {"http://127.0.0.1:0/", false, "", 0, none, none},
      {"http://127.0.0.1:65536", false, "", 0, none, none},
      {"http://127.0.0.1:-5", false, "", 0, none, none},
      {"", false, "", 0, none, none},
      {"   ", false, "", 0, none, none},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Text);
    TSystemProxy proxy;
    proxy.Address = u"x";
    std::u16string problem = u"x";
    EXPECT_EQ(ParseSystemProxyText(AsciiToText(k.Text), proxy, problem), k.Ok);
    // Whatever is wrong is said, without the text and its password.
    EXPECT_EQ(problem.empty(), k.Ok || TrimUnicode(AsciiToText(k.Text)).empty()) << U8(problem);
    EXPECT_EQ(U8(problem).find("Px-Pw1"), std::string::npos);
    std::u16string host = u"x";
    int32_t port = -1;
    EXPECT_EQ(ParseSystemProxyText(AsciiToText(k.Text), host, port), k.Ok);
    if (k.Ok) {
      EXPECT_EQ(U8(proxy.Address), k.Host);
      EXPECT_EQ(proxy.Port, k.Port);
      EXPECT_EQ(U8(host), k.Host);
      EXPECT_EQ(port, k.Port);
      EXPECT_EQ(proxy.HasCredentials, k.User != nullptr);
      EXPECT_EQ(U8(proxy.Username), k.User ? k.User : "");
      EXPECT_EQ(U8(proxy.Password), k.Pass ? k.Pass : "");
    }
  }
}

// Credentials in the system proxy's text are that proxy's; a text that
// cannot be used is reported once, naming where it came from and never
// showing the text, and the connection goes direct as before.
TEST(KyvConnMaker, SystemProxyCredentialsAndReports) {
  auto m = Maker(KYV_PROXY_TYPE_SYSTEM);
  std::vector<std::string> reports;
  m->OnWarning = [&](const std::u16string& aText) { reports.push_back(U8(aText)); };
  KyvScopedSystemProxy proxy;
  TKyvConnectionParams p;
  proxy.Set("http://sysuser:Sys-Pw2@sys.example:8080/");
  m->GetConnectionParams(p, kupf_DEFAULT);
  EXPECT_EQ(p.ProxyType, KYV_PROXY_TYPE_HTTP);
  EXPECT_EQ(U8(p.ProxyAddress), "sys.example");
  EXPECT_EQ(p.ProxyPort, 8080);
  EXPECT_EQ(U8(p.ProxyUsername), "sysuser");
  EXPECT_EQ(U8(p.ProxyPassword), "Sys-Pw2");
  EXPECT_TRUE(reports.empty());

  const std::string source = KyvScopedSystemProxy::Source();
  for (int i = 0; i < 3; ++i) {
    proxy.Set("socks5://sysuser:Sys-Pw2@sys.example:1080");
    m->GetConnectionParams(p, kupf_DEFAULT);
    EXPECT_EQ(p.ProxyType, KYV_PROXY_TYPE_NONE);
  }
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "System proxy setting of " + source + " cannot be used: it is not an HTTP proxy");
  // Each other unusable text is reported again, once, and goes direct.
  for (const char* text : {":8080", "http://sysuser:Sys-Pw2@127.0.0.1:65536", "sys.example"}) {
    proxy.Set(text);
    for (int i = 0; i < 2; ++i) {
      m->GetConnectionParams(p, kupf_DEFAULT);
      EXPECT_EQ(p.ProxyType, KYV_PROXY_TYPE_NONE) << text;
    }
  }
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[1], "System proxy setting of " + source + " cannot be used: it names no host");
  EXPECT_EQ(reports[2], "System proxy setting of " + source + " cannot be used: its port is not between 1 and 65535");
  EXPECT_EQ(reports[3], "System proxy setting of " + source +
                            " cannot be used: it is not of the form [http://][user:password@]host:port");
  for (const std::string& r : reports) EXPECT_EQ(r.find("Sys-Pw2"), std::string::npos) << r;
}

TEST(KyvServerEntry, BackupServerAnnouncements) {
  TKyvServer s;
  s.SetMainServerAddress(u"main.example");
  s.SetMainServerPort(7000);
  std::vector<std::string> changes;
  s.SetOnChangeBackupServer([&](const std::u16string& aMain, const std::u16string& aBackup, int32_t aMainPort,
                                int32_t aBackupPort) {
    changes.push_back(U8(aMain) + ":" + std::to_string(aMainPort) + " " + U8(aBackup) + ":" +
                      std::to_string(aBackupPort));
  });
  s.SetBackupServer(u"", 7001);  // clear onto clear: no change
  s.SetBackupServer(u"", 0);
  EXPECT_TRUE(changes.empty());
  s.SetBackupServer(u"backup.example", 7001);
  s.SetBackupServer(u"backup.example", 7001);
  EXPECT_EQ(changes, std::vector<std::string>{"main.example:7000 backup.example:7001"});
  s.SetBackupServer(u"backup.example", 0);  // port 0 clears
  EXPECT_EQ(changes.back(), "main.example:7000 :0");
  EXPECT_EQ(U8(s.BackupServerAddress()), "");
  EXPECT_EQ(s.BackupServerPort(), 0);
  s.SetBackupServer(u"Backup.example", 7002);
  EXPECT_EQ(changes.size(), 3u);
  s.SetBackupMode(true);
  s.SetBackupServer(u"other.example", 7003);
  EXPECT_EQ(changes.size(), 3u);
  EXPECT_EQ(U8(s.BackupServerAddress()), "Backup.example");
}

TEST(KyvServerEntry, ConnectedSuccessfullyKeepsTheLoginValues) {
  TKyvServer s;
  EXPECT_FALSE(s.WasConnected());
  s.SetMainServerAddress(u"main.example");
  s.SetMainServerPort(7000);
  s.SetBackupServer(u"backup.example", 7001);
  s.SetCharsetName(u"CP1251");
  s.SetProtocolName(u"KYV");
  s.ConnectedSuccessfully(u"net1");
  EXPECT_TRUE(s.WasConnected());
  EXPECT_EQ(U8(s.LMainServerAddress()), "main.example");
  EXPECT_EQ(s.LMainServerPort(), 7000);
  EXPECT_EQ(U8(s.LBackupServerAddress()), "backup.example");
  EXPECT_EQ(s.LBackupServerPort(), 7001);
  EXPECT_EQ(U8(s.LCharsetName()), "CP1251");
  EXPECT_EQ(U8(s.LProtocolName()), "KYV");
  EXPECT_EQ(U8(s.NetworkName()), "net1");
  EXPECT_EQ(U8(s.LNetworkName()), "net1");
  EXPECT_GT(s.LastDateTime(), 45000.0);  // after 2023
}

TEST(KyvLinkAttr, ExtensionFlags) {
  TKyvLinkAttr a;
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 0);
  a.SetProtoSoundAck(true);
  a.SetProtoListFormat(2);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 6);
  a.SetProtoUnicode(true);
  a.Setattr_ProtoShortFrames(true);
  a.Setattr_ProtoCompressList(true);
  a.Setattr_ProtoSpeakerInfo(true);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 2 + 4 + 8 + 16 + 64 + 128);
  a.SetProtoListFormat(7);  // low two bits only
  EXPECT_EQ(a.ExtProtoFlagsCfg() & 3, 3);
  a.SetProtoSoundAck(false);
  a.Setattr_ProtoCompressList(false);
  EXPECT_EQ(a.ExtProtoFlagsCfg(), 3 + 8 + 16 + 128);
}

TEST(KyvResolver, AddressesOfNamesAndLiterals) {
  std::vector<std::string> list;
  ResolveHostAddresses("LocalHost", SF_Any, list);
  EXPECT_EQ(list, (std::vector<std::string>{"127.0.0.1", "::1"}));
  ResolveHostAddresses("10.1.2.3", SF_IP4, list);
  EXPECT_EQ(list, std::vector<std::string>{"10.1.2.3"});
  ResolveHostAddresses("no-such-host.invalid", SF_Any, list);
  EXPECT_EQ(list, std::vector<std::string>{"127.0.0.1"});

  sockaddr_storage a;
  socklen_t len;
  ASSERT_EQ(FillSockAddrForHost(a, len, "localhost", SF_IP4), 0);
  EXPECT_EQ(SockAddrToText(reinterpret_cast<sockaddr*>(&a)), "127.0.0.1");
  ASSERT_EQ(FillSockAddrForHost(a, len, "localhost", SF_IP6), 0);
  EXPECT_EQ(SockAddrToText(reinterpret_cast<sockaddr*>(&a)), "::1");
  ASSERT_EQ(FillSockAddrForHost(a, len, "::1", SF_Any), 0);
  EXPECT_EQ(a.ss_family, AF_INET6);
  EXPECT_EQ(FillSockAddrForHost(a, len, "no-such-host.invalid", SF_Any), TZQ_SOCK_HOST_NOT_FOUND);
  std::unique_ptr<TTzqHostEntry> e = GetHostEntryByName("localhost");
  ASSERT_NE(e, nullptr);
  ASSERT_FALSE(e->addresses.empty());
  EXPECT_EQ(e->addresses[0], htonl(INADDR_LOOPBACK));
  EXPECT_EQ(GetHostEntryByName("no-such-host.invalid"), nullptr);
}

namespace {

// Four threads resolving aHost at once, 50 times each, with SF_Any and the
// IPv4 preference or, where aVary, also with SF_IP4 and without the
// preference; per thread the number of answers that were aExpected.
std::vector<int> ResolveOnFourThreads(const std::string& aHost, const std::string& aExpected,
                                      bool aVary) {
  std::vector<std::thread> threads;
  std::vector<int> good(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        sockaddr_storage a;
        socklen_t len;
        const TTzqSockFamily family = aVary && i % 2 ? SF_IP4 : SF_Any;
        if (FillSockAddrForHost(a, len, aHost, family, !aVary || i % 4 == 1) == 0 &&
            SockAddrToText(reinterpret_cast<sockaddr*>(&a)) == aExpected)
          ++good[static_cast<size_t>(t)];
      }
    });
  }
  for (auto& t : threads) t.join();
  return good;
}

}  // namespace

TEST(KyvResolverThreaded, ThreadsResolveAtTheSameTime) {
  EXPECT_EQ(ResolveOnFourThreads("localhost", "127.0.0.1", false), (std::vector<int>{50, 50, 50, 50}));
}

// A name with two IPv4 addresses, 127.0.0.2 listed before 127.0.0.1: the
// resolver's order is kept (getaddrinfo sorted 127.0.0.1 first, so a client
// connected to the second address), also while threads resolve at once. The
// check runs in a child process with a private mount namespace in which the
// test's own file is mounted over /etc/hosts.
TEST(KyvResolverOrderThreaded, KeepsTheResolversOrder) {
  const std::string result = kyvfault::InChild([]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0) return std::string("UNAVAILABLE unshare: ") + std::strerror(errno);
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      return std::string("UNAVAILABLE private mounts: ") + std::strerror(errno);
    char tpl[] = "/tmp/kyvhosts.XXXXXX";
    const int fd = ::mkstemp(tpl);
    if (fd < 0) return "mkstemp failed";
    ::close(fd);
    {
      std::ofstream hosts(tpl);
      hosts << "127.0.0.1 localhost\n::1 localhost\n"
               "127.0.0.2 kyvtwo.test kyvalias.test\n127.0.0.1 kyvtwo.test\n";
    }
    const int rc = ::mount(tpl, "/etc/hosts", nullptr, MS_BIND, nullptr);
    ::unlink(tpl);
    if (rc != 0) return std::string("UNAVAILABLE bind mount: ") + std::strerror(errno);

    std::string out;
    std::vector<std::string> list;
    ResolveHostAddresses("kyvtwo.test", SF_IP4, list);
    if (list != std::vector<std::string>{"127.0.0.2", "127.0.0.1"}) out += "list order; ";
    std::unique_ptr<TTzqHostEntry> e = GetHostEntryByName("kyvtwo.test");
    if (!e || e->name != u"kyvtwo.test" || e->aliases.empty() || e->aliases[0] != u"kyvalias.test")
      out += "host entry; ";
    if (ResolveOnFourThreads("kyvtwo.test", "127.0.0.2", true) != std::vector<int>{50, 50, 50, 50})
      out += "connect address; ";
    return out;
  });
  if (result.rfind("UNAVAILABLE", 0) == 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") FAIL() << result;
    GTEST_SKIP() << result;
  }
  EXPECT_EQ(result, "");
}
