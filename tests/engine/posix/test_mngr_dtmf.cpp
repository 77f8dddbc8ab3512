// DTMF commands: the command list as the configuration writes it, and the
// manager matching tones that sox synthesised and the audio engine decoded
// from its capture stream (the fake device), on the fake clock.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_dtmf.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/audio/audio_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_script.h"

using namespace kyvmngr;
using kyvtest::U;

namespace {

std::string Listed(const TKyvCLIDtmfCommands& aList) {
  std::string s;
  for (const TKyvCLIDtmfCommand& c : aList) s += (s.empty() ? "" : "|") + U8(DtmfCommandText(c));
  return s;
}

}  // namespace

TEST(DtmfCommands, ParsingKeepsTheGoodEntriesInOrder) {
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"*21:NET:Second", "*21:NETWORK:Second"},
      {" *21 : net : Second ; ; #9:Connect:host.example: 10001 :Third", "*21:NETWORK:Second|#9:CONNECT:host.example:10001:Third"},
      {"a1:R;b2:RES;c3:reset;d4:N:x;e5:network:y;f6:E:/s;g7:EXECUTE:/t;h8:C:h:1:n;i9:CONN:h:2:n",
       "A1:RESET|B2:RESET|C3:RESET|D4:NETWORK:x|E5:NETWORK:y|F6:EXECUTE:/s|G7:EXECUTE:/t|H8:CONNECT:h:1:n|"
       "I9:CONNECT:h:2:n"},
      // *2 lies inside *21, and 9*21 holds *21: neither could be told apart.
      {"*21:NET:Second;*2:NET:Third;9*21:RESET;#1:RESET", "*21:NETWORK:Second|#1:RESET"},
      // Entries that fail a test: an unknown word, missing fields, bad ports.
      {"1:JUMP;2:NET;3:NET: ;4:EXEC;5:CONNECT:h:0:n;6:CONNECT:h:65536:n;7:CONNECT:h:x:n;8:CONNECT::1:n;"
       "9:CONNECT:h:1;:RESET;0:RESET",
       "0:RESET"},
      // An IPv6 server in brackets: its colons are no field ends, and it is
      // shown in brackets again.
      {"#7:CONNECT:[::1]:7000:Net2;#8:C: [2001:db8::5] :7001:Net3;#6:C:[::1:7002:Net4",
       "#7:CONNECT:[::1]:7000:Net2|#8:CONNECT:[2001:db8::5]:7001:Net3"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Listed(ParseDtmfCommandsText(U(c.text))), c.want) << c.text;
  const TKyvCLIDtmfCommands v6 = ParseDtmfCommandsText(u"#7:CONNECT:[::1]:7000:Net2");
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(U8(v6[0].dc_Server), "::1");
  EXPECT_EQ(v6[0].dc_Port, 7000);
}

TEST(DtmfCommands, MatchingByTheEndOfTheEntryAndTheTimeOutClamp) {
  const TKyvCLIDtmfCommands list = ParseDtmfCommandsText(u"*21:NET:Second;#9:RESET");
  const struct {
    const char* digits;
    const char* want;
  } cases[] = {{"*21", "*21:NETWORK:Second"}, {"9*21", "*21:NETWORK:Second"}, {"*2", ""},
               {"21", ""}, {"#9", "#9:RESET"}, {"*21#", ""}, {"", ""}};
  for (const auto& c : cases) {
    const TKyvCLIDtmfCommand* m = MatchDtmfCommand(list, c.digits);
    EXPECT_EQ(m != nullptr ? U8(DtmfCommandText(*m)) : "", c.want) << c.digits;
  }
  TKyvCLIDtmfCommand bad;
  bad.dc_Code = static_cast<TKyvCLIDtmfCommandCode>(9);
  EXPECT_EQ(KyvRaisedText<EInvalidDTMFCommandCode>([&] { DtmfCommandText(bad); }), "Invalid DTMF command code");
  for (auto [in, out] : {std::pair{-5, 15}, {-1, 15}, {0, 1}, {1, 1}, {30, 30}, {60, 60}, {61, 60}})
    EXPECT_EQ(ClampDtmfCommandTimeout(in), out) << in;
}

namespace {

struct DtmfRig {
  explicit DtmfRig(const std::string& aCommands, bool aLog = true) {
    audio = FakeAudioParams();
    audio.CaptDTMFEnabled = true;
    audio.CaptDTMFSilenceThreshold = 800;
    audio.CaptDTMFQualityThreshold = 25;
    audio.CaptDTMFFactor = 1;
    system.LogDtmfTones = aLog;
    system.LogDtmfCommands = aLog;
    system.sys_LogExec = true;
    linker.Audio = &audio;
    linker.System = &system;
    io->Source = [k = keyer](uint64_t) { return k->Next(); };
    server.SetMainServerAddress(u"main.example");
    server.SetMainServerPort(10000);
    rig = std::make_unique<FakeRig>(0, nullptr, &linker, io);
    rig->m->SetServer(&server);
    rig->m->SetDtmfCommandsText(U(aCommands));
    rig->m->SetDtmfCommandTimeout(5);
    initial = Target();
  }
  // The server and network the client goes to (the one it is on until a
  // change is made).
  std::string Target() {
    return kyvtest::U8(server.MainServerAddress()) + ":" + std::to_string(server.MainServerPort()) + ":" +
           kyvtest::U8(MA::NetworkAttr(*rig->m));
  }
  ~DtmfRig() { rig.reset(); }

