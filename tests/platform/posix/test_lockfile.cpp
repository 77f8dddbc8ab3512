// The lock file that stands for a marker: who it reaches, who holds it, and
// what a file that another user or an ended run left at its name does.
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/freebsd/tzq_lockfile_bsd.h"

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kGroup = 4321;

struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/kyvlockfileXXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + path).c_str()); }
};

// What lies at the lock's name before the take.
enum class Before {
  Nothing,
  RootsHeld,        // root's, trusted, held by another open
  PlantedHeld,      // nobody's 0644 in root's folder, held
  GroupWriterHeld,  // a writer through the folder's group, held
  Symlink,          // a symbolic link to the secret
  HardLink,         // a second name of the secret
  RootsLeft,        // root's 0600, left by a run that ended
};

struct Case {
  const char* name;
  Before before;
  uid_t folderOwner;
  mode_t folderMode;
  uid_t taker;
  int expect;         // LockFileTake's answer
  mode_t expectMode;  // of the file taken (when taken)
};

// The answer of LockFileTake in a child process of uid aTaker, which holds
// the lock until it ends; the lock file's mode and owner as it saw them.
int TakeAs(uid_t aTaker, const std::string& aLock, const struct stat& aGuarded, struct stat& aTaken) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipeFds[0]);
    if (aTaker != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(aTaker, aTaker, aTaker) != 0 ||
                        ::setresuid(aTaker, aTaker, aTaker) != 0))
      ::_exit(2);
    struct {
      int code;
      struct stat st;
    } out{};
    int fd = -1;
    out.code = LockFileTake(aLock, aGuarded, fd);
    if (out.code == 0) (void)::lstat(aLock.c_str(), &out.st);
    (void)!::write(pipeFds[1], &out, sizeof out);
    if (out.code == 0) LockFileRelease(aLock, fd);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  struct {
    int code;
    struct stat st;
  } in{};
  const bool got = ::read(pipeFds[0], &in, sizeof in) == static_cast<ssize_t>(sizeof in);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  aTaken = in.st;
  return got ? in.code : -1;
}

}  // namespace

