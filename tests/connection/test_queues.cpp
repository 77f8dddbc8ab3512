// The command ring to the manager, the client-list and message queues and
// the text message.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "connection/tzq_kyv_clq.h"
#include "connection/tzq_kyv_message.h"
#include "connection/tzq_kyv_mq.h"
#include "connection/tzq_kyv_qflat.h"
#include "foundation/tzq_pool_buffers.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// Records the size of every batch of blocks handed back to the pool.
class TRecordingQueue : public TKyvQueueFlat {
 public:
  using TKyvQueueFlat::TKyvQueueFlat;
  // Sizes of each non-empty ReturnBlocks call, in call order; calls with a count of zero are not
  // recorded.
  std::vector<int32_t> Batches;

 protected:
  // Records the batch and still forwards it to the base, so the blocks really go back to the pool
  // and the free-block checks stay exact.
  void ReturnBlocks(void* const* aBlocks, int32_t aCount) override {
    if (aCount > 0) Batches.push_back(aCount);
    TKyvQueueFlat::ReturnBlocks(aBlocks, aCount);
  }
};

class QueueFlat : public ::testing::Test {
 protected:
  // 400 leaves room for the 300 blocks the skip test queues at once.
  static constexpr uint32_t kBlocks = 400;
  // A pool of buffers each the size of one PCM block; comparing its free count with kBlocks shows
  // whether every block taken has come back.
  TTzqPoolBuffers Pool{sizeof(TKyvPCMBlock), kBlocks};

  PKyvPCMBlock Take() { return static_cast<PKyvPCMBlock>(Pool.GetBufferFromPool()); }
  int32_t FreeBlocks() const { return Pool.CanGetBuffersFromPool(); }
};

// The id varies per test and the callsign is fixed; both are checked after a round-trip through
// the ring.
TKyvClientRec Speaker(const char* aId) {
  TKyvClientRec r;
  r.cr_ClientID = aId;
  r.CallsignOpname = u"RA3XYZ, Ivan";
  return r;
}

// A ring of two is full after one start and one data command. Every further add of any kind is
// refused, and the refused block b2 stays with the caller, so 400 - 2 blocks are out until the
// test returns b2 by hand and Clear returns b1 and resets the start count.
TEST_F(QueueFlat, FullRingRefusesAndTheCallerKeepsTheBlock) {
  TKyvQueueFlat q(2, &Pool);
  const TKyvClientRec s = Speaker("7");
  EXPECT_TRUE(q.AddRxStart(&s));
  PKyvPCMBlock b1 = Take();
  EXPECT_TRUE(q.AddRxData(b1));
  PKyvPCMBlock b2 = Take();
  EXPECT_FALSE(q.AddRxData(b2));
  EXPECT_FALSE(q.AddRxStart(&s));
  EXPECT_FALSE(q.AddRxStop(1, 2, 3, 4));
  EXPECT_FALSE(q.AddClients(std::make_shared<TKyvClientsArray>()));
  EXPECT_EQ(q.UsedCount(), 2);
  EXPECT_EQ(q.FreeCount(), 0);
  EXPECT_EQ(q.PlayStartCnt(), 1);
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks) - 2);
  Pool.ReturnBufferToPool(b2);
  q.Clear();
  EXPECT_EQ(q.UsedCount(), 0);
  EXPECT_EQ(q.PlayStartCnt(), 0);
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks));
}

// A negative capacity becomes zero: every add, peek, get and skip fails or returns zero,
// PeekCommand sets n to 0 even from -1, and Clear and ClearFirstPlayInfo on the empty ring must
// not fail.
TEST_F(QueueFlat, NegativeCapacityRefusesEverything) {
  TKyvQueueFlat q(-5, &Pool);
  const TKyvClientRec s = Speaker("1");
  EXPECT_EQ(q.Capacity(), 0);
  EXPECT_FALSE(q.AddRxStart(&s));
  PKyvPCMBlock b = Take();
  EXPECT_FALSE(q.AddRxData(b));
  EXPECT_FALSE(q.AddRxStop(1, 2, 3, 4));
  EXPECT_FALSE(q.AddClients(std::make_shared<TKyvClientsArray>()));
  int32_t n = -1;
  EXPECT_EQ(q.PeekCommand(n), nullptr);
  EXPECT_EQ(n, 0);
  TKyvQueueFlatCmd cmd;
  EXPECT_FALSE(q.GetCommand(cmd));
  EXPECT_EQ(q.SkipCommands(10), 0);
  q.Clear();
  q.ClearFirstPlayInfo();
  Pool.ReturnBufferToPool(b);
}

