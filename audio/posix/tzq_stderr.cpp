#include "audio/tzq_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int StdErrMute() {
  const int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  if (saved < 0) return -1;
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC, 0666);
  if (null < 0) {
    close(saved);
    return -1;
  }
  // dup2 leaves descriptor 2 without close-on-exec, as the standard error
  // of children should be.
  while (dup2(null, STDERR_FILENO) < 0 && errno == EINTR) {
  }
  close(null);
  return saved;
}

void StdErrRestore(int aSaved) {
  if (aSaved < 0) return;
  while (dup2(aSaved, STDERR_FILENO) < 0 && errno == EINTR) {
  }
  close(aSaved);
}
