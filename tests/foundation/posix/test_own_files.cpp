// The rules of the program's own files: what lies at a name is used only
// when no other user could have put it there, never opened when it is not a
// regular file, and a lock is waited on only for a bounded time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_filerewrite.h"
#include "tests/support/kyv_test_raises.h"

using namespace filetest;

namespace {

constexpr uid_t kNobody = 65534;
const std::u16string kKeepFolder = u"keep the program's files in a folder that only this user may write";
const std::u16string kLinkRemedy = u"remove it, or " + kKeepFolder;
const std::u16string kForeignRemedy = u"remove it or run the program as that user, or " + kKeepFolder;

// Folders: "own" (root's, 0755), "shared" (1777), "theirs" (nobody's, 0755);
// "victim" a file of root's beside them.
class OwnFiles : public TempDirTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
    TempDirTest::SetUp();
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    for (const char* d : {"own", "shared", "theirs"}) ASSERT_EQ(::mkdir(P(d).c_str(), 0755), 0);
    ASSERT_EQ(::chmod(P("shared").c_str(), 01777), 0);
    ASSERT_EQ(::chown(P("theirs").c_str(), kNobody, kNobody), 0);
    WriteBytes(P("victim"), "victim data\n");
  }
  void Link(const std::string& aName, uid_t aOwner) {
    ASSERT_EQ(::symlink(P("victim").c_str(), P(aName).c_str()), 0);
    ASSERT_EQ(::lchown(P(aName).c_str(), aOwner, aOwner), 0);
  }
  void FileOf(const std::string& aName, uid_t aOwner) {
    WriteBytes(P(aName), "their data\n");
    ASSERT_EQ(::chown(P(aName).c_str(), aOwner, aOwner), 0);
  }
};

}  // namespace

