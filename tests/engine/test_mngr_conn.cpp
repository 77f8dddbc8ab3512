// Connection control and the password cycle: the real protocol and
// dynamic-password threads against the scripted test server and system
// manager, the manager's own clock on the test clock (each time the manager
// waits, the clock moves on by one pass), so that reconnect pauses and the
// activity time-out are measured in the manager's own ticks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <thread>

#include "common/tzq_kyv_texts.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_date.h"
#include "mngr_test_util.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_tempdir.h"

using namespace kyvmngr;

namespace {

// The front-end events of this road, each as a line; the connect lines carry
// the manager's tick, so that pauses can be measured.
void BindConn(TKyvManager& m, TestFront& f, FakeEnv*& env) {
  m.OnConnecting = [&f, &env](const std::u16string& a, int32_t p) {
    f.Add("Connecting: " + U8(a) + ":" + std::to_string(p) + " @" + std::to_string(env->Ticks()));
  };
  m.OnServerAnswerWrong = [&f](TKyvPasswordCycle c, const std::u16string& pw, const std::u16string& t) {
    f.Add("AnswerWrong: " + std::to_string(c) + " [" + U8(pw) + "] " + U8(t));
  };
  m.OnServerAnswerBlock = [&f](const std::u16string& t) { f.Add("AnswerBlock: " + U8(t)); };
  m.OnServerAnswerDupl = [&f](const std::u16string& t) { f.Add("AnswerDupl: " + U8(t)); };
  m.OnServerProtocolError = [&f, &env](int32_t, const std::u16string& t, const std::u16string&) {
    f.Add("Verdict: " + U8(t) + " @" + std::to_string(env->Ticks()));
  };
  m.OnBackupModeChanged = [&f](bool b) { f.Add(b ? "Backup: ON" : "Backup: OFF"); };
  m.OnGotDynamicPassword = [&f](const std::u16string& pw, bool abort) {
    f.Add("GotDynamicPassword: [" + U8(pw) + "] " + (abort ? "abort" : "go on"));
  };
  m.OnGotNewDynamicPassword = [&f](const std::u16string& e, const std::u16string& s, const std::u16string& pw,
                                   bool abort) {
    f.Add("GotNewDynamicPassword: " + U8(e) + " " + U8(s) + " " + U8(pw) + " " + (abort ? "abort" : "go on"));
  };
  m.OnReadDynPass = [&f](const std::u16string& e, const std::u16string& s, TKyvLoginInfo*) {
    f.Add("ReadDynPass: " + U8(e) + " " + U8(s));
  };
  m.OnChangeServer = [&f](const std::u16string& a, int32_t p, const std::u16string& n) {
    f.Add("ChangeServer: " + U8(a) + ":" + std::to_string(p) + " " + U8(n));
  };
  m.OnServerTimeoutHard = [&f, &env] { f.Add("ServerTimeoutHard @" + std::to_string(env->Ticks())); };
  m.OnServerTimeout = [&f] { f.Add("ServerTimeout"); };
  m.OnManagerStart = [&f, &env] { f.Add("ManagerStart @" + std::to_string(env->Ticks())); };
  m.OnManagerStaticPass_OK = [&f] { f.Add("ManagerStaticPass_OK"); };
  m.OnManagerDynamicPassRequested = [&f](const std::u16string& t) { f.Add("DynamicPassRequested: " + U8(t)); };
  m.OnManagerStaticPassRequested = [&f](const std::u16string& t) { f.Add("StaticPassRequested: " + U8(t)); };
}

constexpr uint32_t kPause = 30000;  // long enough that "at once" and "after the pause" never meet
constexpr uint32_t kGuard = 2 * 60000;  // the refused static password's guard time, the shortest there is

// A manager with its real workers on the test clock.
struct ConnRig {
  // aBind adds front-end handlers of a test after the usual ones.
  explicit ConnRig(const std::function<void(TKyvSetupData&)>& aSetup = nullptr, bool aStartWorkers = true,
                   const std::function<void(TKyvManager&)>& aBind = nullptr)
      : login(TestAccount()) {
    setup.Internet.int_ServerConnectTimeout = 5;
    setup.Internet.int_ServerActivityTimeout = 30;
    setup.Server.Conn.ReconnectInterval = kPause;
    setup.Server.Conn.ReconnectCount = 2;
    setup.Server.Conn.ser_InvalidStaticPasswordGuardTime = kGuard / 60000;
    setup.System.ExeDir = AsciiToText(dir.Path().c_str());
    setup.System.BackupServersFileName = u"backupserver1.dat";
    if (aSetup) aSetup(setup);
    LinkSetupData(setup, linker);
    linker.Manager = &setup.Manager;
    auto e = std::make_unique<FakeEnv>();
    e->startWorkers = aStartWorkers;
    env = e.get();
    m = TKyvManager::Create(mf_NO_AUDIO, nullptr, &linker, AsciiToText(ConfigFile().c_str()),
                            [this, &aBind](TKyvManager& mm) {
                              front.Bind(mm);
                              BindConn(mm, front, env);
                              if (aBind) aBind(mm);
                            },
                            u"", std::move(e));
    server.SetMainServerAddress(u"127.0.0.1");
    m->SetLoginInfo(&login);
    m->SetServer(&server);
    m->SetNetworkName(u"Net1");
  }
  ~ConnRig() { Stop(); }
  void Stop() {
    if (!m) return;
    m->SignalToAbort();
    m->WaitFor();
    m.reset();
  }
  void Start(int aMainPort) {
    server.SetMainServerPort(aMainPort);
    m->SetWork(true);
  }
  // Serves the front end; each time the manager waits, its clock moves on
  // by one pass, so its timers run while the workers run in real time.
  template <class P>
  bool Run(P aPred, int aRealMs = 15000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aRealMs);
    while (!aPred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      CheckSynchronize(2);
      if (env->Waiting()) env->Advance(TKyvManager::cPassWait);
    }
    return true;
  }
  // The configuration file the manager was started with (not written unless a test does).
  std::string ConfigFile() const { return dir.Path() + "/kyv.ini"; }
  std::vector<std::string> Lines(const std::string& aPrefix) const {
    std::vector<std::string> r;
    for (const auto& l : front.lines)
      if (l.compare(0, aPrefix.size(), aPrefix) == 0) r.push_back(l);
    return r;
  }
  // The manager's tick at which a line was added ("... @tick").
  static TTzqTick32 TickOf(const std::string& aLine) {
    return static_cast<TTzqTick32>(std::stoul(aLine.substr(aLine.rfind('@') + 1)));
  }

