// The dynamic-password thread against the scripted system manager on loopback.
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_dyn_pass.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/connection/sidethread_test_util.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_require.h"

using sidetest::EventLog;

namespace {

// Turns each byte into two lowercase hex digits, high half first, so the byte 0xCA gives "ca" and
// a mismatch in bytes sent on the wire prints as readable digits.
std::string Hex(const std::string& aBytes) {
  static const char* digits = "0123456789abcdef";
  std::string r;
  for (unsigned char c : aBytes) {
    r += digits[c >> 4];
    r += digits[c & 15];
  }
  return r;
}

// The answer table of kyv_sysmgr_server.py for one kind of request.
std::string Answers(const std::string& aKind, const std::string& aJsonList) {
  // Wraps one list of scripted answers under the request kind, so Answers("DP", "[\"Pass123\"]")
  // gives {"DP": ["Pass123"]}.
  return "{\"" + aKind + "\": " + aJsonList + "}";
}

// Builds a maker that connects with no proxy; each test makes its own and hands it to Make.
std::unique_ptr<TKyvConnectionMaker> DirectMaker() {
  // Activity time-out 3 s (the least there is): a silent peer costs 3 s.
  return std::make_unique<TKyvConnectionMaker>(KYV_PROXY_TYPE_NONE, u"", 0, u"", u"", u"", 3, 3, 3,
                                               true, KyvTestCharsetList());
}

// Holds one password object at a time and a log of every event it raises, in order, as "Name:args"
// text.
class DynPassThreaded : public ::testing::Test {
 protected:
  // Fills in every field a request needs, routes each event into log_, starts the thread and waits
  // until it runs. A test that needs other settings changes them after this returns.
  void Make(TKyvConnectionMaker& aMaker, int aPort) {
    dp_ = std::make_unique<TKyvDynamicPassword>(aMaker);
    TKyvDynamicPassword& d = *dp_;
    d.SetManagerAddress(u"127.0.0.1");
    d.SetManagerPort(aPort);
    d.SetEMail(u"op@example.org");
    d.SetStaticPassword(u"Secret9");
    // A server name with a non-ASCII letter; the request carries it in its Punycode form, as
    // RequestBytesAndAnswerClasses pins.
    d.Setdp_ServerAddress(u"b\u00fccher.example");
    d.Setdp_ServerPort(7010);
    d.SetCallsignOpname(u"N0CALL Op");
    d.SetBandChannel(u"PC Only");
    d.SetDescription(u"desc");
    d.SetCountry(u"Country");
    d.SetCityCityPart(u"City");
    d.SetAuthCharsetName(u"UTF-8");
    // Three tries; ClosedLinkIsRetriedWithPausesThenGivenUp shows the pauses between them as 200
    // and then 400 ms.
    d.SetRetryPolicy(3, 200);
    d.OnConnecting = [this](const std::u16string& a, int32_t p) {
      log_.Add("Connecting:" + UnicodeToUtf8(a) + ":" + std::to_string(p));
    };
    d.OnConnected = [this] { log_.Add("Connected"); };
    d.OnConnectError = [this](const std::u16string& t) { log_.Add("ConnectError:" + UnicodeToUtf8(t)); };
    d.OnProxyError = [this](TKyvProxyType t, const std::u16string& e) {
      log_.Add("ProxyError:" + std::to_string(t) + ":" + UnicodeToUtf8(e));
    };
    d.OnRequestDynamicPass = [this](const std::u16string& t) { log_.Add("RequestDP:" + UnicodeToUtf8(t)); };
    d.OnStaticPasswordRequested = [this](const std::u16string& t) {
      log_.Add("RequestIG:" + UnicodeToUtf8(t));
    };
    d.OnGotDynamicPassword = [this](const std::u16string& p) { log_.Add("Got:" + UnicodeToUtf8(p)); };
    d.OnInvalidStaticPassword = [this](const std::u16string& p) {
      log_.Add("Invalid:" + UnicodeToUtf8(p));
    };
    d.OnStaticPasswordOK = [this] { log_.Add("StaticOK"); };
    d.OnProtocolError = [this](int32_t c, const std::u16string& t, const std::u16string& dbg) {
      log_.Add("ProtocolError:" + std::to_string(c) + ":" + UnicodeToUtf8(t) + ":" + UnicodeToUtf8(dbg));
    };
    d.OnError = [this](const std::u16string& t) { log_.Add("Error:" + UnicodeToUtf8(t)); };
    // Start only launches the thread; the wait keeps a test from calling StartDynPass or
    // StartStaticPass before the thread runs.
    d.Start();
    ASSERT_TRUE(sidetest::WaitUntil([&] { return d.ThreadIsRunnig(); }));
  }
  // Waits for the request to end and the thread to be idle again.
  void WaitIdle() {
    ASSERT_TRUE(sidetest::WaitUntil([&] { return dp_->Status() == dps_Idle; }));
  }
  // The handlers write to log_ through this, so the object and its thread are destroyed first.
  void TearDown() override { dp_.reset(); }

