// The Windows waiter with real loopback sockets: socket event objects, the
// interrupt event, the 63-socket limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/kyv_test_raises.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_waiter2_socket.h"
#include "foundation/tzq_waiter_utils.h"
#include "tests/support/kyv_test_socket.h"

namespace {

// A connected loopback pair: Client is the side the waiter watches.
struct TcpPair {
  // Both start at -1 so the destructor closes only the sockets that exist, and a test that closes
  // one itself sets it back to -1 to avoid a second close.
  int Client = -1;
  int Server = -1;
  // sa is zeroed, so the bind asks for port 0 and the system picks a free loopback port;
  // getsockname reads that port back into sa for connect. The accept yields the server end, and
  // the listener is closed because its backlog of 1 has served its only connection.
  TcpPair() {
    int l = KyvSocket(AF_INET);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    EXPECT_EQ(::listen(l, 1), 0);
    kyv_socklen_t len = sizeof(sa);
    EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len), 0);
    Client = KyvSocket(AF_INET);
    EXPECT_EQ(::connect(Client, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
    Server = KyvAccept(l);
    KyvCloseSocket(l);
  }
  ~TcpPair() {
    if (Client != -1) KyvCloseSocket(Client);
    if (Server != -1) KyvCloseSocket(Server);
  }
  // Sends from Server, so the bytes arrive on Client, the side registered with the waiter.
  void Send(const char* aText) { EXPECT_GT(KyvSend(Server, aText, std::strlen(aText)), 0); }
};


// aContext must point to a std::vector<PWaiter2Resource> owned by the test; each call appends the
// resource reported ready, so a test can count the calls and check which sockets fired.
void Handler(PWaiter2Resource aResource, void* aContext) {
  static_cast<std::vector<PWaiter2Resource>*>(aContext)->push_back(aResource);
}

}  // namespace

// The wished capacity is clamped into 0..63: for example, 100 gives 63, 5 stays 5, and -1 gives 0.
// MaxCapacity stays 63 in every case.
TEST(WaiterWin, CapacityIsAtMost63Sockets) {
  struct Case {
    int Wished, Capacity;
  } cases[] = {{100, 63}, {63, 63}, {5, 5}, {0, 0}, {-1, 0}};
  for (const Case& c : cases) {
    TWaiter2Socket w(c.Wished);
    EXPECT_EQ(w.Capacity(), c.Capacity) << c.Wished;
    EXPECT_EQ(w.MaxCapacity(), 63);
    // Slot 0 is the interrupt.
    EXPECT_EQ(w.Count(), 0);
  }
  TWaiter2Socket none(0);
  EXPECT_EQ(KyvRaisedText([&] { none.RegisterResource(nullptr, 1); }), "No free wait resources");
  // A full waiter of 63 sockets still waits on all 64 objects.
  TWaiter2Socket full(63);
  // The 63 pairs fill every socket slot, so the next registration must throw.
  std::vector<TcpPair> pairs(63);
  for (TcpPair& p : pairs) full.SetWaitMode(full.RegisterResource(nullptr, p.Client), WAITER_FLAG_READ);
  EXPECT_EQ(KyvRaisedText([&] { full.RegisterResource(nullptr, pairs[0].Client); }), "No free wait resources");
  pairs[62].Send("x");
  std::vector<PWaiter2Resource> ready;
  EXPECT_EQ(full.WaitForHandler(Handler, &ready, 2000), wr_Descriptor);
  ASSERT_EQ(ready.size(), 1u);
  // Sockets sit at indexes 1 to 63 because slot 0 holds the interrupt, so the 63rd registered
  // socket reports index 63.
  EXPECT_EQ(ready[0]->InternalIndex, 63);
}

