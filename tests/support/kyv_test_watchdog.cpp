/*
 * Starts a thread that waits on a condition variable for up to the limit and aborts the program
 * unless Disarm sets f_Disarmed first. Disarm, which the destructor also runs, wakes that thread
 * and joins it.
 */
#include "tests/support/kyv_test_watchdog.h"

#include <cstdio>
#include <cstdlib>

KyvTestWatchdog::KyvTestWatchdog(std::string aWhat, std::chrono::milliseconds aLimit)
    : f_What(std::move(aWhat)) {
  f_Thread = std::thread([this, aLimit] {
    std::unique_lock<std::mutex> lock(f_Lock);
    // The predicate also catches a Disarm that came before the wait began, and it ignores spurious
    // wake-ups.
    if (f_Wake.wait_for(lock, aLimit, [this] { return f_Disarmed; })) return;
    std::fprintf(stderr, "WATCHDOG: %s did not end within %lld ms: aborting\n", f_What.c_str(),
                 static_cast<long long>(aLimit.count()));
    std::fflush(stderr);
    std::abort();
  });
}

KyvTestWatchdog::~KyvTestWatchdog() { Disarm(); }

void KyvTestWatchdog::Disarm() {
  {
    std::lock_guard<std::mutex> lock(f_Lock);
    f_Disarmed = true;
  }
  f_Wake.notify_all();
  // joinable lets Disarm run a second time, as the destructor does after an explicit call.
  if (f_Thread.joinable()) f_Thread.join();
}
