// The Windows program's console control events: each reaches the stop hook
// with its cause on the program's own thread, not on the system's handler
// thread; the events after which the system ends the process hold the
// handler until the program has ended.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/tzq_kyv_cli_program_os.h"
#include "console/windows/tzq_kyv_cli_program_win.h"

namespace {

std::mutex g_Lock;
std::condition_variable g_Changed;
std::vector<std::u16string> g_Causes;         // guarded by g_Lock
std::vector<std::thread::id> g_HookThreads;  // guarded by g_Lock

void RecordStop(const std::u16string& aCause) {
  std::lock_guard<std::mutex> lock(g_Lock);
  g_Causes.push_back(aCause);
  g_HookThreads.push_back(std::this_thread::get_id());
  g_Changed.notify_all();
}

void NoReopen() {}

// Waits up to 5 s until the hook has seen aCount causes.
std::vector<std::u16string> CausesAfter(size_t aCount) {
  std::unique_lock<std::mutex> lock(g_Lock);
  g_Changed.wait_for(lock, std::chrono::seconds(5), [&] { return g_Causes.size() >= aCount; });
  return g_Causes;
}

}  // namespace

TEST(ProgramConsoleEvents, CauseTexts) {
  const struct {
    DWORD Type;
    const char16_t* Cause;
  } cases[] = {{CTRL_C_EVENT, u"CTRL-C"},     {CTRL_BREAK_EVENT, u"BREAK"},
               {CTRL_CLOSE_EVENT, u"CLOSE"},  {CTRL_LOGOFF_EVENT, u"LOGOFF"},
               {CTRL_SHUTDOWN_EVENT, u"SHUTDOWN"}, {3, nullptr}, {99, nullptr}};
  for (const auto& c : cases) {
    const char16_t* got = ConsoleControlCause(c.Type);
    if (c.Cause == nullptr) {
      EXPECT_EQ(got, nullptr) << c.Type;
    } else {
      ASSERT_NE(got, nullptr) << c.Type;
      EXPECT_EQ(std::u16string(got), std::u16string(c.Cause)) << c.Type;
    }
  }
  EXPECT_EQ(std::u16string(cProgramDefaultConfigName), u"kyvconsole.cfg.win");
  EXPECT_FALSE(cProgramHasDaemon);
}

// One test: the stop thread is started once per process.
TEST(ProgramConsoleEventsThreaded, EventsReachTheStopHookOnTheProgramsThread) {
  // An event before the stop thread runs waits for it.
  ProgramHoldStopRequests();
  EXPECT_TRUE(ConsoleCtrlHandler(CTRL_BREAK_EVENT));
  ProgramInstallStopHandler(false, RecordStop, NoReopen);
  std::vector<std::u16string> causes = CausesAfter(1);
  ASSERT_EQ(causes, std::vector<std::u16string>{u"BREAK"});

  // Unhandled events are answered too, and reach no hook.
  EXPECT_TRUE(ConsoleCtrlHandler(99));
  EXPECT_TRUE(ConsoleCtrlHandler(CTRL_C_EVENT));
  causes = CausesAfter(2);
  ASSERT_EQ(causes, (std::vector<std::u16string>{u"BREAK", u"CTRL-C"}));

  // Close: the system would end the process when the handler returns, so
  // the handler stays until the program's exit ends it.
  static std::atomic<bool> returned{false};
  std::thread([] {
    ConsoleCtrlHandler(CTRL_CLOSE_EVENT);
    returned.store(true);
  }).detach();
  causes = CausesAfter(3);
  ASSERT_EQ(causes.size(), 3u);
  EXPECT_EQ(causes[2], u"CLOSE");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(returned.load());

  std::lock_guard<std::mutex> lock(g_Lock);
  for (const std::thread::id& id : g_HookThreads) EXPECT_NE(id, std::this_thread::get_id());
}