  KyvTestTempDir dir;
  TKyvSetupData setup;
  TKyvConfigLinker linker;
  TKyvLoginInfo login;
  TKyvServer server;
  TestFront front;
  FakeEnv* env = nullptr;
  std::unique_ptr<TKyvManager> m;
};

std::string Handshake(const std::string& aAnswer) {
  std::string s = R"({"op":"expect_login"},{"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":")" +
                  (aAnswer == "OKDROP" ? "OK" : aAnswer) + R"(","ID":"42"}})";
  // After the login: the client asks for voice, the server sends its lists;
  // "OKDROP" drops the link soon after.
  if (aAnswer == "OK" || aAnswer == "OKDROP")
    s += R"(,{"op":"expect_line","text":"RX0"},{"op":"send","hex":"05320d0a4e6574300d0a4e6574310d0a"},)";
  if (aAnswer == "OK") s += R"({"op":"hold","timeout_ms":20000})";
  if (aAnswer == "OKDROP") s += R"({"op":"wait","ms":300},{"op":"close"})";
  return "[" + s + "]";
}

// One script per connection, by the server's answer to the login.
std::string PerConnection(const std::vector<std::string>& aAnswers) {
  std::string s = R"({"connections":[)";
  for (size_t i = 0; i < aAnswers.size(); ++i) s += (i ? "," : "") + Handshake(aAnswers[i]);
  return s + "]}";
}

std::vector<std::string> PasswordsSent(const KyvPeerRecording& aRec) {
  std::vector<std::string> r;
  static const std::regex pw("<PW>([^<]*)</PW>");
  for (int i = 0; i < aRec.Connections(); ++i) {
    std::smatch mm;
    const std::string got = aRec.Received(i);
    r.push_back(std::regex_search(got, mm, pw) ? mm[1].str() : "?");
  }
  return r;
}

}  // namespace

// ---------------------------------------------------------------- the password cycle

