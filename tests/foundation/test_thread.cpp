#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/tzq_thread.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_watchdog.h"

namespace {

// A thread that runs a given body.
class BodyThread : public TThread {
 public:
  explicit BodyThread(std::function<void(BodyThread&)> aBody) : f_Body(std::move(aBody)) {}
  ~BodyThread() override { WaitFor(); }

 protected:
  void Execute() override { f_Body(*this); }

 private:
  std::function<void(BodyThread&)> f_Body;
};

}  // namespace

TEST(Thread, SynchronizeOnTheMainThreadRunsDirectly) {
  ASSERT_TRUE(TThread::IsMainThread());
  int ran = 0;
  TThread::Synchronize([&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(KyvRaised<EThread>([&] { TThread::Synchronize([] { throw EThread("from the call"); }); }),
            u"from the call");
}

TEST(Thread, CheckSynchronizeWithNothingQueued) {
  EXPECT_FALSE(CheckSynchronize(0));
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(CheckSynchronize(50));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(40));
}

TEST(Thread, WaitForWithoutStartAndStartingTwice) {
  std::atomic<int> runs{0};
  BodyThread t([&](BodyThread&) { runs.fetch_add(1); });
  t.WaitFor();  // never started: returns
  EXPECT_EQ(runs.load(), 0);
  EXPECT_FALSE(t.Finished());
  t.Start();
  EXPECT_EQ(KyvRaised<EThread>([&] { t.Start(); }), u"Thread already started");
  t.WaitFor();
  t.WaitFor();  // joined already: returns
  EXPECT_EQ(runs.load(), 1);
  EXPECT_TRUE(t.Finished());
  EXPECT_THROW(t.Start(), EThread);
}

TEST(ThreadThreaded, TerminateEndsALoopingThread) {
  std::atomic<int> loops{0};
  BodyThread t([&](BodyThread& self) {
    while (!self.Terminated()) {
      loops.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_FALSE(t.Terminated());
  t.Start();
  while (loops.load() < 3) std::this_thread::yield();
  t.Terminate();
  EXPECT_TRUE(t.Terminated());
  t.WaitFor();
  EXPECT_TRUE(t.Finished());
  EXPECT_EQ(t.FatalException(), nullptr);
}

TEST(ThreadThreaded, ExceptionInExecuteIsKept) {
  BodyThread t([](BodyThread&) { throw std::runtime_error("boom"); });
  t.Start();
  t.WaitFor();
  ASSERT_NE(t.FatalException(), nullptr);
  try {
    std::rethrow_exception(t.FatalException());
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "boom");
  }
}

TEST(ThreadThreaded, DestroyingARunningThreadTerminatesAndJoins) {
  std::atomic<bool> left{false};
  {
    auto t = std::make_unique<BodyThread>([&](BodyThread& self) {
      while (!self.Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      left.store(true);
    });
    t->Start();
    // The owner stops the thread; its destructor waits for it.
    t->Terminate();
  }
  EXPECT_TRUE(left.load());
}

// Several threads synchronize while the main thread waits for them: every
// call runs on the main thread (the plain counter would race otherwise),
// each caller sees its call done when Synchronize returns, and an exception
// thrown by a call comes back in its caller.
TEST(ThreadThreaded, SynchronizeFromSeveralThreadsWhileTheMainThreadWaits) {
  constexpr int kThreads = 4, kCalls = 100;
  const auto mainId = std::this_thread::get_id();
  int counter = 0;  // touched only on the main thread
  std::atomic<int> offMain{0}, notDone{0}, rethrown{0};
  std::vector<std::unique_ptr<BodyThread>> threads;
  for (int k = 0; k < kThreads; ++k)
    threads.push_back(std::make_unique<BodyThread>([&, k](BodyThread&) {
      for (int i = 0; i < kCalls; ++i) {
        bool done = false;
        if (i % 10 == 9) {
          try {
            TThread::Synchronize([&] {
              done = true;
              throw EThread(u"call " + std::u16string(1, char16_t(u'0' + k)));
            });
          } catch (const EThread& e) {
            if (e.Message() == u"call " + std::u16string(1, char16_t(u'0' + k)) && done)
              rethrown.fetch_add(1);
          }
          continue;
        }
        TThread::Synchronize([&] {
          if (std::this_thread::get_id() != mainId) offMain.fetch_add(1);
          ++counter;
          done = true;
        });
        if (!done) notDone.fetch_add(1);
      }
    }));
  for (auto& t : threads) t->Start();
  for (auto& t : threads) t->WaitFor();  // serves the queue while it waits
  EXPECT_EQ(counter, kThreads * (kCalls - kCalls / 10));
  EXPECT_EQ(offMain.load(), 0);
  EXPECT_EQ(notDone.load(), 0);
  EXPECT_EQ(rethrown.load(), kThreads * (kCalls / 10));
}

TEST(ThreadThreaded, CheckSynchronizeServesQueuedCalls) {
  std::atomic<bool> returned{false};
  int value = 0;
  BodyThread t([&](BodyThread&) {
    EXPECT_FALSE(CheckSynchronize(10));  // only the main thread serves
    TThread::Synchronize([&] { value = 42; });
    returned.store(true);
  });
  t.Start();
  // The caller is blocked until the main thread serves its call.
  bool served = false;
  for (int i = 0; i < 500 && !served; ++i) served = CheckSynchronize(100);
  EXPECT_TRUE(served);
  t.WaitFor();
  EXPECT_TRUE(returned.load());
  EXPECT_EQ(value, 42);
}

namespace {

// Uses nothing of its own, so the fallback in the base destructor can run it
// to its end without touching a destroyed member.
class TBareLoopThread : public TThread {
 public:
  std::atomic<bool> Running{false};

 protected:
  void Execute() override {
    Running.store(true);
    while (!Terminated()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

// Starts a thread that calls Synchronize and returns once the call is
// (almost certainly) queued; a call made after the queue closed is refused
// the same way, so the exact moment does not matter. A caller that nobody
// will join detaches itself when refused.
BodyThread* StartBlockedCaller(std::atomic<bool>& aAboutToCall, std::string& aRefusal,
                               bool aDetachWhenRefused = false) {
  auto* t = new BodyThread([&, aDetachWhenRefused](BodyThread&) {
    try {
      aAboutToCall.store(true);
      TThread::Synchronize([] { std::fputs("the call ran\n", stderr); });
    } catch (const EThread& e) {
      aRefusal = e.what();
      if (aDetachWhenRefused) pthread_detach(pthread_self());
    }
  });
  t->Start();
  while (!aAboutToCall.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return t;
}

// The program ends (exit, as a return from main does) while a thread waits
// in Synchronize for a main thread that will never serve it again.
[[noreturn]] void ExitWithACallerBlocked() {
  // Held in static pointers (volatile, so that the stores stay) and never
  // freed: exit does not unwind, the caller may still use them while the
  // program ends, and the leak checker sees them reachable.
  static KyvTestWatchdog* volatile dog;
  static std::atomic<bool>* volatile aboutToCall;
  static std::string* volatile refusal;
  static BodyThread* volatile caller;
  dog = new KyvTestWatchdog("exit with a caller blocked in Synchronize", std::chrono::seconds(10));
  aboutToCall = new std::atomic<bool>(false);
  refusal = new std::string;
  caller = StartBlockedCaller(*aboutToCall, *refusal, true);
  (void)dog;
  (void)caller;
  std::exit(0);
}

// Closes the queue, as the end of the program does, and reports what a
// waiting caller and a later one were told.
[[noreturn]] void CloseWithACallerBlocked() {
  KyvTestWatchdog dog("refusing Synchronize calls", std::chrono::seconds(10));
  std::atomic<bool> aboutToCall{false};
  std::atomic<bool> laterAbout{false};
  std::string first;
  std::string later;
  BodyThread* t = StartBlockedCaller(aboutToCall, first);
  CloseSynchronize();
  t->WaitFor();
  delete t;
  BodyThread* t2 = StartBlockedCaller(laterAbout, later);
  t2->WaitFor();
  delete t2;
  dog.Disarm();
  std::fprintf(stderr, "first: %s; later: %s\n", first.c_str(), later.c_str());
  std::exit(0);
}

// Frees a running thread object without stopping and joining it.
[[noreturn]] void ForgetToJoin() {
  KyvTestWatchdog dog("freeing a running thread", std::chrono::seconds(10));
  auto* t = new TBareLoopThread;
  t->Start();
  while (!t->Running.load()) std::this_thread::yield();
  delete t;
  dog.Disarm();
  std::exit(0);
}

}  // namespace

// The child process must end; its watchdog aborts it if the exit hangs.
TEST(ThreadExitThreadedDeathTest, ProgramEndsWhileACallerWaitsInSynchronize) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ExitWithACallerBlocked(), ::testing::ExitedWithCode(0), "");
}

// The waiting caller and any later one get a clear error; no call runs.
TEST(ThreadExitThreadedDeathTest, ClosedQueueRefusesWaitingAndLaterCalls) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(CloseWithACallerBlocked(), ::testing::ExitedWithCode(0),
              "first: Synchronize refused: the program is ending; "
              "later: Synchronize refused: the program is ending");
}

// An owner that frees a thread object without stopping and joining it is
// told so: a debug build aborts, a release build falls back to stopping it.
TEST(ThreadOwnerThreadedDeathTest, FreeingARunningThreadIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const char* message =
      "TThread destroyed while its thread still runs: the owner must terminate and join it first";
#ifdef NDEBUG
  EXPECT_EXIT(ForgetToJoin(), ::testing::ExitedWithCode(0), message);
#else
  EXPECT_EXIT(ForgetToJoin(), ::testing::KilledBySignal(SIGABRT), message);
#endif
}
