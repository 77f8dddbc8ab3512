// Loaded into the program by the black-box tests (LD_PRELOAD), never part of
// it. Two stand-ins the machine lacks:
//
// KYV_FAKE_MODEM_DIR=<dir>: a pseudo-terminal's slave (/dev/pts/N) acts as a
// serial port with modem lines, and so does any other character device
// (a node the test made, of any number) for which the file
// <dir>/cdev<major>.<minor> exists, in place of <dir>/ptsN below; its
// terminal settings, which such a device does not have, are the file's.
// The lines live in the file <dir>/ptsN as
// "<bits> <hupcl>" (the TIOCM_* bits in decimal; whether the port's
// terminal settings hold a hang-up on close), read and written by the
// modem-line ioctls and tcsetattr (tcgetattr reports the second). While
// <dir>/ptsN.refuse exists the port refuses its settings as a failing
// adapter does: TIOCMSET, TIOCMBIS, TIOCMBIC and tcsetattr fail with EIO
// (with "all" in the file, TIOCMGET too). As the system does, every open of the port raises DTR and RTS, and
// the close of the process's last descriptor of it drops them while the
// hang-up on close is set and no other live process has it open (only a
// port whose file exists: the test's). The
// system's own close of the descriptors of a process that ends without
// closing them (killed) is not seen here: the test applies that drop after
// the end.
//
// A test node that is no terminal also gets a terminal's exclusive mode
// (a pseudo-terminal has the system's own): TIOCEXCL, TIOCNXCL and TIOCGEXCL
// keep it in <dir>/cdev<major>.<minor>.excl as the process ID that set it,
// and while that process lives, an open of the device through any node
// fails with EBUSY before it raises a line, but root's; the close of that
// process's last descriptor of it ends the mode, as the system's last close
// of the port does.
//
// KYV_FAKE_MODEM_PAUSE=<call>: the first such call on a port (TIOCMSET or
// tcsetattr) that succeeds makes the file <dir>/ptsN.paused and returns
// only after 30 s, which gives a test the moment to kill the program there.
//
// KYV_TEST_FAULT=<file>: a thread of the process waits for the file and then
// commits the fault it names, for real, inside the program: SEGV (a write
// through a null pointer), BUS (a read of a mapped page past a file's end),
// FPE (an integer division by zero), ILL (an illegal instruction), ABRT
// (abort()) or THROW (an exception that nothing catches).
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>


