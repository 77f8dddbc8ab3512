// The POSIX body of the file utilities: descriptors, stat() and the *at()
// calls, so that trees are walked without following symbolic links.
#include "foundation/tzq_fileutils.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils_os.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_types.h"
#include "foundation/posix/tzq_ownpath.h"

using tzq_own::TFd;
using tzq_own::BaseOf;
using tzq_own::DeleteContentsAt;
using tzq_own::DirOf;
using tzq_own::ListNamesAt;
using tzq_own::OpenDirAt;
using tzq_own::ReadLinkAt;
using tzq_own::RightsOf;
using tzq_own::TrustedLink;
using tzq_own::WriteAllFd;

namespace {

std::string Sys(const std::u16string& aName) { return ToSystemTextHook(aName); }
std::u16string FromSys(const std::string& aBytes) { return FromSystemTextHook(aBytes); }

int Errno() { return errno != 0 ? errno : EIO; }

ssize_t ReadRetry(int aFd, void* aBuf, size_t aCount) {
  for (;;) {
    ssize_t n = ::read(aFd, aBuf, aCount);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

uint32_t AttrFromStat(const struct stat& aSt, const std::u16string& aName) {
  uint32_t attr = 0;
  if (S_ISDIR(aSt.st_mode))
    attr |= faDirectory;
  else if (S_ISREG(aSt.st_mode))
    attr |= faArchive;
  else
    attr |= faSysFile;
  if ((aSt.st_mode & 0222) == 0) attr |= faReadOnly;
  std::u16string n = ExtractFileName(aName);
  if (!n.empty() && n[0] == u'.' && !IsDotEntry(n)) attr |= faHidden;
  return attr;
}

// --- trees, walked through directory descriptors so that a symbolic link is
// removed or copied as a link and never followed ----------------------------

int CopyFileAt(int aSrcDir, int aDstDir, const std::string& aName, const struct stat& aSt,
               char* aBuf, size_t aBufSize) {
  TFd in(::openat(aSrcDir, aName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return Errno();
  return tzq_own::CopyInto(in.fd, aSt, aDstDir, aName, O_TRUNC, false, aBuf, aBufSize);
}

int CopyContentsAt(int aSrcDir, int aDstDir, char* aBuf, size_t aBufSize) {
  std::vector<std::string> names;
  if (int rc = ListNamesAt(aSrcDir, names)) return rc;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(aSrcDir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(aDstDir, n.c_str(), 0700) != 0 && errno != EEXIST) return Errno();
      TFd src(OpenDirAt(aSrcDir, n));
      if (src.fd < 0) return Errno();
      TFd dst(OpenDirAt(aDstDir, n));
      if (dst.fd < 0) return Errno();
      if (int rc = CopyContentsAt(src.fd, dst.fd, aBuf, aBufSize)) return rc;
      if (::fsync(dst.fd) != 0) return Errno();
      if (::fchmod(dst.fd, st.st_mode & 07777) != 0) return Errno();
    } else if (S_ISREG(st.st_mode)) {
      if (int rc = CopyFileAt(aSrcDir, aDstDir, n, st, aBuf, aBufSize)) return rc;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (int rc = ReadLinkAt(aSrcDir, n, target)) return rc;
      if (::symlinkat(target.c_str(), aDstDir, n.c_str()) != 0) return Errno();
    }
    // Devices, FIFOs and sockets are not data and are not copied.
  }
  return 0;
}

// Resolves "." and ".." lexically on an absolute POSIX path; ".." at the root
// stays at the root, repeated delimiters collapse, a trailing delimiter stays.
std::string ExpandAbsolute(const std::string& aPath) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < aPath.size()) {
    size_t j = aPath.find('/', i);
    if (j == std::string::npos) j = aPath.size();
    std::string seg = aPath.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  if (aPath.back() == '/') out += '/';
  return out;
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

int AccessFlags(int aAccessMode) {
  switch (aAccessMode & 3) {
    case fmOpenWrite: return O_WRONLY;
    case fmOpenReadWrite: return O_RDWR;
    default: return O_RDONLY;
  }
}

void SleepMs(int aMs) { std::this_thread::sleep_for(std::chrono::milliseconds(aMs)); }

}  // namespace

// --- opening files that are read ------------------------------------------

const int NotRegularFileError = EINVAL;

int OpenRegularFileCode(const std::u16string& aName, int aAccessMode, int& aFd) {
  aFd = -1;
  if (aName.empty()) return ENOENT;
  // Non-blocking for the open only: opening a FIFO without a writer would
  // otherwise wait for ever before its type can be looked at.
  int fd;
  do {
    fd = ::open(Sys(aName).c_str(), AccessFlags(aAccessMode) | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno();
  struct stat st;
  int rc = 0;
  if (::fstat(fd, &st) != 0)
    rc = Errno();
  else if (S_ISDIR(st.st_mode))
    rc = EISDIR;
  else if (!S_ISREG(st.st_mode))
    rc = NotRegularFileError;
  else {
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) rc = Errno();
  }
  if (rc != 0) {
    ::close(fd);
    return rc;
  }
  aFd = fd;
  return 0;
}

// --- the program's own files -------------------------------------------------

int OpenOwnFileCode(const std::u16string& aName, int aFlags, mode_t aCreateMode, int& aFd,
                    bool* aCreated) {
  aFd = -1;
  if (aCreated != nullptr) *aCreated = false;
  if (aName.empty()) return ENOENT;
  const std::string name = Sys(aName);
  int flags = AccessFlags(aFlags) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (aFlags & ofAppend) flags |= O_APPEND;
  // A name that changes between the look and the open is looked at again;
  // one that keeps changing is refused.
  for (int round = 0; round < 8; ++round) {
    TFd dir;
    std::string base;
    struct stat st;
    bool exists = false;
    const bool exclusive = (aFlags & ofExclusive) != 0;
    if (int rc = tzq_own::Reach(name, dir.fd, base, st, exists, !exclusive)) return rc;
    // A new file only: whatever lies at the name already is not opened.
    if (exists && exclusive) return EEXIST;
    if (exists) {
      // A FIFO or a device is refused before it is opened: opening one may
      // wait, or do something of its own.
      const int rc = tzq_own::CheckFound(dir.fd, st, aFlags, base);
      if (rc == tzq_own::ChangedMeanwhile) continue;
      if (rc != 0) return rc;
    } else if ((aFlags & ofCreate) == 0) {
      return ENOENT;
    }
    const bool create = !exists;
    uid_t maker = 0;
    gid_t makerGroup = 0;
    if (create) tzq_own::MakerIn(dir.fd, maker, makerGroup);
    int fd;
    do {
      if (!create) {
        fd = ::openat(dir.fd, base.c_str(), flags);
        continue;
      }
      {
        tzq_own::TMadeAs as(maker, makerGroup);
        fd = ::openat(dir.fd, base.c_str(), flags | O_CREAT | O_EXCL, aCreateMode);
      }
      // A folder whose owner may not write it takes root's file.
      if (fd < 0 && (errno == EACCES || errno == EPERM) && maker != ::geteuid()) {
        maker = ::geteuid();
        makerGroup = ::getegid();
        errno = EINTR;
      }
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      const int rc = Errno();
      // Made meanwhile (EEXIST), replaced by a link (ELOOP) or removed.
      if (rc == EEXIST && exclusive) return rc;
      if (rc == EEXIST || rc == ELOOP || (!create && rc == ENOENT)) continue;
      return rc;
    }
    int rc = 0;
    struct stat now;
    if (::fstat(fd, &now) != 0)
      rc = Errno();
    else if (!create)
      rc = tzq_own::CheckFound(dir.fd, now, aFlags, base, fd);
    if (rc == 0) {
      const int fl = ::fcntl(fd, F_GETFL);
      if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) rc = Errno();
    }
    if (rc != 0) {
      ::close(fd);
      if (create) ::unlinkat(dir.fd, base.c_str(), 0);
      if (rc == tzq_own::ChangedMeanwhile) continue;
      return rc;
    }
    aFd = fd;
    if (aCreated != nullptr) *aCreated = create;
    return 0;
  }
  return UntrustedLinkError;
}

int CheckOwnFileCode(const std::u16string& aName, int aFlags) {
  if (aName.empty()) return 0;
  for (int round = 0; round < 8; ++round) {
    TFd dir;
    std::string base;
    struct stat st;
    bool exists = false;
    if (int rc = tzq_own::Reach(Sys(aName), dir.fd, base, st, exists)) return rc;
    const int rc = exists ? tzq_own::CheckFound(dir.fd, st, aFlags, base) : 0;
    if (rc != tzq_own::ChangedMeanwhile) return rc;
  }
  return UntrustedLinkError;
}

int LockOwnFileCode(const std::u16string& aName, int aFlags, mode_t aCreateMode, int aWaitMs,
                    int& aFd, bool* aCreated, bool* aNoLocks) {
  aFd = -1;
  if (aNoLocks != nullptr) *aNoLocks = false;
  // The bound is on one holder: a lock that changes hands (each holder
  // removes its lock file, the next makes a new one) is no lock kept too
  // long, however many writers take their turn before this one.
  auto start = std::chrono::steady_clock::now();
  struct stat lastSeen {};
  int pause = 2;
  for (;;) {
    int fd = -1;
    if (int rc = OpenOwnFileCode(aName, aFlags, aCreateMode, fd, aCreated)) return rc;
    struct stat seen {};
    if (::fstat(fd, &seen) == 0 &&
        (seen.st_ino != lastSeen.st_ino || seen.st_dev != lastSeen.st_dev ||
         seen.st_ctim.tv_sec != lastSeen.st_ctim.tv_sec || seen.st_ctim.tv_nsec != lastSeen.st_ctim.tv_nsec)) {
      if (lastSeen.st_ino != 0) start = std::chrono::steady_clock::now();
      lastSeen = seen;
    }
    int rc;
    do {
      rc = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    } while (rc == EINTR);
    if (rc == 0) {
      // Ours only while the name still leads to the file locked: a holder
      // before us may have removed it, and then another may hold a new one
      // under the name.
      struct stat held, named;
      TFd dir;
      std::string base;
      bool exists = false;
      if (::fstat(fd, &held) == 0 && tzq_own::Reach(Sys(aName), dir.fd, base, named, exists) == 0 &&
          exists && held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        aFd = fd;
        return 0;
      }
      ::close(fd);
      continue;
    }
    ::close(fd);
    if (rc == ENOLCK || rc == EOPNOTSUPP || rc == ENOSYS) {
      if (aNoLocks == nullptr) return rc;
      // No locks on this file system: the file is used without one.
      if (int orc = OpenOwnFileCode(aName, aFlags, aCreateMode, fd, aCreated)) return orc;
      *aNoLocks = true;
      aFd = fd;
      return 0;
    }
    if (rc != EWOULDBLOCK) return rc;
    if (FileWaitsStopRequested()) return WaitStoppedError;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start).count();
    if (waited >= aWaitMs) return LockBusyError;
    SleepMs(pause);
    if (pause < 50) pause *= 2;
  }
}

// --- what the shared part stands on ------------------------------------------

namespace tzq_file_os {

const int kErrNotFound = ENOENT;
const int kErrBadFile = EBADF;
const int kErrExists = EEXIST;
const int kErrNotDir = ENOTDIR;

int Open(const std::u16string& aName, TOpen aHow, int, mode_t aCreateMode, bool aExclusive,
         int& aFile) {
  // An existing file that is read or written in place must be a regular one.
  switch (aHow) {
    case TOpen::Read: return OpenRegularFileCode(aName, fmOpenRead, aFile);
    case TOpen::ReadWrite: return OpenRegularFileCode(aName, fmOpenReadWrite, aFile);
    case TOpen::Write: return OpenRegularFileCode(aName, fmOpenWrite, aFile);
    default: break;
  }
  int flags = 0;
  switch (aHow) {
    case TOpen::Read:
    case TOpen::ReadWrite:
    case TOpen::Write: break;
    case TOpen::Append: flags = O_WRONLY | O_APPEND; break;
    case TOpen::Rewrite: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
    case TOpen::RewriteRead: flags = O_RDWR | O_CREAT | O_TRUNC; break;
  }
  if (aExclusive && (flags & O_CREAT)) flags |= O_EXCL;
  aFile = ::open(Sys(aName).c_str(), flags | O_CLOEXEC, aCreateMode);
  return aFile < 0 ? Errno() : 0;
}

int Read(int aFile, void* aBuf, size_t aCount, size_t& aRead) {
  ssize_t n = ReadRetry(aFile, aBuf, aCount);
  aRead = n > 0 ? static_cast<size_t>(n) : 0;
  return n < 0 ? Errno() : 0;
}

int WriteAll(int aFile, const char* aData, size_t aCount) { return WriteAllFd(aFile, aData, aCount); }

int Sync(int aFile) { return ::fsync(aFile) == 0 ? 0 : Errno(); }

int Close(int aFile) { return ::close(aFile) == 0 ? 0 : Errno(); }

double NowLocal() {
  // The classic date-time double: days since 1899-12-30, local time.
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmLocal;
  time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tmLocal);
  return (static_cast<double>(ts.tv_sec + tmLocal.tm_gmtoff) + ts.tv_nsec / 1e9) / 86400.0 + 25569.0;
}

int HideDir(const std::u16string&) { return 0; }

}  // namespace tzq_file_os

