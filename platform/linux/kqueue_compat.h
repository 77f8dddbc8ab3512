// A small kqueue/kevent of our own over epoll, so that the kqueue waiter
// runs unchanged on Linux. It offers what the waiter uses: the read and
// write filters on descriptors, level-triggered, with EV_ADD, EV_DELETE,
// EV_ENABLE, EV_DISABLE and EV_ONESHOT; results carry EV_EOF and EV_ERROR.
// EV_CLEAR is declared but refused with EINVAL. Unlike kqueue, an EV_EOF
// event carries no socket error in fflags (it stays pending for the read).
//
// A kqueue descriptor is an epoll descriptor; close it with close(). The
// filter table of a closed kqueue is dropped when kqueue() hands out the
// same number again. As with kqueue, closing a registered descriptor ends its
// filters: a later EV_ADD for the same number starts afresh. Calls on different kqueues may run in parallel; calls
// on one kqueue are serialised except for the wait itself.
#pragma once

#include <cstdint>
#include <ctime>

struct kevent {
  std::uintptr_t ident;
  short filter;
  unsigned short flags;
  unsigned int fflags;
  std::intptr_t data;
  void* udata;
};

constexpr short EVFILT_READ = -1;
constexpr short EVFILT_WRITE = -2;

constexpr unsigned short EV_ADD = 0x0001;
constexpr unsigned short EV_DELETE = 0x0002;
constexpr unsigned short EV_ENABLE = 0x0004;
constexpr unsigned short EV_DISABLE = 0x0008;
constexpr unsigned short EV_ONESHOT = 0x0010;
constexpr unsigned short EV_CLEAR = 0x0020;
constexpr unsigned short EV_RECEIPT = 0x0040;
constexpr unsigned short EV_ERROR = 0x4000;
constexpr unsigned short EV_EOF = 0x8000;

#define EV_SET(kevp, a, b, c, d, e, f) \
  do {                                 \
    struct kevent* ev_set_p_ = (kevp); \
    ev_set_p_->ident = (a);            \
    ev_set_p_->filter = (b);           \
    ev_set_p_->flags = (c);            \
    ev_set_p_->fflags = (d);           \
    ev_set_p_->data = (e);             \
    ev_set_p_->udata = (f);            \
  } while (0)

int kqueue();
// Applies the changes in order, then (if nevents > 0) waits at most
// *timeout (nullptr: no limit) for events. A change that fails is reported
// as an EV_ERROR event with the error number in data while there is room,
// else the call fails with that errno. EV_RECEIPT reports every change.
int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout);
