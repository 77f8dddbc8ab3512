#include "console/tzq_kyv_cli_pidfile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

std::u16string ResolveConfigPathWithDir(const std::u16string& aValue, const std::u16string& aDefaultName,
                                        const std::u16string& aDefaultDir, const std::u16string& aBaseDir) {
  std::u16string name = TrimUnicode(aValue);
  if (name.empty()) name = aDefaultName;
  if (name.find(u'/') == std::u16string::npos) return MakeFullPath(name, aDefaultDir);
  if (name[0] != u'/') return MakeFullPath(name, aBaseDir);
  return name;
}

std::u16string GetPidFileName(const TKyvSystemParameters& aSystem) {
  return ResolveConfigPathWithDir(aSystem.PidFile, u"kyvclient.pid", u"/var/run/", aSystem.ExeDir);
}

void WritePidFile(int aFd, const std::u16string& aFileName, int32_t aPid) {
  const std::string text = std::to_string(aPid) + "\n";
  int err = 0;
  if (ftruncate(aFd, 0) != 0) {
    err = errno;
  } else {
    ssize_t n;
    do {
      n = pwrite(aFd, text.data(), text.size(), 0);
    } while (n < 0 && errno == EINTR);
    // A short write leaves errno as it was: it is an I/O error of its own.
    if (n != static_cast<ssize_t>(text.size())) err = n < 0 ? errno : EIO;
  }
  RaiseWriteError(err, aFileName);
}

