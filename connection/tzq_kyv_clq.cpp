#include "connection/tzq_kyv_clq.h"

TKyvClientListQueue::~TKyvClientListQueue() { Clear(); }

void TKyvClientListQueue::FreeElement(void* aElement) {
  delete static_cast<TKyvClientsArrayRef*>(aElement);
}

void TKyvClientListQueue::PushData(const TKyvClientsArrayRef& aClientsArray) {
  auto* ref = new TKyvClientsArrayRef(aClientsArray);
  try {
    TFifoThreadSafe::PushData(ref);
  } catch (...) {
    delete ref;
    throw;
  }
}

bool TKyvClientListQueue::PullData(TKyvClientsArrayRef& rClientArray) {
  void* p = nullptr;
  if (!TFifoThreadSafe::PullData(p)) return false;
  auto* ref = static_cast<TKyvClientsArrayRef*>(p);
  rClientArray = std::move(*ref);
  delete ref;
  return true;
}

bool TKyvClientListQueue::PullLastData(TKyvClientsArrayRef& rClientArray) {
  TKyvClientsArrayRef newest;
  bool any = false;
  while (PullData(newest)) any = true;
  if (any) rClientArray = std::move(newest);
  return any;
}
