// The waiter the rest of the program instantiates: the platform's waiter
// with nothing added.
#pragma once

#ifdef _WIN32
#include "foundation/windows/tzq_waiter2_win.h"
using TWaiter2SocketParent = TWaiter2Win;
#else
#include "foundation/posix/tzq_waiter2_bsd.h"
using TWaiter2SocketParent = TWaiter2Bsd;
#endif

class TWaiter2Socket : public TWaiter2SocketParent {
 public:
  explicit TWaiter2Socket(std::int32_t aWishedCapacity);
  ~TWaiter2Socket() override;
};
