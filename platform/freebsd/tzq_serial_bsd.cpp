#include "platform/freebsd/tzq_serial_bsd.h"

#include "platform/freebsd/tzq_lockfile_bsd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
int Errno() { return errno != 0 ? errno : EIO; }

// strerror_r is the GNU form on glibc and the XSI form on FreeBSD.
[[maybe_unused]] const char* ErrMsg(const char* aResult, const char*) { return aResult; }
[[maybe_unused]] const char* ErrMsg(int aResult, const char* aBuf) { return aResult == 0 ? aBuf : ""; }

// The ports this process holds: each descriptor that OpenPort gave, the
// node it opened, and whether the lock sits on it. flock locks one open of
// a node, so a second descriptor of this process on the same node cannot
// take it: it shares the first one's, and the lock moves to it when the
// first one closes. A lock is the process's, so this table is too.
struct TPortLock {
  int FD;
  dev_t Dev;
  ino_t Ino;
  bool Locked;
  bool Device;  // counted in the lock of its device number
  dev_t Rdev;
};
// The lock of a character device by its number, which every node of it
// shares; taken before the port is opened, and held while any descriptor of
// this process has the device open.
struct TDeviceLock {
  dev_t Rdev;
  int FD;  // -1: the lock file could not be used; the node's lock alone guards
  int Count;
};
struct TPortLocks {
  std::mutex Mutex;
  std::vector<TPortLock> Ports;      // guarded by Mutex
  std::vector<TDeviceLock> Devices;  // guarded by Mutex
};
TPortLocks& PortLocks() {
  static TPortLocks locks;
  return locks;
}

