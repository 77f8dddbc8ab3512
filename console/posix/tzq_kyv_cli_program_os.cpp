// The program's POSIX part: signals, the daemon and its PID file.
//
// Signals are taken by one thread with sigwait: every handled signal is
// blocked before the first thread starts, so no thread is ever interrupted
// and no work runs inside a handler. Only the signals that a fault of the
// program raises have a handler (they cannot stay blocked): it hands one
// that another process sent on to the signal thread, and at a fault of the
// program's own lowers the outputs before the fault ends the process.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "console/tzq_kyv_cli_pidfile.h"
#include "console/tzq_kyv_cli_program_os.h"
#include "console/tzq_kyv_cli_run.h"
#include "foundation/posix/tzq_ownpath.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_types.h"
#include "radio/tzq_kyv_ifc_fault.h"

const char16_t* const cProgramDefaultConfigName = u"kyvconsole.cfg.unix";
const bool cProgramHasDaemon = true;
#if defined(__FreeBSD__)
const char16_t* const cProgramSerialPortExamples[2] = {u"/dev/cuau0", u"/dev/cuaU0"};
#else
const char16_t* const cProgramSerialPortExamples[2] = {u"/dev/ttyS0", u"/dev/ttyUSB0"};
#endif

namespace {

// A daemon child tells its parent how its start-up went through this pipe:
// one byte, the exit code (0 = running), then, when it failed, the line
// that says why. -1 outside a daemon's start-up.
int g_ReadyFd = -1;

// The daemon's PID file, open and locked for the daemon's whole life (the
// lock goes with the process): a second start finds it locked, however
// close the two starts are. -1 when this process holds none.
int g_PidFd = -1;
std::string g_PidPath;

[[noreturn]] void EndProcess(int aCode) { ProgramEnd(aCode); }

void WriteTo(FILE* aFile, const std::u16string& aText) { ProgramWriteLine(aFile, aText); }

// Every signal that another process may send and whose default action ends
// the program stops it as SIGTERM does, with its lines lowered. SIGABRT is
// among them: supervisors' watchdogs send it to stop a program. The
// real-time signals are added at run time (their numbers are the C
// library's).
const int cTerminateSignals[] = {
    SIGINT, SIGQUIT, SIGABRT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM, SIGXCPU, SIGXFSZ, SIGIO,
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#if defined(SIGLOST) && SIGLOST != SIGPWR
    SIGLOST,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

// The signals that the system also raises for a fault of the program itself
// (a bad address, an illegal instruction, a trap, a refused system call) and
// that abort() raises. They cannot wait blocked for the signal thread (a
// fault on a blocked signal ends the process at once), so a handler tells
// the two apart: sent by another process, it is a stop request like the
// others; the program's own, the outputs are lowered with calls that are
// safe there and the signal then ends the process as it would have.
const int cFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT};

// The handler's forward of a stop request: SIGTERM queued to the process
// itself with the signal's number, which the signal thread names.
constexpr int cForwardSignal = SIGTERM;

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : cTerminateSignals) sigaddset(&set, s);
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s) sigaddset(&set, s);
  sigaddset(&set, SIGHUP);
  return set;
}

// The actions that were in place before the fault handler (the default, or
// a sanitizer's report), restored for the fault's second delivery.
struct sigaction g_FaultPrevious[NSIG];

bool SentByAnotherProcess(const siginfo_t* aInfo) {
  // si_code above 0: the system's report of a fault; 0 or less: kill,
  // sigqueue, tgkill or raise, whose sender is si_pid.
  return aInfo != nullptr && aInfo->si_code <= 0 && aInfo->si_pid != getpid();
}

