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
#include <cstring>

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

int Open(const std::string& aPath, int aFlags, mode_t aMode) {
  int fd;
  do {
    fd = ::open(aPath.c_str(), aFlags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, aMode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A file made now: its access as the rule says, whatever the umask and the
// folder left. The group only where this user belongs to it.
void SetNewFileAccess(int aFD, mode_t aMode, const struct stat& aGuarded) {
  struct stat st;
  if (::fstat(aFD, &st) != 0) return;
  mode_t want = aMode;
  if ((want & S_IRWXG) != 0 && st.st_gid != aGuarded.st_gid &&
      ::fchown(aFD, static_cast<uid_t>(-1), aGuarded.st_gid) != 0)
    want &= ~static_cast<mode_t>(S_IRWXG);
  if ((st.st_mode & 07777) != want) (void)::fchmod(aFD, want);
}

bool HeldInTable(const struct stat& aFile) {
  for (const TFlockEntry& l : FlocksOfOthers())
    if (FlockOn(l, aFile)) return true;
  return false;
}

// The removal of a file found at the lock's name that is not to be used:
// 0 when it went (or went already), else the error number.
int Remove(const std::string& aPath) {
  if (::unlink(aPath.c_str()) == 0 || errno == ENOENT) return 0;
  return Errno();
}

}  // namespace

std::vector<TFlockEntry> FlocksOfOthers() {
  std::vector<TFlockEntry> found;
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return found;
  // The system makes the table again up to where each read begins: reads
  // of a stdio buffer's size would cost the square of the number of locks.
  std::vector<char> buffer(1 << 20);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  const long self = static_cast<long>(::getpid());
  char line[512];
  // One line per lock: "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF" (the
  // holder's process ID, the locked file's file system as hexadecimal major
  // and minor, its inode). A waiter's line has "->" before the kind.
  while (std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16];
    TFlockEntry l{};
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &l.Pid, &l.FsMajor, &l.FsMinor, &l.Ino) != 5)
      continue;
    if (std::strcmp(kind, "FLOCK") == 0 && l.Pid != self) found.push_back(l);
  }
  std::fclose(f);
  return found;
}

bool FlockOn(const TFlockEntry& aLock, const struct stat& aFile) {
  return aLock.FsMajor == major(aFile.st_dev) && aLock.FsMinor == minor(aFile.st_dev) &&
         aLock.Ino == static_cast<unsigned long long>(aFile.st_ino);
}

int LockFileTake(const std::string& aPath, const struct stat& aGuarded, int& aFD) {
  aFD = -1;
  const mode_t mode = LockMode(aGuarded);
  // A few rounds: a holder that ends removes the file between our open and
  // our lock, and the lock must sit on the file that the name leads to.
  for (int round = 0; round < 8; ++round) {
    int fd = Open(aPath, O_RDWR | O_CREAT | O_EXCL, mode);
    struct stat st;
    if (fd >= 0) {
      SetNewFileAccess(fd, mode, aGuarded);
      if (::fstat(fd, &st) != 0) {
        const int code = Errno();
        ::close(fd);
        return code;
      }
    } else {
      if (errno != EEXIST) return Errno();
      // A file found at the name is judged as it lies, never changed: a
      // link (to another's file, even by a second name) or a file that a
      // program keeping to the rule did not make is removed where this user
      // may, and otherwise the lock cannot be had.
      struct stat found;
      if (::lstat(aPath.c_str(), &found) != 0) continue;
      if (!LockFileTrusted(found, aGuarded)) {
        const int code = Remove(aPath);
        if (code != 0) return code;
        continue;
      }
      fd = Open(aPath, O_RDWR, 0);
      if (fd < 0) {
        const int code = Errno();
        if (code == ENOENT) continue;
        if (code != EACCES && code != EPERM) return code;
        // Another user's that this one may not open (root's, say): held
        // as long as the table of locks shows its holder; else left by a
        // run that ended, and removed.
        if (HeldInTable(found)) return EBUSY;
        const int removed = Remove(aPath);
        if (removed != 0) return removed;
        continue;
      }
      if (::fstat(fd, &st) != 0 || !SameFile(st, found) || !LockFileTrusted(st, aGuarded)) {
        ::close(fd);
        continue;
      }
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
      const int code = errno == EWOULDBLOCK ? EBUSY : Errno();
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
