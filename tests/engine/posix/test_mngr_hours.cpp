// Hour announcements, the informer and external files on the fake clock:
// the manager's wall clock runs with the test clock, the sound reader's
// thread opens the files the manager queues (tiny WAVE files made by sox).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_fileutils.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/audio/audio_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/support/file_test_util.h"
#include "tests/support/kyv_test_script.h"

using namespace kyvmngr;
using kyvtest::U;

namespace {

TDateTime At(int aHour, int aMinute, int aSecond, int aMSec = 0) {
  TDateTime t = 0;
  EXPECT_TRUE(TryEncodeDateTime(2026, 12, 14, aHour, aMinute, aSecond, aMSec, t));
  return t;
}

void MakeWave(const std::string& aPath) {
  int st = 0;
  const std::string out = audio_test::Run("sox -n -r 8000 -c 1 -b 16 " + aPath + " trim 0 0.1 2>&1", st);
  ASSERT_EQ(st, 0) << out;
}

struct HourRig {
  HourRig() {
    system.ExeDir = U(dir.Path());
    SetInformerCfgDefaults(informer);
    informer.InformerEnabled = 0;
    informer.SilenceEnabled = 0;
    hours.IntervalStr = u"15";
    hours.GuardTime = -2;
    hours.ExtKeepEnabled = -1;
    hours.ExtKeepTime = -1;
    linker.System = &system;
    linker.Hours = &hours;
    linker.Informer = &informer;
  }
  ~HourRig() {
    if (rig) rig->Stop();
  }
  void Files(const std::string& aSub, const std::vector<std::string>& aNames) {
    ::mkdir(dir.File(aSub).c_str(), 0755);
    for (const std::string& n : aNames) MakeWave(dir.File(aSub + "/" + n));
  }
  // Builds the manager and starts its sound reader; the wall clock shows
  // aWall at the manager's first pass on it. With aAudio the manager has an
  // audio engine on the fake stream; with aRadio it is in radio mode, with
  // no tone-squelch lead, before that pass.
  void Start(TDateTime aWall, bool aAudio = false, bool aRadio = false) {
    if (aAudio) {
      linker.Audio = &audio;
      rig = std::make_unique<FakeRig>(0, bind, &linker, std::make_shared<TKyvFakeAudioIO>());
    } else {
      rig = std::make_unique<FakeRig>(mf_NO_AUDIO, bind, &linker);
    }
    rig->m->SetCTCSSWakeTime(0);
    if (aRadio) {
      rig->m->SetRadioMode(true);
      ASSERT_TRUE(rig->front.PumpUntil([&] { return rig->m->RadioMode() && rig->env->Waiting(); }));
    }
    MA::Reader(*rig->m).Start();
    rig->env->SetWallClock(aWall - 130.0 / 86400000.0);
    Pause(130);
  }
  // Returns once a pass has run at the new time (the first pass of a new
  // manager may still run as the clock moves).
  void Pause(TTzqTick32 aMs) { ASSERT_TRUE(rig->Step(aMs)); }
  // Changes settings from another thread, then serves the front end until
  // a pass of the manager has taken them in and it waits again.
  void Change(const std::function<void(TKyvManager&)>& aChange) {
    TKyvManager& m = *rig->m;
    ASSERT_TRUE(rig->Fire([&] {
      aChange(m);
      MA::Wake(m, me_Cmd_Play_External_File);  // nothing is queued: only a pass
    }));
    ASSERT_TRUE(rig->front.PumpUntil([&] { return MA::HourIntervalKnown(m) && rig->env->Waiting(); }));
  }
  // Runs the step that follows the drained playback of a sound of aMode on
  // the manager thread, as its sound road would (the short files it starts
  // may be over at once, and the manager thread then ends them); whether it
  // started the script's files, and the sound mode right after it.
  bool ContinueAfter(TKyvSoundMode aMode, TKyvSoundScriptKind aKind, TKyvSoundMode& aAfter) {
    TKyvManager& m = *rig->m;
    FakeEnv& env = *rig->env;
    auto armed = std::make_shared<std::atomic<bool>>(true);
    bool result = false;
    env.SetOnWaitEnd([&m, &result, &aAfter, aMode, aKind, armed] {
      if (!armed->exchange(false)) return;
      MA::SetSoundMode(m, aMode);
      result = MA::ContinueWithScriptSounds(m, aKind);
      aAfter = MA::SoundMode(m);
    });
    env.Interrupt();
    EXPECT_TRUE(rig->front.PumpUntil([&] { return !armed->load() && env.Waiting(); }));
    env.SetOnWaitEnd(nullptr);
    return result;
  }
  // The next file the reader opened, "" when none within aMs; the sound is
  // then ended as the sound road would end it.
  std::string Played(int aMs = 2000) {
    std::u16string name;
    TKyvSoundReader& r = MA::Reader(*rig->m);
    rig->front.PumpUntil([&] { return r.GetOpenedFileName(name); }, aMs);
    if (name.empty()) return "";
    r.ReadStop();
    MA::SetSoundMode(*rig->m, msm_Normal);
    EXPECT_TRUE(rig->front.PumpUntil([&] { return rig->env->Waiting(); }));
    const std::string full = U8(name);
    return full.substr(full.rfind('/') + 1);
  }

