// Linked into every test program as an object of its own (not through the
// support library), so that these definitions always take the place of the
// C library's. Each passes through to the next definition (the C library, or
// a sanitizer's interceptor) unless a test has armed it.
#include "tests/support/kyv_test_interpose.h"

#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace {

// The counted step before which the process ends; 0 leaves it unarmed.
std::atomic<int> g_DieAt{0};
// Steps counted since the last DieBeforeStep or CountSteps call; every counted call raises it,
// armed or not.
std::atomic<int> g_Steps{0};
std::atomic<bool> g_RefuseLinks{false};
// Pending errno for the next rename or renameat; the first call that sees it also clears it.
std::atomic<int> g_FailRename{0};
// Errno for every unlink and unlinkat while it is nonzero; unlike the rename value, using it does
// not clear it.
std::atomic<int> g_FailUnlinks{0};
std::atomic<int> g_FailSetXattr{0};
std::atomic<int> g_ConnectCalls{0};
std::mutex g_HookMutex;
std::function<void()> g_ConnectHook;
std::atomic<bool> g_HookSet{false};
// Kept per thread, so another thread's getpeername calls never raise this thread's count.
thread_local int t_PeerNameCalls = 0;

// Looks up the definition that would have been used without this one; each wrapper keeps the
// result in a function-local static after its first call.
template <class F>
F Next(const char* aName) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, aName));
}

// With DieBeforeStep(3), the third counted call exits before it does its work. The >= also ends
// any later step whose increment raced past the armed number.
void Step() {
  const int n = ++g_Steps;
  const int at = g_DieAt.load();
  // _exit skips atexit handlers, static destructors and stdio flushing, so the process stops much
  // as a crash would.
  if (at > 0 && n >= at) _exit(kyvfault::DiedExitCode);
}

}  // namespace

extern "C" {

int rename(const char* aOld, const char* aNew) {
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  Step();
  // exchange reads and clears in one step, so of two concurrent renames only one fails. The step
  // is still counted for the call that fails.
  if (int e = g_FailRename.exchange(0)) {
    errno = e;
    return -1;
  }
  return next(aOld, aNew);
}

int renameat(int aOldDir, const char* aOld, int aNewDir, const char* aNew) {
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  Step();
  if (int e = g_FailRename.exchange(0)) {
    errno = e;
    return -1;
  }
  return next(aOldDir, aOld, aNewDir, aNew);
}

int fsetxattr(int aFd, const char* aName, const void* aValue, size_t aSize, int aFlags) {
  static auto next = Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr");
  // Not a counted step; it is a one-shot failure like the rename one.
  if (int e = g_FailSetXattr.exchange(0)) {
    errno = e;
    return -1;
  }
  return next(aFd, aName, aValue, aSize, aFlags);
}

int linkat(int aOldDir, const char* aOld, int aNewDir, const char* aNew, int aFlags) {
  static auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  Step();
  // The step is counted even when the link is refused.
  if (g_RefuseLinks.load()) {
    errno = EPERM;
    return -1;
  }
  return next(aOldDir, aOld, aNewDir, aNew, aFlags);
}

int mkdirat(int aDirFd, const char* aName, mode_t aMode) {
  static auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
  Step();
  return next(aDirFd, aName, aMode);
}

int link(const char* aOld, const char* aNew) {
  static auto next = Next<int (*)(const char*, const char*)>("link");
  Step();
  if (g_RefuseLinks.load()) {
    errno = EPERM;
    return -1;
  }
  return next(aOld, aNew);
}

int unlink(const char* aName) {
  static auto next = Next<int (*)(const char*)>("unlink");
  Step();
  if (int e = g_FailUnlinks.load()) {
    errno = e;
    return -1;
  }
  return next(aName);
}

int unlinkat(int aDirFd, const char* aName, int aFlags) {
  static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  Step();
  if (int e = g_FailUnlinks.load()) {
    errno = e;
    return -1;
  }
  return next(aDirFd, aName, aFlags);
}

int mkdir(const char* aName, mode_t aMode) {
  static auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  Step();
  return next(aName, aMode);
}

int rmdir(const char* aName) {
  static auto next = Next<int (*)(const char*)>("rmdir");
  Step();
  return next(aName);
}

int fsync(int aFd) {
  static auto next = Next<int (*)(int)>("fsync");
  Step();
  return next(aFd);
}

int getsockopt(int aFd, int aLevel, int aName, void* aValue, socklen_t* aLen) {
  static auto next = Next<int (*)(int, int, int, void*, socklen_t*)>("getsockopt");
  // Only a socket-level SO_ERROR read counts as a completed connect; every other getsockopt passes
  // straight through.
  if (aLevel == SOL_SOCKET && aName == SO_ERROR && g_HookSet.load()) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(g_HookMutex);
      hook = g_ConnectHook;
    }
    if (hook) {
      ++g_ConnectCalls;
      // The hook runs before the real getsockopt, so the connect's outcome is read only after the
      // hook returns.
      hook();
    }
  }
  return next(aFd, aLevel, aName, aValue, aLen);
}

