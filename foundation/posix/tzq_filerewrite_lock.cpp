// The POSIX body of the update lock: flock on the lock file, which its
// holder removes before letting go.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"

namespace {

int OpenNoIntr(const char* aName, int aFlags) {
  int fd;
  do {
    fd = ::open(aName, aFlags, 0600);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// A new lock file belongs to the file's owner and may be read by whoever may
// read the file: a save by root (a one-shot command) must not lock the owner
// out of a save that waits beside it.
void GiveToTheFilesOwner(int aFd, const std::u16string& aTarget) {
  struct stat st;
  if (::stat(ToSystemTextHook(aTarget).c_str(), &st) != 0) return;
  if (::fchown(aFd, st.st_uid, st.st_gid) != 0) {
    // Only root may give a file away; then it is the saver's own.
  }
  if (::fchmod(aFd, 0600 | (st.st_mode & 0044)) != 0) {
    // The lock stays the saver's own; it still serialises the saves.
  }
}

}  // namespace

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(RewriteTargetWithFolder(aFileName)) {
  const std::u16string dir = ExtractFileDir(f_Target);
  ForceDirectoriesChecked(dir);
  f_LockName = IncludePathDelim(dir) + u"." + ExtractFileName(f_Target) + u".$lock";
  // Read-only is enough for flock, and an existing lock file then opens in
  // a folder that is not writable. A link planted as the lock is not followed.
  const std::string sysLock = ToSystemTextHook(f_LockName);
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  for (;;) {
    f_Fd = OpenNoIntr(sysLock.c_str(), flags | O_CREAT | O_EXCL);
    if (f_Fd >= 0) {
      GiveToTheFilesOwner(f_Fd, f_Target);
    } else if (errno == EEXIST) {
      f_Fd = OpenNoIntr(sysLock.c_str(), flags);
      // Its holder removed it in between: make a new one.
      if (f_Fd < 0 && errno == ENOENT) continue;
    }
    if (f_Fd < 0) RaiseOpenCreateError(errno != 0 ? errno : EIO, f_LockName);
    int rc;
    do {
      rc = ::flock(f_Fd, LOCK_EX) == 0 ? 0 : errno;
    } while (rc == EINTR);
    if (rc == ENOLCK || rc == EOPNOTSUPP || rc == ENOSYS) return;  // no locks here
    if (rc != 0) {
      ::close(f_Fd);
      f_Fd = -1;
      RaiseOpenError(rc, f_LockName);
    }
    // The lock is ours only when the name still leads to the file locked: a
    // holder before us may have removed it, and then another saver may hold
    // a new one under the name.
    struct stat held, named;
    if (::fstat(f_Fd, &held) == 0 && ::lstat(sysLock.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      f_Held = true;
      return;
    }
    ::close(f_Fd);
    f_Fd = -1;
  }
}

TFileUpdateLock::~TFileUpdateLock() {
  if (f_Fd < 0) return;
  // Removed while the lock is still held: whoever waits on this file finds
  // it gone from the name and starts again. Where there are no locks, the
  // file goes as well; no save waits on it.
  if (::unlink(ToSystemTextHook(f_LockName).c_str()) != 0) {
    // Left beside the file (a folder that is not writable): the next save
    // takes it as it is.
  }
  // Closing the descriptor releases the lock.
  ::close(f_Fd);
}