// --- messages ----------------------------------------------------------------

std::u16string SysErrorText(int aCode) {
  if (aCode == UntrustedFolderError && !tzq_own::RefusedStep().empty()) {
    const std::u16string step = ExpandFileName(FromSys(tzq_own::RefusedStep()));
    const tzq_file_os::TFoundEntry found = tzq_file_os::LookAtName(step);
    return u"A folder on the way, \"" + step + u"\"" + (found.Owner.empty() ? u"" : u" of " + found.Owner) +
           u", is a link or a folder that another user could have put there, not entered";
  }
  if (const char16_t* own = tzq_file_os::OwnRuleErrorText(aCode)) return own;
  char buf[256];
  const char* s = strerror_r(aCode, buf, sizeof buf);
  return FromSys(s != nullptr ? std::string(s) : std::string());
}

bool IsMissingFileCode(int aCode) { return aCode == ENOENT || aCode == ENOTDIR; }

int CrtErrorCode(int aErrno) { return aErrno; }

int ShownErrorNumber(int aCode) { return aCode; }

// --- block files -------------------------------------------------------------

int SeekFileCode(TBlockFile& f, int64_t aPos) {
  return ::lseek(f.Fd, aPos, SEEK_SET) < 0 ? Errno() : 0;
}

int SeekFileFromCode(TBlockFile& f, int64_t aOffset, int aOrigin, int64_t& aPos) {
  const int whence = aOrigin == fsFromCurrent ? SEEK_CUR : aOrigin == fsFromEnd ? SEEK_END : SEEK_SET;
  const off_t r = ::lseek(f.Fd, static_cast<off_t>(aOffset), whence);
  if (r < 0) return Errno();
  aPos = static_cast<int64_t>(r);
  return 0;
}

