/*
 * Allocates every block in one array filled with 0xFF, then Clear pushes each block's address into
 * the pointer ring f_Ptrs in batches. Every take and give-back forwards to that ring. The pool
 * only fills the ring; it does not track which blocks are out.
 */
#include "foundation/tzq_pool_buffers.h"

#include <cstring>

namespace {

constexpr uint32_t kClearBatch = 256;

// Example: 13 becomes 20 & ~7 = 16; 16 stays 16.
uint32_t RoundUpTo8(uint32_t a) { return (a + 7u) & ~7u; }

// The free ring's capacity is signed; a count that does not fit is refused
// the way an empty pool is.
int32_t RingCapacity(uint32_t aCount) {
  return aCount > uint32_t(INT32_MAX) ? 0 : int32_t(aCount);
}

}  // namespace

TTzqPoolBuffers::TTzqPoolBuffers(uint32_t aBufferSize, uint32_t aBuffersCount)
    : f_Count(aBuffersCount),
      f_Size(RoundUpTo8(aBufferSize)),
      f_Ptrs(RingCapacity(aBuffersCount), 4) {
  // Widened to size_t before multiplying, so the product is not cut to 32 bits.
  size_t bytes = size_t(f_Count) * f_Size;
  f_Memo.reset(new uint8_t[bytes]);
  std::memset(f_Memo.get(), 0xFF, bytes);
  // Runs after f_Memo exists, because Clear reads the block addresses from it.
  Clear();
}

void TTzqPoolBuffers::Clear() {
  f_Ptrs.Clean();
  void* batch[kClearBatch];
  uint8_t* block = f_Memo.get();
  for (uint32_t i = 0; i < f_Count;) {
    int32_t n = 0;
    // Example: 600 blocks go in as batches of 256, 256 and 88.
    for (; n < int32_t(kClearBatch) && i < f_Count; ++n, ++i, block += f_Size) batch[n] = block;
    // A ring that takes fewer pointers than offered could not hold every block.
    if (f_Ptrs.PutPointerArrayToBuffer(batch, n) != n)
      throw EPoolBufferException("pool of buffers is overflow");
  }
}

void* TTzqPoolBuffers::GetBufferFromPool() { return f_Ptrs.GetPointerFromBuffer(); }

void* TTzqPoolBuffers::GetBufferFromPoolNOBUFFER() { return f_Ptrs.GetPointerFromBufferNOBUFFER(); }

int32_t TTzqPoolBuffers::GetBufferArrayFromPool(void** aBuffers, int32_t aCount) {
  return f_Ptrs.GetPointerArrayFromBuffer(aBuffers, aCount);
}

void TTzqPoolBuffers::ReturnBufferToPool(void* aBuffer) { f_Ptrs.PutPointerToBuffer(aBuffer); }

int32_t TTzqPoolBuffers::ReturnBufferArrayToPool(void* const* aBuffers, int32_t aCount) {
  return f_Ptrs.PutPointerArrayToBuffer(aBuffers, aCount);
}

int32_t TTzqPoolBuffers::ReturnBuffers(TTzqBufferPtr& aBuffer) {
  return f_Ptrs.PutAllFromOtherBuffer(aBuffer);
}

int32_t TTzqPoolBuffers::ReturnBuffersCount(TTzqBufferPtr& aBuffer, int32_t aCount) {
  return f_Ptrs.PutCountFromOtherBuffer(aBuffer, aCount);
}