namespace {

// The Unix 98 pseudo-terminal slaves' majors.
bool IsPtySlave(int aFd, unsigned& aMinor) {
  struct stat st;
  if (fstat(aFd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned maj = major(st.st_rdev);
  if (maj < 136 || maj > 143) return false;
  aMinor = (maj - 136) * 256 + minor(st.st_rdev);
  return true;
}

bool PortPath(int aFd, const char* aSuffix, char* aPath, size_t aSize) {
  const char* dir = getenv("KYV_FAKE_MODEM_DIR");
  if (dir == nullptr) return false;
  unsigned n = 0;
  if (IsPtySlave(aFd, n)) {
    snprintf(aPath, aSize, "%s/pts%u%s", dir, n, aSuffix);
    return true;
  }
  // Any other character device whose file the test made (a node of its
  // own, which a pseudo-terminal's slave cannot have).
  struct stat st;
  if (fstat(aFd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  char base[4200];
  snprintf(base, sizeof base, "%s/cdev%u.%u", dir, major(st.st_rdev), minor(st.st_rdev));
  struct stat file;
  if (stat(base, &file) != 0) return false;
  snprintf(aPath, aSize, "%s%s", base, aSuffix);
  return true;
}

void ReadState(const char* aPath, int& aBits, int& aHupcl) {
  aBits = 0;
  aHupcl = 0;
  if (FILE* f = fopen(aPath, "r")) {
    if (fscanf(f, "%d %d", &aBits, &aHupcl) != 2) aHupcl = 0;
    fclose(f);
  }
}

void WriteState(const char* aPath, int aBits, int aHupcl) {
  char tmp[4200];
  snprintf(tmp, sizeof tmp, "%s.new", aPath);
  if (FILE* f = fopen(tmp, "w")) {
    fprintf(f, "%d %d\n", aBits, aHupcl);
    fclose(f);
    rename(tmp, aPath);
  }
}

// 0: accepts; 1: refuses its modem-line settings; 2: and its terminal
// settings; 3: every modem-line call.
int Refuses(int aFd) {
  char path[4200];
  if (!PortPath(aFd, ".refuse", path, sizeof path)) return 0;
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  char word[16] = {0};
  const int got = fscanf(f, "%15s", word);
  fclose(f);
  if (got == 1 && strcmp(word, "settings") == 0) return 2;
  if (got == 1 && strcmp(word, "all") == 0) return 3;
  return 1;
}

template <typename F>
F Next(const char* aName) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, aName));
}

// The state file of the port that aFd is, when the test made one.
bool TestPort(int aFd, char* aPath, size_t aSize) {
  struct stat st;
  return PortPath(aFd, "", aPath, aSize) && stat(aPath, &st) == 0;
}

void Pause(int aFd, const char* aCall) {
  const char* at = getenv("KYV_FAKE_MODEM_PAUSE");
  static int paused = 0;
  char path[4200];
  if (at == nullptr || strcmp(at, aCall) != 0 || __atomic_exchange_n(&paused, 1, __ATOMIC_SEQ_CST) != 0 ||
      !PortPath(aFd, ".paused", path, sizeof path))
    return;
  if (FILE* f = fopen(path, "w")) fclose(f);
  sleep(30);
}

// Another descriptor of this process on the same device as aFd.
bool OtherDescriptorOf(int aFd) {
  struct stat mine;
  if (fstat(aFd, &mine) != 0) return false;
  for (int fd = 0; fd < 1024; ++fd) {
    struct stat st;
    if (fd != aFd && fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == mine.st_rdev) return true;
  }
  return false;
}

// The test node's file of its exclusive mode (false for a pseudo-terminal,
// which has the system's own).
bool ExclusivePath(int aFd, char* aPath, size_t aSize) {
  unsigned n = 0;
  if (IsPtySlave(aFd, n)) return false;
  char state[4000];
  if (!TestPort(aFd, state, sizeof state)) return false;
  snprintf(aPath, aSize, "%s.excl", state);
  return true;
}

// The process that holds the node's exclusive mode, while it lives; 0 when
// none.
long ExclusiveHolder(const char* aPath) {
  long pid = 0;
  if (FILE* f = fopen(aPath, "r")) {
    if (fscanf(f, "%ld", &pid) != 1) pid = 0;
    fclose(f);
  }
  if (pid > 0 && kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) pid = 0;
  return pid;
}

// The processes that have the port open, one ID a line in <state>.opens,
// so that a close drops the lines only where it is the device's last, as
// the system's is: aAdd puts this process in, else takes it out; true when
// no other live process is left in.
bool NoteOpen(const char* aState, bool aAdd) {
  char path[4200], tmp[4200];
  snprintf(path, sizeof path, "%s.opens", aState);
  snprintf(tmp, sizeof tmp, "%s.opens.%ld", aState, static_cast<long>(getpid()));
  static const auto realOpen = Next<int (*)(const char*, int, ...)>("open");
  const int lock = realOpen(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (lock >= 0) flock(lock, LOCK_EX);
  long pids[256];
  int n = 0;
  if (FILE* f = fopen(path, "r")) {
    long pid;
    while (n < 256 && fscanf(f, "%ld", &pid) == 1)
      if (pid != getpid() && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) pids[n++] = pid;
    fclose(f);
  }
  const bool alone = n == 0;
  if (aAdd && n < 256) pids[n++] = getpid();
  if (FILE* f = fopen(tmp, "w")) {
    for (int i = 0; i < n; ++i) fprintf(f, "%ld\n", pids[i]);
    fclose(f);
    // In place, so that the lock taken on the file stays on it.
    if (FILE* in = fopen(tmp, "r")) {
      if (FILE* out = fopen(path, "w")) {
        char buf[4096];
        size_t got;
        while ((got = fread(buf, 1, sizeof buf, in)) > 0) fwrite(buf, 1, got, out);
        fclose(out);
      }
      fclose(in);
    }
    unlink(tmp);
  }
  if (lock >= 0) {
    static const auto realClose = Next<int (*)(int)>("close");
    realClose(lock);
  }
  return alone;
}

int Opened(int aFd) {
  char path[4200];
  if (aFd >= 0 && ExclusivePath(aFd, path, sizeof path)) {
    const long holder = ExclusiveHolder(path);
    if (holder != 0 && holder != getpid() && geteuid() != 0) {
      static const auto realClose = Next<int (*)(int)>("close");
      realClose(aFd);
      errno = EBUSY;
      return -1;
    }
  }
  if (aFd >= 0 && TestPort(aFd, path, sizeof path)) {
    const int saved = errno;
    int bits = 0, hupcl = 0;
    ReadState(path, bits, hupcl);
    WriteState(path, bits | TIOCM_DTR | TIOCM_RTS, hupcl);
    NoteOpen(path, true);
    errno = saved;
  }
  return aFd;
}

}  // namespace

// The mode argument is there only when the open creates.
#define KYV_OPEN_MODE(aFlags, aMode)                              \
  mode_t aMode = 0;                                               \
  if ((aFlags & O_CREAT) != 0 || (aFlags & O_TMPFILE) == O_TMPFILE) { \
    va_list ap;                                                   \
    va_start(ap, aFlags);                                         \
    aMode = static_cast<mode_t>(va_arg(ap, int));                 \
    va_end(ap);                                                   \
  }

extern "C" int open(const char* aName, int aFlags, ...) {
  KYV_OPEN_MODE(aFlags, mode);
  static const auto real = Next<int (*)(const char*, int, ...)>("open");
  return Opened(real(aName, aFlags, mode));
}

extern "C" int open64(const char* aName, int aFlags, ...) {
  KYV_OPEN_MODE(aFlags, mode);
  static const auto real = Next<int (*)(const char*, int, ...)>("open64");
  return Opened(real(aName, aFlags, mode));
}

extern "C" int openat(int aDir, const char* aName, int aFlags, ...) {
  KYV_OPEN_MODE(aFlags, mode);
  static const auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  return Opened(real(aDir, aName, aFlags, mode));
}

extern "C" int openat64(int aDir, const char* aName, int aFlags, ...) {
  KYV_OPEN_MODE(aFlags, mode);
  static const auto real = Next<int (*)(int, const char*, int, ...)>("openat64");
  return Opened(real(aDir, aName, aFlags, mode));
}

extern "C" int close(int aFd) {
  static const auto real = Next<int (*)(int)>("close");
  char path[4200];
  if (!TestPort(aFd, path, sizeof path)) return real(aFd);
  const bool last = !OtherDescriptorOf(aFd);
  char excl[4200];
  if (last && ExclusivePath(aFd, excl, sizeof excl) && ExclusiveHolder(excl) == getpid()) unlink(excl);
  const int rc = real(aFd);
  if (rc == 0 && last) {
    const int saved = errno;
    int bits = 0, hupcl = 0;
    ReadState(path, bits, hupcl);
    if (NoteOpen(path, false) && hupcl) WriteState(path, bits & ~(TIOCM_DTR | TIOCM_RTS), hupcl);
    errno = saved;
  }
  return rc;
}

extern "C" int ioctl(int aFd, unsigned long aRequest, ...) {
  va_list ap;
  va_start(ap, aRequest);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  char path[4200];
  if ((aRequest == TIOCMGET || aRequest == TIOCMSET || aRequest == TIOCMBIS || aRequest == TIOCMBIC) &&
      PortPath(aFd, "", path, sizeof path)) {
    const int refuses = Refuses(aFd);
    if (refuses == 3 || (refuses != 0 && aRequest != TIOCMGET)) {
      errno = EIO;
      return -1;
    }
    int bits = 0, hupcl = 0;
    ReadState(path, bits, hupcl);
    int* value = static_cast<int*>(arg);
    if (aRequest == TIOCMGET) {
      *value = bits;
      return 0;
    }
    if (aRequest == TIOCMSET) bits = *value;
    if (aRequest == TIOCMBIS) bits |= *value;
    if (aRequest == TIOCMBIC) bits &= ~*value;
    WriteState(path, bits, hupcl);
    if (aRequest == TIOCMSET) Pause(aFd, "TIOCMSET");
    return 0;
  }
  if ((aRequest == TIOCEXCL || aRequest == TIOCNXCL || aRequest == TIOCGEXCL) &&
      ExclusivePath(aFd, path, sizeof path)) {
    if (aRequest == TIOCGEXCL) {
      *static_cast<int*>(arg) = ExclusiveHolder(path) != 0 ? 1 : 0;
    } else if (aRequest == TIOCNXCL) {
      unlink(path);
    } else if (FILE* f = fopen(path, "w")) {
      fprintf(f, "%ld\n", static_cast<long>(getpid()));
      fclose(f);
    }
    return 0;
  }
  static const auto real = Next<int (*)(int, unsigned long, void*)>("ioctl");
  return real(aFd, aRequest, arg);
}

// The port's hang-up on close is the file's (a serial port has it from the
// system's start on; a pseudo-terminal does not).
extern "C" int tcgetattr(int aFd, struct termios* aTermios) {
  static const auto real = Next<int (*)(int, struct termios*)>("tcgetattr");
  int rc = real(aFd, aTermios);
  char path[4200];
  if (rc != 0 && !isatty(aFd) && TestPort(aFd, path, sizeof path)) {
    // A device that is no terminal: settings of its own.
    memset(aTermios, 0, sizeof *aTermios);
    rc = 0;
  }
  if (rc == 0 && TestPort(aFd, path, sizeof path)) {
    int bits = 0, hupcl = 0;
    ReadState(path, bits, hupcl);
    if (hupcl)
      aTermios->c_cflag |= HUPCL;
    else
      aTermios->c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  }
  return rc;
}

extern "C" int tcsetattr(int aFd, int aWhen, const struct termios* aTermios) {
  char path[4200];
  const bool port = PortPath(aFd, "", path, sizeof path);
  if (port && Refuses(aFd) >= 2) {
    errno = EIO;
    return -1;
  }
  static const auto real = Next<int (*)(int, int, const struct termios*)>("tcsetattr");
  int rc = real(aFd, aWhen, aTermios);
  if (rc != 0 && port && !isatty(aFd)) rc = 0;
  if (rc == 0 && port) {
    int bits = 0, hupcl = 0;
    ReadState(path, bits, hupcl);
    WriteState(path, bits, (aTermios->c_cflag & HUPCL) != 0 ? 1 : 0);
    Pause(aFd, "tcsetattr");
  }
  return rc;
}

namespace {

volatile int g_Zero = 0;
volatile int g_One = 1;

void CommitFault(const char* aWhat) {
  if (strcmp(aWhat, "SEGV") == 0) {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (strcmp(aWhat, "BUS") == 0) {
    char name[] = "/tmp/kyvfaultXXXXXX";
    const int fd = mkstemp(name);
    unlink(name);
    volatile char* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
    (void)page[0];
  } else if (strcmp(aWhat, "FPE") == 0) {
    volatile int n = g_One / g_Zero;
    (void)n;
  } else if (strcmp(aWhat, "ILL") == 0) {
    __builtin_trap();
  } else if (strcmp(aWhat, "ABRT") == 0) {
    abort();
  } else if (strcmp(aWhat, "THROW") == 0) {
    throw std::runtime_error("a fault for the test");
  }
}

void* FaultThread(void* aPath) {
  const char* path = static_cast<const char*>(aPath);
  for (;;) {
    char what[16] = {0};
    if (FILE* f = fopen(path, "r")) {
      const bool got = fscanf(f, "%15s", what) == 1;
      fclose(f);
      if (got) CommitFault(what);
    }
    usleep(10000);
  }
  return nullptr;
}

__attribute__((constructor)) void StartFaultThread() {
  const char* path = getenv("KYV_TEST_FAULT");
  if (path == nullptr || *path == 0) return;
  // Only the fault signals reach this thread: a stop signal must go to the
  // program's own signal thread, as for every thread of the program.
  sigset_t all, old;
  sigfillset(&all);
  for (int s : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, s);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t t;
  if (pthread_create(&t, nullptr, FaultThread, strdup(path)) == 0) pthread_detach(t);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace
