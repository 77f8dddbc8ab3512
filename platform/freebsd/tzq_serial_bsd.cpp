#include "platform/freebsd/tzq_serial_bsd.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {
int Errno() { return errno != 0 ? errno : EIO; }

// strerror_r is the GNU form on glibc and the XSI form on FreeBSD.
[[maybe_unused]] const char* ErrMsg(const char* aResult, const char*) { return aResult; }
[[maybe_unused]] const char* ErrMsg(int aResult, const char* aBuf) { return aResult == 0 ? aBuf : ""; }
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
  int fd = -1;
  int code = SerialOpen(aPath, fd, SerialOpenFlags());
  if (code != 0) return code;
  aFD = fd;
  return SerialSetRawMode(fd, aHangup);
}

TSerialCalls& SystemSerialCalls() {
  static TSerialCalls calls;
  return calls;
}
