// The recorder against its real thread: files checked by sox's soxi, by
// their 44 header bytes and by their samples, scripts run for real.
#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "audio/tzq_kyv_sound_writer.h"
#include "tests/audio/recorder_test_util.h"
#include "tests/audio/audio_test_util.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::A;
using kyvtest::U;
using recorder_test::ExpectedHeader;
using recorder_test::FixedTime;

// The samples fed to the recorder: a ramp that never repeats within a file,
// so that any lost, doubled or shifted block shows.
int16_t SampleAt(int64_t aIndex) { return static_cast<int16_t>(aIndex % 30011 - 15000); }

struct SoxInfo {
  long long samples = -1, rate = -1, channels = -1, bits = -1;
};

SoxInfo Soxi(const std::string& aPath) {
  int st = 0;
  const std::string q = "'" + aPath + "'";
  const std::string out =
      audio_test::Run("soxi -s " + q + " && soxi -r " + q + " && soxi -c " + q + " && soxi -b " + q, st);
  SoxInfo i;
  if (st != 0) return i;
  std::sscanf(out.c_str(), "%lld %lld %lld %lld", &i.samples, &i.rate, &i.channels, &i.bits);
  return i;
}

// The file's samples after its header, checked against the header and sox.
std::string CheckedData(const std::string& aPath) {
  const std::string bytes = audio_test::ReadFile(aPath);
  if (bytes.size() < 44) {
    ADD_FAILURE() << aPath << " has no header";
    return std::string();
  }
  const uint32_t data = static_cast<uint32_t>(bytes.size() - 44);
  EXPECT_EQ(bytes.substr(0, 44), ExpectedHeader(data)) << aPath;
  const SoxInfo i = Soxi(aPath);
  EXPECT_EQ(i.samples, data / 2) << aPath;
  EXPECT_EQ(i.rate, 8000) << aPath;
  EXPECT_EQ(i.channels, 1) << aPath;
  EXPECT_EQ(i.bits, 16) << aPath;
  return bytes.substr(44);
}

// The first aCount bytes that Feeder writes.
std::string FedBytes(int64_t aFirstSample, int64_t aSamples) {
  std::string b;
  b.reserve(static_cast<size_t>(aSamples * 2));
  for (int64_t n = aFirstSample; n < aFirstSample + aSamples; ++n) {
    const auto u = static_cast<uint16_t>(SampleAt(n));
    b += static_cast<char>(u & 0xFF);
    b += static_cast<char>(u >> 8);
  }
  return b;
}

// Feeds 40 ms blocks, as the protocol thread does.
class Feeder {
 public:
  explicit Feeder(TKyvProtoSoundWriter& aWriter) : f_W(aWriter) {}
  void Seconds(double aSeconds) {
    const int blocks = static_cast<int>(aSeconds * 25 + 0.5);
    int16_t block[320];
    for (int b = 0; b < blocks; ++b) {
      for (int i = 0; i < 320; ++i) block[i] = SampleAt(f_Next++);
      f_W.DataWrite(block, sizeof block);
    }
  }
  int64_t Fed() const { return f_Next; }

 private:
  TKyvProtoSoundWriter& f_W;
  int64_t f_Next = 0;
};

// One recorder with its events collected; the recordings go under Root.
class Rig {
 public:
  explicit Rig(TKyvWriterCfgParams aCfg = Cfg(), const std::string& aRoot = std::string(),
               bool aFixedClock = false)
      : f_Root(aRoot.empty() ? f_Dir.Path() : aRoot) {
    system.ExeDir = U(f_Root);
    w = std::make_unique<TKyvSoundWriter>(&aCfg, &system);
    w->SetOnRecorded([this](const std::u16string& n) { Add(recorded, A(n)); });
    w->SetOnError([this](const std::u16string& t) { Add(errors, A(t)); });
    w->SetOnExec([this](const std::u16string& t) { Add(execs, A(t)); });
    if (aFixedClock) w->SetClock(&FixedTime);
    w->Start();
  }
  ~Rig() { Stop(); }

