// Requests to the protocol thread: how several of them made before the
// thread's next pass are served, what a connect in progress does with them,
// and what the thread still reports once a link is gone. Requests that must
// meet in one pass are made from an event, which runs on the protocol thread
// between two passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "tests/connection/proto_test_util.h"
#include "tests/support/kyv_test_interpose.h"

using namespace kyvproto;

namespace {

std::string Keepalive() { return SendStep(std::string(1, '\0')); }

// aCalls runs on the protocol thread inside the first keep-alive event: the
// requests it makes are all pending when the next pass begins.
void OnFirstKeepalive(ProtoRig& aRig, std::function<void()> aCalls) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  aRig.proto->OnKeepalive = [&aRig, done, aCalls] {
    if (!done->exchange(true)) aCalls();
    aRig.Add("Keepalive");
  };
}

int CountItems(const std::vector<std::string>& aItems, const std::string& aItem) {
  return static_cast<int>(std::count(aItems.begin(), aItems.end(), aItem));
}

bool WaitState(ProtoRig& aRig, TKyvProtocolState aState, int aTimeoutMs = 5000) {
  for (int i = 0; i < aTimeoutMs / 5; ++i) {
    if (aRig.proto->State() == aState) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

}  // namespace

// TxRequest and TxStop made before the thread's next pass: the later call
// decides. A request taken back at once never reaches the server and is
// reported refused; a keep-alive 700 ms later finds no request to repeat.
TEST(ProtoRequestsThreaded, TxRequestAndStopInOnePassLastCallWins) {
  struct Case {
    const char* calls;  // R TxRequest, S TxStop
    TKyvProtocolState state;
    int tx0;
  } cases[] = {
      {"RS", PROTO_STATE_IDLE, 0},
      {"SR", PROTO_STATE_TX_REQ_WAITS_APPROVE, 2},
      {"RSR", PROTO_STATE_TX_REQ_WAITS_APPROVE, 2},
      {"SRS", PROTO_STATE_IDLE, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK"})",
        WaitStep(300) + "," + Keepalive() + "," + WaitStep(700) + "," + Keepalive() + "," + Hold(1500)));
    ProtoRig rig;
    const std::string calls = c.calls;
    OnFirstKeepalive(rig, [&rig, calls] {
      for (char k : calls) k == 'R' ? rig.proto->TxRequest() : rig.proto->TxStop();
    });
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("Keepalive"), "") << ::testing::PrintToString(rig.Events());
    // Past the second keep-alive.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    EXPECT_EQ(rig.proto->State(), c.state);
    const bool cancelled = c.tx0 == 0;
    EXPECT_EQ(rig.Count("TxRejected"), cancelled ? 1 : 0);
    // The request that stands is repeated by the second keep-alive.
    EXPECT_EQ(rig.Count("TxNotApproved"), cancelled ? 0 : 1);
    rig.proto.reset();
    auto items = ClientItems(srv.StopAndRecord().Received(0));
    EXPECT_EQ(CountItems(items, "TX0"), c.tx0) << ::testing::PrintToString(items);
  }
}

// RxDisable and RxEnable in one pass: the later call decides whether the
// voice that follows is received.
TEST(ProtoRequestsThreaded, RxEnableAndDisableInOnePassLastCallWins) {
  struct Case {
    const char* calls;  // E RxEnable, D RxDisable
    bool received;
  } cases[] = {{"DE", true}, {"ED", false}, {"EDE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calls);
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK"})",
        SendStep(ClientsTlv({ClientTlv("A", "AA1")})) + "," + WaitStep(300) + "," + Keepalive() + "," +
            WaitStep(300) + "," + SendStep(Voice(1, SilentBlocks(5))) + "," + Hold(1500)));
    ProtoRig rig;
    const std::string calls = c.calls;
    OnFirstKeepalive(rig, [&rig, calls] {
      for (char k : calls) k == 'E' ? rig.proto->RxEnable() : rig.proto->RxDisable();
    });
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("Keepalive"), "");
    if (c.received) {
      EXPECT_NE(rig.Wait("RxStart", 3000), "") << ::testing::PrintToString(rig.Events());
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      EXPECT_EQ(rig.Count("RxStart"), 0);
    }
  }
}

