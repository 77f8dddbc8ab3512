#include "audio/tzq_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/tzq_sync.h"

namespace {

// One redirection serves every holder: the program mutes around a command
// while the audio thread mutes around a restart of the library, and they
// finish in any order. The first holder mutes, the last one restores.
TTzqMutex g_Lock;
int g_Holders GUARDED_BY(g_Lock) = 0;
int g_Real GUARDED_BY(g_Lock) = -1;  // the standard error from before, while muted

void PointStdErrAt(int aFd) {
  // dup2 leaves descriptor 2 without close-on-exec, as the standard error
  // of children should be.
  while (dup2(aFd, STDERR_FILENO) < 0 && errno == EINTR) {
  }
}

}  // namespace

int StdErrMute() {
  TTzqLockGuard lock(g_Lock);
  if (g_Holders == 0) {
    const int real = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    if (real < 0) return -1;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC, 0666);
    if (null < 0) {
      close(real);
      return -1;
    }
    PointStdErrAt(null);
    close(null);
    g_Real = real;
  }
  const int handle = fcntl(g_Real, F_DUPFD_CLOEXEC, 0);
  if (handle < 0) {
    if (g_Holders == 0) {
      PointStdErrAt(g_Real);
      close(g_Real);
      g_Real = -1;
    }
    return -1;
  }
  ++g_Holders;
  return handle;
}

void StdErrRestore(int aSaved) {
  if (aSaved < 0) return;
  TTzqLockGuard lock(g_Lock);
  close(aSaved);
  if (g_Holders == 0 || --g_Holders > 0) return;
  PointStdErrAt(g_Real);
  close(g_Real);
  g_Real = -1;
}
