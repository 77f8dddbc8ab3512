#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tzq_buffer_ptr.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_watchdog.h"

namespace {

void* P(uintptr_t a) { return reinterpret_cast<void*>(a); }
uintptr_t U(void* a) { return reinterpret_cast<uintptr_t>(a); }

// Counts a ring's warnings.
struct Warnings {
  int over = 0, under = 0;
  void Attach(TTzqBufferPtr& r) {
    r.SetOnOverflowWarning([this] { ++over; });
    r.SetOnUnderflowWarning([this] { ++under; });
  }
};

void Fill(TTzqBufferPtr& r, uintptr_t from, int n) {
  for (int i = 0; i < n; ++i) r.PutPointerToBuffer(P(from + uintptr_t(i)));
}

}  // namespace

TEST(BufferPtr, MarksRoundHalfToEven) {
  struct Case { int32_t capacity, factor, low, high; } cases[] = {
      {75, 4, 19, 56},     {250, 4, 62, 188},    {512, 4, 128, 384},
      {750, 4, 188, 562},  {1500, 4, 375, 1125}, {1000, 4, 250, 750},
      {1, 4, 0, 1},        {5, 2, 2, 2},         {10, 4, 2, 8},
  };
  for (const auto& c : cases) {
    TTzqBufferPtr r(c.capacity, c.factor);
    EXPECT_EQ(r.ThresholdUnderflow(), c.low) << c.capacity << "/" << c.factor;
    EXPECT_EQ(r.ThresholdOverflow(), c.high) << c.capacity << "/" << c.factor;
    EXPECT_EQ(r.Capacity(), c.capacity);
    EXPECT_EQ(r.CanGetCount(), 0);
    EXPECT_EQ(r.CanPutCount(), c.capacity);
  }
}

TEST(BufferPtr, CapacityBelowOneIsRefused) {
  for (int32_t c : {0, -1}) {
    try {
      TTzqBufferPtr r(c, 4);
      ADD_FAILURE() << c;
    } catch (const EPtrBufferError&) {
      ADD_FAILURE() << "a plain Exception is expected";
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), u"Capacity can not be 0");
    }
  }
}

TEST(BufferPtr, FullRingRefusesAPutAndKeepsWhatItHeld) {
  TTzqBufferPtr r(1, 4);
  r.PutPointerToBuffer(P(11));
  EXPECT_EQ(KyvRaised<EPtrBufferErrorOverflow>([&] { r.PutPointerToBuffer(P(22)); }),
            u"pointer buffer overflow");
  EXPECT_EQ(r.CanGetCount(), 1);
  EXPECT_EQ(U(r.GetPointerFromBuffer()), 11u);
  // The lock was released: the ring still works.
  r.PutPointerToBuffer(P(33));
  EXPECT_EQ(U(r.GetPointerFromBuffer()), 33u);
}

TEST(BufferPtr, EmptyRingGets) {
  TTzqBufferPtr r(8, 4);
  Warnings w;
  w.Attach(r);
  EXPECT_EQ(KyvRaised<EPtrBufferErrorUnderflow>([&] { r.GetPointerFromBuffer(); }),
            u"pointer buffer underflow");
  EXPECT_EQ(r.GetPointerFromBufferNOBUFFER(), nullptr);
  void* arr[4] = {P(9), P(9), P(9), P(9)};
  EXPECT_EQ(r.GetPointerArrayFromBuffer(arr, 4), 0);
  EXPECT_EQ(U(arr[0]), 9u);
  TTzqBufferGetParams gp{5, 77, 77};
  r.GetArrayFromBuffer(arr, gp);
  EXPECT_EQ(gp.GotElements, 0);
  EXPECT_EQ(gp.CanGetMoreElements, 0);
  EXPECT_EQ(w.under + w.over, 0);
}

