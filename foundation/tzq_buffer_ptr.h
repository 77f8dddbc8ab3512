// Fixed-capacity, thread-safe FIFO ring of untyped pointers. Audio blocks
// cross threads as pointers in such rings. The ring watches its fill level and
// calls a warning handler when a put rises to the high mark or a get falls to
// the low mark; handlers run on the caller's thread after the ring's lock has
// been released, so a handler may use the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "foundation/tzq_sync.h"
#include "foundation/tzq_sysutils.h"

class EPtrBufferError : public Exception {
 public:
  using Exception::Exception;
};
class EPtrBufferErrorOverflow : public EPtrBufferError {
 public:
  using EPtrBufferError::EPtrBufferError;
};
class EPtrBufferErrorUnderflow : public EPtrBufferError {
 public:
  using EPtrBufferError::EPtrBufferError;
};

// An empty function is an unassigned handler and is skipped.
using TTzqEventBufferWarning = std::function<void()>;

struct TTzqBufferStatus {
  int32_t Capacity;
  int32_t CanGetFromBuffer;
  int32_t CanPutToBuffer;
};

struct TTzqBufferGetParams {
  int32_t ToGetElements;       // in
  int32_t GotElements;         // out
  int32_t CanGetMoreElements;  // out: what is left in the ring
};

class TTzqBufferPtr {
 public:
  // aFactor sets the warning marks: low = capacity / factor, high =
  // capacity * (factor - 1) / factor, rounded half to even. REQUIRES aFactor >= 1.
  TTzqBufferPtr(int32_t aCapacity, int32_t aFactor);
  ~TTzqBufferPtr() = default;
  TTzqBufferPtr(const TTzqBufferPtr&) = delete;
  TTzqBufferPtr& operator=(const TTzqBufferPtr&) = delete;

  void PutPointerToBuffer(void* aPointer);
  int32_t PutPointerArrayToBuffer(void* const* aPointers, int32_t aCount);
  void* GetPointerFromBuffer();
  void* GetPointerFromBufferNOBUFFER();
  int32_t GetPointerArrayFromBuffer(void** aPointers, int32_t aCount);
  void GetArrayFromBuffer(void** aPointers, TTzqBufferGetParams& aParams);
  void GetStatus(TTzqBufferStatus& aStatus) const;
  void Clean();

  // Moves hold both rings' locks for the whole move (taken together, so
  // opposite moves cannot deadlock) and call the other ring's underflow
  // warning, then this ring's overflow warning, once both are released: a
  // handler may use either ring or take a lock of its own.
  int32_t PutAllFromOtherBuffer(TTzqBufferPtr& aOtherBuffer);
  int32_t PutCountFromOtherBuffer(TTzqBufferPtr& aOtherBuffer, int32_t aCount);

  int32_t Capacity() const { return f_Capacity; }
  int32_t CanGetCount() const { return f_Used.load(std::memory_order_relaxed); }
  int32_t CanPutCount() const;
  int32_t ThresholdUnderflow() const { return f_ThresholdUnderflow; }
  int32_t ThresholdOverflow() const { return f_ThresholdOverflow; }

  TTzqEventBufferWarning OnUnderflowWarning() const;
  void SetOnUnderflowWarning(TTzqEventBufferWarning aHandler);
  TTzqEventBufferWarning OnOverflowWarning() const;
  void SetOnOverflowWarning(TTzqEventBufferWarning aHandler);

  // Pointers moved per step of a ring-to-ring move (a local array, no allocation).
  static constexpr int32_t kMoveStep = 512;

 private:
  void PutLocked(void* const* aPointers, int32_t aCount) REQUIRES(f_Critical);
  void GetLocked(void** aPointers, int32_t aCount) REQUIRES(f_Critical);
  void CleanLocked() REQUIRES(f_Critical);
  // The handler to call once the lock is released, or an empty one.
  TTzqEventBufferWarning OverflowDue(int32_t aBefore, int32_t aAfter) const REQUIRES(f_Critical);
  TTzqEventBufferWarning UnderflowDue(int32_t aBefore, int32_t aAfter) const REQUIRES(f_Critical);
  int32_t MoveFrom(TTzqBufferPtr& aOther, int32_t aWanted) EXCLUDES(f_Critical);

  std::vector<void*> f_Buffer;
  const int32_t f_Capacity;
  std::atomic<int32_t> f_Used{0};  // written under f_Critical, read without
  void** f_Start;                  // const after construction
  void** f_End;                    // const after construction
  mutable TTzqMutex f_Critical;
  void** f_Head GUARDED_BY(f_Critical);  // where the next put writes
  void** f_Tail GUARDED_BY(f_Critical);  // oldest pointer
  int32_t f_ThresholdUnderflow;
  int32_t f_ThresholdOverflow;
  // Set from one thread and called from others: copied out under the lock
  // and called after it.
  TTzqEventBufferWarning f_OnUnderflowWarning GUARDED_BY(f_Critical);
  TTzqEventBufferWarning f_OnOverflowWarning GUARDED_BY(f_Critical);
};
