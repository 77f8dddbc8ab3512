// The program's POSIX part: signals, the daemon and its PID file.
//
// Signals are taken by one thread with sigwait: every handled signal is
// blocked before the first thread starts, so no thread is ever interrupted
// and no work runs inside a handler.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "engine/tzq_kyv_cli_pidfile.h"
#include "engine/tzq_kyv_cli_program_os.h"
#include "engine/tzq_kyv_cli_run.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_types.h"

const char16_t* const cProgramDefaultConfigName = u"kyvconsole.cfg.unix";
const bool cProgramHasDaemon = true;
#if defined(__FreeBSD__)
const char16_t* const cProgramSerialPortExamples[2] = {u"/dev/cuau0", u"/dev/cuaU0"};
#else
const char16_t* const cProgramSerialPortExamples[2] = {u"/dev/ttyS0", u"/dev/ttyUSB0"};
#endif

namespace {

// A daemon child tells its parent how its start-up went through this pipe:
// one byte, the exit code (0 = running). -1 outside a daemon's start-up.
int g_ReadyFd = -1;

[[noreturn]] void EndProcess(int aCode) { ProgramEnd(aCode); }

void WriteTo(FILE* aFile, const std::u16string& aText) { ProgramWriteLine(aFile, aText); }

const int cTerminateSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : cTerminateSignals) sigaddset(&set, s);
  sigaddset(&set, SIGHUP);
  return set;
}

// Runs until the process ends; the main thread never joins it.
void SignalThread(bool aDaemon, TProgramStopHook aOnStop, TProgramReopenLogHook aOnReopenLog) {
  const sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (aDaemon) aOnReopenLog();
      continue;
    }
    aOnStop(AsciiToText(GetSignalName(sig).c_str()));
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

void CloseInheritedDescriptors(int aKeep) {
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st;
    if (fd != aKeep && fstat(fd, &st) == 0) close(fd);
  }
}

[[noreturn]] void RaiseForkError(int aCode) {
  throw Exception(u"Fork error [" + AsciiToText(std::to_string(aCode).c_str()) + u"]: " + SysErrorText(aCode));
}

int ReadPidOrReport(const std::u16string& aPidFileName, int32_t& aPid) {
  try {
    return ReadPidFile(aPidFileName, aPid) ? 1 : 0;
  } catch (const std::exception& e) {
    WriteTo(stderr, u"ERROR: read PID-file [" + aPidFileName + u"]: " + ExceptionText(e));
    EndProcess(0);
  }
}

void SleepMs(int aMs) { std::this_thread::sleep_for(std::chrono::milliseconds(aMs)); }

// Only a live daemon of this program is signalled: a PID file left by a
// crash may hold the number of an unrelated process by now.
void SignalDaemon(const std::u16string& aPidFileName, int aSignal) {
  int32_t pid = 0;
  if (ReadPidOrReport(aPidFileName, pid) == 1 && PidIsOurLiveProcess(pid)) kill(pid, aSignal);
}

}  // namespace

std::vector<std::u16string> ProgramArguments(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(FromSystemTextHook(argv[i] != nullptr ? argv[i] : ""));
  return args;
}

// Blocked from the first moment: a signal that comes during the start-up
// waits for the signal thread instead of killing the process half-way.
void ProgramHoldStopRequests() {
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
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

// The parent waits for the child's start-up and ends with its code, so that
// a daemon that cannot open its log or write its PID file is not reported as
// started.
void ProgramStartDaemon(const std::u16string& aPidFileName) {
  if (FileExists(aPidFileName)) {
    int32_t pid = 0;
    bool live = true;
    try {
      live = ReadPidFile(aPidFileName, pid) && PidIsOurLiveProcess(pid);
    } catch (const std::exception&) {
      live = true;  // a file that cannot be read is not known to be stale
    }
    if (live) {
      WriteTo(stderr, u"KYV client daemon already running? (check " + aPidFileName + u")");
      EndProcess(4);
    }
    // Left by a daemon that did not end cleanly.
    DeleteFileCode(aPidFileName);
  }
  ProbeWriteAccess(aPidFileName);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) RaiseForkError(errno);
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) RaiseForkError(errno);
  if (pid == 0) {
    close(fds[0]);
    RedirectStdHandlesToNull();
    CloseInheritedDescriptors(fds[1]);
    g_ReadyFd = fds[1];
    return;
  }
  close(fds[1]);
  unsigned char code = 0;
  ssize_t n;
  do {
    n = read(fds[0], &code, 1);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  if (n == 1) std::_Exit(code);
  // The child ended without a word: its own exit status tells.
  int status = 0;
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) std::_Exit(WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 3);
  std::_Exit(3);
}

void ProgramReportReady(int aCode) {
  if (g_ReadyFd < 0) return;
  const unsigned char b = static_cast<unsigned char>(aCode);
  ssize_t n;
  do {
    n = write(g_ReadyFd, &b, 1);
  } while (n < 0 && errno == EINTR);
  close(g_ReadyFd);
  g_ReadyFd = -1;
}

void ProgramWritePidFile(const std::u16string& aPidFileName) { WritePidFile(aPidFileName, getpid()); }

void ProgramRunDaemonCommand(TRunnerCommand aCommand, const std::u16string& aPidFileName,
                             const std::u16string& aLogFileName) {
  if (aCommand == rrc_STOP) {
    SignalDaemon(aPidFileName, SIGTERM);
    const TTzqTick32 start = GetTicks();
    while (TicksDiff(start, GetTicks()) < 1500) {
      if (!FileExists(aPidFileName)) break;
      SleepMs(30);
    }
    SleepMs(30);
    EndProcess(0);
  }
  if (aCommand == rrc_REOPENLOG) {
    SignalDaemon(aPidFileName, SIGHUP);
    const TTzqTick32 start = GetTicks();
    for (;;) {
      SleepMs(30);
      if (FileExists(aLogFileName)) break;
      if (TicksDiff(start, GetTicks()) >= 1500) break;
    }
    SleepMs(30);
    EndProcess(0);
  }
  const int rc = DeleteFileCode(aPidFileName);
  if (rc != 0) WriteTo(stderr, u"ERROR: delete PID-file [" + aPidFileName + u"]: " + SysErrorText(rc));
  EndProcess(0);
}