TEST(MngrConnThreaded, PasswordCycleAgainstTheServerAndTheSystemManager) {
  struct Row {
    const char* name;
    TKyvDynamicPasswordMode mode;
    const char16_t* dynEMail;
    const char16_t* dynServ;
    std::vector<std::string> answers;   // the server's login answers in turn
    const char* sysmgr;                 // the system manager's DP answer, "" none
    std::vector<std::string> tried;     // passwords in the order the server saw them
    int pauseBefore;                    // the try (index) that only comes after the pause, -1 none
    uint32_t pause;                     // that pause: kPause, or kGuard after a refused static password
    const char* verdict;                // "" none
    bool connected;
  };
  const std::vector<Row> rows = {
      {"static only, refused", dpm_NO, u"", u"", {"WRONG", "OK"}, "", {"s3cret", "s3cret"}, 1, kGuard,
       "INVALID PASSWORD: Static", true},
      // The stored dynamic passwords are stale (the system manager has
      // changed its one): a fresh one is asked for at once, whatever the
      // answer to the static one.
      {"refused static, then both stored dynamic ones", dpm_YES, u"dynE", u"dynS", {"WRONG", "WRONG", "WRONG", "OK"},
       "dynNew", {"s3cret", "dynE", "dynS", "dynNew"}, -1, 0, "INVALID PASSWORD: Static & Dynamic", true},
      {"equal stored dynamic ones are tried once", dpm_YES, u"dynE", u"dynE", {"WRONG", "WRONG", "OK"}, "dynNew",
       {"s3cret", "dynE", "dynNew"}, -1, 0, "INVALID PASSWORD: Static & Dynamic", true},
      // The guard holds back only the refused static password: the next
      // round goes to the dynamic ones, and without a stored one asks the
      // system manager.
      {"no dynamic one stored, the static one refused", dpm_YES, u"", u"", {"WRONG", "OK"}, "dynNew",
       {"s3cret", "dynNew"}, 1, kPause, "INVALID PASSWORD: Static", true},
      {"a link lost within the guard time comes back on the dynamic one", dpm_YES, u"dynE", u"",
       {"WRONG", "WRONG", "OKDROP", "OK"}, "dynNew", {"s3cret", "dynE", "dynNew", "dynNew"}, 3, kPause,
       "INVALID PASSWORD: Static & Dynamic", true},
      {"the e-mail dynamic one is taken", dpm_YES, u"dynE", u"dynS", {"WRONG", "OK"}, "", {"s3cret", "dynE"}, -1, 0,
       "", true},
      {"a refused dynamic one gets a fresh one at once", dpm_YES, u"dynE", u"", {"ERROR", "WRONG", "OK"}, "dynNew",
       {"s3cret", "dynE", "dynNew"}, -1, 0, "INVALID PASSWORD: Dynamic", true},
      // The system manager hands out the password the server has just
      // refused: it waits for the pause (the account would get blocked).
      {"the refused one again waits for the pause", dpm_YES, u"dynE", u"", {"ERROR", "WRONG", "OK"}, "dynE",
       {"s3cret", "dynE", "s3cret"}, 2, kPause, "INVALID PASSWORD: Dynamic", true},
      {"blocked", dpm_NO, u"", u"", {"BLOCK", "OK"}, "", {"s3cret", "s3cret"}, 1, kPause, "ACCOUNT IS BLOCKED", true},
      {"unknown error", dpm_NO, u"", u"", {"ERROR", "OK"}, "", {"s3cret", "s3cret"}, 1, kPause,
       "UNKNOWN SERVER ERROR", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    KyvTestPeer srv = KyvTestPeer::TestServer(PerConnection(row.answers));
    KyvTestPeer mgr = KyvTestPeer::SysMgr(std::string(R"({"DP":[")") + row.sysmgr + R"("]})");
    ConnRig r([&](TKyvSetupData& s) {
      s.Manager.DynPassMode = row.mode;
      s.Manager.mng_ManagerAddress = u"127.0.0.1";
      s.Manager.ManagerPort = mgr.Port();
    });
    r.login.SetPassDynEMail(row.dynEMail);
    r.login.SetPassDynServ(row.dynServ);
    r.login.li_ServerAddressDynamicPasswordFor = u"127.0.0.1";
    r.Start(srv.Port());
    // The guard time takes many passes of the test clock: a longer hang guard.
    ASSERT_TRUE(r.Run([&] {
      return (r.m->State() == MGR_STATE_CONNECTED && r.Lines("Connecting: ").size() >= row.tried.size()) ||
             !row.connected;
    }, 60000))
        << ::testing::PrintToString(r.front.lines);
    r.Stop();
    const std::vector<std::string> connecting = r.Lines("Connecting: ");
    ASSERT_EQ(connecting.size(), row.tried.size()) << ::testing::PrintToString(r.front.lines);
    for (size_t i = 1; i < connecting.size(); ++i) {
      const TTzqTick32 gap = ConnRig::TickOf(connecting[i]) - ConnRig::TickOf(connecting[i - 1]);
      if (static_cast<int>(i) == row.pauseBefore) {
        EXPECT_GE(gap, row.pause) << i;
        // Only a refused static password waits the guard time.
        if (row.pause < kGuard) {
          EXPECT_LT(gap, kGuard) << i;
        }
      } else {
        EXPECT_LT(gap, kPause) << i;
      }
    }
    const std::vector<std::string> verdicts = r.Lines("Verdict: ");
    if (*row.verdict) {
      ASSERT_EQ(verdicts.size(), 1u) << ::testing::PrintToString(r.front.lines);
      EXPECT_EQ(verdicts[0].substr(0, verdicts[0].rfind(" @")), std::string("Verdict: ") + row.verdict);
    } else {
      EXPECT_TRUE(verdicts.empty()) << ::testing::PrintToString(verdicts);
    }
    // A rejected password is shown masked, never in clear.
    for (const std::string& l : r.Lines("AnswerWrong: ")) EXPECT_NE(l.find("[*****]"), std::string::npos) << l;
    for (const std::string& l : r.front.lines) {
      for (const char* secret : {"s3cret", "dynE", "dynS"}) {
        if (l.rfind("GotNewDynamicPassword", 0) != 0) {
          EXPECT_EQ(l.find(secret), std::string::npos) << l;
        }
      }
    }
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
    EXPECT_EQ(PasswordsSent(rec), row.tried);
    KyvPeerRecording mrec = mgr.StopAndRecord();
    EXPECT_EQ(mrec.Connections(), *row.sysmgr ? 1 : 0);
    if (*row.sysmgr) {
      EXPECT_NE(mrec.Received(0).find("<PW>s3cret</PW>"), std::string::npos) << mrec.Received(0);
      EXPECT_EQ(r.Lines("GotDynamicPassword: [*****]").size(), 1u) << ::testing::PrintToString(r.front.lines);
    }
  }
}

// A refused static password is offered again only once the guard time has
// passed, and a line says when. A new static password stored in the
// configuration file meanwhile (the refused-password script's way to mend
// it) is tried as soon as the reconnect pause is over and the file has stood
// unchanged for a moment; a file caught half written in place (an editor's
// save) never has its cut password offered.
TEST(MngrConnThreaded, RefusedStaticPasswordWaitsTheGuardTimeUnlessANewOneIsConfigured) {
  constexpr uint32_t kSettle = TKyvManager::cStaticPasswordSettleTicks;
  const struct {
    const char* name;
    const char* stored;  // [Auth] Password written once the verdict came, nullptr: no file
    const char* cut;     // what a write in place shows first (nullptr: the file is renamed into place)
    const char* second;  // the password of the next try
    uint32_t gap;        // the wait before it: the guard time, or the pause and the settling
  } cases[] = {
      {"no configuration file", nullptr, nullptr, "s3cret", kGuard},
      {"the same password stored again", "s3cret", nullptr, "s3cret", kGuard},
      {"a new password stored", "n3w", nullptr, "n3w", kPause + kSettle},
      // Read while cut, then whole: each value must stand for a moment.
      {"a new password caught half written", "New-Secret1", "New", "New-Secret1", kPause + 2 * kSettle},
  };
  TDateTime wall = 0;
  ASSERT_TRUE(TryEncodeDateTime(2026, 12, 15, 10, 0, 0, 0, wall));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestPeer srv = KyvTestPeer::TestServer(PerConnection({"WRONG", "OK"}));
    ConnRig r;
    const TTzqTick32 wallTick = r.env->Ticks();
    r.env->SetWallClock(wall);
    r.Start(srv.Port());
    bool stored = false;
    std::ofstream inPlace;
    ASSERT_TRUE(r.Run([&] {
      const std::vector<std::string> verdict = r.Lines("Verdict: ");
      if (!stored && c.stored != nullptr && !verdict.empty()) {
        const std::string whole = std::string("[Auth]\nPassword=") + c.stored + "\n";
        if (c.cut == nullptr) {
          // Written aside and renamed, as a save of the configuration does.
          const std::string tmp = r.ConfigFile() + ".new";
          std::ofstream(tmp) << whole;
          EXPECT_EQ(std::rename(tmp.c_str(), r.ConfigFile().c_str()), 0);
          stored = true;
        } else if (!inPlace.is_open()) {
          // Rewritten in place, the cut value on the disk across the first
          // look once the pause is over...
          const std::string cut = std::string("[Auth]\nPassword=") + c.cut;
          inPlace.open(r.ConfigFile(), std::ios::trunc);
          inPlace << cut << std::flush;
        } else if (r.env->Ticks() - ConnRig::TickOf(verdict[0]) >= kPause + kSettle / 2) {
          // ...and completed before the next one.
          inPlace << whole.substr(std::string("[Auth]\nPassword=").size() + std::strlen(c.cut)) << std::flush;
          inPlace.close();
          stored = true;
        }
      }
      return r.m->State() == MGR_STATE_CONNECTED;
    }, 60000)) << ::testing::PrintToString(r.front.lines);
    r.Stop();
    const std::vector<std::string> connecting = r.Lines("Connecting: ");
    const std::vector<std::string> verdicts = r.Lines("Verdict: ");
    ASSERT_EQ(connecting.size(), 2u) << ::testing::PrintToString(r.front.lines);
    ASSERT_EQ(verdicts.size(), 1u) << ::testing::PrintToString(r.front.lines);
    // The wait runs from the refusal.
    const TTzqTick32 verdictTick = ConnRig::TickOf(verdicts[0]);
    const TTzqTick32 gap = ConnRig::TickOf(connecting[1]) - verdictTick;
    EXPECT_GE(gap, c.gap);
    EXPECT_LT(gap, c.gap + 1000);
    // The line names the time of the next try with the refused password.
    const TDateTime next = wall + static_cast<double>(verdictTick - wallTick + kGuard) / 86400000.0;
    EXPECT_EQ(r.Lines("Info: Refused static password: "),
              std::vector<std::string>{"Info: Refused static password: next try at " +
                                       U8(DateTimeToLogStamp(next).substr(0, 19)) + " (guard time 2 min)"});
    EXPECT_EQ(r.Lines("Info: New static password").size(), c.gap < kGuard ? 1u : 0u)
        << ::testing::PrintToString(r.front.lines);
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_EQ(PasswordsSent(rec), (std::vector<std::string>{"s3cret", c.second}));
  }
}

// A server that refuses every password and a system manager with a new one
// for each request: the first refusal of a dynamic password gets a fresh one
// at once; from then on the manager is asked at most once an interval, and a
// round of logins (the fresh password; on a backup server the static one
// too, which has no guard time there) comes at most once an interval. The
// same on the main server, a backup server and a forced backup server.
TEST(MngrConnThreaded, RefusalsGetOneRequestAndOneRoundAnInterval) {
  const struct {
    const char* name;
    TKyvBackupServerMode mode;
    bool mainDown;    // the refusing server is the backup or forced one
    size_t perRound;  // logins a round after the first
  } rows[] = {{"main", bsm_YES, false, 1}, {"backup", bsm_YES, true, 2}, {"forced", bsm_FORCED, true, 2}};
  std::string answers;
  for (int i = 1; i <= 40; ++i) answers += (i > 1 ? ",\"n" : "\"n") + std::to_string(i) + "\"";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    KyvTestPeer srv = KyvTestPeer::TestServer(PerConnection(std::vector<std::string>(40, "WRONG")));
    // A main server that drops every link before the handshake: each is a
    // counted failure.
    KyvTestPeer mainSrv = KyvTestPeer::TestServer(R"([{"op":"close"}])");
    KyvTestPeer mgr = KyvTestPeer::SysMgr(R"({"DP":[)" + answers + "]}");
    ConnRig r([&](TKyvSetupData& s) {
      s.Manager.DynPassMode = dpm_YES;
      s.Manager.mng_ManagerAddress = u"127.0.0.1";
      s.Manager.ManagerPort = mgr.Port();
      s.Server.Conn.BackupServerMode = row.mode;
      s.Server.Conn.ForcedBackupServerAddress = u"127.0.0.1";
      s.Server.Conn.ForcedBackupServerPort = srv.Port();
      // The guard holds the refused static password back on the main
      // server for the whole test.
      s.Server.Conn.ser_InvalidStaticPasswordGuardTime = 60;
    });
    r.server.SetBackupServerAddress(u"127.0.0.1");
    r.server.SetBackupServerPort(srv.Port());
    MA::Checker(*r.m).SetIntervalTicks(600000, 600000);
    r.login.SetPassDynEMail(u"dynE");
    r.login.li_ServerAddressDynamicPasswordFor = u"127.0.0.1";
    r.Start(row.mainDown ? mainSrv.Port() : srv.Port());
    ASSERT_TRUE(r.Run([&] { return r.Lines("ManagerStart").size() >= 5; }, 60000))
        << ::testing::PrintToString(r.front.lines);
    r.Stop();
    const std::vector<std::string> asked = r.Lines("ManagerStart");
    for (size_t i = 1; i < asked.size(); ++i)
      EXPECT_GE(ConnRig::TickOf(asked[i]) - ConnRig::TickOf(asked[i - 1]), kPause) << i;
    std::vector<TTzqTick32> logins;
    for (const std::string& l : r.Lines("Connecting: 127.0.0.1:" + std::to_string(srv.Port()) + " "))
      logins.push_back(ConnRig::TickOf(l));
    // The first round and the try with the first fresh password come at once.
    ASSERT_GE(logins.size(), 3 + row.perRound) << ::testing::PrintToString(r.front.lines);
    EXPECT_LT(logins[2] - logins[0], kPause);
    for (size_t i = 2; i + row.perRound < logins.size(); ++i)
      EXPECT_GE(logins[i + row.perRound] - logins[i], kPause) << i;
    // Each new password is stored once (the last request may be left unanswered).
    const size_t stored = r.Lines("GotNewDynamicPassword: ").size();
    EXPECT_LE(stored, asked.size());
    EXPECT_GE(stored + 1, asked.size());
    KyvPeerRecording mrec = mgr.StopAndRecord();
    for (int i = 0; i < mrec.Connections(); ++i) {
      // The stop may come between the last request's connect and its write.
      if (i + 1 == mrec.Connections() && mrec.Received(i).empty()) continue;
      EXPECT_NE(mrec.Received(i).find("<Sr>127.0.0.1</Sr>"), std::string::npos) << i << ": " << mrec.Received(i);
    }
  }
}