// Moderator and owner requests reach the server in the order they were
// made, whatever their kinds; unmuting then muting a client leaves it muted.
TEST(ProtoRequestsThreaded, ModeratorRequestsGoOutInTheOrderMade) {
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OWNER"})", WaitStep(300) + "," + Keepalive() + "," + Hold(1500)));
  ProtoRig rig;
  OnFirstKeepalive(rig, [&rig] {
    TKyvProtocol& p = *rig.proto;
    p.AdminUnmuteClient("A");
    p.AdminMuteClient("A");
    p.AccessListDisable();
    p.AdminUnblockClient("B");
    p.OwnerDeleteAdmin("C");
    p.AccessListEnable();
    p.AdminBlockClient("B");
    p.OwnerMakeAdmin("C");
  });
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("Keepalive"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  rig.proto.reset();
  std::vector<std::string> sent;
  for (const auto& i : ClientItems(srv.StopAndRecord().Received(0)))
    if (i != "P" && i != "RX0" && i.compare(0, 3, "CT:") != 0) sent.push_back(i);
  EXPECT_EQ(sent, (std::vector<std::string>{"UM:<IP>A</IP>", "MC:<IP>A</IP>", "ENA:0",
                                            "UC:<IP>B</IP>", "DA:<IP>C</IP>", "ENA:1",
                                            "BC:<IP>B</IP>", "AA:<IP>C</IP>"}));
}

// Logged in but before the networks list, a reception request goes out; it
// does not wait for the list.
TEST(ProtoRequestsThreaded, RxRequestBeforeTheNetworksList) {
  KyvTestPeer srv = KyvTestPeer::TestServer(
      R"([{"op":"expect_login"},)" + HandshakeStep(R"({"SV":"2014000","AL":"OK"})") +
      R"(,{"op":"expect_line","text":"RX0"},{"op":"expect_line","text":"RX0","timeout_ms":4000},)" +
      SendStep(Networks({"Net1"})) + "," + Hold(1000) + "]");
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_TRUE(WaitState(rig, PROTO_STATE_LOGIN_SEQ));
  rig.proto->RxRequest();
  EXPECT_NE(rig.Wait("ProtocolInitiated", 6000), "") << ::testing::PrintToString(rig.Events());
  rig.proto.reset();
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
}

// A request made while the connect runs (here: while an HTTP proxy takes its
// time to answer) waits for the connect; only Disconnect breaks it.
TEST(ProtoRequestsThreaded, RequestsDuringConnectWaitOnlyDisconnectBreaksIt) {
  struct Case {
    bool disconnect;
  } cases[] = {{false}, {true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.disconnect ? "disconnect" : "status and data");
    KyvTestPeer srv = KyvTestPeer::TestServer(
        R"([{"op":"expect_login"},)" + HandshakeStep(R"({"SV":"2014000","AL":"OK"})") +
        R"(,{"op":"expect_line","text":"ST:1"},{"op":"expect_line","text":"RX0"},)" +
        SendStep(Networks({"Net1"})) + "," + Hold(1500) + "]");
    KyvTestPeer proxy = KyvTestPeer::HttpProxyStub(
        R"([{"status":"HTTP/1.0 200 OK","tunnel":true,"latency_ms":800}])");
    ProtoRig rig;
    rig.maker.SetProxyType(KYV_PROXY_TYPE_HTTP);
    rig.maker.SetProxyAddress(u"127.0.0.1");
    rig.maker.SetProxyPort(proxy.Port());
    rig.proto->OnProxyConnected = [&rig] { rig.Add("ProxyConnected"); };
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProxyConnected"), "");
    // The proxy is still silent: the connect waits for its answer.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    if (c.disconnect) {
      rig.proto->Disconnect();
      EXPECT_NE(rig.Wait("ConnectError", 3000), "");
      EXPECT_TRUE(WaitState(rig, PROTO_STATE_DISCONNECTED));
      EXPECT_EQ(rig.Count("ProtocolInitiated"), 0);
    } else {
      rig.proto->SetVisibleStatus(vs_NotAvailable);
      rig.proto->TxData();
      EXPECT_NE(rig.Wait("ProtocolInitiated", 5000), "") << ::testing::PrintToString(rig.Events());
      EXPECT_EQ(rig.Count("ConnectError"), 0) << ::testing::PrintToString(rig.Events());
    }
    rig.proto.reset();
    if (!c.disconnect) {
      KyvPeerRecording rec = srv.StopAndRecord();
      EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
    }
  }
}