  KyvTestTempDir dir;
  TKyvAudioParams audio = FakeAudioParams();
  TKyvSystemParameters system;
  TKyvHoursParameters hours;
  TKyvInformerCfgParams informer;
  TKyvConfigLinker linker;
  // Binds more of the manager's events before its thread starts.
  std::function<void(TKyvManager&)> bind;
  std::unique_ptr<FakeRig> rig;
};

class MngrHoursThreaded : public ::testing::Test {
 protected:
  void SetUp() override { KYV_REQUIRE_TOOL("sox"); }
};

}  // namespace

TEST(MngrHours, FileNames) {
  EXPECT_EQ(U8(TKyvManager::HourFileName(10, 15, false)), "10_15");
  EXPECT_EQ(U8(TKyvManager::HourFileName(10, 15, true)), "10_00");
  EXPECT_EQ(U8(TKyvManager::HourFileName(0, 5, false)), "00_05");
}

// A boundary is announced only by a pass at most 0.2 s after it.
TEST_F(MngrHoursThreaded, AnnouncedInTheWindowAfterTheBoundary) {
  const struct {
    const char* interval;
    bool debug;
    TDateTime start;
    TTzqTick32 advance;
    const char* want;
  } cases[] = {
      {"15", false, At(10, 14, 59), 1100, "10_15.wav"},
      {"15", true, At(10, 14, 59), 1100, "10_00.wav"},
      {"15", false, At(10, 14, 59), 1190, "10_15.wav"},
      {"15", false, At(10, 14, 59), 1210, ""},
      {"15", false, At(10, 14, 59), 5000, ""},
      {"15", false, At(10, 14, 59), 900, ""},
      {"60", false, At(10, 59, 59, 900), 200, "11_00.wav"},
      {"120", false, At(11, 59, 59, 850), 200, "12_00.wav"},
      {"120", false, At(10, 59, 59, 850), 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.interval) + " +" + std::to_string(c.advance));
    HourRig h;
    h.Files("hours", {"10_00.wav", "10_15.wav", "11_00.wav", "12_00.wav"});
    h.hours.hrs_Enabled = true;
    h.hours.Debug = c.debug;
    h.hours.IntervalStr = U(c.interval);
    h.Start(c.start);
    h.Pause(c.advance);
    EXPECT_EQ(h.Played(*c.want ? 2000 : 300), c.want);
    EXPECT_FALSE(h.rig->front.Has("Info: ERROR"));
  }
}

// A reception over the boundary suppresses the announcement for good; the
// next boundary is announced again.
TEST_F(MngrHoursThreaded, BusyOverTheBoundaryIsNotMadeUpLater) {
  HourRig h;
  h.Files("hours", {"11_00.wav", "11_15.wav"});
  h.hours.hrs_Enabled = true;
  h.Start(At(10, 59, 59));
  MA::SetState(*h.rig->m, MGR_STATE_RX);
  h.Pause(1000);  // 11:00:00.000, busy
  h.Pause(5000);
  MA::SetState(*h.rig->m, MGR_STATE_CONNECTED);
  h.Pause(130);  // 11:00:05.130
  EXPECT_EQ(h.Played(300), "");
  h.Pause(894750);  // 11:14:59.880
  h.Pause(130);     // 11:15:00.010
  EXPECT_EQ(h.Played(), "11_15.wav");
}