// ---------------------------------------------------------------- main, backup and forced server

TEST(MngrConnThreaded, BackupServerAfterTheCountedFailures) {
  // The main server drops every link before the handshake: each is a
  // counted failure.
  KyvTestPeer mainSrv = KyvTestPeer::TestServer(R"([{"op":"close"}])");
  KyvTestPeer backup = KyvTestPeer::TestServer(Handshake("OK"));
  ConnRig r;
  r.server.SetBackupServerAddress(u"127.0.0.1");
  r.server.SetBackupServerPort(backup.Port());
  // The checker stays quiet: the way back to the main server is not asked here.
  MA::Checker(*r.m).SetIntervalTicks(600000, 600000);
  r.Start(mainSrv.Port());
  ASSERT_TRUE(r.Run([&] { return r.m->State() == MGR_STATE_CONNECTED; })) << ::testing::PrintToString(r.front.lines);
  EXPECT_EQ(r.m->FactBackupMode(), bm_BACKUP);
  const std::vector<std::string> c = r.Lines("Connecting: ");
  ASSERT_EQ(c.size(), 3u) << ::testing::PrintToString(r.front.lines);
  const std::string mainAt = "Connecting: 127.0.0.1:" + std::to_string(mainSrv.Port()) + " ";
  EXPECT_EQ(c[0].rfind(mainAt, 0), 0u) << c[0];
  EXPECT_EQ(c[1].rfind(mainAt, 0), 0u) << c[1];
  EXPECT_EQ(c[2].rfind("Connecting: 127.0.0.1:" + std::to_string(backup.Port()) + " ", 0), 0u) << c[2];
  EXPECT_GE(ConnRig::TickOf(c[1]) - ConnRig::TickOf(c[0]), kPause);
  EXPECT_EQ(r.Lines("ConnectError").size(), 2u);
  EXPECT_EQ(r.Lines("Backup: ON").size(), 1u);
  r.Stop();
  EXPECT_EQ(backup.StopAndRecord().Connections(), 1);
}

