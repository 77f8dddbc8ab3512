/*
 * A fixed ring of command slots carries received voice, reception starts and stops and client
 * lists from one producer to one consumer under f_Crit. The Add methods check for room and call
 * Put, which writes at f_Head and raises f_Used. The consumer reads at f_Tail: it peeks in place,
 * takes commands through MoveOut, or drops them through EmptySlot. f_Used is atomic so that the
 * early outs can read it without the lock, while f_PlayStartCnt and f_PlayStopCnt count the start
 * and stop commands now queued. Dropped voice blocks are gathered into batches and handed back to
 * the pool only after the lock is let go.
 */
#include "connection/tzq_kyv_qflat.h"

#include <utility>

#include "foundation/tzq_pool_buffers.h"

TKyvQueueFlat::TKyvQueueFlat(int32_t aCapacity, TTzqPoolBuffers* aPool)
    : f_Capacity(aCapacity < 0 ? 0 : aCapacity),
      f_Cmds(new TKyvQueueFlatCmd[f_Capacity > 0 ? f_Capacity : 1]),
      e_Pool(aPool) {}

TKyvQueueFlat::~TKyvQueueFlat() = default;

void TKyvQueueFlat::ReturnBlocks(void* const* aBlocks, int32_t aCount) {
  if (e_Pool != nullptr && aCount > 0) e_Pool->ReturnBufferArrayToPool(aBlocks, aCount);
}

bool TKyvQueueFlat::Add(TKyvQueueCommandType aCode, const TKyvClientRec* aRec, PKyvPCMBlock aData,
                        const TKyvProtocolStatistic* aStat, const TKyvClientsArrayRef* aClients) {
  TTzqLockGuard lock(f_Crit);
  // The full check and the write share one lock hold, so no add can write into a slot that another
  // has just taken.
  if (f_Used.load() >= f_Capacity) return false;
  Put(aCode, aRec, aData, 1, aStat, aClients);
  return true;
}

void TKyvQueueFlat::Put(TKyvQueueCommandType aCode, const TKyvClientRec* aRec, PKyvPCMBlock aData,
                        int32_t aFrameBlocks, const TKyvProtocolStatistic* aStat,
                        const TKyvClientsArrayRef* aClients) {
  TKyvQueueFlatCmd& slot = f_Cmds[f_Head];
  slot.CommandCode = aCode;
  switch (aCode) {
    case QCMD_PLAY_START:
      if (aRec != nullptr) slot.RxStart = *aRec;
      f_PlayStartCnt.fetch_add(1);
      break;
    case QCMD_PLAY_DATA:
      slot.RxData.Data = aData;
      // Add always passes 1 here; AddRxFrame passes the frame's block count on its first block and
      // 0 on the blocks after it.
      slot.RxData.FrameBlocks = aFrameBlocks;
      break;
    case QCMD_PLAY_STOP:
      slot.RxStop = *aStat;
      f_PlayStopCnt.fetch_add(1);
      break;
    case QCMD_CLIENTSLIST:
      slot.List.Clients = *aClients;
      break;
    case QCMD_NONE:
      break;
  }
  // Wraps at f_Capacity: with capacity 4, head 3 becomes 0.
  f_Head = f_Head + 1 == f_Capacity ? 0 : f_Head + 1;
  // A load and a store rather than one atomic increment: every writer holds f_Crit, so the atomic
  // only serves readers that take no lock.
  f_Used.store(f_Used.load() + 1);
}

bool TKyvQueueFlat::AddRxStart(const TKyvClientRec* pClientRec) {
  // One producer: the ring can only get emptier between this look and the lock.
  if (f_Used.load() >= f_Capacity) return false;
  return Add(QCMD_PLAY_START, pClientRec, nullptr, nullptr, nullptr);
}

bool TKyvQueueFlat::AddRxData(PKyvPCMBlock aData) {
  return Add(QCMD_PLAY_DATA, nullptr, aData, nullptr, nullptr);
}

bool TKyvQueueFlat::AddRxFrame(const PKyvPCMBlock* aBlocks, int32_t aCount) {
  if (aCount <= 0) return true;
  TTzqLockGuard lock(f_Crit);
  // Room for the whole frame is checked once, before any block is written; with capacity 8 and 5
  // used, a 5-block frame is refused and nothing is queued.
  if (f_Capacity - f_Used.load() < aCount) return false;
  for (int32_t i = 0; i < aCount; ++i)
    Put(QCMD_PLAY_DATA, nullptr, aBlocks[i], i == 0 ? aCount : 0, nullptr, nullptr);
  return true;
}