// A server that accepts the connection and never answers the login (or
// stops after its first line) holds the login's read for the whole read
// time-out; a Disconnect ends that login at once, as the client's own
// leave, not as a failure of the server.
TEST(ProtoRequestsThreaded, DisconnectEndsALoginTheServerDoesNotAnswer) {
  struct Case {
    const char* name;
    std::string steps;
  } cases[] = {{"no answer", ""}, {"first line only", R"({"op":"send","text":"2014004\r\n"},)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestPeer srv = KyvTestPeer::TestServer(R"([{"op":"expect_login"},)" + c.steps + Hold(20000) + "]");
    ProtoRig rig({}, 30);
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("Handshaking"), "");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    rig.proto->Disconnect();
    EXPECT_EQ(rig.Wait("ConnectError", 5000), "ConnectError: Connecting is aborted")
        << ::testing::PrintToString(rig.Events());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(WaitState(rig, PROTO_STATE_DISCONNECTED));
    EXPECT_EQ(rig.Count("ProtocolError"), 0) << ::testing::PrintToString(rig.Events());
    // The next connect is not cut by the leave before it.
    KyvTestPeer next = KyvTestPeer::TestServer(
        R"([{"op":"expect_login"},)" + HandshakeStep(R"({"SV":"2014000","AL":"OK"})") +
        R"(,{"op":"expect_line","text":"RX0"},)" + SendStep(Networks({"Net1"})) + "," + Hold(3000) + "]");
    rig.proto->SetServerPort(next.Port());
    rig.proto->Connect();
    EXPECT_NE(rig.Wait("ProtocolInitiated", 8000), "") << ::testing::PrintToString(rig.Events());
    rig.proto.reset();
  }
}

// The link breaks while the last, padded message of a transmission is
// written: the write failure is reported, the link ends, and nothing of that
// transmission follows OnDisconnected.
TEST(ProtoRequestsThreaded, NothingOfALinkFollowsItsDisconnectedEvent) {
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})", SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("ME")})) +
                                           R"(,{"op":"expect","text":"TX0\\r\\n"},)" +
                                           R"({"op":"close","reset":true})"));
  ProtoRig rig;
  auto once = std::make_shared<std::atomic<bool>>(false);
  rig.proto->OnTxDataWritten = [&rig, once] {
    rig.Add("TxDataWritten");
    // The "TX0" line: two captured blocks and the end of the data, then
    // time for the server's reset to arrive before the first message.
    if (rig.proto->State() == PROTO_STATE_TX_REQ_WAITS_APPROVE && !once->exchange(true)) {
      PutBlocks(rig, 2);
      rig.proto->TxWaitForEndOfTxData();
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
    }
  };
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ClientsArray"), "");
  rig.proto->TxRequest();
  ASSERT_NE(rig.Wait("Disconnected"), "") << ::testing::PrintToString(rig.Events());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto events = rig.Events();
  const auto disconnected = std::find(events.begin(), events.end(), "Disconnected");
  ASSERT_NE(disconnected, events.end());
  EXPECT_EQ(disconnected + 1, events.end()) << ::testing::PrintToString(events);
  EXPECT_EQ(std::count(events.begin(), events.end(), "Disconnected"), 1);
  ASSERT_NE(disconnected, events.begin());
  EXPECT_EQ((disconnected - 1)->rfind("Error: ", 0), 0u) << ::testing::PrintToString(events);
  EXPECT_EQ(rig.Count("TxDataEnded"), 0);
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_DISCONNECTED);
}

