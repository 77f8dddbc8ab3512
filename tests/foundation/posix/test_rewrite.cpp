#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_filemover.h"
#include "foundation/tzq_filerewrite.h"
#include "tests/support/kyv_test_interpose.h"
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

// An access list as the system keeps it: version 2, then (tag, rights, id)
// little-endian entries in the system's order.
std::string AclOf(std::initializer_list<std::tuple<uint16_t, uint16_t, uint32_t>> aEntries) {
  std::string out("\x02\0\0\0", 4);
  for (const auto& [tag, perm, id] : aEntries) {
    const unsigned char e[8] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                                static_cast<unsigned char>(perm), 0,
                                static_cast<unsigned char>(id), static_cast<unsigned char>(id >> 8),
                                static_cast<unsigned char>(id >> 16), static_cast<unsigned char>(id >> 24)};
    out.append(reinterpret_cast<const char*>(e), 8);
  }
  return out;
}

std::string AccessAclOf(const std::string& aName) {
  char buf[512];
  const ssize_t n = ::getxattr(aName.c_str(), "system.posix_acl_access", buf, sizeof buf);
  return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The new file has the access of the old one from the moment it is made,
// before a byte is written: its access list, not the folder's default list
// (which names another user), and its mode; a file without a list gets
// none. The file put in place keeps it.
TEST_F(Rewrite, TheNewFileHasTheOldAccessBeforeItIsWritten) {
  const uint32_t undefinedId = 0xFFFFFFFFu;
  const std::string defaults = AclOf({{0x01, 6, undefinedId}, {0x02, 6, 4321}, {0x04, 4, undefinedId},
                                      {0x10, 6, undefinedId}, {0x20, 0, undefinedId}});
  if (::setxattr(dir_.c_str(), "system.posix_acl_default", defaults.data(), defaults.size(), 0) != 0)
    GTEST_SKIP() << "no access lists on this file system";
  const std::string listed = AclOf({{0x01, 6, undefinedId}, {0x02, 4, 1234}, {0x04, 0, undefinedId},
                                    {0x10, 4, undefinedId}, {0x20, 0, undefinedId}});
  struct TCase {
    const char* Name;
    std::string Acl;  // empty: none
    mode_t Mode;
  } cases[] = {{"listed", listed, 0640}, {"plain", "", 0600}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    WriteBytes(P(c.Name), "old");
    ASSERT_EQ(::chmod(P(c.Name).c_str(), c.Mode), 0);
    ::removexattr(P(c.Name).c_str(), "system.posix_acl_access");  // the one the folder gave
    if (!c.Acl.empty()) {
      ASSERT_EQ(::setxattr(P(c.Name).c_str(), "system.posix_acl_access", c.Acl.data(), c.Acl.size(), 0), 0);
    }
    {
      TFileUpdateLock lock(UP(c.Name));
      TFileRewriteProtector p(lock, SecretCreateMode);
      const std::string made = ToSystemTextHook(p.TmpFileName());
      EXPECT_EQ(ModeOf(made), c.Mode);
      EXPECT_EQ(AccessAclOf(made), c.Acl);
      struct stat st;
      ASSERT_EQ(::stat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_size, 0);
      WriteThrough(p, "new");
      p.Update();
    }
    EXPECT_EQ(ReadBytes(P(c.Name)), "new");
    EXPECT_EQ(ModeOf(P(c.Name)), c.Mode);
    EXPECT_EQ(AccessAclOf(P(c.Name)), c.Acl);
  }
}

// An access list that cannot be given to the new file: the save is refused
// with a message that names the file and says it was left as it was, before
// anything is written; the file, its access and its folder stay as they were.
TEST_F(Rewrite, AnAccessListThatCannotBeGivenRefusesTheSave) {
  const uint32_t undefinedId = 0xFFFFFFFFu;
  const std::string listed = AclOf({{0x01, 6, undefinedId}, {0x02, 4, 1234}, {0x04, 0, undefinedId},
                                    {0x10, 4, undefinedId}, {0x20, 0, undefinedId}});
  WriteBytes(P("data"), "old");
  ASSERT_EQ(::chmod(P("data").c_str(), 0640), 0);
  if (::setxattr(P("data").c_str(), "system.posix_acl_access", listed.data(), listed.size(), 0) != 0)
    GTEST_SKIP() << "no access lists on this file system";
  kyvfault::FailNextSetXattr(EPERM);
  const std::u16string message = KyvRaised([&] {
    TFileUpdateLock lock(UP("data"));
    TFileRewriteProtector p(lock, SecretCreateMode);
  });
  kyvfault::FailNextSetXattr(0);
  EXPECT_EQ(message, u"error [1] of giving the new copy of file \"" + UP("data") +
                         u"\" the access of the old one: Operation not permitted; the file is left as it was");
  EXPECT_EQ(ReadBytes(P("data")), "old");
  EXPECT_EQ(ModeOf(P("data")), 0640u);
  EXPECT_EQ(AccessAclOf(P("data")), listed);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"data"}));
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