// A slow front end (a log line on a busy disk, a loaded machine) in the pass
// that handles an attempt's end takes nothing from the pause: it counts from
// when the end was handled, not from when that pass began.
TEST(MngrConnThreaded, PauseCountsFromTheHandledEndNotFromThePassStart) {
  KyvTestPeer mainSrv = KyvTestPeer::TestServer(R"([{"op":"close"}])");
  constexpr TTzqTick32 kSlow = kPause / 2;
  FakeEnv* clock = nullptr;
  TestFront* front = nullptr;
  ConnRig r(nullptr, true, [&](TKyvManager& mm) {
    // The login's first steps come in while the front end still writes the
    // connect line, so that they and the end of the attempt are handled in
    // one pass; there the handshake's line takes long on the manager's clock.
    mm.OnConnecting = [&](const std::u16string&, int32_t) {
      front->Add("Connecting: @" + std::to_string(clock->Ticks()));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    mm.OnHandshaking = [&](int32_t, const std::u16string&) { clock->Advance(kSlow); };
    mm.OnConnectError = [&](const std::u16string&) { front->Add("ConnectError @" + std::to_string(clock->Ticks())); };
  });
  clock = r.env;
  front = &r.front;
  MA::Checker(*r.m).SetIntervalTicks(600000, 600000);
  r.Start(mainSrv.Port());
  ASSERT_TRUE(r.Run([&] { return r.Lines("Connecting: ").size() >= 3; }, 30000))
      << ::testing::PrintToString(r.front.lines);
  r.Stop();
  const std::vector<std::string> c = r.Lines("Connecting: ");
  const std::vector<std::string> e = r.Lines("ConnectError @");
  ASSERT_GE(e.size(), 2u) << ::testing::PrintToString(r.front.lines);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_GE(ConnRig::TickOf(c[i + 1]) - ConnRig::TickOf(e[i]), kPause) << ::testing::PrintToString(r.front.lines);
}

// After a dropped link every failed login waits the pause and counts once:
// the backup server comes at the attempt after the counted ones.
TEST(MngrConnThreaded, FailedLoginsAfterADropCountAndPause) {
  KyvTestPeer mainSrv = KyvTestPeer::TestServer(PerConnection({"OKDROP", "XYZ", "XYZ", "XYZ", "XYZ"}));
  KyvTestPeer backup = KyvTestPeer::TestServer(Handshake("OK"));
  ConnRig r([](TKyvSetupData& s) { s.Server.Conn.BackupServerMode = bsm_YES; });
  r.server.SetBackupServerAddress(u"127.0.0.1");
  r.server.SetBackupServerPort(backup.Port());
  MA::Checker(*r.m).SetIntervalTicks(600000, 600000);
  r.Start(mainSrv.Port());
  ASSERT_TRUE(r.Run([&] { return r.Lines("Connecting: ").size() >= 4 || r.Lines("Backup: ON").size() == 1; }, 30000))
      << ::testing::PrintToString(r.front.lines);
  ASSERT_TRUE(r.Run([&] { return r.m->State() == MGR_STATE_CONNECTED && r.m->FactBackupMode() == bm_BACKUP; }, 15000))
      << ::testing::PrintToString(r.front.lines);
  r.Stop();
  const std::vector<std::string> c = r.Lines("Connecting: ");
  ASSERT_EQ(c.size(), 4u) << ::testing::PrintToString(r.front.lines);
  const std::string mainAt = "Connecting: 127.0.0.1:" + std::to_string(mainSrv.Port()) + " ";
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c[i].rfind(mainAt, 0), 0u) << c[i];
  EXPECT_EQ(c[3].rfind("Connecting: 127.0.0.1:" + std::to_string(backup.Port()) + " ", 0), 0u) << c[3];
  for (size_t i = 1; i < 4; ++i) EXPECT_GE(ConnRig::TickOf(c[i]) - ConnRig::TickOf(c[i - 1]), kPause) << i;
}

TEST(MngrConnThreaded, ForcedBackupServerWithItsOwnNetwork) {
  KyvTestPeer mainSrv = KyvTestPeer::TestServer(R"([{"op":"close"}])");
  KyvTestPeer forced = KyvTestPeer::TestServer(Handshake("OK"));
  ConnRig r([&](TKyvSetupData& s) {
    s.Server.Conn.BackupServerMode = bsm_FORCED;
    s.Server.Conn.ForcedBackupServerAddress = u"127.0.0.1";
    s.Server.Conn.ForcedBackupServerPort = forced.Port();
    s.Server.Conn.ForcedBackupServerNetwork = u"NetF";
  });
  MA::Checker(*r.m).SetIntervalTicks(600000, 600000);
  r.Start(mainSrv.Port());
  ASSERT_TRUE(r.Run([&] { return r.m->State() == MGR_STATE_CONNECTED; })) << ::testing::PrintToString(r.front.lines);
  EXPECT_EQ(r.m->FactBackupMode(), bm_FORCED);
  r.Stop();
  KyvPeerRecording rec = forced.StopAndRecord();
  ASSERT_EQ(rec.Connections(), 1);
  EXPECT_NE(rec.Received(0).find("NetF"), std::string::npos) << rec.Received(0);
}

// Which server the connect step writes into the protocol thread.
TEST(MngrConnThreaded, ServerChoiceTable) {
  struct Row {
    const char* name;
    TKyvBackupServerMode mode;
    bool backupMode;
    const char16_t* backup;
    int32_t backupPort;
    const char16_t* forced;
    int32_t forcedPort;
    const char16_t* forcedNet;
    const char16_t* wantAddress;
    int32_t wantPort;
    const char16_t* wantNet;
    bool wantBackupMode;
  };
  const Row rows[] = {
      {"main", bsm_YES, false, u"b.example", 6000, u"", 0, u"", u"m.example", 5000, u"Net1", false},
      {"remembered backup", bsm_YES, true, u"b.example", 6000, u"", 0, u"", u"b.example", 6000, u"Net1", true},
      {"no backup known", bsm_YES, true, u"", 0, u"", 0, u"", u"m.example", 5000, u"Net1", false},
      {"forced on the main port", bsm_FORCED, true, u"", 0, u"f.example", 0, u"", u"f.example", 5000, u"Net1", true},
      {"forced with port and network", bsm_FORCED, true, u"", 0, u"f.example", 7000, u"NetF", u"f.example", 7000,
       u"NetF", true},
      {"forced without address", bsm_FORCED, true, u"", 0, u"", 7000, u"NetF", u"m.example", 5000, u"Net1", false},
      {"no backup servers", bsm_NO, true, u"b.example", 6000, u"", 0, u"", u"m.example", 5000, u"Net1", false},
  };
  ConnRig r(nullptr, false);
  r.m->SignalToAbort();
  r.m->WaitFor();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    r.server.SetMainServerAddress(u"m.example");
    r.server.SetMainServerPort(5000);
    r.server.SetBackupMode(false);
    r.server.SetBackupServerAddress(row.backup);
    r.server.SetBackupServerPort(row.backupPort);
    r.server.SetBackupMode(row.backupMode);
    r.m->SetBackupServerMode(row.mode);
    r.m->SetForcedBackupServerAddress(row.forced);
    r.m->SetForcedBackupServerPort(row.forcedPort);
    r.m->SetForcedBackupServerNetwork(row.forcedNet);
    MA::SelectServer(*r.m);
    TKyvProtocol& p = MA::Proto(*r.m);
    EXPECT_EQ(U8(p.ServerAddress()), U8(row.wantAddress));
    EXPECT_EQ(p.ServerPort(), row.wantPort);
    EXPECT_EQ(r.server.BackupMode(), row.wantBackupMode);
  }
}

