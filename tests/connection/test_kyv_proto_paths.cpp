// Paths of the protocol thread beyond the everyday login and voice: a login
// through a real HTTP proxy, the server time-out in each logged-in state, the
// status toggle on full client lists, an empty block pool during reception
// and GSM pass-through both ways.
#include <gtest/gtest.h>
#include <time.h>

#include <cstring>
#include <thread>

#include "tests/connection/proto_test_util.h"
#include "tests/support/kyv_test_require.h"

using namespace kyvproto;

namespace {

// The clock of the test server's time stamps and of the program's ticks.
int64_t MonoMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Five distinct GSM blocks (any bytes pass through the pass-through framing).
std::string DistinctBlocks(int aSeed) {
  std::string r;
  for (int i = 0; i < 5 * 65; ++i) r += static_cast<char>((i * 37 + aSeed * 101 + (i >> 3)) & 0xFF);
  return r;
}

// The client's sound messages, whole, in the order they arrived.
std::vector<std::string> SoundMessagesOf(const std::string& aBytes) {
  std::vector<std::string> out;
  for (const auto& i : ClientItems(aBytes))
    if (i.compare(0, 5, "TX1\r\n") == 0 || i.compare(0, 5, "TX8\r\n") == 0) out.push_back(i);
  return out;
}

}  // namespace

// ------------------------------------------------------------- HTTP proxy

static void LoginThroughHttpProxy(int aProxyPort) {
  KyvTestPeer srv = KyvTestPeer::TestServer(
      LoginScript(R"({"SV":"2014000","AL":"OK","ID":"7"})", SendStep(std::string(1, '\0')) + "," + Hold()));
  ProtoRig rig;
  rig.maker.SetProxyType(KYV_PROXY_TYPE_HTTP);
  rig.maker.SetProxyAddress(u"127.0.0.1");
  rig.maker.SetProxyPort(aProxyPort);
  rig.proto->OnProxyConnecting = [&rig](TKyvProxyType t, const std::u16string& a, int32_t p) {
    rig.Add("ProxyConnecting: " + std::to_string(int(t)) + " " + U8(a) + ":" + std::to_string(p));
  };
  rig.proto->OnProxyConnected = [&rig] { rig.Add("ProxyConnected"); };
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "") << ::testing::PrintToString(rig.Events());
  EXPECT_EQ(rig.Wait("ProxyConnecting"), "ProxyConnecting: " + std::to_string(int(KYV_PROXY_TYPE_HTTP)) +
                                              " 127.0.0.1:" + std::to_string(aProxyPort));
  EXPECT_NE(rig.Wait("ProxyConnected"), "");
  EXPECT_NE(rig.Wait("Keepalive"), "");
  EXPECT_EQ(rig.proto->FactClientID(), "7");
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_IDLE);
  rig.proto.reset();
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
  ASSERT_EQ(rec.Connections(), 1);
  // The server saw the client's own bytes, not the proxy's request.
  EXPECT_EQ(rec.Received(0).rfind("CT:", 0), 0u);
  auto items = ClientItems(rec.Received(0));
  EXPECT_NE(std::find(items.begin(), items.end(), "RX0"), items.end());
}

TEST(ProtoProxyThreaded, LoginThroughTinyproxy) {
  try {
    KyvTestPeer proxy = KyvTestPeer::Tinyproxy();
    LoginThroughHttpProxy(proxy.Port());
  } catch (const EKyvTestPeerUnavailable& e) {
    KYV_PEER_MISSING(e.what());
  }
}

// ------------------------------------------------------------- server time-out

