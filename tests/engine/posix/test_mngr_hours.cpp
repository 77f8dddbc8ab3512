// Hour announcements, the informer and external files on the fake clock:
// the manager's wall clock runs with the test clock, the sound reader's
// thread opens the files the manager queues (tiny WAVE files made by sox).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_fileutils.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/audio/audio_test_util.h"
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
  // aWall at the manager's first pass on it.
  void Start(TDateTime aWall) {
    rig = std::make_unique<FakeRig>(mf_NO_AUDIO, nullptr, &linker);
    MA::Reader(*rig->m).Start();
    rig->env->SetWallClock(aWall - 130.0 / 86400000.0);
    Pause(130);
  }
  // Returns once a pass has run at the new time (the first pass of a new
  // manager may still run as the clock moves).
  void Pause(TTzqTick32 aMs) { ASSERT_TRUE(rig->Step(aMs)); }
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
  TKyvSystemParameters system;
  TKyvHoursParameters hours;
  TKyvInformerCfgParams informer;
  TKyvConfigLinker linker;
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

// Once the ordinary hour has played, the files its script named follow in
// their order; without the script's lines the hour ends as it is. (The
// drained playback of the hour calls this step; here it is called while the
// manager idles, so that the script has surely written its lines.)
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
    MA::SetSoundMode(m, msm_Hour);
    EXPECT_EQ(MA::ContinueWithScriptSounds(m, kssk_Hours), enabled);
    if (!enabled) {
      MA::SetSoundMode(m, msm_Normal);
      continue;
    }
    EXPECT_EQ(MA::SoundMode(m), msm_HourExt);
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
