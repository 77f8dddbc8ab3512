// Client lists from the protocol thread's readers to whoever publishes them.
#pragma once

#include "connection/tzq_kyv_queue_cmd.h"
#include "foundation/tzq_fifo_ts.h"

// Holds references to the arrays, never copies.
class TKyvClientListQueue : public TFifoThreadSafe {
 public:
  TKyvClientListQueue() : TFifoThreadSafe(16) {}
  ~TKyvClientListQueue() override;

  void PushData(const TKyvClientsArrayRef& aClientsArray);
  bool PullData(TKyvClientsArrayRef& rClientArray);
  // Only the newest list counts: older ones are dropped. An empty queue
  // leaves rClientArray as it was.
  bool PullLastData(TKyvClientsArrayRef& rClientArray);

 protected:
  void FreeElement(void* aElement) override;
};
