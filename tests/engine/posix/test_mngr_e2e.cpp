// The whole engine against the scripted test server: the real workers, the
// audio engine on its fake stream, the radio on FILE lines, and a front end
// that serves Synchronize on the main thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <thread>

#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "tests/engine/mngr_e2e_util.h"
#include "tests/audio/audio_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/connection/proto_test_util.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_tempdir.h"

using namespace kyvmngr;

namespace {

// No control sound ends in these tests to apply a pending network or server
// change: the info line of the matched command applies it.
void ApplyDtmfReconnectOnInfo(TKyvManager& mm) {
  TKyvEventIfcInfo shown = mm.OnInfo;
  mm.OnInfo = [shown, &mm] {
    shown();
    if (MA::DtmfReconnPending(mm)) MA::ApplyDtmfReconnect(mm);
  };
}

}  // namespace

TEST(MngrEndToEndThreaded, ConnectsLogsInIdlesAndStopsWithEveryLineDown) {
  for (int32_t flags : {0, int32_t(mf_NO_AUDIO)}) {
    SCOPED_TRACE(flags == 0 ? "with audio" : "without audio");
    KyvTestTempDir dir;
    const int threadsBefore = ThreadCount();
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginThenHold());
    {
      Engine e(flags, srv.Port(), dir.Path());
      e.m->WaitForAllThreadsAreStarted();
      EXPECT_TRUE(e.m->AllThreadsRunning());
      e.OpenLines(dir.Path());
      EXPECT_TRUE(Exists(dir.File("static")));
      e.m->SetWork(true);
      ASSERT_TRUE(e.front.PumpUntil([&] { return e.m->State() == MGR_STATE_CONNECTED; }, 10000))
          << ::testing::PrintToString(e.front.lines);
      ASSERT_TRUE(e.front.PumpUntil([&] { return e.front.Has("ProtocolInitiated"); }));
      EXPECT_EQ(e.m->FactClientID(), "42");
      // The login as the front end saw it, in order.
      size_t at = 0;
      for (const std::string& want : {std::string("Started"), "Connecting: 127.0.0.1:" + std::to_string(srv.Port()),
                                       std::string("Connected"), std::string("Handshaking: 2014004 "),
                                       std::string("Handshaked: 2014004 2014000"),
                                       std::string("ProtocolInitiated")}) {
        while (at < e.front.lines.size() && e.front.lines[at].compare(0, want.size(), want) != 0) ++at;
        EXPECT_LT(at, e.front.lines.size()) << want << " " << ::testing::PrintToString(e.front.lines);
      }

      // Idle: a line that someone else changes gets the manager's value
      // back within a pass or two (audio levels push LIGHT, the wait's
      // time-out pushes PTT and LIGHT).
      const std::string line = dir.File(flags == 0 ? "light" : "ptt");
      for (int i = 0; i < 5; ++i) {
        Touch(line);
        EXPECT_TRUE(e.front.PumpUntil([&] { return !Exists(line); }, 1000)) << i;
      }
      EXPECT_EQ(e.m->State(), MGR_STATE_CONNECTED);

      Touch(dir.File("ptt"));
      Touch(dir.File("light"));
      e.m->SignalToAbort();
      e.m->WaitFor();
      EXPECT_EQ(e.front.Count("Info: Aborting ..."), 1);
      EXPECT_FALSE(Exists(dir.File("ptt")));
      EXPECT_FALSE(Exists(dir.File("light")));
      EXPECT_FALSE(Exists(dir.File("static")));
      e.m->SetRadioModeWithoutThread(false);
      for (const auto& l : e.front.lines) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
    }
    EXPECT_EQ(ThreadCount(), threadsBefore);
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
    ASSERT_GE(rec.Connections(), 1);
    EXPECT_NE(rec.Received(0).find("<PW>s3cret</PW>"), std::string::npos);
    EXPECT_NE(rec.Received(0).find("RX0\r\n"), std::string::npos);
  }
}

