#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_filemover.h"
#include "foundation/tzq_filerewrite.h"

using namespace filetest;

namespace {

std::u16string ErrorOf(const std::function<void()>& aCall) {
  try {
    aCall();
  } catch (const Exception& e) {
    return e.Message();
  }
  ADD_FAILURE() << "no exception";
  return std::u16string();
}

// Data files in dir_, temporary areas in base_ (the protector finds it
// through TMPDIR).
class Rewrite : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    base_ = MakeTempDir();
  }
  void TearDown() override {
    RemoveTree(base_);
    TempDirTest::TearDown();
  }
  void WriteThrough(TFileRewriteProtector& p, const std::string& aData) {
    TTextFile f;
    AssignRewriteText(f, p.TmpFileName());
    WriteTextBytes(f, aData.data(), aData.size());
    ASSERT_EQ(CloseTextCode(f), 0);
  }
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
    TFileRewriteProtector p(UP("data"), SecretCreateMode);
    EXPECT_EQ(p.TmpFileName().substr(0, base_.size() + 1), U(base_ + "/"));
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
  std::u16string msg = ErrorOf([&] { p.Update(); });
  EXPECT_EQ(msg.substr(0, 40), u"error [20] of renaming file/dir \"" + U(dir_).substr(0, 7));
  EXPECT_NE(msg.find(u"\" to \"" + UP("data") + u"\": Not a directory"), std::u16string::npos);
  EXPECT_EQ(ReadBytes(P("data")), "old");
  EXPECT_EQ(ModeOf(P("data")), 0604u);
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"data"});
  EXPECT_TRUE(Entries(base_).empty());
}

TEST_F(Rewrite, FailedCopyUpRollsBack) {
  UseBase(base_);
  WriteBytes(P("plain"), "x");
  TFileRewriteProtector p(UP("plain/sub/data"));
  WriteThrough(p, "new");
  EXPECT_EQ(ErrorOf([&] { p.Update(); }),
            u"error [20] of creating directory \"" + UP("plain/sub") + u"\": Not a directory");
  EXPECT_TRUE(Entries(base_).empty());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"plain"});
}

TEST_F(Rewrite, SecondUpdateIsRefused) {
  UseBase(base_);
  TFileRewriteProtector p(UP("data"));
  WriteThrough(p, "one");
  p.Update();
  EXPECT_EQ(ErrorOf([&] { p.Update(); }), u"File mover data are already commited");
  EXPECT_EQ(ReadBytes(P("data")), "one");
}

TEST_F(Rewrite, DotSegmentsAreRefused) {
  UseBase(base_);
  std::u16string d = UP("a/../b");
  EXPECT_EQ(ErrorOf([&] { TFileRewriteProtector p(d + u"/data"); }),
            u"Relative path is not allowed: \"" + d + u"\"");
  EXPECT_TRUE(Entries(base_).empty());
  ASSERT_EQ(::mkdir((base_ + "/x").c_str(), 0700), 0);
  UseBase(base_ + "/./x");
  EXPECT_EQ(ErrorOf([&] { TFileRewriteProtector p(UP("data")); }),
            u"Relative path is not allowed: \"" + U(base_) + u"/./x/\"");
  EXPECT_EQ(Entries(base_ + "/x"), std::vector<std::string>{});
}

TEST_F(Rewrite, AcrossFilesystemsTheAreaIsCopied) {
  struct stat shm, tmp;
  if (::stat("/dev/shm", &shm) != 0 || ::stat(dir_.c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second filesystem";
  std::string shmBase = MakeTempDir("/dev/shm");
  UseBase(shmBase);
  WriteBytes(P("keep"), "old");
  ASSERT_EQ(::chmod(P("keep").c_str(), 0640), 0);
  {
    TFileRewriteProtector p(UP("keep"));
    WriteThrough(p, "new");
    p.Update();
  }
  {
    TFileRewriteProtector p(UP("secret"), SecretCreateMode);
    WriteThrough(p, "pw");
    p.Update();
  }
  EXPECT_EQ(ReadBytes(P("keep")), "new");
  EXPECT_EQ(ModeOf(P("keep")), 0640u);
  EXPECT_EQ(ReadBytes(P("secret")), "pw");
  EXPECT_EQ(ModeOf(P("secret")), 0600u);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"keep", "secret"}));
  EXPECT_TRUE(Entries(shmBase).empty());
  RemoveTree(shmBase);
}

class FileMover : public Rewrite {};

TEST_F(FileMover, ContextAndOrderChecks) {
  EXPECT_EQ(ErrorOf([] { FileMoverCommit(nullptr); }), u"Mover=NIL");
  EXPECT_EQ(ErrorOf([] { FileMoverSyncAddMaster(nullptr, u"x"); }), u"Syncro=NIL");
  TFileMoverData bogus;
  bogus.MSign = 0;
  EXPECT_EQ(ErrorOf([&] { FileMoverRollback(&bogus); }), u"Invalid mover context");
  TFileMoverSync bogusSync;
  bogusSync.SSing = 1;
  EXPECT_EQ(ErrorOf([&] { FileMoverSyncAddMaster(&bogusSync, u"x"); }), u"Invalid syncro context");

  TFileMoverData* m = CreateFileMover(u"tmp", U(base_));
  TFileMoverSync* s = FileMoverAddSync(m, U(dir_));
  EXPECT_EQ(ErrorOf([&] { FileMoverMoveUp(m); }), u"Unable fullfil MoveUp without previous CopyUp");
  EXPECT_EQ(ErrorOf([&] { FileMoverFinish(m); }), u"Unable perform Commit without MoveUp");
  std::u16string tmp = FileMoverSyncAddMaster(s, u"sub/f.txt");
  EXPECT_EQ(ErrorOf([&] { FileMoverSyncAddMaster(s, u"g"); }),
            u"Master file is already set for Syncro=\"" + U(dir_) + u"\"");
  WriteBytes(A(tmp), "deep");
  FileMoverCommit(m);
  EXPECT_EQ(ReadBytes(P("sub/f.txt")), "deep");
  EXPECT_EQ(ErrorOf([&] { FileMoverAddSync(m, U(dir_)); }), u"Unable add synchro");
  EXPECT_EQ(ErrorOf([&] { FileMoverSyncAddMaster(s, u"h"); }), u"Unable add file");
  FreeFileMover(m);

  m = CreateFileMover(u"tmp", U(base_));
  FileMoverAddSync(m, U(dir_));
  FileMoverRollback(m);
  FileMoverRollback(m);  // a second rollback does nothing
  EXPECT_EQ(ErrorOf([&] { FileMoverFinish(m); }), u"Unable perform Commit after Rollback");
  FreeFileMover(m);
  EXPECT_TRUE(Entries(base_).empty());
}