  static TKyvWriterCfgParams Cfg() {
    TKyvWriterCfgParams c;
    c.wrc_Enabled = true;
    c.wrc_Directory = u"rec";
    c.wrc_SubdirMode = kwsm_NONE;
    c.wrc_FileNameFormat = kwff_LONG;
    c.wrc_Direction = krd_BOTH;
    c.wrc_MaxRecordTime = 3600;
    return c;
  }

  const std::string& Root() const { return f_Root; }
  std::string RecDir() const { return f_Root + "/rec"; }
  const KyvTestTempDir& Dir() const { return f_Dir; }

  void Open(bool aServer, const std::u16string& aCallsign = u"N0CALL") {
    w->OpenWrite(aServer, u"145.500", u"Utopia", u"Old Town", aCallsign, u"");
  }
  bool WaitRecorded(size_t aCount, int aTimeoutMs = 20000) {
    for (int i = 0; i < aTimeoutMs / 5; ++i) {
      if (Get(recorded).size() >= aCount) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  bool WaitStatus(TKyvSoundWriterStatus aStatus, int aTimeoutMs = 20000) {
    for (int i = 0; i < aTimeoutMs / 5; ++i) {
      if (w->Status() == aStatus) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void Stop() {
    if (!w) return;
    w->ForceAbortThread();
    w->WaitFor();
  }

  std::vector<std::string> Get(const std::vector<std::string>& aList) {
    std::lock_guard<std::mutex> l(f_M);
    return aList;
  }
  std::vector<std::string> Recorded() { return Get(recorded); }
  std::vector<std::string> Errors() { return Get(errors); }
  std::vector<std::string> Execs() { return Get(execs); }

  TKyvSystemParameters system;
  std::unique_ptr<TKyvSoundWriter> w;
  std::vector<std::string> recorded, errors, execs;

 private:
  void Add(std::vector<std::string>& aList, const std::string& aText) {
    std::lock_guard<std::mutex> l(f_M);
    aList.push_back(aText);
  }
  KyvTestTempDir f_Dir;
  std::string f_Root;
  std::mutex f_M;
};

using RecorderThreaded = ::testing::Test;

// A script that leaves its arguments in args/<recording's file name>.
std::string WriteRecordScript(const Rig& aRig) {
  ::mkdir((aRig.Root() + "/args").c_str(), 0755);
  return kyv_test::WriteScript(aRig.Dir(), "after.sh",
                               "out=\"$(dirname \"$0\")/args/$(basename \"$1\")\"\n"
                               "{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                               "mv \"$out.tmp\" \"$out\"\n");
}

std::vector<std::string> ScriptArgs(const Rig& aRig, const std::string& aRecording) {
  const std::string out = aRig.Root() + "/args/" + std::filesystem::path(aRecording).filename().string();
  if (!kyv_test::WaitForFile(out)) return {};
  return kyv_test::ReadLines(out);
}

TEST_F(RecorderThreaded, SplitsAtTheMaximumRecordTimeAndRunsTheScriptForEachFile) {
  KYV_REQUIRE_TOOL("soxi");
  TKyvWriterCfgParams cfg = Rig::Cfg();
  cfg.wrc_MaxRecordTime = 60;
  cfg.wrc_Script = u"after.sh";  // relative: under the program directory
  Rig rig(cfg, std::string(), true);
  WriteRecordScript(rig);
  rig.w->SetClientID("C1");
  rig.Open(false);
  Feeder feed(*rig.w);
  feed.Seconds(150);
  rig.w->CloseWrite();
  ASSERT_TRUE(rig.WaitRecorded(3));
  const auto files = rig.Recorded();
  ASSERT_EQ(files.size(), 3u);
  // All three start in the same (fixed) millisecond: none replaces another.
  const std::string dir = rig.RecDir() + "/";
  EXPECT_EQ(files[0], dir + "20240131235959123R.wav");
  EXPECT_EQ(files[1], dir + "20240131235959123R_1.wav");
  EXPECT_EQ(files[2], dir + "20240131235959123R_2.wav");

  const int64_t lengths[] = {60 * 8000, 60 * 8000, 30 * 8000};
  int64_t first = 0;
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(files[i]);
    const std::string data = CheckedData(files[i]);
    EXPECT_EQ(static_cast<int64_t>(data.size()), lengths[i] * 2);
    EXPECT_TRUE(data == FedBytes(first, lengths[i])) << "samples lost or moved";
    first += lengths[i];
    EXPECT_EQ(ScriptArgs(rig, files[i]),
              (std::vector<std::string>{"9", "[" + files[i] + "]", "[R]", "[145.500]", "[ ]", "[N0CALL]",
                                        "[Old Town]", "[Utopia]", "[C1]",
                                        "[" + std::to_string(lengths[i] / 8) + "]"}));
  }
  EXPECT_TRUE(rig.Errors().empty()) << rig.Errors()[0];
  const auto execs = rig.Execs();
  ASSERT_EQ(execs.size(), 3u);
  // Shown with the empty description as "" and the blank city quoted; the
  // length stays bare.
  EXPECT_EQ(execs[0], rig.Root() + "/after.sh " + files[0] + " R 145.500 \"\" N0CALL \"Old Town\" Utopia C1 60000");
}

TEST_F(RecorderThreaded, NamesAndDatedDirectories) {
  const struct {
    TKyvWriterSubdirMode mode;
    TKyvWriterFileNameFormat format;
    bool server;
    const char* path;
  } cases[] = {
      {kwsm_NONE, kwff_LONG, false, "rec/20240131235959123R.wav"},
      {kwsm_YYYY_MM_DD, kwff_SHORT, true, "rec/2024/01/31/20240131235959S.wav"},
      {kwsm_YYYYMM_DD, kwff_LONG, true, "rec/202401/31/20240131235959123S.wav"},
      {kwsm_YYYYMMDD, kwff_SHORT, false, "rec/20240131/20240131235959R.wav"},
      {kwsm_YYYY_MMDD, kwff_SHORT, false, "rec/2024/0131/20240131235959R.wav"},
  };
  for (const auto& c : cases) {
    TKyvWriterCfgParams cfg = Rig::Cfg();
    cfg.wrc_SubdirMode = c.mode;
    cfg.wrc_FileNameFormat = c.format;
    Rig rig(cfg, std::string(), true);
    rig.Open(c.server);
    rig.w->CloseWrite();
    ASSERT_TRUE(rig.WaitRecorded(1)) << c.path;
    EXPECT_EQ(rig.Recorded()[0], rig.Root() + "/" + c.path);
  }
}

// Short names repeat within a second: a second recording of the same second
// gets a counted name instead of overwriting the first.
TEST_F(RecorderThreaded, RecordingsOfOneSecondNeverOverwriteEachOther) {
  TKyvWriterCfgParams cfg = Rig::Cfg();
  cfg.wrc_FileNameFormat = kwff_SHORT;
  Rig rig(cfg, std::string(), true);
  Feeder feed(*rig.w);
  for (int i = 0; i < 3; ++i) {
    rig.Open(i % 2 == 1);
    feed.Seconds(0.2 * (i + 1));
    rig.w->CloseWrite();
  }
  ASSERT_TRUE(rig.WaitRecorded(3));
  const std::string dir = rig.RecDir() + "/";
  EXPECT_EQ(rig.Recorded(), (std::vector<std::string>{dir + "20240131235959R.wav", dir + "20240131235959S.wav",
                                                      dir + "20240131235959R_1.wav"}));
  EXPECT_EQ(audio_test::ReadFile(dir + "20240131235959R.wav").size(), 44u + 2 * 1600);
  EXPECT_EQ(audio_test::ReadFile(dir + "20240131235959R_1.wav").size(), 44u + 2 * 4800);
}

TEST_F(RecorderThreaded, DirectionAdmitsOnlyItsAudio) {
  const struct {
    TKyvRecorderDirection direction;
    bool server;
    bool recorded;
  } cases[] = {
      {krd_BOTH, false, true},   {krd_BOTH, true, true},     {krd_SERVER, true, true},
      {krd_SERVER, false, false}, {krd_RADIO, false, true}, {krd_RADIO, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.direction) + (c.server ? " server" : " radio"));
    TKyvWriterCfgParams cfg = Rig::Cfg();
    cfg.wrc_Direction = c.direction;
    Rig rig(cfg);
    rig.Open(c.server);
    Feeder(*rig.w).Seconds(0.4);
    rig.w->CloseWrite();
    rig.Open(!c.server);  // the other direction's recording ends the run
    rig.Stop();
    const auto files = rig.Recorded();
    const bool otherAdmitted = c.direction == krd_BOTH || (c.direction == krd_SERVER) == !c.server;
    ASSERT_EQ(files.size(), (c.recorded ? 1u : 0u) + (otherAdmitted ? 1u : 0u));
    if (c.recorded) {
      EXPECT_EQ(files[0].substr(files[0].size() - 5), c.server ? "S.wav" : "R.wav");
      EXPECT_EQ(audio_test::ReadFile(files[0]).size(), 44u + 2 * 3200);
    }
  }
}

// Switching the recorder off ends the file; switching it on again during the
// same transmission opens a new one with the details of the last open.
TEST_F(RecorderThreaded, EnabledSwitchEndsAndResumesTheRecording) {
  TKyvWriterCfgParams cfg = Rig::Cfg();
  cfg.wrc_Direction = krd_RADIO;
  Rig rig(cfg);
  WriteRecordScript(rig);
  rig.w->SetScript(u"after.sh");
  rig.w->SetClientID("ID7");
  rig.w->OpenWrite(true, u"B", u"C", u"D", u"E", u"F");  // not admitted, yet remembered
  Feeder feed(*rig.w);
  feed.Seconds(0.4);
  rig.w->SetEnabled(false);
  rig.w->SetEnabled(true);  // server audio again, direction not asked
  feed.Seconds(0.8);
  rig.w->SetEnabled(false);
  feed.Seconds(0.4);  // dropped while off
  rig.w->SetEnabled(false);
  ASSERT_TRUE(rig.WaitRecorded(1));
  rig.Stop();
  const auto files = rig.Recorded();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(CheckedData(files[0]), FedBytes(3200, 6400));
  EXPECT_EQ(ScriptArgs(rig, files[0]),
            (std::vector<std::string>{"9", "[" + files[0] + "]", "[S]", "[B]", "[F]", "[E]", "[D]", "[C]", "[ID7]",
                                      "[800]"}));
}

TEST_F(RecorderThreaded, OpensClosesAndDataLengths) {
  Rig rig;
  rig.w->CloseWrite();  // nothing open: nothing happens
  int16_t big[2000];
  for (int i = 0; i < 2000; ++i) big[i] = SampleAt(i);
  rig.Open(false);
  rig.w->DataWrite(big, 0);
  rig.w->DataWrite(big, -5);
  rig.w->DataWrite(big, sizeof big);  // 4000 bytes: more than a record holds
  rig.Open(true);                      // a second open ends the first file
  rig.w->DataWrite(big, 640);
  rig.w->CloseWrite();
  rig.w->CloseWrite();
  ASSERT_TRUE(rig.WaitRecorded(2));
  rig.Stop();
  const auto files = rig.Recorded();
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(audio_test::ReadFile(files[0]).size(), 44u + KyvSoundWriterMaxData);
  EXPECT_EQ(audio_test::ReadFile(files[0]).substr(44), FedBytes(0, KyvSoundWriterMaxData / 2));
  EXPECT_EQ(audio_test::ReadFile(files[1]).size(), 44u + 640);
  EXPECT_TRUE(rig.Errors().empty());
}

// The client ID travels with the open: a later change belongs to the next
// recording, also across a split.
TEST_F(RecorderThreaded, ClientIdIsTheOneSetBeforeTheOpen) {
  TKyvWriterCfgParams cfg = Rig::Cfg();
  cfg.wrc_MaxRecordTime = 60;
  Rig rig(cfg);
  WriteRecordScript(rig);
  rig.w->SetScript(u"after.sh");
  rig.w->SetClientID("FIRST");
  rig.Open(true);
  rig.w->SetClientID("SECOND");
  Feeder(*rig.w).Seconds(61);
  rig.w->CloseWrite();
  ASSERT_TRUE(rig.WaitRecorded(2));
  for (const std::string& f : rig.Recorded()) {
    const auto args = ScriptArgs(rig, f);
    ASSERT_EQ(args.size(), 10u) << f;
    EXPECT_EQ(args[8], "[FIRST]") << f;
  }
}

// Stopping the program in the middle of a transmission: everything handed
// over is written and the file is finished with its sizes.
TEST_F(RecorderThreaded, StopInTheMiddleOfARecordingFinishesTheFile) {
  KYV_REQUIRE_TOOL("soxi");
  Rig rig;
  rig.Open(false);
  Feeder feed(*rig.w);
  feed.Seconds(7.5);
  rig.w.reset();  // destroyed without a close
  const auto files = rig.Recorded();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(CheckedData(files[0]) == FedBytes(0, feed.Fed()));
}

TEST_F(RecorderThreaded, ScriptThatCannotStartIsReported) {
  Rig rig;
  rig.w->SetScript(u"missing.sh");
  rig.Open(false);
  rig.w->CloseWrite();
  ASSERT_TRUE(rig.WaitRecorded(1));
  rig.Stop();
  const auto errors = rig.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "EXEC: error [2] of execute \"" + rig.Root() + "/missing.sh " + rig.Recorded()[0] +
                           " R 145.500 \"\" N0CALL \"Old Town\" Utopia \"\" 0\": No such file or directory");
  EXPECT_TRUE(rig.Execs().empty());
}

// The folder of a recording disappears while it is written: the recording
// comes back complete where it was.
TEST_F(RecorderThreaded, RemovedFolderStillGetsTheWholeRecording) {
  KYV_REQUIRE_TOOL("soxi");
  TKyvWriterCfgParams cfg = Rig::Cfg();
  cfg.wrc_SubdirMode = kwsm_YYYY_MM_DD;
  Rig rig(cfg);
  rig.Open(true);
  Feeder feed(*rig.w);
  feed.Seconds(3);
  ASSERT_TRUE(rig.WaitStatus(ksws_Server));
  std::filesystem::remove_all(rig.RecDir());
  feed.Seconds(3);
  rig.w->CloseWrite();
  ASSERT_TRUE(rig.WaitRecorded(1));
  const auto files = rig.Recorded();
  EXPECT_EQ(files[0].compare(0, rig.RecDir().size(), rig.RecDir()), 0);
  EXPECT_TRUE(CheckedData(files[0]) == FedBytes(0, feed.Fed()));
  EXPECT_TRUE(rig.Errors().empty());
  // The next recording makes its folders again.
  rig.Open(false);
  rig.w->CloseWrite();
  ASSERT_TRUE(rig.WaitRecorded(2));
  EXPECT_EQ(CheckedData(rig.Recorded()[1]).size(), 0u);
}

// The recordings' folder in a folder that every user may write, and another
// user's link at the year's folder: the dated folders and the recording are
// not made where the link leads; the error names the folder refused.
TEST_F(RecorderThreaded, AnotherUsersLinkOnTheWayIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another user's link";
  constexpr uid_t kNobody = 65534;
  TKyvWriterCfgParams cfg = Rig::Cfg();
  cfg.wrc_SubdirMode = kwsm_YYYY_MM_DD;
  Rig rig(cfg, std::string(), true);
  const std::string elsewhere = rig.Root() + "/elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(rig.RecDir().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(rig.RecDir().c_str(), 01777), 0);
  const std::string year = rig.RecDir() + "/2024";
  ASSERT_EQ(::symlink(elsewhere.c_str(), year.c_str()), 0);
  ASSERT_EQ(::lchown(year.c_str(), kNobody, kNobody), 0);
  rig.Open(true);
  rig.w->CloseWrite();
  for (int i = 0; i < 4000 && rig.Errors().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto errors = rig.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("\"" + year + "\""), std::string::npos) << errors[0];
  EXPECT_TRUE(rig.Recorded().empty());
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// After a write failure the file holds what reached the disk and says so in
// its header; the failure is reported and the recording ends.
void CheckCutShortRecording(Rig& aRig, const Feeder& aFeed, int aErrno) {
  ASSERT_TRUE(aRig.WaitRecorded(1));
  aRig.Stop();
  const auto files = aRig.Recorded();
  ASSERT_GE(files.size(), 1u);
  const std::string data = CheckedData(files[0]);
  EXPECT_GT(data.size(), 0u);
  EXPECT_LT(static_cast<int64_t>(data.size()), aFeed.Fed() * 2);
  EXPECT_TRUE(data == FedBytes(0, static_cast<int64_t>(data.size() / 2))) << "the kept samples are not the first ones";
  const auto errors = aRig.Errors();
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors[0].compare(0, 11, "error [" + std::to_string(aErrno) + "] "), 0) << errors[0];
  EXPECT_NE(errors[0].find(files[0]), std::string::npos) << errors[0];
}

TEST_F(RecorderThreaded, FullDiskLeavesAValidFile) {
  KYV_REQUIRE_TOOL("soxi");
  KyvTestTempDir mountDir;
  // In a thread of its own: the private mount namespace stays with it and
  // the recorder thread it starts.
  std::string missing;
  std::thread t([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", mountDir.Path().c_str(), "tmpfs", 0, "size=96k") != 0) {
      missing = std::string("cannot mount a small tmpfs: ") + std::strerror(errno);
      return;
    }
    {
      Rig rig(Rig::Cfg(), mountDir.Path());
      rig.Open(false);
      Feeder feed(*rig.w);
      feed.Seconds(8);  // 128000 bytes for 96 KB
      rig.w->CloseWrite();
      CheckCutShortRecording(rig, feed, ENOSPC);
    }
    ::umount2(mountDir.Path().c_str(), MNT_DETACH);
  });
  t.join();
  if (!missing.empty()) KYV_PEER_MISSING(missing);
}

