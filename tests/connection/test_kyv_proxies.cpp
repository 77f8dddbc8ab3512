// Connects through real proxies (tinyproxy, danted, started on free loopback
// ports by the shared test peers) and through scripted peers for the answers
// real proxies never give. Every suite runs peer threads, hence "Threaded".
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "conn_test_util.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_conn_snps.h"
#include "common/tzq_kyv_exception.h"
#include "tests/connection/system_proxy_test_util.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"
#include "tests/support/kyv_test_require.h"

using namespace conntest;

namespace {

using kyvtest::U8;

std::string PythonBase64(const std::string& aText) {
  std::string cmd = "python3 -c 'import base64,sys; sys.stdout.write(base64.b64encode("
                    "sys.argv[1].encode(\"latin-1\")).decode())' '" + aText + "'";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

TKyvConnectionParams ProxyParams(TKyvProxyType aType, int aPort, const std::u16string& aUser = u"",
                                 const std::u16string& aPass = u"", TTzqTick32 aTimeout = 3000) {
  TKyvConnectionParams p = Params(aTimeout);
  p.ProxyType = aType;
  p.ProxyAddress = u"127.0.0.1";
  p.ProxyPort = aPort;
  p.ProxyUsername = aUser;
  p.ProxyPassword = aPass;
  return p;
}

// Connects through the proxy to the echo target and checks the link both ways.
void ExpectEchoThrough(const TKyvConnectionParams& aParams, const std::u16string& aTarget,
                       int aTargetPort) {
  TKyvConnSNPS c(false);
  c.SetConnectionParams(aParams);
  c.SetConnectAddress(aTarget);
  c.SetConnectPort(aTargetPort);
  bool connected = false;
  c.SetOnConnected([&] { connected = true; });
  c.Connect();
  EXPECT_TRUE(connected);
  EXPECT_EQ(U8(c.ServerIP()), "");
  EXPECT_EQ(c.ReadLnAnsi(100), "hello");
  c.Write("ping\n", 5);
  EXPECT_EQ(c.ReadLnAnsi(100), "echo:ping");
  c.Disconnect();
  EXPECT_TRUE(IsIdle(c));
}

// A JSON string literal of raw bytes (control characters as \u escapes).
std::string JsonText(const std::string& aBytes) {
  std::string out = "\"";
  for (unsigned char ch : aBytes) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += char(ch);
    } else if (ch < 0x20 || ch >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", ch);
      out += buf;
    } else {
      out += char(ch);
    }
  }
  return out + "\"";
}

// The scripted HTTP proxy answers aAnswer as it is and holds the link for
// aHoldMs (or until the client closes); an empty answer is silence.
KyvTestPeer HttpStub(const std::string& aAnswer, int aHoldMs = 3000) {
  if (aAnswer.empty()) return KyvTestPeer::HttpProxyStub(R"([{"silent":true}])");
  return KyvTestPeer::HttpProxyStub(R"([{"raw":{"latin1":)" + JsonText(aAnswer) +
                                    R"(},"hold_ms":)" + std::to_string(aHoldMs) + "}]");
}

// A real proxy, or null with the reason why it cannot run here.
std::unique_ptr<KyvTestPeer> StartProxy(KyvTestPeer (*aStart)(const std::string&), const std::string& aUserPass,
                                        std::string& aWhy) {
  try {
    return std::unique_ptr<KyvTestPeer>(new KyvTestPeer(aStart(aUserPass)));
  } catch (const EKyvTestPeerUnavailable& e) {
    aWhy = e.what();
    return nullptr;
  }
}

}  // namespace

// ------------------------------------------------------------- scripted HTTP proxy

TEST(KyvHttpProxyThreaded, ConnectRequestBytes) {
  std::string basic = PythonBase64("kyvuser:s3cr:et");
  ASSERT_FALSE(basic.empty());
  struct Case {
    const char* Name;
    std::u16string Host;
    std::u16string User, Pass;
    std::string Expected;
  } cases[] = {
      {"Punycode", u"b\u00fccher.example", u"", u"", "CONNECT xn--bcher-kva.example:7000 HTTP/1.0\r\n\r\n"},
      {"IPv6", u"::1", u"", u"", "CONNECT [::1]:7000 HTTP/1.0\r\n\r\n"},
      {"Basic", u"kyv.example", u"kyvuser", u"s3cr:et",
       "CONNECT kyv.example:7000 HTTP/1.0\r\nProxy-Authorization: Basic " + basic + "\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    KyvTestPeer stub = HttpStub("HTTP/1.0 503 Service Unavailable\r\n\r\n");
    TKyvConnSNPS c(false);
    c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_HTTP, stub.Port(), k.User, k.Pass));
    c.SetConnectAddress(k.Host);
    c.SetConnectPort(7000);
    EXPECT_THROW(c.Connect(), EKyvErrorConnectError);
    EXPECT_TRUE(IsIdle(c));
    KyvPeerRecording rec = stub.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
    EXPECT_EQ(rec.Received(0), k.Expected);
  }
}

TEST(KyvHttpProxyThreaded, RefusalsRaiseAndCloseTheSocket) {
  struct Case {
    const char* Name;
    std::string Answer;  // empty: silence
    bool ProxyError;     // EKyvErrorProxyConnectError, else EKyvErrorConnectError
    std::string Message;
  } cases[] = {
      {"407", "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", true,
       "HTTP Proxy error 407: Proxy Authentication Required"},
      {"403", "HTTP/1.0 403 Forbidden\r\n\r\n", true, "HTTP Proxy error 403: Forbidden"},
      {"503", "HTTP/1.0 503 Service Unavailable\r\n\r\n", false, "HTTP Proxy error 503: Service Unavailable"},
      {"504", "HTTP/1.1 504 Gateway Timeout\r\nVia: x\r\n\r\n", false, "HTTP Proxy error 504: Gateway Timeout"},
      {"NotHttp", "SSH-2.0-OpenSSH_9.2p1 Debian\r\n", true, "HTTP Proxy error -1: SSH_9.2p1 Debian"},
      {"Short", "HTTP/1.0\r\n", true, "HTTP Proxy error -1: "},
      {"NoNumber", "HTTP/1.0 abc Odd\r\n\r\n", true, "HTTP Proxy error -1: Odd"},
      {"Silence", "", false, SocketErrorMessage(TZQ_SOCK_ETIMEDOUT)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    KyvTestPeer stub = HttpStub(k.Answer);
    TKyvConnSNPS c(false);
    c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_HTTP, stub.Port(), u"kyvuser", u"Pw-9z!q", 500));
    c.SetConnectAddress(u"kyv.example");
    c.SetConnectPort(7000);
    std::vector<std::string> events;
    c.SetOnProxyConnecting([&](TKyvProxyType aType, const std::u16string& aAddr, int32_t aPort) {
      events.push_back("proxy " + std::to_string(aType) + " " + U8(aAddr) + ":" + std::to_string(aPort));
    });
    c.SetOnProxyConnected([&] { events.push_back("proxy connected"); });
    c.SetOnConnecting([&](const std::u16string& aAddr, int32_t) { events.push_back("connecting " + U8(aAddr)); });
    std::string message;
    try {
      c.Connect();
      ADD_FAILURE() << "connected";
    } catch (const EKyvErrorProxyConnectError& e) {
      EXPECT_TRUE(k.ProxyError);
      EXPECT_EQ(e.ProxyType, KYV_PROXY_TYPE_HTTP);
      message = U8(e.Message());
    } catch (const EKyvErrorConnectError& e) {
      EXPECT_FALSE(k.ProxyError);
      message = U8(e.Message());
    }
    EXPECT_EQ(message, k.Message);
    EXPECT_EQ(message.find("Pw-9z!q"), std::string::npos);
    EXPECT_EQ(events, (std::vector<std::string>{"proxy 2 127.0.0.1:" + std::to_string(stub.Port()),
                                                "proxy connected", "connecting kyv.example"}));
    EXPECT_TRUE(IsIdle(c));
  }
}

TEST(KyvHttpProxyThreaded, TunnelStandsAndKeepsBytesAfterTheHeaders) {
  KyvTestPeer stub = HttpStub("HTTP/1.1 200 Connection established\r\nProxy-Agent: stub\r\n\r\nfirst line\r\n");
  TKyvConnSNPS c(false);
  c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_HTTP, stub.Port()));
  c.SetConnectAddress(u"kyv.example");
  c.SetConnectPort(7000);
  bool connected = false;
  c.SetOnConnected([&] { connected = true; });
  c.Connect();
  EXPECT_TRUE(connected);
  EXPECT_EQ(c.ReadLnAnsi(100), "first line");
}

TEST(KyvHttpProxyThreaded, RefusedProxyPortIsAProxyError) {
  TKyvConnSNPS c(false);
  c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_HTTP, FreePort()));
  c.SetConnectAddress(u"kyv.example");
  c.SetConnectPort(7000);
  EXPECT_EQ(KyvRaisedText<EKyvErrorProxyConnectError>([&] { c.Connect(); }),
            SocketErrorMessage(TZQ_SOCK_ECONNREFUSED));
  EXPECT_TRUE(IsIdle(c));
}

TEST(KyvHttpProxyThreaded, InterruptEndsASilentProxyExchange) {
  KyvTestPeer stub = HttpStub("");
  TKyvConnSNPS c(false);
  c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_HTTP, stub.Port(), u"", u"", 20000));
  c.SetConnectAddress(u"kyv.example");
  c.SetConnectPort(7000);
  const std::string request = "CONNECT kyv.example:7000 HTTP/1.0\r\n\r\n";
  std::atomic<bool> requested{false};
  std::thread other([&] {
    requested = stub.WaitReceived(0, request.size());
    c.Terminate();
  });
  int64_t start = NowMs();
  EXPECT_THROW(c.Connect(), EKyvErrorConnectError);
  other.join();
  EXPECT_TRUE(requested.load());
  EXPECT_LT(NowMs() - start, 10000);
  EXPECT_TRUE(IsIdle(c));
  KyvPeerRecording rec = stub.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  EXPECT_EQ(rec.Received(0), request);
}

// ------------------------------------------------------------- SOCKS stub

TEST(KyvSocksStubThreaded, Socks4AHandsTheNameToTheProxy) {
  // Reads the request up to the NUL after the user and the one after the
  // name, then rejects it (0x5b).
  KyvTestPeer stub = KyvTestPeer::TestServer(
      R"([{"op":"expect","text":"\\A\\x04\\x01.{6}[^\\x00]*\\x00[^\\x00]*\\x00"},)"
      R"({"op":"send","hex":"005b000000000000"},{"op":"close"}])");
  TKyvConnSNPS c(false);
  c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_SOCKS4, stub.Port(), u"kyvuser", u"secret"));
  c.SetConnectAddress(u"b\u00fccher.example");
  c.SetConnectPort(0x1B58);
  EXPECT_EQ(KyvRaisedText<EKyvErrorConnectError>([&] { c.Connect(); }),
            SocketErrorMessage(TZQ_SOCK_ECONNREFUSED));
  EXPECT_TRUE(IsIdle(c));
  KyvPeerRecording rec = stub.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  EXPECT_EQ(rec.Received(0), std::string("\x04\x01\x1b\x58\x00\x00\x00\x01kyvuser\x00xn--bcher-kva.example\x00", 38));
}

// ------------------------------------------------------------- tinyproxy

TEST(KyvTinyproxyThreaded, TunnelsToIPv4AndIPv6Targets) {
  std::string why;
  auto proxy = StartProxy(KyvTestPeer::Tinyproxy, "", why);
  if (!proxy) KYV_PEER_MISSING(why);
  PeerThread target4(false, ServeEcho);
  PeerThread target6(true, ServeEcho);
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_HTTP, proxy->Port()), u"127.0.0.1", target4.Port());
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_HTTP, proxy->Port()), u"::1", target6.Port());
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_HTTP, proxy->Port()), u"[::1]", target6.Port());
}

// The system proxy as operators write it: with a trailing slash, with the
// proxy's own user and password in the text (which count over the configured
// ones), in Windows' per-protocol form. Each goes through the proxy: a direct
// link would show the server's address.
TEST(KyvTinyproxyThreaded, SystemProxyForms) {
  std::string why;
  auto open = StartProxy(KyvTestPeer::Tinyproxy, "", why);
  if (!open) KYV_PEER_MISSING(why);
  auto auth = StartProxy(KyvTestPeer::Tinyproxy, "kyvuser:Tiny-Pw7", why);
  if (!auth) KYV_PEER_MISSING(why);
  PeerThread target(false, ServeEcho);
  const std::string o = std::to_string(open->Port());
  const std::string a = std::to_string(auth->Port());
  const std::string forms[] = {
      "http://127.0.0.1:" + o + "/",
      "http://kyvuser:Tiny-Pw7@127.0.0.1:" + a,
      "HTTP://kyvuser:Tiny%2DPw7@127.0.0.1:" + a + "/",
      "ftp=127.0.0.1:9;http=127.0.0.1:" + o + ";https=127.0.0.1:9",
      "https=127.0.0.1:" + o,
  };
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    KyvScopedSystemProxy system;
    system.Set(form.c_str());
    TKyvConnectionMaker maker(KYV_PROXY_TYPE_SYSTEM, u"", 0, u"UTF-8", u"other", u"Wrong-Pw3", 5, 5, 8, true,
                              KyvTestCharsetList());
    std::vector<std::string> reports;
    maker.OnWarning = [&](const std::u16string& aText) { reports.push_back(U8(aText)); };
    TKyvConnectionParams p;
    maker.GetConnectionParams(p, kupf_DEFAULT);
    EXPECT_EQ(p.ProxyType, KYV_PROXY_TYPE_HTTP);
    ExpectEchoThrough(p, u"127.0.0.1", target.Port());
    EXPECT_TRUE(reports.empty());
  }
}