TEST(BufferPtr, ArrayPutsAndGetsTakeWhatFits) {
  TTzqBufferPtr r(8, 4);
  Fill(r, 100, 5);
  void* in[10];
  for (uintptr_t i = 0; i < 10; ++i) in[i] = P(200 + i);
  EXPECT_EQ(r.PutPointerArrayToBuffer(in, 10), 3);
  EXPECT_EQ(r.PutPointerArrayToBuffer(in, 10), 0);  // full: no exception
  EXPECT_EQ(r.PutPointerArrayToBuffer(in, -1), 0);

  TTzqBufferGetParams gp{6, 0, 0};
  void* out[10] = {};
  r.GetArrayFromBuffer(out, gp);
  EXPECT_EQ(gp.GotElements, 6);
  EXPECT_EQ(gp.CanGetMoreElements, 2);
  std::vector<uintptr_t> expect = {100, 101, 102, 103, 104, 200};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(U(out[i]), expect[i]);
  EXPECT_EQ(r.GetPointerArrayFromBuffer(out, 10), 2);
  EXPECT_EQ(U(out[0]), 201u);
  EXPECT_EQ(U(out[1]), 202u);

  TTzqBufferStatus st{};
  Fill(r, 1, 3);
  r.GetStatus(st);
  EXPECT_EQ(st.Capacity, 8);
  EXPECT_EQ(st.CanGetFromBuffer, 3);
  EXPECT_EQ(st.CanPutToBuffer, 5);
}