  EventLog log_;
  std::unique_ptr<TKyvDynamicPassword> dp_;
};

}  // namespace

// Checks the request lines and the answer test directly, with no thread and no peer.
TEST(DynPassLines, RequestBytesAndAnswerClasses) {
  EXPECT_EQ(BuildDynPassRequestLine(u"op@example.org", u"Secret9", u"b\u00fccher.example"),
            "DP:<EA>op@example.org</EA><PW>Secret9</PW><Sr>xn--bcher-kva.example</Sr>");
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(KyvTestCharsetList());
  // The operator name is encoded with the charset named here, so the line carries the bytes given
  // below, while the plain ASCII fields pass unchanged.
  conv.SetCharsetName(u"WINDOWS-1251");
  EXPECT_EQ(BuildStaticPassRequestLine(conv, u"\u0416\u0443\u043a", u"e@x", u"b", u"d", u"n", u"c"),
            "IG:<ON>\xC6\xF3\xEA</ON><EA>e@x</EA><BC>b</BC><DS>d</DS><NN>n</NN><CT>c</CT>");
  // The table fixes which answers count as an invalid static password: "A" alone and texts with a
  // dash, a space or a non-ASCII byte do, while "B", "0" and plain letters and digits do not.
  struct Case {
    const char* answer;
    bool invalid;
  } cases[] = {{"A", true},      {"abc-1", true},  {"Pass123", false}, {"a b", true},
               {"\xE9t\xE9", true}, {"B", false},   {"0", false},       {"Z9z", false}};
  for (const Case& c : cases) EXPECT_EQ(IsInvalidStaticPasswordAnswer(c.answer), c.invalid) << c.answer;
}

TEST_F(DynPassThreaded, DynamicAnswers) {
  // "-", an empty text and "-" with spaces all end as error 11, the last part being the answer
  // trimmed. "A" and "abc-1" report the static password as invalid, and a password with spaces
  // around it is trimmed.
  struct Case {
    const char* answer;  // JSON answer entry
    const char* expect;  // the event the request ends with
  } cases[] = {
      {"\"-\"", "ProtocolError:11:no answer:-"},
      {"\"\"", "ProtocolError:11:no answer:"},
      {"\"  -  \"", "ProtocolError:11:no answer:-"},
      {"\"A\"", "Invalid:Secret9"},
      {"\"abc-1\"", "Invalid:Secret9"},
      {"\"Pass123\"", "Got:Pass123"},
      {"\" Pass123 \"", "Got:Pass123"},
  };
  auto maker = DirectMaker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A fresh scripted manager per case, answering the one request with the case's single entry.
    KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", std::string("[") + c.answer + "]"));
    // Cleared per case, so the last-event and count checks see only this case.
    log_.Clear();
    Make(*maker, mgr.Port());
    dp_->StartDynPass();
    // Waits for the event named before the first colon of the expected text: "Got" for
    // "Got:Pass123", "ProtocolError" for "ProtocolError:11:no answer:-".
    ASSERT_TRUE(log_.WaitPrefix(std::string(c.expect).substr(0, std::string(c.expect).find(':'))));
    WaitIdle();
    // Once the thread is idle, the expected event must be the last one logged.
    EXPECT_EQ(log_.Texts().back(), c.expect);
    // "ProtocolError:" entries do not start with "Error:", so this counts only the plain errors a
    // retry would log.
    EXPECT_EQ(log_.CountPrefix("Error:"), 0u);
    // Only an answer that ends in "Got:" leaves a password behind; every other case leaves it
    // empty.
    EXPECT_EQ(dp_->DynamicPassword(),
              std::string(c.expect).rfind("Got:", 0) == 0 ? u"Pass123" : u"");
    // Ends the thread before the peer is stopped, so the recording holds the whole exchange.
    dp_.reset();
    KyvPeerRecording rec = mgr.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty());
    // One connection: none of these answers causes a retry.
    ASSERT_EQ(rec.Connections(), 1);
    // The line on the wire is the request line of RequestBytesAndAnswerClasses followed by CR LF,
    // with the real password in it.
    EXPECT_EQ(rec.Received(0),
              "DP:<EA>op@example.org</EA><PW>Secret9</PW><Sr>xn--bcher-kva.example</Sr>\r\n");
  }
  // The request line shown to the owner never carries the password.
  EXPECT_EQ(log_.First("RequestDP:").text,
            "RequestDP:DP:<EA>op@example.org</EA><PW>*****</PW><Sr>xn--bcher-kva.example</Sr>");
}

