// The rules of the program's own files: what lies at a name is used only
// when no other user could have put it there, never opened when it is not a
// regular file, and a lock is waited on only for a bounded time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_filemover.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_inifile.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_raises.h"

using namespace filetest;

namespace {

constexpr uid_t kNobody = 65534;
const std::u16string kKeepFolder = u"keep the program's files in a folder that only this user may write";
const std::u16string kLinkRemedy = u"remove it, or " + kKeepFolder;
const std::u16string kForeignRemedy =
    u"remove it, or move it into a folder that only its owner and root may write, or make it root's and writable "
    u"by root alone";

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
      // Only its owner and root may remove or rename a link in a sticky
      // folder of root's: no other user can have put it there.
      {"root's link in a shared folder", "shared/c", [this] { Link("shared/c", 0); }, w, 0},
      {"nobody's link in a shared folder", "shared/c2", [this] { Link("shared/c2", kNobody); }, w,
       UntrustedLinkError},
      {"root's link in nobody's shared folder", "theirs/shared/c",
       [this] {
         ASSERT_EQ(::mkdir(P("theirs/shared").c_str(), 0755), 0);
         ASSERT_EQ(::chown(P("theirs/shared").c_str(), kNobody, kNobody), 0);
         ASSERT_EQ(::chmod(P("theirs/shared").c_str(), 01777), 0);
         Link("theirs/shared/c", 0);
       },
       w, UntrustedLinkError},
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

// A save stopped between keeping the old file in its area and putting the
// new one in place leaves the file with a second link there: that link is
// this user's own doing only where the area is this user's, owner-only, and
// named for the file.
TEST_F(OwnFiles, ASecondLinkInThisUsersOwnSaveAreaIsOurs) {
  struct Case {
    const char* What;
    const char* Area;
    mode_t Mode;
    uid_t Owner;
    int Rc;
  };
  const Case cases[] = {
      {"this user's area of the file", ".data.tmp$AREA1", 0700, 0, 0},
      {"an area that others may enter", ".data.tmp$AREA2", 0755, 0, ForeignFileError},
      {"nobody's area", ".data.tmp$AREA3", 0700, kNobody, ForeignFileError},
      {"an area of another file", ".other.tmp$AREA4", 0700, 0, ForeignFileError},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string dir = "shared/k" + std::to_string(++n);
    ASSERT_EQ(::mkdir(P(dir).c_str(), 01777), 0);
    ASSERT_EQ(::chmod(P(dir).c_str(), 01777), 0);
    WriteBytes(P(dir + "/data"), "ours");
    const std::string area = dir + "/" + c.Area;
    ASSERT_EQ(::mkdir(P(area).c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(P(area + "/K").c_str(), 0700), 0);
    ASSERT_EQ(::link(P(dir + "/data").c_str(), P(area + "/K/data").c_str()), 0);
    ASSERT_EQ(::chmod(P(area).c_str(), c.Mode), 0);
    ASSERT_EQ(::chown(P(area).c_str(), c.Owner, c.Owner), 0);
    ASSERT_EQ(::chown(P(area + "/K").c_str(), c.Owner, c.Owner), 0);
    int fd = -1;
    EXPECT_EQ(OpenOwnFileCode(UP(dir + "/data"), fmOpenRead | ofOwnData, 0, fd), c.Rc);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(CheckOwnFileCode(UP(dir + "/data"), ofOwnData), c.Rc);
  }
}

// A log may be a character device that only root could have put where it
// lies (/dev/null); anything else keeps the regular-file rule.
TEST_F(OwnFiles, ACharacterDeviceIsALogOnlyWhereOnlyRootMayWriteTheFolder) {
  int fd = -1;
  EXPECT_EQ(OpenOwnFileCode(u"/dev/null", fmOpenWrite | ofAppend | ofOwnData | ofLogDevice, 0, fd), 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);
  fd = -1;
  EXPECT_EQ(OpenOwnFileCode(u"/dev/null", fmOpenWrite | ofAppend | ofOwnData, 0, fd), NotRegularFileError);
  // The same device, made in a folder that others may write.
  ASSERT_EQ(::mknod(P("shared/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  EXPECT_EQ(OpenOwnFileCode(UP("shared/null"), fmOpenWrite | ofAppend | ofLogDevice, 0, fd), NotRegularFileError);
  EXPECT_EQ(fd, -1);
  // A FIFO is no device.
  ASSERT_EQ(::mkfifo(P("own/fifo").c_str(), 0600), 0);
  EXPECT_EQ(OpenOwnFileCode(UP("own/fifo"), fmOpenWrite | ofAppend | ofLogDevice, 0, fd), NotRegularFileError);
  EXPECT_EQ(fd, -1);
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
  // Another user's file at the name of an earlier version's lock file
  // stops no save, and stays as it was.
  FileOf("shared/.mine.$lock", kNobody);
  EXPECT_EQ(KyvRaised([&] {
              TFileUpdateLock lock(UP("shared/mine"));
              TFileRewriteProtector p(lock);
              p.Update();
            }),
            u"");
  EXPECT_EQ(ReadBytes(P("shared/.mine.$lock")), "their data\n");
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

// Every folder on the way to a name is entered by the rules of the name
// itself: a link there that another user could have made is not followed
// (the PID file, log or recording would land where that user chose), and a
// folder that another user put where others may write is not entered.
TEST_F(OwnFiles, FoldersOnTheWayAreEnteredOnlyWhereNoOtherUserCouldHavePutThem) {
  ASSERT_EQ(::mkdir(P("target").c_str(), 0755), 0);
  auto linkTo = [this](const std::string& aName, const std::string& aTo, uid_t aOwner) {
    ASSERT_EQ(::symlink(P(aTo).c_str(), P(aName).c_str()), 0);
    ASSERT_EQ(::lchown(P(aName).c_str(), aOwner, aOwner), 0);
  };
  auto dirOf = [this](const std::string& aName, uid_t aOwner) {
    ASSERT_EQ(::mkdir(P(aName).c_str(), 0755), 0);
    ASSERT_EQ(::chown(P(aName).c_str(), aOwner, aOwner), 0);
  };
  struct Case {
    const char* What;
    const char* Folder;  // the folder of the file; Refused names the step refused
    std::function<void()> Plant;
    const char* Refused;
  };
  const Case cases[] = {
      {"nobody's link in a shared folder", "shared/run", [&] { linkTo("shared/run", "target", kNobody); },
       "shared/run"},
      {"root's link in a shared folder", "shared/run2", [&] { linkTo("shared/run2", "target", 0); }, nullptr},
      {"nobody's link deeper on the way", "shared/mine/year/month",
       [&] {
         dirOf("shared/mine", 0);
         ASSERT_EQ(::chmod(P("shared/mine").c_str(), 01777), 0);
         linkTo("shared/mine/year", "target", kNobody);
       },
       "shared/mine/year"},
      {"nobody's folder in a shared folder", "shared/theirs", [&] { dirOf("shared/theirs", kNobody); },
       "shared/theirs"},
      {"root's link in root's folder", "own/ln", [&] { linkTo("own/ln", "target", 0); }, nullptr},
      {"nobody's folder in nobody's folder", "theirs/sub", [&] { dirOf("theirs/sub", kNobody); }, nullptr},
      {"root's folder in a shared folder", "shared/ours", [&] { dirOf("shared/ours", 0); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    c.Plant();
    const std::u16string file = UP(std::string(c.Folder) + "/f");
    const int expected = c.Refused != nullptr ? UntrustedFolderError : 0;
    int fd = -1;
    EXPECT_EQ(OpenOwnFileCode(file, fmOpenWrite | ofCreate, 0600, fd), expected);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(CheckOwnFileCode(file, 0), expected);
    // Folders made on the way (the recorder's dated folders) by the same rules.
    EXPECT_EQ(ForceDirectoriesCode(UP(std::string(c.Folder) + "/day")), expected);
    if (c.Refused != nullptr) {
      // The error line names the folder refused.
      const std::u16string text = FormatOpenErrorText(expected, file);
      EXPECT_NE(text.find(u"\"" + UP(c.Refused) + u"\""), std::u16string::npos) << A(text);
    }
  }
  // Nothing was made where the refused links lead.
  EXPECT_EQ(Entries(P("target")), (std::vector<std::string>{"day", "f"}));
}

// The names a save uses besides the file's own: what another user puts
// beside the file when the save's area appears (the name under which the
// old file used to be kept) is neither written nor opened; a FIFO there with
// no reader does not keep the save waiting.
TEST_F(OwnFiles, WhatAnotherUserPutsBesideASaveIsNeitherOpenedNorWaitedOn) {
  struct Case {
    const char* What;
    bool Fifo;
    bool Mover;  // the file mover itself, else a save under the lock
  };
  const Case cases[] = {{"nobody's empty file", false, false},
                        {"nobody's FIFO", true, false},
                        {"nobody's empty file, the mover", false, true},
                        {"nobody's FIFO, the mover", true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string dir = "shared/" + std::to_string(++n);
    ASSERT_EQ(::mkdir(P(dir).c_str(), 01777), 0);
    ASSERT_EQ(::chmod(P(dir).c_str(), 01777), 0);
    WriteBytes(P(dir + "/data"), "secret");
    ASSERT_EQ(::chmod(P(dir + "/data").c_str(), 0600), 0);
    // The area appears; the other user plants at the name beside it where
    // the old file used to be kept.
    auto plant = [&](const std::u16string& aTmpFileName) -> std::string {
      const std::string planted = A(ExtractFileDir(ExtractFileDir(aTmpFileName))) + ".data";
      if (c.Fifo ? ::mkfifo(planted.c_str(), 0666) != 0
                 : ::close(::open(planted.c_str(), O_CREAT | O_WRONLY, 0666)) != 0)
        return "plant failed";
      if (::lchown(planted.c_str(), kNobody, kNobody) != 0) return "chown failed";
      WriteBytes(A(aTmpFileName), "new");
      return "";
    };
    const std::string result = kyvfault::InChild([&]() -> std::string {
      ::alarm(20);  // a save that waits for ever ends the child
      if (c.Mover) {
        TFileMoverData* m = CreateFileMover(u"data.tmp", UP(dir));
        const std::string planted = plant(FileMoverSyncAddMaster(FileMoverAddSync(m, UP(dir)), u"data"));
        if (!planted.empty()) return planted;
        FileMoverCommit(m);
        FreeFileMover(m);
        return "";
      }
      TFileUpdateLock lock(UP(dir + "/data"));
      TFileRewriteProtector p(lock, SecretCreateMode);
      const std::string planted = plant(p.TmpFileName());
      if (!planted.empty()) return planted;
      p.Update();
      return "";
    });
    EXPECT_EQ(result, "");
    EXPECT_EQ(ReadBytes(P(dir + "/data")), "new");
    EXPECT_EQ(ModeOf(P(dir + "/data")), 0600u);
    // The planted thing is as it was; nothing else of the save is left.
    const std::vector<std::string> entries = Entries(P(dir));
    EXPECT_EQ(entries.size(), 2u);
    for (const std::string& e : entries) {
      if (e == "data") continue;
      struct stat st;
      ASSERT_EQ(::lstat(P(dir + "/" + e).c_str(), &st), 0);
      EXPECT_EQ(S_ISFIFO(st.st_mode), c.Fifo) << e;
      EXPECT_EQ(st.st_size, 0) << e;
      EXPECT_EQ(st.st_uid, kNobody) << e;
    }
  }
}

// A data file swapped for another user's link between the read and the end
// of the save: the new file takes the rights of the file read (owner-only,
// root's), given by descriptor, never those of where the link leads, and
// the link's target is left as it was.
TEST_F(OwnFiles, ANewFileTakesTheRightsOfTheFileReadNotOfWhatTheNameLeadsToLater) {
  // A folder where others may replace names (no sticky bit), as a group
  // folder is for the group's members.
  ASSERT_EQ(::mkdir(P("open").c_str(), 0777), 0);
  ASSERT_EQ(::chmod(P("open").c_str(), 0777), 0);
  WriteBytes(P("open/data"), "old");
  ASSERT_EQ(::chmod(P("open/data").c_str(), 0600), 0);
  FileOf("open/theirs", kNobody);
  ASSERT_EQ(::chmod(P("open/theirs").c_str(), 0644), 0);
  {
    TFileUpdateLock lock(UP("open/data"));
    TFileRewriteProtector p(lock, SecretCreateMode);
    TTextFile f;
    AssignRewriteText(f, p.TmpFileName());
    WriteTextBytes(f, "new password", 12);
    ASSERT_EQ(CloseTextCode(f), 0);
    // The other user's swap.
    ASSERT_EQ(::rename(P("open/data").c_str(), P("open/moved").c_str()), 0);
    ASSERT_EQ(::symlink(P("open/theirs").c_str(), P("open/data").c_str()), 0);
    ASSERT_EQ(::lchown(P("open/data").c_str(), kNobody, kNobody), 0);
    p.Update();
  }
  struct stat st;
  ASSERT_EQ(::lstat(P("open/data").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(ReadBytes(P("open/data")), "new password");
  ASSERT_EQ(::stat(P("open/theirs").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(ReadBytes(P("open/theirs")), "their data\n");
}

// The configuration's save: the file swapped for another user's link while
// the save waits for its lock is not read through the link (that user's
// text would become the configuration and get the password), and nothing of
// the save reaches that user's file.
TEST_F(OwnFiles, TheConfigurationSwappedForALinkWhileTheSaveWaitsIsNotReadThroughIt) {
  const std::string ours = "[Server]\nServerAddress=ours.example\nKeep=1\n";
  WriteBytes(P("shared/c.ini"), ours);
  ASSERT_EQ(::chmod(P("shared/c.ini").c_str(), 0600), 0);
  FileOf("shared/evil", kNobody);
  WriteBytes(P("shared/evil"), "[Server]\nServerAddress=evil.example\n");
  ASSERT_EQ(::chmod(P("shared/evil").c_str(), 0644), 0);
  // Another program of ours holds the configuration's lock.
  const int held = ::open(P("shared/.c.ini.$lock").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  TIniFileUTF8 ini(UP("shared/c.ini"), true);
  ini.WriteString(u"Server", u"Password", u"NewSecret99");
  std::u16string error;
  std::thread saver([&] {
    try {
      ini.Save();
    } catch (const EFileException& e) {
      error = e.Message();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::rename(P("shared/c.ini").c_str(), P("shared/c.ini.moved").c_str()), 0);
  ASSERT_EQ(::symlink(P("shared/evil").c_str(), P("shared/c.ini").c_str()), 0);
  ASSERT_EQ(::lchown(P("shared/c.ini").c_str(), kNobody, kNobody), 0);
  ::close(held);
  saver.join();
  EXPECT_NE(error.find(u"symbolic link"), std::u16string::npos) << A(error);
  struct stat st;
  ASSERT_EQ(::lstat(P("shared/c.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadBytes(P("shared/evil")), "[Server]\nServerAddress=evil.example\n");
  EXPECT_EQ(ReadBytes(P("shared/c.ini.moved")), ours);
  for (const std::string& e : Entries(P("shared")))
    EXPECT_EQ(ReadBytes(P("shared/" + e)).find("NewSecret99"), std::string::npos) << e;
}