// PeekCommand gives the head and, in n, the length of the run of equal codes there: DATA, DATA,
// STOP gives n = 2. PeekCommands gives 0 for a negative count and otherwise pointers into the
// ring, the first being the head itself.
TEST_F(QueueFlat, PeekReportsTheRunOfEqualCommands) {
  TKyvQueueFlat q(8, &Pool);
  EXPECT_TRUE(q.AddRxData(Take()));
  EXPECT_TRUE(q.AddRxData(Take()));
  EXPECT_TRUE(q.AddRxStop(100, 80, 5, 6));
  int32_t n = 0;
  TKyvQueueFlatCmd* c = q.PeekCommand(n);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->CommandCode, QCMD_PLAY_DATA);
  EXPECT_EQ(n, 2);
  TKyvQueueFlatCmd* all[8];
  EXPECT_EQ(q.PeekCommands(all, -1), 0);
  ASSERT_EQ(q.PeekCommands(all, 8), 3);
  EXPECT_EQ(all[0], c);
  EXPECT_EQ(all[2]->CommandCode, QCMD_PLAY_STOP);
  EXPECT_EQ(all[2]->RxStop.SoundTicks, 80u);
  EXPECT_EQ(q.UsedCount(), 3);  // peeking takes nothing
  q.Clear();
}

// With three slots, the second round writes past the end of the ring and wraps. Taking the start
// first frees a slot for the stop, so GetCommands then moves out DATA, LIST, STOP in the order
// they were added.
TEST_F(QueueFlat, GetMovesEachKindOutAndWraps) {
  TKyvQueueFlat q(3, &Pool);
  auto list = std::make_shared<TKyvClientsArray>(2);
  const TKyvClientRec s = Speaker("42");
  TKyvQueueFlatCmd cmd;
  // Two rounds through a ring of three slots.
  for (int round = 0; round < 2; ++round) {
    PKyvPCMBlock b = Take();
    ASSERT_TRUE(q.AddRxStart(&s));
    ASSERT_TRUE(q.AddRxData(b));
    ASSERT_TRUE(q.AddClients(list));
    // Two references: the test's own and the one held in the slot.
    EXPECT_EQ(list.use_count(), 2);

    ASSERT_TRUE(q.GetCommand(cmd));
    EXPECT_EQ(cmd.CommandCode, QCMD_PLAY_START);
    EXPECT_EQ(cmd.RxStart.cr_ClientID, "42");
    EXPECT_EQ(cmd.RxStart.CallsignOpname, u"RA3XYZ, Ivan");
    EXPECT_EQ(q.PlayStartCnt(), 0);

    ASSERT_TRUE(q.AddRxStop(1000, 960, 7, 8));
    EXPECT_EQ(q.PlayStopCnt(), 1);

    TKyvQueueFlatCmd three[3];
    ASSERT_EQ(q.GetCommands(three, 3), 3);
    EXPECT_EQ(three[0].CommandCode, QCMD_PLAY_DATA);
    EXPECT_EQ(three[0].RxData.Data, b);
    EXPECT_EQ(three[1].CommandCode, QCMD_CLIENTSLIST);
    EXPECT_EQ(three[1].List.Clients.get(), list.get());
    EXPECT_EQ(three[2].CommandCode, QCMD_PLAY_STOP);
    EXPECT_EQ(three[2].RxStop.TotalTicks, 1000u);
    EXPECT_EQ(three[2].RxStop.Waits, 8);
    EXPECT_EQ(q.PlayStopCnt(), 0);
    EXPECT_EQ(q.UsedCount(), 0);
    EXPECT_FALSE(q.GetCommand(cmd));
    // The slots forgot the list: only our reference and the moved-out one.
    EXPECT_EQ(list.use_count(), 2);
    // A data block moved out belongs to the caller; without this the pool would lose one block
    // each round.
    Pool.ReturnBufferToPool(three[0].RxData.Data);
  }
}