// Static-password requests. The city is Cyrillic and the charset WINDOWS-1251, so the logged line
// and the bytes sent differ.
TEST_F(DynPassThreaded, StaticAnswers) {
  struct Case {
    const char* answer;
    const char* expect;
  } cases[] = {
      {"\"OK\"", "StaticOK"},
      {"\"NU\"", "ProtocolError:13:Callsign/User \"N0CALL Op\" already in use:NU"},
      {"\"NOK\"", "ProtocolError:14:Wrong auth value(s) or user is online:NOK"},
      {"\"Maybe\"", "ProtocolError:12:got unknown answer:Maybe"},
      // Before any dynamic-password request an end of file is an empty answer.
      {"{\"close\": true}", "ProtocolError:12:got unknown answer:"},
  };
  auto maker = DirectMaker();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("IG", std::string("[") + c.answer + "]"));
    log_.Clear();
    Make(*maker, mgr.Port());
    dp_->SetCallsignOpname(u"N0CALL Op");
    dp_->SetAuthCharsetName(u"WINDOWS-1251");
    dp_->SetCityCityPart(u"\u041a\u0438\u0435\u0432");
    dp_->StartStaticPass();
    // The name before the first colon. For "StaticOK", find gives npos and substr keeps the whole
    // text.
    const std::string head = std::string(c.expect).substr(0, std::string(c.expect).find(':'));
    ASSERT_TRUE(log_.WaitPrefix(head));
    WaitIdle();
    EXPECT_EQ(log_.Texts().back(), c.expect);
    EXPECT_EQ(log_.CountPrefix("Error:"), 0u);
    // The line shown to the owner stays in Unicode; only the bytes sent are converted.
    EXPECT_EQ(log_.First("RequestIG:").text,
              "RequestIG:IG:<ON>N0CALL Op</ON><EA>op@example.org</EA><BC>PC Only</BC><DS>desc</DS>"
              "<NN>Country</NN><CT>\u041a\u0438\u0435\u0432</CT>");
    dp_.reset();
    KyvPeerRecording rec = mgr.StopAndRecord();
    ASSERT_EQ(rec.Connections(), 1);
    // The city's four characters must reach the peer as the four bytes given here. Compared as hex
    // so a mismatch prints as digits.
    EXPECT_EQ(Hex(rec.Received(0)),
              Hex("IG:<ON>N0CALL Op</ON><EA>op@example.org</EA><BC>PC Only</BC><DS>desc</DS>"
                  "<NN>Country</NN><CT>\xCA\xE8\xE5\xE2</CT>\r\n"));
  }
}

