/*
 * These tests drive a fixed pool of equal-size blocks through single and array takes, returns from
 * arrays and from TTzqBufferPtr rings, Clear, and the low and high warnings, and check block
 * sizes, addresses and contents. The pool raises on underflow and overflow, while its NOBUFFER get
 * returns null once the pool is empty, which TakeAll uses to drain it. The last test shares one
 * pool between producer and consumer threads through a ring and checks that every block comes back
 * exactly once.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "foundation/tzq_pool_buffers.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_watchdog.h"

namespace {

// Turns a block pointer into an integer so the gap between two blocks can be checked in bytes.
uintptr_t U(void* a) { return reinterpret_cast<uintptr_t>(a); }

// Stops at the first null, so it returns every free block in the order the pool hands them out.
std::vector<void*> TakeAll(TTzqPoolBuffers& pool) {
  std::vector<void*> out;
  while (void* b = pool.GetBufferFromPoolNOBUFFER()) out.push_back(b);
  return out;
}

}  // namespace

TEST(PoolBuffers, BlockSizeRoundsUpToEight) {
  // Each requested size rounds up to the next multiple of 8: 641 gives 648, 1 gives 8 and 9 gives
  // 16.
  struct Case { uint32_t asked, size; } cases[] = {{640, 640}, {641, 648}, {1, 8}, {8, 8}, {9, 16}};
  for (const auto& c : cases) {
    TTzqPoolBuffers pool(c.asked, 3);
    EXPECT_EQ(pool.Size(), c.size) << c.asked;
    EXPECT_EQ(pool.Count(), 3u);
    auto blocks = TakeAll(pool);
    ASSERT_EQ(blocks.size(), 3u);
    // The blocks sit back to back at the rounded size, so for 641 they are 648 bytes apart.
    EXPECT_EQ(U(blocks[1]) - U(blocks[0]), c.size);
    EXPECT_EQ(U(blocks[2]) - U(blocks[1]), c.size);
  }
}

TEST(PoolBuffers, FreshPoolHandsOutFilledBlocksInAddressOrder) {
  TTzqPoolBuffers pool(640, 750);  // more than one batch of 256 when filled
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750);
  EXPECT_EQ(pool.CanReturnBuffersIntoPool(), 0);
  auto blocks = TakeAll(pool);
  ASSERT_EQ(blocks.size(), 750u);
  // Each block lies exactly 640 bytes above the one before, so a fresh pool hands out blocks from
  // the lowest address upward with no gaps.
  for (size_t i = 1; i < blocks.size(); ++i) ASSERT_EQ(U(blocks[i]) - U(blocks[i - 1]), 640u) << i;
  for (void* b : blocks) {
    const auto* bytes = static_cast<const uint8_t*>(b);
    ASSERT_TRUE(std::all_of(bytes, bytes + 640, [](uint8_t x) { return x == 0xFF; }));
  }
  // CanReturnBuffersIntoPool counts the blocks that are out: 0 on a fresh pool and 750 once all
  // are taken.
  EXPECT_EQ(pool.CanReturnBuffersIntoPool(), 750);
  for (void* b : blocks) pool.ReturnBufferToPool(b);
}

TEST(PoolBuffers, EmptyAndOverfullPool) {
  TTzqPoolBuffers pool(16, 4);
  auto blocks = TakeAll(pool);
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(pool.GetBufferFromPoolNOBUFFER(), nullptr);
  EXPECT_EQ(KyvRaised<EPtrBufferErrorUnderflow>([&] { pool.GetBufferFromPool(); }),
            u"pointer buffer underflow");
  for (void* b : blocks) pool.ReturnBufferToPool(b);
  // The pool is full again, so one more single return raises, and the array return at the next
  // step accepts 0 of 4 and leaves the count at 4.
  EXPECT_EQ(KyvRaised<EPtrBufferErrorOverflow>([&] { pool.ReturnBufferToPool(blocks[0]); }),
            u"pointer buffer overflow");
  EXPECT_EQ(pool.ReturnBufferArrayToPool(blocks.data(), 4), 0);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 4);
}

TEST(PoolBuffers, ArraysAndRingsComeBack) {
  TTzqPoolBuffers pool(640, 20);
  void* arr[30];
  // An array take gets at most what is free (20 of the 30 asked) and gets 0 on an empty pool.
  EXPECT_EQ(pool.GetBufferArrayFromPool(arr, 30), 20);
  EXPECT_EQ(pool.GetBufferArrayFromPool(arr, 30), 0);
  EXPECT_EQ(pool.ReturnBufferArrayToPool(arr, 5), 5);

  TTzqBufferPtr held(32, 4);
  EXPECT_EQ(held.PutPointerArrayToBuffer(arr + 5, 15), 15);
  // A count of 0 moves nothing and a count of 4 moves four, which leaves 11 in the ring;
  // ReturnBuffers then moves the rest, so 5 + 4 + 11 = 20 are free again.
  EXPECT_EQ(pool.ReturnBuffersCount(held, 0), 0);
  EXPECT_EQ(pool.ReturnBuffersCount(held, 4), 4);
  EXPECT_EQ(held.CanGetCount(), 11);
  EXPECT_EQ(pool.ReturnBuffers(held), 11);
  EXPECT_EQ(held.CanGetCount(), 0);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 20);
  // Returned in the order given back.
  EXPECT_EQ(pool.GetBufferFromPool(), arr[0]);
}

// The audio engine gives its ring's blocks back with a ring move, and a
// warning of that ring may reach code that takes a block again (the manager
// restarting the sound reader). It must not find the pool still locked.
TEST(PoolBuffers, ReturnedRingsHandlerMayTakeABlock) {
  TTzqPoolBuffers pool(640, 40);
  TTzqBufferPtr held(40, 4);  // low mark 10
  void* arr[40];
  // The pool is empty and the ring holds all 40, so moving 35 back leaves the ring at 5, below its
  // low mark, which fires the ring's warning during the return.
  ASSERT_EQ(pool.GetBufferArrayFromPool(arr, 40), 40);
  ASSERT_EQ(held.PutPointerArrayToBuffer(arr, 40), 40);
  void* taken = nullptr;
  int freeSeen = -1;
  held.SetOnUnderflowWarning([&] {
    freeSeen = pool.CanGetBuffersFromPool();
    taken = pool.GetBufferFromPool();
  });
  {
    // The watchdog fails the test instead of letting it hang if the handler blocks on a pool lock
    // still held by the return.
    KyvTestWatchdog dog("a pool return whose ring handler takes a block", std::chrono::seconds(10));
    EXPECT_EQ(pool.ReturnBuffersCount(held, 35), 35);
  }
  // The handler already sees all 35 returned blocks, and it gets arr[0] because the first block
  // returned is the first one handed out again.
  EXPECT_EQ(freeSeen, 35);
  EXPECT_EQ(taken, arr[0]);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 34);
}

TEST(PoolBuffers, ClearPutsEveryBlockBackInAddressOrder) {
  TTzqPoolBuffers pool(64, 300);
  auto blocks = TakeAll(pool);
  const auto lowest = blocks.front();
  std::reverse(blocks.begin(), blocks.end());
  // After the reverse, blocks[0] is the block with the highest address, and these bytes are
  // checked after Clear.
  std::memset(blocks[0], 0x11, 64);
  // Returns the 100 blocks with the highest addresses, high to low, and leaves 200 out.
  for (size_t i = 0; i < 100; ++i) pool.ReturnBufferToPool(blocks[i]);
  pool.Clear();  // 200 blocks were still out
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 300);
  auto again = TakeAll(pool);
  ASSERT_EQ(again.size(), 300u);
  // Clear rebuilds the free list in ascending address order, whatever order the blocks came back
  // in.
  EXPECT_EQ(again.front(), lowest);
  EXPECT_TRUE(std::is_sorted(again.begin(), again.end(), [](void* a, void* b) { return U(a) < U(b); }));
  // Contents are never cleared: the last owner's bytes stay.
  EXPECT_EQ(static_cast<uint8_t*>(blocks[0])[5], 0x11);
}

TEST(PoolBuffers, UnderflowWarningAtAQuarterFree) {
  TTzqPoolBuffers pool(640, 750);
  int under = 0, over = 0;
  pool.SetOnUnderflowWarning([&] { ++under; });
  pool.SetOnOverflowWarning([&] { ++over; });
  std::vector<void*> out;
  while (pool.CanGetBuffersFromPool() > 189) out.push_back(pool.GetBufferFromPool());
  EXPECT_EQ(under, 0);
  // This take drops the free count from 189 to 188, which fires the underflow warning exactly
  // once.
  out.push_back(pool.GetBufferFromPool());
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 188);
  EXPECT_EQ(under, 1);
  // All 562 blocks taken are accepted, and the free count climbs back to 750.
  EXPECT_EQ(pool.ReturnBufferArrayToPool(out.data(), int32_t(out.size())), 562);
  EXPECT_EQ(over, 1);  // back to 750, across the high mark 562
  EXPECT_TRUE(static_cast<bool>(pool.OnUnderflowWarning()));
}

TEST(PoolBuffers, EmptyPoolIsRefused) {
  EXPECT_EQ(KyvRaised([&] { TTzqPoolBuffers pool(640, 0); }), u"Capacity can not be 0");
}

// Producers take blocks, stamp them and pass them through a ring; consumers
// check the stamp and give them back singly or by ring moves. At the end
// every block is back, each exactly once.
TEST(PoolBuffersThreaded, EveryBlockComesBack) {
  // Word 159 is the last 4 bytes of a 640-byte block and word 0 is the first, so each stamp covers
  // both ends of a block.
  constexpr int kProducers = 3, kConsumers = 3, kPerProducer = 20000;
  TTzqPoolBuffers pool(640, 750);
  TTzqBufferPtr road(250, 4);
  std::atomic<int> producersLeft{kProducers};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer;) {
        void* b = pool.GetBufferFromPoolNOBUFFER();
        // While the pool is empty the producer yields and tries again, and i does not advance.
        if (!b) { std::this_thread::yield(); continue; }
        auto* stamp = static_cast<uint32_t*>(b);
        stamp[0] = uint32_t(p);
        stamp[159] = uint32_t(i);
        while (road.PutPointerArrayToBuffer(&b, 1) == 0) std::this_thread::yield();
        ++i;
      }
      producersLeft.fetch_sub(1);
    });
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      TTzqBufferPtr mine(16, 4);
      for (;;) {
        void* b = road.GetPointerFromBufferNOBUFFER();
        if (!b) {
          pool.ReturnBuffers(mine);
          // A producer decrements only after its last put, so when no producers are left and the
          // road is empty, no block can still arrive.
          if (producersLeft.load() == 0 && road.CanGetCount() == 0) break;
          std::this_thread::yield();
          continue;
        }
        auto* stamp = static_cast<uint32_t*>(b);
        if (stamp[0] >= uint32_t(kProducers) || stamp[159] >= uint32_t(kPerProducer)) bad.fetch_add(1);
        // Consumer 0 returns blocks one at a time, while the others collect 16 in their own ring
        // and return them together.
        if (c == 0) {
          pool.ReturnBufferToPool(b);
        } else {
          mine.PutPointerToBuffer(b);
          if (mine.CanPutCount() == 0) pool.ReturnBuffersCount(mine, 16);
        }
      }
      pool.ReturnBuffers(mine);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750);
  auto blocks = TakeAll(pool);
  std::set<void*> distinct(blocks.begin(), blocks.end());
  // 750 distinct free blocks means no block was lost and none was returned twice.
  EXPECT_EQ(distinct.size(), 750u);
}
