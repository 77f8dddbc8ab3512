#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_filemover.h"
#include "foundation/tzq_filerewrite.h"
#include "tests/support/kyv_test_raises.h"

using namespace filetest;

namespace {

// Data files in dir_, temporary areas in base_ (the protector finds it
// through TMPDIR).
class Rewrite : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    base_ = base_dir_.emplace("kyvtest").Path();
  }
  void TearDown() override {
    base_dir_.reset();
    TempDirTest::TearDown();
  }
  void WriteThrough(TFileRewriteProtector& p, const std::string& aData) {
    TTextFile f;
    AssignRewriteText(f, p.TmpFileName());
    WriteTextBytes(f, aData.data(), aData.size());
    ASSERT_EQ(CloseTextCode(f), 0);
  }
  std::optional<KyvTestTempDir> base_dir_;
  std::string base_;
  ScopedEnv temp_{"TEMP", nullptr}, tmp_{"TMP", nullptr}, tempdir_{"TEMPDIR", nullptr};
  std::unique_ptr<ScopedEnv> tmpdir_;
  void UseBase(const std::string& aBase) {
    tmpdir_.reset();  // restore first, then set again
    tmpdir_ = std::make_unique<ScopedEnv>("TMPDIR", aBase.c_str());
  }
};

}  // namespace

TEST_F(Rewrite, NewFileIsCreatedWithoutLeftovers) {
  UseBase(base_);
  {
    // The temporary area lies in the data file's folder, not in the
    // temporary directory (or the program's folder, without one), where the
    // user may not write and from where a rename would not be atomic.
    TFileRewriteProtector p(UP("data"), SecretCreateMode);
    EXPECT_EQ(p.TmpFileName().substr(0, dir_.size() + 1), U(dir_ + "/"));
    EXPECT_EQ(ExtractFileName(p.TmpFileName()), u"data");
    WriteThrough(p, "new");
    p.Update();
  }
  EXPECT_EQ(ReadBytes(P("data")), "new");
  EXPECT_EQ(ModeOf(P("data")), 0600u);  // the writer asked for a secret file
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"data"});
  EXPECT_TRUE(Entries(base_).empty());
}

TEST_F(Rewrite, ExistingFileIsReplacedKeepingModeAndOwner) {
  UseBase(base_);
  WriteBytes(P("data"), "old");
  ASSERT_EQ(::chmod(P("data").c_str(), 0640), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("data").c_str(), 1234, 4321), 0);
  }
  {
    TFileRewriteProtector p(UP("data"));
    WriteThrough(p, "new");
    EXPECT_EQ(ReadBytes(P("data")), "old");
    p.Update();
  }
  EXPECT_EQ(ReadBytes(P("data")), "new");
  EXPECT_EQ(ModeOf(P("data")), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(P("data").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"data"});
  EXPECT_TRUE(Entries(base_).empty());
}

TEST_F(Rewrite, DestroyWithoutUpdateLeavesTheFile) {
  UseBase(base_);
  WriteBytes(P("data"), "old");
  {
    TFileRewriteProtector p(UP("data"));
    WriteThrough(p, "half");
  }
  EXPECT_EQ(ReadBytes(P("data")), "old");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"data"});
  EXPECT_TRUE(Entries(base_).empty());
}

TEST_F(Rewrite, FailedFinalRenameRollsBack) {
  UseBase(base_);
  WriteBytes(P("data"), "old");
  ASSERT_EQ(::chmod(P("data").c_str(), 0604), 0);
  TFileRewriteProtector p(UP("data"));
  // The "new file" is a directory: renaming it over the data file fails.
  ASSERT_EQ(::unlink(A(p.TmpFileName()).c_str()), 0);
  ASSERT_EQ(::mkdir(A(p.TmpFileName()).c_str(), 0755), 0);
  std::u16string msg = KyvRaised([&] { p.Update(); });
  EXPECT_EQ(msg.substr(0, 40), u"error [20] of renaming file/dir \"" + U(dir_).substr(0, 7));
  EXPECT_NE(msg.find(u"\" to \"" + UP("data") + u"\": Not a directory"), std::u16string::npos);
  EXPECT_EQ(ReadBytes(P("data")), "old");
  EXPECT_EQ(ModeOf(P("data")), 0604u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"data"});
  EXPECT_TRUE(Entries(base_).empty());
}

TEST_F(Rewrite, FolderThatCannotBeMadeFailsAtOnce) {
  UseBase(base_);
  WriteBytes(P("plain"), "x");
  EXPECT_EQ(KyvRaised([&] { TFileRewriteProtector p(UP("plain/sub/data")); }),
            u"error [20] of creating directory \"" + UP("plain/sub") + u"\": Not a directory");
  EXPECT_TRUE(Entries(base_).empty());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"plain"});
}

TEST_F(Rewrite, SecondUpdateIsRefused) {
  UseBase(base_);
  TFileRewriteProtector p(UP("data"));
  WriteThrough(p, "one");
  p.Update();
  EXPECT_EQ(KyvRaised([&] { p.Update(); }), u"File mover data are already commited");
  EXPECT_EQ(ReadBytes(P("data")), "one");
}

TEST_F(Rewrite, DotSegmentsAreRefused) {
  UseBase(base_);
  std::u16string d = UP("a/../b");
  EXPECT_EQ(KyvRaised([&] { TFileRewriteProtector p(d + u"/data"); }),
            u"Relative path is not allowed: \"" + d + u"\"");
  EXPECT_TRUE(Entries(base_).empty());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{});
}