TEST_F(DynPassThreaded, ClosedLinkIsRetriedWithPausesThenGivenUp) {
  auto maker = DirectMaker();
  // The manager closes each connection without answering; with the policy set in Make that makes
  // three tries.
  KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", "[{\"close\": true}]"));
  Make(*maker, mgr.Port());
  dp_->StartDynPass();
  ASSERT_TRUE(log_.WaitPrefix("ProtocolError:"));
  WaitIdle();
  // Each failed try logs one plain error, and only the last try ends the request, as error 11.
  EXPECT_EQ(log_.CountPrefix("Error:"), 3u);  // every failed try is reported
  EXPECT_EQ(log_.CountPrefix("ProtocolError:"), 1u);
  EXPECT_EQ(log_.CountPrefix("Got:"), 0u);
  const std::string last = log_.Texts().back();
  EXPECT_EQ(last.rfind("ProtocolError:11:no answer:", 0), 0u) << last;
  dp_.reset();
  KyvPeerRecording rec = mgr.StopAndRecord();
  ASSERT_EQ(rec.Connections(), 3);
  // The peer's accept times in milliseconds, one per try.
  std::vector<int64_t> accepts;
  for (const auto& e : rec.events)
    if (e.ev == "accept") accepts.push_back(e.t);
  // Pauses of 200 and 400 ms between the tries, not a tight loop.
  EXPECT_GE(accepts[1] - accepts[0], 180);
  // The second pause is twice the first; the bounds sit 20 ms below each pause to allow for timing
  // jitter.
  EXPECT_GE(accepts[2] - accepts[1], 380);
}

TEST_F(DynPassThreaded, SilentManagerTimesOutAndStartsAreBusyMeanwhile) {
  auto maker = DirectMaker();
  KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", "[{\"silent\": true}]"));
  Make(*maker, mgr.Port());
  // One try only, so the 3 s read time-out of DirectMaker ends the request instead of a retry.
  dp_->SetRetryPolicy(1, 0);
  dp_->StartDynPass();
  // While a request runs, both starts raise "busy".
  for (auto start : {&TKyvDynamicPassword::StartDynPass, &TKyvDynamicPassword::StartStaticPass}) {
    EXPECT_EQ(KyvRaised([&] { (dp_.get()->*start)(); }), u"busy");
  }
  ASSERT_TRUE(log_.WaitPrefix("RequestDP:"));
  EXPECT_EQ(dp_->Status(), dps_DynamicPass);
  ASSERT_TRUE(log_.WaitPrefix("ProtocolError:"));
  WaitIdle();
  // The whole log in order: connect, the masked request line, one error from the time-out, and the
  // closing error 11 carrying the same text.
  EXPECT_EQ(log_.Texts(),
            (std::vector<std::string>{"Connecting:127.0.0.1:" + std::to_string(mgr.Port()), "Connected",
                                      log_.First("RequestDP:").text, "Error:Read timed out",
                                      "ProtocolError:11:no answer:Read timed out"}));
  // Idle again: a new request is taken.
  EXPECT_NO_THROW(dp_->StartStaticPass());
  dp_->StopWork();
}

TEST_F(DynPassThreaded, LatencyDelaysThePasswordAndAStopPublishesAtOnce) {
  auto maker = DirectMaker();
  {
    KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", "[\"Pass123\"]"));
    Make(*maker, mgr.Port());
    // The thread holds the password for 1.5 s after the answer arrives before raising Got.
    dp_->SetDynPassLatency(1500);
    dp_->StartDynPass();
    ASSERT_TRUE(log_.WaitPrefix("Got:"));
    dp_.reset();
    KyvPeerRecording rec = mgr.StopAndRecord();
    int64_t sent = -1;
    for (const auto& e : rec.events)
      if (e.ev == "send") sent = e.t;
    ASSERT_GE(sent, 0);
    // Ticks and the peer's times are the same monotonic milliseconds.
    const int64_t delay = static_cast<int64_t>(log_.First("Got:").tick) - (sent & 0xFFFFFFFFll);
    // 100 ms of slack below the latency; the upper bound catches a delay spent waiting on
    // something else.
    EXPECT_GE(delay, 1400);
    EXPECT_LT(delay, 10000);
  }
  log_.Clear();
  {
    KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", "[\"Pass123\"]"));
    Make(*maker, mgr.Port());
    // A 60 s latency, far longer than the test waits.
    dp_->SetDynPassLatency(60000);
    dp_->StartDynPass();
    ASSERT_TRUE(log_.WaitPrefix("RequestDP:"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(log_.CountPrefix("Got:"), 0u);
    const TTzqTick32 stop = GetTicks();
    // StopWork cuts the latency short: Got must follow within 5 s of the stop, and the password is
    // kept.
    dp_->StopWork();
    ASSERT_TRUE(log_.WaitPrefix("Got:", 1, 10000));
    EXPECT_LT(TicksDiff(stop, log_.First("Got:").tick), 5000u);
    EXPECT_EQ(dp_->DynamicPassword(), u"Pass123");
    WaitIdle();
  }
}

