// The Windows waiter: one socket event object per registered socket and one
// manual-reset event for the interrupt, all waited on at once. The
// operating system's multiple-event wait takes at most 64 objects, so the
// capacity is at most 63 sockets.
#pragma once

#include <cstdint>
#include <vector>

#include "foundation/tzq_waiter2_base.h"

// A manual-reset event, not signalled at creation, without name or security
// attributes: the waiter's interrupt.
class TEventManual {
 public:
  TEventManual();
  ~TEventManual();
  TEventManual(const TEventManual&) = delete;
  TEventManual& operator=(const TEventManual&) = delete;

  void* Handle() const { return f_Handle; }
  void SetEvent();
  void ResetEvent();

 private:
  void* f_Handle;
};

// The resource record as the Windows waiter allocates it: the network-event
// mask last given to the system for the socket follows the common fields.
struct TWaiter2WinResource {
  TWaiter2Resource Base;
  std::uint32_t EventMask;
};

class TWaiter2Win : public TWaiter2Base {
 public:
  static constexpr std::int32_t kMaxCapacity = 63;

  explicit TWaiter2Win(std::int32_t aWishedCapacity);
  ~TWaiter2Win() override;

  void SetWaitMode(PWaiter2Resource aResource, std::uint8_t aWaiterFlags) override;
  TWaiterResult WaitForHandler(TWaiter2Handler aWaiterHandler, void* aContext,
                               TTzqTick32 aTimeout) override;
  void SetInterrupt() override;
  void Reset() override;

 protected:
  std::int32_t AllocSize() const override;
  void OnRegister(PWaiter2Resource aResource) override;
  void OnUnregister(std::int32_t aIndex) override;
  void OnMove(std::int32_t aIndex) override;
  void OnClear(std::int32_t aIndex) override;

 private:
  void CloseSocketEvents();

  TEventManual* f_ExtEvent = nullptr;
  // Entry 0 is the interrupt's handle, entry i the socket event of slot i.
  std::vector<void*> f_SEvents;
};
