// Preloaded into the program by black-box tests (LD_PRELOAD): the program is
// killed (SIGKILL, nothing of it runs on) just before its Nth call that
// changes a file or a folder, N from KYV_KILL_AT. Each counted call is
// noted, one line each, in the file KYV_KILL_LOG when given, so that a test
// knows how many steps a run has and which one it stopped. With
// KYV_PAUSE_MS and KYV_PAUSE_NAMES, every call that creates or removes a
// name containing KYV_PAUSE_NAMES returns only after that pause, which
// widens the moments at which runs started together meet there.
// Scripts that the program starts do not inherit it.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> g_Count{0};
long g_At = 0;
int g_Log = -1;
long g_PauseMs = 0;
const char* g_PauseNames = nullptr;

__attribute__((constructor)) void Arm() {
  if (const char* at = std::getenv("KYV_KILL_AT")) g_At = std::atol(at);
  if (const char* ms = std::getenv("KYV_PAUSE_MS")) g_PauseMs = std::atol(ms);
  if (const char* names = std::getenv("KYV_PAUSE_NAMES")) g_PauseNames = ::strdup(names);
  if (const char* log = std::getenv("KYV_KILL_LOG"))
    g_Log = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("KYV_KILL_AT");
  ::unsetenv("KYV_KILL_LOG");
  ::unsetenv("KYV_PAUSE_MS");
  ::unsetenv("KYV_PAUSE_NAMES");
}

// The result of a call that may have made or removed aName, after the pause.
int Paused(int aRc, bool aChanging, const char* aName) {
  if (aChanging && aRc >= 0 && g_PauseMs > 0 && g_PauseNames != nullptr && aName != nullptr &&
      std::strstr(aName, g_PauseNames) != nullptr) {
    const int keep = errno;
    struct timespec ts{g_PauseMs / 1000, (g_PauseMs % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0) {
    }
    errno = keep;
  }
  return aRc;
}

void Step(const char* aCall, const char* aName) {
  const long n = ++g_Count;
  if (g_Log >= 0) {
    char line[512];
    const int len = std::snprintf(line, sizeof line, "%ld %s %s\n", n, aCall, aName != nullptr ? aName : "");
    if (len > 0 && ::write(g_Log, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1) < 0) {
    }
  }
  if (g_At > 0 && n == g_At) ::kill(::getpid(), SIGKILL);
}

template <class F>
F Next(const char* aName) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, aName));
}

bool Creates(int aFlags) { return (aFlags & O_CREAT) != 0 || (aFlags & O_TMPFILE) == O_TMPFILE; }

// An open that creates is a step (counted before the call); one that may
// have made its file pauses after it.
template <class Call>
int Opened(const char* aStep, const char* aName, int aFlags, Call aCall) {
  if (Creates(aFlags)) Step(aStep, aName);
  return Paused(aCall(), (aFlags & O_CREAT) != 0, aName);
}

}  // namespace

// The mode argument of an open, which is there only when it creates; it is
// read in the open's own frame, where its va_list lives.
#define KYV_OPEN_MODE(aFlags, aMode)                                 \
  mode_t aMode = 0;                                                  \
  if (Creates(aFlags)) {                                             \
    va_list ap;                                                      \
    va_start(ap, aFlags);                                            \
    aMode = static_cast<mode_t>(va_arg(ap, int));                    \
    va_end(ap);                                                      \
  }

extern "C" {

int openat(int aDir, const char* aName, int aFlags, ...) {
  static auto next = Next<int (*)(int, const char*, int, ...)>("openat");
  KYV_OPEN_MODE(aFlags, mode);
  return Opened("openat-create", aName, aFlags, [&] { return next(aDir, aName, aFlags, mode); });
}

int openat64(int aDir, const char* aName, int aFlags, ...) {
  static auto next = Next<int (*)(int, const char*, int, ...)>("openat64");
  KYV_OPEN_MODE(aFlags, mode);
  return Opened("openat-create", aName, aFlags, [&] { return next(aDir, aName, aFlags, mode); });
}

int open(const char* aName, int aFlags, ...) {
  static auto next = Next<int (*)(const char*, int, ...)>("open");
  KYV_OPEN_MODE(aFlags, mode);
  return Opened("open-create", aName, aFlags, [&] { return next(aName, aFlags, mode); });
}

int open64(const char* aName, int aFlags, ...) {
  static auto next = Next<int (*)(const char*, int, ...)>("open64");
  KYV_OPEN_MODE(aFlags, mode);
  return Opened("open-create", aName, aFlags, [&] { return next(aName, aFlags, mode); });
}

int mkdirat(int aDir, const char* aName, mode_t aMode) {
  static auto next = Next<int (*)(int, const char*, mode_t)>("mkdirat");
  Step("mkdirat", aName);
  return next(aDir, aName, aMode);
}

int mkdir(const char* aName, mode_t aMode) {
  static auto next = Next<int (*)(const char*, mode_t)>("mkdir");
  Step("mkdir", aName);
  return next(aName, aMode);
}

int linkat(int aOldDir, const char* aOld, int aNewDir, const char* aNew, int aFlags) {
  static auto next = Next<int (*)(int, const char*, int, const char*, int)>("linkat");
  Step("linkat", aNew);
  return next(aOldDir, aOld, aNewDir, aNew, aFlags);
}

int link(const char* aOld, const char* aNew) {
  static auto next = Next<int (*)(const char*, const char*)>("link");
  Step("link", aNew);
  return next(aOld, aNew);
}

int renameat(int aOldDir, const char* aOld, int aNewDir, const char* aNew) {
  static auto next = Next<int (*)(int, const char*, int, const char*)>("renameat");
  Step("renameat", aNew);
  return next(aOldDir, aOld, aNewDir, aNew);
}

int rename(const char* aOld, const char* aNew) {
  static auto next = Next<int (*)(const char*, const char*)>("rename");
  Step("rename", aNew);
  return next(aOld, aNew);
}

int unlinkat(int aDir, const char* aName, int aFlags) {
  static auto next = Next<int (*)(int, const char*, int)>("unlinkat");
  Step("unlinkat", aName);
  return Paused(next(aDir, aName, aFlags), true, aName);
}

int unlink(const char* aName) {
  static auto next = Next<int (*)(const char*)>("unlink");
  Step("unlink", aName);
  return Paused(next(aName), true, aName);
}

int fsync(int aFd) {
  static auto next = Next<int (*)(int)>("fsync");
  Step("fsync", nullptr);
  return next(aFd);
}

int fchmod(int aFd, mode_t aMode) {
  static auto next = Next<int (*)(int, mode_t)>("fchmod");
  Step("fchmod", nullptr);
  return next(aFd, aMode);
}

int fchown(int aFd, uid_t aUid, gid_t aGid) {
  static auto next = Next<int (*)(int, uid_t, gid_t)>("fchown");
  Step("fchown", nullptr);
  return next(aFd, aUid, aGid);
}

int ftruncate(int aFd, off_t aSize) {
  static auto next = Next<int (*)(int, off_t)>("ftruncate");
  Step("ftruncate", nullptr);
  return next(aFd, aSize);
}

}  // extern "C"
