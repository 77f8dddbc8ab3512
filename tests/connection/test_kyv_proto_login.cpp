// Handshake and login of the protocol thread against the scripted server.
#include <gtest/gtest.h>

#include "tests/connection/proto_test_util.h"
#include "tests/support/kyv_test_raises.h"

using namespace kyvproto;

TEST(ProtoHandlerSelection, ByServerAndClientVersion) {
  struct Case {
    int32_t server, client;
    TKyvProtoHandlerKind kind;
  } cases[] = {
      {2012000, 2014004, kphk_2012000}, {2013002, 2014004, kphk_2012000},
      {2013002, 2011002, kphk_2010002}, {2014000, 2014004, kphk_2012000},
      {2013999, 2014004, kphk_2010002}, {2010002, 2014004, kphk_2010002},
      {2014001, 2014004, kphk_2012000}, {2099000, 2011002, kphk_2012000},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SelectProtoHandler(c.server, c.client), c.kind) << c.server << " " << c.client;
}

// The whole login against servers of several versions: the 2012000 handler
// logs in, the 2010002 handler stops at its challenge answer.
TEST(ProtoLoginThreaded, VersionTable) {
  struct Case {
    const char* sv;
    int32_t client;
    bool kp;
    const char* handler;
  } cases[] = {
      {"2012000", 2014004, false, "TKyvProto2012000"},
      {"2013002", 2014004, false, "TKyvProto2012000"},
      {"2013002", 2011002, true, "TKyvProto2010002"},
      {"2014000", 2014004, false, "TKyvProto2012000"},
      {"2015000", 2014004, false, "TKyvProto2012000"},
      {"2011000", 2014004, true, "TKyvProto2010002"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sv + std::string(" ") + std::to_string(c.client));
    const std::string items = std::string(R"({"SV":")") + c.sv + R"(","AL":"OK","ID":"7")" +
                              (c.kp ? R"(,"KP":"123456")" : "") + "}";
    const bool old = std::string(c.handler) == "TKyvProto2010002";
    KyvTestPeer srv = KyvTestPeer::TestServer(
        old ? "[" R"({"op":"expect_login"},)" + HandshakeStep(items) + R"(,{"op":"hold","timeout_ms":3000}])"
            : LoginScript(items, R"({"op":"hold","timeout_ms":3000})"));
    ProtoRig rig;
    rig.proto->SetClientVersion(c.client);
    rig.Start(srv.Port());
    if (old) {
      std::string e = rig.Wait("ProtocolError");
      EXPECT_NE(e.find("challenge answer of the 2010002 login"), std::string::npos) << e;
      EXPECT_EQ(rig.proto->ProtocolName(), u"TKyvProto2010002");
      EXPECT_NE(rig.Wait("Disconnected"), "");
      EXPECT_FALSE(rig.proto->Connected());
    } else {
      ASSERT_NE(rig.Wait("ProtocolInitiated"), "") << ::testing::PrintToString(rig.Events());
      EXPECT_EQ(rig.proto->State(), PROTO_STATE_IDLE);
      EXPECT_EQ(U8(rig.proto->ProtocolName()), c.handler);
      EXPECT_EQ(U8(rig.server.ProtocolName()), c.handler);
      EXPECT_EQ(rig.proto->FactClientID(), "7");
      EXPECT_EQ(rig.proto->NetworkName(), u"Net1");  // configured network found in the list
      EXPECT_EQ(rig.proto->Privilege(), clpr_USER);
    }
    rig.proto.reset();
    KyvPeerRecording rec = srv.StopAndRecord();
    ASSERT_GE(rec.Connections(), 1);
    EXPECT_NE(rec.Received(0).find("<VX>" + std::to_string(c.client) + "</VX>"), std::string::npos);
  }
}

TEST(ProtoLoginThreaded, AccessLevels) {
  struct Case {
    const char* al;
    const char* event;
    TKyvClientPrivilege priv;
  } cases[] = {
      {"OK", "ProtocolInitiated", clpr_USER},
      {"ADMIN", "ProtocolInitiated", clpr_ADMIN},
      {"OWNER", "ProtocolInitiated", clpr_SERVOWNER},
      {"NETOWNER", "ProtocolInitiated", clpr_NETOWNER},
      {"WRONG", "AnswerWrong: s3cret | go away", clpr_NONE},
      {"BLOCK", "AnswerBlock: go away", clpr_NONE},
      {"DUPL", "AnswerDupl: go away", clpr_NONE},
      {"ERROR", "AnswerError: go away", clpr_NONE},
      {"ok", "ProtocolError: Invalid server response: Unknown access level: \"ok\"", clpr_NONE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.al);
    const std::string items =
        std::string(R"({"SV":"2014000","AL":")") + c.al + R"(","MT":"go away","ID":"3"})";
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(items, R"({"op":"hold","timeout_ms":3000})"));
    ProtoRig rig;
    rig.Start(srv.Port());
    std::string e = rig.Wait(c.event);
    EXPECT_NE(e, "") << ::testing::PrintToString(rig.Events());
    if (c.priv != clpr_NONE) {
      EXPECT_EQ(rig.proto->Privilege(), c.priv);
      EXPECT_EQ(rig.proto->AccessInfo(), u"go away");
    } else {
      EXPECT_FALSE(rig.proto->Connected());
    }
    if (std::string(c.al) == "WRONG") {
      EXPECT_EQ(rig.proto->ErrorsWrong(), 1);
    }
  }
}

TEST(ProtoLoginThreaded, ExtensionFlagsAndPasswordMaskedInHandshakeEvent) {
  // SEF present: short frames change the sound header; UTF-8 network name.
  {
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK","SEF":"24","NT":"Netz\u00e4"})", R"({"op":"hold","timeout_ms":3000})"));
    ProtoRig rig({}, 3, 8 | 16);
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    EXPECT_EQ(rig.proto->ProtoExtFlagsWork(), 24);
    EXPECT_EQ(rig.proto->NetworkName(), u"Netz\u00e4");
    const std::string hs = rig.Wait("Handshaking");
    EXPECT_EQ(hs.find("s3cret"), std::string::npos) << hs;
    EXPECT_NE(hs.find("<PW>*****</PW>"), std::string::npos) << hs;
    EXPECT_NE(hs.find("<CEF>24</CEF>"), std::string::npos) << hs;
    rig.proto.reset();
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_NE(rec.Received(0).find("<PW>s3cret</PW>"), std::string::npos);  // the server gets it
  }
  // SEF absent: nothing in force although the client asked.
  {
    KyvTestPeer srv = KyvTestPeer::TestServer(
        LoginScript(R"({"SV":"2014000","AL":"OK"})", R"({"op":"hold","timeout_ms":3000})"));
    ProtoRig rig({}, 3, 8 | 16);
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    EXPECT_EQ(rig.proto->ProtoExtFlagsWork(), 0);
    EXPECT_EQ(rig.proto->NetworkName(), u"Net1");
  }
}

