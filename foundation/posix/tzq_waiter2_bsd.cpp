/*
 * Runs the waiter on a kqueue. Each registered socket may hold a read filter and a write filter,
 * which are added or deleted as its wait flags change. Each filter carries a cookie in its user
 * data that leads back to the resource. The constructor sets up the self-pipe's record and watches
 * the pipe for reads. A wait hands every socket event to the handler and reports an interrupt when
 * the pipe fired. Filters leave the kqueue in OnUnregister and the destructor, before the
 * descriptors they watch are closed.
 */
#include "foundation/posix/tzq_waiter2_bsd.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include "foundation/tzq_ticks.h"
#include "foundation/tzq_waiter_utils.h"

namespace {

// Either flag in a group is enough to keep that group's filter added.
constexpr std::uint8_t READ_BITS = WAITER_FLAG_READ | WAITER_FLAG_ACCEPT;     // 5
constexpr std::uint8_t WRITE_BITS = WAITER_FLAG_WRITE | WAITER_FLAG_CONNECT;  // 10

// Records are allocated at AllocSize bytes, and TWaiter2BsdResource begins with the base record,
// so a resource pointer can be read as the extended record.
TWaiter2BsdResource* Ext(PWaiter2Resource aResource) {
  return reinterpret_cast<TWaiter2BsdResource*>(aResource);
}

// Splits milliseconds into a timespec: for example, 2500 ms gives 2 s and 500000000 ns.
void SetLimit(struct timespec& aLimit, TTzqTick32 aMs) {
  aLimit.tv_sec = static_cast<time_t>(aMs / 1000);
  aLimit.tv_nsec = static_cast<long>(aMs % 1000) * 1000000L;
}

}  // namespace

TWaiter2Bsd::TWaiter2Bsd(std::int32_t aWishedCapacity)
    : TWaiter2Pipe(aWishedCapacity, static_cast<std::int32_t>(sizeof(TWaiter2BsdResource))) {
  // The pipe's record was made before this class existed: set it up here.
  InitRecord(f_PipeResource);
  // With this size, a single kevent call has room to return every filter the waiter can hold.
  f_Events.resize(2 * (static_cast<size_t>(f_Capacity) + 1));
  f_KQueue = kqueue();
  if (f_KQueue == -1) throw EWaiterErrorKQueue(WaiterSysErrorText(errno));
  // The kqueue is closed before the throw because the destructor of a class whose constructor
  // throws never runs.
  if (fcntl(f_KQueue, F_SETFD, FD_CLOEXEC) == -1) {
    int err = errno;
    close(f_KQueue);
    f_KQueue = -1;
    throw EWaiterErrorKQueue(WaiterSysErrorText(err));
  }
  // Adds the read filter on the pipe's read end, so a byte from SetInterrupt wakes the wait.
  ApplyWaitMode(f_PipeResource, WAITER_FLAG_READ);
}

TWaiter2Bsd::~TWaiter2Bsd() {
  // Every filter leaves the kqueue before its descriptor is closed, and the
  // kqueue goes last. The base classes find nothing left to do.
  if (f_PipeResource) {
    // The pipe's filter and slot go before ClosePipe closes the descriptor. Clearing
    // f_PipeResource stops the base destructor from removing the slot a second time.
    DeleteFilters(f_PipeResource);
    RemoveSlot(f_PipeResource->InternalIndex);
    f_PipeResource = nullptr;
  }
  ClosePipe();
  // Removes the slot at f_Count, deleting its filters first, until the base reports no used slots.
  while (f_UsedObjs > 0) {
    DeleteFilters(f_IntObjs[static_cast<size_t>(f_Count)]);
    RemoveSlot(f_Count);
  }
  if (f_KQueue != -1) close(f_KQueue);
}

std::int32_t TWaiter2Bsd::AllocSize() const {
  return static_cast<std::int32_t>(sizeof(TWaiter2BsdResource));
}

// Both cookies point at their own record, so an event's user data leads back to it. No filter is
// registered yet.
void TWaiter2Bsd::InitRecord(PWaiter2Resource aResource) {
  TWaiter2BsdResource* r = Ext(aResource);
  r->ReadCookie.Resource = aResource;
  r->ReadCookie.Interest = 0;
  r->WriteCookie.Resource = aResource;
  r->WriteCookie.Interest = 0;
  r->ReadRegistered = false;
  r->WriteRegistered = false;
}

void TWaiter2Bsd::OnRegister(PWaiter2Resource aResource) { InitRecord(aResource); }

void TWaiter2Bsd::OnUnregister(std::int32_t aIndex) {
  DeleteFilters(f_IntObjs[static_cast<size_t>(aIndex)]);
}

// Only filters that were added are deleted, so no delete is sent for a filter the kqueue never
// had.
void TWaiter2Bsd::DeleteFilters(PWaiter2Resource aResource) {
  TWaiter2BsdResource* r = Ext(aResource);
  if (r->ReadRegistered) {
    ChangeFilter(aResource, EVFILT_READ, false);
    r->ReadRegistered = false;
  }
  if (r->WriteRegistered) {
    ChangeFilter(aResource, EVFILT_WRITE, false);
    r->WriteRegistered = false;
  }
}

