// The POSIX body of the update lock: a flock on the lock file
// ".<name>.$lock" beside the file, which only the file's owner and root may
// open (0600, the file owner's). flock needs no more than a descriptor open
// for reading, so a lock on the file itself, or on a folder that others may
// read, could be held by any user who may read them, and every save would
// wait on that user. The lock file exists only while a save holds or waits
// for it: the holder removes its name before letting go, and a waiter that
// wins a file no longer under the name starts again on the one that is.
// A name that another user could have put there (the own-file rules refuse
// it) is not waited on. Where the file itself is one that only its owner
// (and root) may read, every save also holds a flock on it: no other user
// can hold that one (root's programs may; such a lock is waited for within
// the save's bound and named as a lock on the file, not a lock file). That
// flock is taken through a descriptor open for writing where the file may
// be written: a file server's flock (NFS) grants an exclusive lock to no
// other. Where the lock file's name is taken by something a
// save may not use, the saves take their turns by the flock on the file
// itself, whoever may read it, or on its folder while there is no file:
// a save never goes on unserialised beside another that could lose its
// value (at worst a reader that holds the file's lock makes it wait its
// bound and fail).
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "foundation/posix/tzq_ownpath.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"

using tzq_own::TFd;

namespace {

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::u16string CodeText(int aCode) { return FromSystemTextHook(std::to_string(aCode)); }

// Sleeps before the next look at a busy lock, or raises once the wait has
// lasted its bound or a stop was requested. aOfLockFile: the lock is the
// lock file's; else it is one on the file itself (or its folder), which any
// program that may read it can hold: that is no lock file to remove.
void WaitTurn(std::chrono::steady_clock::time_point aStart, int& aPause, const std::u16string& aName,
              bool aOfLockFile) {
  if (FileWaitsStopRequested()) RaiseOpenError(aOfLockFile ? WaitStoppedError : FileWaitStoppedError, aName);
  const auto waited =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - aStart).count();
  if (waited >= SaveLockWaitMs) RaiseOpenError(aOfLockFile ? LockBusyError : FileLockBusyError, aName);
  std::this_thread::sleep_for(std::chrono::milliseconds(aPause));
  if (aPause < 50) aPause *= 2;
}

// Whether aName (not followed) is still the file aHeld; with aRemove it goes.
bool StillNamed(const std::string& aName, const struct stat& aHeld, bool aRemove) {
  TFd dir;
  std::string base;
  struct stat named;
  bool exists = false;
  if (tzq_own::Reach(aName, dir.fd, base, named, exists, false) != 0) return false;
  if (!exists || !SameFile(named, aHeld)) return false;
  if (aRemove) ::unlinkat(dir.fd, base.c_str(), 0);
  return true;
}

// Whether a lock file of aUid at the lock name of aTarget may be one of a
// save of that file: this user's, root's, or the file's owner's (or the
// folder's while there is no file), whom root gives its lock files.
bool TrustedLockOwner(uid_t aUid, const std::string& aTarget) {
  if (aUid == ::geteuid() || aUid == 0) return true;
  struct stat st;
  if (::lstat(aTarget.c_str(), &st) == 0) return st.st_uid == aUid;
  return ::stat(tzq_own::DirOf(aTarget).c_str(), &st) == 0 && st.st_uid == aUid;
}

// Whom a lock file that root makes is given to: the file's owner, or while
// there is no file the folder's owner, so that the next save of that user
// can open it. Another user's lock file stops none of root's saves.
void OwnerForLock(const std::string& aTarget, uid_t& aUid, gid_t& aGid) {
  aUid = ::geteuid();
  aGid = ::getegid();
  TFd dir;
  std::string base;
  struct stat st;
  bool exists = false;
  if (tzq_own::Reach(aTarget, dir.fd, base, st, exists, false) != 0) return;
  if (exists && S_ISREG(st.st_mode)) {
    aUid = st.st_uid;
    aGid = st.st_gid;
  } else if (!exists && ::fstat(dir.fd, &st) == 0) {
    aUid = st.st_uid;
    aGid = st.st_gid;
  }
}