TEST(ProtoLoginThreaded, BackupServerFromPunycodeHost) {
  struct Case {
    const char* bp;
    bool set;
  } cases[] = {{"8100", true}, {"0", false}, {"65536", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bp);
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        std::string(R"({"SV":"2014000","AL":"OK","BN":"xn--bcher-kva.example","BP":")") + c.bp + "\"}",
        R"({"op":"hold","timeout_ms":3000})"));
    ProtoRig rig;
    rig.server.SetMainServerAddress(u"main.example");
    rig.server.SetMainServerPort(8000);
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    if (c.set) {
      EXPECT_EQ(rig.server.BackupServerAddress(), u"b\u00fccher.example");
      EXPECT_EQ(rig.server.BackupServerPort(), 8100);
    } else {
      EXPECT_EQ(rig.server.BackupServerAddress(), u"");
    }
  }
}

TEST(ProtoLoginThreaded, HandshakeFailures) {
  // A first line that is not a number: the login goes on.
  {
    KyvTestPeer srv = KyvTestPeer::TestServer(
        R"([{"op":"expect_login"},)" + SendStep("junk\r\n<SV>2014000</SV><AL>OK</AL>\r\n") +
        R"(,{"op":"expect_line","text":"RX0"},)" + SendStep(Networks({"Net1"})) +
        R"(,{"op":"hold","timeout_ms":3000}])");
    ProtoRig rig;
    rig.Start(srv.Port());
    EXPECT_EQ(rig.Wait("Handshaked"), "Handshaked: 9999999 2014000");
    EXPECT_NE(rig.Wait("ProtocolInitiated"), "");
  }
  // Silence after the login line.
  {
    KyvTestPeer srv = KyvTestPeer::TestServer(R"([{"op":"expect_login"},{"op":"hold","timeout_ms":8000}])");
    ProtoRig rig;
    rig.Start(srv.Port());
    EXPECT_EQ(rig.Wait("ConnectError", 10000), "ConnectError: Connect error: Read timed out");
    EXPECT_FALSE(rig.proto->Connected());
  }
  // The server closes in the middle of the handshake.
  {
    KyvTestPeer srv = KyvTestPeer::TestServer(
        R"([{"op":"expect_login"},)" + SendStep("2014004\r\n<SV>20") + R"(,{"op":"close"}])");
    ProtoRig rig;
    rig.Start(srv.Port());
    std::string e = rig.Wait("ConnectError");
    EXPECT_NE(e, "");
    EXPECT_EQ(rig.proto->State(), PROTO_STATE_DISCONNECTED);
  }
  // No SV item.
  {
    KyvTestPeer srv = KyvTestPeer::TestServer(
        R"([{"op":"expect_login"},)" + HandshakeStep(R"({"AL":"OK"})") + R"(,{"op":"hold","timeout_ms":3000}])");
    ProtoRig rig;
    rig.Start(srv.Port());
    EXPECT_EQ(rig.Wait("ProtocolError"),
              "ProtocolError: Invalid server response: No server version tag: \"<AL>OK</AL>\" | "
              "2014004: <AL>OK</AL>");
  }
}

TEST(ProtoLoginThreaded, ConnectGuardsAndRefusedRequestsBeforeLogin) {
  ProtoRig rig;
  TKyvLinkAttr empty;
  rig.proto->SetAttr(&empty);
  EXPECT_EQ(KyvRaised<EKyvError>([&] { rig.proto->Connect(); }), u"server not provided");
  rig.proto->SetAttr(nullptr);
  EXPECT_EQ(KyvRaised<EKyvError>([&] { rig.proto->Connect(); }), u"connect attributes server not provided");
  rig.proto->SetAttr(&rig.attr);
  EXPECT_EQ(
      KyvRaised<EKyvErrorNotConnected>([&] { rig.proto->SendMessage(CreateOutgoingMessage("", u"hi")); }),
      u"Not connected to server");
  EXPECT_THROW(rig.proto->AdminMuteClient("5"), EKyvErrorNotConnected);
}