// The server's address is the connected link's, read from any thread while
// the protocol thread connects and drops links; empty without a link. The
// reader never touches the socket itself: the protocol thread may be closing
// it at that moment.
TEST(ProtoRequestsThreaded, ServerIPOfTheConnectedLink) {
  KyvTestPeer srv = KyvTestPeer::TestServer(
      LoginScript(R"({"SV":"2014000","AL":"OK"})", WaitStep(300) + R"(,{"op":"close"})"));
  ProtoRig rig;
  std::atomic<bool> stop{false};
  std::atomic<int> seen{0}, readerPeerNameCalls{-1};
  std::thread reader([&] {
    while (!stop.load()) {
      const std::u16string ip = rig.proto->ServerIP();
      if (ip == u"127.0.0.1") seen.fetch_add(1);
      std::this_thread::yield();
    }
    readerPeerNameCalls.store(kyvfault::PeerNameCallsOnThisThread());
  });
  EXPECT_EQ(rig.proto->ServerIP(), u"");
  rig.Start(srv.Port());
  const bool logged = !rig.Wait("ProtocolInitiated").empty();
  const std::u16string whileLoggedIn = rig.proto->ServerIP();
  const bool dropped = !rig.Wait("PeerDisconnected").empty();
  stop.store(true);
  reader.join();
  ASSERT_TRUE(logged) << ::testing::PrintToString(rig.Events());
  EXPECT_EQ(whileLoggedIn, u"127.0.0.1");
  ASSERT_TRUE(dropped) << ::testing::PrintToString(rig.Events());
  EXPECT_GT(seen.load(), 0);
  EXPECT_EQ(readerPeerNameCalls.load(), 0);
  EXPECT_TRUE(WaitState(rig, PROTO_STATE_DISCONNECTED));
  EXPECT_EQ(rig.proto->ServerIP(), u"");
}

// The statistic the manager reads after the end of its transmission is that
// transmission's, also when a reception has begun since.
TEST(ProtoRequestsThreaded, StatisticIsTheLastEndedRun) {
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})",
      SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("ME")})) + R"(,{"op":"expect","text":"TX0\\r\\n"},)" +
          SendStep(std::string("\x01\x00\x02", 3)) + "," + WaitStep(900) + "," +
          SendStep(Voice(1, SilentBlocks(5))) + "," + Hold(1500)));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ClientsArray"), "");
  rig.proto->RxEnable();
  rig.proto->TxRequest();
  ASSERT_NE(rig.Wait("TxApproved"), "");
  PutBlocks(rig, 7);
  rig.proto->TxWaitForEndOfTxData();
  ASSERT_NE(rig.Wait("TxDataEnded"), "") << ::testing::PrintToString(rig.Events());
  TKyvProtocolStatistic atEnd{};
  rig.proto->GetStatistic(atEnd);
  rig.proto->TxStop();
  ASSERT_NE(rig.Wait("RxStart"), "") << ::testing::PrintToString(rig.Events());
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  TKyvProtocolStatistic later{};
  rig.proto->GetStatistic(later);
  // Two messages: the seven blocks and three silent ones.
  EXPECT_EQ(atEnd.SoundTicks, 400u);
  EXPECT_GE(atEnd.TotalTicks, 190u);
  EXPECT_EQ(later.SoundTicks, atEnd.SoundTicks);
  EXPECT_EQ(later.TotalTicks, atEnd.TotalTicks);
  EXPECT_EQ(later.Loops, atEnd.Loops);
  EXPECT_EQ(later.Waits, atEnd.Waits);
}