// A silent server is given up one activity time-out (3 s here) after its
// last byte in every logged-in state; in the transmit states the 40 ms slot
// waits do not hide it.
TEST(ProtoTimeoutThreaded, SilentServerInEachLoggedInState) {
  enum Kind { Idle, Rx, TxWaits, Tx };
  struct Case {
    Kind kind;
    const char* name;
  } cases[] = {{Idle, "IDLE"}, {Rx, "RX"}, {TxWaits, "TX_REQ_WAITS_APPROVE"}, {Tx, "TX"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string after = SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("ME")}));
    if (c.kind == Rx) after += "," + CueStep() + "," + SendStep(Voice(1, SilentBlocks(5)));
    if (c.kind == Tx)
      after += R"(,{"op":"expect","text":"TX0\\r\\n"},)" + SendStep(std::string("\x01\x00\x02", 3));
    KyvTestPeer srv = KyvTestPeer::TestServer(
        LoginScript(R"({"SV":"2014000","AL":"OK"})", after + "," + Hold(8000)));
    ProtoRig rig;
    std::atomic<int64_t> timeoutAt{0};
    std::atomic<int> stateAtTimeout{-1};
    rig.proto->OnServerTimeout = [&] {
      timeoutAt.store(MonoMs());
      stateAtTimeout.store(rig.proto->State());
      rig.Add("ServerTimeout");
    };
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    ASSERT_NE(rig.Wait("ClientsArray"), "");
    if (c.kind == Rx) {
      RxOnAndCue(rig);
      ASSERT_NE(rig.Wait("RxStart"), "");
    }
    if (c.kind == TxWaits || c.kind == Tx) rig.proto->TxRequest();
    if (c.kind == Tx) {
      ASSERT_NE(rig.Wait("TxApproved"), "");
    }
    ASSERT_NE(rig.Wait("ServerTimeout", 8000), "") << ::testing::PrintToString(rig.Events());
    EXPECT_NE(rig.Wait("Disconnected"), "");
    EXPECT_EQ(rig.proto->State(), PROTO_STATE_DISCONNECTED);
    const std::vector<TKyvProtocolState> expected{PROTO_STATE_IDLE, PROTO_STATE_RX,
                                                  PROTO_STATE_TX_REQ_WAITS_APPROVE, PROTO_STATE_TX};
    // The state is still the logged-in one while the event runs, except on
    // the wait path of the idle states, which moves to DISCONNECTING first.
    const int s = stateAtTimeout.load();
    EXPECT_TRUE(s == expected[size_t(c.kind)] || s == PROTO_STATE_DISCONNECTING) << s;
    rig.proto.reset();
    KyvPeerRecording rec = srv.StopAndRecord();
    int64_t lastSend = 0;
    for (const auto& e : rec.events)
      if (e.conn == 0 && e.ev == "send") lastSend = e.t;
    ASSERT_GT(lastSend, 0);
    EXPECT_GE(timeoutAt.load() - lastSend, 3000 - 20);
    EXPECT_LE(timeoutAt.load() - lastSend, 3000 + 600);
    // The client closed the link.
    bool clientClosed = false;
    for (const auto& e : rec.events)
      if (e.conn == 0 && e.ev == "close" && e.text == "client") clientClosed = true;
    EXPECT_TRUE(clientClosed);
  }
}

// While the client sends voice without sound acknowledge the server may be
// silent: its own frames count as activity. With sound acknowledge in force
// they do not, and the server's silence counts from its last byte.
TEST(ProtoTimeoutThreaded, SendingKeepsTheLinkOnlyWithoutSoundAck) {
  struct Case {
    int sef;
    bool timesOutWhileSending;
  } cases[] = {{0, false}, {4, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sef);
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK","SEF":")" + std::to_string(c.sef) + "\"}",
        SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("ME")})) + R"(,{"op":"expect","text":"TX0\\r\\n"},)" +
            SendStep(std::string("\x01\x00\x02", 3)) + "," + Hold(9000)));
    ProtoRig rig({}, 3, c.sef, 0);
    std::atomic<int64_t> timeoutAt{0};
    rig.proto->OnServerTimeout = [&] {
      timeoutAt.store(MonoMs());
      rig.Add("ServerTimeout");
    };
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    ASSERT_NE(rig.Wait("ClientsArray"), "");
    rig.proto->TxRequest();
    ASSERT_NE(rig.Wait("TxApproved"), "");
    PutBlocks(rig, 100);  // 4 s of voice, longer than the time-out
    ASSERT_NE(rig.Wait("ServerTimeout", 10000), "") << ::testing::PrintToString(rig.Events());
    rig.proto.reset();
    KyvPeerRecording rec = srv.StopAndRecord();
    // After the approval the client sends nothing but voice.
    int64_t lastSend = 0, lastSound = 0;
    for (const auto& e : rec.events) {
      if (e.conn != 0) continue;
      if (e.ev == "send") lastSend = e.t;
      if (e.ev == "recv") lastSound = e.t;
    }
    ASSERT_GT(lastSound, 0);
    const int64_t from = c.timesOutWhileSending ? lastSend : lastSound;
    EXPECT_GE(timeoutAt.load() - from, 3000 - 20);
    EXPECT_LE(timeoutAt.load() - from, 3000 + 600);
    const size_t messages = SoundMessagesOf(rec.Received(0)).size();
    if (c.timesOutWhileSending)
      EXPECT_LT(messages, 19u);  // cut off before the 20 messages of the 100 blocks
    else
      EXPECT_EQ(messages, 20u);
  }
}

