// The executor thread: runs one waited script at a time for the manager
// (the connect, hour and informer sound scripts) and hands the lines the
// script wrote to its output file back as sound file names. The script gets
// an input and an output file in a temporary directory, the configuration
// file name, the process ID and its kind (and for hours the time).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <string>

#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_kyv_events.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_thread.h"
#include "foundation/tzq_types.h"

class EKyvExecutorError : public Exception {
 public:
  using Exception::Exception;
};

// The kinds of executor scripts (the script's fifth argument).
inline constexpr char16_t KyvExecKindConnect[] = u"CONNECT";
inline constexpr char16_t KyvExecKindHours[] = u"HOURS";
inline constexpr char16_t KyvExecKindInformer[] = u"INFORMER";

// How long a sound script may run before it is stopped: its names are only
// of use while the ordinary sound still plays.
constexpr TTzqTick32 KyvExecutorScriptTimeout = 60000;

class TKyvExecutorProcess : public TThread {
 public:
  static constexpr TTzqTick32 kIdleWait = 620000;

  // Bind the events and set the configuration file name, then Start.
  TKyvExecutorProcess();
  // Stops a running script (it is killed and reaped) and waits for the thread.
  ~TKyvExecutorProcess() override;

  void Stop();
  // Raises "Busy" while a command waits or runs; otherwise the command runs
  // on the executor thread. aExtra empty: no sixth argument.
  void SetCommand(const std::u16string& aScript, const std::u16string& aKind, const std::u16string& aExtra);
  // The next output line; false when none is left.
  bool GetOutputLine(std::u16string& aLine);
  // Drops the output of the command that runs now.
  void DiscardOutput();

  bool Busy() const { return f_Busy.load() || f_Pending.load(); }
  bool ThreadIsRunning() const { return f_ThreadIsRunning.load(); }

  std::u16string ConfigFileName() const;
  void SetConfigFileName(const std::u16string& aName);
  // The directory of the two exchange files; set before each command.
  std::u16string TempDir() const;
  void SetTempDir(const std::u16string& aDir);
  void SetScriptTimeout(TTzqTick32 aMs) { f_ScriptTimeout.store(aMs); }

  // Events run on the executor thread; bind them before Start.
  void SetOnOutput(TKyvEventNotify a) { f_OnOutput = std::move(a); }
  void SetOnError(TKyvEventError a) { f_OnError = std::move(a); }
  void SetOnExec(TKyvEventText a) { f_OnExec = std::move(a); }

 protected:
  void Execute() override;

 private:
  void SignalEvent();
  void WaitEvent(TTzqTick32 aMs);
  // True when the script left at least one line.
  bool RunCommand();
  void ReadOutput(const std::u16string& aFileName);
  void Error(const std::u16string& aText) const;

  TTzqMutex f_EventCrit;
  std::condition_variable f_EventCond;
  std::atomic<bool> f_Signalled{false};  // auto-reset: the wait clears it

  TFifoStringThreadSafeU f_Output;

  mutable TTzqMutex f_Crit;
  std::u16string f_Script GUARDED_BY(f_Crit);
  std::u16string f_ConfigFileName GUARDED_BY(f_Crit);
  std::u16string f_Kind GUARDED_BY(f_Crit);
  std::u16string f_Extra GUARDED_BY(f_Crit);
  std::u16string f_TempDir GUARDED_BY(f_Crit);

  std::atomic<bool> f_Pending{false};
  std::atomic<bool> f_Busy{false};
  std::atomic<bool> f_Discard{false};
  std::atomic<bool> f_ThreadIsRunning{false};
  std::atomic<TTzqTick32> f_ScriptTimeout{KyvExecutorScriptTimeout};

  TKyvEventNotify f_OnOutput;
  TKyvEventError f_OnError;
  TKyvEventText f_OnExec;
};
