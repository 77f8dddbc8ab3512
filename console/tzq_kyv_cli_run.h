// The console front end: builds the engine, prints the banner and the
// checked configuration, logs every engine event as a time-stamped line,
// runs the one-shot commands, and reports how a run ended.
//
// Everything here runs on the main thread; the manager's events arrive
// through Synchronize while the front end waits for the manager thread. Only
// SignalToAbort and SignalToReopenLog are called from the signal thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "common/tzq_kyv_setup_records.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_types.h"

class TKyvAudioRT;
class TKyvServer;
class TKyvRadioIfc;

// The one text output of the program: standard output, or the log file.
// Lines are buffered and handed out by Flush. A log file opened by name can
// be reopened by that name (after it was moved away); a reopen that fails
// keeps the old file, so no line is lost.
//
// Until StartWriter it writes in the caller's thread (the one-shot commands,
// whose result is what they print). From StartWriter on (a run) a thread of
// its own writes, and Flush never waits for the output: a terminal stopped
// with Ctrl-S, a pipe or socket nobody reads, a stalled disk cost log lines
// (whole ones, counted, and said on a line of their own once the output moves
// again), never the radio, the server or a stop.
class TKyvTextOut {
 public:
  // The stamped line (without its line end) that says how many lines were
  // lost while the output did not move; called in the writer's thread.
  using TLostLinesLine = std::function<std::string(uint64_t aLost)>;
  // The memory the writer holds for the output at most (the lines' bytes
  // with what each of them costs to keep); a flush beyond it is lost. One
  // flush larger than this alone (a long list) is taken whole when the
  // writer holds no other such, and the bound stands beside it.
  static constexpr size_t cQueueBound = 1024 * 1024;
  // The end of a run waits for the output as long as it moves, and gives
  // up after this much time without a byte taken: written by us, or read
  // from the pipe, socket or terminal by the other side.
  static constexpr int32_t cEndStallMs = 2000;

  explicit TKyvTextOut(int aFd);
  ~TKyvTextOut();
  TKyvTextOut(const TKyvTextOut&) = delete;
  TKyvTextOut& operator=(const TKyvTextOut&) = delete;

  // Appends to the file, or creates it; 0 or the error number. A name of
  // one of the process's own outputs (NamesDescriptor) writes to that
  // descriptor, whatever it leads to.
  int OpenAppendOrCreate(const std::u16string& aName);
  // 0 or the error number of the new file; the old one stays on failure.
  // An output named by its descriptor is taken again as it is.
  int Reopen();
  // Whether aName stands for a descriptor of this process rather than a
  // file (on POSIX /dev/stdout, /dev/stderr, /dev/fd/N): nothing is made
  // or looked for beside it.
  static bool NamesDescriptor(const std::u16string& aName);
  void Write(const std::string& aBytes) { f_Buf += aBytes; }
  void WriteLine(const std::string& aBytes) {
    f_Buf += aBytes;
    f_Buf += '\n';
  }
  // Writes all of aBytes to the descriptor aFd as WriteOut does, in the
  // caller's thread; 0 or the error number of a write that failed.
  static int WriteAll(int aFd, const std::string& aBytes);
  // Write errors are dropped: a full disk or a closed terminal must not stop
  // the gateway. The first one is kept for the commands whose result is
  // what they print.
  void Flush();
  // From here on a thread of its own writes (see the class).
  void StartWriter(TLostLinesLine aLostLinesLine);
  // Waits until what was flushed is written while the output moves; false
  // once it has not moved for aStallMs. Without a writer all is written.
  bool Settle(int32_t aStallMs = cEndStallMs);
  // Settles and closes. An output that does not move is left to the writer,
  // which ends with the process: what it still held is counted as lost.
  void Close();
  const std::u16string& Name() const { return f_Name; }
  bool IsFile() const { return f_Own; }
  // The error number of the first write that failed, 0 when none did.
  int WriteError() const;

 private:
  struct TSink;
  struct TWriter;
  // Writes aBytes to the sink: behind a line end when a write that failed or
  // was cut (a full disk) left the output inside a line, so that the next
  // line starts on a line of its own. The lines that could not be written
  // are lost; the one that was cut stays a fragment on its own.
  static void WriteOut(TSink& aSink, const std::string& aBytes);
  // The system's write of aSize bytes; the bytes written, and the error
  // number in aError when that is fewer. A descriptor that does not block
  // (ours for a terminal, or one another program sharing the output left
  // so) is waited for while the output takes nothing. Each byte taken is
  // counted in aMoved as it goes, also within the call.
  static size_t WriteRaw(int aFd, const char* aData, size_t aSize, int& aError, std::atomic<uint64_t>* aMoved);
  static void CloseRaw(int aFd);
  // The bytes written to the output at aFd that the other side has not read
  // yet (a pipe, a socket, a serial line); -1 where that cannot be seen.
  static int64_t HeldBytes(int aFd);
  // For an output that is a terminal: a descriptor of its own on it that
  // never blocks (a terminal wakes a blocked writer only once much of its
  // buffer is read, so a slow steady one looks stalled for long), and the
  // bytes to write at a time; -1 and 0 for any other output.
  static int TerminalWriteFd(int aFd, size_t& aStep);
  // Takes aFd (opened by name) as the output, behind what was flushed.
  void Adopt(int aFd);
  // Whether the file at aFd ends inside a line (a write of an earlier run
  // that was cut), for appending to it; false where that cannot be seen.
  bool EndsInsideLine(int aFd) const;

