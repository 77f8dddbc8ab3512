/*
 * Keeps a pointer ring. Each operation takes f_Critical and moves head, tail and the used count
 * through PutLocked or GetLocked. Inside the lock it decides which warning mark was crossed, and
 * it calls that handler only after the lock is released. Ring-to-ring moves lock both rings
 * together and copy through a fixed local array in steps, judging both warnings over the whole
 * move.
 */
#include "foundation/tzq_buffer_ptr.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Rounds to nearest with ties to even (the default floating-point mode),
// which std::round does not: 250 / 4 = 62.5 must give 62.
int32_t RoundHalfEven(double a) { return int32_t(std::nearbyint(a)); }

// An empty handler is skipped.
void Fire(const TTzqEventBufferWarning& aHandler) {
  if (aHandler) aHandler();
}

// Checked before the vector is sized, so a capacity of 0 or less throws instead of making an empty
// ring.
int32_t CheckedCapacity(int32_t aCapacity) {
  if (aCapacity < 1) throw Exception("Capacity can not be 0");
  return aCapacity;
}

}  // namespace

TTzqBufferPtr::TTzqBufferPtr(int32_t aCapacity, int32_t aFactor)
    : f_Buffer(size_t(CheckedCapacity(aCapacity)), nullptr), f_Capacity(aCapacity) {
  // Example: capacity 250 and factor 4 give a low mark of 62.5, which rounds to 62, and a high
  // mark of 187.5, which rounds to 188.
  f_ThresholdUnderflow = RoundHalfEven(double(aCapacity) / aFactor);
  f_ThresholdOverflow = RoundHalfEven(double(aCapacity) * (aFactor - 1) / aFactor);
  f_Start = f_Buffer.data();
  f_End = f_Start + f_Capacity;
  CleanLocked();
}

void TTzqBufferPtr::CleanLocked() {
  f_Used.store(0, std::memory_order_relaxed);
  f_Head = f_Tail = f_Start;
}

// The caller has checked that aCount fits in the free slots. When there is no wrap, the second
// copy moves zero pointers. Example: capacity 8, head at slot 6 and count 3 put two pointers in
// slots 6 and 7, one in slot 0, and the head ends at slot 1.
void TTzqBufferPtr::PutLocked(void* const* aPointers, int32_t aCount) {
  // At most two copies: up to the end of the slots, then from the start.
  int32_t first = std::min<int32_t>(aCount, int32_t(f_End - f_Head));
  std::memcpy(f_Head, aPointers, size_t(first) * sizeof(void*));
  std::memcpy(f_Start, aPointers + first, size_t(aCount - first) * sizeof(void*));
  f_Head += aCount;
  if (f_Head >= f_End) f_Head -= f_Capacity;
  // The count is stored atomically so that CanGetCount can read it without the lock.
  f_Used.store(f_Used.load(std::memory_order_relaxed) + aCount, std::memory_order_relaxed);
}

void TTzqBufferPtr::GetLocked(void** aPointers, int32_t aCount) {
  int32_t first = std::min<int32_t>(aCount, int32_t(f_End - f_Tail));
  std::memcpy(aPointers, f_Tail, size_t(first) * sizeof(void*));
  std::memcpy(aPointers + first, f_Start, size_t(aCount - first) * sizeof(void*));
  f_Tail += aCount;
  if (f_Tail >= f_End) f_Tail -= f_Capacity;
  f_Used.store(f_Used.load(std::memory_order_relaxed) - aCount, std::memory_order_relaxed);
}

// Fires only on the put that reaches the mark from below. With a mark of 188, going from 187 to
// 188 fires, but going from 188 to 189 does not.
TTzqEventBufferWarning TTzqBufferPtr::OverflowDue(int32_t aBefore, int32_t aAfter) const {
  if (aBefore < f_ThresholdOverflow && aAfter >= f_ThresholdOverflow) return f_OnOverflowWarning;
  return {};
}

// Fires only on the get that falls to or below the low mark from above it.
TTzqEventBufferWarning TTzqBufferPtr::UnderflowDue(int32_t aBefore, int32_t aAfter) const {
  if (aBefore > f_ThresholdUnderflow && aAfter <= f_ThresholdUnderflow) return f_OnUnderflowWarning;
  return {};
}

void TTzqBufferPtr::PutPointerToBuffer(void* aPointer) {
  TTzqEventBufferWarning due;
  {
    TTzqLockGuard lock(f_Critical);
    int32_t before = f_Used.load(std::memory_order_relaxed);
    // A full ring throws and stores nothing.
    if (before >= f_Capacity) throw EPtrBufferErrorOverflow("pointer buffer overflow");
    PutLocked(&aPointer, 1);
    due = OverflowDue(before, before + 1);
  }
  Fire(due);
}

int32_t TTzqBufferPtr::PutPointerArrayToBuffer(void* const* aPointers, int32_t aCount) {
  TTzqEventBufferWarning due;
  int32_t n;
  {
    TTzqLockGuard lock(f_Critical);
    int32_t before = f_Used.load(std::memory_order_relaxed);
    // Stores as many pointers as fit and returns that count. A count of 0 or less, or a full ring,
    // stores nothing and returns 0.
    n = std::min(aCount, f_Capacity - before);
    if (n <= 0) return 0;
    PutLocked(aPointers, n);
    due = OverflowDue(before, before + n);
  }
  Fire(due);
  return n;
}