void OnFaultSignal(int aSignal, siginfo_t* aInfo, void*) {
  if (SentByAnotherProcess(aInfo)) {
    const int saved = errno;
    union sigval value;
    value.sival_int = aSignal;
    sigqueue(getpid(), cForwardSignal, value);
    errno = saved;
    return;
  }
  LowerOutputsAtFault();
  sigaction(aSignal, &g_FaultPrevious[aSignal], nullptr);
  // A bad address, a bus error, a division by zero or an illegal
  // instruction comes again when the handler returns (the instruction is
  // run again), and a sanitizer's handler then reports it where it
  // happened. A trap or a refused system call would go on after the
  // handler, and one the program raised itself (abort(), raise()) is not
  // raised again: those are raised here, and delivered once the handler
  // has returned.
  const bool again = aSignal == SIGSEGV || aSignal == SIGBUS || aSignal == SIGFPE || aSignal == SIGILL;
  if (aInfo == nullptr || aInfo->si_code <= 0 || !again) raise(aSignal);
}

void InstallFaultHandlers() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int s : cFaultSignals) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = OnFaultSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    sigaction(s, &sa, &g_FaultPrevious[s]);
  }
}

// Runs until the process ends; the main thread never joins it.
void SignalThread(bool aDaemon, TProgramStopHook aOnStop, TProgramReopenLogHook aOnReopenLog) {
  const sigset_t set = HandledSignals();
  for (;;) {
    siginfo_t info;
    const int sig = sigwaitinfo(&set, &info);
    if (sig <= 0) continue;
    if (sig == SIGHUP) {
      if (aDaemon) aOnReopenLog();
      continue;
    }
    int cause = sig;
    if (sig == cForwardSignal && info.si_code == SI_QUEUE && info.si_pid == getpid()) cause = info.si_value.sival_int;
    aOnStop(AsciiToText(GetSignalName(cause).c_str()));
  }
}

void RedirectStdHandlesToNull() {
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  if (in > 2) close(in);
  if (out > 2) close(out);
}

void CloseInheritedDescriptors(int aKeep1, int aKeep2) {
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st;
    if (fd != aKeep1 && fd != aKeep2 && fstat(fd, &st) == 0) close(fd);
  }
}

