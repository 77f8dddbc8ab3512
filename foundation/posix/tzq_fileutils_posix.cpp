#include "foundation/tzq_fileutils.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_checksums.h"
#include "foundation/tzq_types.h"

namespace {

std::string Sys(const std::u16string& aName) { return ToSystemTextHook(aName); }
std::u16string FromSys(const std::string& aBytes) { return FromSystemTextHook(aBytes); }

std::u16string DecText(long long aValue) {
  return FromSys(std::to_string(aValue));
}

std::u16string ErrorText(int aCode, const char16_t* aWhat, const std::u16string& aName) {
  return u"error [" + DecText(aCode) + u"] of " + aWhat + u" \"" + aName + u"\": " +
         SysErrorText(aCode);
}

int Errno() { return errno != 0 ? errno : EIO; }

// A descriptor closed when it goes out of scope (close errors do not matter
// where this is used: read-only and directory descriptors, and written files
// already fsync'ed).
struct FdGuard {
  int fd;
  explicit FdGuard(int aFd) : fd(aFd) {}
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
};

int WriteAll(int aFd, const char* aData, size_t aCount) {
  while (aCount > 0) {
    ssize_t n = ::write(aFd, aData, aCount);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    aData += n;
    aCount -= static_cast<size_t>(n);
  }
  return 0;
}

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

// --- text file plumbing ----------------------------------------------------

void AttachBuffer(TTextFile& f, char* aBuf, size_t aBufSize) {
  if (aBuf != nullptr && aBufSize > 0) {
    f.Buf = aBuf;
    f.BufSize = aBufSize;
    f.OwnBuf.clear();
  } else if (f.Buf == nullptr || f.BufSize == 0) {
    f.OwnBuf.resize(16384);
    f.Buf = f.OwnBuf.data();
    f.BufSize = f.OwnBuf.size();
  }
  f.BufPos = 0;
  f.BufEnd = 0;
  f.AtEof = false;
  f.PendingError = 0;
}

int FlushTextBuf(TTextFile& f) {
  if (f.Mode != TTextFileMode::Writing || f.BufPos == 0) return 0;
  int rc = WriteAll(f.Fd, f.Buf, f.BufPos);
  f.BufPos = 0;
  return rc;
}

int CloseTextSilently(TTextFile& f) {
  int rc = FlushTextBuf(f);
  if (f.Fd >= 0 && ::close(f.Fd) != 0 && rc == 0) rc = Errno();
  f.Fd = -1;
  f.Mode = TTextFileMode::Closed;
  return rc;
}

int OpenText(TTextFile& f, int aFlags, TTextFileMode aMode) {
  if (f.Name.empty()) return ENOENT;
  if (f.Mode != TTextFileMode::Closed) CloseTextSilently(f);
  if (f.CreateExclusive && (aFlags & O_CREAT)) aFlags |= O_EXCL;
  int fd = ::open(Sys(f.Name).c_str(), aFlags | O_CLOEXEC, f.CreateMode);
  if (fd < 0) return Errno();
  f.Fd = fd;
  f.Mode = aMode;
  return 0;
}

constexpr int kRewriteFlags = O_WRONLY | O_CREAT | O_TRUNC;
constexpr int kAppendFlags = O_WRONLY | O_APPEND;

std::mt19937& Rng() {
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

uint32_t RandomBelow(uint32_t aLimit) {
  return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(Rng());
}

// --- trees, walked through directory descriptors so that a symbolic link is
// removed or copied as a link and never followed ----------------------------

int ListNamesAt(int aDirFd, std::vector<std::string>& aNames) {
  int dupFd = ::fcntl(aDirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return Errno();
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    int rc = Errno();
    ::close(dupFd);
    return rc;
  }
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      aNames.emplace_back(e->d_name);
    errno = 0;
  }
  int rc = errno;
  ::closedir(d);
  return rc;
}

int OpenDirAt(int aDirFd, const std::string& aName) {
  return ::openat(aDirFd, aName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int DeleteContentsAt(int aDirFd) {
  std::vector<std::string> names;
  if (int rc = ListNamesAt(aDirFd, names)) return rc;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(aDirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) {
      FdGuard sub(OpenDirAt(aDirFd, n));
      if (sub.fd < 0) return Errno();
      if (int rc = DeleteContentsAt(sub.fd)) return rc;
      if (::unlinkat(aDirFd, n.c_str(), AT_REMOVEDIR) != 0) return Errno();
    } else if (::unlinkat(aDirFd, n.c_str(), 0) != 0) {
      return Errno();
    }
  }
  return 0;
}

int CopyFileAt(int aSrcDir, int aDstDir, const std::string& aName, const struct stat& aSt,
               char* aBuf, size_t aBufSize) {
  FdGuard in(::openat(aSrcDir, aName.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (in.fd < 0) return Errno();
  // Owner-only until the copy is complete, whatever the source's mode.
  int out = ::openat(aDstDir, aName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                     0600);
  if (out < 0) return Errno();
  int rc = 0;
  for (;;) {
    ssize_t n = ReadRetry(in.fd, aBuf, aBufSize);
    if (n < 0) {
      rc = Errno();
      break;
    }
    if (n == 0) break;
    if ((rc = WriteAll(out, aBuf, static_cast<size_t>(n))) != 0) break;
  }
  if (rc == 0 && ::fsync(out) != 0) rc = Errno();
  if (rc == 0 && ::fchmod(out, aSt.st_mode & 07777) != 0) rc = Errno();
  if (::close(out) != 0 && rc == 0) rc = Errno();
  if (rc != 0) ::unlinkat(aDstDir, aName.c_str(), 0);
  return rc;
}

int CopyContentsAt(int aSrcDir, int aDstDir, char* aBuf, size_t aBufSize) {
  std::vector<std::string> names;
  if (int rc = ListNamesAt(aSrcDir, names)) return rc;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(aSrcDir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) {
      if (::mkdirat(aDstDir, n.c_str(), 0700) != 0 && errno != EEXIST) return Errno();
      FdGuard src(OpenDirAt(aSrcDir, n));
      if (src.fd < 0) return Errno();
      FdGuard dst(OpenDirAt(aDstDir, n));
      if (dst.fd < 0) return Errno();
      if (int rc = CopyContentsAt(src.fd, dst.fd, aBuf, aBufSize)) return rc;
      if (::fsync(dst.fd) != 0) return Errno();
      if (::fchmod(dst.fd, st.st_mode & 07777) != 0) return Errno();
    } else if (S_ISREG(st.st_mode)) {
      if (int rc = CopyFileAt(aSrcDir, aDstDir, n, st, aBuf, aBufSize)) return rc;
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
      ssize_t len = ::readlinkat(aSrcDir, n.c_str(), &target[0], target.size());
      if (len < 0) return Errno();
      target.resize(static_cast<size_t>(len));
      if (::symlinkat(target.c_str(), aDstDir, n.c_str()) != 0) return Errno();
    }
    // Devices, FIFOs and sockets are not data and are not copied.
  }
  return 0;
}

}  // namespace

TTextFile::~TTextFile() {
  if (Fd >= 0) CloseTextSilently(*this);
}

TBlockFile::~TBlockFile() {
  if (Fd >= 0) ::close(Fd);
}

// --- messages ----------------------------------------------------------------

std::u16string SysErrorText(int aCode) {
  char buf[256];
  const char* s = strerror_r(aCode, buf, sizeof buf);
  return FromSys(s != nullptr ? std::string(s) : std::string());
}

void RaiseWriteError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"writing file", aFileName));
}

