#include "console/tzq_kyv_cli_pidfile.h"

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

bool PidIsOurLiveProcess(int32_t aPid) {
  if (aPid < 1) return false;
  if (kill(aPid, 0) != 0 && errno == ESRCH) return false;
  char own[4096], other[4096];
  const ssize_t a = readlink("/proc/self/exe", own, sizeof own - 1);
  const std::string link = "/proc/" + std::to_string(aPid) + "/exe";
  const ssize_t b = readlink(link.c_str(), other, sizeof other - 1);
  if (a <= 0 || b <= 0) return false;
  // A daemon started before the program was updated runs a file that is
  // gone by now: the system marks its link " (deleted)". It is still ours.
  auto clean = [](std::string aPath) {
    const std::string mark = " (deleted)";
    if (aPath.size() > mark.size() && aPath.compare(aPath.size() - mark.size(), mark.size(), mark) == 0)
      aPath.resize(aPath.size() - mark.size());
    return aPath;
  };
  auto base = [](const std::string& aPath) { return aPath.substr(aPath.rfind('/') + 1); };
  const std::string mine = clean(std::string(own, a)), theirs = clean(std::string(other, b));
  return mine == theirs || base(mine) == base(theirs);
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
