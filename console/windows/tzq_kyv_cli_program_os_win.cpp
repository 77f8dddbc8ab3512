// The program's Windows part: the console control handler and the process's
// own facts. There is no daemon of this program on Windows.
#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "console/tzq_kyv_cli_program_os.h"
#include "console/windows/tzq_kyv_cli_program_win.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/windows/tzq_win_text.h"
#include "radio/tzq_kyv_ifc_fault.h"

const char16_t* const cProgramDefaultConfigName = u"kyvconsole.cfg.win";
const bool cProgramHasDaemon = false;
const char16_t* const cProgramSerialPortExamples[2] = {u"COM1", u"COM8"};

namespace {

// The last console event not yet handed on (0: none), and the event that
// wakes the stop thread. Control types start at 0 (CTRL_C_EVENT): stored + 1.
std::atomic<DWORD> g_PendingEvent{0};
HANDLE g_Wake = nullptr;

void StopThread(TProgramStopHook aOnStop) {
  for (;;) {
    if (WaitForSingleObject(g_Wake, INFINITE) != WAIT_OBJECT_0) return;
    const DWORD stored = g_PendingEvent.exchange(0);
    if (stored == 0) continue;
    aOnStop(ConsoleControlCause(stored - 1));
  }
}

[[noreturn]] void RaiseNoDaemon() { throw Exception(u"No daemon on this system"); }

}  // namespace

const char16_t* ConsoleControlCause(DWORD aType) {
  switch (aType) {
    case CTRL_C_EVENT: return u"CTRL-C";
    case CTRL_BREAK_EVENT: return u"BREAK";
    case CTRL_CLOSE_EVENT: return u"CLOSE";
    case CTRL_LOGOFF_EVENT: return u"LOGOFF";
    case CTRL_SHUTDOWN_EVENT: return u"SHUTDOWN";
    default: return nullptr;
  }
}

static LONG WINAPI LowerOutputsOnCrash(EXCEPTION_POINTERS*) {
  LowerOutputsAtFault();
  return EXCEPTION_CONTINUE_SEARCH;
}

static void LowerOutputsOnAbort(int) { LowerOutputsAtFault(); }

BOOL WINAPI ConsoleCtrlHandler(DWORD aType) {
  if (ConsoleControlCause(aType) == nullptr) return TRUE;
  g_PendingEvent.store(aType + 1);
  SetEvent(g_Wake);
  if (aType == CTRL_CLOSE_EVENT || aType == CTRL_LOGOFF_EVENT || aType == CTRL_SHUTDOWN_EVENT) {
    // The program's exit ends this thread; the system's own time-out ends
    // a program that does not stop.
    Sleep(INFINITE);
  }
  return TRUE;
}

// The C runtime keeps the slots of the standard streams for them even when
// the process was started without them, and the system's files are handles,
// not the lowest free number: no file of the program can become a stream.
void ProgramSettleStdHandles() {}

std::vector<std::u16string> ProgramArguments(int, char**) {
  std::vector<std::u16string> args;
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(FromWinText(argv[i]));
  LocalFree(argv);
  return args;
}

// Once the configuration is read the handler is installed; a later event
// during the start-up waits for the stop thread.
void ProgramHoldStopRequests() {
  if (g_Wake == nullptr) g_Wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetConsoleCtrlHandler(ConsoleCtrlHandler, TRUE);
  // A crash of the program (an access violation, an abort) lowers the
  // outputs before the system ends the process.
  SetUnhandledExceptionFilter(LowerOutputsOnCrash);
  signal(SIGABRT, LowerOutputsOnAbort);
}

void ProgramInstallStopHandler(bool, TProgramStopHook aOnStop, TProgramReopenLogHook) {
  ProgramHoldStopRequests();
  std::thread(StopThread, aOnStop).detach();
}

std::u16string ProgramCurrentDir() {
  const DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return std::u16string();
  std::wstring buf(n, L'\0');
  const DWORD got = GetCurrentDirectoryW(n, buf.data());
  if (got == 0 || got >= n) return std::u16string();
  return FromWinText(buf.data(), got);
}

int64_t ProgramProcessId() { return GetCurrentProcessId(); }

void ProgramTerminateAtOnce(int aCode) {
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(aCode));
  std::_Exit(aCode);
}

std::u16string ProgramPidFileName(const TKyvSystemParameters&) { return std::u16string(); }
void ProgramRefuseBesideDaemon(const std::u16string&) {}
void ProgramStartDaemon(const std::u16string&) { RaiseNoDaemon(); }
void ProgramReportReady(int, const std::u16string&) {}
void ProgramReleasePidFile() {}
void ProgramRunDaemonCommand(TRunnerCommand, const std::u16string&, const std::u16string&) { RaiseNoDaemon(); }
