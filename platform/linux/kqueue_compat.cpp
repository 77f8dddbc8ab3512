#include "platform/linux/kqueue_compat.h"

#include <errno.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <climits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

struct KFilter {
  bool present = false;
  bool enabled = false;
  bool oneshot = false;
  void* udata = nullptr;
};

struct KNote {
  KFilter read;
  KFilter write;
};

struct KQueueState {
  std::mutex lock;
  // Guarded by lock.
  std::unordered_map<int, KNote> notes;
};

struct Registry {
  std::mutex lock;
  // Guarded by lock.
  std::unordered_map<int, std::shared_ptr<KQueueState>> queues;
};

Registry& TheRegistry() {
  static Registry r;
  return r;
}

std::shared_ptr<KQueueState> FindQueue(int kq) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.queues.find(kq);
  return it == r.queues.end() ? nullptr : it->second;
}

std::uint32_t InterestMask(const KNote& aNote) {
  std::uint32_t m = 0;
  if (aNote.read.present && aNote.read.enabled) m |= EPOLLIN | EPOLLRDHUP;
  if (aNote.write.present && aNote.write.enabled) m |= EPOLLOUT;
  return m;
}

// Brings the epoll interest of one descriptor in line with its filters.
// A descriptor without an enabled filter leaves the epoll set altogether:
// epoll reports hang-up and error even for an empty mask, and such a
// descriptor would end every wait. REQUIRES: state lock held.
int SyncInterest(int epfd, int fd, const KNote& before, const KNote& after) {
  std::uint32_t was = InterestMask(before), now = InterestMask(after);
  if (was == now) return 0;
  epoll_event ev{};
  ev.events = now;
  ev.data.fd = fd;
  int rc;
  if (now == 0)
    rc = epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  else if (was == 0)
    rc = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
  else
    rc = epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev);
  return rc == 0 ? 0 : errno;
}

// kqueue forgets a descriptor's filters when it is closed; epoll forgets the
// descriptor too, but our table would keep the entry, and a new socket that
// gets the same number would be added to nothing. An entry whose descriptor
// epoll no longer knows (or knows as another file) is such a leftover.
// REQUIRES: state lock held.
bool IsLeftover(int epfd, int fd, const KNote& aNote) {
  std::uint32_t m = InterestMask(aNote);
  if (m == 0) return false;  // not in the epoll set: nothing to compare
  epoll_event ev{};
  ev.events = m;
  ev.data.fd = fd;
  return epoll_ctl(epfd, EPOLL_CTL_MOD, fd, &ev) != 0 && (errno == ENOENT || errno == EBADF);
}

int ApplyChange(int epfd, KQueueState& st, const struct kevent& ch) {
  if (ch.filter != EVFILT_READ && ch.filter != EVFILT_WRITE) return EINVAL;
  if (ch.flags & EV_CLEAR) return EINVAL;
  if (ch.ident > static_cast<std::uintptr_t>(INT_MAX)) return EBADF;
  int fd = static_cast<int>(ch.ident);
  auto it = st.notes.find(fd);
  if (it != st.notes.end() && (ch.flags & EV_ADD) && IsLeftover(epfd, fd, it->second)) {
    st.notes.erase(it);
    it = st.notes.end();
  }
  KNote before = it == st.notes.end() ? KNote{} : it->second;
  KNote after = before;
  KFilter& f = ch.filter == EVFILT_READ ? after.read : after.write;
  if (ch.flags & EV_DELETE) {
    if (!f.present) return ENOENT;
    f = KFilter{};
  } else if (ch.flags & EV_ADD) {
    f.present = true;
    f.enabled = !(ch.flags & EV_DISABLE);
    f.oneshot = (ch.flags & EV_ONESHOT) != 0;
    f.udata = ch.udata;
  } else if (ch.flags & (EV_ENABLE | EV_DISABLE)) {
    if (!f.present) return ENOENT;
    f.enabled = (ch.flags & EV_ENABLE) != 0;
  } else {
    return EINVAL;
  }
  int err = SyncInterest(epfd, fd, before, after);
  if (err != 0 && !(ch.flags & EV_DELETE)) return err;
  // A delete always forgets the filter: the descriptor may already be closed,
  // which took it out of the epoll set anyway.
  if (!after.read.present && !after.write.present)
    st.notes.erase(fd);
  else
    st.notes[fd] = after;
  return 0;
}

}  // namespace