int FileSizeCode(TBlockFile& f, int64_t& aSize) {
  struct stat st;
  if (::fstat(f.Fd, &st) != 0) return Errno();
  aSize = st.st_size;
  return 0;
}

int TruncateFileCode(TBlockFile& f, int64_t aSize) {
  return ::ftruncate(f.Fd, static_cast<off_t>(aSize)) == 0 ? 0 : Errno();
}

int FileLinkCountCode(TBlockFile& f, uint64_t& aLinks) {
  struct stat st;
  if (::fstat(f.Fd, &st) != 0) return Errno();
  aLinks = static_cast<uint64_t>(st.st_nlink);
  return 0;
}

int DeleteFileCode(const std::u16string& aName) {
  if (aName.empty()) return ENOENT;
  return ::unlink(Sys(aName).c_str()) == 0 ? 0 : Errno();
}


int CopyFileCode(const std::u16string& aSource, const std::u16string& aTarget, void* aBuf,
                 int64_t aBufSize) {
  TBlockFile in;
  if (int rc = AssignResetFileCode(in, fmOpenRead, aSource)) return rc;
  struct stat st;
  if (::fstat(in.Fd, &st) != 0) return Errno();
  if (aTarget.empty()) return ENOENT;
  return tzq_own::CopyInto(in.Fd, st, AT_FDCWD, Sys(aTarget), O_TRUNC, false, static_cast<char*>(aBuf),
                           static_cast<size_t>(aBufSize));
}

