#include "platform/freebsd/tzq_serial_bsd.h"

#include "platform/freebsd/tzq_lockfile_bsd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace {
int Errno() { return errno != 0 ? errno : EIO; }

// strerror_r is the GNU form on glibc and the XSI form on FreeBSD.
[[maybe_unused]] const char* ErrMsg(const char* aResult, const char*) { return aResult; }
[[maybe_unused]] const char* ErrMsg(int aResult, const char* aBuf) { return aResult == 0 ? aBuf : ""; }

// The ports this process holds, each descriptor that OpenPort gave with its
// device. The first open of a device takes its guards; every later open of
// the same device in this process (two names or nodes of one port, a
// refused port held through a reopen) is a duplicate of a descriptor it
// holds, so that it shares them: the exclusive mode admits no second open
// of ours, and the lock on one node is no lock on another. A lock is the
// process's, so this table is too.
struct TPortFD {
  int FD;
  dev_t Rdev;
  int Unguarded;  // why the exclusive mode could not be set; 0 when it is
};
struct TPortTable {
  std::mutex Mutex;
  std::vector<TPortFD> Ports;  // guarded by Mutex
};
TPortTable& PortTable() {
  static TPortTable table;
  return table;
}

int Flock(int aFD, int aOperation) {
  int rc;
  do {
    rc = ::flock(aFD, aOperation);
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : Errno();
}

// REQUIRES: PortTable().Mutex held. A descriptor of this process on the
// device, or null.
const TPortFD* HeldDescriptor(dev_t aRdev) {
  for (const TPortFD& p : PortTable().Ports)
    if (p.Rdev == aRdev) return &p;
  return nullptr;
}

// The tty's exclusive mode: 1 set, 0 not, -1 unknown (no such call here, or
// a device that is no terminal).
int ExclusiveMode(int aFD) {
#if defined(TIOCGEXCL)
  int on = 0;
  if (::ioctl(aFD, TIOCGEXCL, &on) != 0) return -1;
  return on != 0 ? 1 : 0;
#else
  (void)aFD;
  return -1;
#endif
}

// A pseudo-terminal's slave, whose terminal the system keeps, exclusive
// mode and all, for as long as its master is open: a holder killed there
// would leave it refused to every later open. It has one node, and the
// lock on that node guards it.
bool KeptPastLastClose(dev_t aRdev) {
#if defined(__linux__)
  return major(aRdev) >= 136 && major(aRdev) <= 143;
#else
  (void)aRdev;
  return false;
#endif
}

bool LockOnNode(const std::vector<TFlockEntry>& aLocks, long aPid, const struct stat& aNode, dev_t aRdev) {
  if (!S_ISCHR(aNode.st_mode) || aNode.st_rdev != aRdev) return false;
  for (const TFlockEntry& l : aLocks)
    if ((aPid == 0 || l.Pid == aPid) && FlockOn(l, aNode)) return true;
  return false;
}

// Whether a node in aFolder of the device aRdev carries one of aLocks.
bool LockInFolder(const std::vector<TFlockEntry>& aLocks, const std::string& aFolder, dev_t aRdev) {
  struct stat folder;
  if (::stat(aFolder.c_str(), &folder) != 0) return false;
  bool there = false;
  for (const TFlockEntry& l : aLocks)
    there = there || (l.FsMajor == major(folder.st_dev) && l.FsMinor == minor(folder.st_dev));
  if (!there) return false;
  DIR* dir = ::opendir(aFolder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const struct dirent* e = found ? nullptr : ::readdir(dir)) {
    struct stat st;
    found = ::lstat((aFolder + "/" + e->d_name).c_str(), &st) == 0 && LockOnNode(aLocks, 0, st, aRdev);
  }
  ::closedir(dir);
  return found;
}

// Whether one of aLocks (each of another process) sits on another node of
// the device aRdev than aPath. The locked node is looked for among its
// holder's open files (where this user may look), and in the folders
// where nodes of the device are: aPath's own and the system's /dev.
bool LockOnDevice(const std::vector<TFlockEntry>& aLocks, const std::string& aPath, dev_t aRdev) {
  std::vector<long> seen;
  for (const TFlockEntry& l : aLocks) {
    if (l.Pid <= 0 || std::find(seen.begin(), seen.end(), l.Pid) != seen.end()) continue;
    seen.push_back(l.Pid);
    const std::string fds = "/proc/" + std::to_string(l.Pid) + "/fd/";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr) continue;
    bool found = false;
    while (const struct dirent* e = found ? nullptr : ::readdir(dir)) {
      struct stat st;
      found = e->d_name[0] != '.' && ::stat((fds + e->d_name).c_str(), &st) == 0 && LockOnNode(aLocks, l.Pid, st, aRdev);
    }
    ::closedir(dir);
    if (found) return true;
  }
  char real[PATH_MAX];
  if (::realpath(aPath.c_str(), real) != nullptr) {
    std::string folder(real);
    folder.resize(folder.rfind('/'));
    if (folder.empty()) folder = "/";
    if (LockInFolder(aLocks, folder, aRdev)) return true;
  }
  return LockInFolder(aLocks, "/dev", aRdev);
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
  // A system without the table finds the port in use only once it is open.
  const std::vector<TFlockEntry> locks = FlocksOfOthers();
  for (const TFlockEntry& l : locks)
    if (FlockOn(l, st)) return true;
  return S_ISCHR(st.st_mode) && LockOnDevice(locks, aPath, st.st_rdev);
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
  struct stat node;
  const bool device = ::stat(aPath.c_str(), &node) == 0 && S_ISCHR(node.st_mode);
  TPortTable& table = PortTable();
  std::lock_guard<std::mutex> guard(table.Mutex);
  if (device) {
    if (const TPortFD* held = HeldDescriptor(node.st_rdev)) {
      const int fd = ::fcntl(held->FD, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) return Errno();
      table.Ports.push_back({fd, node.st_rdev, held->Unguarded});
      aFD = fd;
      return SerialSetRawMode(fd, aHangup);
    }
  }
  // Refused unopened where the holder shows: the open itself raises DTR
  // and RTS, also where the exclusive mode lets an administrator's open
  // through. A holder that keeps to the lock on its node shows in the
  // table whatever node it opened.
  if (SerialPortLockedByOther(aPath)) return EBUSY;
  int fd = -1;
  int code = SerialOpen(aPath, fd, SerialOpenFlags());
  if (code != 0) return code;
  // Then, before any setting or line is written: a holder's exclusive mode
  // (an open that it let through is ours only by privilege), and the lock
  // on this node. Both are taken for as long as the process keeps the
  // port; the close of this descriptor is not the port's last, so it
  // leaves the holder's lines as they are.
  if (ExclusiveMode(fd) == 1 || Flock(fd, LOCK_EX | LOCK_NB) == EWOULDBLOCK) {
    SerialClose(fd);
    return EBUSY;
  }
  if (device) {
    const int unguarded = KeptPastLastClose(node.st_rdev) || ::ioctl(fd, TIOCEXCL) == 0 ? 0 : Errno();
    // Two programs that opened at once both passed the looks before; the
    // one that sees the other's lock now gives way.
    if (SerialPortLockedByOther(aPath)) {
      SerialClose(fd);
      return EBUSY;
    }
    table.Ports.push_back({fd, node.st_rdev, unguarded});
  }
  aFD = fd;
  return SerialSetRawMode(fd, aHangup);
}

int TSerialCalls::Close(int aFD) {
  TPortTable& table = PortTable();
  std::lock_guard<std::mutex> guard(table.Mutex);
  for (size_t i = 0; i < table.Ports.size(); ++i) {
    if (table.Ports[i].FD != aFD) continue;
    const dev_t rdev = table.Ports[i].Rdev;
    table.Ports.erase(table.Ports.begin() + static_cast<std::ptrdiff_t>(i));
    // The last of this process: the port is free again for the next
    // program, also where the system keeps the terminal beyond its last
    // close (a pseudo-terminal whose other side stays open).
    if (HeldDescriptor(rdev) == nullptr) (void)::ioctl(aFD, TIOCNXCL);
    break;
  }
  SerialClose(aFD);
  return 0;
}

int TSerialCalls::Unguarded(int aFD) {
  TPortTable& table = PortTable();
  std::lock_guard<std::mutex> guard(table.Mutex);
  for (const TPortFD& p : table.Ports)
    if (p.FD == aFD) return p.Unguarded;
  return 0;
}

TSerialCalls& SystemSerialCalls() {
  static TSerialCalls calls;
  return calls;
}