namespace {
// The number at the start of the open file aFd: 0 with aPid set, -1 for
// any other content, else the read's error.
int ReadPidAt(int aFd, int32_t& aPid) {
  char buf[128];
  ssize_t n;
  do {
    n = pread(aFd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno != 0 ? errno : EIO;
  std::string text(buf, static_cast<size_t>(n) < 20 ? static_cast<size_t>(n) : 20);
  const size_t cut = text.find_first_of(std::string("\0\n\r", 3));
  if (cut != std::string::npos) text.resize(cut);
  int32_t v = 0;
  if (!TryAnsiStrToInt(TrimAnsi(text), v) || v < 1) return -1;
  aPid = v;
  return 0;
}
}  // namespace

bool ReadPidFile(const std::u16string& aFileName, int32_t& aPid) {
  // Only a regular file is read, never through another user's link: a FIFO
  // at the name would make the read wait for ever. In a folder that others
  // may write, another user's file names no daemon of this account's.
  int fd = -1;
  if (const int rc = OpenOwnFileCode(aFileName, fmOpenRead | ofOwnData, 0, fd))
    throw Exception(FileErrorText(rc, aFileName));
  const int rc = ReadPidAt(fd, aPid);
  close(fd);
  if (rc > 0) throw Exception(SysErrorText(rc));
  return rc == 0;
}

bool ReadPidFd(int aFd, int32_t& aPid) { return ReadPidAt(aFd, aPid) == 0; }

namespace {
// Bytes of the PID file that its locks cover (locks may lie beyond the end).
constexpr off_t cGuardByte = 0;
constexpr off_t cOwnByte = 1;

#if defined(F_OFD_SETLK)
constexpr int cSetFileLock = F_OFD_SETLK;
constexpr int cGetFileLock = F_OFD_GETLK;
#else
// Without locks of the open file, the guard is a process lock like the
// daemon's own, which a fork does not hand on: the start's check and the
// child's lock leave a moment between.
constexpr int cSetFileLock = F_SETLK;
constexpr int cGetFileLock = F_GETLK;
#endif

int Lock(int aFd, int aCmd, short aType, off_t aStart, off_t aLen) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = aType;
  fl.l_whence = SEEK_SET;
  fl.l_start = aStart;
  fl.l_len = aLen;
  int rc;
  do {
    rc = fcntl(aFd, aCmd, &fl) == 0 ? 0 : errno;
  } while (rc == EINTR);
  return rc;
}

// The write lock over aStart..aLen that another holds, or F_UNLCK.
int WriteLockOn(int aFd, off_t aStart, off_t aLen, struct flock& aFound) {
  std::memset(&aFound, 0, sizeof aFound);
  // A read lock asked for meets only write locks: readers' locks pass.
  aFound.l_type = F_RDLCK;
  aFound.l_whence = SEEK_SET;
  aFound.l_start = aStart;
  aFound.l_len = aLen;
  return fcntl(aFd, cGetFileLock, &aFound) == 0 ? 0 : errno;
}
}  // namespace

int TakePidFileGuard(int aFd) { return Lock(aFd, cSetFileLock, F_WRLCK, cGuardByte, 1); }

int TakePidFileOwnLock(int aFd) { return Lock(aFd, F_SETLK, F_WRLCK, cOwnByte, 1); }

int SharePidFile(int aFd) { return Lock(aFd, cSetFileLock, F_RDLCK, 0, 0); }

int PidFileHolder(int aFd, int32_t& aPid, bool& aOutOfSight) {
  aPid = 0;
  aOutOfSight = false;
  struct flock any;
  if (int rc = WriteLockOn(aFd, 0, 0, any)) return rc;
  if (any.l_type == F_UNLCK) return 0;
  struct flock own;
  if (int rc = WriteLockOn(aFd, cOwnByte, 1, own)) return rc;
  if (own.l_type == F_WRLCK) {
    // A lock of the open file, one of another host's, or one of a process
    // that this PID namespace does not show has no number here.
    if (own.l_pid > 0)
      aPid = own.l_pid;
    else
      aOutOfSight = true;
  }
  return 1;
}

namespace {
struct TSignalRecord {
  const char* Name;
  int Code;
};
// The names every POSIX system has, numbered by this system's <signal.h>.
const TSignalRecord cSignals[] = {
    {"SIGSYS", SIGSYS},   {"SIGABRT", SIGABRT},     {"SIGALRM", SIGALRM},   {"SIGBUS", SIGBUS},
    {"SIGCHLD", SIGCHLD}, {"SIGCONT", SIGCONT},     {"SIGFPE", SIGFPE},     {"SIGHUP", SIGHUP},
    {"SIGILL", SIGILL},   {"SIGINT", SIGINT},       {"SIGIO", SIGIO},       {"SIGKILL", SIGKILL},
    {"SIGPIPE", SIGPIPE}, {"SIGPROF", SIGPROF},     {"SIGQUIT", SIGQUIT},   {"SIGSEGV", SIGSEGV},
    {"SIGSTOP", SIGSTOP}, {"SIGTERM", SIGTERM},     {"SIGTRAP", SIGTRAP},   {"SIGTTIN", SIGTTIN},
    {"SIGTTOU", SIGTTOU}, {"SIGTSTP", SIGTSTP},     {"SIGURG", SIGURG},     {"SIGUSR1", SIGUSR1},
    {"SIGUSR2", SIGUSR2}, {"SIGVTALRM", SIGVTALRM}, {"SIGWINCH", SIGWINCH}, {"SIGXCPU", SIGXCPU},
    {"SIGXFSZ", SIGXFSZ},
#ifdef SIGPWR
    {"SIGPWR", SIGPWR},
#endif
#ifdef SIGSTKFLT
    {"SIGSTKFLT", SIGSTKFLT},
#endif
};
}  // namespace

std::string GetSignalName(int aSignal) {
  for (const TSignalRecord& r : cSignals)
    if (r.Code == aSignal) return r.Name;
  // The real-time signals are numbered from the C library's first one.
  if (aSignal == SIGRTMAX) return "SIGRTMAX";
  if (aSignal == SIGRTMIN) return "SIGRTMIN";
  if (aSignal > SIGRTMIN && aSignal < SIGRTMAX) return "SIGRTMIN+" + std::to_string(aSignal - SIGRTMIN);
  return "Signal #" + std::to_string(aSignal);
}
