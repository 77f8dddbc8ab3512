// The kqueue waiter: waits on the self-pipe and the registered sockets with
// level-triggered read and write filters.
#pragma once

#include <vector>

#include "foundation/posix/tzq_waiter2_pipe.h"

#ifdef __linux__
#include "platform/linux/kqueue_compat.h"
#else
#include <sys/types.h>
#include <sys/event.h>
#include <sys/time.h>
#endif

// The kevent user data of a filter points at one of these, leading back to
// the resource.
struct TWaiter2BsdCookie {
  PWaiter2Resource Resource;
  std::uint8_t Interest;  // flags AND 5 (read cookie) or AND 10 (write cookie)
};

struct TWaiter2BsdResource {
  TWaiter2Resource Base;
  TWaiter2BsdCookie ReadCookie;
  TWaiter2BsdCookie WriteCookie;
  bool ReadRegistered;
  bool WriteRegistered;
};

class TWaiter2Bsd : public TWaiter2Pipe {
 public:
  explicit TWaiter2Bsd(std::int32_t aWishedCapacity);
  ~TWaiter2Bsd() override;

  void SetWaitMode(PWaiter2Resource aResource, std::uint8_t aWaiterFlags) override;
  TWaiterResult WaitForHandler(TWaiter2Handler aWaiterHandler, void* aContext,
                               TTzqTick32 aTimeout) override;

 protected:
  std::int32_t AllocSize() const override;
  void OnRegister(PWaiter2Resource aResource) override;
  void OnUnregister(std::int32_t aIndex) override;

  // Room for a read and a write event of every slot: 2 x (capacity + 1).
  std::vector<struct kevent> f_Events;
  int f_KQueue = -1;

 private:
  static void InitRecord(PWaiter2Resource aResource);
  void ApplyWaitMode(PWaiter2Resource aResource, std::uint8_t aWaiterFlags);
  void ChangeFilter(PWaiter2Resource aResource, short aFilter, bool aAdd);
  void DeleteFilters(PWaiter2Resource aResource);
};