// 300 skipped data commands return their blocks in batches of at most 128: 128 + 128 + 44 = 300,
// after which all 400 blocks are free.
TEST_F(QueueFlat, SkipReturnsBlocksInBatches) {
  TRecordingQueue q(300, &Pool);
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(q.AddRxData(Take()));
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks) - 300);
  EXPECT_EQ(q.SkipCommands(1000), 300);
  EXPECT_EQ(q.Batches, (std::vector<int32_t>{128, 128, 44}));
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks));
  EXPECT_EQ(q.UsedCount(), 0);
}

// A negative count skips nothing. Skipping two drops the start and the client list: the slot's
// reference to the list is released (use_count 1) and the start count falls, while the stop still
// counts.
TEST_F(QueueFlat, SkipStopsAtTheCountAndReleasesEverything) {
  TKyvQueueFlat q(10, &Pool);
  const TKyvClientRec s = Speaker("1");
  auto list = std::make_shared<TKyvClientsArray>(1);
  q.AddRxStart(&s);
  q.AddClients(list);
  q.AddRxData(Take());
  q.AddRxStop(1, 1, 1, 1);
  EXPECT_EQ(q.SkipCommands(-1), 0);
  EXPECT_EQ(q.SkipCommands(2), 2);
  EXPECT_EQ(list.use_count(), 1);
  EXPECT_EQ(q.PlayStartCnt(), 0);
  EXPECT_EQ(q.PlayStopCnt(), 1);
  int32_t n = 0;
  EXPECT_EQ(q.PeekCommand(n)->CommandCode, QCMD_PLAY_DATA);
  q.Clear();
  EXPECT_EQ(q.PlayStopCnt(), 0);
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks));
}

// Queued: DATA, START 1, DATA, LIST, DATA, STOP 500, START 2, DATA, STOP 600. The first start is
// found behind the leading data. ClearFirstPlayInfo blanks every command up to the first stop
// except the list, keeping the count at 9 and returning the three data blocks in one batch.
TEST_F(QueueFlat, FirstPlayInfo) {
  TRecordingQueue q(10, &Pool);
  const TKyvClientRec s1 = Speaker("1"), s2 = Speaker("2");
  auto list = std::make_shared<TKyvClientsArray>(1);
  EXPECT_EQ(q.PeekFirstRxStart(), nullptr);
  TKyvProtocolStatistic st;
  EXPECT_FALSE(q.GetFirstPlayStopStat(st));

  q.AddRxData(Take());  // the tail of an earlier reception
  q.AddRxStart(&s1);
  q.AddRxData(Take());
  q.AddClients(list);
  q.AddRxData(Take());
  q.AddRxStop(500, 80, 1, 2);
  q.AddRxStart(&s2);
  q.AddRxData(Take());
  q.AddRxStop(600, 40, 3, 4);

  ASSERT_NE(q.PeekFirstRxStart(), nullptr);
  EXPECT_EQ(q.PeekFirstRxStart()->RxStart.cr_ClientID, "1");
  ASSERT_TRUE(q.GetFirstPlayStopStat(st));
  EXPECT_EQ(st.TotalTicks, 500u);

  q.ClearFirstPlayInfo();
  EXPECT_EQ(q.UsedCount(), 9);
  EXPECT_EQ(q.PlayStartCnt(), 1);
  EXPECT_EQ(q.PlayStopCnt(), 1);
  EXPECT_EQ(q.Batches, (std::vector<int32_t>{3}));
  // The one block still held belongs to the second reception.
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks) - 1);
  EXPECT_EQ(q.PeekFirstRxStart()->RxStart.cr_ClientID, "2");
  ASSERT_TRUE(q.GetFirstPlayStopStat(st));
  EXPECT_EQ(st.TotalTicks, 600u);

  TKyvQueueFlatCmd* cmds[9];
  ASSERT_EQ(q.PeekCommands(cmds, 9), 9);
  const TKyvQueueCommandType expected[] = {QCMD_NONE,        QCMD_NONE, QCMD_NONE,
                                           QCMD_CLIENTSLIST, QCMD_NONE, QCMD_NONE,
                                           QCMD_PLAY_START,  QCMD_PLAY_DATA, QCMD_PLAY_STOP};
  // Slots 0-2 and 4-5 are blanked, the list in slot 3 stays, and the second reception follows
  // intact.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(cmds[i]->CommandCode, expected[i]) << i;
  // A blanked start also loses its client record.
  EXPECT_TRUE(cmds[1]->RxStart.cr_ClientID.empty());
  EXPECT_EQ(list.use_count(), 2);
  int32_t n = 0;
  q.PeekCommand(n);
  // The head run is the three blanked slots, so n = 3.
  EXPECT_EQ(n, 3);
  q.Clear();
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks));
}

