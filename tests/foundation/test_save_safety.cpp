// Saves killed at every step, and programs saving one file at the same time.
// A child process runs the save and ends right before its n-th file-system
// step (renames, links, unlinks, mkdirs, rmdir, fsync), for n = 1, 2, ... until
// a save completes; after each the file must be there with the old or the new
// content and its mode, and the next save must leave nothing else behind.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_inifile.h"
#include "tests/support/kyv_test_interpose.h"

using namespace filetest;

namespace {

struct SaveKind {
  const char* Name;
  bool Ini;          // the configuration file, else a protected data file
  bool RefuseLinks;  // a file system without hard links
};

void PrintTo(const SaveKind& aKind, std::ostream* aOut) { *aOut << aKind.Name; }

class SaveSafety : public TempDirTest, public ::testing::WithParamInterface<SaveKind> {
 protected:
  std::string File() const { return GetParam().Ini ? "c.ini" : "data"; }
  std::string Content(const std::string& aValue) const {
    return GetParam().Ini ? "\xEF\xBB\xBF[A]\nk=" + aValue + "\n" : aValue;
  }
  void Save(const std::string& aValue) {
    if (GetParam().Ini) {
      TIniFileUTF8 ini(UP(File()), false);
      ini.WriteString(u"A", u"k", U(aValue));
      ini.Save();
      return;
    }
    TFileUpdateLock lock(UP(File()));
    TFileRewriteProtector p(lock);
    TTextFile f;
    AssignRewriteText(f, p.TmpFileName());
    WriteTextBytes(f, aValue.data(), aValue.size());
    ASSERT_EQ(CloseTextCode(f), 0);
    p.Update();
  }
};

TEST_P(SaveSafety, KilledAtEveryStepTheFileStaysAndTheNextSaveCleansUp) {
  Save("old");
  ASSERT_EQ(::chmod(P(File()).c_str(), 0640), 0);
  const std::vector<std::string> clean = {File()};
  int steps = 0;
  for (int at = 1; at <= 200; ++at) {
    SCOPED_TRACE("killed before step " + std::to_string(at));
    const int status = kyvfault::ExitStatusOfChild([&] {
      kyvfault::RefuseLinks(GetParam().RefuseLinks);
      kyvfault::DieBeforeStep(at);
      Save("new");
    });
    ASSERT_TRUE(status == 0 || status == kyvfault::DiedExitCode) << status;
    struct stat st;
    ASSERT_EQ(::lstat(P(File()).c_str(), &st), 0) << "the name is missing";
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    const std::string now = ReadBytes(P(File()));
    EXPECT_TRUE(now == Content("old") || now == Content("new")) << now;
    if (status == 0) {
      EXPECT_EQ(now, Content("new"));
      EXPECT_EQ(Entries(dir_), clean);
      steps = at;
      break;
    }
    // The next save removes the kept old copy and the temporary files and
    // areas of the one that crashed.
    Save("old");
    EXPECT_EQ(Entries(dir_), clean);
    EXPECT_EQ(ReadBytes(P(File())), Content("old"));
  }
  EXPECT_GT(steps, 2) << "the save never completed, or had no step to kill";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SaveSafety,
    ::testing::Values(SaveKind{"Protected", false, false}, SaveKind{"ProtectedNoLinks", false, true},
                      SaveKind{"Ini", true, false}),
    [](const ::testing::TestParamInfo<SaveKind>& i) { return std::string(i.param.Name); });

// The files of a save are its own: a leftover of another file in the same
// folder is not touched by a save of this one.
TEST(SaveSafetyLeftovers, OnlyTheSavedFilesLeftoversGo) {
  KyvTestTempDir tmp("kyvtest");
  const std::string dir = tmp.Path();
  WriteBytes(dir + "/.other.tmp$ABCDEFGHIJ.other", "other's kept copy");
  WriteBytes(dir + "/.other.$new.ABCDEFGHIJ", "other's new file");
  WriteBytes(dir + "/.data.tmp$ABCDEFGHIJ.data", "old password");
  ASSERT_EQ(::mkdir((dir + "/.data.tmp$KLMNOPQRST").c_str(), 0700), 0);
  // The lock file that an earlier version's killed save left.
  WriteBytes(dir + "/.data.$lock", "");
  {
    TFileUpdateLock lock(U(dir + "/data"));
    TFileRewriteProtector p(lock);
    p.Update();
  }
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{".other.$new.ABCDEFGHIJ", ".other.tmp$ABCDEFGHIJ.other",
                                                    "data"}));
}

