#pragma once
// A mutex and lock guards the compiler can check.
//
// Clang's thread-safety analysis (-Wthread-safety) proves at compile time that
// every field marked GUARDED_BY(lock) is touched only with that lock held and
// that every routine marked REQUIRES(lock) is called with it held. Under other
// compilers the attributes vanish and the types are plain std::mutex wrappers.

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TZQ_TSA(x) __attribute__((x))
#else
#define TZQ_TSA(x)
#endif

#define CAPABILITY(x) TZQ_TSA(capability(x))
#define SCOPED_CAPABILITY TZQ_TSA(scoped_lockable)
#define GUARDED_BY(x) TZQ_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) TZQ_TSA(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TZQ_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TZQ_TSA(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TZQ_TSA(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TZQ_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TZQ_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) TZQ_TSA(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TZQ_TSA(locks_excluded(__VA_ARGS__))
#define RETURN_CAPABILITY(x) TZQ_TSA(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TZQ_TSA(no_thread_safety_analysis)

// std::mutex with the capability attribute. Not re-entrant: a handler that
// may call back into the owner runs after the lock is released.
class CAPABILITY("mutex") TTzqMutex {
 public:
  TTzqMutex() = default;
  TTzqMutex(const TTzqMutex&) = delete;
  TTzqMutex& operator=(const TTzqMutex&) = delete;

  void Lock() ACQUIRE() { f_Mutex.lock(); }
  void Unlock() RELEASE() { f_Mutex.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return f_Mutex.try_lock(); }

  // For std::condition_variable waits, which need the native mutex.
  std::mutex& Native() RETURN_CAPABILITY(this) { return f_Mutex; }

 private:
  std::mutex f_Mutex;
};

// Holds a TTzqMutex for one scope.
class SCOPED_CAPABILITY TTzqLockGuard {
 public:
  explicit TTzqLockGuard(TTzqMutex& aMutex) ACQUIRE(aMutex) : f_Mutex(aMutex) { f_Mutex.Lock(); }
  ~TTzqLockGuard() RELEASE() { f_Mutex.Unlock(); }
  TTzqLockGuard(const TTzqLockGuard&) = delete;
  TTzqLockGuard& operator=(const TTzqLockGuard&) = delete;

 private:
  TTzqMutex& f_Mutex;
};

// Holds two TTzqMutex for one scope. Both are taken at once without a fixed
// order, so two threads that lock the same pair in opposite roles cannot
// deadlock each other. REQUIRES &aFirst != &aSecond.
class SCOPED_CAPABILITY TTzqLockGuardPair {
 public:
  TTzqLockGuardPair(TTzqMutex& aFirst, TTzqMutex& aSecond) ACQUIRE(aFirst, aSecond)
      : f_First(aFirst), f_Second(aSecond) {
    std::lock(f_First.Native(), f_Second.Native());
  }
  ~TTzqLockGuardPair() RELEASE() {
    f_Second.Unlock();
    f_First.Unlock();
  }
  TTzqLockGuardPair(const TTzqLockGuardPair&) = delete;
  TTzqLockGuardPair& operator=(const TTzqLockGuardPair&) = delete;

 private:
  TTzqMutex& f_First;
  TTzqMutex& f_Second;
};

// A scoped lock that can be released early and taken again, and that a
// condition variable can wait on (Wait releases and retakes the mutex).
class SCOPED_CAPABILITY TTzqUniqueLock {
 public:
  explicit TTzqUniqueLock(TTzqMutex& aMutex) ACQUIRE(aMutex) : f_Lock(aMutex.Native()) {}
  ~TTzqUniqueLock() RELEASE() {}
  TTzqUniqueLock(const TTzqUniqueLock&) = delete;
  TTzqUniqueLock& operator=(const TTzqUniqueLock&) = delete;

  void Lock() ACQUIRE() { f_Lock.lock(); }
  void Unlock() RELEASE() { f_Lock.unlock(); }

  template <class Pred>
  void Wait(std::condition_variable& aCond, Pred aPred) {
    aCond.wait(f_Lock, aPred);
  }
  template <class Rep, class Period, class Pred>
  bool WaitFor(std::condition_variable& aCond, const std::chrono::duration<Rep, Period>& aTime, Pred aPred) {
    return aCond.wait_for(f_Lock, aTime, aPred);
  }
  template <class Clock, class Dur, class Pred>
  bool WaitUntil(std::condition_variable& aCond, const std::chrono::time_point<Clock, Dur>& aTime, Pred aPred) {
    return aCond.wait_until(f_Lock, aTime, aPred);
  }

 private:
  std::unique_lock<std::mutex> f_Lock;
};
