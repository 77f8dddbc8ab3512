#include "platform/freebsd/tzq_lockfile_bsd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace {

int Errno() { return errno != 0 ? errno : EIO; }

// The read and write bits of a lock file that reaches exactly the guarded
// thing's writers.
mode_t LockMode(const struct stat& aGuarded) {
  mode_t mode = S_IRUSR | S_IWUSR;
  if ((aGuarded.st_mode & S_IWGRP) != 0) mode |= S_IRGRP | S_IWGRP;
  if ((aGuarded.st_mode & S_IWOTH) != 0) mode |= S_IROTH | S_IWOTH;
  return mode;
}

// Whether an existing lock file keeps to the rule: its owner may write the
// guarded thing, and it reaches nobody who may not. A member of a group
// alone can give a file that group (or the folder gave it, which again only
// its writers can use).
bool LockFileTrusted(const struct stat& aLock, const struct stat& aGuarded) {
  if (!S_ISREG(aLock.st_mode) || aLock.st_nlink != 1) return false;
  const bool anyone = (aGuarded.st_mode & S_IWOTH) != 0;
  const bool group = (aGuarded.st_mode & S_IWGRP) != 0 && aLock.st_gid == aGuarded.st_gid;
  const bool owner = aLock.st_uid == 0 || aLock.st_uid == ::geteuid() ||
                     (aLock.st_uid == aGuarded.st_uid && (aGuarded.st_mode & S_IWUSR) != 0) || group || anyone;
  if (!owner) return false;
  if ((aLock.st_mode & (S_IROTH | S_IWOTH)) != 0 && !anyone) return false;
  if ((aLock.st_mode & (S_IRGRP | S_IWGRP)) != 0 && !anyone && !group) return false;
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int OpenLockFile(const std::string& aPath, mode_t aMode, int& aFD) {
  int fd;
  do {
    fd = ::open(aPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, aMode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno();
  aFD = fd;
  return 0;
}

}  // namespace

int LockFileTake(const std::string& aPath, const struct stat& aGuarded, int& aFD) {
  aFD = -1;
  const mode_t mode = LockMode(aGuarded);
  bool removed = false;
  // A few rounds: a holder that ends removes the file between our open and
  // our lock, and the lock must sit on the file that the name leads to.
  for (int round = 0; round < 8; ++round) {
    int fd = -1;
    int code = OpenLockFile(aPath, mode, fd);
    if (code == ELOOP && !removed && ::unlink(aPath.c_str()) == 0) {
      // A link planted at the name.
      removed = true;
      continue;
    }
    if (code != 0) return code;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      code = Errno();
      ::close(fd);
      return code;
    }
    if (st.st_uid == ::geteuid() && S_ISREG(st.st_mode)) {
      // Ours (made now or left by an earlier run): its access as the rule
      // says, whatever the umask left. The group only where this user
      // belongs to it.
      mode_t want = mode;
      if ((want & S_IRWXG) != 0 && st.st_gid != aGuarded.st_gid && ::fchown(fd, static_cast<uid_t>(-1), aGuarded.st_gid) != 0)
        want &= ~static_cast<mode_t>(S_IRWXG);
      if ((st.st_mode & 07777) != want) (void)::fchmod(fd, want);
      (void)::fstat(fd, &st);
    }
    if (!LockFileTrusted(st, aGuarded)) {
      ::close(fd);
      if (!removed && ::unlink(aPath.c_str()) == 0) {
        removed = true;
        continue;
      }
      return EPERM;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      code = errno == EWOULDBLOCK ? EBUSY : Errno();
      ::close(fd);
      return code;
    }
    struct stat now;
    if (::lstat(aPath.c_str(), &now) == 0 && SameFile(now, st)) {
      aFD = fd;
      return 0;
    }
    ::close(fd);
  }
  // The name changes under every try: someone keeps taking and giving it.
  return EBUSY;
}

void LockFileRelease(const std::string& aPath, int aFD) {
  if (aFD < 0) return;
  struct stat mine, now;
  // Removed while still locked, so that a waiter that opened it finds it
  // gone once it gets the lock, and tries the name again.
  if (::fstat(aFD, &mine) == 0 && ::lstat(aPath.c_str(), &now) == 0 && SameFile(mine, now))
    (void)::unlink(aPath.c_str());
  ::close(aFD);
}

std::string DeviceLockPath(dev_t aRdev) {
  const char* folder = "/tmp";
  struct stat st;
  for (const char* f : {"/run/lock", "/var/lock"}) {
    if (::stat(f, &st) == 0 && S_ISDIR(st.st_mode)) {
      folder = f;
      break;
    }
  }
  char name[128];
  std::snprintf(name, sizeof name, "/kyvconsole-c%u.%u.lock", static_cast<unsigned>(major(aRdev)),
                static_cast<unsigned>(minor(aRdev)));
  return std::string(folder) + name;
}
