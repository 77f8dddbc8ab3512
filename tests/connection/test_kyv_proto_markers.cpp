// Server markers, keep-alive answers and text messages as the protocol
// thread handles them, against the scripted server.
#include <gtest/gtest.h>

#include <algorithm>

#include <thread>

#include "tests/connection/proto_test_util.h"

using namespace kyvproto;

namespace {

int CountItems(const std::vector<std::string>& aItems, const std::string& aItem) {
  int n = 0;
  for (const auto& i : aItems) n += i == aItem;
  return n;
}

}  // namespace

TEST(ProtoMarkersThreaded, ConditionalAndUnknownMarkers) {
  struct Case {
    int marker;
    int sef;
    bool known;
  } cases[] = {
      {128, 0, false}, {128, 1, true},   {136, 0, false}, {137, 0, false}, {137, 4, true},
      {140, 0, false}, {141, 64, true},  {142, 0, false}, {143, 0, false}, {138, 0, false},
      {12, 0, false},  {200, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.marker) + " sef " + std::to_string(c.sef));
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK","SEF":")" + std::to_string(c.sef) + "\"}",
        WaitStep(450) + "," + SendStep(std::string(1, static_cast<char>(c.marker))) + "," + Hold()));
    ProtoRig rig;
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    if (c.known) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_TRUE(rig.proto->Connected());
      EXPECT_EQ(rig.Count("Error"), 0);
      rig.proto.reset();
      auto items = ClientItems(srv.StopAndRecord().Received(0));
      EXPECT_EQ(CountItems(items, "P"), 2);  // the networks list and this marker
    } else {
      EXPECT_EQ(rig.Wait("Error"), "Error: Unknown marker: " + std::to_string(c.marker));
      EXPECT_NE(rig.Wait("Disconnected"), "");
      uint8_t m = 0;
      EXPECT_TRUE(rig.proto->GetMarker(m));
      EXPECT_EQ(m, c.marker);
      EXPECT_FALSE(rig.proto->Connected());
    }
  }
}

// The first marker is always answered, then at most one "P" per 400 ms.
TEST(ProtoMarkersThreaded, KeepaliveAnswerThrottle) {
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})",
      R"({"op":"expect_line","text":"P"},)" + WaitStep(100) + "," + SendStep(std::string(1, '\0')) +
          "," + WaitStep(150) + "," + SendStep(std::string(1, '\0')) + "," + WaitStep(300) + "," +
          SendStep(std::string(1, '\0')) + "," + Hold(1000)));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  ASSERT_NE(rig.Wait("Keepalive", 3000, 2), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rig.proto.reset();
  KyvPeerRecording rec = srv.StopAndRecord();
  auto items = ClientItems(rec.Received(0));
  // Answers: the networks list (first marker), then the third keep-alive
  // (550 ms after the first answer); the ones at 100 and 250 ms are not.
  EXPECT_EQ(CountItems(items, "P"), 2) << ::testing::PrintToString(items);
}

TEST(ProtoMarkersThreaded, KeepaliveByState) {
  // IDLE: only the event. RX: the reception ends.
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})",
      SendStep(ClientsTlv({ClientTlv("A", "AA1")})) + "," + CueStep() + "," +
          SendStep(std::string(1, '\0')) + "," + SendStep(Voice(1, SilentBlocks(5))) + "," +
          SendStep(std::string(1, '\0')) + "," + Hold()));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  RxOnAndCue(rig);
  EXPECT_NE(rig.Wait("Keepalive"), "");
  EXPECT_NE(rig.Wait("RxStart"), "");
  EXPECT_NE(rig.Wait("RxStop"), "");
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_IDLE);
}

