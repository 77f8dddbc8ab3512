// The interruptible waiter: a thread blocks on it until a time-out expires,
// a registered socket becomes ready, or another thread calls SetInterrupt.
// The base keeps the slot table; a platform class does the waiting.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/tzq_types.h"
#include "foundation/tzq_waiter_types.h"

struct TWaiter2Resource {
  void* Context;
  std::int32_t Socket;
  std::int32_t InternalIndex;
  std::uint8_t wtr_BadMarker;
  std::uint8_t wtr_LastWaiterFlags;
  std::uint8_t OccuredEventsFlags;
};
using PWaiter2Resource = TWaiter2Resource*;
using PWaiter2ResourceArray = std::vector<PWaiter2Resource>;

using TWaiter2Handler = void (*)(PWaiter2Resource aResource, void* aContext);

// Wait-mode flags of SetWaitMode.
constexpr std::uint8_t WAITER_FLAG_READ = 1;
constexpr std::uint8_t WAITER_FLAG_WRITE = 2;
constexpr std::uint8_t WAITER_FLAG_ACCEPT = 4;
constexpr std::uint8_t WAITER_FLAG_CONNECT = 8;

class TWaiter2Base {
 public:
  virtual ~TWaiter2Base();
  TWaiter2Base(const TWaiter2Base&) = delete;
  TWaiter2Base& operator=(const TWaiter2Base&) = delete;

  PWaiter2Resource RegisterResource(void* aContext, std::int32_t aSocket);
  void UnregisterResource(PWaiter2Resource aResource);
  void UnregisterResourceByIdx(std::int32_t aIndex);
  // The aIdx-th resource after the interrupt (slot aIdx + 1); nullptr if none.
  PWaiter2Resource GetResource(std::int32_t aIdx) const;

  virtual void SetWaitMode(PWaiter2Resource aResource, std::uint8_t aWaiterFlags) = 0;
  virtual TWaiterResult WaitForHandler(TWaiter2Handler aWaiterHandler, void* aContext,
                                       TTzqTick32 aTimeout) = 0;
  // Any thread may call SetInterrupt; everything else belongs to the owner thread.
  virtual void SetInterrupt() = 0;
  virtual void Reset() = 0;

  // The plain interruptible sleep; only while no socket is registered.
  TWaiterResult WaitFor(TTzqTick32 aTimeout);

  std::int32_t MaxCapacity() const { return f_MaxCapacity; }
  std::int32_t Capacity() const { return f_Capacity; }
  std::int32_t Count() const { return f_Count; }
  std::int32_t LastWaitErrorCode() const { return f_LastWaitErrorCode; }
  const PWaiter2ResourceArray& IntObjs() const { return f_IntObjs; }

 protected:
  // The record size and the capacity bound come in as arguments: a virtual
  // call from here would reach the base, not the platform class, which is
  // not built yet. aMaxCapacity 0 means 1,000,000.
  TWaiter2Base(std::int32_t aWishedCapacity, std::int32_t aAllocSize, std::int32_t aMaxCapacity = 0);

  virtual std::int32_t AllocSize() const = 0;
  virtual void OnRegister(PWaiter2Resource aResource);
  virtual void OnUnregister(std::int32_t aIndex);
  virtual void OnMove(std::int32_t aIndex);
  virtual void OnClear(std::int32_t aIndex);

  // Slot bookkeeping without the platform hooks, for constructors and
  // destructors, where the hooks of a derived class must not be reached.
  PWaiter2Resource AddSlot(void* aContext, std::int32_t aSocket);
  void RemoveSlot(std::int32_t aIndex);
  void RemoveAllSlots();

  std::int32_t f_AllocSize = 0;
  std::int32_t f_MaxCapacity = 0;
  std::int32_t f_Capacity = 0;
  std::int32_t f_UsedObjs = 0;
  std::int32_t f_Count = -1;
  std::int32_t f_LastWaitErrorCode = 0;
  PWaiter2ResourceArray f_IntObjs;

 private:
  PWaiter2Resource NewRecord(void* aContext, std::int32_t aSocket);
  void CheckFreeSlot() const;
  void StoreSlot(PWaiter2Resource aResource);
};