// After the queue is destroyed, one block is still missing from the pool; the queue's destructor
// returned none.
TEST_F(QueueFlat, DestroyLeavesHeldBlocksToTheOwner) {
  {
    TKyvQueueFlat q(4, &Pool);
    q.AddRxData(Take());
    q.AddClients(std::make_shared<TKyvClientsArray>(3));
  }
  EXPECT_EQ(FreeBlocks(), static_cast<int32_t>(kBlocks) - 1);
}

// Indexed by command code; the name for QCMD_CLIENTSLIST is spelled "CLIENT_LIST".
TEST(QueueFlatNames, Table) {
  EXPECT_EQ(KyvQueueCommandNames[QCMD_NONE], u"NONE");
  EXPECT_EQ(KyvQueueCommandNames[QCMD_PLAY_START], u"PLAY_START");
  EXPECT_EQ(KyvQueueCommandNames[QCMD_PLAY_STOP], u"PLAY_STOP");
  EXPECT_EQ(KyvQueueCommandNames[QCMD_PLAY_DATA], u"PLAY_DATA");
  EXPECT_EQ(KyvQueueCommandNames[QCMD_CLIENTSLIST], u"CLIENT_LIST");
}

// ---- Client-list queue.

TEST(ClientListQueue, PullLastKeepsTheNewest) {
  // PullLastData hands out the newest list and drops the older ones, so their weak pointers expire
  // and the queue ends empty.
  TKyvClientListQueue q;
  std::vector<std::weak_ptr<const TKyvClientsArray>> watch;
  for (int i = 1; i <= 3; ++i) {
    auto a = std::make_shared<TKyvClientsArray>(static_cast<size_t>(i));
    watch.push_back(a);
    q.PushData(a);
  }
  TKyvClientsArrayRef got;
  ASSERT_TRUE(q.PullLastData(got));
  EXPECT_EQ(got->size(), 3u);
  EXPECT_TRUE(watch[0].expired());
  EXPECT_TRUE(watch[1].expired());
  EXPECT_EQ(q.Count(), 0u);
  // Empty: the caller's value stays.
  EXPECT_FALSE(q.PullLastData(got));
  // The failed pull left got as it was.
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->size(), 3u);
}

// The queue holds shared references to the same object. Pushed twice and pulled once, one
// reference stays queued and keeps the list alive until the queue is destroyed.
TEST(ClientListQueue, ReferencesNotCopiesAndReleasedOnDestroy) {
  auto a = std::make_shared<TKyvClientsArray>(1);
  std::weak_ptr<const TKyvClientsArray> w = a;
  {
    TKyvClientListQueue q;
    q.PushData(a);
    q.PushData(a);
    TKyvClientsArrayRef got;
    ASSERT_TRUE(q.PullData(got));
    EXPECT_EQ(got.get(), a.get());
    a.reset();
    got.reset();
    EXPECT_FALSE(w.expired());  // the queue still holds one
  }
  EXPECT_TRUE(w.expired());
}

// ---- Text message and message queue.

TEST(KyvMessage, LinesAndIndexErrors) {
  // Valid indexes are 0 to Count - 1; both -1 and 2 (equal to Count) raise ERangeError with
  // "Invalid line index".
  TKyvMessage m;
  m.AddLine(u"one");
  m.AddLine(u"two");
  EXPECT_EQ(m.Count(), 2);
  m.SetLines(1, u"TWO");
  EXPECT_EQ(m.Lines(1), u"TWO");
  for (int32_t bad : {-1, 2}) {
    EXPECT_EQ(KyvRaised<ERangeError>([&] { (void)m.Lines(bad); }), u"Invalid line index") << bad;
    EXPECT_THROW(m.SetLines(bad, u"x"), ERangeError);
  }
}

