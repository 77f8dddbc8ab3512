// The Windows body of starting scripts: CreateProcessW with a command line
// that the started program's C run-time splits back into exactly the
// arguments given. No handle is inherited; the console is shared. A waited
// script runs in a job object of its own, so that stopping it also stops
// what it started.
#include <windows.h>

#include <cerrno>

#include "foundation/tzq_script_exec.h"
#include "foundation/tzq_ticks.h"

namespace {

// One argument as CommandLineToArgvW and the C run-time read it back:
// quoted when it holds a blank, a tab or a quote; backslashes doubled only
// before a quote.
void AppendArg(std::u16string& aLine, const std::u16string& aArg) {
  if (!aLine.empty()) aLine += u' ';
  if (!aArg.empty() && aArg.find_first_of(u" \t\"") == std::u16string::npos) {
    aLine += aArg;
    return;
  }
  aLine += u'"';
  size_t slashes = 0;
  for (char16_t c : aArg) {
    if (c == u'\\') {
      ++slashes;
      continue;
    }
    if (c == u'"') aLine.append(slashes * 2 + 1, u'\\');
    else aLine.append(slashes, u'\\');
    slashes = 0;
    aLine += c;
  }
  aLine.append(slashes * 2, u'\\');
  aLine += u'"';
}

int LastError() {
  const DWORD e = ::GetLastError();
  return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
}

// Starts the process; 0 and its handles, or the system's error code.
int Spawn(const std::u16string& aExe, const std::vector<std::u16string>& aArgs, DWORD aFlags,
          PROCESS_INFORMATION& aInfo) {
  std::u16string line;
  AppendArg(line, aExe);
  const size_t n = aArgs.size() < KyvExecMaxArgs ? aArgs.size() : KyvExecMaxArgs;
  for (size_t i = 0; i < n; ++i) AppendArg(line, aArgs[i].empty() ? std::u16string(u" ") : aArgs[i]);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  // The name is searched as Windows searches a command (the program's
  // folder, the current folder, the system folders, PATH).
  if (!::CreateProcessW(nullptr, reinterpret_cast<wchar_t*>(&line[0]), nullptr, nullptr, FALSE,
                        aFlags, nullptr, nullptr, &si, &aInfo))
    return LastError();
  return 0;
}

}  // namespace

// Windows refuses no program by the own-file rules: the name is shown as given.
std::u16string FindProgramFile(const std::u16string& aExe) { return aExe; }

int ExecScript(const std::u16string& aExe, const std::vector<std::u16string>& aArgs) {
  PROCESS_INFORMATION pi{};
  if (int rc = Spawn(aExe, aArgs, 0, pi)) {
    errno = rc;
    return -1;
  }
  ::CloseHandle(pi.hThread);
  ::CloseHandle(pi.hProcess);
  return 0;
}

int ExecScriptAndWait(const std::u16string& aExe, const std::vector<std::u16string>& aArgs,
                      const TExecWaitOptions& aOptions, TExecWaitEnd* aEnd) {
  if (aEnd) *aEnd = ewe_Ended;
  HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
  PROCESS_INFORMATION pi{};
  // Suspended until it is in the job, so that nothing it starts escapes.
  if (int rc = Spawn(aExe, aArgs, CREATE_SUSPENDED, pi)) {
    if (job) ::CloseHandle(job);
    errno = rc;
    return -1;
  }
  if (job) ::AssignProcessToJobObject(job, pi.hProcess);
  ::ResumeThread(pi.hThread);
  ::CloseHandle(pi.hThread);
  const TTzqTick32 start = GetTicks();
  bool ended = false;
  for (;;) {
    const TTzqTick32 spent = GetTicks() - start;
    if (spent >= aOptions.TimeoutMs) break;
    const DWORD step = aOptions.TimeoutMs - spent < 20 ? aOptions.TimeoutMs - spent : 20;
    if (::WaitForSingleObject(pi.hProcess, step) == WAIT_OBJECT_0) {
      ended = true;
      break;
    }
    if (aOptions.Abort && aOptions.Abort()) break;
  }
  if (!ended) {
    if (aEnd) *aEnd = aOptions.Abort && aOptions.Abort() ? ewe_Aborted : ewe_TimedOut;
    // Windows has no polite stop for a console program of its own: the
    // process and everything in its job end at once.
    if (job) ::TerminateJobObject(job, 1);
    else ::TerminateProcess(pi.hProcess, 1);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
  }
  ::CloseHandle(pi.hProcess);
  if (job) ::CloseHandle(job);
  return 0;
}