// The informer does not start in the guard time before an announcement; its
// timer starts again all the same.
TEST_F(MngrHoursThreaded, InformerKeepsOutOfTheGuardTime) {
  for (bool inGuard : {false, true}) {
    SCOPED_TRACE(inGuard);
    HourRig h;
    h.Files("hours", {"11_00.wav"});
    h.Files("informer", {"news.wav"});
    h.hours.hrs_Enabled = true;
    h.hours.IntervalStr = u"60";
    h.informer.InformerEnabled = 1;
    h.informer.InformerInterval = 1020;  // 17 minutes
    // Due at 10:57:00, or at 10:58:30, 90 s before 11:00.
    h.Start(inGuard ? At(10, 41, 30) : At(10, 40, 0));
    const TTzqTick32 created = MA::InformerLast(*h.rig->m);
    h.Pause(1020000 - 130);
    EXPECT_EQ(h.Played(inGuard ? 300 : 2000), inGuard ? "" : "news.wav");
    EXPECT_EQ(MA::InformerLast(*h.rig->m), created + 1020000);
  }
}

TEST_F(MngrHoursThreaded, InformerOrderWithoutRepeats) {
  const struct {
    const char* name;
    std::vector<std::string> files;
    int mode;  // 0 sequence, 1 random
    int picks;
  } cases[] = {
      {"one file every time", {"a.wav"}, 1, 4},
      {"sequence", {"a.wav", "b.wav", "c.wav", "d.wav"}, 0, 9},
      {"random with three files is the sequence", {"a.wav", "b.wav", "c.wav"}, 1, 7},
      {"random with four files", {"a.wav", "b.wav", "c.wav", "d.wav"}, 1, 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HourRig h;
    h.Files("informer", c.files);
    h.informer.InformerEnabled = 1;
    h.informer.InformerInterval = 20;
    h.informer.Mode = c.mode;
    h.Start(At(9, 0, 0));
    std::vector<std::u16string> listed;
    ListFilesByMask(U(h.dir.File("informer")), AllFilesMask, faArchive, listed);
    ASSERT_EQ(listed.size(), c.files.size());
    std::vector<std::string> order;
    for (const auto& f : listed) order.push_back(U8(f).substr(U8(f).rfind('/') + 1));
    std::vector<std::string> played;
    for (int i = 0; i < c.picks; ++i) {
      h.Pause(20000);
      played.push_back(h.Played());
      ASSERT_FALSE(played.back().empty()) << i;
    }
    if (c.files.size() == 1) {
      EXPECT_EQ(played, std::vector<std::string>(c.picks, "a.wav"));
    } else if (c.mode == 0 || c.files.size() <= 3) {
      for (int i = 0; i < c.picks; ++i) EXPECT_EQ(played[i], order[i % order.size()]) << i;
    } else {
      for (int i = 1; i < c.picks; ++i) EXPECT_NE(played[i], played[i - 1]) << i;
      for (const std::string& f : c.files) EXPECT_NE(std::count(played.begin(), played.end(), f), 0) << f;
    }
  }
}

// The hour's script gets the time; its files follow the ordinary one. A
// switched-on script without a name is reported once, not every hour.
TEST_F(MngrHoursThreaded, HourScriptStartsWithTheAnnouncement) {
  KyvTestTempDir scripts;
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    HourRig h;
    h.Files("hours", {"10_15.wav", "10_30.wav"});
    ::mkdir(h.dir.File("tmp").c_str(), 0700);
    const std::string script = kyv_test::WriteArgsScript(scripts, "hours.sh");
    h.system.TempDir = u"tmp";
    h.hours.hrs_Enabled = true;
    h.hours.ExtEnabled = true;
    h.hours.ExtScript = named ? U(script) : u"";
    h.Start(At(10, 14, 59));
    MA::Executor(*h.rig->m).Start();
    h.Pause(1100);
    EXPECT_EQ(h.Played(), "10_15.wav");
    h.Pause(900000);
    EXPECT_EQ(h.Played(), "10_30.wav");
    if (named) {
      const std::vector<std::string> args = kyv_test::ReadArgs(script);
      ASSERT_EQ(args.size(), 7u) << ::testing::PrintToString(args);
      EXPECT_EQ(args[3], "[/tmp/kyv.ini]");
      EXPECT_EQ(args[5], "[HOURS]");
      EXPECT_TRUE(args[6] == "[10_15]" || args[6] == "[10_30]") << args[6];
    } else {
      h.Pause(130);
      EXPECT_EQ(h.rig->front.Count("Info: ERROR: HOURS EXEC: no script is set"), 1)
          << ::testing::PrintToString(h.rig->front.lines);
    }
  }
}