void RaiseFileVarWriteError(int aCode, const TBlockFile& aFile) {
  RaiseWriteError(aCode, aFile.Name);
}

void RaiseReadError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"reading file", aFileName));
}

void RaiseOpenError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileExceptionOpenError(FormatOpenErrorText(aCode, aFileName));
}

void RaiseCreateError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"creating file", aFileName));
}

void RaiseSeekError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"seeking on the file", aFileName));
}

void RaiseOpenCreateError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0)
    throw EFileException(ErrorText(aCode, u"opening or creating file", aFileName));
}

void RaiseMkDirError(int aCode, const std::u16string& aDirName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"creating directory", aDirName));
}

void RaiseDeleteError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"deleting file", aFileName));
}

void RaiseSetAttrError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0)
    throw EFileException(ErrorText(aCode, u"setting attributes of file", aFileName));
}

void RaiseGetAttrError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0)
    throw EFileException(ErrorText(aCode, u"getting attributes of file", aFileName));
}

void RaiseRenameError(int aCode, const std::u16string& aOldName, const std::u16string& aNewName) {
  if (aCode != 0)
    throw EFileException(u"error [" + DecText(aCode) + u"] of renaming file/dir \"" + aOldName +
                         u"\" to \"" + aNewName + u"\": " + SysErrorText(aCode));
}

