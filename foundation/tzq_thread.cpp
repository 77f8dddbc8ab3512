#include "foundation/tzq_thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>

#include "foundation/tzq_sync.h"

namespace {

const char kRefused[] = "Synchronize refused: the program is ending";

struct TSyncRequest {
  const std::function<void()>* Call;
  std::exception_ptr Error;  // written before Done, under the queue's lock
  bool Done = false;         // under the queue's lock
};

// The one queue of calls for the main thread. A wake also counts when a
// thread ends, so that WaitFor on the main thread need not poll.
struct TSyncQueue {
  TTzqMutex Lock;
  std::condition_variable MainWake;  // the main thread waits for work or a thread end
  std::condition_variable Done;      // callers wait for their call to have run
  std::deque<TSyncRequest*> Calls GUARDED_BY(Lock);
  uint64_t Wakes GUARDED_BY(Lock) = 0;
  // Set when the program ends: nothing will serve a call any more.
  bool Closed GUARDED_BY(Lock) = false;
  const std::thread::id MainThread = std::this_thread::get_id();
};

// Never destroyed: threads that still run while the program ends (a caller
// woken by CloseSynchronize, a thread that ends and wakes the main thread)
// use it after every static object may be gone.
TSyncQueue& Queue() {
  static TSyncQueue* const queue = new TSyncQueue;
  return *queue;
}

// Claims the queue for the thread that runs static initialisation.
const bool kMainThreadClaimed = (Queue(), true);

// Built during static initialisation, so it is destroyed at exit, when the
// main thread will never serve the queue again.
struct TSyncCloser {
  ~TSyncCloser() { CloseSynchronize(); }
} gSyncCloser;

void WakeMainThread() {
  TSyncQueue& q = Queue();
  {
    TTzqLockGuard lock(q.Lock);
    ++q.Wakes;
  }
  q.MainWake.notify_all();
}

// REQUIRES main thread. Waits up to aTimeout for a call, a wake or aStop,
// then runs every queued call.
bool ServeQueue(std::chrono::milliseconds aTimeout, const std::atomic<bool>* aStop = nullptr) {
  TSyncQueue& q = Queue();
  std::deque<TSyncRequest*> calls;
  {
    TTzqUniqueLock lock(q.Lock);
    const uint64_t wakes = q.Wakes;
    if (q.Calls.empty() && aTimeout.count() > 0)
      lock.WaitFor(q.MainWake, aTimeout, [&]() NO_THREAD_SAFETY_ANALYSIS {
        return !q.Calls.empty() || q.Wakes != wakes || (aStop != nullptr && aStop->load());
      });
    calls.swap(q.Calls);
  }
  for (TSyncRequest* r : calls) {
    std::exception_ptr error;
    try {
      (*r->Call)();
    } catch (...) {
      error = std::current_exception();
    }
    {
      // Moved, not copied: the caller must hold the only reference, or the
      // exception could be freed here while the caller still reads it.
      TTzqLockGuard lock(q.Lock);
      r->Error = std::move(error);
      r->Done = true;
    }
    q.Done.notify_all();
  }
  return !calls.empty();
}

}  // namespace

void CloseSynchronize() {
  TSyncQueue& q = Queue();
  {
    TTzqLockGuard lock(q.Lock);
    q.Closed = true;
    for (TSyncRequest* r : q.Calls) {
      r->Error = std::make_exception_ptr(EThread(kRefused));
      r->Done = true;
    }
    q.Calls.clear();
    ++q.Wakes;
  }
  q.Done.notify_all();
  q.MainWake.notify_all();
}

bool TThread::IsMainThread() {
  (void)kMainThreadClaimed;
  return Queue().MainThread == std::this_thread::get_id();
}

bool CheckSynchronize(int aTimeoutMs) {
  if (!TThread::IsMainThread()) return false;
  return ServeQueue(std::chrono::milliseconds(aTimeoutMs > 0 ? aTimeoutMs : 0));
}

void TThread::Synchronize(const std::function<void()>& aCall) {
  if (IsMainThread()) {
    aCall();
    return;
  }
  TSyncQueue& q = Queue();
  TSyncRequest request;
  request.Call = &aCall;
  {
    TTzqUniqueLock lock(q.Lock);
    if (q.Closed) {
      lock.Unlock();
      throw EThread(kRefused);
    }
    q.Calls.push_back(&request);
    q.MainWake.notify_all();
    lock.Wait(q.Done, [&]() NO_THREAD_SAFETY_ANALYSIS { return request.Done; });
  }
  if (request.Error) std::rethrow_exception(request.Error);
}

TThread::~TThread() {
  if (!f_Thread.joinable()) return;
  if (f_Thread.get_id() == std::this_thread::get_id()) {
    // A thread freeing its own object: nobody is left to join it.
    f_Thread.detach();
    return;
  }
  std::fputs(
      "TThread destroyed while its thread still runs: the owner must terminate and join it "
      "first\n",
      stderr);
  std::fflush(stderr);
#ifndef NDEBUG
  std::abort();
#endif
  Terminate();
  try {
    WaitFor();
  } catch (...) {
    if (f_Thread.joinable()) f_Thread.detach();
  }
}

void TThread::Start() {
  if (f_Thread.joinable() || f_Finished.load()) throw EThread("Thread already started");
  f_Thread = std::thread(&TThread::Run, this);
}

void TThread::Run() {
  try {
    Execute();
  } catch (...) {
    f_FatalException = std::current_exception();
  }
  f_Finished.store(true);
  WakeMainThread();
}

void TThread::WaitFor() {
  if (!f_Thread.joinable()) return;
  if (f_Thread.get_id() == std::this_thread::get_id())
    throw EThread("Thread can not wait for itself");
  if (IsMainThread()) {
    while (!f_Finished.load()) ServeQueue(std::chrono::milliseconds(1000), &f_Finished);
  }
  f_Thread.join();
}