TEST_F(DynPassThreaded, ConnectFailuresEndTheRequestWithoutRetry) {
  auto maker = DirectMaker();
  // Nothing listens on this port, so the connect fails at once.
  Make(*maker, sidetest::ClosedLoopbackPort());
  dp_->StartDynPass();
  ASSERT_TRUE(log_.WaitPrefix("ConnectError:"));
  WaitIdle();
  // One ConnectError and no plain error: a failed connect is not retried, and no request line is
  // ever sent.
  EXPECT_EQ(log_.CountPrefix("ConnectError:"), 1u);
  EXPECT_EQ(log_.CountPrefix("Error:"), 0u);
  EXPECT_EQ(log_.CountPrefix("RequestDP:"), 0u);
}

TEST_F(DynPassThreaded, ProxyRefusalIsAProxyError) {
  // An HTTP proxy run by a helper script that requires credentials; when the helper cannot start,
  // KYV_PEER_MISSING reports it.
  std::unique_ptr<KyvTestPeer> proxy;
  try {
    proxy = std::make_unique<KyvTestPeer>(
        std::vector<std::string>{"kyv_proxies.py", "tinyproxy", "--auth", "kyvuser:kyvpass"}, "");
  } catch (const EKyvTestPeerUnavailable& e) {
    KYV_PEER_MISSING(e.what());
  }
  KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", "[\"Pass123\"]"));
  // The maker's proxy has no credentials: tinyproxy refuses with 407.
  TKyvConnectionMaker maker(KYV_PROXY_TYPE_HTTP, u"127.0.0.1", proxy->Port(), u"", u"", u"", 3, 3, 3,
                            true, KyvTestCharsetList());
  Make(maker, mgr.Port());
  dp_->StartDynPass();
  ASSERT_TRUE(log_.WaitPrefix("ProxyError:"));
  WaitIdle();
  const std::string e = log_.First("ProxyError:").text;
  // The text of proxy type 2 with HTTP status 407.
  EXPECT_EQ(e.rfind("ProxyError:2:HTTP Proxy error 407", 0), 0u) << e;
  dp_.reset();
  // The manager sees no connection, because the proxy refused before the link reached it.
  EXPECT_EQ(mgr.StopAndRecord().Connections(), 0);
}

TEST_F(DynPassThreaded, AbortEndsASilentRequestPromptly) {
  auto maker = DirectMaker();
  KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", "[{\"silent\": true}]"));
  Make(*maker, mgr.Port());
  dp_->StartDynPass();
  ASSERT_TRUE(log_.WaitPrefix("RequestDP:"));
  const TTzqTick32 t0 = GetTicks();
  // The abort cuts the blocked read short; neither an answer nor an error event follows.
  dp_->ForceAbortThread();
  dp_.reset();  // joins the thread
  EXPECT_LT(TicksDiff(t0, GetTicks()), 2500u);  // before the 3 s read time-out
  EXPECT_EQ(log_.CountPrefix("ProtocolError:"), 0u);
  EXPECT_EQ(log_.CountPrefix("Got:"), 0u);
}

TEST_F(DynPassThreaded, StopDuringRetriesEndsTheRequest) {
  auto maker = DirectMaker();
  KyvTestPeer mgr = KyvTestPeer::SysMgr(Answers("DP", "[{\"close\": true}]"));
  Make(*maker, mgr.Port());
  // Five tries with a 60 s pause, so the stop lands while the thread waits between tries.
  dp_->SetRetryPolicy(5, 60000);
  dp_->StartDynPass();
  ASSERT_TRUE(log_.WaitPrefix("Error:"));
  dp_->StopWork();
  WaitIdle();
  // Leaves time for a stray retry to show in the log before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(log_.CountPrefix("Error:"), 1u);
  EXPECT_EQ(log_.CountPrefix("ProtocolError:"), 0u);
  dp_.reset();
  // Only the first try reached the manager.
  EXPECT_EQ(mgr.StopAndRecord().Connections(), 1);
}