std::u16string FormatOpenErrorText(int aCode, const std::u16string& aFileName) {
  return ErrorText(aCode, u"opening file", aFileName);
}

std::u16string FormatExecuteErrorText(int aCode, const std::u16string& aFileName) {
  return ErrorText(aCode, u"execute", aFileName);
}

// --- text files --------------------------------------------------------------

int AssignResetTextCode(TTextFile& f, const std::u16string& aName) {
  return AssignResetTextBufCode(f, aName, nullptr, 0);
}

void AssignResetText(TTextFile& f, const std::u16string& aName) {
  RaiseOpenError(AssignResetTextCode(f, aName), aName);
}

int AssignResetTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf,
                           size_t aBufSize) {
  f.Name = aName;
  AttachBuffer(f, aBuf, aBufSize);
  return OpenText(f, O_RDONLY, TTextFileMode::Reading);
}

void AssignResetTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf, size_t aBufSize) {
  RaiseOpenError(AssignResetTextBufCode(f, aName, aBuf, aBufSize), aName);
}

bool EofText(TTextFile& f) {
  if (f.Mode != TTextFileMode::Reading) return true;
  if (f.BufPos < f.BufEnd || f.PendingError != 0) return false;
  if (f.AtEof) return true;
  ssize_t n = ReadRetry(f.Fd, f.Buf, f.BufSize);
  if (n < 0) {
    f.PendingError = Errno();
    return false;
  }
  f.BufPos = 0;
  f.BufEnd = static_cast<size_t>(n);
  if (n == 0) f.AtEof = true;
  return n == 0;
}

int ReadTextLineCode(TTextFile& f, std::string& aLine) {
  aLine.clear();
  if (f.Mode != TTextFileMode::Reading) return EBADF;
  if (f.PendingError != 0) {
    int rc = f.PendingError;
    f.PendingError = 0;
    return rc;
  }
  for (;;) {
    if (f.BufPos >= f.BufEnd) {
      if (f.AtEof) break;
      ssize_t n = ReadRetry(f.Fd, f.Buf, f.BufSize);
      if (n < 0) return Errno();
      f.BufPos = 0;
      f.BufEnd = static_cast<size_t>(n);
      if (n == 0) {
        f.AtEof = true;
        break;
      }
    }
    const char* start = f.Buf + f.BufPos;
    const void* lf = std::memchr(start, '\n', f.BufEnd - f.BufPos);
    if (lf != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start);
      aLine.append(start, len);
      f.BufPos += len + 1;
      if (!aLine.empty() && aLine.back() == '\r') aLine.pop_back();
      return 0;
    }
    aLine.append(start, f.BufEnd - f.BufPos);
    f.BufPos = f.BufEnd;
  }
  return 0;
}

void ReadTextLine(TTextFile& f, std::string& aLine) {
  RaiseReadError(ReadTextLineCode(f, aLine), f.Name);
}

int AssignRewriteTextCode(TTextFile& f, const std::u16string& aName) {
  return AssignRewriteTextBufCode(f, aName, nullptr, 0);
}