// Several programs change one configuration file at the same time: each
// change lands, none of them fails, and the file is never empty.
TEST(SaveRace, ProgramsSavingOneIniFileTakeTurns) {
  KyvTestTempDir tmp("kyvtest");
  const std::string dir = tmp.Path();
  const std::string name = dir + "/c.ini";
  WriteBytes(name, "[Keep]\nk=1\n");
  constexpr int kWriters = 3, kRounds = 25;
  const std::vector<int> statuses = kyvfault::ExitStatusesOfChildrenAtOnce(kWriters, [&](int w) {
    for (int r = 0; r < kRounds; ++r) {
      TIniFileUTF8 ini(U(name), true);
      if (ini.ReadString(u"Keep", u"k", u"") != u"1") _exit(3);  // never empty
      ini.WriteString(U("W" + std::to_string(w)), U("k" + std::to_string(r)), u"v");
      ini.Save();
    }
  });
  EXPECT_EQ(statuses, std::vector<int>(kWriters, 0));
  TIniFileUTF8 ini(U(name), true);
  int found = 0;
  for (int w = 0; w < kWriters; ++w)
    for (int r = 0; r < kRounds; ++r)
      if (ini.ReadString(U("W" + std::to_string(w)), U("k" + std::to_string(r)), u"") == u"v") ++found;
  EXPECT_EQ(found, kWriters * kRounds);
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"c.ini"}));
}

// A writer that keeps the lock does not keep a save waiting for ever: the
// save gives up after its bound and writes nothing.
TEST(SaveRace, ALockKeptTooLongEndsTheSave) {
  KyvTestTempDir tmp("kyvtest");
  const std::string name = tmp.Path() + "/data";
  WriteBytes(name, "old");
  TFileUpdateLock holder(U(name));
  const auto t0 = std::chrono::steady_clock::now();
  std::u16string text;
  try {
    TFileUpdateLock lock(U(name));
  } catch (const EFileException& e) {
    text = e.Message();
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_NE(text.find(u"still locked by another program after the wait"), std::u16string::npos);
  EXPECT_GE(took, std::chrono::milliseconds(SaveLockWaitMs - 100));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_EQ(ReadBytes(name), "old");
}

// Threads taking the lock of one data file by turns, each holder removing
// the lock file before it lets go: a waiter that wins a lock file no longer
// under the name must not count as a holder, so there is never a second
// holder at once, every change lands, and only the data file stays.
TEST(SaveRaceThreaded, LockHoldersTakeTurnsAndLeaveNoLockFile) {
  KyvTestTempDir tmp("kyvtest");
  const std::string dir = tmp.Path();
  const std::string name = dir + "/count";
  WriteBytes(name, "0");
  constexpr int kThreads = 4, kRounds = 150;
  std::atomic<int> inside{0}, overlaps{0}, failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        try {
          TFileUpdateLock lock(U(name));
          const bool alone = inside.fetch_add(1) == 0;
          if (!lock.Held() || !alone) ++overlaps;
          const std::string next = std::to_string(std::stoi(ReadBytes(name)) + 1);
          TFileRewriteProtector p(lock);
          TTextFile f;
          AssignRewriteText(f, p.TmpFileName());
          WriteTextBytes(f, next.data(), next.size());
          if (CloseTextCode(f) != 0) ++failures;
          p.Update();
          inside.fetch_sub(1);
        } catch (...) {
          ++failures;
        }
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ReadBytes(name), std::to_string(kThreads * kRounds));
  EXPECT_EQ(Entries(dir), (std::vector<std::string>{"count"}));
}

}  // namespace
