#include "foundation/tzq_thread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

struct TSyncRequest {
  const std::function<void()>* Call;
  std::exception_ptr Error;
  bool Done = false;
};

// The one queue of calls for the main thread. A wake also counts when a
// thread ends, so that WaitFor on the main thread need not poll.
struct TSyncQueue {
  std::mutex Lock;
  std::condition_variable MainWake;  // the main thread waits for work or a thread end
  std::condition_variable Done;      // callers wait for their call to have run
  std::deque<TSyncRequest*> Calls;   // GUARDED_BY Lock
  uint64_t Wakes = 0;                // GUARDED_BY Lock
  const std::thread::id MainThread = std::this_thread::get_id();
};

TSyncQueue& Queue() {
  static TSyncQueue queue;
  return queue;
}

// Claims the queue for the thread that runs static initialisation.
const bool kMainThreadClaimed = (Queue(), true);

void WakeMainThread() {
  TSyncQueue& q = Queue();
  {
    std::lock_guard<std::mutex> lock(q.Lock);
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
    std::unique_lock<std::mutex> lock(q.Lock);
    uint64_t wakes = q.Wakes;
    if (q.Calls.empty() && aTimeout.count() > 0)
      q.MainWake.wait_for(lock, aTimeout, [&] {
        return !q.Calls.empty() || q.Wakes != wakes || (aStop != nullptr && aStop->load());
      });
    calls.swap(q.Calls);
  }
  for (TSyncRequest* r : calls) {
    try {
      (*r->Call)();
    } catch (...) {
      r->Error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> lock(q.Lock);
      r->Done = true;
    }
    q.Done.notify_all();
  }
  return !calls.empty();
}

}  // namespace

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
    std::unique_lock<std::mutex> lock(q.Lock);
    q.Calls.push_back(&request);
    q.MainWake.notify_all();
    q.Done.wait(lock, [&] { return request.Done; });
  }
  if (request.Error) std::rethrow_exception(request.Error);
}

TThread::~TThread() {
  if (f_Thread.joinable()) {
    Terminate();
    try {
      WaitFor();
    } catch (...) {
      // Only a thread freeing its own object gets here; it cannot join itself.
      if (f_Thread.joinable()) f_Thread.detach();
    }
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