// The cookie of the chosen filter is both the event's user data and the holder of that filter's
// share of the flags.
void TWaiter2Bsd::ChangeFilter(PWaiter2Resource aResource, short aFilter, bool aAdd) {
  TWaiter2BsdResource* r = Ext(aResource);
  TWaiter2BsdCookie& cookie = aFilter == EVFILT_READ ? r->ReadCookie : r->WriteCookie;
  std::uint8_t bits = aFilter == EVFILT_READ ? READ_BITS : WRITE_BITS;
  struct kevent change;
  EV_SET(&change, static_cast<std::uintptr_t>(aResource->Socket), aFilter,
         aAdd ? EV_ADD : EV_DELETE, 0, 0, &cookie);
  // Example: flags WAITER_FLAG_READ | WAITER_FLAG_WRITE on the write cookie keep only
  // WAITER_FLAG_WRITE. A delete clears the interest to 0.
  cookie.Interest = aAdd ? static_cast<std::uint8_t>(aResource->wtr_LastWaiterFlags & bits) : 0;
  // Not checked: a failed change only means the socket is not watched,
  // which the caller finds out by its own reads and writes.
  (void)kevent(f_KQueue, &change, 1, nullptr, 0, nullptr);
}

void TWaiter2Bsd::SetWaitMode(PWaiter2Resource aResource, std::uint8_t aWaiterFlags) {
  ApplyWaitMode(aResource, aWaiterFlags);
}

void TWaiter2Bsd::ApplyWaitMode(PWaiter2Resource aResource, std::uint8_t aWaiterFlags) {
  // A null resource, or the same flags as last time, changes nothing.
  if (!aResource || aWaiterFlags == aResource->wtr_LastWaiterFlags) return;
  // Stored before any ChangeFilter call, because ChangeFilter takes the cookie's interest from
  // this field.
  aResource->wtr_LastWaiterFlags = aWaiterFlags;
  TWaiter2BsdResource* r = Ext(aResource);
  // Example: WAITER_FLAG_CONNECT alone adds the write filter and deletes a read filter if one is
  // present.
  bool wantWrite = (aWaiterFlags & WRITE_BITS) != 0;
  if (wantWrite != r->WriteRegistered) {
    ChangeFilter(aResource, EVFILT_WRITE, wantWrite);
    r->WriteRegistered = wantWrite;
  }
  bool wantRead = (aWaiterFlags & READ_BITS) != 0;
  if (wantRead != r->ReadRegistered) {
    ChangeFilter(aResource, EVFILT_READ, wantRead);
    r->ReadRegistered = wantRead;
  }
}

TWaiterResult TWaiter2Bsd::WaitForHandler(TWaiter2Handler aWaiterHandler, void* aContext,
                                          TTzqTick32 aTimeout) {
  WaiterCheckTimeout(aTimeout);
  struct timespec limit;
  const struct timespec* pLimit = nullptr;
  TTzqTick32 start = 0;
  // An infinite time-out leaves pLimit null, and kevent then blocks until an event comes.
  if (aTimeout != WAITER_INFINITE) {
    start = GetTicks();
    SetLimit(limit, aTimeout);
    pLimit = &limit;
  }
  int n;
  for (;;) {
    n = kevent(f_KQueue, nullptr, 0, f_Events.data(), static_cast<int>(f_Events.size()), pLimit);
    if (n >= 0) break;
    if (errno != EINTR) {
      f_LastWaitErrorCode = errno;
      return wr_Error;
    }
    // A handled signal: wait again for what is left of the time-out, so that
    // frequent signals cannot stretch the wait without end. What is left may
    // be nothing, which still looks once more.
    if (pLimit) SetLimit(limit, WaiterTimeLeft(start, aTimeout));
  }
  // No events means the time-out ran out.
  if (n == 0) return wr_Timeout;
  bool interrupted = false;
  for (int i = 0; i < n; ++i) {
    const struct kevent& ev = f_Events[static_cast<size_t>(i)];
    // The pipe event only marks the interrupt and never reaches the handler. A socket whose read
    // and write filters both fired reaches the handler twice.
    if (static_cast<int>(ev.ident) == f_PipeRead) {
      interrupted = true;
    } else if (aWaiterHandler) {
      // The user data is the cookie that ChangeFilter set for this filter.
      auto* cookie = static_cast<TWaiter2BsdCookie*>(reinterpret_cast<void*>(ev.udata));
      aWaiterHandler(cookie->Resource, aContext);
    }
  }
  // The pipe is drained after every socket event has been handled. Without draining, the
  // level-triggered read filter would fire again on the next wait.
  if (interrupted) {
    DrainPipe();
    return wr_Interrupt;
  }
  return wr_Descriptor;
}