// Queued external files play on request, but not while the manager is busy.
TEST_F(MngrHoursThreaded, ExternalFilesPlayOnRequestWhenIdle) {
  HourRig h;
  h.Files("ext", {"x.wav"});
  h.Start(At(9, 0, 0));
  TKyvSoundReader& r = MA::Reader(*h.rig->m);
  MA::SetState(*h.rig->m, MGR_STATE_RX);
  r.RegisterFileToRead(U(h.dir.File("ext/x.wav")));
  ASSERT_TRUE(h.rig->Fire([&] { MA::Wake(*h.rig->m, me_Cmd_Play_External_File); }));
  EXPECT_EQ(h.Played(300), "");
  EXPECT_EQ(MA::SoundMode(*h.rig->m), msm_Normal);
  MA::SetState(*h.rig->m, MGR_STATE_CONNECTED);
  // Without a sound card the short file may be over as soon as it started:
  // that the reader opened it shows the start.
  ASSERT_TRUE(h.rig->Fire([&] { MA::Wake(*h.rig->m, me_Cmd_Play_External_File); }));
  EXPECT_EQ(h.Played(), "x.wav");
}

// A start that the reader reports for a sound that another has since taken
// the place of (it comes late) is not the start of the sound that plays: no
// start line, which would wait for an end that never comes, and the line is
// not keyed for it.
TEST_F(MngrHoursThreaded, LateStartOfAReplacedSoundIsNeitherReportedNorKeyed) {
  const struct {
    const char* name;
    TKyvSoundMode playing;
    bool file;               // the late start is a file's, else that of
    TKyvControlSound sound;  // this control sound
  } cases[] = {
      {"a control sound's start while an hour plays", msm_Hour, false, csnd_Courtesy},
      {"a file's start while the connect sound plays", msm_Conn, true, csnd_Courtesy},
      // (the courtesy sound is the one a manager that played none asks for)
      {"the reject sound's start while the courtesy sound plays", msm_Service, false, csnd_Reject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HourRig h;
    std::vector<std::string> starts;
    h.bind = [&starts](TKyvManager& m) {
      m.OnServiceSoundStart = [&starts](TKyvControlSound) { starts.push_back("service"); };
      m.OnExternalSoundStart = [&starts] { starts.push_back("external"); };
    };
    h.Start(At(9, 0, 0));
    TKyvManager& m = *h.rig->m;
    ASSERT_TRUE(h.rig->Fire([&] {
      MA::SetSoundMode(m, c.playing);
      if (c.file)
        MA::Wake(m, me_Evn_Reader_File);
      else
        MA::ReaderStarted(m, c.sound);
    }));
    EXPECT_TRUE(starts.empty()) << ::testing::PrintToString(starts);
    EXPECT_FALSE(m.PttStatus());
    MA::SetSoundMode(m, msm_Normal);
  }
}

// Once the ordinary hour has played, the files its script named follow in
// their order; without the script's lines the hour ends as it is. (The
// drained playback of the hour calls this step; here it is called once the
// script has surely written its lines.)
TEST_F(MngrHoursThreaded, ScriptNamedFilesFollowTheHour) {
  KyvTestTempDir scripts;
  const std::string script = kyv_test::WriteScript(scripts, "names.sh", "printf '12\\noclock\\n' > \"$2\"\n");
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled);
    HourRig h;
    h.Files("hours", {"12.wav", "oclock.wav"});
    ::mkdir(h.dir.File("tmp").c_str(), 0700);
    h.system.TempDir = u"tmp";
    h.hours.hrs_Enabled = true;
    h.hours.ExtEnabled = enabled;
    h.hours.ExtScript = U(script);
    h.Start(At(10, 14, 0));
    TKyvManager& m = *h.rig->m;
    MA::Executor(m).Start();
    ASSERT_TRUE(h.rig->front.PumpUntil([&] { return h.rig->env->Waiting(); }));
    EXPECT_EQ(U8(MA::SoundScripts(m).Start(kssk_Hours, u"10_15")), "");
    if (enabled) {
      ASSERT_TRUE(h.rig->front.PumpUntil([&] { return MA::SoundScripts(m).OutputReady(); }));
    }
    TKyvSoundMode after = msm_Normal;
    EXPECT_EQ(h.ContinueAfter(msm_Hour, kssk_Hours, after), enabled);
    if (!enabled) {
      MA::SetSoundMode(m, msm_Normal);
      continue;
    }
    EXPECT_EQ(after, msm_HourExt);
    std::vector<std::string> opened;
    std::u16string name;
    h.rig->front.PumpUntil(
        [&] {
          while (MA::Reader(m).GetOpenedFileName(name)) opened.push_back(U8(name).substr(U8(name).rfind('/') + 1));
          return opened.size() >= 2;
        },
        3000);
    EXPECT_EQ(opened, (std::vector<std::string>{"12.wav", "oclock.wav"}));
    MA::Reader(m).ReadStop();
    MA::SetSoundMode(m, msm_Normal);
  }
}

