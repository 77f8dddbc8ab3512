// Pool of equal-sized memory blocks allocated once. Taking and giving back a
// block never allocates: the free blocks wait as pointers in a pointer ring,
// and every take and give-back runs under that ring's lock.
#pragma once

#include <cstdint>
#include <memory>

#include "foundation/tzq_buffer_ptr.h"
#include "foundation/tzq_sysutils.h"

class EPoolBufferException : public Exception {
 public:
  using Exception::Exception;
};

class TTzqPoolBuffers {
 public:
  // The block size is rounded up to a multiple of 8. The blocks start filled
  // with 0xFF and are never cleared afterwards.
  TTzqPoolBuffers(uint32_t aBufferSize, uint32_t aBuffersCount);
  ~TTzqPoolBuffers() = default;
  TTzqPoolBuffers(const TTzqPoolBuffers&) = delete;
  TTzqPoolBuffers& operator=(const TTzqPoolBuffers&) = delete;

  // Puts every block back into the free ring, lowest address first, whether
  // or not it was out.
  void Clear();

  void* GetBufferFromPool();
  void* GetBufferFromPoolNOBUFFER();
  int32_t GetBufferArrayFromPool(void** aBuffers, int32_t aCount);
  // The pool trusts its users to give back only its own blocks, each once.
  void ReturnBufferToPool(void* aBuffer);
  int32_t ReturnBufferArrayToPool(void* const* aBuffers, int32_t aCount);
  int32_t ReturnBuffers(TTzqBufferPtr& aBuffer);
  int32_t ReturnBuffersCount(TTzqBufferPtr& aBuffer, int32_t aCount);
  int32_t CanGetBuffersFromPool() const { return f_Ptrs.CanGetCount(); }
  int32_t CanReturnBuffersIntoPool() const { return f_Ptrs.CanPutCount(); }

  uint32_t Count() const { return f_Count; }
  uint32_t Size() const { return f_Size; }

  // The free ring's warnings: underflow means the free count fell to a
  // quarter of the pool.
  TTzqEventBufferWarning OnUnderflowWarning() const { return f_Ptrs.OnUnderflowWarning(); }
  void SetOnUnderflowWarning(TTzqEventBufferWarning a) { f_Ptrs.SetOnUnderflowWarning(std::move(a)); }
  TTzqEventBufferWarning OnOverflowWarning() const { return f_Ptrs.OnOverflowWarning(); }
  void SetOnOverflowWarning(TTzqEventBufferWarning a) { f_Ptrs.SetOnOverflowWarning(std::move(a)); }

 private:
  const uint32_t f_Count;
  const uint32_t f_Size;
  std::unique_ptr<uint8_t[]> f_Memo;  // all blocks: block i at f_Memo + i * f_Size
  TTzqBufferPtr f_Ptrs;               // the free blocks
};