TEST(WaiterWin, InterruptIsALevelAndTimeOutsHaveALimit) {
  TWaiter2Socket w(0);
  // Three sets leave a single pending interrupt, not three: one wait consumes it and the next wait
  // times out. Reset also drops a pending interrupt.
  w.SetInterrupt();
  w.SetInterrupt();
  w.SetInterrupt();
  EXPECT_EQ(w.WaitFor(0), wr_Interrupt);
  EXPECT_EQ(w.WaitFor(0), wr_Timeout);
  w.SetInterrupt();
  w.Reset();
  EXPECT_EQ(w.WaitFor(20), wr_Timeout);

  // 86400000 is refused and 86399999 is accepted, so the limit lies between them. WAITER_INFINITE
  // is accepted even though it is not below that limit.
  EXPECT_EQ(KyvRaisedText([&] { w.WaitFor(86400000u); }), "Timeout is too large: 86400000");
  w.SetInterrupt();
  EXPECT_EQ(w.WaitFor(86399999u), wr_Interrupt);
  w.SetInterrupt();
  EXPECT_EQ(w.WaitFor(WAITER_INFINITE), wr_Interrupt);

  auto start = std::chrono::steady_clock::now();
  // Only 70 of the 100 ms are demanded, which allows for the coarse steps of the system tick.
  EXPECT_EQ(w.WaitFor(100), wr_Timeout);
  // The system's tick moves in steps of up to about 16 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(70));
}

TEST(WaiterWin, WaitForRefusesRegisteredSocketsUntilUnregistered) {
  TcpPair p;
  TWaiter2Socket w(1);
  PWaiter2Resource r = w.RegisterResource(nullptr, p.Client);
  // WaitFor, which takes no handler, refuses to run while any socket is registered. With a
  // capacity of 1, a second registration of the same socket also fails.
  EXPECT_EQ(KyvRaisedText([&] { w.WaitFor(0); }), "Too many resources");
  EXPECT_EQ(KyvRaisedText([&] { w.RegisterResource(nullptr, p.Client); }), "No free wait resources");
  w.UnregisterResource(r);
  EXPECT_EQ(w.WaitFor(0), wr_Timeout);
}

TEST(WaiterWin, ReadableSocketCallsTheHandler) {
  TcpPair p;
  TWaiter2Socket w(1);
  int context = 0;
  PWaiter2Resource r = w.RegisterResource(&context, p.Client);
  // Registered without a wait mode: data does not end a wait.
  p.Send("abc");
  // The data is already present, but the resource has no wait mode yet, so this 50 ms wait can
  // only time out.
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 50), wr_Timeout);
  w.SetWaitMode(r, WAITER_FLAG_READ);
  std::vector<PWaiter2Resource> ready;
  EXPECT_EQ(w.WaitForHandler(Handler, &ready, 2000), wr_Descriptor);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], r);
  EXPECT_EQ(r->Context, &context);
  EXPECT_EQ(r->wtr_LastWaiterFlags, WAITER_FLAG_READ);
  // The events were taken: until the data is read, no new one comes.
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 50), wr_Timeout);
  char buf[8];
  // Only 2 of the 3 bytes are read, so data remains and the next wait is ended by the re-armed
  // event.
  EXPECT_EQ(KyvRecv(p.Client, buf, 2), 2);
  // Reading part of the data re-arms the readable event.
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 2000), wr_Descriptor);
}

TEST(WaiterWin, PendingInterruptWinsOverAReadySocket) {
  TcpPair p;
  TWaiter2Socket w(1);
  PWaiter2Resource r = w.RegisterResource(nullptr, p.Client);
  w.SetWaitMode(r, WAITER_FLAG_READ);
  p.Send("x");
  // The 50 ms pause lets the byte arrive before the interrupt is set, so both are pending. The
  // interrupt is reported first, and the socket's readiness survives for the second wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  w.SetInterrupt();
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 1000), wr_Interrupt);
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 1000), wr_Descriptor);
}

