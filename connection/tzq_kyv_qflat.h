// The fixed-capacity command ring from the protocol thread (the producer) to
// the manager (the consumer). It never allocates after its creation, apart
// from the copied texts of a speaker record: voice blocks travel as pointers
// into the shared block pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include "foundation/tzq_sync.h"

#include "connection/tzq_kyv_queue_cmd.h"

class TTzqPoolBuffers;

class TKyvQueueFlat {
 public:
  // A negative capacity gives a ring of capacity 0 that refuses everything.
  TKyvQueueFlat(int32_t aCapacity, TTzqPoolBuffers* aPool);
  // Blocks still held by QCMD_PLAY_DATA commands are not returned to the
  // pool: the owner clears the ring first.
  virtual ~TKyvQueueFlat();
  TKyvQueueFlat(const TKyvQueueFlat&) = delete;
  TKyvQueueFlat& operator=(const TKyvQueueFlat&) = delete;

  int32_t Capacity() const { return f_Capacity; }
  int32_t UsedCount() const { return f_Used.load(); }
  int32_t FreeCount() const { return f_Capacity - f_Used.load(); }
  int32_t PlayStartCnt() const { return f_PlayStartCnt.load(); }
  int32_t PlayStopCnt() const { return f_PlayStopCnt.load(); }

  // Producer side. Each returns false when the ring is full; a refused block
  // stays with the caller.
  bool AddRxStart(const TKyvClientRec* pClientRec);
  // A block that is a frame of its own.
  bool AddRxData(PKyvPCMBlock aData);
  // The blocks of one received frame, all or none: the consumer never sees
  // a part of a frame. False when the ring has no room for all of them.
  bool AddRxFrame(const PKyvPCMBlock* aBlocks, int32_t aCount);
  bool AddRxStop(TTzqTick32 aTicks, TTzqTick32 aSound, int32_t aLoops, int32_t aWaits);
  bool AddClients(const TKyvClientsArrayRef& aClients);

  // Consumer side. A pointer from a peek stays valid until the consumer
  // itself takes or skips that command.
  TKyvQueueFlatCmd* PeekCommand(int32_t& aContinuosCount);
  int32_t PeekCommands(TKyvQueueFlatCmd** aArray, int32_t aCount);
  bool GetCommand(TKyvQueueFlatCmd& aCmd);
  int32_t GetCommands(TKyvQueueFlatCmd* aCmdPtr, int32_t aMaxCommands);
  // Returns how many were dropped; their blocks go back to the pool.
  int32_t SkipCommands(int32_t aCount);
  void Clear();
  TKyvQueueFlatCmd* PeekFirstRxStart();
  bool GetFirstPlayStopStat(TKyvProtocolStatistic& aStat);
  // Empties the first reception (start, data, up to and including its stop)
  // in place: the slots become QCMD_NONE and still count as used.
  void ClearFirstPlayInfo();

  static constexpr int32_t kReturnBatch = 128;

 protected:
  // Hands one batch of blocks back to the pool, outside the ring's lock.
  virtual void ReturnBlocks(void* const* aBlocks, int32_t aCount);

 private:
  bool Add(TKyvQueueCommandType aCode, const TKyvClientRec* aRec, PKyvPCMBlock aData,
           const TKyvProtocolStatistic* aStat, const TKyvClientsArrayRef* aClients);
  // Fills the next slot; needs room.
  void Put(TKyvQueueCommandType aCode, const TKyvClientRec* aRec, PKyvPCMBlock aData, int32_t aFrameBlocks,
           const TKyvProtocolStatistic* aStat, const TKyvClientsArrayRef* aClients) REQUIRES(f_Crit);
  // Empties slot aIndex and adjusts the counters; the block of a data
  // command goes to aBlock (or stays null).
  void EmptySlot(int32_t aIndex, PKyvPCMBlock& aBlock) REQUIRES(f_Crit);
  // Needs f_Used > 0.
  void MoveOut(TKyvQueueFlatCmd& aCmd) REQUIRES(f_Crit);

  std::atomic<int32_t> f_PlayStartCnt{0};  // written under f_Crit
  std::atomic<int32_t> f_PlayStopCnt{0};   // written under f_Crit
  const int32_t f_Capacity;
  std::unique_ptr<TKyvQueueFlatCmd[]> f_Cmds;  // slots; a used slot belongs to the consumer
  int32_t f_Head GUARDED_BY(f_Crit) = 0;  // next slot to write
  int32_t f_Tail GUARDED_BY(f_Crit) = 0;  // oldest slot
  std::atomic<int32_t> f_Used{0};              // written under f_Crit, read without for early outs
  TTzqPoolBuffers* e_Pool;                     // not owned
  TTzqMutex f_Crit;
};