bool TKyvQueueFlat::AddRxStop(TTzqTick32 aTicks, TTzqTick32 aSound, int32_t aLoops,
                              int32_t aWaits) {
  const TKyvProtocolStatistic stat{aTicks, aSound, aLoops, aWaits};
  return Add(QCMD_PLAY_STOP, nullptr, nullptr, &stat, nullptr);
}

bool TKyvQueueFlat::AddClients(const TKyvClientsArrayRef& aClients) {
  if (f_Used.load() >= f_Capacity) return false;
  return Add(QCMD_CLIENTSLIST, nullptr, nullptr, nullptr, &aClients);
}

TKyvQueueFlatCmd* TKyvQueueFlat::PeekCommand(int32_t& aContinuosCount) {
  TTzqLockGuard lock(f_Crit);
  const int32_t used = f_Used.load();
  aContinuosCount = 0;
  if (used == 0) return nullptr;
  TKyvQueueFlatCmd* first = &f_Cmds[f_Tail];
  int32_t i = f_Tail;
  // Counts the run of commands that share the oldest one's code, bounded by used; DATA, DATA, STOP
  // from the tail gives 2.
  while (aContinuosCount < used && f_Cmds[i].CommandCode == first->CommandCode) {
    ++aContinuosCount;
    i = i + 1 == f_Capacity ? 0 : i + 1;
  }
  return first;
}

int32_t TKyvQueueFlat::PeekCommands(TKyvQueueFlatCmd** aArray, int32_t aCount) {
  TTzqLockGuard lock(f_Crit);
  const int32_t used = f_Used.load();
  // Clamped to the range 0 to used: asking for 10 with 3 queued fills aArray[0..2] and returns 3.
  const int32_t n = aCount < 0 ? 0 : (aCount < used ? aCount : used);
  int32_t i = f_Tail;
  for (int32_t k = 0; k < n; ++k) {
    aArray[k] = &f_Cmds[i];
    i = i + 1 == f_Capacity ? 0 : i + 1;
  }
  return n;
}

void TKyvQueueFlat::MoveOut(TKyvQueueFlatCmd& aCmd) {
  TKyvQueueFlatCmd& slot = f_Cmds[f_Tail];
  aCmd.CommandCode = slot.CommandCode;
  switch (slot.CommandCode) {
    case QCMD_PLAY_START:
      aCmd.RxStart = std::move(slot.RxStart);
      // The slot is reset after the move so that the ring keeps no copy of the speaker's texts
      // alive.
      slot.RxStart = TKyvClientRec();
      f_PlayStartCnt.fetch_sub(1);
      break;
    case QCMD_PLAY_STOP:
      aCmd.RxStop = slot.RxStop;
      f_PlayStopCnt.fetch_sub(1);
      break;
    case QCMD_PLAY_DATA:
      aCmd.RxData = slot.RxData;
      slot.RxData.Data = nullptr;
      break;
    case QCMD_CLIENTSLIST:
      aCmd.List.Clients = std::move(slot.List.Clients);
      slot.List.Clients.reset();
      break;
    case QCMD_NONE:
      break;
  }
  // An emptied slot reads as QCMD_NONE, so a later peek or ClearFirstPlayInfo passes over it.
  slot.CommandCode = QCMD_NONE;
  f_Tail = f_Tail + 1 == f_Capacity ? 0 : f_Tail + 1;
  f_Used.store(f_Used.load() - 1);
}

bool TKyvQueueFlat::GetCommand(TKyvQueueFlatCmd& aCmd) {
  // One consumer: the ring can only fill up between this look and the lock.
  if (f_Used.load() == 0) return false;
  TTzqLockGuard lock(f_Crit);
  MoveOut(aCmd);
  return true;
}

int32_t TKyvQueueFlat::GetCommands(TKyvQueueFlatCmd* aCmdPtr, int32_t aMaxCommands) {
  TTzqLockGuard lock(f_Crit);
  int32_t n = 0;
  while (n < aMaxCommands && f_Used.load() > 0) MoveOut(aCmdPtr[n++]);
  return n;
}

