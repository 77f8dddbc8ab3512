/*
 * Keeps a byte ring that has no lock of its own. Puts and gets copy in at most two runs around the
 * wrap from fE to fB. A missing amount of space or data throws before any byte moves. A size of 0
 * or less returns at once.
 */
#include "foundation/tzq_buffer_tus.h"

#include <algorithm>
#include <cstring>

namespace {

// Example: 13 rounds up to 16 and 0 becomes 8. The clamp keeps a + 7 from overflowing.
int32_t RoundCapacity(int32_t a) {
  if (a < 8) return 8;
  if (a > INT32_MAX - 7) return INT32_MAX - 7;  // largest multiple of 8 that fits
  return (a + 7) & ~7;
}

}  // namespace

TTzqBufferThreadUnSafe::TTzqBufferThreadUnSafe(int32_t aCapacity)
    : fCapacity(RoundCapacity(aCapacity)), f_Size(0) {
  f_Memory.reset(new uint8_t[size_t(fCapacity)]);
  std::memset(f_Memory.get(), 0xFF, size_t(fCapacity));
  fB = f_Memory.get();
  fE = fB + fCapacity;
  fH = fT = fB;
}

// A failed check throws before any byte is written.
void TTzqBufferThreadUnSafe::CheckFree(int32_t aSize) const {
  if (aSize > fCapacity - f_Size)
    throw ETzqBufferNotEnoughtFreeSpace("Not enough free space in buffer");
}

void TTzqBufferThreadUnSafe::CheckStored(int32_t aSize) const {
  if (aSize > f_Size) throw ETzqBufferNotEnoughtData("Not enough data in buffer");
}

// One subtraction is enough because every size passed in is at most the capacity, which the checks
// ensure.
void TTzqBufferThreadUnSafe::Advance(uint8_t*& aPos, int32_t aSize) const {
  aPos += aSize;
  if (aPos >= fE) aPos -= fCapacity;
}

// An emptied buffer puts both ends back at fB, so the next put starts from the beginning.
void TTzqBufferThreadUnSafe::Removed(int32_t aSize) {
  f_Size -= aSize;
  if (f_Size == 0) {
    fH = fT = fB;
  } else {
    Advance(fH, aSize);
  }
}

void TTzqBufferThreadUnSafe::PutToBuffer(const void* aSource, int32_t aSize) {
  if (aSize <= 0) return;
  CheckFree(aSize);
  const auto* src = static_cast<const uint8_t*>(aSource);
  // Example: capacity 8, tail at offset 6 and size 4 write offsets 6 and 7, then 0 and 1, and the
  // tail ends at 2.
  int32_t first = std::min<int32_t>(aSize, int32_t(fE - fT));
  std::memcpy(fT, src, size_t(first));
  std::memcpy(fB, src + first, size_t(aSize - first));
  Advance(fT, aSize);
  f_Size += aSize;
}

void TTzqBufferThreadUnSafe::InsertFill(int32_t aSize, uint8_t aChar) {
  if (aSize <= 0) return;
  CheckFree(aSize);
  int32_t first = std::min<int32_t>(aSize, int32_t(fE - fT));
  std::memset(fT, aChar, size_t(first));
  std::memset(fB, aChar, size_t(aSize - first));
  Advance(fT, aSize);
  f_Size += aSize;
}

void TTzqBufferThreadUnSafe::GetFromBuffer(void* aDestination, int32_t aSize) {
  if (aSize <= 0) return;
  CheckStored(aSize);
  auto* dst = static_cast<uint8_t*>(aDestination);
  int32_t first = std::min<int32_t>(aSize, int32_t(fE - fH));
  std::memcpy(dst, fH, size_t(first));
  std::memcpy(dst + first, fB, size_t(aSize - first));
  Removed(aSize);
}

void TTzqBufferThreadUnSafe::Skip(int32_t aSize) {
  if (aSize <= 0) return;
  CheckStored(aSize);
  Removed(aSize);
}

// The offset counts from the oldest byte. Example: capacity 8, head at 6 and offset 3 read fB[1].
uint8_t TTzqBufferThreadUnSafe::PeekByte(int32_t aOffset) const {
  if (aOffset < 0) throw ETzqBufferInvalidOffset("Invalid offset");
  if (aOffset >= f_Size) throw ETzqBufferNotEnoughtData("Not enough data in buffer");
  int32_t toEnd = int32_t(fE - fH);
  return aOffset < toEnd ? fH[aOffset] : fB[aOffset - toEnd];
}

int32_t TTzqBufferThreadUnSafe::CountChar(uint8_t aChar) const {
  // Only stored bytes are counted, as the run up to fE and then the run from fB.
  int32_t first = std::min<int32_t>(f_Size, int32_t(fE - fH));
  return int32_t(std::count(fH, fH + first, aChar) + std::count(fB, fB + (f_Size - first), aChar));
}

int32_t TTzqBufferThreadUnSafe::ScanChar(uint8_t aChar) const {
  int32_t first = std::min<int32_t>(f_Size, int32_t(fE - fH));
  if (const void* p = std::memchr(fH, aChar, size_t(first)))
    return int32_t(static_cast<const uint8_t*>(p) - fH);
  // A match in the wrapped run is offset by the length of the first run.
  if (const void* p = std::memchr(fB, aChar, size_t(f_Size - first)))
    return first + int32_t(static_cast<const uint8_t*>(p) - fB);
  return -1;
}

// Only the pointers and the size are reset; stored bytes stay in memory.
void TTzqBufferThreadUnSafe::Clean() {
  f_Size = 0;
  fH = fT = fB;
}
