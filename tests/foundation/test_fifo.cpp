/*
 * Tests the thread-safe FIFO of untyped pointers and its text variant. Elements are stored in
 * chained blocks of a clamped capacity: a new block is added when the last one fills, and a block
 * is dropped once it is drained. Elements still queued at Clear or destruction go through the
 * virtual FreeElement, so the subclasses here count releases or own shared references. Threaded
 * tests check that nothing is lost or duplicated and that each producer's order holds.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "foundation/tzq_fifo_ts.h"

namespace {

// Stores small integers as pointers; the queue never dereferences them, so no memory stands behind
// them.
void* P(uintptr_t a) { return reinterpret_cast<void*>(a); }
uintptr_t U(void* a) { return reinterpret_cast<uintptr_t>(a); }

// A queue that owns shared references, so a test can see each release.
class TokenFifo : public TFifoThreadSafe {
 public:
  using TFifoThreadSafe::TFifoThreadSafe;
  // Clear is called here because FreeElement calls from the base destructor would not reach this
  // override, so the shared references would not be dropped.
  ~TokenFifo() override { Clear(); }
  // Each element is a new heap copy of the shared pointer, so every queued element adds one to
  // use_count until FreeElement deletes it.
  void Push(const std::shared_ptr<int>& a) { PushData(new std::shared_ptr<int>(a)); }
  int freed = 0;

 protected:
  void FreeElement(void* a) override {
    ++freed;
    delete static_cast<std::shared_ptr<int>*>(a);
  }
};

// Counts releases of the text queue's own FreeElement.
class CountingTextFifo : public TFifoStringThreadSafeU {
 public:
  using TFifoStringThreadSafeU::TFifoStringThreadSafeU;
  int freed = 0;

 protected:
  void FreeElement(void* a) override {
    ++freed;
    // Forwards to the text queue's own release, so the stored string is still freed after being
    // counted.
    TFifoStringThreadSafeU::FreeElement(a);
  }
};

}  // namespace

TEST(Fifo, BlockCapacityIsClamped) {
  // Block capacity is clamped to the range 16 to 4096.
  struct Case { int64_t asked; uint32_t got; } cases[] = {
      {-5, 16}, {0, 16}, {8, 16}, {15, 16}, {16, 16}, {100, 100},
      {4096, 4096}, {4097, 4096}, {100000, 4096},
  };
  for (const auto& c : cases) {
    TFifoThreadSafe q(c.asked);
    EXPECT_EQ(q.BlockCapacity(), c.got) << c.asked;
    EXPECT_EQ(q.Count(), 0u);
    EXPECT_EQ(q.BlockCount(), 1u);
  }
}

TEST(Fifo, SeventeenElementsChainASecondBlockThatDrainsInOrder) {
  TFifoThreadSafe q(16);
  for (uintptr_t i = 1; i <= 17; ++i) q.PushData(P(i));
  EXPECT_EQ(q.Count(), 17u);
  EXPECT_EQ(q.BlockCount(), 2u);
  void* d = nullptr;
  for (uintptr_t i = 1; i <= 17; ++i) {
    ASSERT_TRUE(q.PullData(d));
    EXPECT_EQ(U(d), i);
    // The first block goes back when its sixteenth element leaves.
    EXPECT_EQ(q.BlockCount(), i < 16 ? 2u : 1u) << i;
  }
  EXPECT_EQ(q.Count(), 0u);
}

TEST(Fifo, PullOnEmptyLeavesTheOutputAlone) {
  TFifoThreadSafe q(16);
  void* d = P(0xABC);
  EXPECT_FALSE(q.PullData(d));
  EXPECT_EQ(U(d), 0xABCu);
  q.PushData(P(1));
  ASSERT_TRUE(q.PullData(d));
  EXPECT_FALSE(q.PullData(d));
  EXPECT_EQ(U(d), 1u);

  TFifoStringThreadSafeU t(16);
  std::u16string s = u"keep";
  EXPECT_FALSE(t.PullData(s));
  EXPECT_EQ(s, u"keep");
}

// Pushes and pulls in random runs against a std::deque: heads and tails wrap
// inside blocks, blocks chain and drain, and the order always holds.
TEST(Fifo, MatchesADequeUnderRandomPushAndPull) {
  std::mt19937 rng(7);
  TFifoThreadSafe q(16);
  std::deque<uintptr_t> model;
  uintptr_t next = 1;
  for (int round = 0; round < 2000; ++round) {
    int n = int(rng() % 40);
    if (rng() % 2) {
      // A push or pull run of up to 39 crosses block edges often, so chaining and draining happen
      // many times.
      for (int i = 0; i < n; ++i) { q.PushData(P(next)); model.push_back(next++); }
    } else {
      for (int i = 0; i < n; ++i) {
        void* d = nullptr;
        bool ok = q.PullData(d);
        ASSERT_EQ(ok, !model.empty());
        if (!ok) break;
        ASSERT_EQ(U(d), model.front());
        model.pop_front();
      }
    }
    ASSERT_EQ(q.Count(), model.size());
    // Drained blocks must be released, so the block count stays near the number of elements
    // divided by 16.
    ASSERT_LE(q.BlockCount(), model.size() / 16 + 2);
  }
}

TEST(Fifo, TextQueueKeepsItsOwnCopies) {
  TFifoStringThreadSafeU q(16);
  std::u16string s = u"\u0424irst";
  q.PushData(s);
  s[0] = u'X';
  q.PushData(u"second");
  std::u16string out;
  ASSERT_TRUE(q.PullData(out));
  EXPECT_EQ(out, u"\u0424irst");
  ASSERT_TRUE(q.PullData(out));
  EXPECT_EQ(out, u"second");
}

TEST(Fifo, ClearReleasesEveryTextAndKeepsOneBlock) {
  CountingTextFifo q(16);
  for (int i = 0; i < 200; ++i) q.PushData(u"text " + std::u16string(size_t(i), u'x'));
  // 200 texts at 16 per block fill 12 blocks and 8 slots of a thirteenth.
  EXPECT_EQ(q.BlockCount(), 13u);
  q.Clear();
  EXPECT_EQ(q.freed, 200);
  EXPECT_EQ(q.Count(), 0u);
  EXPECT_EQ(q.BlockCount(), 1u);
  // Still usable after a clear.
  q.PushData(u"again");
  std::u16string out;
  ASSERT_TRUE(q.PullData(out));
  EXPECT_EQ(out, u"again");
}

TEST(Fifo, DestroyReleasesWhatIsLeft) {
  auto token = std::make_shared<int>(1);
  {
    TokenFifo q(16);
    for (int i = 0; i < 40; ++i) q.Push(token);
    void* d = nullptr;
    ASSERT_TRUE(q.PullData(d));
    delete static_cast<std::shared_ptr<int>*>(d);
    // 40 queued copies plus token make 41; the pulled copy was deleted, which leaves 40.
    EXPECT_EQ(token.use_count(), 40);
  }
  // The destructor's Clear released the 39 copies still queued.
  EXPECT_EQ(token.use_count(), 1);
  // Texts left in a text queue: the leak checker of the ASan build watches this.
  TFifoStringThreadSafeU* t = new TFifoStringThreadSafeU(16);
  for (int i = 0; i < 50; ++i) t->PushData(std::u16string(100, u'y'));
  delete t;
}

// Producers tag each element with their id and a sequence number; every
// element must arrive exactly once, and each consumer must see each
// producer's elements in increasing order.
TEST(FifoThreaded, ProducersAndConsumersLoseNothingAndKeepOrder) {
  constexpr int kProducers = 4, kConsumers = 4;
  constexpr uintptr_t kPerProducer = 20000;
  TFifoThreadSafe q(16);
  std::atomic<int> producersLeft{kProducers};
  std::vector<std::vector<uintptr_t>> got(kConsumers);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p)
    threads.emplace_back([&, p] {
      // The producer id goes in the bits above 24 and the sequence in the low 24 bits; 20000 fits
      // easily.
      for (uintptr_t i = 1; i <= kPerProducer; ++i) q.PushData(P((uintptr_t(p) << 24) | i));
      producersLeft.fetch_sub(1);
    });
  for (int c = 0; c < kConsumers; ++c)
    threads.emplace_back([&, c] {
      void* d = nullptr;
      for (;;) {
        if (q.PullData(d)) {
          got[size_t(c)].push_back(U(d));
        } else if (producersLeft.load() == 0 && q.Count() == 0) {
          if (!q.PullData(d)) break;
          got[size_t(c)].push_back(U(d));
        } else {
          std::this_thread::yield();
        }
      }
    });
  for (auto& t : threads) t.join();

  std::vector<std::vector<bool>> seen(kProducers, std::vector<bool>(kPerProducer + 1));
  size_t total = 0;
  for (const auto& list : got) {
    std::vector<uintptr_t> last(kProducers, 0);
    for (uintptr_t v : list) {
      size_t p = v >> 24;
      uintptr_t seq = v & 0xFFFFFF;
      ASSERT_LT(p, size_t(kProducers));
      // Sequences from one producer must rise within each consumer's list, though they are spread
      // over the consumers.
      ASSERT_GT(seq, last[p]) << "producer order broken";
      last[p] = seq;
      ASSERT_FALSE(seen[p][seq]) << "element twice";
      seen[p][seq] = true;
      ++total;
    }
  }
  EXPECT_EQ(total, size_t(kProducers) * kPerProducer);
  EXPECT_EQ(q.Count(), 0u);
  // After full draining only one block remains.
  EXPECT_EQ(q.BlockCount(), 1u);
}

TEST(FifoThreaded, TextQueueHandsEveryTextOverOnce) {
  constexpr int kThreads = 3, kPerThread = 3000;
  TFifoStringThreadSafeU q(16);
  std::vector<std::thread> producers;
  for (int p = 0; p < kThreads; ++p)
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerThread; ++i)
        q.PushData(std::u16string(1, char16_t(u'A' + p)) + std::u16string(size_t(i % 50), u'.'));
    });
  std::vector<int> count(kThreads, 0);
  int received = 0;
  std::u16string s;
  while (received < kThreads * kPerThread) {
    if (!q.PullData(s)) { std::this_thread::yield(); continue; }
    int p = s[0] - u'A';
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kThreads);
    // Producer p's k-th text holds k % 50 dots, so its length minus one shows whether texts were
    // skipped or reordered.
    ASSERT_EQ(int(s.size()) - 1, count[size_t(p)] % 50);
    ++count[size_t(p)];
    ++received;
  }
  for (auto& t : producers) t.join();
  for (int c : count) EXPECT_EQ(c, kPerThread);
  EXPECT_FALSE(q.PullData(s));
}