// A DTMF network command leaves the server and logs in again to the other
// network; a connect command then takes the client to another server. The
// change is made where the end of the control sound would make it: here in
// the front end's info handler, which runs while the manager thread waits
// for it.
TEST(MngrEndToEndThreaded, DtmfCommandsReconnectToAnotherNetworkAndServer) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  KyvTestPeer first =
      KyvTestPeer::TestServer("{\"connections\":[" + LoginThenHold() + "," + LoginThenHold() + "]}");
  KyvTestPeer second = KyvTestPeer::TestServer(LoginThenHold());
  auto keys = std::make_shared<audio_test::KeyQueue>();
  {
    Engine e(
        0, first.Port(), dir.Path(),
        [keys](Engine& aE) { HearDtmf(aE, keys); },
        ApplyDtmfReconnectOnInfo);
    e.m->WaitForAllThreadsAreStarted();
    e.OpenLines(dir.Path());
    e.m->SetDtmfCommandsText(u"*21:NET:Second;#9:CONNECT:127.0.0.1:" +
                             AsciiToText(std::to_string(second.Port()).c_str()) + u":Third");
    e.m->SetWork(true);
    auto initiated = [&](int aCount) {
      return e.front.PumpUntil([&] { return e.front.Count("ProtocolInitiated") >= aCount; }, 15000);
    };
    auto key = [&](const std::string& aKeys) { keys->Key(audio_test::SoxKeys(dir, aKeys)); };
    ASSERT_TRUE(initiated(1)) << ::testing::PrintToString(e.front.lines);
    key("*21");
    ASSERT_TRUE(initiated(2)) << ::testing::PrintToString(e.front.lines);
    EXPECT_TRUE(e.front.Has("Info: DTMF command: *21:NETWORK:Second"));
    key("#9");
    ASSERT_TRUE(initiated(3)) << ::testing::PrintToString(e.front.lines);
    EXPECT_EQ(e.server.MainServerPort(), second.Port());
    e.Stop();
  }
  KyvPeerRecording one = first.StopAndRecord();
  KyvPeerRecording two = second.StopAndRecord();
  EXPECT_TRUE(one.errors.empty()) << ::testing::PrintToString(one.errors);
  ASSERT_EQ(one.Connections(), 2);
  ASSERT_EQ(two.Connections(), 1);
  EXPECT_NE(one.Received(0).find("<NT>Net1</NT>"), std::string::npos);
  EXPECT_NE(one.Received(1).find("<NT>Second</NT>"), std::string::npos);
  EXPECT_NE(two.Received(0).find("<NT>Third</NT>"), std::string::npos);
}

// DtmfReset, called from the front end's thread, takes the client back to
// the configured network after a DTMF command chose another one; called
// again on that network it logs in once more to the same one.
TEST(MngrEndToEndThreaded, DtmfResetReturnsToTheConfiguredNetwork) {
  KyvTestTempDir dir;
  KyvTestPeer srv = KyvTestPeer::TestServer("{\"connections\":[" + LoginThenHold() + "," + LoginThenHold() + "," +
                                            LoginThenHold() + "," + LoginThenHold() + "]}");
  {
    Engine e(
        0, srv.Port(), dir.Path(), [](Engine& aE) { aE.setup.System.LogDtmfCommands = true; },
        ApplyDtmfReconnectOnInfo);
    e.m->WaitForAllThreadsAreStarted();
    e.OpenLines(dir.Path());
    e.m->SetDtmfCommandsText(u"*21:NET:Second");
    e.m->SetWork(true);
    auto initiated = [&](int aCount) {
      return e.front.PumpUntil([&] { return e.front.Count("ProtocolInitiated") >= aCount; }, 15000);
    };
    ASSERT_TRUE(initiated(1)) << ::testing::PrintToString(e.front.lines);
    for (char c : std::string("*21")) e.m->PutDtmfChar(c);
    ASSERT_TRUE(initiated(2)) << ::testing::PrintToString(e.front.lines);
    e.m->DtmfReset();
    ASSERT_TRUE(initiated(3)) << ::testing::PrintToString(e.front.lines);
    e.m->DtmfReset();
    ASSERT_TRUE(initiated(4)) << ::testing::PrintToString(e.front.lines);
    EXPECT_EQ(e.front.Count("Disconnected"), 3) << ::testing::PrintToString(e.front.lines);
    e.Stop();
  }
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
  ASSERT_EQ(rec.Connections(), 4);
  const char* expected[] = {"<NT>Net1</NT>", "<NT>Second</NT>", "<NT>Net1</NT>", "<NT>Net1</NT>"};
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(rec.Received(i).find(expected[i]), std::string::npos) << i << ": " << rec.Received(i);
}