void AssignRewriteText(TTextFile& f, const std::u16string& aName) {
  RaiseCreateError(AssignRewriteTextCode(f, aName), aName);
}

int AssignRewriteTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf,
                             size_t aBufSize) {
  f.Name = aName;
  AttachBuffer(f, aBuf, aBufSize);
  return OpenText(f, kRewriteFlags, TTextFileMode::Writing);
}

void AssignRewriteTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf,
                          size_t aBufSize) {
  RaiseCreateError(AssignRewriteTextBufCode(f, aName, aBuf, aBufSize), aName);
}

int RewriteTextCode(TTextFile& f) {
  AttachBuffer(f, nullptr, 0);
  return OpenText(f, kRewriteFlags, TTextFileMode::Writing);
}

void RewriteText(TTextFile& f) { RaiseOpenError(RewriteTextCode(f), f.Name); }

int AppendTextCode(TTextFile& f) {
  AttachBuffer(f, nullptr, 0);
  return OpenText(f, kAppendFlags, TTextFileMode::Writing);
}

void AppendText(TTextFile& f) { RaiseOpenError(AppendTextCode(f), f.Name); }

int AssignAppendOrRewriteTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf,
                                     size_t aBufSize) {
  f.Name = aName;
  AttachBuffer(f, aBuf, aBufSize);
  if (OpenText(f, kAppendFlags, TTextFileMode::Writing) == 0) return 0;
  return OpenText(f, kRewriteFlags, TTextFileMode::Writing);
}

void AssignAppendOrRewriteTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf,
                                  size_t aBufSize) {
  RaiseOpenCreateError(AssignAppendOrRewriteTextBufCode(f, aName, aBuf, aBufSize), aName);
}

void WriteTextBytes(TTextFile& f, const void* aBytes, size_t aCount) {
  if (f.Mode != TTextFileMode::Writing) RaiseWriteError(EBADF, f.Name);
  const char* p = static_cast<const char*>(aBytes);
  while (aCount > 0) {
    if (f.BufPos == 0 && aCount >= f.BufSize) {
      RaiseWriteError(WriteAll(f.Fd, p, aCount), f.Name);
      return;
    }
    size_t n = std::min(aCount, f.BufSize - f.BufPos);
    std::memcpy(f.Buf + f.BufPos, p, n);
    f.BufPos += n;
    p += n;
    aCount -= n;
    if (f.BufPos == f.BufSize) RaiseWriteError(FlushTextBuf(f), f.Name);
  }
}

int SyncTextCode(TTextFile& f) {
  if (f.Mode != TTextFileMode::Writing) return EBADF;
  if (int rc = FlushTextBuf(f)) return rc;
  return ::fsync(f.Fd) == 0 ? 0 : Errno();
}

int CloseTextCode(TTextFile& f) {
  if (f.Mode == TTextFileMode::Closed) return EBADF;
  return CloseTextSilently(f);
}

// --- block files -------------------------------------------------------------

namespace {
int OpenBlock(TBlockFile& f, const std::u16string& aName, int aFlags) {
  f.Name = aName;
  if (aName.empty()) return ENOENT;
  if (f.Fd >= 0) {
    ::close(f.Fd);
    f.Fd = -1;
  }
  if (f.CreateExclusive && (aFlags & O_CREAT)) aFlags |= O_EXCL;
  int fd = ::open(Sys(aName).c_str(), aFlags | O_CLOEXEC, f.CreateMode);
  if (fd < 0) return Errno();
  f.Fd = fd;
  return 0;
}
}  // namespace

int AssignRewriteFileCode(TBlockFile& f, const std::u16string& aName) {
  return OpenBlock(f, aName, O_RDWR | O_CREAT | O_TRUNC);
}

void AssignRewriteFile(TBlockFile& f, const std::u16string& aName) {
  RaiseCreateError(AssignRewriteFileCode(f, aName), aName);
}

