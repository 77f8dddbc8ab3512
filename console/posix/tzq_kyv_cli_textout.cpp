// The log and console output on POSIX: a file descriptor, appended to; the
// system in the banner.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "console/tzq_kyv_cli_run.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"

namespace {

// The descriptor of this process that aName stands for: /dev/stdout,
// /dev/stderr, /dev/fd/N and /proc/self/fd/N; -1 for any other name.
int DescriptorOfName(const std::u16string& aName) {
  if (aName == u"/dev/stdout") return 1;
  if (aName == u"/dev/stderr") return 2;
  for (const std::u16string prefix : {u"/dev/fd/", u"/proc/self/fd/"}) {
    if (aName.size() <= prefix.size() || aName.size() > prefix.size() + 9 ||
        aName.compare(0, prefix.size(), prefix) != 0)
      continue;
    int fd = 0;
    for (size_t i = prefix.size(); i < aName.size(); ++i) {
      if (aName[i] < u'0' || aName[i] > u'9') return -1;
      fd = fd * 10 + (aName[i] - u'0');
    }
    return fd;
  }
  return -1;
}

}  // namespace

bool TKyvTextOut::NamesDescriptor(const std::u16string& aName) { return DescriptorOfName(aName) >= 0; }

int TKyvTextOut::OpenAppendOrCreate(const std::u16string& aName) {
  int fd = -1;
  if (const int given = DescriptorOfName(aName); given >= 0) {
    // The output that the process was given (a pipe to a supervisor, a
    // socket to the journal, a file the shell opened) is written to as it
    // is, through a descriptor of its own: the name cannot be opened again
    // for a socket, and leads through links of the system's own. Reopening
    // takes the same output again.
    fd = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return errno;
  } else if (const int rc = OpenOwnFileCode(aName, fmOpenWrite | ofAppend | ofCreate | ofOwnData | ofLogDevice,
                                            0644, fd)) {
    // By the rules of the program's own files: never through a link that
    // another user could have made, and only a regular file (a FIFO would
    // stop the program at its first line). In a folder that others may
    // write, another user's file is not this account's log: they would
    // read every line. A device that only root could have put there
    // (/dev/null to keep no log, a console) is a log too.
    return rc;
  }
  f_Name = aName;
  Adopt(fd);
  return 0;
}

bool TKyvTextOut::EndsInsideLine(int aFd) const {
  struct stat st;
  if (fstat(aFd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  // The log is open for appending only: its last byte is read through a
  // descriptor of its own on the same file (not on whatever its name
  // leads to now).
  const std::string self = "/proc/self/fd/" + std::to_string(aFd);
  const int rd = open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (rd < 0) return false;
  char last = '\n';
  const bool inside = pread(rd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  close(rd);
  return inside;
}

size_t TKyvTextOut::WriteRaw(int aFd, const char* aData, size_t aSize, int& aError, std::atomic<uint64_t>* aMoved) {
  // While the output takes nothing it is looked at again after a while,
  // not only when it says it is ready: a terminal wakes its writers only
  // once much of its buffer is read. The while grows as nothing moves.
  constexpr int cFirstRetryMs = 50, cLastRetryMs = 400;
  int retryMs = cFirstRetryMs;
  size_t done = 0;
  bool offered = false;  // the last wait said the output takes bytes
  while (done < aSize) {
    const ssize_t n = write(aFd, aData + done, aSize - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      if (aMoved != nullptr) aMoved->fetch_add(static_cast<uint64_t>(n));
      offered = false;
      retryMs = cFirstRetryMs;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Not a failed write: the output is full for now. Offered and still
      // refused, the next look waits its full time.
      if (offered) poll(nullptr, 0, retryMs);
      struct pollfd p = {aFd, POLLOUT, 0};
      offered = poll(&p, 1, retryMs) > 0;
      retryMs = std::min(retryMs * 2, cLastRetryMs);
      continue;
    }
    aError = n < 0 ? errno : EIO;
    break;
  }
  return done;
}

int64_t TKyvTextOut::HeldBytes(int aFd) {
  struct stat st;
  if (fstat(aFd, &st) != 0) return -1;
  int n = 0;
  if (S_ISFIFO(st.st_mode)) return ioctl(aFd, FIONREAD, &n) == 0 ? n : -1;
  if (S_ISSOCK(st.st_mode) || S_ISCHR(st.st_mode)) return ioctl(aFd, TIOCOUTQ, &n) == 0 ? n : -1;
  return -1;
}

int TKyvTextOut::TerminalWriteFd(int aFd, size_t& aStep) {
  if (isatty(aFd) != 1) return -1;
  // A terminal frees its buffer in pieces of the writes it was given.
  aStep = 256;
  // The name of a terminal's master side opens a new terminal.
  int number = 0;
  if (ioctl(aFd, TIOCGPTN, &number) == 0) return -1;
  // A description of our own, on the same terminal: the one the output was
  // given on is shared, and its blocking mode is not ours to change.
  struct stat st, own;
  if (fstat(aFd, &st) != 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(aFd);
  const int fd = open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  if (fstat(fd, &own) != 0 || own.st_rdev != st.st_rdev || own.st_ino != st.st_ino || isatty(fd) != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

void TKyvTextOut::CloseRaw(int aFd) { close(aFd); }

#if defined(__x86_64__)
#define KYV_ARCH_TEXT u"amd64"
#elif defined(__i386__)
#define KYV_ARCH_TEXT u"i386"
#elif defined(__aarch64__)
#define KYV_ARCH_TEXT u"arm64"
#else
#define KYV_ARCH_TEXT u"unknown"
#endif

const char16_t* KyvBannerSystemName() { return u"Linux-" KYV_ARCH_TEXT; }
