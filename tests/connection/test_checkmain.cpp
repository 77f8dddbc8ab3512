// The main-server checker against the scripted test server on loopback.
#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connection/tzq_kyv_checkmain.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "common/tzq_kyv_setup_records.h"
#include "tests/connection/sidethread_test_util.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_require.h"

using sidetest::EventLog;

namespace {

// The exact bytes the test server must receive on each probe connection; the account's e-mail
// address, password and callsign from Account appear nowhere in it, and the version field matches
// attr_.ClientVersion set in Make.
const char kCheckLogin[] =
    "CT:<VX>2014004</VX><EA></EA><PW></PW><ON></ON><CL>2</CL><BC>PC Only</BC><DS></DS>"
    "<NN></NN><CT></CT><NT></NT>\r\n";

// A server that reads the login and answers with SV, AL and MT items; the "no MT" case below shows
// that the same reply without MT is rejected, and the AL value "OK" is what ends up as the info
// text of a good Verify line.
const char kGoodScript[] =
    R"([{"op":"expect_login"},{"op":"handshake","items":{"SV":"2014000","AL":"OK","MT":"1"}}])";

std::unique_ptr<TKyvConnectionMaker> DirectMaker() {
  return std::make_unique<TKyvConnectionMaker>(KYV_PROXY_TYPE_NONE, u"", 0, u"", u"", u"", 3, 3, 3,
                                               true, KyvTestCharsetList());
}

// Fixture that aims a checker at a loopback main server and turns its three callbacks into text
// lines with ticks in log_, so tests can check both the order of results and the time between
// them.
class CheckMainThreaded : public ::testing::Test {
 protected:
  CheckMainThreaded() : info_(Account()) {}
  static TKyvAccount Account() {
    TKyvAccount a;
    a.EMailAddress = u"op@example.org";  // never sent by a check
    a.PasswordStatic = u"Secret9";
    a.acc_Callsign = u"N0CALL";
    a.CharsetName = u"UTF-8";
    return a;
  }
  void Make(TKyvConnectionMaker& aMaker, int aPort, TTzqTick32 aBig, TTzqTick32 aSmall) {
    server_.SetMainServerAddress(u"127.0.0.1");
    server_.SetMainServerPort(aPort);
    info_.PasswordToConnect = u"Secret9";
    attr_.SetServer(&server_);
    attr_.SetLoginInfo(&info_);
    attr_.ClientVersion = 2014004;
    TKyvConfigLinker cfg;  // no [Server] record: the built-in interval
    chk_ = std::make_unique<TKyvCheckMain>(cfg, aMaker);
    chk_->SetAttr(&attr_);
    chk_->SetIntervalTicks(aBig, aSmall);
    chk_->OnServerVerify = [this](TKyvCheckedServerType t, const std::u16string& a, int32_t p, bool ok,
                                  const std::u16string& info) {
      log_.Add("Verify:" + std::to_string(t) + ":" + UnicodeToUtf8(a) + ":" + std::to_string(p) + ":" +
               (ok ? "1" : "0") + ":" + UnicodeToUtf8(info));
    };
    chk_->OnServerIsActive = [this](TKyvCheckedServerType t) { log_.Add("Active:" + std::to_string(t)); };
    chk_->OnError = [this](const std::u16string& t) { log_.Add("Error:" + UnicodeToUtf8(t)); };
    chk_->Start();
    // The ASSERT here returns only from Make, so a checker whose thread never starts still lets
    // the calling test run on.
    ASSERT_TRUE(sidetest::WaitUntil([&] { return chk_->ThreadIsRunning(); }));
  }
  // Keeps only the probe results and their ticks, dropping Active and Error lines, so indexes
  // count probes alone.
  std::vector<sidetest::LoggedEvent> Verifies() const {
    std::vector<sidetest::LoggedEvent> r;
    for (const auto& e : log_.Events())
      if (e.text.rfind("Verify:", 0) == 0) r.push_back(e);
    return r;
  }
  // Destroys the checker while the server, login and link objects it was handed are still alive.
  void TearDown() override { chk_.reset(); }

  TKyvServer server_;
  TKyvLoginInfo info_;
  TKyvLinkAttr attr_;
  EventLog log_;
  std::unique_ptr<TKyvCheckMain> chk_;
};

}  // namespace