  // The output's state, shared with the writer (which may outlive this
  // object when the output never moves again).
  std::shared_ptr<TWriter> f_Writer;
  std::thread f_Thread;
  bool f_Own = false;  // as last handed over
  std::u16string f_Name;
  std::string f_Buf;
};

// The sound libraries keep what they allocate while they probe the devices
// (some of it in plugins they unload again); a leak checker is told to look
// away for the life of this object. Nothing outside a sanitizer build.
class TKyvLibraryLeaksIgnored {
 public:
  TKyvLibraryLeaksIgnored();
  ~TKyvLibraryLeaksIgnored();
  TKyvLibraryLeaksIgnored(const TKyvLibraryLeaksIgnored&) = delete;
  TKyvLibraryLeaksIgnored& operator=(const TKyvLibraryLeaksIgnored&) = delete;
};

// The system in the banner of a run: "Linux-amd64", "Win32".
const char16_t* KyvBannerSystemName();

// The message of an exception as text.
std::u16string ExceptionText(const std::exception& aError);

// Text from other users and from the server goes into log lines with its
// control characters escaped, so that it can neither forge nor erase a line
// nor drive the terminal that shows the log: each as "\x" and four
// upper-case hex digits.
std::u16string EscapeForeign(const std::u16string& aText);

// The skipped-playback part of the "Skipped play audio: " line: the 40 ms
// blocks dropped at the play limit and on overflow; empty when none were.
std::u16string SkippedPlayAudioText(const TKyvAudioPASkippedBlocksInfo& aInfo);

// The widest meter bar of the audiolevel command: more than a console shows
// would only flood the output (a width is taken as given up to this).
inline constexpr int32_t cAudioLevelMaxWidth = 500;

// Width and meter mode of the audiolevel command's value; the width is
// clamped to cAudioLevelMaxWidth.
void ParseAudioLevelValue(const std::u16string& aValue, int32_t& aWidth, int32_t& aMeterMode);

class TKyvRun {
 public:
  using TRunEventOnAudioDead = std::function<void()>;

  // The full front end: the audio runtime unless mf_NO_AUDIO, the manager
  // unless mf_NO_MANAGER. Raises what the engine's start raises.
  // aCaptureLevels: the engine's capture-level event is bound (checkinput
  // and audiolevel); it is bound before the engine's threads run, and
  // reaches whichever step the command sets.
  TKyvRun(int32_t aKyvFlags, TKyvSetupData* pCfg, const std::u16string& aConfigFileName, TKyvTextOut* pOut,
          bool aDebugMode, bool aCaptureLevels = false);
  // Without audio runtime and manager.
  static std::unique_ptr<TKyvRun> CreateLight(TKyvSetupData* pCfg, TKyvTextOut* pOut);
  ~TKyvRun();
  TKyvRun(const TKyvRun&) = delete;
  TKyvRun& operator=(const TKyvRun&) = delete;

  void StartKyv();
  void ToRun();
  // Signal thread: stores the cause and stops the manager.
  void SignalToAbort(const std::u16string& aCause);
  void SignalToReopenLog();

  // The stamped lines of the log; each escapes its text with EscapeForeign.
  void WLog(const std::u16string& aInfo);
  void WLogText(const std::u16string& aInfo);
  void WLogFlush();
  void WriteLine(const std::u16string& aText);
  void WriteLineUtf8(const std::u16string& aText);
  void WriteStampedText(const std::u16string& aStamp, const std::u16string& aText);
  void WriteLogError(const std::u16string& aText) { WLog(u"ERROR: " + aText); }
  void ReopenLog();

  void WriteDynamicPasswordInfo(const std::u16string& aEMail, const std::u16string& aServer,
                                const std::u16string& aDynamicPassword);
  // The stored dynamic passwords of the e-mail (FindDynamicPassword). Raises
  // when the store cannot be read; a failed write of its time stamps is
  // logged once, and the stamps wait for the next save of a password.
  void FindStoredDynamicPasswords(const std::u16string& aEMail, const std::u16string& aServer,
                                  std::u16string& aPassword, std::u16string& aNewestPassword);
  void WriteBackupServerInfo(const std::u16string& aMainServerAddress, const std::u16string& aBackupServerAddress,
                             int32_t aBackupServerPort, int32_t aMainServerPort);