// Mixed array operations against a std::deque: the ring wraps at every
// offset and keeps the order.
TEST(BufferPtr, MatchesADequeAcrossWraps) {
  std::mt19937 rng(3);
  TTzqBufferPtr r(37, 4);
  std::deque<uintptr_t> model;
  uintptr_t next = 1;
  void* buf[64];
  for (int round = 0; round < 3000; ++round) {
    int n = int(rng() % 50);
    if (rng() % 2) {
      for (int i = 0; i < n; ++i) buf[i] = P(next + uintptr_t(i));
      int put = r.PutPointerArrayToBuffer(buf, n);
      ASSERT_EQ(put, std::min(n, 37 - int(model.size())));
      for (int i = 0; i < put; ++i) model.push_back(next++);
      next += uintptr_t(n - put);
    } else {
      int got = r.GetPointerArrayFromBuffer(buf, n);
      ASSERT_EQ(got, std::min(n, int(model.size())));
      for (int i = 0; i < got; ++i) {
        ASSERT_EQ(U(buf[i]), model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(r.CanGetCount(), int(model.size()));
  }
}

TEST(BufferPtr, WarningsFireOncePerCrossing) {
  TTzqBufferPtr r(250, 4);
  Warnings w;
  w.Attach(r);
  Fill(r, 1, 187);
  EXPECT_EQ(w.over, 0);
  r.PutPointerToBuffer(P(188));
  EXPECT_EQ(w.over, 1);
  r.PutPointerToBuffer(P(189));
  EXPECT_EQ(w.over, 1);
  EXPECT_EQ(w.under, 0);
  while (r.CanGetCount() > 63) r.GetPointerFromBuffer();
  EXPECT_EQ(w.under, 0);
  r.GetPointerFromBuffer();  // 62
  EXPECT_EQ(w.under, 1);
  r.GetPointerFromBuffer();  // 61: still below, no second call
  EXPECT_EQ(w.under, 1);
  EXPECT_EQ(w.over, 1);

  // An array operation across a mark fires once, however many it moves.
  void* arr[250];
  for (int i = 0; i < 250; ++i) arr[i] = P(1000 + uintptr_t(i));
  EXPECT_EQ(r.PutPointerArrayToBuffer(arr, 250), 189);
  EXPECT_EQ(w.over, 2);
  EXPECT_EQ(r.GetPointerArrayFromBuffer(arr, 250), 250);
  EXPECT_EQ(w.under, 2);
  // A get from an empty ring is no crossing; NOBUFFER gets warn like others.
  r.GetPointerFromBufferNOBUFFER();
  EXPECT_EQ(w.under, 2);
  Fill(r, 1, 63);
  EXPECT_NE(r.GetPointerFromBufferNOBUFFER(), nullptr);
  EXPECT_EQ(w.under, 3);
}

TEST(BufferPtr, CleanOnAFullRingFiresNoWarning) {
  TTzqBufferPtr r(16, 4);
  Fill(r, 1, 10);
  r.GetPointerFromBuffer();
  Fill(r, 11, 7);
  Warnings w;
  w.Attach(r);
  r.Clean();
  EXPECT_EQ(w.over + w.under, 0);
  EXPECT_EQ(r.CanGetCount(), 0);
  EXPECT_EQ(r.CanPutCount(), 16);
  Fill(r, 50, 16);
  for (uintptr_t i = 50; i < 66; ++i) EXPECT_EQ(U(r.GetPointerFromBuffer()), i);
}

// Handlers run after the lock is released, so they may use the ring.
TEST(BufferPtr, HandlersMayUseTheRing) {
  TTzqBufferPtr r(8, 4);  // marks 2 and 6
  int seenFree = -1, seenUsed = -1;
  r.SetOnOverflowWarning([&] {
    seenFree = r.CanPutCount();
    r.GetPointerFromBuffer();  // a get inside the handler
  });
  r.SetOnUnderflowWarning([&] {
    TTzqBufferStatus st{};
    r.GetStatus(st);
    seenUsed = st.CanGetFromBuffer;
  });
  Fill(r, 1, 6);
  EXPECT_EQ(seenFree, 2);
  EXPECT_EQ(r.CanGetCount(), 5);
  EXPECT_EQ(seenUsed, -1);
  while (r.CanGetCount() > 2) r.GetPointerFromBuffer();
  EXPECT_EQ(seenUsed, 2);
  EXPECT_TRUE(static_cast<bool>(r.OnOverflowWarning()));
  r.SetOnOverflowWarning(nullptr);
  EXPECT_FALSE(static_cast<bool>(r.OnOverflowWarning()));
}

TEST(BufferPtr, MoveFromAFullRingInSteps) {
  TTzqBufferPtr src(1000, 4), dst(1500, 4);
  Warnings ws, wd;
  Fill(src, 1, 1000);
  ws.Attach(src);
  // Each step of the move shows in the source's count as seen by its handler.
  std::vector<int> leftAfterStep;
  src.SetOnUnderflowWarning([&] { ++ws.under; leftAfterStep.push_back(src.CanGetCount()); });
  wd.Attach(dst);
  EXPECT_EQ(dst.PutAllFromOtherBuffer(src), 1000);
  EXPECT_EQ(wd.over, 0);  // 1000 is below the high mark 1125
  EXPECT_EQ(ws.under, 1);
  EXPECT_EQ(leftAfterStep, std::vector<int>{0});
  EXPECT_EQ(src.CanGetCount(), 0);
  for (uintptr_t i = 1; i <= 1000; ++i) ASSERT_EQ(U(dst.GetPointerFromBuffer()), i);
}

// A move calls its handlers only after it has released both rings' locks:
// the source's underflow warning first, then the destination's overflow
// warning. Each handler here uses the other ring, which deadlocks if a lock
// is still held.
TEST(BufferPtr, MoveHandlersRunAfterBothLocksAreReleased) {
  struct Case { const char* name; int srcHas, count; } cases[] = {
      {"all", 100, 0}, {"count", 100, 90}, {"more than a step", 1000, 800},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto srcOwner = std::make_unique<TTzqBufferPtr>(c.srcHas, 4);
    auto dstOwner = std::make_unique<TTzqBufferPtr>(c.srcHas, 4);
    TTzqBufferPtr& src = *srcOwner;
    TTzqBufferPtr& dst = *dstOwner;
    Fill(src, 1, c.srcHas);
    std::vector<std::string> calls;
    src.SetOnUnderflowWarning([&] {
      calls.push_back("src under: dst holds " + std::to_string(dst.CanGetCount()) + ", free " +
                      std::to_string(dst.CanPutCount()));
      // Takes a pointer from the destination and puts it back into the source.
      src.PutPointerToBuffer(dst.GetPointerFromBuffer());
    });
    dst.SetOnOverflowWarning([&] {
      TTzqBufferStatus st{};
      src.GetStatus(st);
      calls.push_back("dst over: src holds " + std::to_string(st.CanGetFromBuffer));
    });
    const int moving = c.count > 0 ? c.count : c.srcHas;
    int moved;
    {
      KyvTestWatchdog dog("a ring move whose handlers use the other ring", std::chrono::seconds(10));
      moved = c.count > 0 ? dst.PutCountFromOtherBuffer(src, c.count) : dst.PutAllFromOtherBuffer(src);
    }
    EXPECT_EQ(moved, moving);
    const int left = c.srcHas - moving;
    EXPECT_EQ(calls, (std::vector<std::string>{
                         "src under: dst holds " + std::to_string(moving) + ", free " +
                             std::to_string(c.srcHas - moving),
                         "dst over: src holds " + std::to_string(left + 1)}));
    EXPECT_EQ(U(dst.GetPointerFromBuffer()), 2u);
  }
}

TEST(BufferPtr, MovesStopAtFullEmptyOrCount) {
  struct Case { int srcHas, dstHas, dstCap, count, moved; } cases[] = {
      {10, 0, 20, 0, 0},        // count 0: nothing
      {10, 0, 20, -3, 0},       // negative count: nothing
      {10, 0, 20, 4, 4},        // limited by count
      {10, 15, 20, 100, 5},     // limited by room
      {3, 0, 20, 100, 3},       // limited by the source
      {0, 0, 20, 100, 0},       // empty source
      {10, 20, 20, 100, 0},     // full destination
      {1200, 0, 1500, 1100, 1100},  // more than one step of 512
  };
  for (const auto& c : cases) {
    TTzqBufferPtr src(1500, 4), dst(c.dstCap, 4);
    Fill(src, 1, c.srcHas);
    Fill(dst, 100000, c.dstHas);
    EXPECT_EQ(dst.PutCountFromOtherBuffer(src, c.count), c.moved) << c.srcHas << " " << c.count;
    EXPECT_EQ(src.CanGetCount(), c.srcHas - c.moved);
    EXPECT_EQ(dst.CanGetCount(), c.dstHas + c.moved);
    for (int i = 0; i < c.dstHas; ++i) dst.GetPointerFromBuffer();
    for (int i = 0; i < c.moved; ++i) ASSERT_EQ(U(dst.GetPointerFromBuffer()), uintptr_t(1 + i));
  }
  // All-moves fire the destination's overflow warning once when they cross.
  TTzqBufferPtr src(100, 4), dst(100, 4);
  Warnings wd;
  wd.Attach(dst);
  Fill(src, 1, 100);
  EXPECT_EQ(dst.PutAllFromOtherBuffer(src), 100);
  EXPECT_EQ(wd.over, 1);
}

TEST(BufferPtr, MoveIntoItselfMovesNothing) {
  TTzqBufferPtr r(10, 4);
  Fill(r, 1, 4);
  EXPECT_EQ(r.PutAllFromOtherBuffer(r), 0);
  EXPECT_EQ(r.PutCountFromOtherBuffer(r, 3), 0);
  EXPECT_EQ(r.CanGetCount(), 4);
  EXPECT_EQ(U(r.GetPointerFromBuffer()), 1u);
}

// Producers put single pointers and arrays, consumers take singles and
// arrays, a mover shuttles from a side ring, and handlers are swapped while
// traffic flows. Every pointer arrives once and in its producer's order.
TEST(BufferPtrThreaded, ProducersAndConsumersLoseNothingAndKeepOrder) {
  constexpr int kProducers = 3, kConsumers = 3;
  constexpr uintptr_t kPerProducer = 30000;
  // On the heap: TSan forgets a mutex only when its memory is freed, and
  // stack rings of earlier tests at the same addresses would look like a
  // lock-order cycle with this test's moves.
  auto ringOwner = std::make_unique<TTzqBufferPtr>(250, 4);
  auto sideOwner = std::make_unique<TTzqBufferPtr>(64, 4);
  TTzqBufferPtr& ring = *ringOwner;
  TTzqBufferPtr& side = *sideOwner;
  std::atomic<int> producersLeft{kProducers + 1};
  std::atomic<int> warnings{0};
  std::vector<std::vector<uintptr_t>> got(kConsumers);
  std::vector<std::thread> threads;
  auto tag = [](uintptr_t p, uintptr_t i) { return P((p << 24) | i); };
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      uintptr_t i = 1;
      void* arr[7];
      while (i <= kPerProducer) {
        if (i % 2) {
          try {
            ring.PutPointerToBuffer(tag(uintptr_t(p), i));
            ++i;
          } catch (const EPtrBufferErrorOverflow&) {
            std::this_thread::yield();
          }
        } else {
          int n = int(std::min<uintptr_t>(7, kPerProducer - i + 1));
          for (int k = 0; k < n; ++k) arr[k] = tag(uintptr_t(p), i + uintptr_t(k));
          int put = ring.PutPointerArrayToBuffer(arr, n);
          i += uintptr_t(put);
          if (put == 0) std::this_thread::yield();
        }
      }
      producersLeft.fetch_sub(1);
    });
  // One more producer feeds a side ring that a mover empties into the main ring.
  threads.emplace_back([&] {
    uintptr_t i = 1;
    while (i <= kPerProducer) {
      void* v = tag(kProducers, i);
      if (side.PutPointerArrayToBuffer(&v, 1) == 1) ++i; else std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    int moved = 0;
    while (moved < int(kPerProducer)) {
      int m = ring.PutCountFromOtherBuffer(side, 20);
      moved += m;
      if (m == 0) std::this_thread::yield();
    }
    producersLeft.fetch_sub(1);
  });
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      void* arr[9];
      auto& mine = got[size_t(c)];
      for (;;) {
        int n;
        if (c == 0) {
          void* v = ring.GetPointerFromBufferNOBUFFER();
          n = v ? 1 : 0;
          arr[0] = v;
        } else {
          n = ring.GetPointerArrayFromBuffer(arr, 9);
        }
        for (int k = 0; k < n; ++k) mine.push_back(U(arr[k]));
        if (n == 0) {
          if (producersLeft.load() == 0 && ring.CanGetCount() == 0) break;
          std::this_thread::yield();
        }
      }
    });
  for (int k = 0; k < 200; ++k) {
    ring.SetOnOverflowWarning([&] { warnings.fetch_add(1); });
    ring.SetOnUnderflowWarning([&] { warnings.fetch_add(1); });
    std::this_thread::yield();
    ring.SetOnUnderflowWarning(nullptr);
  }
  for (auto& t : threads) t.join();

  constexpr int kSources = kProducers + 1;
  std::vector<std::vector<bool>> seen(kSources, std::vector<bool>(kPerProducer + 1));
  size_t total = 0;
  for (const auto& list : got) {
    std::vector<uintptr_t> last(kSources, 0);
    for (uintptr_t v : list) {
      size_t p = v >> 24;
      uintptr_t seq = v & 0xFFFFFF;
      ASSERT_LT(p, size_t(kSources));
      ASSERT_GT(seq, last[p]) << "producer order broken";
      last[p] = seq;
      ASSERT_FALSE(seen[p][seq]) << "pointer twice";
      seen[p][seq] = true;
      ++total;
    }
  }
  EXPECT_EQ(total, size_t(kSources) * kPerProducer);
  EXPECT_EQ(ring.CanGetCount(), 0);
}

