/*
 * Runs one external script at a time on its own thread and queues the non-empty lines that script
 * wrote to its output file. SetCommand stores the script, kind and extra argument under f_Crit,
 * raises the pending flag and wakes the thread. Execute turns pending into busy and calls
 * RunCommand. RunCommand creates the two exchange files, runs the script with a timeout, reads its
 * output into the FIFO and deletes the files. After each command OnOutput is called so the lines
 * can be pulled with GetOutputLine; without a handler the lines are cleared.
 */
#include "engine/tzq_kyv_executor.h"

#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_script_exec.h"

namespace {

std::u16string Dec(long long aValue) { return AsciiToText(std::to_string(aValue).c_str()); }

// Deletes the exchange files however the command ends.
class TTempFiles {
 public:
  // Runs on every way out of RunCommand, including a raised creation error, so every file added is
  // deleted.
  ~TTempFiles() {
    for (const std::u16string& n : f_Names) DeleteFileCode(n);
  }
  void Add(const std::u16string& aName) { f_Names.push_back(aName); }

 private:
  std::vector<std::u16string> f_Names;
};

}  // namespace

TKyvExecutorProcess::TKyvExecutorProcess() : f_Output(32) {}

// A destructor must not throw, so errors from stopping and waiting are swallowed.
TKyvExecutorProcess::~TKyvExecutorProcess() {
  try {
    if (!Finished()) Stop();
    WaitFor();
  } catch (...) {
  }
}

void TKyvExecutorProcess::Stop() {
  Terminate();
  // Waking the event lets the loop see Terminated at once instead of after the idle wait.
  SignalEvent();
}

void TKyvExecutorProcess::SignalEvent() {
  {
    // Setting the flag under the lock keeps a notify from falling between the waiter's predicate
    // check and its sleep.
    TTzqLockGuard l(f_EventCrit);
    f_Signalled.store(true);
  }
  f_EventCond.notify_one();
}

void TKyvExecutorProcess::WaitEvent(TTzqTick32 aMs) {
  TTzqUniqueLock l(f_EventCrit);
  l.WaitFor(f_EventCond, std::chrono::milliseconds(aMs), [this] { return f_Signalled.load(); });
  // Cleared on a signal and on a timeout alike, so one signal wakes one wait.
  f_Signalled.store(false);
}

void TKyvExecutorProcess::SetCommand(const std::u16string& aScript, const std::u16string& aKind,
                                     const std::u16string& aExtra) {
  {
    TTzqLockGuard l(f_Crit);
    // A command that waits to be taken counts as running: a second one
    // would replace it unseen.
    if (f_Busy.load() || f_Pending.load()) throw EKyvExecutorError(u"Busy");
    f_Script = aScript;
    f_Kind = aKind;
    f_Extra = aExtra;
    f_Pending.store(true);
  }
  // The executor thread is notified only after the lock is released.
  SignalEvent();
}

bool TKyvExecutorProcess::GetOutputLine(std::u16string& aLine) { return f_Output.PullData(aLine); }

void TKyvExecutorProcess::DiscardOutput() {
  // With no command running, nothing is flagged; RunCommand reads and clears the flag when the
  // script ends.
  if (f_Busy.load()) f_Discard.store(true);
}

std::u16string TKyvExecutorProcess::ConfigFileName() const {
  TTzqLockGuard l(f_Crit);
  return f_ConfigFileName;
}

void TKyvExecutorProcess::SetConfigFileName(const std::u16string& aName) {
  TTzqLockGuard l(f_Crit);
  f_ConfigFileName = aName;
}

std::u16string TKyvExecutorProcess::TempDir() const {
  TTzqLockGuard l(f_Crit);
  return f_TempDir;
}

void TKyvExecutorProcess::SetTempDir(const std::u16string& aDir) {
  TTzqLockGuard l(f_Crit);
  f_TempDir = aDir;
}

void TKyvExecutorProcess::Error(const std::u16string& aText) const {
  if (f_OnError) f_OnError(aText);
}