// Configured seconds are clamped to 3..300, and zero or below gives the built-in 10; BigTicks is
// seconds times 1000, e.g. 1000 is clamped to 300 and gives 300000. A checker built without a
// [Server] record also has a 3000-tick short interval and starts idle.
TEST(CheckMainIntervals, CheckIntervalIsClamped) {
  auto maker = DirectMaker();
  TKyvServerParameters server;
  server.Conn.CheckServerInterval = 1;
  TKyvConfigLinker cfg;
  cfg.Server = &server;
  EXPECT_EQ(TKyvCheckMain(cfg, *maker).BigTicks(), 3000u);
  server.Conn.CheckServerInterval = 1000;
  EXPECT_EQ(TKyvCheckMain(cfg, *maker).BigTicks(), 300000u);
  TKyvCheckMain chk(TKyvConfigLinker(), *maker);  // never started
  EXPECT_EQ(chk.BigTicks(), 10000u);
  EXPECT_EQ(chk.SmallTicks(), 3000u);
  EXPECT_EQ(chk.WorkMode(), cswm_Idle);
  const struct {
    int32_t seconds, clamped;
  } cases[] = {{1, 3}, {2, 3}, {3, 3}, {0, 10}, {-5, 10}, {60, 60}, {300, 300}, {1000, 300}};
  for (const auto& c : cases) {
    chk.SetCheckInterval(c.seconds);
    EXPECT_EQ(chk.CheckInterval(), c.clamped) << c.seconds;
    EXPECT_EQ(chk.BigTicks(), static_cast<TTzqTick32>(c.clamped) * 1000) << c.seconds;
  }
}

// Expects three good probes a short interval apart, then an Active report, then one probe and one
// report per long interval. The limits sit 20 ticks under 200 and 900 to allow timer slack, and
// the upper bound of 880 proves that the second probe did not wait the long interval.
TEST_F(CheckMainThreaded, ThreeGoodProbesThenTheReportThenOnePerLongInterval) {
  auto maker = DirectMaker();
  KyvTestPeer srv = KyvTestPeer::TestServer(kGoodScript);
  Make(*maker, srv.Port(), 900, 200);
  chk_->StartCheckingMAIN();
  ASSERT_TRUE(log_.WaitPrefix("Active:", 2));
  chk_->StopChecking();
  ASSERT_TRUE(sidetest::WaitUntil([&] { return chk_->WorkMode() == cswm_Idle; }));
  const auto texts = log_.Texts();
  const std::string ok = "Verify:0:127.0.0.1:" + std::to_string(srv.Port()) + ":1:OK";
  ASSERT_GE(texts.size(), 6u);
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 6),
            (std::vector<std::string>{ok, ok, ok, "Active:0", ok, "Active:0"}));
  const auto v = Verifies();
  EXPECT_GE(TicksDiff(v[0].tick, v[1].tick), 180u);   // short interval
  EXPECT_LT(TicksDiff(v[0].tick, v[1].tick), 880u);
  EXPECT_GE(TicksDiff(v[1].tick, v[2].tick), 180u);
  EXPECT_GE(TicksDiff(v[2].tick, v[3].tick), 880u);   // long interval once reported
  chk_.reset();
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty());
  // Every probe opens a fresh connection, and each one must carry nothing but the login line.
  ASSERT_GE(rec.Connections(), 4);
  for (int i = 0; i < rec.Connections(); ++i) EXPECT_EQ(rec.Received(i), kCheckLogin) << i;
}

// Each failure mode must yield probes with result 0 and its message, the long interval between
// them (at least 980 of 1000) rather than the short 100, and neither an Active nor an Error
// report.
TEST_F(CheckMainThreaded, FailedProbesAreReportedAndFollowedByTheLongInterval) {
  const struct {
    const char* name;
    const char* script;
    const char* message;  // nullptr: any text
  } cases[] = {
      {"bad first line", R"([{"op":"expect_login"},{"op":"send","text":"abc\r\n"}])",
       "Invalid server response: Invalid last client version: \"abc\""},
      {"no MT", R"([{"op":"expect_login"},{"op":"handshake","items":{"SV":"2014000","AL":"OK"}}])",
       "Invalid server response: Could be not KYV server: \"<SV>2014000</SV><AL>OK</AL>\""},
      {"accept then close", R"([{"op":"close"}])", nullptr},
      {"silent", R"([{"op":"expect_login"}])", "Read timed out"},
  };
  auto maker = DirectMaker();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    KyvTestPeer srv = KyvTestPeer::TestServer(c.script);
    Make(*maker, srv.Port(), 1000, 100);
    chk_->StartCheckingMAIN();
    ASSERT_TRUE(log_.WaitPrefix("Verify:", 2));
    chk_.reset();
    const auto v = Verifies();
    const std::string head = "Verify:0:127.0.0.1:" + std::to_string(srv.Port()) + ":0:";
    for (size_t i = 0; i < 2; ++i) {
      ASSERT_EQ(v[i].text.rfind(head, 0), 0u) << v[i].text;
      const std::string message = v[i].text.substr(head.size());
      if (c.message) {
        EXPECT_EQ(message, c.message);
      } else {
        EXPECT_FALSE(message.empty());
      }
    }
    EXPECT_GE(TicksDiff(v[0].tick, v[1].tick), 980u);
    EXPECT_EQ(log_.CountPrefix("Active:"), 0u);
    EXPECT_EQ(log_.CountPrefix("Error:"), 0u);
    KyvPeerRecording rec = srv.StopAndRecord();
    ASSERT_GE(rec.Connections(), 2);
    // This script closes without reading the login, so its received bytes are not compared.
    if (std::string(c.name) != "accept then close") {
      EXPECT_EQ(rec.Received(0), kCheckLogin);
    }
  }
}

