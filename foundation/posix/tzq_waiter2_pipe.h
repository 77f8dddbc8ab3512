// A waiter whose interrupt is a non-blocking self-pipe: SetInterrupt writes
// one byte, and the read end, registered in slot 0, wakes the wait.
#pragma once

#include "foundation/tzq_waiter2_base.h"

class TWaiter2Pipe : public TWaiter2Base {
 public:
  ~TWaiter2Pipe() override;

  void SetInterrupt() override;
  void Reset() override;

 protected:
  // aAllocSize is the record size of the final platform class.
  TWaiter2Pipe(std::int32_t aWishedCapacity, std::int32_t aAllocSize);

  // Reads the pipe until it is empty.
  void DrainPipe();
  // Closes both ends once; the read end's filter must be gone by then.
  void ClosePipe() noexcept;

  int f_PipeRead = -1;
  int f_PipeWrite = -1;
  PWaiter2Resource f_PipeResource = nullptr;
};