TEST_F(Rewrite, AcrossFilesystemsTheMoverCopiesTheArea) {
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second filesystem";
  KyvTestTempDir shmDir("kyvtest", "/dev/shm");
  const std::string shmBase = shmDir.Path();
  WriteBytes(P("keep"), "old");
  ASSERT_EQ(::chmod(P("keep").c_str(), 0640), 0);
  TFileMoverData* m = CreateFileMover(u"tmp", U(shmBase));
  std::u16string newFile = FileMoverSyncAddMaster(FileMoverAddSync(m, U(dir_)), u"keep");
  WriteBytes(A(newFile), "new");
  FileMoverCommit(m);
  FreeFileMover(m);
  EXPECT_EQ(ReadBytes(P("keep")), "new");
  EXPECT_EQ(ModeOf(P("keep")), 0640u);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"keep"}));
  EXPECT_TRUE(Entries(shmBase).empty());
}

// A data file that is a symbolic link: the link stays and its target is
// rewritten, keeping its mode and owner (a replaced link took mode 0777 and
// made the password world-readable, while the target kept the old content).
TEST_F(Rewrite, LinkIsRewrittenAtItsTarget) {
  ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
  WriteBytes(P("real/data"), "old");
  ASSERT_EQ(::chmod(P("real/data").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("real/data").c_str(), 1234, 4321), 0);
  }
  ASSERT_EQ(::symlink("real/data", P("data").c_str()), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string content = round == 0 ? "new" : "newer";
    if (round == 0) {
      TFileRewriteProtector p(UP("data"));
      WriteThrough(p, content);
      p.Update();
    } else {
      TFileUpdateLock lock(UP("data"));
      EXPECT_EQ(lock.Target(), UP("real/data"));
      // The lock lies beside the file it serves, at the link's target, for
      // its owner alone (readers could hold a lock on anything they may
      // open); it goes with the lock (below).
      EXPECT_EQ(Entries(P("real")), (std::vector<std::string>{".data.$lock", "data"}));
      struct stat ls;
      ASSERT_EQ(::lstat(P("real/.data.$lock").c_str(), &ls), 0);
      EXPECT_EQ(ls.st_mode & 07777, 0600u);
      if (root) {
        EXPECT_EQ(ls.st_uid, 1234u);
      }
      TFileRewriteProtector p(lock);
      WriteThrough(p, content);
      p.Update();
    }
    struct stat st;
    ASSERT_EQ(::lstat(P("data").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadBytes(P("real/data")), content);
    ASSERT_EQ(::stat(P("real/data").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
      EXPECT_EQ(st.st_uid, 1234u);
      EXPECT_EQ(st.st_gid, 4321u);
    }
  }
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"data", "real"}));
  EXPECT_EQ(Entries(P("real")), (std::vector<std::string>{"data"}));

  // A link to nothing: a clear error, and the link is left as it is.
  ASSERT_EQ(::symlink("real/gone", P("dangling").c_str()), 0);
  const std::u16string expected =
      u"error [2] of opening file \"" + UP("real/gone") + u"\": No such file or directory";
  EXPECT_EQ(KyvRaised([&] { TFileRewriteProtector p(UP("dangling")); }), expected);
  EXPECT_EQ(KyvRaised([&] { TFileUpdateLock lock(UP("dangling")); }), expected);
  struct stat st;
  ASSERT_EQ(::lstat(P("dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(Entries(P("real")), (std::vector<std::string>{"data"}));
}

class FileMover : public Rewrite {};

TEST_F(FileMover, ContextAndOrderChecks) {
  EXPECT_EQ(KyvRaised([] { FileMoverCommit(nullptr); }), u"Mover=NIL");
  EXPECT_EQ(KyvRaised([] { FileMoverSyncAddMaster(nullptr, u"x"); }), u"Syncro=NIL");
  TFileMoverData bogus;
  bogus.MSign = 0;
  EXPECT_EQ(KyvRaised([&] { FileMoverRollback(&bogus); }), u"Invalid mover context");
  TFileMoverSync bogusSync;
  bogusSync.SSing = 1;
  EXPECT_EQ(KyvRaised([&] { FileMoverSyncAddMaster(&bogusSync, u"x"); }), u"Invalid syncro context");

  TFileMoverData* m = CreateFileMover(u"tmp", U(base_));
  TFileMoverSync* s = FileMoverAddSync(m, U(dir_));
  EXPECT_EQ(KyvRaised([&] { FileMoverMoveUp(m); }), u"Unable fullfil MoveUp without previous CopyUp");
  EXPECT_EQ(KyvRaised([&] { FileMoverFinish(m); }), u"Unable perform Commit without MoveUp");
  std::u16string tmp = FileMoverSyncAddMaster(s, u"sub/f.txt");
  EXPECT_EQ(KyvRaised([&] { FileMoverSyncAddMaster(s, u"g"); }),
            u"Master file is already set for Syncro=\"" + U(dir_) + u"\"");
  WriteBytes(A(tmp), "deep");
  FileMoverCommit(m);
  EXPECT_EQ(ReadBytes(P("sub/f.txt")), "deep");
  EXPECT_EQ(KyvRaised([&] { FileMoverAddSync(m, U(dir_)); }), u"Unable add synchro");
  EXPECT_EQ(KyvRaised([&] { FileMoverSyncAddMaster(s, u"h"); }), u"Unable add file");
  FreeFileMover(m);

  m = CreateFileMover(u"tmp", U(base_));
  FileMoverAddSync(m, U(dir_));
  FileMoverRollback(m);
  FileMoverRollback(m);  // a second rollback does nothing
  EXPECT_EQ(KyvRaised([&] { FileMoverFinish(m); }), u"Unable perform Commit after Rollback");
  FreeFileMover(m);
  EXPECT_TRUE(Entries(base_).empty());
}
