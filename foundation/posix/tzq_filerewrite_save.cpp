// The POSIX body of the safe rewrite. The folder of the file may be one that
// other users write too, so every step goes through descriptors: the folder
// is reached by the own-file rules, the save's area is made there (0700, its
// own) and entered by its descriptor, the new file is made in it exclusively,
// the new file takes the access of the file that was read and checked (owner,
// group, mode, access list) before it is written, the old file is kept inside
// the area, and the renames go from
// folder descriptor to folder descriptor. No name that another user could
// have put there is opened, followed or waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "foundation/posix/tzq_ownpath.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_filerewrite.h"

using tzq_own::TFd;
using tzq_own::TMadeAs;

namespace {

enum class TStatus { Origin, Moved, Commited, Rolled };

int Errno() { return errno != 0 ? errno : EIO; }

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

int OpenAreaStep(int aDirFd, const char* aName) {
  return ::openat(aDirFd, aName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

struct TFileRewriteProtector::TState {
  std::u16string Target;
  std::string Base;  // the file's name in its folder
  std::string AreaName;
  TFd Dir, Area, NewDir, KeptDir, New, Old;
  struct stat OldSt {};
  TStatus Status = TStatus::Origin;
  bool Kept = false;     // the old file is kept in the area
  bool MovedIn = false;  // the new file is under the name

  // Puts back what the save changed and removes its area: after this, the
  // folder holds what it held before the save (the old file under its name).
  void Rollback() {
    if (MovedIn) {
      if (Kept) {
        if (::renameat(KeptDir.fd, Base.c_str(), Dir.fd, Base.c_str()) == 0) Kept = false;
      } else {
        struct stat now, ours;
        if (::fstatat(Dir.fd, Base.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            ::fstat(New.fd, &ours) == 0 && SameFile(now, ours))
          ::unlinkat(Dir.fd, Base.c_str(), 0);
      }
      MovedIn = false;
    } else if (Kept) {
      // The old file is still under its name: the kept one is a second copy.
      ::unlinkat(KeptDir.fd, Base.c_str(), 0);
      Kept = false;
    }
    // A kept old file that could not be put back is the only copy of the
    // old data: it stays, with the area that holds it.
    if (!Kept) RemoveArea();
    Status = TStatus::Rolled;
  }

  void RemoveArea() {
    if (Area.fd < 0) return;
    tzq_own::DeleteContentsAt(Area.fd);
    // The area is ours (0700): no other user could have put another in its
    // place, but one that may write the folder could have moved it; then
    // only an empty folder of that name would go.
    ::unlinkat(Dir.fd, AreaName.c_str(), AT_REMOVEDIR);
    Area.Reset();
  }
};

void TFileRewriteProtector::TStateEnd::operator()(TState* aState) const { delete aState; }

void TFileRewriteProtector::Init(const std::u16string& aTarget, mode_t aNewFileMode,
                                 const TFileUpdateLock* aLock) {
  f_St.reset(new TState);
  TState& s = *f_St;
  s.Target = aTarget;
  const std::u16string dir = ExtractFileDir(aTarget);
  const std::u16string name = ExtractFileName(aTarget);
  if (!IsPathWithoutDots(dir)) throw Exception(u"Relative path is not allowed: \"" + dir + u"\"");
  s.Base = ToSystemTextHook(name);
  // While the lock is held no other save of this file runs: whatever its
  // saves left in the folder comes from one that crashed.
  if (aLock != nullptr && aLock->Held()) RemoveEntriesByPrefixCode(dir, RewriteLeftoverPrefix(name));
  RaiseMkDirError(tzq_own::OpenFolder(ToSystemTextHook(dir), true, DefaultFolderMode, s.Dir.fd), dir);
  // The file replaced is the one read: the lock's, or the one found now.
  int oldFd = -1;
  if (aLock != nullptr) {
    if (aLock->TargetFd() >= 0 && (oldFd = ::fcntl(aLock->TargetFd(), F_DUPFD_CLOEXEC, 0)) < 0)
      RaiseOpenError(Errno(), aTarget);
  } else if (int rc = OpenOwnFileCode(aTarget, fmOpenRead | ofOwnData, 0, oldFd)) {
    if (rc != ENOENT) RaiseOpenError(rc, aTarget);
  }
  s.Old.Reset(oldFd);
  if (s.Old.fd >= 0 && ::fstat(s.Old.fd, &s.OldSt) != 0) RaiseOpenError(Errno(), aTarget);

  // Root saving another user's file works as that user where that user may
  // write the folder; elsewhere that user cannot save there anyway, and the
  // area is root's. A file made new is made as MakerIn says.
  uid_t maker = ::geteuid();
  gid_t makerGroup = ::getegid();
  if (s.Old.fd < 0) {
    tzq_own::MakerIn(s.Dir.fd, maker, makerGroup);
  } else if (TMadeAs::Available() && maker == 0 && s.OldSt.st_uid != 0) {
    maker = s.OldSt.st_uid;
    makerGroup = s.OldSt.st_gid;
  }
  int counter = 0;
  std::u16string areaName;
  for (int attempt = 0;; ++attempt) {
    areaName = TempSubdirName(dir, RewriteAreaPrefix(name), counter);
    s.AreaName = ToSystemTextHook(areaName);
    // Making a folder is exclusive by itself; owner-only because the area
    // receives the new file and keeps the old one, which may hold secrets.
    int made;
    {
      TMadeAs as(maker, makerGroup);
      made = ::mkdirat(s.Dir.fd, s.AreaName.c_str(), 0700);
    }
    if (made == 0) break;
    const int rc = Errno();
    if ((rc == EACCES || rc == EPERM) && maker != ::geteuid()) {
      maker = ::geteuid();
      makerGroup = ::getegid();
      continue;
    }
    if (rc != EEXIST || attempt >= 127) RaiseMkDirError(rc, IncludePathDelim(dir) + areaName);
  }
  const std::u16string area = IncludePathDelim(dir) + areaName;
  try {
    TMadeAs as(maker, makerGroup);
    s.Area.Reset(OpenAreaStep(s.Dir.fd, s.AreaName.c_str()));
    struct stat st;
    if (s.Area.fd < 0) RaiseOpenError(Errno(), area);
    // The folder entered must be the one made: its maker's, owner-only.
    if (::fstat(s.Area.fd, &st) != 0) RaiseOpenError(Errno(), area);
    if (st.st_uid != maker || (st.st_mode & 0077) != 0) RaiseOpenError(ForeignFileError, area);
    for (const char* sub : {"M", "S", "K"})
      if (::mkdirat(s.Area.fd, sub, 0700) != 0) RaiseMkDirError(Errno(), IncludePathDelim(area) + FromSystemTextHook(sub));
    s.NewDir.Reset(OpenAreaStep(s.Area.fd, "M"));
    if (s.NewDir.fd < 0) RaiseOpenError(Errno(), IncludePathDelim(area) + u"M");
    s.KeptDir.Reset(OpenAreaStep(s.Area.fd, "K"));
    if (s.KeptDir.fd < 0) RaiseOpenError(Errno(), IncludePathDelim(area) + u"K");
    f_TmpFileName = IncludePathDelim(IncludePathDelim(area) + u"M") + name;
    s.New.Reset(::openat(s.NewDir.fd, s.Base.c_str(),
                         O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, aNewFileMode));
    if (s.New.fd < 0) RaiseCreateError(Errno(), f_TmpFileName);
    // A replacement takes the access of the file that the save read and
    // checked, by descriptors, before a byte is written: owner, group, mode
    // and access list, whatever the folder's default list gave it. Where
    // that access cannot be given, nothing is replaced.
    if (s.Old.fd >= 0) {
      if (int rc = tzq_own::GiveAccess(s.Old.fd, s.OldSt, s.New.fd, true))
        throw EFileException(u"error [" + FromSystemTextHook(std::to_string(rc)) +
                             u"] of giving the new copy of file \"" + aTarget + u"\" the access of the old one: " +
                             SysErrorText(rc) + u"; the file is left as it was");
    }
    // Once in place the new file carries the lock for the next writer.
    if (aLock != nullptr) aLock->HoldNewFile(s.New.fd);
  } catch (...) {
    s.RemoveArea();
    s.Status = TStatus::Rolled;
    throw;
  }
}

TFileRewriteProtector::~TFileRewriteProtector() {
  if (f_St && (f_St->Status == TStatus::Origin || f_St->Status == TStatus::Moved)) f_St->Rollback();
}

void TFileRewriteProtector::RewriteTmpText(TTextFile& f, char* aBuf, size_t aBufSize) {
  TState& s = *f_St;
  const int fd = s.New.fd < 0 ? -1 : ::fcntl(s.New.fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) RaiseCreateError(s.New.fd < 0 ? EBADF : Errno(), f_TmpFileName);
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    const int rc = Errno();
    ::close(fd);
    RaiseCreateError(rc, f_TmpFileName);
  }
  AssignOpenText(f, fd, f_TmpFileName, TTextFileMode::Writing, aBuf, aBufSize);
}

void TFileRewriteProtector::Update() {
  TState& s = *f_St;
  if (s.Status == TStatus::Commited) throw Exception("File mover data are already commited");
  if (s.Status != TStatus::Origin) throw Exception("Unable do CopyUp procedure");
  try {
    // The data of the new file reach the disk before a rename puts it in
    // the place of the old one.
    RaiseWriteError(::fsync(s.New.fd) == 0 ? 0 : Errno(), f_TmpFileName);
    const std::u16string kept = FromSystemTextHook("K/") + ExtractFileName(s.Target);
    if (s.Old.fd >= 0) {
      // The old file is kept inside the area while the new one goes in, for
      // a rollback to put back: a second link of what lies at the name (not
      // followed) where the system allows it, else a copy of the file read,
      // made exclusively in the area. Nothing is kept when the name is gone.
      if (::linkat(s.Dir.fd, s.Base.c_str(), s.KeptDir.fd, s.Base.c_str(), 0) == 0) {
        s.Kept = true;
      } else if (errno != ENOENT) {
        std::vector<char> buf(65536);
        RaiseWriteError(
            tzq_own::CopyInto(s.Old.fd, s.OldSt, s.KeptDir.fd, s.Base, O_EXCL, true, buf.data(), buf.size()), kept);
        s.Kept = true;
      }
    }
    if (::renameat(s.NewDir.fd, s.Base.c_str(), s.Dir.fd, s.Base.c_str()) != 0)
      RaiseRenameError(Errno(), f_TmpFileName, s.Target);
    s.MovedIn = true;
    s.Status = TStatus::Moved;
    // The rename itself reaches the disk.
    ::fsync(s.Dir.fd);
  } catch (...) {
    s.Rollback();
    throw;
  }
  // Done: the kept old file and the area go.
  s.MovedIn = false;
  s.Kept = false;
  s.RemoveArea();
  s.Status = TStatus::Commited;
}