// The manager's recorder writes what the protocol receives: one WAVE file
// per reception, reported to the front end once it is complete.
TEST(MngrEndToEndThreaded, ReceptionIsRecordedAndReported) {
  KYV_REQUIRE_TOOL("soxi");
  using namespace kyvproto;
  KyvTestTempDir dir;
  const std::string script = "[" + std::string(R"({"op":"expect_login"},)") +
                             HandshakeStep(R"({"SV":"2014000","AL":"OK","ID":"42"})") + "," +
                             R"({"op":"expect_line","text":"RX0"},)" + SendStep(Networks({"Net1"})) + "," +
                             SendStep(ClientsTlv({ClientTlv("7", "AA1"), ClientTlv("42", "AB1CD")})) + "," +
                             WaitStep(300) + "," +
                             SendStep(kyvproto::Voice(1, SilentBlocks(5)) + kyvproto::Voice(1, SilentBlocks(5)) +
                                      std::string(1, '\0')) +
                             "," + Hold(20000) + "]";
  KyvTestPeer srv = KyvTestPeer::TestServer(script);
  auto recorded = std::make_shared<std::vector<std::string>>();
  {
    Engine e(
        int32_t(mf_NO_AUDIO), srv.Port(), dir.Path(),
        [&](Engine& aE) {
          aE.setup.Recorder.wrc_Enabled = true;
          aE.setup.Recorder.wrc_Directory = AsciiToText(dir.File("rec").c_str());
          aE.setup.Recorder.wrc_SubdirMode = kwsm_NONE;
          aE.setup.Recorder.wrc_MaxRecordTime = 3600;
        },
        [recorded](TKyvManager& mm) {
          mm.OnRecorded = [recorded, &mm] {
            std::u16string name;
            while (mm.GetRecorded(name)) recorded->push_back(U8(name));
          };
        });
    e.m->WaitForAllThreadsAreStarted();
    e.OpenLines(dir.Path());
    e.m->SetWork(true);
    ASSERT_TRUE(e.front.PumpUntil([&] { return !recorded->empty(); }, 10000))
        << ::testing::PrintToString(e.front.lines);
    e.Stop();
  }
  srv.StopAndRecord();
  ASSERT_EQ(recorded->size(), 1u);
  const std::string& file = recorded->front();
  EXPECT_EQ(file.rfind(dir.File("rec") + "/", 0), 0u) << file;
  int st = 0;
  // Ten GSM blocks of 320 samples each.
  EXPECT_EQ(audio_test::Run("soxi -s '" + file + "'", st), "3200\n");
  EXPECT_EQ(st, 0);
}

// A server that refuses the static password starts the refused-password
// script with the manager, the account and the server the login went to.
TEST(MngrEndToEndThreaded, RefusedStaticPasswordStartsItsScript) {
  KyvTestTempDir dir;
  const std::string script = kyv_test::WriteArgsScript(dir, "refused.sh");
  KyvTestPeer srv = KyvTestPeer::TestServer(
      R"([{"op":"expect_login"},{"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"WRONG"}},)"
      R"({"op":"hold","timeout_ms":20000}])");
  {
    Engine e(int32_t(mf_NO_AUDIO), srv.Port(), dir.Path(), [&](Engine& aE) {
      aE.setup.Server.Conn.ser_InvalidStaticPasswordScript = AsciiToText(script.c_str());
      aE.setup.Server.Conn.ReconnectInterval = 60000;
      aE.setup.Manager.mng_ManagerAddress = u"manager.example";
      aE.setup.Manager.ManagerPort = 10025;
      aE.linker.Manager = &aE.setup.Manager;
    });
    e.m->WaitForAllThreadsAreStarted();
    e.OpenLines(dir.Path());
    e.m->SetWork(true);
    ASSERT_TRUE(e.front.PumpUntil([&] { return Exists(script + ".out"); }, 10000))
        << ::testing::PrintToString(e.front.lines);
    const std::vector<std::string> args = kyv_test::ReadArgs(script);
    ASSERT_EQ(args.size(), 9u) << ::testing::PrintToString(args) << ::testing::PrintToString(e.front.lines);
    EXPECT_EQ(args[1], "[C]");
    EXPECT_EQ(args[2], "[manager.example]");
    EXPECT_EQ(args[3], "[10025]");
    EXPECT_EQ(args[4], "[a@b.c]");
    EXPECT_EQ(args[5], "[127.0.0.1]");
    EXPECT_EQ(args[6], "[" + std::to_string(srv.Port()) + "]");
    EXPECT_EQ(args[8], "[" + std::to_string(::getpid()) + "]");
    e.Stop();
  }
  srv.StopAndRecord();
}