// ------------------------------------------------------------- "Zadrot"

// With the key set every full tag-form client list flips the announced
// status; lists of the other forms leave it alone, and without the key
// nothing is sent.
TEST(ProtoStatusToggleThreaded, FullTagListsFlipTheStatus) {
  const std::string tagList = std::string("\x03\0\0", 3) + "1\r\n<ID>A</ID><ON>AA1</ON>\r\n";
  struct Case {
    bool zadrot;
    TKyvVisibleStatus initial;
    std::vector<std::string> lines;  // the "ST:" lines after the login
    TKyvVisibleStatus final;
  } cases[] = {
      {true, vs_Available, {"ST:1", "ST:0", "ST:1"}, vs_NotAvailable},
      {true, vs_Absent, {"ST:1", "ST:0", "ST:1"}, vs_NotAvailable},
      {true, vs_NotAvailable, {"ST:0", "ST:1", "ST:0"}, vs_Available},
      {false, vs_Available, {}, vs_Available},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.zadrot) + " " + std::to_string(int(c.initial)));
    TKyvProtoSettings settings;
    settings.Zadrot = c.zadrot;
    settings.HasVisibleStatus = true;
    settings.VisibleStatus = c.initial;
    // The login's "RX0" follows a status line when the status is not
    // "available": search for it instead of taking the next line.
    KyvTestPeer srv = KyvTestPeer::TestServer(
        R"([{"op":"expect_login"},)" + HandshakeStep(R"({"SV":"2014000","AL":"OK"})") +
        R"(,{"op":"expect","text":"RX0\\r\\n"},)" +
        SendStep(Networks({"Net1"}) + tagList + ClientsTlv({ClientTlv("A")}) + tagList + tagList) + "," +
        Hold(1500) + "]");
    ProtoRig rig(std::move(settings));
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ClientsArray", 8000, 3), "") << ::testing::PrintToString(rig.Events());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(rig.proto->VisibleStatus(), c.final);
    rig.proto.reset();
    auto items = ClientItems(srv.StopAndRecord().Received(0));
    // The login's own status line comes before "RX0"; count what follows it.
    auto rx0 = std::find(items.begin(), items.end(), "RX0");
    ASSERT_NE(rx0, items.end());
    std::vector<std::string> st;
    for (auto i = rx0; i != items.end(); ++i)
      if (i->compare(0, 3, "ST:") == 0) st.push_back(*i);
    EXPECT_EQ(st, c.lines);
    const bool loginStatus = rx0 != items.begin() && (rx0 - 1)->compare(0, 3, "ST:") == 0;
    EXPECT_EQ(loginStatus, c.initial != vs_Available);
  }
}

// ------------------------------------------------------------- pool underflow

// A message that finds fewer free pool blocks than it holds plays what it
// got; the rest is reported as an underflow, or, with nobody to tell, ends
// the link with the error, and with it the reception (its stop follows the
// voice).
TEST(ProtoRxPoolThreaded, UnderflowWithAndWithoutHandler) {
  struct Case {
    int free;
    bool handler;
    const char* codes;
  } cases[] = {
      {3, true, "SAddd"}, {0, true, "SA"}, {3, false, "SAdddE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.free) + (c.handler ? " handler" : " no handler"));
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK"})",
        SendStep(ClientsTlv({ClientTlv("A")})) + "," + CueStep() + "," +
            SendStep(Voice(1, SilentBlocks(5))) + "," + Hold()));
    ProtoRig rig;
    if (c.handler)
      rig.proto->OnBufferPoolUnderflow = [&rig] { rig.Add("PoolUnderflow"); };
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ClientsArray"), "");
    rig.proto->RxEnable();
    // Leave c.free blocks in the pool.
    std::vector<void*> taken;
    while (rig.pool.CanGetBuffersFromPool() > c.free) taken.push_back(rig.pool.GetBufferFromPool());
    Cue(rig);  // the sound comes once reception is on and the pool is low
    if (c.handler) {
      ASSERT_NE(rig.Wait("PoolUnderflow"), "") << ::testing::PrintToString(rig.Events());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      EXPECT_EQ(rig.proto->State(), PROTO_STATE_RX);
      EXPECT_EQ(rig.Count("Error"), 0);
    } else {
      EXPECT_EQ(rig.Wait("Error"), "Error: Pool of buffers underflow {PROTO/1}");
      EXPECT_NE(rig.Wait("Disconnected"), "");
      EXPECT_FALSE(rig.proto->Connected());
    }
    EXPECT_EQ(Codes(Drain(rig.flat, rig.pool)), c.codes);
    for (void* b : taken) rig.pool.ReturnBufferToPool(b);
    rig.proto.reset();
    EXPECT_EQ(rig.pool.CanGetBuffersFromPool(), 512);
  }
}