  // Keys the tones and waits until the manager has shown each of them.
  void Key(const std::string& aKeys) {
    const int before = rig->front.Count("Info: DTMF tone: ");
    keyer->Key(audio_test::SoxKeys(dir, aKeys));
    ASSERT_TRUE(rig->front.PumpUntil(
        [&] { return rig->front.Count("Info: DTMF tone: ") >= before + static_cast<int>(aKeys.size()); }))
        << ::testing::PrintToString(rig->front.lines);
  }
  // Moves the test clock on by aMs in one wait of the manager; returns once
  // a pass has run at the new time.
  void Pause(TTzqTick32 aMs) { ASSERT_TRUE(rig->Step(aMs)); }

  KyvTestTempDir dir;
  TKyvAudioParams audio;
  TKyvSystemParameters system;
  TKyvConfigLinker linker;
  std::shared_ptr<audio_test::KeyQueue> keyer = std::make_shared<audio_test::KeyQueue>();
  std::shared_ptr<TKyvFakeAudioIO> io = std::make_shared<TKyvFakeAudioIO>();
  TKyvServer server;
  std::unique_ptr<FakeRig> rig;
  std::string initial;
};

class MngrDtmfThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_TOOL("sox");
    KYV_REQUIRE_TOOL("multimon-ng");
  }
};

}  // namespace

// The fixture's signal holds the keys it is meant to, as an independent
// decoder hears them.
TEST_F(MngrDtmfThreaded, SoxKeysAreWhatMultimonHears) {
  KyvTestTempDir dir;
  audio_test::Samples s;
  audio_test::Silence(s, 0.1);
  audio_test::Append(s, audio_test::SoxKeys(dir, "9*21#05"));
  EXPECT_EQ(audio_test::Multimon(dir, s), "9*21#05");
}

