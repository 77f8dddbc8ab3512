#include "foundation/tzq_filerewrite.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/tzq_charset.h"

namespace {

// The mover's prefix for one file: the file's own name goes into the names
// of its temporary areas, so that a save finds the leftovers of its own file
// and never touches those of another file in the same folder.
std::u16string AreaPrefix(const std::u16string& aFileName) { return aFileName + u".tmp"; }

std::u16string WithFolder(const std::u16string& aFileName) {
  if (!ExtractFileDir(aFileName).empty()) return aFileName;
  // A bare name lies in the current directory; the mover needs a full path.
  std::u16string dir;
  if (char* cwd = ::getcwd(nullptr, 0)) {
    dir = FromSystemTextHook(cwd);
    std::free(cwd);
  }
  return IncludePathDelim(dir) + aFileName;
}

}  // namespace

std::u16string RewriteLeftoverPrefix(const std::u16string& aFileName) {
  // As MakeTempSubdir forms the names: "." + prefix + "$", one leading dot.
  std::u16string p = u"." + AreaPrefix(aFileName) + u"$";
  while (p.size() >= 2 && p[0] == u'.' && p[1] == u'.') p.erase(0, 1);
  return p;
}

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(WithFolder(ResolveRewriteTarget(aFileName))) {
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

TFileRewriteProtector::TFileRewriteProtector(const std::u16string& aProtectedFileName,
                                             mode_t aNewFileMode) {
  Init(WithFolder(ResolveRewriteTarget(aProtectedFileName)), aNewFileMode, false);
}

TFileRewriteProtector::TFileRewriteProtector(const TFileUpdateLock& aLock, mode_t aNewFileMode) {
  Init(aLock.Target(), aNewFileMode, aLock.Held());
}

void TFileRewriteProtector::Init(const std::u16string& aTarget, mode_t aNewFileMode,
                                 bool aRemoveLeftovers) {
  const std::u16string dir = ExtractFileDir(aTarget);
  const std::u16string name = ExtractFileName(aTarget);
  // While the lock is held no other save of this file runs: whatever its
  // saves left in the folder comes from one that crashed.
  if (aRemoveLeftovers) RemoveEntriesByPrefixCode(dir, RewriteLeftoverPrefix(name));
  f_Mo = CreateFileMover(AreaPrefix(name), dir);
  try {
    ForceDirectoriesChecked(dir);
    f_Sy = FileMoverAddSync(f_Mo, dir);
    f_TmpFileName = FileMoverSyncAddMaster(f_Sy, name);
    int fd = ::open(ToSystemTextHook(f_TmpFileName).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, aNewFileMode);
    if (fd < 0) RaiseCreateError(errno != 0 ? errno : EIO, f_TmpFileName);
    ::close(fd);
  } catch (...) {
    try {
      FreeFileMover(f_Mo);
    } catch (...) {
    }
    f_Mo = nullptr;
    throw;
  }
}

TFileRewriteProtector::~TFileRewriteProtector() {
  if (f_Mo == nullptr) return;
  try {
    FreeFileMover(f_Mo);
  } catch (...) {
    // Destructors never throw; a failed rollback leaves at worst a hidden
    // temporary area, which the next save under the lock removes.
  }
}

void TFileRewriteProtector::Update() { FileMoverCommit(f_Mo); }
