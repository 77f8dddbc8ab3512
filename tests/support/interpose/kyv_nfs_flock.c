/* flock as an NFS client gives it: the client turns it into a lock of the
 * file server's, which grants an exclusive lock only through a descriptor
 * open for writing and a shared one only through a descriptor open for
 * reading (EBADF otherwise, flock(2)). Folders keep the local flock: an NFS
 * client locks them on its own. Preloaded into the program by the tests of
 * its locks on such a file system. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

int flock(int fd, int operation) {
  static int (*real)(int, int);
  if (real == 0) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  struct stat st;
  const int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const int access = flags & O_ACCMODE;
    if (((operation & LOCK_EX) && access == O_RDONLY) || ((operation & LOCK_SH) && access == O_WRONLY)) {
      errno = EBADF;
      return -1;
    }
  }
  return real(fd, operation);
}
