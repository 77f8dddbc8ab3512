/*
 * Allocates a block as one malloc of the header plus aCapacity pointer slots, throws
 * std::bad_alloc on failure, and releases it with free.
 */
#include "foundation/tzq_fifo_types.h"

#include <cstdlib>
#include <new>

TFifoBlock* TFifoBlock::Allocate(uint32_t aCapacity) {
  void* mem = std::malloc(sizeof(TFifoBlock) + size_t(aCapacity) * sizeof(void*));
  if (mem == nullptr) throw std::bad_alloc();
  auto* block = new (mem) TFifoBlock;
  block->Header = TFifoHeader{nullptr, 0, 0, 0};
  return block;
}

void TFifoBlock::Free(TFifoBlock* aBlock) noexcept { std::free(aBlock); }
