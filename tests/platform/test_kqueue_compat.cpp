/*
 * On Linux, checks the kqueue compatibility layer against kqueue's documented behaviour, using a
 * connected AF_UNIX socket pair as the watched descriptor. The tests cover event delivery, the
 * errors that come back from changes, filter flags and end-of-file reporting. They also cover a
 * descriptor that is closed and its number reused, timeouts, and use from several threads.
 * EpollMembers reads the kernel's view of the epoll set behind the queue, so a test can tell
 * whether a filter has really been taken out of the set.
 */
#include <gtest/gtest.h>

#ifdef __linux__
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/linux/kqueue_compat.h"

namespace {

// Socket a is the watched end and b is its peer, written or closed to make a ready. The destructor
// closes only ends that are not -1, so a test that closes one itself must set it to -1.
struct Fixture {
  int kq = kqueue();
  int a = -1, b = -1;
  Fixture() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~Fixture() {
    if (a != -1) close(a);
    if (b != -1) close(b);
    close(kq);
  }
  // Passes one change with no event list, so any failure comes back as -1 with errno set instead
  // of as an EV_ERROR event.
  int Change(int fd, short filter, unsigned short flags, void* udata = nullptr) {
    struct kevent ch;
    EV_SET(&ch, static_cast<std::uintptr_t>(fd), filter, flags, 0, 0, udata);
    return kevent(kq, &ch, 1, nullptr, 0, nullptr);
  }
  int Poll(struct kevent* out, int n, long ms = 0) {
    // Converts milliseconds to a timespec: 1000 gives {1, 0} and 120 gives {0, 120000000}. The
    // default of 0 returns at once.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    return kevent(kq, nullptr, 0, out, n, &ts);
  }
};

// Descriptors in the epoll set behind a kqueue, as the kernel shows them.
int EpollMembers(int kq) {
  // The kernel's fdinfo for an epoll descriptor has one "tfd:" line per watched descriptor.
  // Counting those lines shows whether two filters share one entry and whether a delete removed
  // it.
  std::ifstream f("/proc/self/fdinfo/" + std::to_string(kq));
  std::string line;
  int n = 0;
  while (std::getline(f, line)) n += line.rfind("tfd:", 0) == 0;
  return n;
}

}  // namespace

TEST(KqueueCompat, DescriptorIsCloseOnExec) {
  Fixture f;
  ASSERT_GE(f.kq, 0);
  EXPECT_TRUE(fcntl(f.kq, F_GETFD) & FD_CLOEXEC);
}

TEST(KqueueCompat, ReadAndWriteFiltersReportTheirOwnUserData) {
  Fixture f;
  int rtag = 0, wtag = 0;
  struct kevent ev[4];
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ADD, &rtag), 0);
  EXPECT_EQ(f.Poll(ev, 4), 0);  // nothing to read yet
  ASSERT_EQ(write(f.b, "abc", 3), 3);
  ASSERT_EQ(f.Poll(ev, 4), 1);
  EXPECT_EQ(ev[0].ident, static_cast<std::uintptr_t>(f.a));
  EXPECT_EQ(ev[0].filter, EVFILT_READ);
  EXPECT_EQ(ev[0].udata, &rtag);
  // The read filter's data field reports the 3 unread bytes waiting in the socket.
  EXPECT_EQ(ev[0].data, 3);
  EXPECT_FALSE(ev[0].flags & EV_EOF);
  // Level-triggered: still there while unread.
  EXPECT_EQ(f.Poll(ev, 4), 1);
  ASSERT_EQ(f.Change(f.a, EVFILT_WRITE, EV_ADD, &wtag), 0);
  // Both filters on one descriptor come back as separate events, read first, each with its own
  // user data.
  ASSERT_EQ(f.Poll(ev, 4), 2);
  EXPECT_EQ(ev[0].filter, EVFILT_READ);
  EXPECT_EQ(ev[1].filter, EVFILT_WRITE);
  EXPECT_EQ(ev[1].udata, &wtag);
  // A short event list takes what fits; the rest shows next time.
  EXPECT_EQ(f.Poll(ev, 1), 1);
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_DELETE), 0);
  ASSERT_EQ(f.Poll(ev, 4), 1);
  EXPECT_EQ(ev[0].filter, EVFILT_WRITE);
  // The write filter still needs the descriptor, so it stays in the set. Only the last delete
  // removes the entry.
  EXPECT_EQ(EpollMembers(f.kq), 1);
  ASSERT_EQ(f.Change(f.a, EVFILT_WRITE, EV_DELETE), 0);
  EXPECT_EQ(f.Poll(ev, 4), 0);
  EXPECT_EQ(EpollMembers(f.kq), 0);
}