// While approval is awaited a keep-alive repeats "TX0" every 500 ms, counted
// from the request, not from the keep-alive.
TEST(ProtoMarkersThreaded, TxRequestRepeatedWhileNotApproved) {
  std::string keepalives;
  for (int i = 0; i < 12; ++i) keepalives += "," + WaitStep(100) + "," + SendStep(std::string(1, '\0'));
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})",
      R"({"op":"expect_line","text":"P"},{"op":"expect_line","text":"TX0"})" + keepalives + "," +
          SendStep(std::string(1, '\0')) + "," + Hold(500)));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  rig.proto->TxRequest();
  ASSERT_NE(rig.Wait("TxNotApproved", 3000, 1), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  const int notApproved = rig.Count("TxNotApproved");
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_TX_REQ_WAITS_APPROVE);
  rig.proto.reset();
  KyvPeerRecording rec = srv.StopAndRecord();
  auto items = ClientItems(rec.Received(0));
  // 1200+ ms of keep-alives: the request and two repetitions.
  EXPECT_EQ(CountItems(items, "TX0"), 1 + notApproved);
  EXPECT_EQ(notApproved, 2);
  // The repetitions go out about 500 and 1000 ms after the request.
  std::vector<int64_t> t;
  std::string acc;
  for (const auto& e : rec.events)
    if (e.conn == 0 && e.ev == "recv") {
      size_t before = acc.size();
      acc += e.bytes;
      for (size_t p = acc.find("TX0\r\n", before >= 4 ? before - 4 : 0); p != std::string::npos;
           p = acc.find("TX0\r\n", p + 1))
        if (p + 5 > before) t.push_back(e.t);
    }
  ASSERT_EQ(t.size(), 3u);
  EXPECT_NEAR(t[1] - t[0], 500, 150);
  EXPECT_NEAR(t[2] - t[0], 1000, 150);
}

TEST(ProtoMarkersThreaded, TextMessages) {
  const std::string msg1 = "\x04" "4\r\nA\r\nline one\r\nline two\r\nP\r\n";
  const std::string msgUtf8 = "\x85" "3\r\nA\r\nGr\xc3\xbc\xc3\x9f" "e\r\nA\r\n";
  const std::string badLast = "\x04" "3\r\nA\r\ntext\r\np\r\n";
  const std::string countOne = "\x04" "1\r\n";
  const std::string countTwo = "\x04" "2\r\nB\r\nA\r\n";
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})",
      SendStep(ClientsTlv({ClientTlv("A", "AA1")}) + msg1 + msgUtf8 + badLast + countOne + countTwo) +
          "," + Hold()));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("Message", 5000, 2), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.Count("Message"), 3);
  auto m1 = rig.proto->GetMessage();
  ASSERT_TRUE(m1);
  EXPECT_TRUE(m1->PrivateMessage);
  EXPECT_EQ(m1->ClientIdFrom, "A");
  EXPECT_EQ(m1->ClientFromCallsignOpName, u"AA1");
  ASSERT_EQ(m1->Count(), 2);
  EXPECT_EQ(m1->Lines(1), u"line two");
  auto m2 = rig.proto->GetMessage();
  ASSERT_TRUE(m2);
  EXPECT_FALSE(m2->PrivateMessage);
  EXPECT_EQ(m2->Lines(0), u"Gr\u00fc\u00dfe");
  auto m3 = rig.proto->GetMessage();
  ASSERT_TRUE(m3);
  EXPECT_EQ(m3->ClientIdFrom, "B");
  EXPECT_EQ(m3->Count(), 0);
  EXPECT_FALSE(rig.proto->GetMessage());
  EXPECT_TRUE(rig.proto->Connected());
}

// Requests are sent with their own arguments, in the order made, only while
// logged in; the rights come from the access level.
TEST(ProtoMarkersThreaded, ModeratorRequestsKeepTheirArguments) {
  KyvTestPeer srv = KyvTestPeer::TestServer(
      LoginScript(R"({"SV":"2014000","AL":"ADMIN"})", Hold(1500)));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  rig.proto->AdminMuteClient("A");
  rig.proto->AdminBlockClient("B");
  rig.proto->AdminMuteClient("C");
  EXPECT_THROW(rig.proto->OwnerMakeAdmin("D"), EKyvErrorNoRights);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  rig.proto.reset();
  auto items = ClientItems(srv.StopAndRecord().Received(0));
  std::vector<std::string> cmds;
  for (const auto& i : items)
    if (i.compare(0, 3, "MC:") == 0 || i.compare(0, 3, "BC:") == 0) cmds.push_back(i);
  EXPECT_EQ(cmds, (std::vector<std::string>{"MC:<IP>A</IP>", "BC:<IP>B</IP>", "MC:<IP>C</IP>"}));
}