int AssignResetFileCode(TBlockFile& f, int aAccessMode, const std::u16string& aName) {
  int acc = aAccessMode & 3;
  int flags = acc == fmOpenWrite ? O_WRONLY : acc == fmOpenReadWrite ? O_RDWR : O_RDONLY;
  return OpenBlock(f, aName, flags);
}

void AssignResetFile(TBlockFile& f, int aAccessMode, const std::u16string& aName) {
  RaiseOpenError(AssignResetFileCode(f, aAccessMode, aName), aName);
}

int BlockReadCode(TBlockFile& f, void* aBuf, size_t aCount, size_t& aDone) {
  aDone = 0;
  char* p = static_cast<char*>(aBuf);
  while (aDone < aCount) {
    ssize_t n = ReadRetry(f.Fd, p + aDone, aCount - aDone);
    if (n < 0) return Errno();
    if (n == 0) break;
    aDone += static_cast<size_t>(n);
  }
  return 0;
}

int BlockWriteCode(TBlockFile& f, const void* aBuf, size_t aCount) {
  return WriteAll(f.Fd, static_cast<const char*>(aBuf), aCount);
}

int SeekFileCode(TBlockFile& f, int64_t aPos) {
  return ::lseek(f.Fd, aPos, SEEK_SET) < 0 ? Errno() : 0;
}

int FileSizeCode(TBlockFile& f, int64_t& aSize) {
  struct stat st;
  if (::fstat(f.Fd, &st) != 0) return Errno();
  aSize = st.st_size;
  return 0;
}

int SyncFileCode(TBlockFile& f) { return ::fsync(f.Fd) == 0 ? 0 : Errno(); }

int CloseFileCode(TBlockFile& f) {
  if (f.Fd < 0) return EBADF;
  int rc = ::close(f.Fd) == 0 ? 0 : Errno();
  f.Fd = -1;
  return rc;
}

int DeleteFileCode(const std::u16string& aName) {
  if (aName.empty()) return ENOENT;
  return ::unlink(Sys(aName).c_str()) == 0 ? 0 : Errno();
}

int CopyFileDataCode(TBlockFile& aIn, TBlockFile& aOut, void* aBuf, int64_t aBufSize,
                     uint64_t aCount) {
  if (aBufSize <= 0) throw EFileException("invalid buffer size");
  if (aBuf == nullptr) throw EFileException("invalid buffer");
  uint64_t left = aCount;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(aBufSize)));
    ssize_t n = ReadRetry(aIn.Fd, aBuf, want);
    if (n < 0) return Errno();
    if (n == 0) break;
    if (int rc = BlockWriteCode(aOut, aBuf, static_cast<size_t>(n))) return rc;
    if (aCount != CopyToEnd) left -= static_cast<uint64_t>(n);
  }
  return 0;
}

int CopyFileCode(const std::u16string& aSource, const std::u16string& aTarget, void* aBuf,
                 int64_t aBufSize) {
  TBlockFile in, out;
  if (int rc = AssignResetFileCode(in, fmOpenRead, aSource)) return rc;
  struct stat st;
  if (::fstat(in.Fd, &st) != 0) return Errno();
  // The target stays owner-only until the data are complete; then it takes
  // the source's mode. A symbolic link planted as the target is not followed.
  if (aTarget.empty()) return ENOENT;
  out.Name = aTarget;
  out.Fd = ::open(Sys(aTarget).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out.Fd < 0) return Errno();
  int rc = CopyFileDataCode(in, out, aBuf, aBufSize, CopyToEnd);
  if (rc == 0) rc = SyncFileCode(out);
  if (rc == 0 && ::fchmod(out.Fd, st.st_mode & 07777) != 0) rc = Errno();
  int rcClose = CloseFileCode(out);
  if (rc == 0) rc = rcClose;
  CloseFileCode(in);
  if (rc != 0) DeleteFileCode(aTarget);
  return rc;
}