TEST(KqueueCompat, ChangeErrorsTable) {
  Fixture f;
  struct Case { int fd; short filter; unsigned short flags; int err; } cases[] = {
      {f.a, EVFILT_READ, EV_DELETE, ENOENT},
      {f.a, EVFILT_WRITE, EV_ENABLE, ENOENT},
      {f.a, EVFILT_READ, EV_ADD | EV_CLEAR, EINVAL},
      {f.a, 5, EV_ADD, EINVAL},
      {f.a, EVFILT_READ, 0, EINVAL},
      {12345, EVFILT_READ, EV_ADD, EBADF},
  };
  for (const auto& c : cases) {
    errno = 0;
    // Each row is a change that is refused: deleting or enabling a filter that was never added
    // gives ENOENT, and EV_CLEAR, an unknown filter or an empty set of flags gives EINVAL. A
    // descriptor number that is not open gives EBADF.
    EXPECT_EQ(f.Change(c.fd, c.filter, c.flags), -1) << c.flags;
    EXPECT_EQ(errno, c.err) << c.flags;
    // With room in the event list the error comes back as an EV_ERROR event.
    struct kevent ch, out[2];
    EV_SET(&ch, static_cast<std::uintptr_t>(c.fd), c.filter, c.flags, 0, 0, nullptr);
    timespec zero{0, 0};
    // With room in the event list the same change returns 1 instead of -1. The error is reported
    // as an EV_ERROR event whose data holds the errno.
    ASSERT_EQ(kevent(f.kq, &ch, 1, out, 2, &zero), 1);
    EXPECT_TRUE(out[0].flags & EV_ERROR);
    EXPECT_EQ(out[0].data, c.err);
  }
  // None of the failed changes may leave an entry in the epoll set.
  EXPECT_EQ(EpollMembers(f.kq), 0);
  errno = 0;
  EXPECT_EQ(kevent(-1, nullptr, 0, nullptr, 0, nullptr), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(KqueueCompat, DisableEnableAndOneShot) {
  Fixture f;
  struct kevent ev[2];
  ASSERT_EQ(write(f.b, "x", 1), 1);
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ADD | EV_DISABLE), 0);
  EXPECT_EQ(f.Poll(ev, 2), 0);
  // A filter added as disabled is kept out of the epoll set even though data is waiting, so the
  // set stays empty until EV_ENABLE.
  EXPECT_EQ(EpollMembers(f.kq), 0);
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ENABLE), 0);
  EXPECT_EQ(f.Poll(ev, 2), 1);
  // An EV_ADD on an existing filter changes it to one-shot. After one delivery the filter is gone,
  // so the later delete fails with ENOENT.
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ADD | EV_ONESHOT), 0);
  ASSERT_EQ(f.Poll(ev, 2), 1);
  EXPECT_TRUE(ev[0].flags & EV_ONESHOT);
  EXPECT_EQ(f.Poll(ev, 2), 0);  // gone after one delivery
  EXPECT_EQ(EpollMembers(f.kq), 0);
  errno = 0;
  EXPECT_EQ(f.Change(f.a, EVFILT_READ, EV_DELETE), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(KqueueCompat, EndOfFileFlagTable) {
  // A half-close by the peer: read filter flags EOF; write stays plain.
  // A full close: both filters flag EOF.
  struct Case { bool fullClose; short filter; bool eof; } cases[] = {
      {false, EVFILT_READ, true}, {false, EVFILT_WRITE, false},
      {true, EVFILT_READ, true},  {true, EVFILT_WRITE, true},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_EQ(f.Change(f.a, c.filter, EV_ADD), 0);
    if (c.fullClose) {
      close(f.b);
      f.b = -1;
    } else {
      ASSERT_EQ(shutdown(f.b, SHUT_WR), 0);
    }
    struct kevent ev[2];
    // The one-second wait gives the shutdown or close time to be seen. In every case exactly one
    // event must arrive, from the one filter added.
    ASSERT_EQ(f.Poll(ev, 2, 1000), 1);
    EXPECT_EQ(ev[0].filter, c.filter);
    EXPECT_EQ((ev[0].flags & EV_EOF) != 0, c.eof) << c.fullClose << " " << c.filter;
  }
}

TEST(KqueueCompat, HungUpDescriptorWithoutFiltersStaysQuiet) {
  Fixture f;
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ADD), 0);
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_DISABLE), 0);
  close(f.b);
  f.b = -1;
  struct kevent ev[2];
  // Because the disabled filter is kept out of the epoll set, the peer's hang-up cannot wake the
  // wait and raise an event with no filter behind it.
  EXPECT_EQ(f.Poll(ev, 2, 50), 0);
}