TEST_F(RecorderThreaded, FileSizeLimitLeavesAValidFile) {
  KYV_REQUIRE_TOOL("soxi");
  struct rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct sigaction ign{}, oldXfsz{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGXFSZ, &ign, &oldXfsz);
  {
    Rig rig;
    rig.Open(true);
    Feeder feed(*rig.w);
    struct rlimit small = old;
    small.rlim_cur = 100000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    feed.Seconds(10);  // 160000 bytes
    rig.w->CloseWrite();
    ASSERT_TRUE(rig.WaitRecorded(1));
    ::setrlimit(RLIMIT_FSIZE, &old);
    CheckCutShortRecording(rig, feed, EFBIG);
  }
  ::setrlimit(RLIMIT_FSIZE, &old);
  sigaction(SIGXFSZ, &oldXfsz, nullptr);
}

TEST(RecorderQueue, CommandsAndTheirDisposal) {
  TKyvSoundWriterQueue q;
  q.QCmdOpen(true, u"b", u"c", u"d", u"e", u"f", "id");
  std::string big(5000, 'x');
  q.QCmdData(big.data(), static_cast<int32_t>(big.size()));
  q.QCmdData(big.data(), -1);
  q.QCmdClose();
  auto open = q.PullCmd();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->Common, kswcc_Open);
  EXPECT_EQ(static_cast<TKyvSoundWriterCommandOpen&>(*open).ClientID, "id");
  auto data = q.PullCmd();
  ASSERT_EQ(data->Common, kswcc_Data);
  EXPECT_EQ(static_cast<TKyvSoundWriterCommandData&>(*data).Len, KyvSoundWriterMaxData);
  EXPECT_EQ(static_cast<TKyvSoundWriterCommandData&>(*q.PullCmd()).Len, 0);
  EXPECT_EQ(q.PullCmd()->Common, kswcc_Close);
  EXPECT_FALSE(q.PullCmd());
  // The layout the commands promise: the length at 4, the samples at 8.
  TKyvSoundWriterCommandData d;
  const char* base = reinterpret_cast<const char*>(&d);
  EXPECT_EQ(reinterpret_cast<const char*>(&d.Len) - base, 4);
  EXPECT_EQ(reinterpret_cast<const char*>(d.Data) - base, 8);
  TKyvSoundWriterCommand bad{static_cast<TKyvSoundWriterCommandCode>(9)};
  EXPECT_EQ(KyvRaised([&] { TKyvSoundWriterQueue::DisposeCmd(&bad); }),
            u"TKyvSoundWriterQueue.DeleteData: Unknown command");
  // Commands left in the queue are freed with it.
  q.QCmdOpen(false, u"", u"", u"", u"", u"", "");
  q.QCmdData(big.data(), 640);
}

}  // namespace
