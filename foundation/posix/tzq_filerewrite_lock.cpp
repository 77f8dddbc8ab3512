// The POSIX body of the update lock: flock on the lock file, which its
// holder removes before letting go.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/posix/tzq_ownpath.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"

namespace {

// A new lock file belongs to the file's owner and may be read by whoever may
// read the file: a save by root (a one-shot command) must not lock the owner
// out of a save that waits beside it.
void GiveToTheFilesOwner(int aFd, int aTargetFd) {
  struct stat st;
  if (aTargetFd < 0 || ::fstat(aTargetFd, &st) != 0) return;
  if (::fchown(aFd, st.st_uid, st.st_gid) != 0) {
    // Only root may give a file away; then it is the saver's own.
  }
  if (::fchmod(aFd, 0600 | (st.st_mode & 0044)) != 0) {
    // The lock stays the saver's own; it still serialises the saves.
  }
}

// Removes the lock file while the lock is still held: whoever waits on this
// file finds it gone from the name and starts again. Where there are no
// locks, the file goes as well; no save waits on it. Only the lock file
// itself goes, reached as it was opened, never what another put at its name.
void LetGo(int& aFd, const std::u16string& aLockName) {
  if (aFd < 0) return;
  tzq_own::TFd dir;
  std::string base;
  struct stat named, held;
  bool exists = false;
  if (tzq_own::Reach(ToSystemTextHook(aLockName), dir.fd, base, named, exists) == 0 && exists &&
      ::fstat(aFd, &held) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino &&
      ::unlinkat(dir.fd, base.c_str(), 0) != 0) {
    // Left beside the file (a folder that is not writable): the next save
    // takes it as it is.
  }
  // Closing the descriptor releases the lock.
  ::close(aFd);
  aFd = -1;
}

}  // namespace

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(RewriteTargetWithFolder(aFileName)) {
  const std::u16string dir = ExtractFileDir(f_Target);
  ForceDirectoriesChecked(dir);
  f_LockName = IncludePathDelim(dir) + u"." + ExtractFileName(f_Target) + u".$lock";
  // Read-only is enough for flock, and an existing lock file then opens in
  // a folder that is not writable. A lock file that another user could have
  // put there is not waited on: its holder could keep the save waiting.
  bool created = false, noLocks = false;
  const int rc = LockOwnFileCode(f_LockName, fmOpenRead | ofCreate | ofOwnData, 0600, SaveLockWaitMs,
                                 f_Fd, &created, &noLocks);
  if (rc != 0) RaiseOpenCreateError(rc, f_LockName);
  f_Held = !noLocks;
  // The file as it is now that no other save of it runs: the one read, and
  // the one whose rights the new file takes.
  const int trc = OpenOwnFileCode(f_Target, fmOpenRead | ofOwnData, 0, f_TargetFd);
  if (trc != 0 && trc != ENOENT) {
    LetGo(f_Fd, f_LockName);
    RaiseOpenError(trc, f_Target);
  }
  if (created) GiveToTheFilesOwner(f_Fd, f_TargetFd);
}

TFileUpdateLock::~TFileUpdateLock() {
  if (f_TargetFd >= 0) ::close(f_TargetFd);
  LetGo(f_Fd, f_LockName);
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