int getpeername(int aFd, struct sockaddr* aAddr, socklen_t* aLen) {
  static auto next = Next<int (*)(int, struct sockaddr*, socklen_t*)>("getpeername");
  ++t_PeerNameCalls;
  return next(aFd, aAddr, aLen);
}

}  // extern "C"

namespace kyvfault {

int PeerNameCallsOnThisThread() { return t_PeerNameCalls; }

void DieBeforeStep(int aStep) {
  // The count is reset before the target is armed, so a step in between cannot compare an old
  // total that already exceeds aStep.
  g_Steps.store(0);
  g_DieAt.store(aStep);
}

void CountSteps() { g_Steps.store(0); }
int StepsSoFar() { return g_Steps.load(); }

void RefuseLinks(bool aRefuse) { g_RefuseLinks.store(aRefuse); }
void FailNextRename(int aError) { g_FailRename.store(aError); }

void FailUnlinks(int aError) { g_FailUnlinks.store(aError); }
void FailNextSetXattr(int aError) { g_FailSetXattr.store(aError); }

void OnConnectCompleted(std::function<void()> aHook) {
  std::lock_guard<std::mutex> lock(g_HookMutex);
  g_ConnectHook = std::move(aHook);
  // The flag follows whether a callable is held, so an empty function turns the getsockopt check
  // off again; each new hook restarts the call count.
  g_HookSet.store(static_cast<bool>(g_ConnectHook));
  g_ConnectCalls.store(0);
}

int ConnectCompletedCalls() { return g_ConnectCalls.load(); }

// The child writes aBody's result into a pipe, and the parent reads it to end of file before it
// reaps the child.
std::string InChild(const std::function<std::string()>& aBody) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    std::string r;
    try {
      r = aBody();
    } catch (const std::exception& e) {
      r = std::string("exception: ") + e.what();
    } catch (...) {
      r = "exception";
    }
    const char* p = r.data();
    size_t left = r.size();
    while (left > 0) {
      const ssize_t n = ::write(fds[1], p, left);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    // _exit keeps the child from running the atexit handlers and static destructors it inherited
    // through fork.
    _exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // read returns 0 only once every write end is closed, which is why the parent closed its copy
  // first; the child's copy closes when it exits.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that used _exit with DiedExitCode gives "child exit 77"; one ended by a signal is
  // reported by the signal's number.
  if (!WIFEXITED(status)) return "child killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return "child exit " + std::to_string(WEXITSTATUS(status));
  return out;
}

int ExitStatusOfChild(const std::function<void()>& aBody) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    try {
      aBody();
    } catch (...) {
      _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A signal maps to 128 plus its number, as a shell reports it, e.g. SIGKILL gives 137; a throw
  // gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Every child blocks reading one byte from the gate pipe, and the parent writes only after all
// forks are done, so the bodies start together.
std::vector<int> ExitStatusesOfChildrenAtOnce(int aCount, const std::function<void(int)>& aBody) {
  int gate[2];
  if (::pipe(gate) != 0) return std::vector<int>(static_cast<size_t>(aCount), -1);
  std::vector<pid_t> pids;
  for (int i = 0; i < aCount; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      // If the parent's write fails, read sees end of file once the parent closes its end (each
      // child closed its own), and the child exits with 2.
      if (::read(gate[0], &c, 1) != 1) _exit(2);
      try {
        aBody(i);
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    // A failed fork is kept as a negative pid so that statuses stay in index order; it is reported
    // as -1.
    pids.push_back(pid);
  }
  ::close(gate[0]);
  // One byte per child, e.g. "xxx" for three.
  const std::string go(static_cast<size_t>(aCount), 'x');
  if (::write(gate[1], go.data(), go.size()) < 0) {
    // The children then end with 2.
  }
  ::close(gate[1]);
  std::vector<int> statuses;
  for (pid_t pid : pids) {
    int status = 0;
    if (pid < 0) {
      statuses.push_back(-1);
      continue;
    }
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    statuses.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
  }
  return statuses;
}

}  // namespace kyvfault