int Flock(int aFD, int aOperation) {
  int rc;
  do {
    rc = ::flock(aFD, aOperation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : Errno();
}

// 0, or EBUSY when another process holds the device numbered as aNode's
// (through any node of it). A lock file this process cannot use leaves the
// device guarded by the lock on its node only.
int TakeDevice(const struct stat& aNode) {
  TPortLocks& locks = PortLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  for (TDeviceLock& d : locks.Devices) {
    if (d.Rdev != aNode.st_rdev) continue;
    ++d.Count;
    return 0;
  }
  int fd = -1;
  const int code = LockFileTake(DeviceLockPath(aNode.st_rdev), aNode, fd);
  if (code == EBUSY) return EBUSY;
  locks.Devices.push_back({aNode.st_rdev, fd, 1});
  return 0;
}

void ReleaseDevice(dev_t aRdev) {
  TPortLocks& locks = PortLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  for (size_t i = 0; i < locks.Devices.size(); ++i) {
    TDeviceLock& d = locks.Devices[i];
    if (d.Rdev != aRdev || --d.Count > 0) continue;
    LockFileRelease(DeviceLockPath(d.Rdev), d.FD);
    locks.Devices.erase(locks.Devices.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}

// 0, or EBUSY when another process holds the node of aFD locked. A node
// that takes no lock at all (a file system without flock) is used as
// before, unlocked. aDevice: the port's device lock is counted for aFD.
int LockPort(int aFD, bool aDevice, dev_t aRdev) {
  struct stat st;
  if (::fstat(aFD, &st) != 0) return Errno();
  TPortLocks& locks = PortLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  const int code = Flock(aFD, LOCK_EX | LOCK_NB);
  bool ours = false;
  for (const TPortLock& p : locks.Ports) ours = ours || (p.Dev == st.st_dev && p.Ino == st.st_ino);
  if (code == EWOULDBLOCK && !ours) return EBUSY;
  locks.Ports.push_back({aFD, st.st_dev, st.st_ino, code == 0, aDevice, aRdev});
  return 0;
}

// Forgets aFD before its close; its lock moves to another descriptor of
// this process on the same node, when there is one. False when aFD was
// not counted in a device lock; else aRdev names that device.
bool UnlockPort(int aFD, dev_t& aRdev) {
  TPortLocks& locks = PortLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  for (size_t i = 0; i < locks.Ports.size(); ++i) {
    const TPortLock gone = locks.Ports[i];
    if (gone.FD != aFD) continue;
    locks.Ports.erase(locks.Ports.begin() + static_cast<std::ptrdiff_t>(i));
    aRdev = gone.Rdev;
    if (!gone.Locked) return gone.Device;
    for (TPortLock& p : locks.Ports) {
      if (p.Dev != gone.Dev || p.Ino != gone.Ino || p.Locked) continue;
      // The moment between the two calls is the only one in which another
      // process may take the port; its own open has raised the lines by
      // then, whatever this process does.
      Flock(aFD, LOCK_UN);
      p.Locked = Flock(p.FD, LOCK_EX | LOCK_NB) == 0;
      return gone.Device;
    }
    return gone.Device;
  }
  return false;
}
}  // namespace

int SerialOpenFlags() { return O_RDWR | O_NONBLOCK | O_NOCTTY; }

int SerialOpen(const std::string& aPath, int& aFD, int aFlags) {
  int fd;
  do {
    fd = ::open(aPath.c_str(), aFlags | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Errno();
  aFD = fd;
  return 0;
}

int SerialSetRawMode(int aFD, bool aHangup) {
  struct termios t;
  if (::tcgetattr(aFD, &t) != 0) return Errno();
  // Raw as FreeBSD's cfmakeraw: no input or output processing, no echo or
  // canonical mode, 8 data bits, receiver on, break ignored, reads of at least
  // one byte without time-out.
  t.c_iflag &= ~static_cast<tcflag_t>(IMAXBEL | IXOFF | INPCK | BRKINT | PARMRK | ISTRIP | INLCR |
                                      IGNCR | ICRNL | IXON | IGNPAR);
  t.c_iflag |= IGNBRK;
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN |
                                      NOFLSH | TOSTOP | PENDIN);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  if (aHangup)
    t.c_cflag |= HUPCL;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  ::cfsetispeed(&t, B9600);
  ::cfsetospeed(&t, B9600);
  if (::tcsetattr(aFD, TCSANOW, &t) != 0) return Errno();
  return 0;
}

int SerialSetHangupOnClose(int aFD, bool aHangup) {
  struct termios t;
  if (::tcgetattr(aFD, &t) != 0) return Errno();
  if (aHangup)
    t.c_cflag |= HUPCL;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
  if (::tcsetattr(aFD, TCSANOW, &t) != 0) return Errno();
  return 0;
}

int SerialHangupOnClose(int aFD) {
  struct termios t;
  if (::tcgetattr(aFD, &t) != 0) return -1;
  return (t.c_cflag & HUPCL) != 0 ? 1 : 0;
}

int SerialGetModemLines(int aFD, int& aBits) {
  int bits = 0;
  if (::ioctl(aFD, TIOCMGET, &bits) != 0) return Errno();
  aBits = bits;
  return 0;
}

int SerialSetModemLines(int aFD, int aBits) {
  int bits = aBits;
  if (::ioctl(aFD, TIOCMSET, &bits) != 0) return Errno();
  return 0;
}

int SerialClose(int aFD) {
  ::close(aFD);
  return 0;
}

bool SerialPortLockedByOther(const std::string& aPath) {
  struct stat st;
  if (::stat(aPath.c_str(), &st) != 0) return false;
  // One line per lock: "1: FLOCK  ADVISORY  WRITE 1234 00:1a:3 0 EOF" (the
  // holder's process ID, the node's file system as hexadecimal major and
  // minor, its inode). A waiter's line has "->" before the kind. A system
  // without the table finds the port in use only once it is open.
  FILE* f = std::fopen("/proc/locks", "re");
  if (f == nullptr) return false;
  // The system makes the table again up to where each read begins: reads
  // of a stdio buffer's size would cost the square of the number of locks.
  std::vector<char> buffer(1 << 20);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  const long self = static_cast<long>(::getpid());
  bool found = false;
  char line[512];
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    char kind[16];
    long pid = 0;
    unsigned fsMajor = 0, fsMinor = 0;
    unsigned long long ino = 0;
    if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%llu", kind, &pid, &fsMajor, &fsMinor, &ino) != 5) continue;
    found = std::strcmp(kind, "FLOCK") == 0 && pid != self && fsMajor == major(st.st_dev) &&
            fsMinor == minor(st.st_dev) && ino == static_cast<unsigned long long>(st.st_ino);
  }
  std::fclose(f);
  return found;
}

std::string SerialErrorText(int aCode) {
  char buf[256];
  buf[0] = 0;
  const char* msg = ErrMsg(::strerror_r(aCode, buf, sizeof buf), buf);
  char out[384];
  std::snprintf(out, sizeof out, "Serial port error [%d]: %s", aCode, msg != nullptr ? msg : "");
  return out;
}

int TSerialCalls::OpenPort(const std::string& aPath, bool aHangup, int& aFD) {
  aFD = -1;
  // Refused unopened where the holder shows: the open itself would raise
  // the holder's DTR and RTS. A program of ours holds the lock of the
  // device's number, whatever node it opened; the lock on the node, taken
  // before the settings, catches a holder that keeps to that lock alone and
  // that the table does not show (or that came in between); its port is
  // closed untouched, that close not being the port's last.
  if (SerialPortLockedByOther(aPath)) return EBUSY;
  struct stat node;
  const bool device = ::stat(aPath.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
  if (device && TakeDevice(node) != 0) return EBUSY;
  int fd = -1;
  int code = SerialOpen(aPath, fd, SerialOpenFlags());
  if (code == 0) code = LockPort(fd, device, device ? node.st_rdev : 0);
  if (code != 0) {
    if (fd >= 0) SerialClose(fd);
    if (device) ReleaseDevice(node.st_rdev);
    return code;
  }
  aFD = fd;
  return SerialSetRawMode(fd, aHangup);
}

int TSerialCalls::Close(int aFD) {
  dev_t rdev = 0;
  const bool device = UnlockPort(aFD, rdev);
  SerialClose(aFD);
  if (device) ReleaseDevice(rdev);
  return 0;
}

TSerialCalls& SystemSerialCalls() {
  static TSerialCalls calls;
  return calls;
}
