// Text messages between the protocol thread and the manager, in both
// directions.
#pragma once

#include <memory>

#include "connection/tzq_kyv_message.h"
#include "foundation/tzq_fifo_ts.h"

// The queue owns each message from PutMessage until GetMessage hands it on.
class TKyvMessageQueue : public TFifoThreadSafe {
 public:
  TKyvMessageQueue() : TFifoThreadSafe(16) {}
  ~TKyvMessageQueue() override;

  void PutMessage(std::unique_ptr<TKyvMessage> aMessage);
  // Null when the queue is empty.
  std::unique_ptr<TKyvMessage> GetMessage();

 protected:
  void FreeElement(void* aElement) override;
};