int kqueue() {
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  if (epfd < 0) return -1;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  // The number is free, so a kqueue that had it before has been closed.
  r.queues[epfd] = std::make_shared<KQueueState>();
  return epfd;
}

int kevent(int kq, const struct kevent* changelist, int nchanges, struct kevent* eventlist,
           int nevents, const struct timespec* timeout) {
  std::shared_ptr<KQueueState> st = FindQueue(kq);
  if (!st) {
    errno = EBADF;
    return -1;
  }
  if (nchanges < 0 || nevents < 0 || (nevents > 0 && !eventlist) || (nchanges > 0 && !changelist)) {
    errno = EINVAL;
    return -1;
  }
  if (timeout && (timeout->tv_sec < 0 || timeout->tv_nsec < 0 || timeout->tv_nsec >= 1000000000L)) {
    errno = EINVAL;
    return -1;
  }
  int out = 0;
  {
    std::lock_guard<std::mutex> g(st->lock);
    for (int i = 0; i < nchanges; ++i) {
      const struct kevent& ch = changelist[i];
      int err = ApplyChange(kq, *st, ch);
      if (err == 0 && !(ch.flags & EV_RECEIPT)) continue;
      if (out < nevents) {
        eventlist[out] = ch;
        eventlist[out].flags = EV_ERROR;
        eventlist[out].data = err;
        ++out;
      } else if (err != 0) {
        errno = err;
        return -1;
      }
    }
  }
  if (out > 0 || nevents == 0) return out;

  int ms = -1;
  if (timeout) {
    long long total = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_nsec + 999999) / 1000000;
    ms = total > INT_MAX ? INT_MAX : static_cast<int>(total);
  }
  // One descriptor can yield a read and a write event; undelivered readiness
  // stays level-triggered and shows again on the next call.
  // The waiter's own calls fit the stack buffer, so a wait allocates nothing.
  epoll_event small[64];
  std::vector<epoll_event> large;
  epoll_event* ready = small;
  if (nevents > 64) {
    large.resize(static_cast<size_t>(nevents));
    ready = large.data();
  }
  int n = epoll_wait(kq, ready, nevents, ms);
  if (n < 0) return -1;

  std::lock_guard<std::mutex> g(st->lock);
  for (int i = 0; i < n && out < nevents; ++i) {
    int fd = ready[i].data.fd;
    std::uint32_t e = ready[i].events;
    auto it = st->notes.find(fd);
    if (it == st->notes.end()) continue;  // deleted since the wait returned
    KNote before = it->second;
    KNote after = before;
    bool hangup = (e & (EPOLLHUP | EPOLLERR)) != 0;
    struct Pick { KFilter* f; short filter; bool fired; bool eof; };
    Pick picks[2] = {
        {&after.read, EVFILT_READ, (e & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0,
         hangup || (e & EPOLLRDHUP) != 0},
        {&after.write, EVFILT_WRITE, (e & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0, hangup},
    };
    for (Pick& p : picks) {
      if (out >= nevents) break;
      if (!p.fired || !p.f->present || !p.f->enabled) continue;
      struct kevent& k = eventlist[out++];
      k.ident = static_cast<std::uintptr_t>(fd);
      k.filter = p.filter;
      k.flags = EV_ADD | (p.f->oneshot ? EV_ONESHOT : 0) | (p.eof ? EV_EOF : 0);
      // fflags stays 0: reading SO_ERROR here would clear the socket's
      // pending error, and the owner's next read would see a clean end of
      // file instead of the reset.
      k.fflags = 0;
      k.data = 0;
      k.udata = p.f->udata;
      if (p.filter == EVFILT_READ) {
        int avail = 0;
        if (ioctl(fd, FIONREAD, &avail) == 0) k.data = avail;
      }
      if (p.f->oneshot) *p.f = KFilter{};
    }
    if (before.read.present != after.read.present || before.write.present != after.write.present) {
      SyncInterest(kq, fd, before, after);
      if (!after.read.present && !after.write.present)
        st->notes.erase(it);
      else
        it->second = after;
    }
  }
  return out;
}