// ------------------------------------------------------------- GSM pass mode

// Received GSM blocks travel unchanged inside the PCM blocks: the extractor
// of the far side finds each one again, and the samples around the packet
// stay silent.
TEST(ProtoGsmPassThreaded, ReceivedBlocksAreFramedNotDecoded) {
  TKyvProtoSettings settings;
  settings.GsmPassMode = true;
  const std::string gsm = DistinctBlocks(1) + DistinctBlocks(2).substr(0, 65);
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK","SEF":"16"})",
      SendStep(ClientsTlv({ClientTlv("A")})) + "," + CueStep() + "," +
          SendStep(Voice(1, gsm.substr(0, 325)) + Voice(1, gsm.substr(325, 65), true) +
                   std::string(1, '\0')) +
          "," + Hold()));
  ProtoRig rig(std::move(settings), 3, 16);
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  RxOnAndCue(rig);
  ASSERT_NE(rig.Wait("RxStop"), "") << ::testing::PrintToString(rig.Events());
  std::vector<TKyvPCMBlock> blocks;
  EXPECT_EQ(Codes(Drain(rig.flat, rig.pool, &blocks)), "SAddddddE");
  ASSERT_EQ(blocks.size(), 6u);
  EXPECT_EQ(rig.Count("Warning"), 0);
  TGsmPassExtractor ex;
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(i);
    ex.Put(blocks[i]);
    const TKyvGSMBlock* got = ex.GetGsm();
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::memcmp(got->data(), gsm.data() + 65 * i, 65), 0);
    for (int k = 0; k < GsmPassPacketFirstSample; ++k) EXPECT_EQ(blocks[i][size_t(k)], 0) << k;
    for (int k = GsmPassPacketFirstSample + GsmPassPacketBytes; k < KyvPCMBlockSamples; ++k)
      EXPECT_EQ(blocks[i][size_t(k)], 0) << k;
  }
}

// Captured blocks that carry framed GSM blocks are sent as those GSM blocks;
// a captured block without a packet uses no slot.
TEST(ProtoGsmPassThreaded, CapturedPacketsAreSentUnchanged) {
  TKyvProtoSettings settings;
  settings.GsmPassMode = true;
  const std::string gsm = DistinctBlocks(3) + DistinctBlocks(4);  // ten blocks
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(R"({"SV":"2014000","AL":"OK"})", Hold(3000)));
  ProtoRig rig(std::move(settings), 3, 0, 1000);
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  for (int i = 0; i < 10; ++i) {
    TKyvGSMBlock g;
    std::memcpy(g.data(), gsm.data() + 65 * i, 65);
    auto* b = static_cast<PKyvPCMBlock>(rig.pool.GetBufferFromPool());
    GsmPassEncodeBlock(g, *b);
    rig.txPtrs.PutPointerToBuffer(b);
    if (i == 4) {  // a block of plain silence in between
      auto* s = static_cast<PKyvPCMBlock>(rig.pool.GetBufferFromPool());
      s->fill(0);
      rig.txPtrs.PutPointerToBuffer(s);
    }
  }
  rig.proto->TxData();
  rig.proto->TxRequest();
  for (int i = 0; i < 200 && rig.proto->State() == PROTO_STATE_IDLE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  rig.proto->TxWaitForEndOfTxData();
  ASSERT_NE(rig.Wait("TxDataEnded", 5000), "") << ::testing::PrintToString(rig.Events());
  rig.proto->TxStop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.proto.reset();
  auto msgs = SoundMessagesOf(srv.StopAndRecord().Received(0));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].substr(5), gsm.substr(0, 325));
  EXPECT_EQ(msgs[1].substr(5), gsm.substr(325, 325));
  EXPECT_EQ(rig.pool.CanGetBuffersFromPool(), 512);
}
