// Lowering at a fault on POSIX: unlink, open and close, the modem-line
// ioctls and tcgetattr/tcsetattr, each safe in a signal handler.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/tzq_charset.h"
#include "radio/tzq_kyv_ifc_fault_os.h"

bool FaultOutputPath(const std::u16string& aPath, TKyvFaultOutput& aOut) {
  const std::string path = ToSystemTextHook(aPath);
  if (path.empty() || path.size() >= sizeof aOut.Path) return false;
  std::memcpy(aOut.Path, path.c_str(), path.size() + 1);
  return true;
}

void LowerMarkerAtFault(const TKyvFaultOutput& aOut) {
  const int saved = errno;
  if (!aOut.Inverted) {
    unlink(aOut.Path);
  } else {
    // Made only where nothing is: an existing marker is the wanted state,
    // and a link is not followed.
    const int fd = open(aOut.Path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
    if (fd >= 0) close(fd);
  }
  errno = saved;
}

void LowerPortAtFault(const TKyvFaultOutput& aOut) {
  const int saved = errno;
  int bits = 0;
  bool lowered = false;
  if (ioctl(aOut.FD, TIOCMGET, &bits) == 0) {
    bits = static_cast<int>((static_cast<unsigned>(bits) | aOut.SetBits) & ~aOut.ClearBits);
    lowered = ioctl(aOut.FD, TIOCMSET, &bits) == 0;
  }
  // Lines that stand off need no drop at the close; lines that did not go
  // off keep what the port's HUPCL does for them.
  if (aOut.KeepLinesAtClose && lowered) {
    struct termios t;
    if (tcgetattr(aOut.FD, &t) == 0) {
      t.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
      tcsetattr(aOut.FD, TCSANOW, &t);
    }
  }
  errno = saved;
}

void PauseAtFault(int aMs) {
  struct timespec t = {aMs / 1000, (aMs % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}