TEST_F(OwnFiles, WhatLiesAtTheNameDecidesTheOpen) {
  struct Case {
    const char* What;
    const char* Name;
    std::function<void()> Plant;
    int Flags;
    int Rc;
  };
  const int w = fmOpenWrite | ofCreate;
  const Case cases[] = {
      {"root's link in root's folder", "own/a", [this] { Link("own/a", 0); }, w, 0},
      {"nobody's link in root's folder", "own/b", [this] { Link("own/b", kNobody); }, w,
       UntrustedLinkError},
      {"root's link in a shared folder", "shared/c", [this] { Link("shared/c", 0); }, w,
       UntrustedLinkError},
      {"root's link in nobody's folder", "theirs/c", [this] { Link("theirs/c", 0); }, w,
       UntrustedLinkError},
      {"a FIFO", "shared/d", [this] { ASSERT_EQ(::mkfifo(P("shared/d").c_str(), 0666), 0); }, w,
       NotRegularFileError},
      {"a FIFO, read", "own/d", [this] { ASSERT_EQ(::mkfifo(P("own/d").c_str(), 0666), 0); },
       fmOpenRead, NotRegularFileError},
      {"a folder", "own/e", [this] { ASSERT_EQ(::mkdir(P("own/e").c_str(), 0755), 0); }, w, EISDIR},
      {"a hard link to root's file in a shared folder", "shared/f",
       [this] { ASSERT_EQ(::link(P("victim").c_str(), P("shared/f").c_str()), 0); }, w,
       ForeignFileError},
      {"nobody's file in a shared folder", "shared/g", [this] { FileOf("shared/g", kNobody); }, w, 0},
      {"nobody's file in a shared folder, as data", "shared/h", [this] { FileOf("shared/h", kNobody); },
       w | ofOwnData, ForeignFileError},
      {"nobody's file in their own folder, as data", "theirs/i",
       [this] { FileOf("theirs/i", kNobody); }, w | ofOwnData, 0},
      {"root's file in a shared folder, as data", "shared/j", [this] { FileOf("shared/j", 0); },
       w | ofOwnData, 0},
      {"nothing, without ofCreate", "shared/k", [] {}, fmOpenWrite, ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Plant();
    int fd = -1;
    EXPECT_EQ(OpenOwnFileCode(UP(c.Name), c.Flags, 0600, fd), c.Rc);
    EXPECT_EQ(CheckOwnFileCode(UP(c.Name), c.Flags & ofOwnData), c.Rc == ENOENT ? 0 : c.Rc);
    EXPECT_EQ(fd >= 0, c.Rc == 0);
    if (fd >= 0) ::close(fd);
  }
  // Nothing was emptied or written through.
  EXPECT_EQ(ReadBytes(P("victim")), "victim data\n");
  EXPECT_EQ(ReadBytes(P("shared/g")), "their data\n");
}

TEST_F(OwnFiles, AMissingFileIsCreatedExclusivelyAndAnExistingOneKept) {
  int fd = -1;
  bool created = false;
  ASSERT_EQ(OpenOwnFileCode(UP("shared/new"), fmOpenWrite | ofCreate, 0600, fd, &created), 0);
  EXPECT_TRUE(created);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  ASSERT_EQ(OpenOwnFileCode(UP("shared/new"), fmOpenWrite | ofAppend | ofCreate, 0600, fd, &created), 0);
  EXPECT_FALSE(created);
  ASSERT_EQ(::write(fd, "y", 1), 1);
  ::close(fd);
  EXPECT_EQ(ReadBytes(P("shared/new")), "xy");
}

TEST_F(OwnFiles, ALockHeldByAnotherIsWaitedOnForABoundedTime) {
  int held = ::open(P("own/lock").c_str(), O_RDONLY | O_CREAT, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int fd = -1;
  EXPECT_EQ(LockOwnFileCode(UP("own/lock"), fmOpenRead, 0, 0, fd), LockBusyError);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(LockOwnFileCode(UP("own/lock"), fmOpenRead, 0, 300, fd), LockBusyError);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(300));
  EXPECT_EQ(fd, -1);
  ::close(held);
  ASSERT_EQ(LockOwnFileCode(UP("own/lock"), fmOpenRead, 0, 300, fd), 0);
  ::close(fd);
}

TEST_F(OwnFiles, SavesRefuseWhatAnotherUserPutInASharedFolder) {
  // Another user's data file: not replaced (the new one would be theirs).
  FileOf("shared/data", kNobody);
  EXPECT_EQ(KyvRaised([&] {
              TFileUpdateLock lock(UP("shared/data"));
              TFileRewriteProtector p(lock);
            }),
            u"error of opening file \"" + UP("shared/data") + u"\": a file of " + UserText(kNobody) +
                u" that another user could have put there, not used; " + kForeignRemedy);
  EXPECT_EQ(ReadBytes(P("shared/data")), "their data\n");
  // Another user's lock file: refused at once, not waited on.
  FileOf("shared/.mine.$lock", kNobody);
  EXPECT_EQ(KyvRaised([&] { TFileUpdateLock lock(UP("shared/mine")); }),
            u"error of opening or creating file \"" + UP("shared/.mine.$lock") + u"\": a file of " +
                UserText(kNobody) + u" that another user could have put there, not used; " + kForeignRemedy);
  // A planted link at the data file's name: the save does not follow it.
  Link("shared/linked", kNobody);
  EXPECT_EQ(KyvRaised([&] { TFileUpdateLock lock(UP("shared/linked")); }),
            u"error of opening file \"" + UP("shared/linked") + u"\": a symbolic link of " +
                UserText(kNobody) + u" that another user could have made, not followed; " + kLinkRemedy);
  EXPECT_EQ(ReadBytes(P("victim")), "victim data\n");
}

// A refusal tells the operator what was found at the name (its kind, its
// owner) and what to do, never the rules' own error number: an operator
// cannot look that number up.
TEST_F(OwnFiles, RefusalsNameWhatWasFoundAndWhatToDo) {
  struct Case {
    const char* What;
    const char* Name;
    std::function<void()> Plant;
    int Code;
    std::u16string Text;
  };
  const std::u16string root = UserText(0), nobody = UserText(kNobody);
  const Case cases[] = {
      {"nobody's link", "shared/a", [this] { Link("shared/a", kNobody); }, UntrustedLinkError,
       u"a symbolic link of " + nobody + u" that another user could have made, not followed; " + kLinkRemedy},
      {"nobody's file", "shared/b", [this] { FileOf("shared/b", kNobody); }, ForeignFileError,
       u"a file of " + nobody + u" that another user could have put there, not used; " + kForeignRemedy},
      {"a second hard link", "shared/c",
       [this] { ASSERT_EQ(::link(P("victim").c_str(), P("shared/c").c_str()), 0); }, ForeignFileError,
       u"a file of " + root + u" with 2 hard links that another user could have put there, not used; " +
           kForeignRemedy},
      {"nobody's FIFO", "shared/d",
       [this] {
         ASSERT_EQ(::mkfifo(P("shared/d").c_str(), 0666), 0);
         ASSERT_EQ(::chown(P("shared/d").c_str(), kNobody, kNobody), 0);
       },
       NotRegularFileError,
       u"a FIFO of " + nobody +
           u" that is not a regular file, not opened; put a regular file there or name another one"},
      {"a lock kept too long", "own/e", [this] { FileOf("own/e", 0); }, LockBusyError,
       u"a lock file of " + root +
           u" still locked by another program after the wait; if no other copy of the program is running, "
           u"remove the stale lock file"},
      {"a lock wait stopped", "own/f", [this] { FileOf("own/f", 0); }, WaitStoppedError,
       u"a lock file of " + root + u" locked by another program; a stop request ended the wait"},
      // The name no longer holds what was refused: the rule's text alone.
      {"nothing there any more", "own/g", [] {}, UntrustedLinkError,
       u"a symbolic link that another user could have made, not followed; " + kLinkRemedy},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Plant();
    EXPECT_EQ(FileErrorText(c.Code, UP(c.Name)), c.Text);
    EXPECT_EQ(KyvRaised([&] { RaiseCreateError(c.Code, UP(c.Name)); }),
              u"error of creating file \"" + UP(c.Name) + u"\": " + c.Text);
  }
  // The system's "invalid argument" on a regular file is the system's own.
  EXPECT_EQ(FileErrorText(NotRegularFileError, UP("victim")), SysErrorText(NotRegularFileError));
  EXPECT_EQ(KyvRaised([&] { RaiseCreateError(EACCES, UP("victim")); }),
            u"error [13] of creating file \"" + UP("victim") + u"\": Permission denied");
}