  bool CheckAndPrintConfig();
  void ShowInterfaceStatus();
  void BindManagerEvents(TKyvManager& aKyv);

  // ---- one-shot commands
  void ShowCommands(bool aDaemon);
  void ShowInterfaces();
  // False when an output line could not be switched off.
  bool DownRadio();
  void ShowAudioDevices();
  void ShowAudioDevicesConfig();
  void CheckInput(const std::u16string& aValue);
  void RunGetStaticPassword();
  void RunGetDynamicPassword();
  void CheckSampleRate(const std::u16string& aInName, const std::u16string& aOutName);
  void CheckAudioLevel(int32_t aWidth, int32_t aMeterMode);

  int32_t HaltCode() const { return f_HaltCode; }
  // The line of the check that kept the run from starting; empty when the
  // run started or ended otherwise.
  const std::u16string& StartError() const { return f_StartError; }
  TKyvManager* Kyv() const { return f_Kyv.get(); }

  bool f_HasBackupServer = false;
  std::u16string f_BackupAddress;
  int32_t f_BackupPort = 0;
  std::u16string vCfgFileName, vExeFileName, vRunCommand;
  int64_t vPid = 0;
  TRunEventOnAudioDead OnAudioDetectedDead;
  // The run has passed its start checks and works (main thread).
  std::function<void()> OnStarted;
  // The calls under the checkinput command's serial port; null means the
  // system's.
  TSerialCalls* SerialCalls = nullptr;

 private:
  TKyvRun(TKyvSetupData* pCfg, TKyvTextOut* pOut, bool aDebugMode);
  std::u16string Stamp() const;
  void WaitForManager();
  void StopManagerByHandler();
  void LogFatalOrAbort();
  void EndManagerRequest();
  void RunAudioDeadScript();
  void AddSignalStatus(TKyvSignaler& aS, TKyvIfcSignalType aSignal, const char16_t* aName);
  void HandleMessages();
  void HandleClients();
  void HandleRxStart(const TKyvClientRec& aRec);
  void WriteAccountLines(const std::u16string& aHead, const std::u16string& aServerLine);
  void WriteSignalLine(const std::u16string& aName, const TKyvSignalInfo& aInfo);
  TKyvProtocol* Proto() const;
  // The backup server announced in the login is saved by a thread of its
  // own: the login's steps never wait on the file or its lock. The last
  // announcement wins; EndBackupSaver saves what is pending and joins.
  void PostBackupServer(const std::u16string& aMain, const std::u16string& aBackup, int32_t aMainPort,
                        int32_t aBackupPort);
  void SaveBackupServer(const std::u16string& aMain, const std::u16string& aBackup, int32_t aMainPort,
                        int32_t aBackupPort);
  void BackupSaverLoop();
  void EndBackupSaver();

  struct TBackupServerRecord {
    std::u16string Main, Backup;
    int32_t MainPort = 0, BackupPort = 0;
  };
  TTzqMutex f_BackupSaveLock;
  std::condition_variable f_BackupSaveCond;
  TBackupServerRecord f_BackupSaveRecord GUARDED_BY(f_BackupSaveLock);
  bool f_BackupSavePending GUARDED_BY(f_BackupSaveLock) = false;
  bool f_BackupSaveEnd GUARDED_BY(f_BackupSaveLock) = false;
  std::thread f_BackupSaver GUARDED_BY(f_BackupSaveLock);
  std::atomic<bool> f_BackupSaverDone{false};

  TKyvTextOut* p_Out;
  std::unique_ptr<TKyvAudioRT> f_AudioRT;
  std::unique_ptr<TKyvManager> f_Kyv;
  // The audio engine's thread was abandoned in the library (raised while
  // the manager is freed): the runtime is kept.
  std::atomic<bool> f_AudioDead{false};
  std::unique_ptr<TKyvServer> f_Server;
  TKyvSetupData* p_Cfg;
  TKyvConfigLinker f_CfgLinker;
  TKyvStartupParameters f_Startup;
  bool f_DebugMode;
  mutable TTzqMutex f_AbortLock;
  std::u16string f_AbortCause GUARDED_BY(f_AbortLock);
  bool f_ManagerErrorDoesStop = false;
  // The store's time stamps could not be written back: they go with the next
  // saved password, and reads leave the store alone until then (a program
  // holding it would make every login wait for it). Main thread only.
  bool f_DynPassStampsUnsaved = false;
  int32_t f_HaltCode = -1;
  std::u16string f_StartError;
  int32_t f_LevelWidth = 66;
  bool f_CaptureLevels = false;
  std::function<void()> f_CaptureLevelStep;  // main thread only
  // The sender of each automatic reply and when it went out: one reply per
  // sender and interval, so that two stations answering each other
  // automatically cannot keep a loop going.
  std::map<std::u16string, TTzqTick32> f_AutoReplied;
};