// The server plays one script per connection in order, so one bad answer between good ones must
// restart the count: Active comes only after three goods that follow the failure.
TEST_F(CheckMainThreaded, AFailureRestartsTheCountOfGoodProbes) {
  auto maker = DirectMaker();
  // Good, bad, then good for ever.
  KyvTestPeer srv = KyvTestPeer::TestServer(
      std::string(R"({"connections":[)") + kGoodScript +
      R"(,[{"op":"expect_login"},{"op":"send","text":"x\r\n"}],)" + kGoodScript + "," + kGoodScript + "," +
      kGoodScript + "]}");
  Make(*maker, srv.Port(), 300, 100);
  chk_->StartCheckingMAIN();
  ASSERT_TRUE(log_.WaitPrefix("Active:"));
  chk_.reset();
  std::vector<std::string> kinds;
  for (const auto& t : log_.Texts()) {
    if (t.rfind("Active:", 0) == 0) kinds.push_back("A");
    else if (t.find(":1:OK") != std::string::npos) kinds.push_back("+");
    else kinds.push_back("-");
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"+", "-", "+", "+", "+", "A"}));
  srv.Stop();
}

// With nothing listening, each refused connect counts as a failed probe and is followed by the
// 400-tick long interval, so 1500 ms leaves room for at most about four probes; more would show a
// retry loop that ignores the interval.
TEST_F(CheckMainThreaded, ConnectFailuresNeverSpin) {
  auto maker = DirectMaker();
  Make(*maker, sidetest::ClosedLoopbackPort(), 400, 50);
  chk_->StartCheckingMAIN();
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  chk_.reset();
  const auto v = Verifies();
  ASSERT_GE(v.size(), 2u);
  EXPECT_LE(v.size(), 5u);
  for (size_t i = 1; i < v.size(); ++i) EXPECT_GE(TicksDiff(v[i - 1].tick, v[i].tick), 380u);
  for (const auto& e : v) EXPECT_NE(e.text.find(":0:"), std::string::npos) << e.text;
}

// The proxy requires credentials, so the probe must fail with its 407 answer, and the test server
// must see no connection at all; the test is skipped when the proxy peer cannot be started.
TEST_F(CheckMainThreaded, ProxyRefusalIsAFailedProbe) {
  std::unique_ptr<KyvTestPeer> proxy;
  try {
    proxy = std::make_unique<KyvTestPeer>(
        std::vector<std::string>{"kyv_proxies.py", "tinyproxy", "--auth", "kyvuser:kyvpass"}, "");
  } catch (const EKyvTestPeerUnavailable& e) {
    KYV_PEER_MISSING(e.what());
  }
  KyvTestPeer srv = KyvTestPeer::TestServer(kGoodScript);
  TKyvConnectionMaker maker(KYV_PROXY_TYPE_HTTP, u"127.0.0.1", proxy->Port(), u"", u"", u"", 3, 3, 3,
                            true, KyvTestCharsetList());
  Make(maker, srv.Port(), 800, 100);
  // Set after Make but before the first start, so the very first probe already goes through the
  // proxy.
  server_.SetMainServerUseProxy(kupf_PROXY);
  chk_->StartCheckingMAIN();
  ASSERT_TRUE(log_.WaitPrefix("Verify:", 2));
  chk_.reset();
  const auto v = Verifies();
  const std::string head = "Verify:0:127.0.0.1:" + std::to_string(srv.Port()) + ":0:HTTP Proxy error 407";
  for (size_t i = 0; i < 2; ++i) EXPECT_EQ(v[i].text.rfind(head, 0), 0u) << v[i].text;
  EXPECT_GE(TicksDiff(v[0].tick, v[1].tick), 780u);
  EXPECT_EQ(srv.StopAndRecord().Connections(), 0);
}

