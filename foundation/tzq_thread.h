// A small thread base class and the main-thread call queue behind Synchronize.
//
// A thread object is started explicitly once it is fully built (never from a
// constructor). Its owner stops it and waits for it (Terminate, whatever
// wakes the thread, WaitFor) before the object or anything the thread uses is
// freed: the derived class's destructor is the last place to do so.
// Synchronize runs a call on the main thread: the main thread serves the
// queue of calls in CheckSynchronize, or while it waits for a thread in
// WaitFor; the calling thread blocks until its call ran. Once the program
// ends nothing serves the queue: waiting calls and later ones are refused
// with EThread, so no thread is left blocked and the process can exit.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "foundation/tzq_sysutils.h"

class EThread : public Exception {
 public:
  using Exception::Exception;
};

class TThread {
 public:
  TThread() = default;
  // The thread must have been joined by now (or be the one freeing its own
  // object). A thread still running means its owner forgot to stop it: the
  // derived part of the object is already gone while the thread may still
  // use it. A debug build says so and aborts; a release build says so and
  // falls back to Terminate and WaitFor, which cannot wake a thread blocked
  // in an unlimited wait.
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Raises EThread when called a second time.
  void Start();
  void Terminate() { f_Terminated.store(true); }
  bool Terminated() const { return f_Terminated.load(); }
  // True once Execute has returned (or thrown).
  bool Finished() const { return f_Finished.load(); }
  // Blocks until the thread has ended and joins it. On the main thread it
  // serves the Synchronize queue meanwhile, so a thread that synchronizes
  // while the main thread waits for it cannot deadlock. Returns at once when
  // the thread was never started or is already joined.
  void WaitFor();
  // What Execute threw, if anything; valid after WaitFor.
  std::exception_ptr FatalException() const { return f_FatalException; }

  // Runs aCall on the main thread and returns when it has run; an exception
  // thrown by aCall is re-thrown here. Called on the main thread itself, it
  // runs aCall directly. Raises EThread without running aCall once the
  // program is ending.
  static void Synchronize(const std::function<void()>& aCall);
  static bool IsMainThread();

 protected:
  virtual void Execute() = 0;

 private:
  void Run();

  std::thread f_Thread;
  std::atomic<bool> f_Terminated{false};
  std::atomic<bool> f_Finished{false};
  std::exception_ptr f_FatalException;  // written by the thread before f_Finished
};

// The main thread is the one that runs static initialisation.
// Main thread only: runs the queued Synchronize calls, waiting up to
// aTimeoutMs for the first one to arrive. Returns true when it ran at least
// one call. On another thread it returns false at once.
bool CheckSynchronize(int aTimeoutMs = 0);

// Refuses every queued Synchronize call and every later one with EThread. It
// runs by itself when the program ends (exit or a return from main); tests
// call it in a child process.
void CloseSynchronize();