[[noreturn]] void RaiseForkError(int aCode) {
  throw Exception(u"Fork error [" + AsciiToText(std::to_string(aCode).c_str()) + u"]: " + SysErrorText(aCode));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the name of the PID file that aFd holds locked, only while the
// name still leads to that file (after a deletepidfile it may be a newer
// daemon's). Where an operator's own link leads to it, the file goes and
// the link stays.
// With aOnlyLook (aFd unused) it removes nothing and tells whether the name
// still leads to that file (0) or not (ENOENT).
int DeleteLockedPidFile(int aFd, const std::string& aName, const struct stat* aOnlyLook = nullptr) {
  char* real = realpath(aName.c_str(), nullptr);
  if (real == nullptr) return errno;
  const std::string file = real;
  std::free(real);
  struct stat held, named;
  if (aOnlyLook != nullptr)
    held = *aOnlyLook;
  else if (fstat(aFd, &held) != 0)
    return errno;
  if (lstat(file.c_str(), &named) != 0) return errno;
  if (!SameFile(held, named)) return ENOENT;
  if (aOnlyLook != nullptr) return 0;
  return unlink(file.c_str()) == 0 ? 0 : errno;
}

// Whether a shared lock on the open PID file aFd could be had: then no
// daemon holds it (nor takes it while the lock is held). 0 when it was
// had; LockBusyError when a daemon holds the file; else the error. A file
// system without locks has no daemon either: no start could take the file.
int ShareStalePidFile(int aFd) {
  const int rc = SharePidFile(aFd);
  if (rc == 0 || rc == ENOLCK || rc == EOPNOTSUPP || rc == ENOSYS) return 0;
  if (rc != EAGAIN && rc != EACCES) return rc;
  int32_t pid = 0;
  bool away = false;
  const int held = PidFileHolder(aFd, pid, away);
  return held == 1 ? LockBusyError : held == 0 ? EAGAIN : held;
}

// Removes the PID file aPidFileName where it names aPid, a child that
// died while starting, and no daemon holds it.
void RemovePidFileOf(const std::u16string& aPidFileName, pid_t aPid) {
  tzq_own::TFd file;
  if (OpenOwnFileCode(aPidFileName, fmOpenRead | ofOwnData, 0, file.fd) != 0) return;
  int32_t pid = 0;
  if (ShareStalePidFile(file.fd) == 0 && ReadPidFd(file.fd, pid) && pid == aPid)
    DeleteLockedPidFile(file.fd, UnicodeToSystemAnsi(aPidFileName));
}

void SleepMs(int aMs) { std::this_thread::sleep_for(std::chrono::milliseconds(aMs)); }

// How long `daemon` waits for its child's word that the run has started
// (its log, sound devices and radio lines open): a start takes seconds, and
// a child still silent after this waits in a call that may never return
// (a device whose open blocks); the supervisor that started it is told so
// instead of waiting for ever.
constexpr TTzqTick32 cDaemonStartWaitMs = 30000;
// How long a starting child has to end once told to stop (a stop signal to
// the parent, or the bound above run out) before it is killed, and how long
// the parent then waits for it to be gone.
constexpr TTzqTick32 cDaemonStopGraceMs = 5000;

// Reaps the child aPid, waiting at most aMs for it to end.
bool ReapWithin(pid_t aPid, TTzqTick32 aMs, int& aStatus) {
  const TTzqTick32 start = GetTicks();
  for (;;) {
    const pid_t r = waitpid(aPid, &aStatus, WNOHANG);
    if (r == aPid) return true;
    if (r < 0 && errno != EINTR) return false;
    if (TicksDiff(start, GetTicks()) >= aMs) return false;
    SleepMs(20);
  }
}

// Whether a daemon holds the PID file aFileName (its write lock, which only
// those who may write the file can hold), read through a file that this
// user may only read.
bool DaemonHoldsFile(const std::u16string& aFileName) {
  tzq_own::TFd file;
  if (OpenOwnFileCode(aFileName, fmOpenRead | ofOwnData, 0, file.fd) != 0) return false;
  int32_t pid = 0;
  bool away = false;
  return PidFileHolder(file.fd, pid, away) == 1;
}

[[noreturn]] void ReportAlreadyRunning(const std::u16string& aPidFileName) {
  WriteTo(stderr, u"KYV client daemon already running? (check " + aPidFileName + u")");
  EndProcess(4);
}

// Opens and locks the PID file for this process (the guard, see
// TakePidFileGuard). While a daemon holds the file, this one ends with 4. A
// file that only readers hold a lock on (a file server's form of their
// flock, which stands in the way of ours) is stale: it goes (that file,
// while the name still leads to it), and the name is taken again. The file
// is reached by the rules of the program's own files: a link that another
// user could have made, or anything but a regular file, is refused, and
// nothing is written through it; in a folder that others may write,
// another user's file is not taken as ours. The lock is only good while the
// name still leads to the locked file: a daemon that ends deletes its file
// before the lock goes, and a start that locked the deleted file tries
// again.
void LockPidFile(const std::u16string& aPidFileName) {
  int rc = 0;
  tzq_own::TFd file;
  // Each turn ends the start or removes a stale file: a few turns serve
  // any number of starts at once.
  for (int turn = 0;; ++turn) {
    file.Reset();
    rc = OpenOwnFileCode(aPidFileName, fmOpenReadWrite | ofCreate | ofOwnData, 0644, file.fd);
    if (rc != 0) break;
    rc = TakePidFileGuard(file.fd);
    struct stat held;
    if (rc == 0) {
      if (fstat(file.fd, &held) == 0 && DeleteLockedPidFile(-1, UnicodeToSystemAnsi(aPidFileName), &held) == 0)
        break;
      continue;  // no longer under the name: a newer file is
    }
    if (rc != EAGAIN && rc != EACCES) break;
    int32_t pid = 0;
    bool away = false;
    const int state = PidFileHolder(file.fd, pid, away);
    if (state == 1) ReportAlreadyRunning(aPidFileName);
    if (state != 0) {
      rc = state;
      break;
    }
    const int code = turn < 8 ? DeleteLockedPidFile(file.fd, UnicodeToSystemAnsi(aPidFileName)) : EAGAIN;
    if (code != 0 && code != ENOENT) {
      WriteTo(stderr, u"ERROR: PID-file [" + aPidFileName +
                          u"] names no running KYV client daemon, but another program holds a lock on it and it "
                          u"could not be removed: " +
                          FileErrorText(code, aPidFileName));
      EndProcess(4);
    }
  }
  // A file that this user may read but not write (root's daemon's, in a
  // folder that both may write): a daemon that holds it runs all the same.
  if ((rc == EACCES || rc == EPERM) && DaemonHoldsFile(aPidFileName)) ReportAlreadyRunning(aPidFileName);
  if (rc != 0) {
    // The usual file error for a directory one cannot write into.
    if (rc == EACCES || rc == EPERM || rc == EROFS) ProbeWriteAccess(aPidFileName);
    RaiseOpenCreateError(rc, aPidFileName);
  }
  g_PidFd = file.Release();
  g_PidPath = UnicodeToSystemAnsi(aPidFileName);
}

// Says that the daemon's process was not signalled and why.
void ReportNotSignalled(const char16_t* aCommand, int32_t aPid, int aCode) {
  const std::u16string pid = AsciiToText(std::to_string(aPid).c_str());
  std::u16string why;
  struct stat st;
  const std::string proc = "/proc/" + std::to_string(aPid);
  if (aCode == EPERM && stat(proc.c_str(), &st) == 0 && st.st_uid != geteuid())
    why = u"it is a process of " + UserText(st.st_uid) + u", which this user is not permitted to signal (" +
          SysErrorText(aCode) + u"); run " + aCommand + u" as that user or as root";
  else
    why = SysErrorText(aCode);
  WriteTo(stderr, u"ERROR: the KYV client daemon [PID " + pid + u"] was not signalled: " + why);
}

// A handle of the process aPid that stays its own whatever number the
// system gives out later (Linux's pidfd); -1 where the system has none.
int OpenProcessHandle(int32_t aPid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(syscall(SYS_pidfd_open, aPid, 0));
#else
  (void)aPid;
  return -1;
#endif
}

// Sends aSignal to the process of aHandle, or to aPid without one; 0 or the
// error number.
int SendSignal(int aHandle, int32_t aPid, int aSignal) {
#if defined(SYS_pidfd_send_signal)
  if (aHandle >= 0) return syscall(SYS_pidfd_send_signal, aHandle, aSignal, nullptr, 0) == 0 ? 0 : errno;
#else
  (void)aHandle;
#endif
  return kill(aPid, aSignal) == 0 ? 0 : errno;
}

// How long stop and reopenlog wait for a daemon that holds its file's guard
// to take its own lock (a start between its check and its fork).
constexpr TTzqTick32 cOwnLockWaitMs = 2000;

// Only the daemon that holds the PID file is signalled, the process that
// its own lock names: the number in a file that no daemon holds may belong
// to any program by now, another gateway's daemon among them. A daemon out
// of this system's sight, or one that this user may not signal, is not
// signalled, and the operator is told so. aFd: the PID file, opened here
// and kept for the stop's wait. Returns the number of the daemon it
// signalled, 0 when it signalled none; aProcess: a handle of that process
// where the system has them.
int32_t SignalDaemon(const char16_t* aCommand, const std::u16string& aPidFileName, int aSignal,
                     tzq_own::TFd& aFd, tzq_own::TFd& aProcess) {
  if (int rc = OpenOwnFileCode(aPidFileName, fmOpenRead | ofOwnData, 0, aFd.fd)) {
    WriteTo(stderr, u"ERROR: read PID-file [" + aPidFileName + u"]: " + FileErrorText(rc, aPidFileName));
    EndProcess(0);
  }
  const TTzqTick32 start = GetTicks();
  for (;;) {
    int32_t pid = 0;
    bool away = false;
    const int held = PidFileHolder(aFd.fd, pid, away);
    if (held == 0) return 0;
    if (held != 1) {
      WriteTo(stderr, u"ERROR: read PID-file [" + aPidFileName + u"]: " + SysErrorText(held));
      return 0;
    }
    if (away) {
      WriteTo(stderr, u"ERROR: the KYV client daemon that holds PID-file [" + aPidFileName +
                          u"] runs out of this system's sight (on another host, or in another PID namespace); it "
                          u"was not signalled");
      return 0;
    }
    if (pid > 0) {
      // The handle is the holder's while its lock still names that number
      // after the handle was made: a number given out anew meanwhile is not.
      aProcess.Reset(OpenProcessHandle(pid));
      int32_t again = 0;
      if (aProcess.fd >= 0 && (PidFileHolder(aFd.fd, again, away) != 1 || again != pid)) continue;
      if (int rc = SendSignal(aProcess.fd, pid, aSignal)) {
        ReportNotSignalled(aCommand, pid, rc);
        return 0;
      }
      return pid;
    }
    if (TicksDiff(start, GetTicks()) >= cOwnLockWaitMs) {
      WriteTo(stderr, u"ERROR: PID-file [" + aPidFileName +
                          u"] is locked, but no process of a KYV client daemon holds it; nothing was signalled");
      return 0;
    }
    SleepMs(30);
  }
}

// How long stop waits for a signalled daemon to end. A daemon ends within a
// few seconds whatever it was doing (its connects and name lookups give way
// to a stop at once); longer means it hangs, and the operator must know.
constexpr TTzqTick32 cStopWaitMs = 10000;

}  // namespace