// A login that fails after the handshake, however the protocol reports it
// (a protocol error and the link's end, an error of the link, the peer
// gone; in one pass or in several), is one failed attempt: followed by the
// reconnect pause, and counted once, so that the backup server is tried
// right after ServerReconnectCount failures on the main one.
TEST(MngrEndToEndThreaded, FailedLoginsPauseAndSwitchToTheBackupAfterTheCount) {
  using Clock = std::chrono::steady_clock;
  const std::string handshakeOk = R"({"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"OK"}},)"
                                  R"({"op":"expect_line","text":"RX0"},)";
  const struct {
    const char* name;
    std::string script;
  } cases[] = {
      {"unknown access level",
       R"([{"op":"expect_login"},{"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"MAYBE"}},)"
       R"({"op":"hold","timeout_ms":20000}])"},
      {"missing version",
       R"([{"op":"expect_login"},{"op":"handshake","last_version":2014004,"items":{"AL":"OK","ID":"42"}},)"
       R"({"op":"hold","timeout_ms":20000}])"},
      {"garbage answer",
       R"([{"op":"expect_login"},{"op":"garbage","count":2000,"seed":7},{"op":"close"}])"},
      {"garbage after the handshake",
       R"([{"op":"expect_login"},)" + handshakeOk + R"({"op":"garbage","count":200,"seed":3},{"op":"close"}])"},
      {"drop after the handshake", R"([{"op":"expect_login"},)" + handshakeOk + R"({"op":"close"}])"},
  };
  constexpr int kCount = 3;
  constexpr int kIntervalMs = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    KyvTestPeer main = KyvTestPeer::TestServer(c.script);
    KyvTestPeer backup = KyvTestPeer::TestServer(LoginThenHold());
    // Each attempt as the manager reports it: when, and to which port.
    // On every other attempt the front end takes its time over the
    // handshake line (a slow log), so that the protocol's events of the
    // failure all wait for one pass; on the others they come as they come.
    auto attempts = std::make_shared<std::vector<std::pair<Clock::time_point, int32_t>>>();
    {
      Engine e(
          int32_t(mf_NO_AUDIO), main.Port(), dir.Path(),
          [&](Engine& aE) {
            aE.setup.Server.Conn.ReconnectCount = kCount;
            aE.setup.Server.Conn.ReconnectInterval = kIntervalMs;
          },
          [attempts](TKyvManager& mm) {
            TKyvEventConnecting shown = mm.OnConnecting;
            mm.OnConnecting = [shown, attempts](const std::u16string& aAddress, int32_t aPort) {
              attempts->emplace_back(Clock::now(), aPort);
              shown(aAddress, aPort);
            };
            TKyvEventHandshaking handshaking = mm.OnHandshaking;
            mm.OnHandshaking = [handshaking, attempts](int32_t aVersion, const std::u16string& aDebug) {
              handshaking(aVersion, aDebug);
              if (attempts->size() % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            };
          });
      e.server.SetBackupServerAddress(u"127.0.0.1");
      e.server.SetBackupServerPort(backup.Port());
      e.m->WaitForAllThreadsAreStarted();
      e.OpenLines(dir.Path());
      e.m->SetWork(true);
      EXPECT_TRUE(e.front.PumpUntil([&] { return e.front.Has("ProtocolInitiated"); }, 20000))
          << ::testing::PrintToString(e.front.lines);
      e.Stop();
    }
    // kCount attempts on the main server, then the backup's login.
    EXPECT_EQ(attempts->size(), size_t(kCount + 1));
    for (size_t i = 0; i < attempts->size(); ++i)
      EXPECT_EQ((*attempts)[i].second, int(i) < kCount ? main.Port() : backup.Port()) << "attempt " << i;
    for (size_t i = 1; i < attempts->size(); ++i) {
      const auto gap =
          std::chrono::duration_cast<std::chrono::milliseconds>((*attempts)[i].first - (*attempts)[i - 1].first);
      // The pause runs from the failure, which comes after the attempt's
      // start; a little less only by the latency of the report.
      EXPECT_GE(gap.count(), kIntervalMs - 100) << "gap before attempt " << i;
    }
    KyvPeerRecording rec = main.StopAndRecord();
    backup.StopAndRecord();
    ASSERT_GE(rec.Connections(), kCount);
  }
}
