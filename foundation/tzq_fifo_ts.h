// Unbounded first-in first-out queues that any number of threads push to and
// pull from. The queue grows in blocks of a fixed capacity and gives a block
// back as soon as pulls empty it.
#pragma once

#include <atomic>
#include <cstdint>
#include "foundation/tzq_sync.h"
#include <string>

#include "foundation/tzq_fifo_types.h"

// Queue of pointer-sized elements. The base does not own what its elements
// point to; a descendant that does overrides FreeElement and calls Clear() in
// its own destructor (the base destructor can no longer reach the override).
class TFifoThreadSafe {
 public:
  explicit TFifoThreadSafe(int64_t aBlockCapacity);
  virtual ~TFifoThreadSafe();
  TFifoThreadSafe(const TFifoThreadSafe&) = delete;
  TFifoThreadSafe& operator=(const TFifoThreadSafe&) = delete;

  void PushData(void* aData);
  bool PullData(void*& rData);
  // Removes every element, passing each to FreeElement (under the lock:
  // FreeElement must not use this queue).
  void Clear();

  // A snapshot; may be stale by the time it is used.
  uint32_t Count() const { return f_Count.load(std::memory_order_relaxed); }
  uint32_t BlockCapacity() const { return f_BlockCapacity; }
  // Blocks in the chain now; lets tests see that drained blocks go back.
  uint32_t BlockCount() const;

  static constexpr uint32_t kMinBlockCapacity = 16;
  static constexpr uint32_t kMaxBlockCapacity = 4096;

 protected:
  virtual void FreeElement(void* aElement);

 private:
  mutable TTzqMutex f_Crit;
  TFifoBlock* f_First GUARDED_BY(f_Crit);  // pulls read from it
  TFifoBlock* f_Last GUARDED_BY(f_Crit);   // pushes write to it
  std::atomic<uint32_t> f_Count{0};  // written under f_Crit, read without
  const uint32_t f_BlockCapacity;
};

// Queue of texts; the queue owns a copy of each text it holds.
class TFifoStringThreadSafeU : public TFifoThreadSafe {
 public:
  explicit TFifoStringThreadSafeU(int64_t aBlockCapacity) : TFifoThreadSafe(aBlockCapacity) {}
  ~TFifoStringThreadSafeU() override;

  void PushData(const std::u16string& aUnicodeString);
  bool PullData(std::u16string& rUnicodeString);

 protected:
  void FreeElement(void* aElement) override;
};