// ---------------------------------------------------------------- activity time-out, messages

TEST(MngrConnThreaded, SilentLinkIsDroppedAfterTheActivityTimeOutAndMessagesGoOnlyWhenLoggedIn) {
  KyvTestPeer srv = KyvTestPeer::TestServer(Handshake("OK"));
  ConnRig r([](TKyvSetupData& s) { s.Internet.int_ServerActivityTimeout = 3; });
  EXPECT_EQ(r.m->ServerActivityTimeout(), 3);
  // Not logged in: the message is dropped, nothing waits for a later link.
  r.m->SendMessageSimple("", u"too early");
  r.Start(srv.Port());
  ASSERT_TRUE(r.Run([&] { return r.m->State() == MGR_STATE_CONNECTED; })) << ::testing::PrintToString(r.front.lines);
  r.m->SendMessageSimple("", u"hello there");
  ASSERT_TRUE(r.Run([&] { return r.front.Has("ServerTimeoutHard"); })) << ::testing::PrintToString(r.front.lines);
  const std::vector<std::string> c = r.Lines("Connecting: ");
  ASSERT_GE(c.size(), 1u);
  EXPECT_GE(ConnRig::TickOf(r.Lines("ServerTimeoutHard")[0]) - ConnRig::TickOf(c[0]), 3000u);
  EXPECT_TRUE(r.front.Has("ServerTimeout"));
  // Down at once, and back after the pause.
  ASSERT_TRUE(r.Run([&] { return r.Lines("Connecting: ").size() >= 2; })) << ::testing::PrintToString(r.front.lines);
  EXPECT_GE(ConnRig::TickOf(r.Lines("Connecting: ")[1]) - ConnRig::TickOf(r.Lines("ServerTimeoutHard")[0]), kPause);
  r.Stop();
  KyvPeerRecording rec = srv.StopAndRecord();
  ASSERT_GE(rec.Connections(), 2);
  EXPECT_NE(rec.Received(0).find("hello there"), std::string::npos);
  EXPECT_EQ(rec.Received(0).find("too early"), std::string::npos);
}

// A message that cannot go out (a private one without a recipient, a
// public one with one) is reported, and the link it did not touch stays up:
// the next message goes out on it.
TEST(MngrConnThreaded, MessageThatCannotGoOutLeavesTheLinkUp) {
  KyvTestPeer srv = KyvTestPeer::TestServer(Handshake("OK"));
  ConnRig r;
  r.Start(srv.Port());
  ASSERT_TRUE(r.Run([&] { return r.m->State() == MGR_STATE_CONNECTED; })) << ::testing::PrintToString(r.front.lines);
  auto message = [](const std::string& aTo, bool aPrivate, const std::u16string& aText) {
    auto m = std::make_unique<TKyvMessage>();
    m->ClientIdTo = aTo;
    m->PrivateMessage = aPrivate;
    m->AddLine(aText);
    return m;
  };
  r.m->SendMessage(message(" \t\x01 ", true, u"to nobody"));
  r.m->SendMessage(message("101", false, u"to all and one"));
  r.m->SendMessageSimple("101", u"still here");
  ASSERT_TRUE(r.Run([&] { return r.front.Has("Info: ERROR: PROTO: Public message with receiver id"); }))
      << ::testing::PrintToString(r.front.lines);
  // Passes enough for a dropped link to show.
  for (int i = 0; i < 20; ++i) r.Run([] { return false; }, 20);
  EXPECT_EQ(r.m->State(), MGR_STATE_CONNECTED);
  EXPECT_EQ(r.Lines("Info: ERROR: PROTO: "),
            (std::vector<std::string>{"Info: ERROR: PROTO: Private message without recevier id",
                                      "Info: ERROR: PROTO: Public message with receiver id"}));
  r.Stop();
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_EQ(rec.Connections(), 1);
  const std::string got = rec.Received(0);
  EXPECT_NE(got.find("TM:<ID>101</ID><MS>still here</MS>"), std::string::npos) << got;
  EXPECT_EQ(got.find("to nobody"), std::string::npos);
  EXPECT_EQ(got.find("to all and one"), std::string::npos);
}

// ---------------------------------------------------------------- on the test clock, workers idle

namespace {

// The workers stay idle; the test raises their events as their threads
// would. Main server m.example:5000, backup b.example:6000, pause 1000 ms.
struct IdleRig {
  explicit IdleRig(const std::function<void(TKyvSetupData&)>& aSetup = nullptr)
      : login(TestAccount()), rig(mf_NO_AUDIO, [this](TKyvManager& m) { Bind(m); }, Linked(aSetup)) {
    server.SetMainServerAddress(u"m.example");
    server.SetMainServerPort(5000);
    server.SetBackupServerAddress(u"b.example");
    server.SetBackupServerPort(6000);
    rig.m->SetLoginInfo(&login);
    rig.m->SetServer(&server);
    rig.m->SetNetworkName(u"Net1");
  }
  const TKyvConfigLinker* Linked(const std::function<void(TKyvSetupData&)>& aSetup) {
    setup.Server.Conn.ReconnectInterval = 1000;
    setup.Server.Conn.ReconnectCount = 2;
    if (aSetup) aSetup(setup);
    LinkSetupData(setup, linker);
    linker.Manager = &setup.Manager;
    return &linker;
  }
  void Bind(TKyvManager& m) {
    m.OnBackupModeChanged = [this](bool b) { rig.front.Add(b ? "Backup: ON" : "Backup: OFF"); };
  }
  std::string Target() { return U8(MA::Proto(*rig.m).ServerAddress()) + ":" + std::to_string(MA::Proto(*rig.m).ServerPort()); }
  // The protocol's events that a login attempt would raise.
  void Fire(const std::function<void(TKyvProtocol&)>& aRaise) {
    ASSERT_TRUE(rig.Fire([&] { aRaise(MA::Proto(*rig.m)); }));
  }
  void Advance(TTzqTick32 aMs) { ASSERT_TRUE(rig.Fire([&] { rig.env->Advance(aMs); })); }

