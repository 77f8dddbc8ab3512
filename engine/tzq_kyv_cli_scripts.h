// The manager's event scripts: the reception and transmission hooks, the
// script for a refused static password, and the sound scripts that name
// files to follow the connect sound, the hour announcement and the informer
// (run through the executor thread). The manager calls these from its own
// thread; none of them waits for a script.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "connection/tzq_kyv_client_lists.h"
#include "connection/tzq_kyv_logininfo.h"
#include "engine/tzq_kyv_executor.h"

// What a script start leaves for the log. The manager posts Text through
// PostErrorInfo (which adds "ERROR: ") when Error is set, else through
// PostInfo when [System] LogExec is on; nothing when Ran is false.
struct TKyvScriptReport {
  bool Ran = false;
  bool Error = false;
  int32_t Result = 0;  // ExecScript's answer
  std::u16string CommandLine;
  std::u16string Text;
};

using TKyvPostText = std::function<void(const std::u16string& aText)>;
void PostScriptReport(const TKyvScriptReport& aReport, bool aLogExec, const TKyvPostText& aPostErrorInfo,
                      const TKyvPostText& aPostInfo);

// ---- Reception and transmission hooks ------------------------------------

enum TKyvHookEvent : uint8_t { khe_RxStart, khe_RxStop, khe_TxStart, khe_TxStop };
std::u16string HookEventWord(TKyvHookEvent aEvent);  // "RXSTART" ...

// The station a hook tells about: the talker of a reception, or this
// client itself for a transmission.
struct TKyvHookStation {
  std::u16string CallsignOpname;
  std::u16string CityCityPart;
  std::u16string Country;
  std::u16string BandChannel;
  std::u16string Description;
  std::u16string ClientID;
};
TKyvHookStation HookStationOfTalker(const TKyvClientRec& aTalker);
// The own texts as the login sends them; aFactClientIDU is the ID the server gave.
TKyvHookStation HookStationOfOwn(const TKyvLoginInfo& aLogin, const std::u16string& aFactClientIDU);

// Starts [Server] RxTxHookScript with the event word, the configuration
// file name, the process ID and the station's details. An empty script runs
// nothing (Ran false); nor does any on a system that starts no scripts
// (KyvSystemStartsScripts): it has no hooks.
TKyvScriptReport RunHookScript(const std::u16string& aScript, TKyvHookEvent aEvent,
                               const std::u16string& aConfigFileName, const TKyvHookStation& aStation);
// The manager's two hooks: RXSTART/RXSTOP with the talker record,
// TXSTART/TXSTOP with the own station.
TKyvScriptReport RunRxHookScript(const std::u16string& aScript, bool aStart,
                                 const std::u16string& aConfigFileName, const TKyvClientRec& aTalker);
TKyvScriptReport RunTxHookScript(const std::u16string& aScript, bool aStart,
                                 const std::u16string& aConfigFileName, const TKyvLoginInfo& aLogin,
                                 const std::u16string& aFactClientIDU);

// ---- Refused static password ------------------------------------------------

// Starts [Server] InvalidStaticPasswordScript with "C", the system manager
// address and port, the account's e-mail, the server address and port the
// login went to, the configuration file name and the process ID. Nothing
// (Ran false) on a system that starts no scripts.
TKyvScriptReport RunInvalidStaticPasswordScript(const std::u16string& aScript,
                                                const std::u16string& aManagerAddress, int32_t aManagerPort,
                                                const std::u16string& aEMail,
                                                const std::u16string& aServerAddress, int32_t aServerPort,
                                                const std::u16string& aConfigFileName);

// ---- Sound scripts through the executor ---------------------------------------

enum TKyvSoundScriptKind : uint8_t { kssk_Connect, kssk_Hours, kssk_Informer };
constexpr int KyvSoundScriptKindCount = 3;
std::u16string SoundScriptKindWord(TKyvSoundScriptKind aKind);  // "CONNECT" ...

// One kind's settings: [Sounds] ConnectSoundExt..., [Hours] Ext..., [Informer] Ext....
struct TKyvSoundScriptSettings {
  bool Enabled = false;
  std::u16string Script;
  std::u16string Dir;      // where the named files lie
  std::u16string TempDir;  // the exchange files (not used for CONNECT)
};

struct TKyvSoundScriptsConfig {
  std::u16string ExeDir;         // the program directory
  std::u16string SystemTempDir;  // [System] TempDir
  std::u16string SoundsDir;      // [Sounds] SoundsDir, the connect files' fallback
  std::array<TKyvSoundScriptSettings, KyvSoundScriptKindCount> Kinds;
};

// The manager's side of the executor. The executor's OnOutput is bound to
// MarkOutputReady (it wakes nothing); the manager starts a kind's script
// where the ordinary sound starts and, once that sound has played out,
// takes the named files when they are ready or discards them.
class TKyvSoundScripts {
 public:
  TKyvSoundScripts(TKyvExecutorProcess& aExecutor, TKyvSoundScriptsConfig aConfig);
  // Without an executor, for a system that starts no scripts: every kind
  // is off, whatever the configuration says.
  explicit TKyvSoundScripts(TKyvSoundScriptsConfig aConfig);

  // Hours and informer: the ready flag is cleared and, when the kind's
  // script is enabled, the executor gets the command (aExtra: the hour
  // file's base name for HOURS). Connect: only when enabled and a script is
  // set. Returns the text to post through PostErrorInfo, or empty.
  std::u16string Start(TKyvSoundScriptKind aKind, const std::u16string& aExtra = std::u16string());

  void MarkOutputReady() { f_Ready.store(true); }
  bool OutputReady() const { return f_Ready.load(); }
  bool Enabled(TKyvSoundScriptKind aKind) const { return f_Config.Kinds[aKind].Enabled; }

  // Every output line as a full file name in the kind's sound directory, in
  // order (".wav" added unless the line ends in it in any case).
  std::vector<std::u16string> TakeSoundFiles(TKyvSoundScriptKind aKind);
  void Discard() {
    if (f_Executor != nullptr) f_Executor->DiscardOutput();
  }

  std::u16string SoundDirectory(TKyvSoundScriptKind aKind) const;
  std::u16string TempDirectory(TKyvSoundScriptKind aKind) const;

 private:
  TKyvExecutorProcess* const f_Executor;
  const TKyvSoundScriptsConfig f_Config;
  std::atomic<bool> f_Ready{false};
  // An enabled kind without a script is reported once, not at every hour.
  std::array<bool, KyvSoundScriptKindCount> f_NoScriptReported{};
};

// A line of a sound script's output as a file name in aDir.
std::u16string SoundScriptLineToFile(const std::u16string& aLine, const std::u16string& aDir);
