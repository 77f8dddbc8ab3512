// The whole engine against the scripted test server: the real workers, the
// audio engine on its fake stream, the radio on FILE lines, and a front end
// that serves Synchronize on the main thread.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fcntl.h>

#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "mngr_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_tempdir.h"

using namespace kyvmngr;

namespace {

// The FILE radio lines are plain files: a line counts as raised while its file exists, and as
// lowered once the file is gone.
bool Exists(const std::string& aPath) { return access(aPath.c_str(), F_OK) == 0; }
// Raises a FILE line from outside the manager by creating or truncating the file, then closing the
// descriptor at once.
void Touch(const std::string& aPath) { close(creat(aPath.c_str(), 0644)); }

// The scripted server's part: it takes the login, answers the handshake with last version 2014004,
// server version 2014000 and ID 42 (the value FactClientID reports later), expects the RX0 line,
// sends a fixed byte run and then holds the link for up to 20 s, so the engine stays connected
// while the test idles.
std::string LoginThenHold() {
  return R"([{"op":"expect_login"},)"
         R"({"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"OK","ID":"42"}},)"
         R"({"op":"expect_line","text":"RX0"},)"
         R"({"op":"send","hex":"05320d0a4e6574300d0a4e6574310d0a"},)"
         R"({"op":"hold","timeout_ms":20000}])";
}

// A manager with the real environment and the shared fake audio stream, set up to connect to the
// local test server.
struct Engine {
  explicit Engine(int32_t aFlags, int aPort, const std::string& aDir) : login(Account()) {
    setup.Audio = FakeAudioParams();
    // These sit at the edges of the ranges the manager's setters keep: 30 is the top of the
    // activity time-out and 1000 the bottom of the reconnect interval.
    setup.Internet.int_ServerActivityTimeout = 30;
    setup.Internet.int_ServerConnectTimeout = 5;
    setup.Server.Conn.ReconnectInterval = 1000;
    setup.System.ExeDir = AsciiToText(aDir.c_str());
    LinkSetupData(setup, linker);
    auto env = std::make_unique<TKyvManagerRealEnv>();
    env->AudioIO = io;
    // Create calls the bind callback while it builds the manager, before a failing worker can end
    // it (see the creation tests). The front end's handlers are therefore in place before any
    // event comes in.
    m = TKyvManager::Create(aFlags, nullptr, &linker, u"", [this](TKyvManager& mm) { front.Bind(mm); }, u"",
                            std::move(env));
    server.SetMainServerAddress(u"127.0.0.1");
    server.SetMainServerPort(aPort);
  }

  // The static password set here is what the recording checks for in the first connection.
  static TKyvAccount Account() {
    TKyvAccount a;
    SetAccountDefaults(a);
    a.acc_Callsign = u"AB1CD";
    a.EMailAddress = u"a@b.c";
    a.PasswordStatic = u"s3cret";
    a.CharsetName = u"ISO-8859-1";
    return a;
  }

  // What the front end does before it switches the work on.
  void OpenLines(const std::string& aDir) {
    // PTT, COS and LIGHT each become a file in aDir. Radio mode opens the lines, which raises the
    // static file at once. Login info, server and network name must be set before SetWork(true);
    // without a server every connect pass fails with "server is not assigned".
    std::u16string err;
    for (auto [signal, name] : {std::pair{ist_PTT, "ptt"}, {ist_COS, "cos"}, {ist_LIGHT, "light"}})
      ASSERT_TRUE(m->RegisterSignalInterface(signal, u"FILE:" + AsciiToText((aDir + "/" + name).c_str()), err))
          << U8(err);
    TKyvIfcErrorList errors;
    m->RegisterStaticInterfaces(u"FILE:" + AsciiToText((aDir + "/static").c_str()), errors);
    m->SetRadioModeWithoutThread(true);
    m->SetLoginInfo(&login);
    m->SetServer(&server);
    m->SetNetworkName(u"Net1");
  }

  TKyvSetupData setup;
  TKyvConfigLinker linker;
  std::shared_ptr<TKyvFakeAudioIO> io = std::make_shared<TKyvFakeAudioIO>();
  TKyvLoginInfo login;
  TKyvServer server;
  TestFront front;
  // Members are destroyed in reverse order, so the manager goes first, while the front end, server
  // and login info it was given still exist.
  std::unique_ptr<TKyvManager> m;
};

}  // namespace

TEST(MngrEndToEndThreaded, ConnectsLogsInIdlesAndStopsWithEveryLineDown) {
  for (int32_t flags : {0, int32_t(mf_NO_AUDIO)}) {
    SCOPED_TRACE(flags == 0 ? "with audio" : "without audio");
    KyvTestTempDir dir;
    // After the engine's scope closes, the thread count must be back to this value: every thread
    // the engine started has ended.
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
      // The wanted lines are matched by prefix and in order: at only moves forward, so each must
      // come after the one before. A missing line runs at to the end and fails every check from
      // there on.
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
        // Each outside raise must be undone within 1 s, five times running, without leaving
        // CONNECTED.
        EXPECT_TRUE(e.front.PumpUntil([&] { return !Exists(line); }, 1000)) << i;
      }
      EXPECT_EQ(e.m->State(), MGR_STATE_CONNECTED);

      // Both lines are raised from outside just before the abort; the shutdown must still leave
      // every line, static included, lowered.
      Touch(dir.File("ptt"));
      Touch(dir.File("light"));
      e.m->SignalToAbort();
      e.m->WaitFor();
      EXPECT_EQ(e.front.Count("Info: Aborting ..."), 1);
      EXPECT_FALSE(Exists(dir.File("ptt")));
      EXPECT_FALSE(Exists(dir.File("light")));
      EXPECT_FALSE(Exists(dir.File("static")));
      e.m->SetRadioModeWithoutThread(false);
      // No line of the whole run, login to shutdown, may carry an error.
      for (const auto& l : e.front.lines) EXPECT_EQ(l.find("ERROR"), std::string::npos) << l;
    }
    EXPECT_EQ(ThreadCount(), threadsBefore);
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
    ASSERT_GE(rec.Connections(), 1);
    // The first connection carried the static password inside a PW element, and the RX0 line the
    // script waits for.
    EXPECT_NE(rec.Received(0).find("<PW>s3cret</PW>"), std::string::npos);
    EXPECT_NE(rec.Received(0).find("RX0\r\n"), std::string::npos);
  }
}