void TKyvExecutorProcess::Execute() {
  f_ThreadIsRunning.store(true);
  while (!Terminated()) {
    try {
      if (f_Pending.load()) {
        // Taken under the lock, so SetCommand never sees both flags clear
        // while a command is on its way; Busy, which reads without the lock,
        // reads the pending flag first, so the busy flag is set before the
        // pending one is cleared.
        bool wasBusy;
        {
          TTzqLockGuard l(f_Crit);
          wasBusy = f_Busy.load();
          if (!wasBusy) {
            f_Output.Clear();
            f_Discard.store(false);
            f_Busy.store(true);
          }
          f_Pending.store(false);
        }
        // A pending command that finds one still busy is dropped and reported as Busy.
        if (wasBusy) Error(u"Busy");
      }
      if (f_Busy.load()) {
        // The handler is expected to pull the lines; without one they are cleared so they cannot
        // be mixed into the next command's output.
        if (RunCommand()) {
          if (f_OnOutput)
            f_OnOutput();
          else
            f_Output.Clear();
        }
        // Busy is cleared only after the output is handed over, so a new SetCommand cannot clear
        // the FIFO while it is read.
        f_Busy.store(false);
      } else {
        // The idle wait is 620 s; SetCommand and Stop end it early.
        WaitEvent(kIdleWait);
      }
    } catch (const Exception& e) {
      // After any exception the output and the busy flag are reset, so the next command is
      // accepted.
      Error(u"Main loop: " + e.Message());
      f_Output.Clear();
      f_Busy.store(false);
    } catch (const std::exception& e) {
      Error(u"Main loop: " + AsciiToText(e.what()));
      f_Output.Clear();
      f_Busy.store(false);
    }
  }
}

bool TKyvExecutorProcess::RunCommand() {
  f_Output.Clear();
  std::u16string script, kind, extra, config, tempDir;
  {
    // Copying under the lock lets the setters change values while the script runs without
    // affecting it.
    TTzqLockGuard l(f_Crit);
    script = f_Script;
    kind = f_Kind;
    extra = f_Extra;
    config = f_ConfigFileName;
    tempDir = f_TempDir;
  }
  const std::u16string dir = IncludePathDelim(tempDir);
  // The two names are created empty and exclusively (owner-only), so no
  // other user of a shared temporary directory can plant or take them.
  TTempFiles temp;
  std::u16string inName, outName;
  if (int rc = FindFreeTempName(dir, u"fi", inName)) RaiseCreateError(rc, u"tmpin");
  // Each name is registered as soon as it is created, so a failure on the second file still
  // deletes the first.
  temp.Add(dir + inName);
  if (int rc = FindFreeTempName(dir, u"fo", outName)) RaiseCreateError(rc, u"tmpout");
  temp.Add(dir + outName);
  const std::u16string inPath = dir + inName;
  const std::u16string outPath = dir + outName;

  // The script reads its arguments by position: input file, output file, configuration, process
  // ID, kind, then the optional extra.
  std::vector<std::u16string> args{inPath, outPath, config, Dec(::getpid()), kind};
  if (!extra.empty()) args.push_back(extra);
  if (f_OnExec) {
    std::u16string line = QuoteExecArg(script);
    for (const std::u16string& a : args) line += u" " + QuoteExecArg(a);
    f_OnExec(line);
  }
  TExecWaitOptions options;
  options.TimeoutMs = f_ScriptTimeout.load();
  // A Stop ends a running script instead of waiting out its timeout.
  options.Abort = [this] { return Terminated(); };
  TExecWaitEnd end = ewe_Ended;
  if (ExecScriptAndWait(script, args, options, &end) != 0) {
    // errno is saved at once, before the calls that build the text can change it.
    const int code = errno;
    Error(FormatExecuteErrorText(code, FromSystemTextHook(ToSystemTextHook(script))));
  } else if (end == ewe_TimedOut) {
    const TTzqTick32 ms = options.TimeoutMs;
    // A timeout of 60000 ms is shown as "60 s", and one of 1500 ms as "1500 ms".
    Error(u"script \"" + script + u"\" did not end within " +
          (ms % 1000 == 0 ? Dec(ms / 1000) + u" s" : Dec(ms) + u" ms") + u" and was stopped");
  }
  if (end == ewe_Ended && !f_Discard.load() && FileExists(outPath)) ReadOutput(outPath);
  // exchange also clears a discard request that came in while the file was being read.
  if (f_Discard.exchange(false)) f_Output.Clear();
  return f_Output.Count() > 0;
}

void TKyvExecutorProcess::ReadOutput(const std::u16string& aFileName) {
  TTextFile f;
  AssignResetText(f, aFileName);
  std::string line;
  while (!EofText(f)) {
    ReadTextLine(f, line);
    line = TrimRightAnsi(line);
    // Trailing blanks are trimmed and blank lines skipped, so each queued line is one non-empty
    // UTF-8 name.
    if (line.empty()) continue;
    f_Output.PushData(Utf8BufToUnicode(line.data(), static_cast<int>(line.size())));
  }
  CloseTextCode(f);
}