void ProgramSettleStdHandles() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free descriptor is the one missing here; the lower ones
    // are open by now.
    const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null < 0) {
      // Nothing can stand for the stream: any file opened later would
      // become it. Nothing can be said either (there is no stream).
      std::_Exit(3);
    }
    if (null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

std::vector<std::u16string> ProgramArguments(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(FromSystemTextHook(argv[i] != nullptr ? argv[i] : ""));
  return args;
}

// Blocked from the first moment: a signal that comes during the start-up
// waits for the signal thread instead of killing the process half-way.
//
// The terminal's stop signals are ignored: a suspended program cannot
// lower a line it keys, so a Ctrl-Z in `debug`, or a write or read of a
// background run on its terminal, would leave the radio keyed for as long
// as nobody continues it, its network session hanging on. Ignored, Ctrl-Z
// does nothing (Ctrl-C stops the run), a background run's line is written,
// and the run goes on. SIGSTOP alone cannot be refused. Scripts start with
// the default dispositions.
void ProgramHoldStopRequests() {
  for (int s : {SIGTSTP, SIGTTIN, SIGTTOU}) signal(s, SIG_IGN);
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  InstallFaultHandlers();
}

void ProgramInstallStopHandler(bool aDaemon, TProgramStopHook aOnStop, TProgramReopenLogHook aOnReopenLog) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  std::thread(SignalThread, aDaemon, aOnStop, aOnReopenLog).detach();
}