TEST(LockFile, WhoMayHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  const Case cases[] = {
      {"a free name", Before::Nothing, 0, 0770, 0, 0, 0660},
      {"a folder only its owner writes", Before::Nothing, 0, 0755, 0, 0, 0600},
      {"a folder that anyone writes", Before::Nothing, 0, 01777, 0, 0, 0666},
      {"held by another open", Before::RootsHeld, 0, 0770, 0, EBUSY, 0},
      {"planted by a user with no right to the folder, held", Before::PlantedHeld, 0, 0755, 0, 0, 0600},
      {"held by a writer through the folder's group", Before::GroupWriterHeld, 0, 0770, 0, EBUSY, 0},
      {"a symbolic link planted at the name", Before::Symlink, 0, 01777, 0, 0, 0666},
      {"a hard link planted at the name, root", Before::HardLink, 0, 01777, 0, 0, 0666},
      {"a hard link planted at the name, a user who may not remove it", Before::HardLink, 0, 01777, kNobody,
       EPERM, 0},
      {"root's file left by an ended run, in the user's own folder", Before::RootsLeft, kNobody, 0755, kNobody, 0,
       0600},
      {"root's file held by a running root, in the user's own folder", Before::RootsHeld, kNobody, 0755, kNobody,
       EBUSY, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir base;
    ASSERT_EQ(::chmod(base.path.c_str(), 0755), 0);
    const std::string dir = base.path + "/markers";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chown(dir.c_str(), c.folderOwner, kGroup), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.folderMode), 0);
    struct stat guarded;
    ASSERT_EQ(::stat(dir.c_str(), &guarded), 0);
    // A file of root's that the group may write, with a password in it:
    // what a planted link leads to.
    const std::string secret = base.path + "/secret";
    {
      const int s = ::open(secret.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(s, 0);
      ASSERT_EQ(::write(s, "password\n", 9), 9);
      ASSERT_EQ(::fchown(s, 0, kGroup), 0);
      ASSERT_EQ(::fchmod(s, 0660), 0);
      ::close(s);
    }
    const std::string lock = dir + "/ptt.lock";
    int holder = -1;
    if (c.before == Before::Symlink) {
      ASSERT_EQ(::symlink(secret.c_str(), lock.c_str()), 0);
    } else if (c.before == Before::HardLink) {
      ASSERT_EQ(::link(secret.c_str(), lock.c_str()), 0);
    } else if (c.before != Before::Nothing) {
      holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(::fchmod(holder, 0600), 0);
      if (c.before == Before::PlantedHeld) {
        ASSERT_EQ(::fchown(holder, kNobody, kNobody), 0);
        ASSERT_EQ(::fchmod(holder, 0644), 0);
      } else if (c.before == Before::GroupWriterHeld) {
        ASSERT_EQ(::fchown(holder, kNobody, kGroup), 0);
        ASSERT_EQ(::fchmod(holder, 0660), 0);
      }
      if (c.before == Before::RootsLeft) {
        ::close(holder);
        holder = -1;
      } else {
        ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
      }
    }
    struct stat taken{};
    EXPECT_EQ(TakeAs(c.taker, lock, guarded, taken), c.expect);
    if (c.expect == 0) {
      EXPECT_EQ(taken.st_mode & 07777, c.expectMode);
      EXPECT_EQ(taken.st_uid, c.taker);
      if ((c.folderMode & 0070) != 0 && (c.folderMode & 0007) == 0) {
        EXPECT_EQ(taken.st_gid, kGroup);
      }
      struct stat st;
      EXPECT_NE(::lstat(lock.c_str(), &st), 0) << "removed once let go";
    }
    // The file a link leads to is never changed, whoever runs.
    struct stat sec;
    ASSERT_EQ(::stat(secret.c_str(), &sec), 0);
    EXPECT_EQ(sec.st_uid, 0u);
    EXPECT_EQ(sec.st_gid, kGroup);
    EXPECT_EQ(sec.st_mode & 07777, 0660u);
    EXPECT_EQ(sec.st_size, 9);
    if (holder >= 0) ::close(holder);
  }
}

// This process's second take is refused while its first holds the lock
// (the caller's table shares one lock among its own users), and the name
// is free again once it is let go.
TEST(LockFile, HeldUntilLetGo) {
  TempDir dir;
  struct stat guarded;
  ASSERT_EQ(::stat(dir.path.c_str(), &guarded), 0);
  const std::string lock = dir.path + "/m.lock";
  int fd = -1, again = -1;
  ASSERT_EQ(LockFileTake(lock, guarded, fd), 0);
  EXPECT_EQ(LockFileTake(lock, guarded, again), EBUSY);
  LockFileRelease(lock, fd);
  ASSERT_EQ(LockFileTake(lock, guarded, fd), 0) << "free again";
  LockFileRelease(lock, fd);
}

// A holder that ends lets the lock go, and a name removed between another
// taker's open and its lock is tried again, so that two takers never hold
// two files of one name.
TEST(LockFile, ReleasedBetweenOpenAndLock) {
  TempDir dir;
  struct stat guarded;
  ASSERT_EQ(::stat(dir.path.c_str(), &guarded), 0);
  const std::string lock = dir.path + "/m.lock";
  int first = -1;
  ASSERT_EQ(LockFileTake(lock, guarded, first), 0);
  // An open of the old file, as a taker that came just before the release.
  const int late = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(late, 0);
  LockFileRelease(lock, first);
  EXPECT_EQ(::flock(late, LOCK_EX | LOCK_NB), 0);  // the old file, gone from the name
  int second = -1;
  EXPECT_EQ(LockFileTake(lock, guarded, second), 0);
  LockFileRelease(lock, second);
  ::close(late);
}
