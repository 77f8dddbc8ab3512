// The POSIX body of the update lock: flock on the lock file, which its
// holder removes before letting go.
#include <sys/stat.h>
#include <unistd.h>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"

namespace {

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
  // a folder that is not writable. A lock file that another user could have
  // put there is not waited on: its holder could keep the save waiting.
  bool created = false, noLocks = false;
  const int rc = LockOwnFileCode(f_LockName, fmOpenRead | ofCreate | ofOwnData, 0600, SaveLockWaitMs,
                                 f_Fd, &created, &noLocks);
  if (rc != 0) RaiseOpenCreateError(rc, f_LockName);
  if (created) GiveToTheFilesOwner(f_Fd, f_Target);
  f_Held = !noLocks;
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
