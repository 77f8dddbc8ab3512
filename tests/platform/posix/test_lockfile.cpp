// The lock file that stands for a device or a marker: who it reaches, who
// holds it, and what a file that another user planted at its name does.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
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
enum class Before { Nothing, OursHeld, PlantedHeld, GroupWriterHeld, PlantedLink };

struct Case {
  const char* name;
  Before before;
  mode_t guardedMode;
  int expect;            // LockFileTake's answer
  mode_t expectMode;     // of the file taken (when taken)
};

}  // namespace

TEST(LockFile, WhoMayHoldIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant another user's file";
  const Case cases[] = {
      {"a free name", Before::Nothing, 0660, 0, 0660},
      {"held by another open", Before::OursHeld, 0660, EBUSY, 0},
      {"planted by a user with no right to the device, held", Before::PlantedHeld, 0660, 0, 0660},
      {"held by a writer through the device's group", Before::GroupWriterHeld, 0660, EBUSY, 0},
      {"a link planted at the name", Before::PlantedLink, 0660, 0, 0660},
      {"a device only its owner writes", Before::Nothing, 0600, 0, 0600},
      {"a device that anyone writes", Before::Nothing, 0666, 0, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string node = dir.path + "/node";
    ASSERT_EQ(::mknod(node.c_str(), S_IFCHR | c.guardedMode, makedev(1, 5)), 0);
    ASSERT_EQ(::chown(node.c_str(), 0, kGroup), 0);
    ASSERT_EQ(::chmod(node.c_str(), c.guardedMode), 0);
    struct stat guarded;
    ASSERT_EQ(::stat(node.c_str(), &guarded), 0);
    const std::string lock = dir.path + "/node.lock";
    int holder = -1;
    if (c.before == Before::PlantedLink) {
      ASSERT_EQ(::symlink(node.c_str(), lock.c_str()), 0);
    } else if (c.before != Before::Nothing) {
      holder = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(holder, 0);
      if (c.before == Before::PlantedHeld) {
        ASSERT_EQ(::fchown(holder, kNobody, kNobody), 0);
        ASSERT_EQ(::fchmod(holder, 0644), 0);
      } else if (c.before == Before::GroupWriterHeld) {
        ASSERT_EQ(::fchown(holder, kNobody, kGroup), 0);
        ASSERT_EQ(::fchmod(holder, 0660), 0);
      }
      ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    int fd = -1;
    EXPECT_EQ(LockFileTake(lock, guarded, fd), c.expect);
    if (c.expect == 0) {
      ASSERT_GE(fd, 0);
      struct stat st;
      ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.expectMode);
      EXPECT_EQ(st.st_uid, 0u);
      if ((c.guardedMode & 0070) != 0) {
        EXPECT_EQ(st.st_gid, kGroup);
      }
      // A second take by this process's other open is refused too: the
      // caller's table shares one lock among its own users.
      int again = -1;
      EXPECT_EQ(LockFileTake(lock, guarded, again), EBUSY);
      LockFileRelease(lock, fd);
      EXPECT_NE(::lstat(lock.c_str(), &st), 0) << "removed once let go";
      ASSERT_EQ(LockFileTake(lock, guarded, fd), 0) << "free again";
      LockFileRelease(lock, fd);
    } else {
      EXPECT_EQ(fd, -1);
    }
    if (holder >= 0) ::close(holder);
  }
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