void TKyvQueueFlat::EmptySlot(int32_t aIndex, PKyvPCMBlock& aBlock) {
  TKyvQueueFlatCmd& slot = f_Cmds[aIndex];
  aBlock = nullptr;
  switch (slot.CommandCode) {
    case QCMD_PLAY_START:
      slot.RxStart = TKyvClientRec();
      f_PlayStartCnt.fetch_sub(1);
      break;
    case QCMD_PLAY_STOP:
      f_PlayStopCnt.fetch_sub(1);
      break;
    case QCMD_PLAY_DATA:
      aBlock = slot.RxData.Data;
      slot.RxData.Data = nullptr;
      break;
    case QCMD_CLIENTSLIST:
      slot.List.Clients.reset();
      break;
    case QCMD_NONE:
      break;
  }
  slot.CommandCode = QCMD_NONE;
}

int32_t TKyvQueueFlat::SkipCommands(int32_t aCount) {
  void* blocks[kReturnBatch];
  int32_t skipped = 0;
  bool more = aCount > 0;
  while (more) {
    int32_t nBlocks = 0;
    {
      TTzqLockGuard lock(f_Crit);
      // At most kReturnBatch slots are handled per lock hold; skipping 300 data commands runs
      // three passes of 128, 128 and 44, and each pass returns its blocks before the next one
      // starts.
      while (skipped < aCount && f_Used.load() > 0 && nBlocks < kReturnBatch) {
        PKyvPCMBlock block;
        EmptySlot(f_Tail, block);
        if (block != nullptr) blocks[nBlocks++] = block;
        f_Tail = f_Tail + 1 == f_Capacity ? 0 : f_Tail + 1;
        f_Used.store(f_Used.load() - 1);
        ++skipped;
      }
      more = skipped < aCount && f_Used.load() > 0;
    }
    // Done outside the lock, so the producer never waits on the pool.
    ReturnBlocks(blocks, nBlocks);
  }
  return skipped;
}

void TKyvQueueFlat::Clear() {
  // Repeats until a pass finds the ring empty, so commands added while a pass was returning its
  // blocks are dropped as well.
  while (SkipCommands(f_Capacity) > 0) {
  }
}

TKyvQueueFlatCmd* TKyvQueueFlat::PeekFirstRxStart() {
  TTzqLockGuard lock(f_Crit);
  const int32_t used = f_Used.load();
  for (int32_t k = 0, i = f_Tail; k < used; ++k, i = i + 1 == f_Capacity ? 0 : i + 1) {
    // Scans from the oldest command; the first start found is returned in place and is not taken
    // out.
    if (f_Cmds[i].CommandCode == QCMD_PLAY_START) return &f_Cmds[i];
  }
  return nullptr;
}

bool TKyvQueueFlat::GetFirstPlayStopStat(TKyvProtocolStatistic& aStat) {
  TTzqLockGuard lock(f_Crit);
  const int32_t used = f_Used.load();
  for (int32_t k = 0, i = f_Tail; k < used; ++k, i = i + 1 == f_Capacity ? 0 : i + 1) {
    if (f_Cmds[i].CommandCode == QCMD_PLAY_STOP) {
      aStat = f_Cmds[i].RxStop;
      return true;
    }
  }
  return false;
}

void TKyvQueueFlat::ClearFirstPlayInfo() {
  void* blocks[kReturnBatch];
  // Positions count from the tail; the slots before the tail's current used
  // end belong to the consumer, so they hold still while the lock is let go
  // to hand back a full batch.
  int32_t k = 0;
  bool done = false;
  while (!done) {
    int32_t nBlocks = 0;
    {
      TTzqLockGuard lock(f_Crit);
      while (k < f_Used.load() && nBlocks < kReturnBatch) {
        // Uses a modulo instead of the wrap test; f_Capacity is nonzero here, because k < f_Used
        // means something is queued.
        const int32_t i = (f_Tail + k) % f_Capacity;
        const TKyvQueueCommandType code = f_Cmds[i].CommandCode;
        ++k;
        // Client lists and slots that are already empty are passed over and keep their places.
        if (code == QCMD_PLAY_START || code == QCMD_PLAY_DATA || code == QCMD_PLAY_STOP) {
          PKyvPCMBlock block;
          EmptySlot(i, block);
          if (block != nullptr) blocks[nBlocks++] = block;
          if (code == QCMD_PLAY_STOP) {
            done = true;
            break;
          }
        }
      }
      // The walk also ends when it reaches the used count; if no stop is found, every start and
      // data slot in the ring is emptied.
      if (k >= f_Used.load()) done = true;
    }
    ReturnBlocks(blocks, nBlocks);
  }
}