// Twenty back-to-back start and stop pairs must leave the checker idle and quiet; the 300 ms pause
// lets a probe already under way report before the count is taken. With 50-tick intervals, three
// more probes within 5 s then show that stop followed by start keeps checking.
TEST_F(CheckMainThreaded, StartFollowedAtOnceByStopEndsStopped) {
  auto maker = DirectMaker();
  Make(*maker, sidetest::ClosedLoopbackPort(), 50, 50);
  for (int i = 0; i < 20; ++i) {
    chk_->StartCheckingMAIN();
    chk_->StopChecking();
  }
  ASSERT_TRUE(sidetest::WaitUntil([&] { return chk_->WorkMode() == cswm_Idle; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t probes = Verifies().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Verifies().size(), probes);  // nothing probes any more
  EXPECT_EQ(chk_->WorkMode(), cswm_Idle);
  // And the other way round it keeps checking.
  chk_->StopChecking();
  chk_->StartCheckingMAIN();
  ASSERT_TRUE(log_.WaitPrefix("Verify:", probes + 3, 5000));
  EXPECT_EQ(chk_->WorkMode(), cswm_CheckingMAIN);
}

// Both intervals are 60000, so only an immediate restart can explain a second probe within 8 s;
// the silent server keeps the first probe waiting in its read when the stop arrives.
TEST_F(CheckMainThreaded, StopDuringAProbeGoesIdleWithoutWaiting) {
  auto maker = DirectMaker();
  KyvTestPeer srv = KyvTestPeer::TestServer(R"([{"op":"expect_login"}])");
  Make(*maker, srv.Port(), 60000, 60000);
  chk_->StartCheckingMAIN();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  chk_->StopChecking();
  ASSERT_TRUE(log_.WaitPrefix("Verify:"));  // the probe ends by its read time-out
  ASSERT_TRUE(sidetest::WaitUntil([&] { return chk_->WorkMode() == cswm_Idle; }, 1000));
  chk_->StartCheckingMAIN();  // served at once, not after a long interval
  ASSERT_TRUE(log_.WaitPrefix("Verify:", 2, 8000));
  chk_.reset();
  srv.Stop();
}

// A start or stop request reaches the checker just as its connect has
// completed: that is no stop, the probe goes on. The leftover stop flag
// failed the login write ("Software caused connection abort"), restarted the
// count of good probes and put off the return to the main server.
TEST_F(CheckMainThreaded, RequestAsTheConnectCompletesDoesNotFailTheProbe) {
  auto maker = DirectMaker();
  KyvTestPeer srv = KyvTestPeer::TestServer(kGoodScript);
  Make(*maker, srv.Port(), 60000, 100);
  std::atomic<int> calls{0};
  // The hook sends one extra start request at the moment the first connect completes, and only
  // then; later connects run untouched.
  kyvfault::OnConnectCompleted([&] {
    if (calls++ == 0) chk_->StartCheckingMAIN();
  });
  chk_->StartCheckingMAIN();
  const bool verified = log_.WaitPrefix("Verify:");
  // The hook is removed before the checker is destroyed, so it cannot call into a dead object.
  kyvfault::OnConnectCompleted(nullptr);
  chk_.reset();
  ASSERT_TRUE(verified);
  ASSERT_GT(calls.load(), 0);
  EXPECT_EQ(Verifies()[0].text, "Verify:0:127.0.0.1:" + std::to_string(srv.Port()) + ":1:OK");
  srv.Stop();
}

// Against a silent server the probe is blocked in its read; a forced abort must end the thread
// within 2 s without reporting any probe, even though the server already received the login.
TEST_F(CheckMainThreaded, AbortEndsAProbePromptly) {
  auto maker = DirectMaker();
  KyvTestPeer srv = KyvTestPeer::TestServer(R"([{"op":"expect_login"}])");
  Make(*maker, srv.Port(), 60000, 60000);
  chk_->StartCheckingMAIN();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const TTzqTick32 t0 = GetTicks();
  chk_->ForceAbortThread();
  chk_.reset();
  EXPECT_LT(TicksDiff(t0, GetTicks()), 2000u);
  EXPECT_EQ(log_.CountPrefix("Verify:"), 0u);
  EXPECT_EQ(srv.StopAndRecord().Received(0), kCheckLogin);
}
