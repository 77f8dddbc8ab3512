/*
 * Passes owned messages through the untyped thread-safe FIFO and deletes any message still queued
 * when the queue is cleared.
 */
#include "connection/tzq_kyv_mq.h"

TKyvMessageQueue::~TKyvMessageQueue() { Clear(); }

void TKyvMessageQueue::FreeElement(void* aElement) { delete static_cast<TKyvMessage*>(aElement); }

void TKyvMessageQueue::PutMessage(std::unique_ptr<TKyvMessage> aMessage) {
  if (!aMessage) return;
  PushData(aMessage.get());
  // The message is released only after PushData returns, so a push that throws still frees it
  // here.
  aMessage.release();
}

std::unique_ptr<TKyvMessage> TKyvMessageQueue::GetMessage() {
  void* p = nullptr;
  if (!PullData(p)) return nullptr;
  return std::unique_ptr<TKyvMessage>(static_cast<TKyvMessage*>(p));
}
