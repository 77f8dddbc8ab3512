// A deadline for one stretch of a test that might hang. If the stretch has
// not ended (the object gone or Disarm called) within the limit, the
// watchdog prints what hung and aborts the test program: a thread stuck in a
// deadlock cannot be joined, and the test runner's own time-out would not
// say what was stuck.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class KyvTestWatchdog {
 public:
  KyvTestWatchdog(std::string aWhat, std::chrono::milliseconds aLimit);
  ~KyvTestWatchdog();
  KyvTestWatchdog(const KyvTestWatchdog&) = delete;
  KyvTestWatchdog& operator=(const KyvTestWatchdog&) = delete;

  void Disarm();

 private:
  const std::string f_What;
  std::mutex f_Lock;
  std::condition_variable f_Wake;
  bool f_Disarmed = false;  // guarded by f_Lock
  std::thread f_Thread;
};
