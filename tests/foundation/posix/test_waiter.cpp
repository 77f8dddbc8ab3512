/*
 * Tests the waiter on real descriptors. A hook-recording subclass shows how the base keeps its
 * slots: capacity clamping, running out of slots, and compacting after an unregister. The socket
 * waiter is then checked for its time-out limit, interrupts that act as a level, readiness per
 * wait mode, a TCP peer that half-closes or resets, interrupts and signals from other threads,
 * time-left arithmetic, and a reused descriptor number. SocketPair and TcpPair own their
 * descriptors and close every end not set to -1. HandlerLog records each resource that a wait
 * hands to its handler.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tzq_waiter2_base.h"
#include "foundation/tzq_waiter2_socket.h"
#include "foundation/tzq_waiter_utils.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// Records the platform hooks, so the slot bookkeeping of the base shows.
class THookWaiter : public TWaiter2Base {
 public:
  // The record size is passed to the base constructor and also returned by AllocSize, so the
  // capacity test can check that f_AllocSize comes from the constructor.
  THookWaiter(int aCapacity, int aMaxCapacity = 0)
      : TWaiter2Base(aCapacity, sizeof(TWaiter2Resource) + 8, aMaxCapacity) {}
  void SetWaitMode(PWaiter2Resource, std::uint8_t) override {}
  // Only checks the time-out, so an over-large value raises here too, then reports a time-out
  // without blocking.
  TWaiterResult WaitForHandler(TWaiter2Handler, void*, TTzqTick32 aTimeout) override {
    WaiterCheckTimeout(aTimeout);
    return wr_Timeout;
  }
  void SetInterrupt() override {}
  void Reset() override {}
  // Hook calls in order, each with a descriptor or slot index, compared whole by the unregister
  // test.
  std::vector<std::string> log;
  std::int32_t AllocSizeSeen() const { return f_AllocSize; }

 protected:
  std::int32_t AllocSize() const override { return sizeof(TWaiter2Resource) + 8; }
  void OnRegister(PWaiter2Resource r) override { log.push_back("reg " + std::to_string(r->Socket)); }
  void OnUnregister(std::int32_t i) override { log.push_back("unreg " + std::to_string(i)); }
  void OnMove(std::int32_t i) override { log.push_back("move " + std::to_string(i)); }
  void OnClear(std::int32_t i) override { log.push_back("clear " + std::to_string(i)); }
};

// Copies what() into a std::string so EXPECT_EQ compares text rather than pointers.
std::string What(const std::exception& e) { return e.what(); }

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair() {
    if (a != -1) close(a);
    if (b != -1) close(b);
  }
};

// A connected loopback TCP pair: client is ours, server the peer.
struct TcpPair {
  int client = -1, server = -1;
  // The address has port 0, so bind picks a free loopback port and getsockname reads it back for
  // connect. The connect completes against the listen backlog before accept runs, and the listener
  // is closed once the accepted socket exists.
  TcpPair() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sa);
    EXPECT_EQ(bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(listen(l, 1), 0);
    EXPECT_EQ(getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    server = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(server, 0);
    close(l);
  }
  ~TcpPair() {
    if (client != -1) close(client);
    if (server != -1) close(server);
  }
};

struct HandlerLog {
  std::vector<PWaiter2Resource> seen;
  // ctx must point to the HandlerLog; seen keeps call order.
  static void Call(PWaiter2Resource r, void* ctx) { static_cast<HandlerLog*>(ctx)->seen.push_back(r); }
};

}  // namespace

TEST(WaiterBase, CapacityIsClampedAndRecordSizeComesFromTheConstructor) {
  // A negative wish clamps to 0 and a wish above the maximum clamps to it. Max 0 selects 1000000.
  // IntObjs has capacity + 1 slots and Count is -1 while empty. For example {100, 63} gives
  // capacity 63 and 64 slots.
  struct Case { int wished, max, capacity, maxSeen; } cases[] = {
      {-5, 0, 0, 1000000}, {0, 0, 0, 1000000}, {1, 0, 1, 1000000},
      {100, 63, 63, 63},   {-1, 63, 0, 63},    {2000000, 7, 7, 7},
  };
  for (const auto& c : cases) {
    THookWaiter w(c.wished, c.max);
    EXPECT_EQ(w.Capacity(), c.capacity) << c.wished;
    EXPECT_EQ(w.MaxCapacity(), c.maxSeen);
    EXPECT_EQ(w.Count(), -1);
    EXPECT_EQ(w.IntObjs().size(), static_cast<size_t>(c.capacity) + 1);
    EXPECT_EQ(w.AllocSizeSeen(), static_cast<std::int32_t>(sizeof(TWaiter2Resource) + 8));
  }
  THookWaiter big(2000000);
  EXPECT_EQ(big.Capacity(), 1000000);
}

TEST(WaiterBase, RegisterBeyondCapacityRaisesAndLeavesStateAlone) {
  // The base reserves no slot, so capacity + 1 registrations fit. After the refused one, Count
  // still equals the last used slot, accepted - 1.
  struct Case { int capacity; int accepted; } cases[] = {{0, 1}, {1, 2}, {3, 4}};
  for (const auto& c : cases) {
    THookWaiter w(c.capacity);
    for (int i = 0; i < c.accepted; ++i) ASSERT_NE(w.RegisterResource(nullptr, 10 + i), nullptr);
    try {
      w.RegisterResource(nullptr, 99);
      FAIL() << "capacity " << c.capacity;
    } catch (const EWaiterNoFreeResources& e) {
      EXPECT_EQ(What(e), "No free wait resources");
      EXPECT_EQ(e.Message(), u"No free wait resources");
    }
    EXPECT_EQ(w.Count(), c.accepted - 1);
  }
}

TEST(WaiterBase, UnregisterMovesLaterResourcesDownInOrder) {
  THookWaiter w(3);
  int ctx = 0;
  // With capacity 3 these four fill slots 0 to 3. GetResource counts from slot 1, so
  // GetResource(0) is r1 and GetResource(2) is r3.
  PWaiter2Resource r0 = w.RegisterResource(nullptr, 100);
  PWaiter2Resource r1 = w.RegisterResource(&ctx, 101);
  PWaiter2Resource r2 = w.RegisterResource(nullptr, 102);
  PWaiter2Resource r3 = w.RegisterResource(nullptr, 103);
  EXPECT_EQ(r1->Context, &ctx);
  EXPECT_EQ(r1->InternalIndex, 1);
  EXPECT_EQ(r1->wtr_LastWaiterFlags, 0);
  EXPECT_EQ(r1->wtr_BadMarker, 0);
  EXPECT_EQ(w.GetResource(0), r1);
  EXPECT_EQ(w.GetResource(2), r3);
  EXPECT_EQ(w.GetResource(3), nullptr);
  EXPECT_EQ(w.GetResource(-1), nullptr);
  w.log.clear();
  w.UnregisterResource(r1);
  // Removing slot 1 reports it, moves each later resource down one slot (into 1, then into 2), and
  // clears the old last slot 3.
  EXPECT_EQ(w.log, (std::vector<std::string>{"unreg 1", "move 1", "move 2", "clear 3"}));
  EXPECT_EQ(w.IntObjs()[1], r2);
  EXPECT_EQ(r2->InternalIndex, 1);
  EXPECT_EQ(r3->InternalIndex, 2);
  EXPECT_EQ(w.IntObjs()[3], nullptr);
  EXPECT_EQ(w.Count(), 2);
  w.log.clear();
  // The argument is a slot index. After the compaction r3 sits in slot 2 and is last, so it is
  // removed with no move.
  w.UnregisterResourceByIdx(2);
  EXPECT_EQ(w.log, (std::vector<std::string>{"unreg 2", "clear 2"}));
  // Out-of-range indices and nullptr are ignored: Count stays at 1, with only r0 left.
  w.UnregisterResourceByIdx(7);  // no such slot
  w.UnregisterResource(nullptr);
  EXPECT_EQ(w.Count(), 1);
  EXPECT_EQ(w.IntObjs()[0], r0);
}

TEST(WaiterTimeout, LimitTable) {
  // Every time-out from 0 to 86399999 is accepted, and so is 0xFFFFFFFF. Those from 86400000 to
  // 0xFFFFFFFE raise, and the message gives the value in decimal.
  struct Case { TTzqTick32 timeout; bool raises; const char* text; } cases[] = {
      {0, false, ""},
      {86399999u, false, ""},
      {86400000u, true, "Timeout is too large: 86400000"},
      {0xFFFFFFFEu, true, "Timeout is too large: 4294967294"},
      {0xFFFFFFFFu, false, ""},
  };
  // Capacity 0 leaves only the interrupt slot.
  TWaiter2Socket w(0);
  for (const auto& c : cases) {
    // A pending interrupt ends the accepted long waits at once.
    w.SetInterrupt();
    if (c.raises) {
      try {
        w.WaitFor(c.timeout);
        FAIL() << c.timeout;
      } catch (const EWaiterTooLargeTime& e) {
        EXPECT_EQ(What(e), c.text);
      }
      // The state is unchanged: the interrupt is still pending.
      EXPECT_EQ(w.WaitFor(0), wr_Interrupt);
    } else {
      // Even an unlimited time-out returns at once because the interrupt was set just before.
      EXPECT_EQ(w.WaitFor(c.timeout), wr_Interrupt) << c.timeout;
    }
  }
}

TEST(Waiter, WaitForRefusesRegisteredSocketsUntilUnregistered) {
  SocketPair sp;
  TWaiter2Socket w(1);
  PWaiter2Resource r = w.RegisterResource(nullptr, sp.a);
  // A registered socket makes WaitFor without a handler raise. KyvRaisedText runs the lambda and
  // returns the exception's text.
  EXPECT_EQ(KyvRaisedText<EWaiterTooManyResources>([&] { w.WaitFor(0); }), "Too many resources");
  w.UnregisterResource(r);
  EXPECT_EQ(w.WaitFor(0), wr_Timeout);
}

TEST(Waiter, CapacityLimitsOfTheSocketWaiter) {
  SocketPair sp;
  TWaiter2Socket none(0);
  // Capacity 0 leaves no room past the interrupt slot. With capacity 1, the one resource lands at
  // InternalIndex 1.
  EXPECT_THROW(none.RegisterResource(nullptr, sp.a), EWaiterNoFreeResources);
  TWaiter2Socket one(1);
  EXPECT_EQ(one.Count(), 0);  // slot 0: the interrupt
  PWaiter2Resource r = one.RegisterResource(nullptr, sp.a);
  EXPECT_EQ(r->InternalIndex, 1);
  EXPECT_EQ(one.GetResource(0), r);
  EXPECT_THROW(one.RegisterResource(nullptr, sp.b), EWaiterNoFreeResources);
  TWaiter2Socket neg(-3);
  EXPECT_EQ(neg.Capacity(), 0);
}

TEST(Waiter, InterruptIsALevelNotACount) {
  // However many SetInterrupt calls were made, one wait reports wr_Interrupt and the next ones
  // time out; Reset drops the pending interrupt. 70000 calls must not block once the pipe is full.
  struct Case { int interrupts; bool reset; TWaiterResult first; } cases[] = {
      {0, false, wr_Timeout}, {1, false, wr_Interrupt}, {3, false, wr_Interrupt},
      {70000, false, wr_Interrupt},  // more than the pipe holds
      {1, true, wr_Timeout},   {70000, true, wr_Timeout},
  };
  for (const auto& c : cases) {
    TWaiter2Socket w(0);
    for (int i = 0; i < c.interrupts; ++i) w.SetInterrupt();
    if (c.reset) w.Reset();
    EXPECT_EQ(w.WaitFor(0), c.first) << c.interrupts;
    EXPECT_EQ(w.WaitFor(0), wr_Timeout) << c.interrupts;
    // A waiting time-out, not just a poll, confirms that nothing of the pipe's content was left
    // behind.
    EXPECT_EQ(w.WaitFor(20), wr_Timeout) << c.interrupts;
  }
}

TEST(Waiter, ReadableSocketCallsHandlerWithResourceAndContext) {
  SocketPair sp;
  TWaiter2Socket w(1);
  int ctx = 0;
  PWaiter2Resource r = w.RegisterResource(&ctx, sp.a);
  HandlerLog log;
  // Registered without a wait mode: neither data nor a peer's close wakes it.
  ASSERT_EQ(write(sp.b, "x", 1), 1);
  EXPECT_EQ(w.WaitForHandler(HandlerLog::Call, &log, 50), wr_Timeout);
  w.SetWaitMode(r, WAITER_FLAG_READ);
  // Once READ is set, the unread byte ends the wait. The handler receives the registered record,
  // with its context intact.
  EXPECT_EQ(w.WaitForHandler(HandlerLog::Call, &log, 1000), wr_Descriptor);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0], r);
  EXPECT_EQ(log.seen[0]->Context, &ctx);
  // The mode stays after a wait; the data is still unread.
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 1000), wr_Descriptor);
  char c;
  ASSERT_EQ(read(sp.a, &c, 1), 1);
  // With the one byte read, the socket is no longer readable, so the short wait times out.
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 30), wr_Timeout);
}

TEST(Waiter, InterruptAndReadableSocketTogether) {
  SocketPair sp;
  TWaiter2Socket w(1);
  PWaiter2Resource r = w.RegisterResource(nullptr, sp.a);
  w.SetWaitMode(r, WAITER_FLAG_READ);
  ASSERT_EQ(write(sp.b, "x", 1), 1);
  w.SetInterrupt();
  HandlerLog log;
  // The handler still runs for the readable socket, but the result reports the interrupt. The next
  // wait reports the descriptor because the interrupt is used up and the data remains.
  EXPECT_EQ(w.WaitForHandler(HandlerLog::Call, &log, 1000), wr_Interrupt);
  ASSERT_EQ(log.seen.size(), 1u);
  EXPECT_EQ(log.seen[0], r);
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 1000), wr_Descriptor);
}

TEST(Waiter, PeerCloseTable) {
  // What a wait sees of a TCP peer that half-closes or resets, per wait mode.
  enum Peer { HalfClose, ResetPeer };
  // readResult and readErrno are what a non-blocking recv gives afterwards: 0 at end of stream
  // after a half-close, and -1 with ECONNRESET after a reset.
  struct Case { Peer peer; std::uint8_t mode; TWaiterResult result; int readResult; int readErrno; } cases[] = {
      {HalfClose, WAITER_FLAG_READ, wr_Descriptor, 0, 0},
      {HalfClose, 0, wr_Timeout, 0, 0},
      {ResetPeer, WAITER_FLAG_READ, wr_Descriptor, -1, ECONNRESET},
      {ResetPeer, WAITER_FLAG_WRITE, wr_Descriptor, -1, ECONNRESET},
      // No mode: a reset socket must not end (or spin) the wait.
      {ResetPeer, 0, wr_Timeout, -1, ECONNRESET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.peer) + "/" + std::to_string(c.mode));
    TcpPair tp;
    TWaiter2Socket w(1);
    PWaiter2Resource r = w.RegisterResource(nullptr, tp.client);
    if (c.mode) w.SetWaitMode(r, c.mode);
    if (c.peer == HalfClose) {
      ASSERT_EQ(shutdown(tp.server, SHUT_WR), 0);
    } else {
      // A zero linger time makes close reset the connection instead of a graceful close. Setting
      // server to -1 keeps the destructor from closing it twice.
      linger lg{1, 0};
      ASSERT_EQ(setsockopt(tp.server, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
      close(tp.server);
      tp.server = -1;
    }
    // Each case waits twice to show the state is reported again on every wait. Cases expected to
    // time out use short waits; the others allow 2000 ms before failing.
    EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, c.result == wr_Timeout ? 100 : 2000), c.result);
    EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, c.result == wr_Timeout ? 50 : 2000), c.result);
    char buf[4];
    // Cleared so that a successful recv leaves 0 for the errno check.
    errno = 0;
    EXPECT_EQ(recv(tp.client, buf, sizeof(buf), MSG_DONTWAIT), c.readResult);
    EXPECT_EQ(errno, c.readErrno);
    w.UnregisterResource(r);
  }
}

TEST(Waiter, InterruptPipeIsCloseOnExecAndNonBlocking) {
  TWaiter2Socket w(0);
  // The socket waiter puts the pipe's read end in slot 0, ahead of all registered resources.
  int fd = w.IntObjs()[0]->Socket;  // slot 0: the pipe's read end
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
}

namespace {
// Counts SIGUSR2 deliveries to the waiting thread.
std::atomic<int> gSignals{0};
void CountingSignal(int) { gSignals.fetch_add(1); }
}  // namespace

TEST(WaiterThreaded, InterruptFromAnotherThreadEndsAnUnlimitedWait) {
  TWaiter2Socket w(0);
  std::thread t([&] {
    // The delay lets the main thread be blocked in the unlimited wait before the interrupt
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    w.SetInterrupt();
  });
  EXPECT_EQ(w.WaitFor(WAITER_INFINITE), wr_Interrupt);
  t.join();
  // The interrupt was consumed by the wait it ended.
  EXPECT_EQ(w.WaitFor(0), wr_Timeout);
}

TEST(WaiterThreaded, StormOfInterruptsIsNeverLost) {
  SocketPair sp;
  TWaiter2Socket w(1);
  // The socket gets no data, so only interrupts can end these waits; the 5000 ms limit turns a
  // lost interrupt into a failure.
  PWaiter2Resource r = w.RegisterResource(nullptr, sp.a);
  w.SetWaitMode(r, WAITER_FLAG_READ);
  std::atomic<int> requests{0};
  std::atomic<bool> done{false};
  std::thread t([&] {
    for (int i = 0; i < 70000; ++i) {
      requests.fetch_add(1);
      w.SetInterrupt();
    }
    done = true;
    w.SetInterrupt();
  });
  int interrupts = 0;
  int handled = 0;
  // Every request is followed by an interrupt, so the owner always sees it.
  while (!(done && handled == requests.load())) {
    TWaiterResult res = w.WaitForHandler(nullptr, nullptr, 5000);
    ASSERT_EQ(res, wr_Interrupt);
    ++interrupts;
    // Read after waking, so a request counted before this load is handled. A later one brings its
    // own interrupt.
    handled = requests.load();
  }
  t.join();
  EXPECT_EQ(handled, 70000);
  EXPECT_GE(interrupts, 1);
  // The owner may have left on an earlier interrupt while the sender's last
  // one was still on its way: at most that one is left, then nothing.
  TWaiterResult last = w.WaitForHandler(nullptr, nullptr, 0);
  if (last == wr_Interrupt) last = w.WaitForHandler(nullptr, nullptr, 0);
  EXPECT_EQ(last, wr_Timeout);
}

// A handled signal every 20 ms: the wait goes on with what is left of its
// time-out, so it ends near 130 ms. Restarting with the full time-out each
// time, it would last as long as the signals (2 s here).
TEST(WaiterThreaded, SignalRestartsTheWaitWithWhatIsLeft) {
  struct sigaction sa{}, old{};
  sa.sa_handler = CountingSignal;
  sigemptyset(&sa.sa_mask);
  // Handler, mask and flags are set explicitly. The old action is kept for restoring afterwards.
  sa.sa_flags = 0;  // no SA_RESTART: the wait sees EINTR
  ASSERT_EQ(sigaction(SIGUSR2, &sa, &old), 0);
  TWaiter2Socket w(0);
  // pthread_kill targets this thread, which runs the wait, so the wait itself is interrupted.
  pthread_t self = pthread_self();
  std::atomic<bool> stop{false};
  gSignals.store(0);
  const auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    // The two-second cap ends the signals even if the wait never returns.
    while (!stop && std::chrono::steady_clock::now() - start < std::chrono::seconds(2)) {
      pthread_kill(self, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  TWaiterResult res = w.WaitFor(130);
  const auto elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::steady_clock::now() - start).count();
  stop = true;
  t.join();
  sigaction(SIGUSR2, &old, nullptr);
  EXPECT_EQ(res, wr_Timeout);
  EXPECT_GE(gSignals.load(), 3);  // the wait really was interrupted
  // One millisecond of slack for the tick resolution.
  EXPECT_GE(elapsedMs, 129);
  EXPECT_LT(elapsedMs, 1500) << "the signals kept the wait going";
}

TEST(WaiterTimeout, TimeLeftNeverWraps) {
  // Elapsed is now - start in wrapping 32-bit arithmetic. What is left is the time-out minus that,
  // or 0 once elapsed reaches the time-out. An unlimited time-out is returned unchanged whatever
  // now is. For example, start 0xFFFFFFF0 and now 0x10 give elapsed 32 and 100 - 32 = 68 left; now
  // 0x60 gives elapsed 112 and 0.
  struct Case { TTzqTick32 start, timeout, now, left; } cases[] = {
      {1000, 130, 1000, 130},
      {1000, 130, 1100, 30},
      {1000, 130, 1130, 0},
      {1000, 130, 1131, 0},  // 1 ms late: nothing left, not 0xFFFFFFFF
      {1000, 130, 1000 + 0x7FFFFFFFu, 0},
      {0xFFFFFFF0u, 100, 0x10, 68},  // the tick count wrapped meanwhile
      {0xFFFFFFF0u, 100, 0x60, 0},
      {1000, 0, 1000, 0},
      {1000, WAITER_INFINITE, 5000, WAITER_INFINITE},
      {1000, WAITER_INFINITE, 999, WAITER_INFINITE},
  };
  for (const auto& c : cases)
    EXPECT_EQ(WaiterTimeLeft(c.start, c.timeout, c.now), c.left) << c.start << " " << c.timeout << " " << c.now;
}

// A socket closed while still registered, then a new socket with the same
// descriptor number registered in its place: the new one is watched.
TEST(Waiter, ReusedDescriptorNumberIsWatched) {
  // Capacity 2 because the old record stays registered beside the fresh one.
  TWaiter2Socket w(2);
  auto* first = new SocketPair;
  PWaiter2Resource old = w.RegisterResource(nullptr, first->a);
  w.SetWaitMode(old, WAITER_FLAG_READ | WAITER_FLAG_WRITE);
  const int number = first->a;
  delete first;  // closes both ends without unregistering
  SocketPair next;
  if (next.a != number) {
    // If the new socket got another number, dup2 moves it onto the freed one and the extra
    // descriptor is closed, so both records name the same number.
    ASSERT_EQ(dup2(next.a, number), number);
    close(next.a);
    next.a = number;
  }
  PWaiter2Resource fresh = w.RegisterResource(nullptr, number);
  w.SetWaitMode(fresh, WAITER_FLAG_READ);
  // The written byte makes the new socket readable; the fresh record asked only for READ.
  ASSERT_EQ(write(next.b, "x", 1), 1);
  HandlerLog log;
  EXPECT_EQ(w.WaitForHandler(HandlerLog::Call, &log, 1000), wr_Descriptor);
  // Only the new socket's read filter: the old write filter went with the close.
  EXPECT_EQ(log.seen, std::vector<PWaiter2Resource>{fresh});
}
