#include "foundation/posix/tzq_waiter2_pipe.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/tzq_waiter_utils.h"

namespace {

void SetNonBlocking(int aFd) {
  int fl = fcntl(aFd, F_GETFL);
  if (fl == -1 || fcntl(aFd, F_SETFL, fl | O_NONBLOCK) == -1)
    throw EWaiterErrorFcntl(WaiterSysErrorText(errno));
}

}  // namespace

TWaiter2Pipe::TWaiter2Pipe(std::int32_t aWishedCapacity, std::int32_t aAllocSize)
    : TWaiter2Base(aWishedCapacity, aAllocSize) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw EWaiterErrorCreatePipe(WaiterSysErrorText(errno));
  f_PipeRead = fds[0];
  f_PipeWrite = fds[1];
  try {
    SetNonBlocking(f_PipeRead);
    SetNonBlocking(f_PipeWrite);
    // No platform hook here: the derived class sets up the record itself.
    f_PipeResource = AddSlot(nullptr, f_PipeRead);
  } catch (...) {
    ClosePipe();
    throw;
  }
}

TWaiter2Pipe::~TWaiter2Pipe() {
  if (f_PipeResource) {
    RemoveSlot(f_PipeResource->InternalIndex);
    f_PipeResource = nullptr;
  }
  ClosePipe();
}

void TWaiter2Pipe::ClosePipe() noexcept {
  if (f_PipeRead != -1) {
    close(f_PipeRead);
    f_PipeRead = -1;
  }
  if (f_PipeWrite != -1) {
    close(f_PipeWrite);
    f_PipeWrite = -1;
  }
}

void TWaiter2Pipe::SetInterrupt() {
  const char wake = 'A';
  if (write(f_PipeWrite, &wake, 1) == 1) return;
  // A full pipe means an interrupt is pending already.
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0) return;
  throw EWaiterErrorWritePipe(WaiterSysErrorText(errno));
}

void TWaiter2Pipe::Reset() { DrainPipe(); }

void TWaiter2Pipe::DrainPipe() {
  char buf[1024];
  for (;;) {
    ssize_t n = read(f_PipeRead, buf, sizeof(buf));
    if (n == static_cast<ssize_t>(sizeof(buf))) continue;
    // A short read emptied the pipe; 0 cannot happen while we hold the write end.
    if (n >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == 0) return;
    throw EWaiterErrorWritePipe(WaiterSysErrorText(errno));
  }
}
