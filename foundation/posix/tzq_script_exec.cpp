#include "foundation/tzq_script_exec.h"

#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_ticks.h"

extern char** environ;

namespace {

void SleepMs(int aMs) {
  struct timespec ts{aMs / 1000, static_cast<long>(aMs % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The file that aExe names, as the system would find it: a name without '/'
// is looked up in PATH. Empty when none is found (the start reports it).
std::string FindProgram(const std::string& aExe) {
  if (aExe.find('/') != std::string::npos) return aExe;
  const char* path = std::getenv("PATH");
  const std::string dirs = path != nullptr ? path : "/bin:/usr/bin";
  for (size_t i = 0; i <= dirs.size();) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    const std::string dir = j > i ? dirs.substr(i, j - i) : std::string(".");
    const std::string candidate = dir + "/" + aExe;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    i = j + 1;
  }
  return std::string();
}

// Starts the process; 0 and its pid, or the spawn error number.
int Spawn(const std::u16string& aExe, const std::vector<std::u16string>& aArgs, bool aOwnGroup,
          pid_t& aPid) {
  // What the program runs is reached as its own files are: a script that
  // another user could have put there, or reached through a link or a
  // folder of theirs, would run with this account's rights.
  // Whatever else is wrong with it (missing, a folder, not executable) the
  // start itself reports, with the system's reason.
  const std::string exe = FindProgram(ToSystemTextHook(aExe));
  if (!exe.empty()) {
    const int rc = CheckOwnFileCode(FromSystemTextHook(exe), ofOwnData);
    if (rc == UntrustedLinkError || rc == ForeignFileError || rc == UntrustedFolderError) return rc;
  }
  std::vector<std::string> argv;
  argv.push_back(ToSystemTextHook(aExe));
  const size_t n = aArgs.size() < KyvExecMaxArgs ? aArgs.size() : KyvExecMaxArgs;
  for (size_t i = 0; i < n; ++i) argv.push_back(aArgs[i].empty() ? std::string(" ") : ToSystemTextHook(aArgs[i]));
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  if (int rc = posix_spawn_file_actions_init(&fa)) return rc;
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr)) {
    posix_spawn_file_actions_destroy(&fa);
    return rc;
  }
  // Our descriptors are close-on-exec; this also closes any that a library
  // opened without the flag. The standard streams stay.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
#endif
  // The program ignores SIGPIPE and SIGCHLD and may block signals in the
  // calling thread; ignored dispositions and the mask survive exec.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (aOwnGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  // The file checked is the one started; none found, the system says why.
  int rc = exe.empty() ? ::posix_spawnp(&aPid, cargv[0], &fa, &attr, cargv.data(), environ)
                       : ::posix_spawn(&aPid, exe.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// True once the child has ended and is reaped. Under an ignored SIGCHLD the
// system reaps it and waitpid answers ECHILD: that too means "ended".
bool Reaped(pid_t aPid) {
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(aPid, &st, WNOHANG);
    if (r == aPid) return true;
    if (r == 0) return false;
    if (errno == EINTR) continue;
    return true;
  }
}

// Polls until the child is reaped or aMs have passed (aStop, when set, ends
// the wait early); true when reaped.
bool WaitReaped(pid_t aPid, TTzqTick32 aMs, const std::function<bool()>* aStop) {
  const TTzqTick32 start = GetTicks();
  int step = 1;
  for (;;) {
    if (Reaped(aPid)) return true;
    if (GetTicks() - start >= aMs) return false;
    if (aStop && *aStop && (*aStop)()) return false;
    SleepMs(step);
    if (step < 20) step *= 2;
  }
}

}  // namespace

std::u16string FindProgramFile(const std::u16string& aExe) {
  return FromSystemTextHook(FindProgram(ToSystemTextHook(aExe)));
}

int ExecScript(const std::u16string& aExe, const std::vector<std::u16string>& aArgs) {
  pid_t pid = -1;
  if (int rc = Spawn(aExe, aArgs, false, pid)) {
    errno = rc;
    return -1;
  }
  return 0;
}

int ExecScriptAndWait(const std::u16string& aExe, const std::vector<std::u16string>& aArgs,
                      const TExecWaitOptions& aOptions, TExecWaitEnd* aEnd) {
  if (aEnd) *aEnd = ewe_Ended;
  pid_t pid = -1;
  if (int rc = Spawn(aExe, aArgs, true, pid)) {
    errno = rc;
    return -1;
  }
  if (WaitReaped(pid, aOptions.TimeoutMs, &aOptions.Abort)) return 0;
  if (aEnd) *aEnd = aOptions.Abort && aOptions.Abort() ? ewe_Aborted : ewe_TimedOut;
  // Not reaped, so the pid (and the group it leads) is still ours.
  ::kill(-pid, SIGTERM);
  if (!WaitReaped(pid, aOptions.TermGraceMs, nullptr)) {
    ::kill(-pid, SIGKILL);
    while (!WaitReaped(pid, 1000, nullptr)) ::kill(-pid, SIGKILL);
  }
  // The leader is gone; stragglers that outlived SIGTERM go with it.
  ::kill(-pid, SIGKILL);
  return 0;
}