  TKyvSetupData setup;
  TKyvConfigLinker linker;
  TKyvLoginInfo login;
  TKyvServer server;
  FakeRig rig;
};

}  // namespace

// ---------------------------------------------------------------- faults of the connection road

// The account is logged in elsewhere: the attempt ends like any failed one.
TEST(MngrConnThreaded, DuplicateLoginEndsDisconnectedAndReconnectsAfterThePause) {
  KyvTestPeer srv = KyvTestPeer::TestServer(PerConnection({"DUPL", "OK"}));
  ConnRig r;
  r.Start(srv.Port());
  ASSERT_TRUE(r.Run([&] { return r.m->State() == MGR_STATE_CONNECTED; })) << ::testing::PrintToString(r.front.lines);
  const std::vector<std::string> c = r.Lines("Connecting: ");
  ASSERT_EQ(c.size(), 2u);
  EXPECT_GE(ConnRig::TickOf(c[1]) - ConnRig::TickOf(c[0]), kPause);
  EXPECT_EQ(r.Lines("AnswerDupl: ").size(), 1u);
}

// Work switched off while the protocol thread has no link (it never reports
// a disconnect then): the engine still ends disconnected, and says so once.
TEST(MngrConnThreaded, LeavingWhileTheProtocolIsDownEndsDisconnected) {
  IdleRig r;
  FakeRig& rig = r.rig;
  ASSERT_TRUE(rig.Fire([&] { rig.m->SetWork(true); }));
  ASSERT_EQ(rig.m->State(), MGR_STATE_CONNECTING);
  // The login completes, as the protocol thread would report it.
  ASSERT_TRUE(rig.Fire([&] { MA::Proto(*rig.m).OnProtocolInitiated(); }));
  ASSERT_EQ(rig.m->State(), MGR_STATE_CONNECTED) << ::testing::PrintToString(rig.front.lines);
  rig.front.lines.clear();
  ASSERT_TRUE(rig.Fire([&] { rig.m->SetWork(false); }));
  EXPECT_TRUE(rig.front.PumpUntil([&] { return rig.m->State() == MGR_STATE_DISCONNECTED; }, 2000))
      << static_cast<int>(rig.m->State());
  rig.front.Pump(50);
  EXPECT_EQ(rig.front.Count("Disconnected"), 1) << ::testing::PrintToString(rig.front.lines);
  EXPECT_EQ(rig.front.Count("Stopped"), 1);
}

TEST(MngrConnThreaded, WorkOffThenOnBeforeTheNextPassEndsOn) {
  IdleRig r;
  FakeRig& rig = r.rig;
  ASSERT_TRUE(rig.Fire([&] { rig.m->SetWork(true); }));
  ASSERT_TRUE(rig.m->Work());
  // Both before the manager thread runs a pass (it is held as its wait
  // ends): the second undoes the first. The hold is set while the thread
  // sits idle in its wait.
  const int w = rig.IdleWaits();
  ASSERT_GE(w, 0);
  std::promise<void> go;
  std::shared_future<void> goF = go.get_future().share();
  auto armed = std::make_shared<std::atomic<bool>>(true);
  rig.env->onWaitEnd = [armed, goF] {
    if (armed->exchange(false)) goF.wait();
  };
  rig.m->SetWork(false);
  rig.m->SetWork(true);
  go.set_value();
  ASSERT_TRUE(rig.WaitForWaits(w + 1));
  rig.front.Pump(50);
  EXPECT_TRUE(rig.m->Work());
  EXPECT_EQ(rig.front.Count("Stopped"), 0);
  // True while already true: nothing is asked of the manager thread.
  rig.m->SetWork(true);
  EXPECT_FALSE(MA::Pending(*rig.m, me_Cmd_WorkMode));
}

// ---------------------------------------------------------------- switching server, one-shot requests