std::u16string ProgramCurrentDir() {
  char cwd[4096];
  return getcwd(cwd, sizeof cwd) != nullptr ? FromSystemTextHook(cwd) : std::u16string();
}

int64_t ProgramProcessId() { return getpid(); }

void ProgramTerminateAtOnce(int aCode) {
  (void)aCode;  // a killed process has the signal's status
  kill(getpid(), SIGKILL);
  std::_Exit(aCode);
}

std::u16string ProgramPidFileName(const TKyvSystemParameters& aSystem) { return GetPidFileName(aSystem); }

void ProgramRefuseBesideDaemon(const std::u16string& aPidFileName) {
  if (DaemonHoldsFile(aPidFileName)) ReportAlreadyRunning(aPidFileName);
}

// The parent waits for the child's start-up and ends with its code, so that
// a daemon that cannot open its log or whose run does not start is not
// reported as started; the child's error line goes to the parent's error
// output. A stop signal to the parent meanwhile goes on to the child.
void ProgramStartDaemon(const std::u16string& aPidFileName) {
  LockPidFile(aPidFileName);
  WritePidFile(g_PidFd, aPidFileName, getpid());
  // The PID file is open and locked: the folder's write access does not
  // matter (a file that root made for a service user in /run is used as it
  // is), and no probe is made beside it.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) RaiseForkError(errno);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) RaiseForkError(errno);
  if (child == 0) {
    close(fds[0]);
    RedirectStdHandlesToNull();
    CloseInheritedDescriptors(fds[1], g_PidFd);
    g_ReadyFd = fds[1];
    // The guard came with the open file; the lock that names this process
    // is its own.
    if (int rc = TakePidFileOwnLock(g_PidFd))
      throw Exception(u"PID-file [" + aPidFileName + u"]: the daemon's lock on it could not be taken: " +
                      SysErrorText(rc));
    WritePidFile(g_PidFd, aPidFileName, getpid());
    return;
  }
  close(fds[1]);
  close(g_PidFd);  // the child holds the lock from here on
  g_PidFd = -1;
  const sigset_t stops = HandledSignals();
  std::string answer;
  const TTzqTick32 start = GetTicks();
  TTzqTick32 stopAt = 0;
  bool stopping = false, timedOut = false, killed = false;
  for (;;) {
    struct timespec none = {0, 0};
    const int sig = sigtimedwait(&stops, nullptr, &none);
    const TTzqTick32 now = GetTicks();
    if (sig > 0 && sig != SIGHUP) {
      kill(child, sig);
      if (!stopping) stopAt = now;
      stopping = true;
    }
    if (!stopping && TicksDiff(start, now) >= cDaemonStartWaitMs) {
      timedOut = stopping = true;
      stopAt = now;
      kill(child, SIGTERM);
    }
    // A child that a stop does not end (it waits in a call that nothing
    // interrupts) is killed: the start ends either way.
    if (stopping && !killed && TicksDiff(stopAt, now) >= cDaemonStopGraceMs) {
      killed = true;
      kill(child, SIGKILL);
    }
    struct pollfd p = {fds[0], POLLIN, 0};
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[512];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (!answer.empty() && !timedOut) {
    const int code = static_cast<unsigned char>(answer[0]);
    if (answer.size() > 1) {
      std::fflush(stderr);
      TKyvTextOut::WriteAll(STDERR_FILENO, answer.substr(1) + "\n");
    }
    std::_Exit(code);
  }
  // The child ended without a word (or was ended here): the parent says
  // how, and a PID file that names it goes.
  const std::u16string who = u"the KYV client daemon [PID " + AsciiToText(std::to_string(child).c_str()) + u"]";
  int status = 0;
  const bool reaped = ReapWithin(child, cDaemonStopGraceMs, status);
  if (reaped) RemovePidFileOf(aPidFileName, child);
  std::u16string end;
  if (!reaped)
    end = u"it has not ended";
  else if (WIFSIGNALED(status))
    end = u"it ended by signal " + AsciiToText(GetSignalName(WTERMSIG(status)).c_str());
  else if (WIFEXITED(status))
    end = u"it ended with exit code " + AsciiToText(std::to_string(WEXITSTATUS(status)).c_str());
  if (timedOut)
    WriteTo(stderr, u"ERROR: " + who + u" did not report within " +
                        AsciiToText(std::to_string(cDaemonStartWaitMs / 1000).c_str()) +
                        u" s that its run had started (its log, sound devices and radio lines open); it was "
                        u"stopped, " + end);
  else if (stopping)
    WriteTo(stderr, u"ERROR: " + who + u" was stopped while starting; " + end);
  else
    WriteTo(stderr, u"ERROR: " + who + u" ended while starting without saying why; " + end);
  const int code = reaped && WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  std::_Exit(code != 0 && !timedOut ? code : 3);
}

void ProgramReportReady(int aCode, const std::u16string& aErrorLine) {
  if (g_ReadyFd < 0) return;
  // A start-up that failed leaves no PID file for the next start to judge.
  if (aCode != 0) ProgramReleasePidFile();
  std::string msg(1, static_cast<char>(static_cast<unsigned char>(aCode)));
  if (aCode != 0) msg += UnicodeToConsole(aErrorLine);
  size_t done = 0;
  while (done < msg.size()) {
    const ssize_t n = write(g_ReadyFd, msg.data() + done, msg.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // A start-up that failed keeps its end of the pipe until the process
  // ends (it is closed on exec): the parent, which waits for the pipe's
  // end, returns once the failed daemon is gone, not while it still tears
  // down.
  if (aCode == 0) close(g_ReadyFd);
  g_ReadyFd = -1;
}

void ProgramReleasePidFile() {
  if (g_PidFd < 0) return;
  DeleteLockedPidFile(g_PidFd, g_PidPath);
  close(g_PidFd);
  g_PidFd = -1;
}

void ProgramRunDaemonCommand(TRunnerCommand aCommand, const std::u16string& aPidFileName,
                             const std::u16string& aLogFileName) {
  if (aCommand == rrc_STOP) {
    tzq_own::TFd file, process;
    const int32_t pid = SignalDaemon(u"stop", aPidFileName, SIGTERM, file, process);
    const TTzqTick32 start = GetTicks();
    if (pid > 0) {
      // The stop is done when the daemon's process has ended, not when its
      // PID file is gone: the file goes before the daemon has freed its
      // engine, and a start right after the stop must find no daemon at
      // all. Its locks go as its files close at its end; its process
      // handle (where there is one) tells once it has ended altogether.
      for (;;) {
        int32_t holder = 0;
        bool away = false;
        struct pollfd p = {process.fd, POLLIN, 0};
        if (PidFileHolder(file.fd, holder, away) != 1 && (process.fd < 0 || poll(&p, 1, 0) != 0)) break;
        if (TicksDiff(start, GetTicks()) >= cStopWaitMs) {
          WriteTo(stderr, u"ERROR: the KYV client daemon [PID " + AsciiToText(std::to_string(pid).c_str()) +
                              u"] has not ended within " +
                              AsciiToText(std::to_string(cStopWaitMs / 1000).c_str()) + u" s of the stop signal");
          EndProcess(3);
        }
        SleepMs(30);
      }
      EndProcess(0);
    }
    while (TicksDiff(start, GetTicks()) < 1500) {
      if (!FileExists(aPidFileName)) break;
      SleepMs(30);
    }
    SleepMs(30);
    EndProcess(0);
  }
  if (aCommand == rrc_REOPENLOG) {
    tzq_own::TFd file, process;
    SignalDaemon(u"reopenlog", aPidFileName, SIGHUP, file, process);
    const TTzqTick32 start = GetTicks();
    for (;;) {
      SleepMs(30);
      if (FileExists(aLogFileName)) break;
      if (TicksDiff(start, GetTicks()) >= 1500) break;
    }
    SleepMs(30);
    EndProcess(0);
  }
  // Only a stale file goes: while a daemon holds it, deleting it would let
  // a second daemon start beside the first. The file is removed under a
  // shared lock, which any reader may take (a read-only descriptor serves
  // on every file system) and which keeps a daemon from taking the file
  // meanwhile; readers' locks stand in the way of nothing.
  int rc = 0;
  for (int turn = 0; turn < 8; ++turn) {
    tzq_own::TFd file;
    rc = OpenOwnFileCode(aPidFileName, fmOpenRead | ofOwnData, 0, file.fd);
    if (rc == 0) rc = ShareStalePidFile(file.fd);
    if (rc == 0) rc = DeleteLockedPidFile(file.fd, UnicodeToSystemAnsi(aPidFileName));
    // ENOENT: the name leads to another file by now (a start made one).
    if (rc == 0 || rc == LockBusyError || (rc != ENOENT && rc != EAGAIN) || !FileExists(aPidFileName)) break;
  }
  if (rc == LockBusyError)
    WriteTo(stderr, u"ERROR: delete PID-file [" + aPidFileName + u"]: the KYV client daemon that holds it is running");
  else if (rc != 0)
    WriteTo(stderr, u"ERROR: delete PID-file [" + aPidFileName + u"]: " + FileErrorText(rc, aPidFileName));
  EndProcess(0);
}