int SyncDirCode(const std::u16string& aDirName) {
  if (aDirName.empty()) return ENOENT;
  TFd d(::open(Sys(aDirName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return Errno();
  return ::fsync(d.fd) == 0 ? 0 : Errno();
}

void SyncFileByName(const std::u16string& aName) {
  int fd = ::open(Sys(aName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) RaiseOpenError(Errno(), aName);
  int rc = ::fsync(fd) == 0 ? 0 : Errno();
  ::close(fd);
  RaiseWriteError(rc, aName);
}

int CopyFileAccessCode(const std::u16string& aFrom, const std::u16string& aTo) {
  struct stat old;
  if (::stat(Sys(aFrom).c_str(), &old) != 0) return Errno();
  std::string n = Sys(aTo);
  if (::chmod(n.c_str(), old.st_mode & 07777) != 0) return Errno();
  if (::chown(n.c_str(), old.st_uid, old.st_gid) != 0) {
    // Only root may give a file away; the mode above still holds.
  }
  return 0;
}

int KeepOldFileCode(const std::u16string& aName, const std::u16string& aKept) {
  // Never into something that is already at the kept name: another user may
  // have put it there to be given the old data.
  if (::link(Sys(aName).c_str(), Sys(aKept).c_str()) == 0) return 0;
  if (errno == EEXIST) return EEXIST;
  // A copy keeps the old data: moving the old file aside would leave the
  // name missing until the new file is renamed in. The copy is made
  // exclusively and takes the mode and owner of the file read, since a
  // rollback renames it back into place.
  TBlockFile in;
  if (int rc = AssignResetFileCode(in, fmOpenRead, aName)) return rc;
  struct stat st;
  if (::fstat(in.Fd, &st) != 0) return Errno();
  std::vector<char> buf(65536);
  if (aKept.empty()) return ENOENT;
  return tzq_own::CopyInto(in.Fd, st, AT_FDCWD, Sys(aKept), O_EXCL, true, buf.data(), buf.size());
}

// --- names, attributes, directories ------------------------------------------

int GetAttrCode(const std::u16string& aName, uint32_t& aAttr) {
  if (aName.empty()) return ENOENT;
  struct stat st;
  if (::stat(Sys(aName).c_str(), &st) != 0) return Errno();
  aAttr = AttrFromStat(st, ExcludePathDelim(aName));
  return 0;
}

int SetAttrCode(const std::u16string& aName, uint32_t aAttr) {
  // Only the read-only bit has a POSIX meaning; hidden is the leading dot.
  if (aName.empty()) return ENOENT;
  std::string n = Sys(aName);
  struct stat st;
  if (::stat(n.c_str(), &st) != 0) return Errno();
  mode_t mode = st.st_mode & 07777;
  if (aAttr & faReadOnly)
    mode &= ~static_cast<mode_t>(0222);
  else if ((mode & 0222) == 0)
    mode |= S_IWUSR;
  if (mode == (st.st_mode & 07777)) return 0;
  return ::chmod(n.c_str(), mode) == 0 ? 0 : Errno();
}

int GetFileStampCode(const std::u16string& aName, TFileStamp& aStamp) {
  if (aName.empty()) return ENOENT;
  struct stat st;
  if (::stat(Sys(aName).c_str(), &st) != 0) return Errno();
  if (S_ISDIR(st.st_mode)) return EISDIR;
  aStamp.MTimeSec = static_cast<int64_t>(st.st_mtim.tv_sec);
  aStamp.MTimeNSec = static_cast<int64_t>(st.st_mtim.tv_nsec);
  aStamp.Size = static_cast<int64_t>(st.st_size);
  aStamp.FileId = static_cast<uint64_t>(st.st_ino);
  return 0;
}

bool DirectoryExists(const std::u16string& aName) {
  struct stat st;
  return !aName.empty() && ::stat(Sys(aName).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool FileExists(const std::u16string& aName) {
  struct stat st;
  return !aName.empty() && ::stat(Sys(aName).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

int MkDirCode(const std::u16string& aName, mode_t aMode) {
  std::u16string n = ExcludePathDelim(aName);
  if (n.empty()) return aName.empty() ? ENOENT : EEXIST;  // "/" always exists
  return ::mkdir(Sys(n).c_str(), aMode) == 0 ? 0 : Errno();
}

int ForceDirectoriesCode(const std::u16string& aName) {
  if (aName.empty()) return -1;
  std::u16string n = ExcludePathDelim(aName);
  if (n.empty()) return 0;
  // Every step made and entered by its descriptor, by the own-file rules.
  TFd dir;
  return tzq_own::OpenFolder(Sys(n), true, DefaultFolderMode, dir.fd);
}

int RenameFileCode(const std::u16string& aOldName, const std::u16string& aNewName) {
  if (aOldName.empty() || aNewName.empty()) return ENOENT;
  return ::rename(Sys(aOldName).c_str(), Sys(aNewName).c_str()) == 0 ? 0 : Errno();
}

std::u16string GetExeFileName() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", &buf[0], buf.size());
    if (n < 0) return std::u16string();
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return FromSys(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

std::u16string GetTempDirectory() {
  for (const char* var : {"TEMP", "TMP", "TMPDIR", "TEMPDIR"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::u16string dir = FromSys(v);
    std::u16string stripped = ExcludePathDelim(dir);
    if (stripped.empty()) {
      dir = std::u16string(1, PathDelim);
    } else {
      dir = stripped;
      if (dir[0] != PathDelim) {
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd != nullptr) {
          dir = IncludePathDelim(FromSys(cwd)) + dir;
          std::free(cwd);
        }
      }
    }
    if (DirectoryExists(dir)) return IncludePathDelim(dir);
    break;
  }
  return GetExeDirWithDelim();
}

std::u16string ExpandFileName(const std::u16string& aPath) {
  std::string sys = ToSystemTextHook(aPath);
  if (sys.empty() || sys[0] != '/') sys = CurrentDirectory() + "/" + sys;
  return FromSystemTextHook(ExpandAbsolute(sys));
}

void ListFilesByMask(const std::u16string& aDir, const std::u16string& aMask, uint32_t aAttr,
                     std::vector<std::u16string>& aList) {
  uint32_t wanted = aAttr & ~faDirectory;
  uint32_t excluded = ~wanted & (faHidden | faSysFile | faDirectory);
  std::string mask = aMask == AllFilesMask ? std::string("*") : Sys(aMask);
  std::string dir = Sys(ExcludePathDelim(aDir));
  if (dir.empty()) dir = "/";
  TFd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return;
  std::vector<std::string> names;
  ListNamesAt(d.fd, names);
  std::u16string prefix = IncludePathDelim(ExcludePathDelim(aDir));
  for (const std::string& n : names) {
    if (::fnmatch(mask.c_str(), n.c_str(), 0) != 0) continue;
    struct stat st;
    if (::fstatat(d.fd, n.c_str(), &st, 0) != 0) continue;
    std::u16string name = FromSys(n);
    if (AttrFromStat(st, name) & excluded) continue;
    aList.push_back(prefix + name);
  }
}

int CopyDirectoryCode(const std::u16string& aSourceDir, const std::u16string& aTargetParent) {
  std::vector<char> buf(262144);
  std::u16string src = ExcludePathDelim(aSourceDir);
  std::u16string srcOpen = src.empty() ? std::u16string(1, PathDelim) : src;
  struct stat st;
  if (::lstat(Sys(srcOpen).c_str(), &st) != 0) return Errno();
  if (!S_ISDIR(st.st_mode)) return ENOTDIR;
  std::u16string name = ExtractFileName(src);
  std::u16string target = name.empty() ? aTargetParent : IncludePathDelim(aTargetParent) + name;
  bool created = false;
  if (!DirectoryExists(target)) {
    if (int rc = MkDirCode(target, 0700)) return rc;
    created = true;
  }
  TFd s(::open(Sys(srcOpen).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (s.fd < 0) return Errno();
  TFd t(::open(Sys(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (t.fd < 0) return Errno();
  if (int rc = CopyContentsAt(s.fd, t.fd, buf.data(), buf.size())) return rc;
  if (::fsync(t.fd) != 0) return Errno();
  // The mode comes last so that a read-only source still has its copy filled.
  if (created && ::fchmod(t.fd, st.st_mode & 07777) != 0) return Errno();
  return 0;
}

int RemoveDirTreeCode(const std::u16string& aDir) {
  std::u16string d = ExcludePathDelim(aDir);
  if (d.empty()) return DeleteDirContentsCode(aDir);
  if (int rc = DeleteDirContentsCode(d)) return rc;
  return ::rmdir(Sys(d).c_str()) == 0 ? 0 : Errno();
}

int DeleteDirContentsCode(const std::u16string& aDir) {
  if (aDir.empty()) return ENOENT;
  std::u16string d = ExcludePathDelim(aDir);
  if (d.empty()) d = std::u16string(1, PathDelim);
  // O_NOFOLLOW: a symbolic link given here is not a directory to empty.
  TFd fd(::open(Sys(d).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return errno == ELOOP ? ENOTDIR : Errno();
  return DeleteContentsAt(fd.fd);
}

int PathRootKind(const std::u16string& aPath) {
  return !aPath.empty() && aPath[0] == PathDelim ? 2 : 0;
}

std::u16string ResolveRewriteTarget(const std::u16string& aName) {
  std::string cur = Sys(aName);
  int hops = 0;
  for (;;) {
    // The folder by the own-file rules: a link on the way that another user
    // could have made is refused like one at the last step.
    TFd dir;
    const int rc = tzq_own::OpenFolder(DirOf(cur), false, 0, dir.fd);
    if (rc == UntrustedFolderError) RaiseOpenError(rc, FromSys(cur));
    struct stat st;
    if (rc != 0 || ::fstatat(dir.fd, BaseOf(cur).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (hops == 0) return aName;  // missing or unreachable: the save reports it
      RaiseOpenError(rc != 0 ? rc : Errno(), FromSys(cur));
    }
    if (!S_ISLNK(st.st_mode)) break;
    // Only a link that no other user could have made is followed: else the
    // save would replace whatever file that user chose.
    if (!TrustedLink(st, RightsOf(dir.fd))) RaiseOpenError(UntrustedLinkError, FromSys(cur));
    if (++hops > 40) RaiseOpenError(ELOOP, aName);
    std::string text;
    if (int lrc = ReadLinkAt(dir.fd, BaseOf(cur), text)) RaiseOpenError(lrc, FromSys(cur));
    cur = text[0] == '/' ? text : DirOf(cur) + "/" + text;
  }
  if (hops == 0) return aName;
  // The folder without links and dot segments: the temporary files and the
  // rename go there, and the rewrite refuses dot segments.
  char* real = ::realpath(DirOf(cur).c_str(), nullptr);
  if (real == nullptr) RaiseOpenError(Errno(), FromSys(cur));
  std::u16string realDir = FromSys(real);
  std::free(real);
  return IncludePathDelim(realDir) + FromSys(BaseOf(cur));
}

int ProbeUnnamedFileCode(const std::u16string& aDir) {
#if defined(O_TMPFILE)
  TFd dir;
  if (int rc = tzq_own::OpenFolder(Sys(aDir.empty() ? u"." : aDir), false, 0, dir.fd)) return rc;
  TFd f(::openat(dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
  if (f.fd < 0) return errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL ? -1 : Errno();
  return WriteAllFd(f.fd, "1", 1);
#else
  (void)aDir;
  return -1;
#endif
}

int RemoveEntriesByPrefixCode(const std::u16string& aDir, const std::u16string& aPrefix) {
  std::u16string d = ExcludePathDelim(aDir);
  if (d.empty()) d = aDir.empty() ? std::u16string(u".") : std::u16string(1, PathDelim);
  TFd fd;
  if (int rc = tzq_own::OpenFolder(Sys(d), false, 0, fd.fd)) return rc == ENOENT ? 0 : rc;
  std::vector<std::string> names;
  if (int rc = ListNamesAt(fd.fd, names)) return rc;
  const std::string prefix = Sys(aPrefix);
  int first = 0;
  for (const std::string& n : names) {
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    struct stat st;
    int rc = 0;
    if (::fstatat(fd.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      rc = Errno();
    } else if (S_ISDIR(st.st_mode)) {
      TFd sub(OpenDirAt(fd.fd, n));
      if (sub.fd < 0)
        rc = Errno();
      else if ((rc = DeleteContentsAt(sub.fd)) == 0 && ::unlinkat(fd.fd, n.c_str(), AT_REMOVEDIR) != 0)
        rc = Errno();
    } else if (::unlinkat(fd.fd, n.c_str(), 0) != 0) {
      rc = Errno();
    }
    if (rc != 0 && rc != ENOENT && first == 0) first = rc;
  }
  return first;
}