TEST(MngrConnThreaded, SwitchServerTakesTheRememberedBackupAndPauses) {
  ConnRig r(nullptr, false);
  r.m->SignalToAbort();
  r.m->WaitFor();
  StoreBackupServer(r.setup.System, u"n.example", u"nb.example", 5100, 5200);
  struct Row {
    const char16_t* server;
    int32_t port;
    const char* backup;
  } rows[] = {{u"n.example", 5100, "nb.example:5200"}, {u"o.example", 5300, "o.example:5300"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(U8(row.server));
    r.front.lines.clear();
    MA::SwitchServer(*r.m, row.server, row.port, u"NetX");
    EXPECT_EQ(r.front.lines.at(0), "ChangeServer: " + U8(row.server) + ":" + std::to_string(row.port) + " NetX");
    EXPECT_EQ(U8(r.server.MainServerAddress()), U8(row.server));
    EXPECT_EQ(r.server.MainServerPort(), row.port);
    EXPECT_EQ(U8(r.server.BackupServerAddress()) + ":" + std::to_string(r.server.BackupServerPort()), row.backup);
    EXPECT_EQ(U8(MA::NetworkAttr(*r.m)), "NetX");
    EXPECT_TRUE(MA::ReconnectPause(*r.m));
  }
}

TEST(MngrConnThreaded, OneShotRequestsToTheSystemManager) {
  KyvTestPeer mgr = KyvTestPeer::SysMgr(R"({"DP":["Abc123"],"IG":["OK"]})");
  {
    ConnRig r([&](TKyvSetupData& s) {
      s.Manager.mng_ManagerAddress = u"127.0.0.1";
      s.Manager.ManagerPort = mgr.Port();
    });
    r.m->GetNewDynamicPassword(TestAccount(), u"srv.example", 5000);
    EXPECT_TRUE(r.m->SysmanOnce.load());
    ASSERT_TRUE(r.Run([&] { return r.front.Has("GotNewDynamicPassword"); })) << ::testing::PrintToString(r.front.lines);
    EXPECT_EQ(r.Lines("GotDynamicPassword: ").at(0), "GotDynamicPassword: [*****] go on");
    EXPECT_EQ(r.Lines("GotNewDynamicPassword: ").at(0), "GotNewDynamicPassword: a@b.c srv.example Abc123 abort");
    EXPECT_EQ(r.m->DynPassAbortMode(), dpam_New);
    // The request line as the log would show it keeps the password masked.
    for (const std::string& l : r.Lines("DynamicPassRequested: ")) EXPECT_EQ(l.find("s3cret"), std::string::npos) << l;
    // Nothing reconnects after a one-shot request.
    EXPECT_TRUE(r.Lines("Connecting: ").empty());

    r.m->GetNewStaticPassword(TestAccount());
    ASSERT_TRUE(r.Run([&] { return r.front.Has("ManagerStaticPass_OK"); })) << ::testing::PrintToString(r.front.lines);
    EXPECT_EQ(U8(r.m->StaticPassEMail()), "a@b.c");
  }
  KyvPeerRecording rec = mgr.StopAndRecord();
  ASSERT_EQ(rec.Connections(), 2);
  EXPECT_NE(rec.Received(0).find("<PW>s3cret</PW>"), std::string::npos) << rec.Received(0);
  EXPECT_NE(rec.Received(0).find("srv.example"), std::string::npos) << rec.Received(0);
  EXPECT_EQ(rec.Received(1).rfind("IG:", 0), 0u) << rec.Received(1);
}


TEST(MngrConnThreaded, MainServerOnlineLeavesTheBackupServerAfterAPause) {
  IdleRig r;
  ASSERT_TRUE(r.rig.Fire([&] { r.rig.m->SetWork(true); }));
  ASSERT_EQ(r.rig.m->State(), MGR_STATE_CONNECTING);
  r.server.SetBackupMode(true);
  r.Fire([](TKyvProtocol& p) { p.OnProtocolInitiated(); });
  ASSERT_EQ(r.rig.m->State(), MGR_STATE_CONNECTED);
  ASSERT_EQ(r.rig.m->FactBackupMode(), bm_BACKUP);
  // The backup server answering is no news.
  MA::Checker(*r.rig.m).OnServerIsActive(kcst_BACKUP);
  EXPECT_FALSE(MA::Pending(*r.rig.m, me_Evn_Checker_MainServerOnline));
  EXPECT_EQ(r.rig.m->State(), MGR_STATE_CONNECTED);
  ASSERT_TRUE(r.rig.Fire([&] { MA::Checker(*r.rig.m).OnServerIsActive(kcst_MAIN); }));
  r.rig.front.Pump(30);
  EXPECT_EQ(r.rig.m->State(), MGR_STATE_DISCONNECTED);
  EXPECT_EQ(r.rig.front.Count("Backup: OFF"), 1);
  EXPECT_FALSE(r.server.BackupMode());
  r.Advance(900);
  EXPECT_EQ(r.rig.m->State(), MGR_STATE_DISCONNECTED);
  r.Advance(200);
  EXPECT_EQ(r.rig.m->State(), MGR_STATE_CONNECTING);
  EXPECT_EQ(r.Target(), "m.example:5000");

  // Already on the main server: leave and log in again at once.
  r.Fire([](TKyvProtocol& p) { p.OnProtocolInitiated(); });
  ASSERT_EQ(r.rig.m->State(), MGR_STATE_CONNECTED);
  ASSERT_TRUE(r.rig.Fire([&] { MA::Checker(*r.rig.m).OnServerIsActive(kcst_MAIN); }));
  EXPECT_TRUE(r.rig.front.PumpUntil([&] { return r.rig.m->State() == MGR_STATE_CONNECTING; }, 2000));
  EXPECT_EQ(r.rig.front.Count("Disconnected"), 2);  // this leave and the one from the backup server
  EXPECT_EQ(r.Target(), "m.example:5000");
}

// Without backup servers a counter that runs out is simply reloaded.
TEST(MngrConnThreaded, NoBackupServersKeepsToTheMainServer) {
  IdleRig r([](TKyvSetupData& s) { s.Server.Conn.BackupServerMode = bsm_NO; });
  ASSERT_TRUE(r.rig.Fire([&] { r.rig.m->SetWork(true); }));
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(r.rig.m->State(), MGR_STATE_CONNECTING);
    EXPECT_EQ(r.Target(), "m.example:5000");
    r.Fire([](TKyvProtocol& p) { p.OnConnectError(u"refused"); });
    EXPECT_EQ(r.rig.m->State(), MGR_STATE_DISCONNECTED);
    r.Advance(1000);
  }
  EXPECT_FALSE(r.server.BackupMode());
  EXPECT_EQ(r.rig.front.Count("Backup: "), 0);
}

// The system manager fails and no stored password is left to fall back on:
// the reconnect pause holds, even though the last try left a password.
TEST(MngrConnThreaded, SystemManagerErrorWithoutAStoredPasswordWaitsForThePause) {
  IdleRig r([](TKyvSetupData& s) { s.Manager.DynPassMode = dpm_YES; });
  r.login.SetPassDynEMail(u"dynE");
  r.login.li_ServerAddressDynamicPasswordFor = u"m.example";
  ASSERT_TRUE(r.rig.Fire([&] { r.rig.m->SetWork(true); }));
  ASSERT_EQ(r.rig.m->State(), MGR_STATE_CONNECTING);
  r.Fire([](TKyvProtocol& p) { p.OnProtocolAnswerError(u""); });
  ASSERT_EQ(r.rig.m->State(), MGR_STATE_CONNECTING);
  EXPECT_EQ(U8(r.login.PasswordToConnect), "dynE");
  r.Fire([](TKyvProtocol& p) { p.OnProtocolAnswerWrong(u"dynE", u""); });
  ASSERT_EQ(r.rig.m->State(), MGR_STATE_DYN_PASS);
  // The front end found no stored password meanwhile.
  r.login.SetPassDynEMail(u"");
  ASSERT_TRUE(r.rig.Fire([&] { MA::DynPass(*r.rig.m).OnConnectError(u"no route"); }));
  EXPECT_EQ(r.rig.m->State(), MGR_STATE_DISCONNECTED);
  r.Advance(500);
  EXPECT_EQ(r.rig.m->State(), MGR_STATE_DISCONNECTED);
  r.Advance(600);
  EXPECT_EQ(r.rig.m->State(), MGR_STATE_CONNECTING);
}