// Root puts a lock file that is another user's in place already owned by
// that user: made unnamed in the folder, given away, then linked under the
// name, so that a kill at any step leaves nothing of root's that the file's
// owner could not open. Where the file system has no unnamed files, the
// lock file is made and given away right after (a kill between leaves one
// of root's, which that user's saves wait on for their bound).
void PlaceLockFileAs(const std::string& aLockName, uid_t aUid, gid_t aGid) {
#if defined(O_TMPFILE)
  TFd dir;
  std::string base;
  struct stat st;
  bool exists = false;
  if (tzq_own::Reach(aLockName, dir.fd, base, st, exists, false) != 0 || exists) return;
  TFd made(::openat(dir.fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (made.fd < 0) return;
  if (::fchown(made.fd, aUid, aGid) != 0) return;
  const std::string self = "/proc/self/fd/" + std::to_string(made.fd);
  // A name that is there by now (another saver's) is used as it is.
  ::linkat(AT_FDCWD, self.c_str(), dir.fd, base.c_str(), AT_SYMLINK_FOLLOW);
#else
  (void)aLockName;
  (void)aUid;
  (void)aGid;
#endif
}

}  // namespace

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(RewriteTargetWithFolder(aFileName)) {
  const std::u16string dir = ExtractFileDir(f_Target);
  ForceDirectoriesChecked(dir);
  f_LockName = IncludePathDelim(dir) + u"." + ExtractFileName(f_Target) + u".$lock";
  const std::string lockName = ToSystemTextHook(f_LockName);
  uid_t lockUid = ::geteuid();
  gid_t lockGid = ::getegid();
  if (lockUid == 0) OwnerForLock(ToSystemTextHook(f_Target), lockUid, lockGid);
  // The bound is on one holder: a lock that changes hands (each holder
  // removes the lock file, the next makes a new one) is no lock kept too
  // long, however many writers take their turn before this one.
  auto start = std::chrono::steady_clock::now();
  struct stat lastSeen {};
  int pause = 2;
  TFd lock;
  for (;;) {
    TFd held;
    bool created = false;
    if (lockUid != ::geteuid()) PlaceLockFileAs(lockName, lockUid, lockGid);
    const int rc = OpenOwnFileCode(f_LockName, fmOpenReadWrite | ofCreate | ofOwnData, 0600, held.fd, &created);
    int lrc = EWOULDBLOCK;
    struct stat seen {};
    if (rc == 0) {
      // Root's lock file is the file owner's.
      if (created && ::geteuid() == 0 && lockUid != 0 && ::fchown(held.fd, lockUid, lockGid) != 0) {
        // Root alone may give a file away; the one made stays root's.
      }
      if (::fstat(held.fd, &seen) != 0) RaiseOpenError(errno, f_LockName);
      if (!SameFile(seen, lastSeen)) {
        if (lastSeen.st_ino != 0) start = std::chrono::steady_clock::now();
        lastSeen = seen;
      }
      do {
        lrc = ::flock(held.fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
      } while (lrc == EINTR);
    } else {
      struct stat there;
      const bool named = ::fstatat(AT_FDCWD, lockName.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0;
      if (!named) {
        // No lock file could be made: the folder refuses new names (no
        // write access, a read-only or full file system). No lock is
        // waited on: the save fails at once and says why.
        const std::u16string dir = ExtractFileDir(f_LockName);
        throw EFileException(u"error [" + CodeText(rc) + u"] of saving file \"" + f_Target +
                             u"\": creating a file in folder \"" + dir + u"\": " + SysErrorText(rc));
      }
      // A lock file that this account may not open is waited on only where
      // a save of this file may have made it: its owner's, root's or this
      // user's.
      if (rc != EACCES || !TrustedLockOwner(there.st_uid, ToSystemTextHook(f_Target))) {
        // Something at that name that a save of this file may not lock:
        // another user's file, a link, a FIFO, a folder. The save is
        // serialised by the lock on the file itself, or refused.
        f_NameTaken = rc;
        break;
      }
    }
    // EACCES: a lock file of the owner's or root's that this account may
    // not open, such as root's for the instant before it is given to the
    // file's owner: waited on as a busy lock.
    const bool noLocks = lrc == ENOLCK || lrc == EOPNOTSUPP || lrc == ENOSYS;
    if (noLocks) {
      if (created) StillNamed(lockName, seen, true);
      break;
    }
    if (lrc == 0) {
      // Ours only while the name still shows the file locked: a holder
      // before us may have removed it, and another may hold a new one.
      if (!StillNamed(lockName, seen, false)) continue;
      // A lock file that others may open (an earlier version's, or made
      // under another mode) is one that a reader could lock: it goes, and
      // a new one is made.
      if ((seen.st_mode & 077) != 0) {
        StillNamed(lockName, seen, true);
        continue;
      }
      lock.Reset(held.Release());
      f_Held = true;
      break;
    }
    if (lrc != EWOULDBLOCK) RaiseOpenError(lrc, f_LockName);
    WaitTurn(start, pause, f_LockName, true);
  }
  try {
    f_TargetFd = LockTarget();
  } catch (...) {
    if (f_Held) {
      struct stat st;
      if (::fstat(lock.fd, &st) == 0) StillNamed(lockName, st, true);
    }
    throw;
  }
  f_Fd = lock.Release();
}

int TFileUpdateLock::LockTarget() {
  const std::string target = ToSystemTextHook(f_Target);
  const auto start = std::chrono::steady_clock::now();
  int pause = 2;
  for (;;) {
    // The file as the own-file rules find it, read under the lock: a file
    // that another user could have put there is refused.
    TFd file;
    const int rc = OpenOwnFileCode(f_Target, fmOpenRead | ofOwnData, 0, file.fd);
    if (rc != 0 && rc != ENOENT) RaiseOpenError(rc, f_Target);
    struct stat st {};
    if (rc == 0 && ::fstat(file.fd, &st) != 0) RaiseOpenError(errno, f_Target);
    // With the lock file, the file itself is locked only where no user but
    // its owner (and root) may read it: anyone who may read a file may hold
    // a flock on it. Without the lock file it is locked whoever may read
    // it (the worst such a reader can do is make the save wait and fail),
    // and while there is no file yet its folder is.
    const bool taken = f_NameTaken != 0;
    if (!taken && (rc != 0 || (st.st_mode & (S_IRGRP | S_IROTH)) != 0)) return file.Release();
    TFd dir;
    std::string base;
    if (rc != 0) {
      struct stat none;
      bool exists = false;
      if (int drc = tzq_own::Reach(target, dir.fd, base, none, exists, false)) RaiseOpenError(drc, f_Target);
      if (exists) continue;
    }
    // Where flock is a lock of the file server's (NFS), an exclusive lock
    // needs a descriptor open for writing: the file is locked through one
    // where this account may write it (it is about to replace it), and
    // read, as before, through the same descriptor.
    int writeRc = 0;
    if (rc == 0) {
      TFd rw;
      writeRc = OpenOwnFileCode(f_Target, fmOpenReadWrite | ofOwnData, 0, rw.fd);
      struct stat rwst;
      if (writeRc == 0) {
        if (::fstat(rw.fd, &rwst) != 0 || !SameFile(rwst, st)) continue;  // replaced meanwhile
        file.Reset(rw.Release());
      }
    }
    const int held = rc == 0 ? file.fd : dir.fd;
    int lrc;
    do {
      lrc = ::flock(held, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    } while (lrc == EINTR);
    if (lrc == 0) {
      // Ours while the name still shows what was locked: a save before us
      // may have put a new file in place, or made the first one.
      if (rc == 0 && !StillNamed(target, st, false)) continue;
      struct stat now;
      if (rc != 0 && ::fstatat(dir.fd, base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0) continue;
      if (taken) f_Held = true;
      if (rc != 0) f_TurnFd = dir.Release();
      return file.Release();
    }
    // A file system without locks: as the lock file on it, no turn is taken.
    if (lrc == ENOLCK || lrc == EOPNOTSUPP || lrc == ENOSYS) return file.Release();
    if (lrc == EBADF && rc == 0 && writeRc != 0)
      throw EFileException(u"error [" + CodeText(lrc) + u"] of saving file \"" + f_Target +
                           u"\": its file system grants an exclusive lock only through a file open for writing "
                           u"(as NFS does), and this user may not open the file for writing: " +
                           FileErrorText(writeRc, f_Target));
    if (lrc != EWOULDBLOCK) RaiseOpenError(lrc, f_Target);
    WaitTurn(start, pause, f_Target, false);
  }
}

TFileUpdateLock::~TFileUpdateLock() {
  // The name goes before the lock: a waiter that then wins the old file
  // sees that it is no longer under the name and makes a new one.
  if (f_Fd >= 0 && f_Held) {
    struct stat st;
    if (::fstat(f_Fd, &st) == 0) StillNamed(ToSystemTextHook(f_LockName), st, true);
  }
  for (int fd : {f_NewFd, f_TargetFd, f_Fd, f_TurnFd})
    if (fd >= 0) ::close(fd);
}

void TFileUpdateLock::HoldNewFile(int aFd) const {
  // The lock lives beside the file: the new file needs none.
  (void)aFd;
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