int SyncDirCode(const std::u16string& aDirName) {
  if (aDirName.empty()) return ENOENT;
  FdGuard d(::open(Sys(aDirName).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd < 0) return Errno();
  return ::fsync(d.fd) == 0 ? 0 : Errno();
}

// --- names, attributes, directories ------------------------------------------

std::u16string IncludePathDelim(const std::u16string& aPath) {
  if (!aPath.empty() && aPath.back() == PathDelim) return aPath;
  return aPath + PathDelim;
}

std::u16string ExcludePathDelim(const std::u16string& aPath) {
  size_t n = aPath.size();
  while (n > 0 && aPath[n - 1] == PathDelim) --n;
  return aPath.substr(0, n);
}

std::u16string ExtractFileDir(const std::u16string& aPath) {
  size_t p = aPath.rfind(PathDelim);
  if (p == std::u16string::npos) return std::u16string();
  if (p == 0) return std::u16string(1, PathDelim);
  return aPath.substr(0, p);
}

std::u16string ExtractFileName(const std::u16string& aPath) {
  size_t p = aPath.rfind(PathDelim);
  return p == std::u16string::npos ? aPath : aPath.substr(p + 1);
}

bool IsDirAttr(uint32_t aAttr) { return (aAttr & faDirectory) != 0; }
bool IsNotDirAttr(uint32_t aAttr) { return (aAttr & faDirectory) == 0; }

bool IsPathWithoutDots(const std::u16string& aPath) {
  // A leading segment counts as well: "../x" is as relative as "/a/../x".
  size_t start = 0;
  while (start <= aPath.size()) {
    size_t end = aPath.find(PathDelim, start);
    if (end == std::u16string::npos) end = aPath.size();
    if (IsDotEntry(aPath.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool IsDotEntry(const std::u16string& aName) { return aName == u"." || aName == u".."; }

int GetAttrCode(const std::u16string& aName, uint32_t& aAttr) {
  if (aName.empty()) return ENOENT;
  struct stat st;
  if (::stat(Sys(aName).c_str(), &st) != 0) return Errno();
  aAttr = AttrFromStat(st, ExcludePathDelim(aName));
  return 0;
}

void GetAttrChecked(const std::u16string& aName, uint32_t& aAttr) {
  RaiseGetAttrError(GetAttrCode(aName, aAttr), aName);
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

void SetAttrChecked(const std::u16string& aName, uint32_t aAttr) {
  RaiseSetAttrError(SetAttrCode(aName, aAttr), aName);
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

void CreateDirChecked(const std::u16string& aName) { RaiseMkDirError(MkDirCode(aName), aName); }

int ForceDirectoriesCode(const std::u16string& aName) {
  if (aName.empty()) return -1;
  std::u16string n = ExcludePathDelim(aName);
  if (n.empty() || DirectoryExists(n)) return 0;
  std::u16string parent = ExtractFileDir(n);
  if (!parent.empty() && parent != n) {
    if (int rc = ForceDirectoriesCode(parent)) return rc;
  }
  int rc = MkDirCode(n);
  if (rc == EEXIST) return DirectoryExists(n) ? 0 : ENOTDIR;
  return rc;
}

void ForceDirectoriesChecked(const std::u16string& aName) {
  RaiseMkDirError(ForceDirectoriesCode(aName), aName);
}

void RenameChecked(const std::u16string& aOldName, const std::u16string& aNewName) {
  int rc = 0;
  if (aOldName.empty() || aNewName.empty())
    rc = ENOENT;
  else if (::rename(Sys(aOldName).c_str(), Sys(aNewName).c_str()) != 0)
    rc = Errno();
  RaiseRenameError(rc, aOldName, aNewName);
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

std::u16string GetExeDir() { return ExtractFileDir(GetExeFileName()); }

std::u16string GetExeDirWithDelim() { return IncludePathDelim(GetExeDir()); }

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

void ListFilesByMask(const std::u16string& aDir, const std::u16string& aMask, uint32_t aAttr,
                     std::vector<std::u16string>& aList) {
  uint32_t wanted = aAttr & ~faDirectory;
  uint32_t excluded = ~wanted & (faHidden | faSysFile | faDirectory);
  std::string mask = aMask == AllFilesMask ? std::string("*") : Sys(aMask);
  std::string dir = Sys(ExcludePathDelim(aDir));
  if (dir.empty()) dir = "/";
  FdGuard d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  FdGuard s(::open(Sys(srcOpen).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (s.fd < 0) return Errno();
  FdGuard t(::open(Sys(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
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
  FdGuard fd(::open(Sys(d).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.fd < 0) return errno == ELOOP ? ENOTDIR : Errno();
  return DeleteContentsAt(fd.fd);
}

std::u16string MakeUniqueNameText(uint32_t aA, uint32_t aB, const std::u16string& aS,
                                  const std::u16string& aT) {
  // The current local date and time as a day count from 1899-12-30, the
  // classic date-time double.
  struct timespec ts;
  ::clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmLocal;
  time_t secs = ts.tv_sec;
  ::localtime_r(&secs, &tmLocal);
  double days = (static_cast<double>(ts.tv_sec + tmLocal.tm_gmtoff) + ts.tv_nsec / 1e9) / 86400.0 +
                25569.0;
  uint64_t bits;
  std::memcpy(&bits, &days, 8);
  unsigned char d[8], a[4], b[4];
  for (int i = 0; i < 8; ++i) d[i] = static_cast<unsigned char>(bits >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    a[i] = static_cast<unsigned char>(aA >> (8 * i));
    b[i] = static_cast<unsigned char>(aB >> (8 * i));
  }
  uint32_t low = CrcUpdateUnicode(CrcUpdate(CrcUpdate(0, d, 8), a, 4), aS);
  uint32_t high = CrcUpdateUnicode(CrcUpdate(CrcUpdate(0xFFFFFFFFu, d, 8), b, 4), aT);
  high &= 0x7FFFFFFFu;
  uint64_t v = (static_cast<uint64_t>(high) << 32) | low;
  std::u16string out;
  for (int i = 0; i < 10; ++i) {
    unsigned digit = static_cast<unsigned>(v % 36);
    out += static_cast<char16_t>(digit < 10 ? u'0' + digit : u'A' + (digit - 10));
    v /= 36;
  }
  return out;
}

void MakeTempSubdir(const std::u16string& aDir, const std::u16string& aPrefix, int& aCounter,
                    std::u16string& aName) {
  for (int attempt = 0; attempt < 128; ++attempt) {
    ++aCounter;
    uint32_t r1 = RandomBelow(2147483647u);
    uint32_t r2 = RandomBelow(2147483647u);
    std::u16string name = u"." + (aPrefix.empty() ? std::u16string(u"TMP") : aPrefix) + u"$" +
                          MakeUniqueNameText(r1, static_cast<uint32_t>(aCounter), aDir, DecText(r2));
    while (name.size() >= 2 && name[0] == u'.' && name[1] == u'.') name.erase(0, 1);
    std::u16string full = IncludePathDelim(aDir) + name;
    // mkdir is exclusive by itself; owner-only because the area receives
    // files that may hold secrets.
    int rc = MkDirCode(full, 0700);
    if (rc == 0) {
      aName = name;
      return;
    }
    if (rc != EEXIST) RaiseMkDirError(rc, full);
  }
  throw Exception(u"unable create temporary subdirectory at directory \"" + aDir + u"\"");
}

int PathRootKind(const std::u16string& aPath) {
  return !aPath.empty() && aPath[0] == PathDelim ? 2 : 0;
}

int FindFreeTempName(const std::u16string& aDir, const std::u16string& aPrefix,
                     std::u16string& aName) {
  std::u16string dir = IncludePathDelim(aDir);
  for (uint32_t i = 2; i <= 128; ++i) {
    uint32_t r = RandomBelow(2147483646u);
    std::u16string name =
        u"." + aPrefix + MakeUniqueNameText(r, i, dir, DecText(r) + DecText(i));
    int fd = ::open(Sys(dir + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      aName = name;
      return 0;
    }
    if (errno != EEXIST) return Errno();
  }
  return -1;
}
