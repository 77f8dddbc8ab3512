/*
 * Queues client-list references through the thread-safe FIFO by heap-allocating a copy of each
 * reference and handing its pointer to the base queue.
 */
#include "connection/tzq_kyv_clq.h"

#include <memory>

TKyvClientListQueue::~TKyvClientListQueue() { Clear(); }

void TKyvClientListQueue::FreeElement(void* aElement) {
  delete static_cast<TKyvClientsArrayRef*>(aElement);
}

void TKyvClientListQueue::PushData(const TKyvClientsArrayRef& aClientsArray) {
  // The unique_ptr frees the copy if the base push throws. Ownership passes to the queue only
  // after the push returns.
  auto ref = std::make_unique<TKyvClientsArrayRef>(aClientsArray);
  TFifoThreadSafe::PushData(ref.get());
  ref.release();  // the queue owns it now
}

bool TKyvClientListQueue::PullData(TKyvClientsArrayRef& rClientArray) {
  void* p = nullptr;
  if (!TFifoThreadSafe::PullData(p)) return false;
  // Ownership comes back from the queue, and the copy is deleted when ref goes out of scope.
  std::unique_ptr<TKyvClientsArrayRef> ref(static_cast<TKyvClientsArrayRef*>(p));
  rClientArray = std::move(*ref);
  return true;
}

bool TKyvClientListQueue::PullLastData(TKyvClientsArrayRef& rClientArray) {
  TKyvClientsArrayRef newest;
  bool any = false;
  while (PullData(newest)) any = true;
  if (any) rClientArray = std::move(newest);
  return any;
}