TEST(WaiterWin, WritableAndPeerCloseEndTheWait) {
  {
    TcpPair p;
    TWaiter2Socket w(1);
    PWaiter2Resource r = w.RegisterResource(nullptr, p.Client);
    w.SetWaitMode(r, WAITER_FLAG_WRITE);
    // A freshly connected socket can send at once, so write mode ends the wait without any
    // traffic.
    EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 2000), wr_Descriptor);
  }
  // A peer's close ends a wait whatever mode was set.
  for (std::uint8_t mode : {WAITER_FLAG_READ, WAITER_FLAG_ACCEPT}) {
    TcpPair p;
    TWaiter2Socket w(1);
    PWaiter2Resource r = w.RegisterResource(nullptr, p.Client);
    w.SetWaitMode(r, mode);
    // Nothing has been sent, so only the peer's close, made next, can end the following wait.
    EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 50), wr_Timeout);
    KyvCloseSocket(p.Server);
    p.Server = -1;
    EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, 2000), wr_Descriptor) << int(mode);
  }
}

TEST(WaiterWin, UnregisteringMovesLaterSocketsAndTheirEvents) {
  TcpPair a, b;
  TWaiter2Socket w(2);
  PWaiter2Resource ra = w.RegisterResource(nullptr, a.Client);
  PWaiter2Resource rb = w.RegisterResource(nullptr, b.Client);
  w.SetWaitMode(ra, WAITER_FLAG_READ);
  w.SetWaitMode(rb, WAITER_FLAG_READ);
  EXPECT_EQ(rb->InternalIndex, 2);
  w.UnregisterResource(ra);
  // Unregistering compacts the slots: rb moves from index 2 to 1, and GetResource(0) counts
  // sockets from zero, so it now returns rb.
  EXPECT_EQ(rb->InternalIndex, 1);
  EXPECT_EQ(w.GetResource(0), rb);
  EXPECT_EQ(w.Count(), 1);
  // b's event object moved with it.
  b.Send("y");
  std::vector<PWaiter2Resource> ready;
  EXPECT_EQ(w.WaitForHandler(Handler, &ready, 2000), wr_Descriptor);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], rb);
  // A socket registered again gets a fresh slot and event.
  PWaiter2Resource ra2 = w.RegisterResource(nullptr, a.Client);
  w.SetWaitMode(ra2, WAITER_FLAG_READ);
  a.Send("z");
  char buf[8];
  // Reads out b's byte so b has nothing left to report and a's socket is the only one ready.
  KyvRecv(b.Client, buf, sizeof buf);
  ready.clear();
  EXPECT_EQ(w.WaitForHandler(Handler, &ready, 2000), wr_Descriptor);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0], ra2);
}

TEST(WaiterWinThreaded, InterruptFromAnotherThreadEndsAnUnlimitedWait) {
  TcpPair p;
  TWaiter2Socket w(1);
  w.SetWaitMode(w.RegisterResource(nullptr, p.Client), WAITER_FLAG_READ);
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    w.SetInterrupt();
  });
  // The wait has no limit and no data arrives, so only the other thread's interrupt after 100 ms
  // can return it.
  EXPECT_EQ(w.WaitForHandler(nullptr, nullptr, WAITER_INFINITE), wr_Interrupt);
  other.join();
}

TEST(WaiterWinThreaded, EveryInterruptWakesTheWaiter) {
  // Ping-pong: each interrupt from the other thread must end one wait.
  TWaiter2Socket w(0);
  TWaiter2Socket back(0);
  constexpr int kRounds = 500;
  // Each side waits at most 5000 ms, so a lost interrupt ends the loop with a short woken count
  // instead of hanging. The other thread stops as soon as back times out.
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      w.SetInterrupt();
      if (back.WaitFor(5000) != wr_Interrupt) return;
    }
  });
  int woken = 0;
  for (int i = 0; i < kRounds; ++i) {
    if (w.WaitFor(5000) != wr_Interrupt) break;
    ++woken;
    back.SetInterrupt();
  }
  other.join();
  EXPECT_EQ(woken, kRounds);
}
