#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "foundation/posix/tzq_waiter2_bsd.h"

namespace {

// Opens the protected state to the tests.
class TProbeWaiter : public TWaiter2Bsd {
 public:
  using TWaiter2Bsd::TWaiter2Bsd;
  size_t EventRoom() const { return f_Events.size(); }
  int KQueue() const { return f_KQueue; }
  int PipeRead() const { return f_PipeRead; }
  int PipeWrite() const { return f_PipeWrite; }
};

TWaiter2BsdResource* Ext(PWaiter2Resource r) { return reinterpret_cast<TWaiter2BsdResource*>(r); }

struct SocketPair {
  int a = -1, b = -1;
  SocketPair() {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    a = sv[0];
    b = sv[1];
  }
  ~SocketPair() {
    close(a);
    close(b);
  }
};

int Counting(std::vector<PWaiter2Resource>& seen) { return static_cast<int>(seen.size()); }
void Collect(PWaiter2Resource r, void* ctx) { static_cast<std::vector<PWaiter2Resource>*>(ctx)->push_back(r); }

#ifdef __linux__
int EpollMembers(int kq) {
  std::ifstream f("/proc/self/fdinfo/" + std::to_string(kq));
  std::string line;
  int n = 0;
  while (std::getline(f, line)) n += line.rfind("tfd:", 0) == 0;
  return n;
}
#endif

}  // namespace

TEST(Waiter2Bsd, EventRoomIsTwicePerSlot) {
  struct Case { int capacity; size_t room; } cases[] = {{0, 2}, {1, 4}, {5, 12}};
  for (const auto& c : cases) {
    TProbeWaiter w(c.capacity);
    EXPECT_EQ(w.EventRoom(), c.room);
  }
}

TEST(Waiter2Bsd, DescriptorsAreCloseOnExecAndPipeNonBlocking) {
  TProbeWaiter w(0);
  for (int fd : {w.KQueue(), w.PipeRead(), w.PipeWrite()})
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
  for (int fd : {w.PipeRead(), w.PipeWrite()}) EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK) << fd;
  // The pipe's record is set up like any other: its read cookie leads back to it.
  PWaiter2Resource p = w.IntObjs()[0];
  EXPECT_EQ(p->Socket, w.PipeRead());
  EXPECT_EQ(p->Context, nullptr);
  EXPECT_EQ(Ext(p)->ReadCookie.Resource, p);
  EXPECT_TRUE(Ext(p)->ReadRegistered);
  EXPECT_FALSE(Ext(p)->WriteRegistered);
}

TEST(Waiter2Bsd, WaitModeTransitionsTable) {
  // Flags in order; after each: which filters are registered and the interest
  // bytes in the cookies (unchanged where no change was submitted).
  struct Step { std::uint8_t flags; bool read, write; std::uint8_t rInterest, wInterest; int events; };
  const Step steps[] = {
      {1, true, false, 1, 0, 1},
      {2, false, true, 0, 2, 1},   // adds write, deletes read
      {8, false, true, 0, 2, 1},   // both want the write filter: nothing submitted
      {3, true, true, 1, 2, 2},
      {5, true, false, 1, 0, 1},   // read already registered: its interest stays 1
      {0, false, false, 0, 0, 0},
      {4, true, false, 4, 0, 1},
  };
  SocketPair sp;
  ASSERT_EQ(write(sp.b, "x", 1), 1);  // readable and writable from now on
  TProbeWaiter w(1);
  PWaiter2Resource r = w.RegisterResource(nullptr, sp.a);
  EXPECT_EQ(Ext(r)->ReadCookie.Resource, r);
  EXPECT_EQ(Ext(r)->WriteCookie.Resource, r);
  for (const auto& s : steps) {
    SCOPED_TRACE(int(s.flags));
    w.SetWaitMode(r, s.flags);
    EXPECT_EQ(r->wtr_LastWaiterFlags, s.flags);
    EXPECT_EQ(Ext(r)->ReadRegistered, s.read);
    EXPECT_EQ(Ext(r)->WriteRegistered, s.write);
    EXPECT_EQ(Ext(r)->ReadCookie.Interest, s.rInterest);
    EXPECT_EQ(Ext(r)->WriteCookie.Interest, s.wInterest);
    std::vector<PWaiter2Resource> seen;
    TWaiterResult res = w.WaitForHandler(Collect, &seen, s.events ? 1000 : 30);
    EXPECT_EQ(res, s.events ? wr_Descriptor : wr_Timeout);
    EXPECT_EQ(Counting(seen), s.events);
    for (auto* x : seen) EXPECT_EQ(x, r);
#ifdef __linux__
    EXPECT_EQ(EpollMembers(w.KQueue()), 1 + ((s.read || s.write) ? 1 : 0));
#endif
  }
}

TEST(Waiter2Bsd, UnregisterTakesTheSocketOutOfTheKqueue) {
  SocketPair sp1, sp2;
  TProbeWaiter w(2);
  PWaiter2Resource r1 = w.RegisterResource(nullptr, sp1.a);
  PWaiter2Resource r2 = w.RegisterResource(nullptr, sp2.a);
  w.SetWaitMode(r1, 3);
  w.SetWaitMode(r2, 1);
#ifdef __linux__
  EXPECT_EQ(EpollMembers(w.KQueue()), 3);
#endif
  w.UnregisterResource(r1);
  EXPECT_EQ(r2->InternalIndex, 1);
#ifdef __linux__
  EXPECT_EQ(EpollMembers(w.KQueue()), 2);
#endif
  // The moved resource still leads back through its cookies.
  ASSERT_EQ(write(sp2.b, "x", 1), 1);
  std::vector<PWaiter2Resource> seen;
  EXPECT_EQ(w.WaitForHandler(Collect, &seen, 1000), wr_Descriptor);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], r2);
}

TEST(Waiter2Bsd, DestroyWithRegisteredSocketsLeavesThemOpen) {
  SocketPair sp;
  {
    TProbeWaiter w(1);
    w.SetWaitMode(w.RegisterResource(nullptr, sp.a), 3);
  }
  // The socket belongs to its owner: still usable after the waiter is gone.
  EXPECT_EQ(write(sp.a, "x", 1), 1);
  char c;
  EXPECT_EQ(read(sp.b, &c, 1), 1);
}