// Silence on the channel starts the informer; a reception or transmission
// with at least the silence time of sound breaks the silence, a shorter one
// does not.
TEST_F(MngrHoursThreaded, LongEnoughActivityBreaksTheInformersSilence) {
  enum Kind { kRx, kTx, kTxAborted };
  const struct {
    const char* name;
    Kind kind;
    TTzqTick32 sound;  // ms of sound in the statistic
    bool breaks;
  } cases[] = {
      {"reception reaching the silence time", kRx, 2000, true},
      {"short reception", kRx, 1960, false},
      {"transmission reaching the silence time", kTx, 2000, true},
      {"short transmission", kTx, 1960, false},
      {"transmission the server cut off", kTxAborted, 2400, true},
      {"short transmission the server cut off", kTxAborted, 40, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HourRig h;
    h.Files("informer", {"news.wav"});
    h.informer.SilenceEnabled = 1;
    h.informer.SilenceInterval = 20;  // s
    h.informer.SilenceTime = 2000;    // ms
    h.Start(At(9, 0, 0));
    TKyvManager& m = *h.rig->m;
    MA::SetState(m, MGR_STATE_CONNECTED);
    h.Pause(15000);
    ASSERT_EQ(h.Played(100), "");
    TKyvProtocolStatistic st;
    st.TotalTicks = c.sound + 500;
    st.SoundTicks = c.sound;
    // The activity ends 15.13 s after the silence began.
    if (c.kind == kRx) {
      TKyvClientRec talker;
      talker.cr_ClientID = "7";
      ASSERT_TRUE(MA::Flat(m).AddRxStart(&talker));
      ASSERT_TRUE(MA::Flat(m).AddRxStop(st.TotalTicks, st.SoundTicks, 0, 0));
      ASSERT_TRUE(h.rig->Fire([&] { MA::Wake(m, me_Evn_Proto_Queue); }));
    } else {
      MA::SetState(m, c.kind == kTx ? MGR_STATE_TX_WAITS_FULL_FRAME : MGR_STATE_TX);
      TKyvProtoTestAccess::SetLastRunStat(MA::Proto(m), st);
      ASSERT_TRUE(h.rig->Fire(
          [&] { MA::Wake(m, c.kind == kTx ? me_Evn_Proto_TxDataEnded : me_Evn_Proto_TxAbortedByServer); }));
    }
    ASSERT_EQ(m.State(), MGR_STATE_CONNECTED);
    // 20 s after the start of the silence.
    h.Pause(4870);
    EXPECT_EQ(h.Played(c.breaks ? 300 : 2000), c.breaks ? "" : "news.wav");
    if (c.breaks) {
      // 20 s after the activity.
      h.Pause(15130);
      EXPECT_EQ(h.Played(), "news.wav");
    }
  }
}

// In radio mode the tone-squelch lead goes before the spoken time: the hour
// clock runs ahead by the lead as the audio engine plays it (whole blocks:
// 300 ms are 8 blocks, 320 ms). Without radio mode or without a lead the
// clock is the plain one.
TEST_F(MngrHoursThreaded, RadioModeAnnouncesAheadByTheWakeLead) {
  const struct {
    bool radio;
    int32_t lead;
    TTzqTick32 advance;  // from 10:14:59.000
    const char* want;
  } cases[] = {
      {true, 300, 700, "10_15.wav"},  // 10:14:59.700 + 320 ms = 10:15:00.020
      {true, 300, 870, "10_15.wav"},  // + 320 ms = 10:15:00.190
      {true, 300, 890, ""},           // + 320 ms = 10:15:00.210: too late
      {true, 300, 1000, ""},
      {true, 300, 660, ""},           // + 320 ms = 10:14:59.980: not yet
      {true, 0, 1000, "10_15.wav"},
      {true, 0, 700, ""},
      {false, 300, 1000, "10_15.wav"},
      {false, 300, 700, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.radio) + " lead " + std::to_string(c.lead) + " +" + std::to_string(c.advance));
    HourRig h;
    h.Files("hours", {"10_15.wav"});
    h.hours.hrs_Enabled = true;
    h.Start(At(10, 14, 58), c.radio, c.radio);
    h.Change([&](TKyvManager& m) { m.SetCTCSSWakeTime(c.lead); });
    h.Pause(1000);  // 10:14:59.000
    h.Pause(c.advance);
    EXPECT_EQ(h.Played(*c.want ? 2000 : 300), c.want);
  }
}

