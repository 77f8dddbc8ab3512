// Block layout shared by the thread-safe FIFOs: one allocation holds the
// header followed by the element slots, so a block costs a single malloc.
#pragma once

#include <cstdint>

struct TFifoBlock;

struct TFifoHeader {
  TFifoBlock* Next;  // next block of the chain, null for the last
  uint32_t Head;     // slot of the next push
  uint32_t Tail;     // slot of the next pull
  uint32_t Used;     // elements in this block
};

struct TFifoBlock {
  TFifoHeader Header;

  // The slots follow the header in the same allocation.
  void** Elements() { return reinterpret_cast<void**>(this + 1); }

  // A block with a zeroed header and aCapacity uninitialised slots.
  static TFifoBlock* Allocate(uint32_t aCapacity);
  static void Free(TFifoBlock* aBlock) noexcept;
};

static_assert(sizeof(TFifoHeader) % alignof(void*) == 0,
              "slots must start aligned right after the header");