// Clean empties the lines and both ids but keeps the sender's callsign, city and private flag.
TEST(KyvMessage, CleanKeepsSenderTextsAndFlag) {
  TKyvMessage m;
  m.AddLine(u"hello");
  m.ClientIdTo = "12";
  m.ClientIdFrom = "34";
  m.ClientFromCallsignOpName = u"RA3XYZ";
  m.ClientFromCityCityPart = u"Moscow";
  m.PrivateMessage = true;
  m.Clean();
  EXPECT_EQ(m.Count(), 0);
  EXPECT_TRUE(m.ClientIdTo.empty());
  EXPECT_TRUE(m.ClientIdFrom.empty());
  EXPECT_EQ(m.ClientFromCallsignOpName, u"RA3XYZ");
  EXPECT_EQ(m.ClientFromCityCityPart, u"Moscow");
  EXPECT_TRUE(m.PrivateMessage);
}

// First in, first out: an empty queue gives nullptr, and GetMessage hands over the oldest message.
TEST(KyvMessageQueue, OrderAndOwnership) {
  TKyvMessageQueue q;
  EXPECT_EQ(q.GetMessage(), nullptr);
  for (const char16_t* t : {u"a", u"b", u"c"}) {
    auto m = std::make_unique<TKyvMessage>();
    m->AddLine(t);
    q.PutMessage(std::move(m));
  }
  auto first = q.GetMessage();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Lines(0), u"a");
  EXPECT_EQ(q.Count(), 2u);
  // The two left are freed with the queue (ASan would see a leak).
}

// ---- One producer, one consumer, every block back in the pool.