// The hour settings changed while the manager runs hold from its next pass:
// the current interval is worked out anew (even while it is busy), and the
// next boundary follows the new settings.
TEST_F(MngrHoursThreaded, HourSettingsChangedWhileRunningHoldFromTheNextPass) {
  const struct {
    const char* name;
    bool enabledAtStart;
    const char* interval;
    bool radio;
    std::function<void(TKyvManager&)> change;
    int32_t intervalAfter;  // the current interval after the change's pass
    // Passes from 10:05:00, and what each one announces.
    std::vector<std::pair<TTzqTick32, const char*>> passes;
  } cases[] = {
      {"an hour becomes a quarter", true, "60", false, [](TKyvManager& m) { m.SetHourInterval(15); }, 40,
       {{599900, ""}, {200, "10_15.wav"}}},
      {"a quarter becomes an hour", true, "15", false, [](TKyvManager& m) { m.SetHourInterval(60); }, 10,
       {{600100, ""}, {2700000, "11_00.wav"}}},
      {"the clock a minute behind", true, "15", false, [](TKyvManager& m) { m.SetHourCorrection(60000); }, 40,
       {{600100, ""}, {60000, "10_15.wav"}}},
      {"switched on", false, "15", false, [](TKyvManager& m) { m.SetHourEnabled(true); }, 40,
       {{600100, "10_15.wav"}}},
      {"switched off", true, "15", false, [](TKyvManager& m) { m.SetHourEnabled(false); }, 40,
       {{600100, ""}, {900000, ""}}},
      {"a longer wake lead", true, "15", true, [](TKyvManager& m) { m.SetCTCSSWakeTime(1000); }, 40,
       {{599100, "10_15.wav"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HourRig h;
    h.Files("hours", {"10_15.wav", "11_00.wav"});
    h.hours.hrs_Enabled = c.enabledAtStart;
    h.hours.IntervalStr = U(c.interval);
    h.Start(At(10, 4, 0), c.radio, c.radio);
    TKyvManager& m = *h.rig->m;
    h.Pause(60000);  // 10:05:00
    MA::SetState(m, MGR_STATE_RX);
    h.Change(c.change);
    EXPECT_EQ(MA::HourCurrInterval(m), c.intervalAfter);
    MA::SetState(m, MGR_STATE_CONNECTED);
    for (const auto& [advance, want] : c.passes) {
      SCOPED_TRACE(advance);
      h.Pause(advance);
      EXPECT_EQ(h.Played(*want ? 2000 : 300), want);
    }
  }
}

// A carrier confirmed in the same pass as the hour's boundary cancels the
// announcement; without it the same pass announces. (Sound-card use: the
// emulated carrier is confirmed at the first level reading.)
TEST_F(MngrHoursThreaded, CarrierInTheSamePassCancelsTheAnnouncement) {
  for (bool carrier : {false, true}) {
    SCOPED_TRACE(carrier);
    HourRig h;
    h.Files("hours", {"10_15.wav"});
    h.hours.hrs_Enabled = true;
    std::atomic<int> carrierOn{0};
    h.bind = [&](TKyvManager& m) { m.OnCarrierOn = [&] { ++carrierOn; }; };
    h.Start(At(10, 14, 59), true);
    TKyvManager& m = *h.rig->m;
    MA::SetCarrierEmulation(m, true);
    FakeEnv& env = *h.rig->env;
    // The carrier rises, and a level reading is there, as the wait over the
    // boundary ends: both reach the pass that sees the boundary.
    const TTzqTick32 boundary = env.Ticks() + 1100;
    auto armed = std::make_shared<std::atomic<bool>>(carrier);
    env.SetOnWaitEnd([&m, &env, armed, boundary] {
      if (env.Ticks() - boundary > 0x7fffffffu || !armed->exchange(false)) return;
      m.CarrierOn();
      MA::Wake(m, me_Evn_Audio_CaptMax);
    });
    h.Pause(1100);  // 10:15:00.100
    EXPECT_EQ(h.Played(carrier ? 300 : 2000), carrier ? "" : "10_15.wav");
    env.SetOnWaitEnd(nullptr);
    h.rig->front.Pump(50);
    EXPECT_EQ(carrierOn.load(), carrier ? 1 : 0);
  }
}

// The informer's script starts with the informer announcement (no extra
// argument); the files it names, from its own directory, follow the
// announcement in their order. (As for the hour, the step that follows the
// drained announcement is called once the script has surely written its
// lines: without a sound card the short announcement is over at once.)
TEST_F(MngrHoursThreaded, InformerScriptStartsWithTheAnnouncementAndItsFilesFollow) {
  KyvTestTempDir scripts;
  const std::string script = kyv_test::WriteScript(
      scripts, "inf.sh", "printf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.args\"\nprintf 'b\\na\\n' > \"$2\"\n");
  HourRig h;
  h.Files("informer", {"news.wav"});
  h.Files("extinf", {"a.wav", "b.wav"});
  ::mkdir(h.dir.File("tmp").c_str(), 0700);
  h.system.TempDir = u"tmp";
  h.informer.InformerEnabled = 1;
  h.informer.InformerInterval = 20;
  h.informer.ExtEnabled = 1;
  h.informer.ExtScript = U(script);
  h.informer.ExtDir = u"extinf";
  h.Start(At(9, 0, 0));
  TKyvManager& m = *h.rig->m;
  MA::Executor(m).Start();
  h.Pause(20000);
  EXPECT_EQ(h.Played(), "news.wav");
  ASSERT_TRUE(kyv_test::WaitForFile(script + ".args"));
  const std::vector<std::string> args = kyv_test::ReadLines(script + ".args");
  ASSERT_EQ(args.size(), 6u) << ::testing::PrintToString(args);
  EXPECT_EQ(args[0], "5");
  EXPECT_EQ(args[5], "INFORMER");
  ASSERT_TRUE(h.rig->front.PumpUntil([&] { return !MA::Executor(m).Busy(); }));

  EXPECT_EQ(U8(MA::SoundScripts(m).Start(kssk_Informer)), "");
  ASSERT_TRUE(h.rig->front.PumpUntil([&] { return MA::SoundScripts(m).OutputReady(); }));
  TKyvSoundMode after = msm_Normal;
  ASSERT_TRUE(h.ContinueAfter(msm_Annon, kssk_Informer, after));
  EXPECT_EQ(after, msm_AnnonExt);
  std::vector<std::string> opened;
  std::u16string name;
  h.rig->front.PumpUntil(
      [&] {
        while (MA::Reader(m).GetOpenedFileName(name)) opened.push_back(U8(name));
        return opened.size() >= 2;
      },
      3000);
  EXPECT_EQ(opened, (std::vector<std::string>{h.dir.File("extinf/b.wav"), h.dir.File("extinf/a.wav")}));
  MA::Reader(m).ReadStop();
  MA::SetSoundMode(m, msm_Normal);
  EXPECT_TRUE(filetest::Entries(h.dir.File("tmp")).empty());
}
