// The POSIX body of the update lock: flock on the lock file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(RewriteTargetWithFolder(aFileName)) {
  const std::u16string dir = ExtractFileDir(f_Target);
  ForceDirectoriesChecked(dir);
  const std::u16string lockName =
      IncludePathDelim(dir) + u"." + ExtractFileName(f_Target) + u".$lock";
  // Read-only is enough for flock, and an existing lock file then opens in
  // a folder that is not writable. A link planted as the lock is not followed.
  const std::string sysLock = ToSystemTextHook(lockName);
  const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  do {
    f_Fd = ::open(sysLock.c_str(), flags | O_CREAT | O_EXCL, 0600);
  } while (f_Fd < 0 && errno == EINTR);
  if (f_Fd >= 0) {
    // A new lock file belongs to the file's owner and may be read by whoever
    // may read the file: a save by root (a one-shot command) must not lock
    // the owner out of the next one.
    struct stat st;
    if (::stat(ToSystemTextHook(f_Target).c_str(), &st) == 0) {
      if (::fchown(f_Fd, st.st_uid, st.st_gid) != 0) {
        // Only root may give a file away; then it is the saver's own.
      }
      if (::fchmod(f_Fd, 0600 | (st.st_mode & 0044)) != 0) {
        // The lock stays the saver's own; it still serialises the saves.
      }
    }
  } else if (errno == EEXIST) {
    do {
      f_Fd = ::open(sysLock.c_str(), flags);
    } while (f_Fd < 0 && errno == EINTR);
  }
  if (f_Fd < 0) RaiseOpenCreateError(errno != 0 ? errno : EIO, lockName);
  int rc;
  do {
    rc = ::flock(f_Fd, LOCK_EX) == 0 ? 0 : errno;
  } while (rc == EINTR);
  if (rc == 0) {
    f_Held = true;
  } else if (rc != ENOLCK && rc != EOPNOTSUPP && rc != ENOSYS) {
    ::close(f_Fd);
    f_Fd = -1;
    RaiseOpenError(rc, lockName);
  }
}

TFileUpdateLock::~TFileUpdateLock() {
  // Closing the descriptor releases the lock.
  if (f_Fd >= 0) ::close(f_Fd);
}
