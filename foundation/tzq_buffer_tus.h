// Byte ring buffer without a lock: one thread uses it at a time. Stored bytes
// run from fH forward for f_Size bytes, wrapping from fE to fB; an emptied
// buffer starts again at fB.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/tzq_buffer_types.h"

class TTzqBufferThreadUnSafe {
 public:
  // Capacity is at least 8 and rounded up to a multiple of 8.
  explicit TTzqBufferThreadUnSafe(int32_t aCapacity);
  ~TTzqBufferThreadUnSafe() = default;
  TTzqBufferThreadUnSafe(const TTzqBufferThreadUnSafe&) = delete;
  TTzqBufferThreadUnSafe& operator=(const TTzqBufferThreadUnSafe&) = delete;

  int32_t Capacity() const { return fCapacity; }
  int32_t CanGetFromBuffer() const { return f_Size; }
  int32_t CanPutToBuffer() const { return fCapacity - f_Size; }

  // A size of 0 or less does nothing in these four.
  void PutToBuffer(const void* aSource, int32_t aSize);
  void InsertFill(int32_t aSize, uint8_t aChar);
  void GetFromBuffer(void* aDestination, int32_t aSize);
  void Skip(int32_t aSize);

  uint8_t PeekByte(int32_t aOffset) const;
  int32_t CountChar(uint8_t aChar) const;
  int32_t ScanChar(uint8_t aChar) const;  // offset from the oldest byte, -1 when none
  void Clean();

 private:
  void CheckFree(int32_t aSize) const;
  void CheckStored(int32_t aSize) const;
  void Advance(uint8_t*& aPos, int32_t aSize) const;
  void Removed(int32_t aSize);

  std::unique_ptr<uint8_t[]> f_Memory;
  uint8_t* fB;  // first byte
  uint8_t* fE;  // one past the last byte
  uint8_t* fH;  // oldest stored byte, where reads start
  uint8_t* fT;  // where the next write goes
  int32_t fCapacity;
  int32_t f_Size;  // bytes stored
};