// A handler of a move takes an outside lock (as the manager's would be) that
// another thread holds while it uses the destination ring. Run in that order
// it deadlocks if the handler runs inside a ring lock.
TEST(BufferPtrThreaded, MoveHandlerMayTakeALockThatARingUserHolds) {
  auto srcOwner = std::make_unique<TTzqBufferPtr>(100, 4);
  auto dstOwner = std::make_unique<TTzqBufferPtr>(100, 4);
  TTzqBufferPtr& src = *srcOwner;
  TTzqBufferPtr& dst = *dstOwner;
  Fill(src, 1, 100);
  std::mutex outside;
  std::atomic<bool> inHandler{false};
  std::atomic<int> handled{0};
  src.SetOnUnderflowWarning([&] {
    inHandler.store(true);
    std::lock_guard<std::mutex> lock(outside);
    handled.fetch_add(1);
  });
  KyvTestWatchdog dog("a move whose handler takes an outside lock", std::chrono::seconds(10));
  std::unique_lock<std::mutex> held(outside);
  std::thread mover([&] { EXPECT_EQ(dst.PutAllFromOtherBuffer(src), 100); });
  while (!inHandler.load()) std::this_thread::yield();
  // The mover waits for the outside lock; this thread uses the ring under it.
  EXPECT_EQ(dst.CanPutCount(), 0);
  held.unlock();
  mover.join();
  dog.Disarm();
  EXPECT_EQ(handled.load(), 1);
}