// A link that ends (closed or reset by the server) in the middle of a
// marker's payload is an error of that marker, reported with its message;
// one that ends between markers is the peer's disconnection.
TEST(ProtoMarkersThreaded, LinkEndingInsideAMarkerIsAnError) {
  struct Case {
    const char* name;
    std::string payload;
    bool insideMarker;
    bool reset;
  } cases[] = {
      {"message", "\x04" "5\r\nA\r\nhalf", true, false},
      {"voice", Voice(1, SilentBlocks(2)), true, false},
      {"voice, reset", Voice(1, SilentBlocks(2)), true, true},
      {"client list", ClientsTlv({ClientTlv("A"), ClientTlv("B")}).substr(0, 12), true, false},
      {"client list, reset", ClientsTlv({ClientTlv("A"), ClientTlv("B")}).substr(0, 12), true, true},
      {"between markers", std::string(1, '\0'), false, false},
      {"between markers, reset", std::string(1, '\0'), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK"})",
        SendStep(ClientsTlv({ClientTlv("A")})) + "," + WaitStep(200) + "," + SendStep(c.payload) + "," +
            WaitStep(100) + (c.reset ? R"(,{"op":"close","reset":true})" : R"(,{"op":"close"})")));
    ProtoRig rig;
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    rig.proto->RxEnable();
    if (c.insideMarker) {
      EXPECT_EQ(rig.Wait("Error").rfind("Error: ", 0), 0u) << ::testing::PrintToString(rig.Events());
      EXPECT_NE(rig.Wait("Disconnected"), "");
      EXPECT_EQ(rig.Count("PeerDisconnected"), 0) << ::testing::PrintToString(rig.Events());
    } else {
      EXPECT_NE(rig.Wait("PeerDisconnected"), "") << ::testing::PrintToString(rig.Events());
      EXPECT_EQ(rig.Count("Error"), 0) << ::testing::PrintToString(rig.Events());
    }
    EXPECT_EQ(rig.Count("Message"), 0);
    EXPECT_FALSE(rig.proto->Connected());
  }
}

// Items that arrive in pieces, with pauses between them, are the items sent
// whole: a client list (one large enough to be tried again only as it
// grows), a message whose line is far longer than a line may be (cut as a
// whole read cuts it) and a voice message.
TEST(ProtoMarkersThreaded, ItemsInPiecesAreTheItemsSentWhole) {
  struct Case {
    const char* name;
    int clients;
    size_t piece;
  } cases[] = {
      {"whole", 300, 0},
      {"in pieces of 97 bytes", 300, 97},
      {"a large list in pieces of 8 KB", 30000, 8192},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> lines;
    for (int i = 1; i <= c.clients; ++i) lines.push_back(ClientTlv("C" + std::to_string(i)));
    const std::string longLine(5000, 'x');
    const std::string stream = ClientsTlv(lines) + "\x04" "3\r\nC1\r\n" + longLine + "\r\nA\r\n" +
                               Voice(1, SilentBlocks(5));
    std::string steps;
    const size_t piece = c.piece ? c.piece : stream.size();
    for (size_t at = 0; at < stream.size(); at += piece)
      steps += SendStep(stream.substr(at, piece)) + "," + WaitStep(c.piece ? 3 : 0) + ",";
    KyvTestPeer srv = KyvTestPeer::TestServer(
        LoginScript(R"({"SV":"2014000","AL":"OK"})", CueStep() + "," + steps + Hold(20000)));
    ProtoRig rig;
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    RxOnAndCue(rig);
    ASSERT_NE(rig.Wait("ClientsArray", 15000), "") << ::testing::PrintToString(rig.Events());
    ASSERT_NE(rig.Wait("Message", 15000), "") << ::testing::PrintToString(rig.Events());
    TKyvClientsArrayRef clients;
    ASSERT_TRUE(rig.proto->GetClients(clients));
    ASSERT_TRUE(clients);
    ASSERT_EQ(clients->size(), static_cast<size_t>(c.clients));
    EXPECT_EQ(clients->back().cr_ClientID, "C" + std::to_string(c.clients));
    auto m = rig.proto->GetMessage();
    ASSERT_TRUE(m);
    EXPECT_EQ(m->ClientIdFrom, "C1");
    ASSERT_EQ(m->Count(), 1);
    EXPECT_EQ(m->Lines(0), std::u16string(2048, u'x'));
    EXPECT_NE(rig.Wait("RxStart", 15000), "") << ::testing::PrintToString(rig.Events());
    EXPECT_TRUE(rig.proto->Connected());
    EXPECT_EQ(rig.Count("Error"), 0) << ::testing::PrintToString(rig.Events());
  }
}
