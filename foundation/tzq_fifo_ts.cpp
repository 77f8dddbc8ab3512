/*
 * Implements a mutex-guarded queue as a chain of fixed-capacity blocks, each a small ring of
 * pointer slots. Pushes append to the last block and chain a new one when it is full. Pulls read
 * from the first block and free it once emptied if another follows, so every block except the last
 * holds elements. The count is an atomic written under the lock, so Count can be read without it.
 * The string queue adds ownership by pushing heap copies and deleting them on pull or clear.
 */
#include "foundation/tzq_fifo_ts.h"

#include <memory>

namespace {

// For example, 0 becomes 16 and 10000 becomes 4096.
uint32_t ClampBlockCapacity(int64_t a) {
  if (a < TFifoThreadSafe::kMinBlockCapacity) return TFifoThreadSafe::kMinBlockCapacity;
  if (a > TFifoThreadSafe::kMaxBlockCapacity) return TFifoThreadSafe::kMaxBlockCapacity;
  return uint32_t(a);
}

// How many elements Clear takes out of a block before it frees them.
constexpr uint32_t kClearBatch = 64;

}  // namespace

TFifoThreadSafe::TFifoThreadSafe(int64_t aBlockCapacity)
    : f_BlockCapacity(ClampBlockCapacity(aBlockCapacity)) {
  // The chain always keeps at least one block, so f_First and f_Last are never null.
  f_First = f_Last = TFifoBlock::Allocate(f_BlockCapacity);
}

TFifoThreadSafe::~TFifoThreadSafe() {
  // Descendants have cleared already when they own their elements; this
  // drains whatever is left without releasing it.
  Clear();
  // After Clear only one block is left, because an emptied block is freed unless it is the last,
  // so this releases the whole chain.
  TFifoBlock::Free(f_First);
}

void TFifoThreadSafe::FreeElement(void*) {}

void TFifoThreadSafe::PushData(void* aData) {
  TTzqLockGuard lock(f_Crit);
  TFifoBlock* last = f_Last;
  if (last->Header.Used == f_BlockCapacity) {
    TFifoBlock* block = TFifoBlock::Allocate(f_BlockCapacity);
    last->Header.Next = block;
    f_Last = last = block;
  }
  TFifoHeader& h = last->Header;
  last->Elements()[h.Head] = aData;
  if (++h.Head == f_BlockCapacity) h.Head = 0;
  ++h.Used;
  // Only lock holders write f_Count, so the relaxed load and store cannot lose an update.
  f_Count.store(f_Count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

bool TFifoThreadSafe::PullData(void*& rData) {
  TFifoBlock* toFree = nullptr;
  {
    TTzqLockGuard lock(f_Crit);
    TFifoBlock* first = f_First;
    TFifoHeader& h = first->Header;
    if (h.Used == 0) return false;
    rData = first->Elements()[h.Tail];
    if (++h.Tail == f_BlockCapacity) h.Tail = 0;
    --h.Used;
    f_Count.store(f_Count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    if (h.Used == 0) {
      if (first != f_Last) {
        f_First = h.Next;
        toFree = first;
      } else {
        // The sole remaining block is rewound and kept rather than freed.
        h.Head = h.Tail = 0;
      }
    }
  }
  // The block is freed after the lock is released; toFree is null when nothing was unlinked.
  TFifoBlock::Free(toFree);
  return true;
}

void TFifoThreadSafe::Clear() {
  void* batch[kClearBatch];
  TTzqLockGuard lock(f_Crit);
  while (f_Count.load(std::memory_order_relaxed) > 0) {
    TFifoBlock* first = f_First;
    TFifoHeader& h = first->Header;
    uint32_t n = 0;
    // At most kClearBatch elements leave one block before they are freed and the loop continues.
    while (n < kClearBatch && h.Used > 0) {
      batch[n++] = first->Elements()[h.Tail];
      if (++h.Tail == f_BlockCapacity) h.Tail = 0;
      --h.Used;
      f_Count.store(f_Count.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    }
    for (uint32_t i = 0; i < n; ++i) FreeElement(batch[i]);
    if (h.Used == 0) {
      if (first != f_Last) {
        f_First = h.Next;
        TFifoBlock::Free(first);
      } else {
        h.Head = h.Tail = 0;
      }
    }
  }
}

uint32_t TFifoThreadSafe::BlockCount() const {
  TTzqLockGuard lock(f_Crit);
  uint32_t n = 0;
  for (const TFifoBlock* b = f_First; b != nullptr; b = b->Header.Next) ++n;
  return n;
}

TFifoStringThreadSafeU::~TFifoStringThreadSafeU() { Clear(); }

void TFifoStringThreadSafeU::PushData(const std::u16string& aUnicodeString) {
  auto copy = std::make_unique<std::u16string>(aUnicodeString);
  // If the push throws while allocating a block, copy still owns the text; ownership passes to the
  // queue only after the push succeeds.
  TFifoThreadSafe::PushData(copy.get());
  copy.release();
}

bool TFifoStringThreadSafeU::PullData(std::u16string& rUnicodeString) {
  void* p = nullptr;
  if (!TFifoThreadSafe::PullData(p)) return false;
  // Takes ownership back, so the heap copy is deleted after its contents are moved out.
  std::unique_ptr<std::u16string> text(static_cast<std::u16string*>(p));
  rUnicodeString = std::move(*text);
  return true;
}

void TFifoStringThreadSafeU::FreeElement(void* aElement) {
  delete static_cast<std::u16string*>(aElement);
}