TEST(QueueFlatThreaded, ProducerConsumerReturnsEveryBlock) {
  // 200 receptions of 37 blocks pass 7400 blocks through a pool of 64 and a ring of 16, so the
  // producer must wait on both and every block must be recycled many times.
  constexpr int kReceptions = 200;
  constexpr int kBlocksPer = 37;
  constexpr uint32_t kPoolBlocks = 64;
  TTzqPoolBuffers pool(sizeof(TKyvPCMBlock), kPoolBlocks);
  TKyvQueueFlat q(16, &pool);
  std::atomic<bool> producerDone{false};

  // A full ring refuses without taking the item, so each add is retried after a yield. Each block
  // carries its reception and index so the consumer can check order.
  std::thread producer([&] {
    for (int r = 0; r < kReceptions; ++r) {
      TKyvClientRec s;
      s.cr_ClientID = std::to_string(r);
      while (!q.AddRxStart(&s)) std::this_thread::yield();
      for (int i = 0; i < kBlocksPer; ++i) {
        void* raw;
        while ((raw = pool.GetBufferFromPoolNOBUFFER()) == nullptr) std::this_thread::yield();
        auto* b = static_cast<PKyvPCMBlock>(raw);
        (*b)[0] = static_cast<int16_t>(r);
        (*b)[1] = static_cast<int16_t>(i);
        while (!q.AddRxData(b)) std::this_thread::yield();
      }
      while (!q.AddRxStop(static_cast<TTzqTick32>(r), kBlocksPer * 40, r, r)) std::this_thread::yield();
      // Every tenth reception adds a client list after its stop; the consumer's handler ignores
      // lists.
      if (r % 10 == 0) {
        auto list = std::make_shared<TKyvClientsArray>(static_cast<size_t>(r % 7));
        while (!q.AddClients(list)) std::this_thread::yield();
      }
    }
    // Set only after the last add, so the consumer loop, which also waits for an empty ring,
    // drains everything queued.
    producerDone.store(true);
  });

  // The consumer takes one by one, in batches, and skips whole receptions
  // now and then, checking the order of what it takes.
  int expectR = 0, expectI = 0, skippedReceptions = 0;
  // True from skipping a reception's data until its stop has been taken.
  bool inSkip = false;
  std::vector<TKyvQueueFlatCmd> batch(5);
  // Start resets the block index, data checks its stamp and returns the block, and stop checks
  // that all 37 blocks were seen before moving to the next reception.
  auto handle = [&](TKyvQueueFlatCmd& c) {
    switch (c.CommandCode) {
      case QCMD_PLAY_START:
        EXPECT_EQ(c.RxStart.cr_ClientID, std::to_string(expectR));
        expectI = 0;
        break;
      case QCMD_PLAY_DATA:
        EXPECT_EQ((*c.RxData.Data)[0], expectR);
        EXPECT_EQ((*c.RxData.Data)[1], expectI);
        ++expectI;
        pool.ReturnBufferToPool(c.RxData.Data);
        break;
      case QCMD_PLAY_STOP:
        EXPECT_EQ(expectI, kBlocksPer);
        EXPECT_EQ(c.RxStop.TotalTicks, static_cast<TTzqTick32>(expectR));
        ++expectR;
        break;
      default:
        break;
    }
  };
  int pass = 0;
  while (!(producerDone.load() && q.UsedCount() == 0)) {
    ++pass;
    // Every 97th pass, if the head is a data run, the rest of that reception is dropped. Its stop
    // must not reach the handler, which would find fewer than 37 blocks.
    if (pass % 97 == 0 && !inSkip) {
      // Drop the rest of the current reception.
      int32_t n = 0;
      TKyvQueueFlatCmd* c = q.PeekCommand(n);
      if (c != nullptr && c->CommandCode == QCMD_PLAY_DATA) {
        q.SkipCommands(n);
        inSkip = true;
        ++skippedReceptions;
      }
      // Continues even when nothing was skipped.
      continue;
    }
    // While skipping, data that arrives later is skipped too, and the stop is taken directly so
    // the reception still counts. Any other head falls through to the normal take below.
    if (inSkip) {
      int32_t n = 0;
      TKyvQueueFlatCmd* c = q.PeekCommand(n);
      if (c == nullptr) {
        std::this_thread::yield();
        continue;
      }
      if (c->CommandCode == QCMD_PLAY_DATA) {
        q.SkipCommands(n);
        continue;
      }
      if (c->CommandCode == QCMD_PLAY_STOP) {
        TKyvQueueFlatCmd stop;
        q.GetCommand(stop);
        ++expectR;
        inSkip = false;
        continue;
      }
    }
    // Every third pass takes up to five at once; otherwise one at a time.
    if (pass % 3 == 0) {
      const int32_t n = q.GetCommands(batch.data(), static_cast<int32_t>(batch.size()));
      for (int32_t k = 0; k < n; ++k) handle(batch[static_cast<size_t>(k)]);
      if (n == 0) std::this_thread::yield();
    } else {
      TKyvQueueFlatCmd c;
      if (q.GetCommand(c)) handle(c); else std::this_thread::yield();
    }
  }
  producer.join();
  // Skipped receptions are counted as well, so every reception is accounted for.
  EXPECT_EQ(expectR, kReceptions);
  EXPECT_GT(skippedReceptions, 0);
  EXPECT_EQ(q.PlayStartCnt(), 0);
  EXPECT_EQ(q.PlayStopCnt(), 0);
  // All 64 blocks are back, including those dropped by SkipCommands.
  EXPECT_EQ(pool.CanGetBuffersFromPool(), static_cast<int32_t>(kPoolBlocks));
}

// 2000 lists of size i % 5 are pushed from another thread; each pull checks the size against the
// push order.
TEST(ClientListQueueThreaded, PushPullAcrossThreads) {
  TKyvClientListQueue q;
  constexpr int kLists = 2000;
  std::thread producer([&] {
    for (int i = 1; i <= kLists; ++i) q.PushData(std::make_shared<TKyvClientsArray>(static_cast<size_t>(i % 5)));
  });
  int got = 0;
  TKyvClientsArrayRef a;
  while (got < kLists) {
    if (q.PullData(a)) {
      ++got;
      EXPECT_EQ(a->size(), static_cast<size_t>(got % 5));
    } else {
      std::this_thread::yield();
    }
  }
  producer.join();
  // Every list pushed has been pulled, so the queue is empty.
  EXPECT_FALSE(q.PullData(a));
}

}  // namespace