void* TTzqBufferPtr::GetPointerFromBuffer() {
  void* p = nullptr;
  if (GetPointerArrayFromBuffer(&p, 1) == 0)
    throw EPtrBufferErrorUnderflow("pointer buffer underflow");
  return p;
}

// An empty ring returns nullptr here instead of throwing.
void* TTzqBufferPtr::GetPointerFromBufferNOBUFFER() {
  void* p = nullptr;
  GetPointerArrayFromBuffer(&p, 1);
  return p;
}

int32_t TTzqBufferPtr::GetPointerArrayFromBuffer(void** aPointers, int32_t aCount) {
  TTzqBufferGetParams params{aCount, 0, 0};
  GetArrayFromBuffer(aPointers, params);
  return params.GotElements;
}

void TTzqBufferPtr::GetArrayFromBuffer(void** aPointers, TTzqBufferGetParams& aParams) {
  TTzqEventBufferWarning due;
  {
    TTzqLockGuard lock(f_Critical);
    int32_t before = f_Used.load(std::memory_order_relaxed);
    // A negative request is clamped to 0.
    int32_t n = std::max(0, std::min(aParams.ToGetElements, before));
    if (n > 0) {
      GetLocked(aPointers, n);
      due = UnderflowDue(before, before - n);
    }
    aParams.GotElements = n;
    aParams.CanGetMoreElements = before - n;
  }
  Fire(due);
}

void TTzqBufferPtr::GetStatus(TTzqBufferStatus& aStatus) const {
  TTzqLockGuard lock(f_Critical);
  int32_t used = f_Used.load(std::memory_order_relaxed);
  aStatus.Capacity = f_Capacity;
  aStatus.CanGetFromBuffer = used;
  aStatus.CanPutToBuffer = f_Capacity - used;
}

void TTzqBufferPtr::Clean() {
  TTzqLockGuard lock(f_Critical);
  CleanLocked();
}

int32_t TTzqBufferPtr::CanPutCount() const {
  TTzqLockGuard lock(f_Critical);
  return f_Capacity - f_Used.load(std::memory_order_relaxed);
}

int32_t TTzqBufferPtr::MoveFrom(TTzqBufferPtr& aOther, int32_t aWanted) {
  // A ring moved into itself would lock its own mutex twice.
  if (&aOther == this) return 0;
  void* step[kMoveStep];
  TTzqEventBufferWarning underflow, overflow;
  int32_t moved = 0;
  {
    // Both locks for the whole move: nothing runs a handler while either is
    // held, and no other thread sees the pointers half-way.
    TTzqLockGuardPair lock(f_Critical, aOther.f_Critical);
    // Counts are taken before the loop, so each warning is judged once over the whole move.
    const int32_t before = f_Used.load(std::memory_order_relaxed);
    const int32_t otherBefore = aOther.f_Used.load(std::memory_order_relaxed);
    for (;;) {
      int32_t free = f_Capacity - f_Used.load(std::memory_order_relaxed);
      int32_t have = aOther.f_Used.load(std::memory_order_relaxed);
      // Example: free 1000, have 1200 and aWanted INT32_MAX move 512 and then 488 pointers. The
      // next pass finds no free slot and stops at 1000.
      int32_t n = std::min({free, have, kMoveStep, aWanted - moved});
      if (n <= 0) break;
      aOther.GetLocked(step, n);
      PutLocked(step, n);
      moved += n;
    }
    underflow = aOther.UnderflowDue(otherBefore, aOther.f_Used.load(std::memory_order_relaxed));
    overflow = OverflowDue(before, f_Used.load(std::memory_order_relaxed));
  }
  Fire(underflow);
  Fire(overflow);
  return moved;
}

int32_t TTzqBufferPtr::PutAllFromOtherBuffer(TTzqBufferPtr& aOtherBuffer) {
  // INT32_MAX acts as no limit, and aWanted - moved never goes below 0.
  return MoveFrom(aOtherBuffer, INT32_MAX);
}

int32_t TTzqBufferPtr::PutCountFromOtherBuffer(TTzqBufferPtr& aOtherBuffer, int32_t aCount) {
  // A count of 0 or less moves nothing and takes no lock.
  if (aCount <= 0) return 0;
  return MoveFrom(aOtherBuffer, aCount);
}

TTzqEventBufferWarning TTzqBufferPtr::OnUnderflowWarning() const {
  TTzqLockGuard lock(f_Critical);
  return f_OnUnderflowWarning;
}

void TTzqBufferPtr::SetOnUnderflowWarning(TTzqEventBufferWarning aHandler) {
  TTzqLockGuard lock(f_Critical);
  f_OnUnderflowWarning = std::move(aHandler);
}

TTzqEventBufferWarning TTzqBufferPtr::OnOverflowWarning() const {
  TTzqLockGuard lock(f_Critical);
  return f_OnOverflowWarning;
}

void TTzqBufferPtr::SetOnOverflowWarning(TTzqEventBufferWarning aHandler) {
  TTzqLockGuard lock(f_Critical);
  f_OnOverflowWarning = std::move(aHandler);
}
