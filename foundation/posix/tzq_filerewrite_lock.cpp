// The POSIX body of the update lock: flock on the file itself, found by the
// own-file rules, or on its folder while there is no file yet. No name is
// made for the lock: any name beside the file is one that another user who
// may write the folder could take first. Every save replaces the file, so
// the lock goes along with it: the save locks its new file before putting
// it in place (HoldNewFile), and a waiter that wins a file no longer under
// the name starts again on the one that is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "foundation/posix/tzq_ownpath.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"

using tzq_own::TFd;

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the name still shows what was locked: that file, or (aHeld a
// folder) still no file.
bool StillCurrent(const std::string& aName, const struct stat& aHeld) {
  TFd dir;
  std::string base;
  struct stat named;
  bool exists = false;
  if (tzq_own::Reach(aName, dir.fd, base, named, exists, false) != 0) return false;
  if (!S_ISDIR(aHeld.st_mode)) return exists && SameFile(named, aHeld);
  struct stat folder;
  return !exists && ::fstat(dir.fd, &folder) == 0 && SameFile(folder, aHeld);
}

// Earlier versions locked a file ".<name>.$lock" made beside the file; one
// that a killed save left goes once the lock is held. Only one that a save
// of this file could have made (the saver's, root's, the file's owner's):
// another user's thing at that name is theirs, and no longer looked at.
void RemoveOldLockFile(const std::string& aName, uid_t aFileOwner) {
  const size_t slash = aName.rfind('/');
  const std::string dirName = slash == 0 ? std::string("/") : aName.substr(0, slash);
  const std::string lockName = "." + aName.substr(slash + 1) + ".$lock";
  TFd dir;
  if (tzq_own::OpenFolder(dirName, false, 0, dir.fd) != 0) return;
  struct stat st;
  if (::fstatat(dir.fd, lockName.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return;
  if (!tzq_own::TrustedOwner(st.st_uid) && st.st_uid != aFileOwner) return;
  if (::unlinkat(dir.fd, lockName.c_str(), 0) != 0) {
    // A sticky folder of another user's keeps root's leftover: it stops
    // nothing any more.
  }
}

}  // namespace

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(RewriteTargetWithFolder(aFileName)) {
  const std::u16string dir = ExtractFileDir(f_Target);
  ForceDirectoriesChecked(dir);
  const std::string name = ToSystemTextHook(f_Target);
  // The bound is on one holder: a lock that changes hands (each save puts
  // a new file in place) is no lock kept too long, however many writers
  // take their turn before this one.
  auto start = std::chrono::steady_clock::now();
  struct stat lastSeen {};
  int pause = 2;
  for (;;) {
    // The file as the own-file rules find it: a file that another user
    // could have put there is refused, not waited on (its holder could keep
    // the save waiting). Read-only is enough for flock.
    TFd held;
    bool isFile = true;
    const int rc = OpenOwnFileCode(f_Target, fmOpenRead | ofOwnData, 0, held.fd);
    if (rc == ENOENT) {
      isFile = false;
      TFd folder;
      if (const int frc = tzq_own::OpenFolder(ToSystemTextHook(dir), false, 0, folder.fd))
        RaiseOpenError(frc, dir);
      // The walk may give a folder that may only be passed through as a
      // descriptor for lookups alone, which takes no lock.
      held.Reset(::openat(folder.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      // No lock to be had on this folder: the first save goes on
      // unserialised, as on a file system without locks.
      if (held.fd < 0) return;
    } else if (rc != 0) {
      RaiseOpenError(rc, f_Target);
    }
    struct stat seen {};
    if (::fstat(held.fd, &seen) != 0) RaiseOpenError(errno, f_Target);
    if (!SameFile(seen, lastSeen)) {
      if (lastSeen.st_ino != 0) start = std::chrono::steady_clock::now();
      lastSeen = seen;
    }
    int lrc;
    do {
      lrc = ::flock(held.fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    } while (lrc == EINTR);
    const bool noLocks = lrc == ENOLCK || lrc == EOPNOTSUPP || lrc == ENOSYS;
    if (lrc == 0 || noLocks) {
      // Ours only while the name still shows what was locked: a holder
      // before us may have put a new file in place, and then another may
      // hold that one. Without locks the save goes on unserialised.
      if (lrc == 0 && !StillCurrent(name, seen)) continue;
      f_Held = lrc == 0;
      if (isFile)
        f_TargetFd = held.Release();
      else
        f_Fd = held.Release();
      break;
    }
    if (lrc != EWOULDBLOCK) RaiseOpenError(lrc, f_Target);
    if (FileWaitsStopRequested()) RaiseOpenError(WaitStoppedError, f_Target);
    const auto waited =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    if (waited >= SaveLockWaitMs) RaiseOpenError(LockBusyError, f_Target);
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    if (pause < 50) pause *= 2;
  }
  if (f_Held) RemoveOldLockFile(name, f_TargetFd >= 0 ? lastSeen.st_uid : ::geteuid());
}

TFileUpdateLock::~TFileUpdateLock() {
  // Closing the descriptors lets go of the locks.
  for (int fd : {f_NewFd, f_TargetFd, f_Fd})
    if (fd >= 0) ::close(fd);
}

void TFileUpdateLock::HoldNewFile(int aFd) const {
  if (!f_Held || aFd < 0) return;
  const int fd = ::fcntl(aFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  // The new file is the save's own (in its owner-only area): no one else
  // can hold it.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return;
  }
  if (f_NewFd >= 0) ::close(f_NewFd);
  f_NewFd = fd;
}

int TFileUpdateLock::ReadTargetCode(TTextFile& f, char* aBuf, size_t aBufSize) const {
  f.Name = f_Target;
  if (f_TargetFd < 0) return ENOENT;
  const int fd = ::fcntl(f_TargetFd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return errno;
  // A duplicate shares the position: every reading starts at the beginning.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    const int rc = errno;
    ::close(fd);
    return rc;
  }
  AssignOpenText(f, fd, f_Target, TTextFileMode::Reading, aBuf, aBufSize);
  return 0;
}