// Closing a registered descriptor ends its filters, as in kqueue: a new
// socket given the same number and added afresh is watched, with its own
// filters only.
TEST(KqueueCompat, DescriptorClosedWhileRegisteredStartsAfreshWhenAddedAgain) {
  Fixture f;
  int oldRead = 0, oldWrite = 0, fresh = 0;
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ADD, &oldRead), 0);
  ASSERT_EQ(f.Change(f.a, EVFILT_WRITE, EV_ADD, &oldWrite), 0);
  const int number = f.a;
  close(f.a);
  close(f.b);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  if (sv[0] != number) {
    // The new socket is moved onto the old number so that the layer sees the same number for a
    // different file.
    ASSERT_EQ(dup2(sv[0], number), number);
    close(sv[0]);
  }
  f.a = number;
  f.b = sv[1];
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ADD, &fresh), 0);
  ASSERT_EQ(write(f.b, "x", 1), 1);
  struct kevent ev[4];
  ASSERT_EQ(f.Poll(ev, 4, 1000), 1);
  EXPECT_EQ(ev[0].filter, EVFILT_READ);
  // Only the fresh user data shows up. No event is left from the old read or write filters on that
  // number.
  EXPECT_EQ(ev[0].udata, &fresh);
  EXPECT_EQ(EpollMembers(f.kq), 1);
  // A number that is closed and not reused cannot be added.
  int sv2[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv2), 0);
  ASSERT_EQ(f.Change(sv2[0], EVFILT_READ, EV_ADD), 0);
  close(sv2[0]);
  close(sv2[1]);
  errno = 0;
  // The number was registered before its close, but once it is closed and not reused, adding it
  // again is refused with EBADF. The member count stays 1, so no entry is left for it.
  EXPECT_EQ(f.Change(sv2[0], EVFILT_READ, EV_ADD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(EpollMembers(f.kq), 1);
}

TEST(KqueueCompat, TimeoutAndNoLimit) {
  Fixture f;
  struct kevent ev[1];
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(f.Poll(ev, 1, 120), 0);
  // The check allows 10 ms of slack under the 120 ms timeout for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(110));
  // A tv_nsec of one full second is outside the valid range, so the call is refused with EINVAL
  // instead of waiting.
  timespec bad{0, 1000000000L};
  errno = 0;
  EXPECT_EQ(kevent(f.kq, nullptr, 0, ev, 1, &bad), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(KqueueCompatThreaded, WriteFromAnotherThreadEndsAnUnlimitedWait) {
  Fixture f;
  ASSERT_EQ(f.Change(f.a, EVFILT_READ, EV_ADD), 0);
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(write(f.b, "A", 1), 1);
  });
  struct kevent ev[2];
  // A null timeout waits with no limit. It must end when the other thread's write makes a
  // readable, after about 30 ms.
  EXPECT_EQ(kevent(f.kq, nullptr, 0, ev, 2, nullptr), 1);
  t.join();
}

TEST(KqueueCompatThreaded, QueuesOnSeveralThreads) {
  // Each thread owns a kqueue and changes filters while the others wait.
  std::thread ts[4];
  for (auto& t : ts) {
    t = std::thread([] {
      for (int i = 0; i < 200; ++i) {
        Fixture f;
        struct kevent ev[2];
        // A fresh socket can be written at once, so each poll returns the write event straight
        // away. Over 200 rounds on each of 4 threads, queues on different threads must not disturb
        // each other.
        EXPECT_EQ(f.Change(f.a, EVFILT_WRITE, EV_ADD), 0);
        EXPECT_EQ(f.Poll(ev, 2), 1);
        EXPECT_EQ(f.Change(f.a, EVFILT_WRITE, EV_DELETE), 0);
      }
    });
  }
  for (auto& t : ts) t.join();
}
#endif