TEST_F(MngrDtmfThreaded, EveryCommandTheTimeOutAndTheEndOfTheEntry) {
  const std::string commands = "*21:NET:Second;#9:CONNECT:other.example:10001:Third;0:RESET";
  struct Step {
    const char* keys;
    TTzqTick32 pauseAfter;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
    const char* command;  // the command line shown, or "" for none
    const char* pending;  // the reconnect target, or "" for none
  } cases[] = {
      {"network", {{"*21", 0}}, "*21:NETWORK:Second", "main.example:10000:Second"},
      {"the end of the entry decides", {{"9*21", 0}}, "*21:NETWORK:Second", "main.example:10000:Second"},
      {"connect", {{"#9", 0}}, "#9:CONNECT:other.example:10001:Third", "other.example:10001:Third"},
      {"reset ends the entry", {{"*2", 0}, {"0", 0}, {"1", 0}}, "0:RESET", ""},
      {"time-out", {{"*2", 6000}, {"1", 0}}, "", ""},
      {"just inside the time-out", {{"*2", 4000}, {"1", 0}}, "*21:NETWORK:Second", "main.example:10000:Second"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DtmfRig r(commands);
    std::string keyed;
    for (const Step& s : c.steps) {
      r.Key(s.keys);
      keyed += s.keys;
      if (s.pauseAfter > 0) r.Pause(s.pauseAfter);
    }
    r.Pause(130);
    std::vector<std::string> tones, shown;
    for (const std::string& l : r.rig->front.lines) {
      if (l.rfind("Info: DTMF tone: ", 0) == 0) tones.push_back(l.substr(17));
      if (l.rfind("Info: DTMF command: ", 0) == 0) shown.push_back(l.substr(20));
    }
    EXPECT_EQ(tones.size(), keyed.size());
    for (size_t i = 0; i < tones.size() && i < keyed.size(); ++i) EXPECT_EQ(tones[i], std::string(1, keyed[i]));
    if (*c.command == 0) {
      EXPECT_TRUE(shown.empty()) << ::testing::PrintToString(shown);
    } else {
      ASSERT_EQ(shown.size(), 1u) << ::testing::PrintToString(r.rig->front.lines);
      EXPECT_EQ(shown[0].rfind(c.command, 0), 0u) << shown[0];
    }
    // Nothing runs whose end would carry the change out: it is made at once.
    EXPECT_FALSE(MA::DtmfReconnPending(*r.rig->m));
    EXPECT_EQ(r.Target(), *c.pending != 0 ? std::string(c.pending) : r.initial);
  }
}

TEST_F(MngrDtmfThreaded, ExecRunsTheScriptWithTheDigitsAndTheConfiguration) {
  KyvTestTempDir scripts;
  const std::string exec = kyv_test::WriteArgsScript(scripts, "dtmf.sh");
  DtmfRig r("5:EXEC:" + exec + ";7:EXEC:/nonexistent/x");
  r.Key("5");
  const std::vector<std::string> args = kyv_test::ReadArgs(exec);
  EXPECT_EQ(args, (std::vector<std::string>{"2", "[5]", "[/tmp/kyv.ini]"}));
  ASSERT_TRUE(r.rig->front.PumpUntil([&] { return r.rig->front.Has("Info: DTMF exec: "); }));
  EXPECT_TRUE(r.rig->front.Has("Info: DTMF exec: " + exec + " 5 /tmp/kyv.ini"))
      << ::testing::PrintToString(r.rig->front.lines);
  r.Key("7");
  ASSERT_TRUE(r.rig->front.PumpUntil([&] { return r.rig->front.Has("Info: ERROR: DTMF exec: "); }))
      << ::testing::PrintToString(r.rig->front.lines);
  for (const std::string& l : r.rig->front.lines) {
    if (l.rfind("Info: ERROR: DTMF exec: ", 0) == 0) {
      EXPECT_NE(l.find("/nonexistent/x 7 /tmp/kyv.ini"), std::string::npos) << l;
    }
  }
}

// Without the log switches the commands act all the same, silently.
TEST_F(MngrDtmfThreaded, CommandsActWithoutTheirLogLines) {
  DtmfRig r("#9:CONNECT:other.example:10001:Third", false);
  r.keyer->Key(audio_test::SoxKeys(r.dir, "#9"));
  r.rig->front.Pump(1500);  // the two keys last 0.4 s
  r.Pause(130);
  EXPECT_EQ(r.Target(), "other.example:10001:Third") << ::testing::PrintToString(r.rig->front.lines);
  EXPECT_FALSE(r.rig->front.Has("Info: DTMF"));
}

// A TX request ends the entry: its digits and the ones keyed after it do not
// make a command. A network command stops the voice from the server at once
// and leaves the reconnect pending.
TEST_F(MngrDtmfThreaded, TxRequestEndsTheEntryAndANetworkCommandStopsTheVoice) {
  DtmfRig r("*21:NET:Second");
  TKyvManager& m = *r.rig->m;
  MA::SetState(m, MGR_STATE_CONNECTED);
  MA::Proto(m).RxEnable();
  r.Key("*2");
  ASSERT_TRUE(r.rig->Fire([&] { MA::Wake(m, me_Cmd_TxRequest); }));
  ASSERT_EQ(m.State(), MGR_STATE_TX_REQUESTED);
  r.Key("1");
  r.Pause(130);
  EXPECT_FALSE(r.rig->front.Has("Info: DTMF command: "));
  EXPECT_FALSE(MA::DtmfReconnPending(m));
  EXPECT_TRUE(TKyvProtoTestAccess::RxWanted(MA::Proto(m)));

  r.Key("*21");
  r.Pause(130);
  EXPECT_TRUE(r.rig->front.Has("Info: DTMF command: *21:NETWORK:Second"));
  EXPECT_TRUE(MA::DtmfReconnPending(m));
  EXPECT_FALSE(TKyvProtoTestAccess::RxWanted(MA::Proto(m)));
}

// A change keyed under a carrier waits for the carrier's fall (its end
// sound, or the fall itself, carries it out); keyed without one it is made
// at once, since nothing that runs would ever end and make it.
TEST_F(MngrDtmfThreaded, ANetworkCommandWaitsForTheCarrierOnlyWhileThereIsOne) {
  DtmfRig r("*21:NET:Second");
  TKyvManager& m = *r.rig->m;
  MA::SetCarrierEmulation(m, true);
  ASSERT_TRUE(r.rig->Fire([&] { m.CarrierOn(); }));
  ASSERT_TRUE(r.rig->front.PumpUntil([&] { return MA::CarrierDetected(m); }, 5000));
  r.Key("*21");
  r.Pause(130);
  r.Pause(3000);
  EXPECT_TRUE(MA::DtmfReconnPending(m));
  EXPECT_EQ(r.Target(), r.initial);
  EXPECT_FALSE(TKyvProtoTestAccess::RxWanted(MA::Proto(m)));
  m.CarrierOff();
  for (int i = 0; i < 40 && MA::DtmfReconnPending(m); ++i) r.Pause(130);
  EXPECT_FALSE(MA::DtmfReconnPending(m));
  EXPECT_EQ(r.Target(), "main.example:10000:Second");
}