TEST(KyvTinyproxyThreaded, BasicAuthorization) {
  std::string why;
  auto proxy = StartProxy(KyvTestPeer::Tinyproxy, "kyvuser:Tiny-Pw7", why);
  if (!proxy) KYV_PEER_MISSING(why);
  PeerThread target(false, ServeEcho);
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_HTTP, proxy->Port(), u"kyvuser", u"Tiny-Pw7"), u"127.0.0.1",
                    target.Port());
  // tinyproxy asks for credentials with 407 and refuses wrong ones with 401.
  struct Case {
    std::u16string User, Pass;
    std::string Prefix;
  } cases[] = {{u"", u"", "HTTP Proxy error 407: "}, {u"kyvuser", u"Wrong-Pw3", "HTTP Proxy error 401: "}};
  for (const Case& k : cases) {
    TKyvConnSNPS c(false);
    c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_HTTP, proxy->Port(), k.User, k.Pass));
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(target.Port());
    try {
      c.Connect();
      ADD_FAILURE() << "connected";
    } catch (const EKyvErrorProxyConnectError& e) {
      std::string m = U8(e.Message());
      EXPECT_EQ(m.rfind(k.Prefix, 0), 0u) << m;
      EXPECT_EQ(m.find("Wrong-Pw3"), std::string::npos);
    }
    EXPECT_TRUE(IsIdle(c));
  }
}

// ------------------------------------------------------------- danted

TEST(KyvDantedThreaded, Socks4AndSocks5WithoutAuthentication) {
  std::string why;
  auto proxy = StartProxy(KyvTestPeer::Danted, "", why);
  if (!proxy) KYV_PEER_MISSING(why);
  PeerThread target(false, ServeEcho);
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_SOCKS4, proxy->Port()), u"127.0.0.1", target.Port());
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_SOCKS5, proxy->Port()), u"127.0.0.1", target.Port());
  // The name goes to the proxy, which resolves it.
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_SOCKS5, proxy->Port()), u"localhost", target.Port());
}

TEST(KyvDantedThreaded, Socks5RefusedTargetClosesTheSocket) {
  std::string why;
  auto proxy = StartProxy(KyvTestPeer::Danted, "", why);
  if (!proxy) KYV_PEER_MISSING(why);
  TKyvConnSNPS c(false);
  c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_SOCKS5, proxy->Port()));
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(FreePort());
  EXPECT_EQ(KyvRaisedText<EKyvErrorConnectError>([&] { c.Connect(); }),
            SocketErrorMessage(TZQ_SOCK_ECONNREFUSED));
  EXPECT_TRUE(IsIdle(c));
}

TEST(KyvDantedThreaded, Socks5WithUserNameAndPassword) {
  std::string why;
  auto proxy = StartProxy(KyvTestPeer::Danted, "kyvsocks:Socks-Pw5", why);
  if (!proxy) KYV_PEER_MISSING(why);
  PeerThread target(false, ServeEcho);
  ExpectEchoThrough(ProxyParams(KYV_PROXY_TYPE_SOCKS5, proxy->Port(), u"kyvsocks", u"Socks-Pw5"), u"127.0.0.1",
                    target.Port());
  TKyvConnSNPS c(false);
  c.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_SOCKS5, proxy->Port(), u"kyvsocks", u"Wrong-Pw6"));
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(target.Port());
  // The proxy answered and refused the credentials: no refused connection
  // that would send the operator looking for a firewall.
  try {
    c.Connect();
    FAIL() << "connected";
  } catch (const EKyvErrorProxyConnectError& e) {
    std::string m = U8(e.Message());
    EXPECT_EQ(e.ProxyType, KYV_PROXY_TYPE_SOCKS5);
    EXPECT_EQ(m, "Proxy refused the user name and password");
    EXPECT_EQ(m.find("Wrong-Pw6"), std::string::npos);
  }
  EXPECT_TRUE(IsIdle(c));
  // A refused target after good credentials is still a refused connection.
  TKyvConnSNPS d(false);
  d.SetConnectionParams(ProxyParams(KYV_PROXY_TYPE_SOCKS5, proxy->Port(), u"kyvsocks", u"Socks-Pw5"));
  d.SetConnectAddress(u"127.0.0.1");
  d.SetConnectPort(FreePort());
  EXPECT_EQ(KyvRaisedText<EKyvErrorConnectError>([&] { d.Connect(); }), SocketErrorMessage(TZQ_SOCK_ECONNREFUSED));
  EXPECT_TRUE(IsIdle(d));
}
