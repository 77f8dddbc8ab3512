/*
 * Builds and starts the manager's external scripts and words their outcome for the log. The hook
 * and refused-password runners each build an argument vector and a matching quoted command line,
 * and StartReported passes both to ExecScript and records the result and errno in a
 * TKyvScriptReport. PostScriptReport then sends that report to the error or info poster.
 * TKyvSoundScripts holds the executor pointer, its own configuration and a ready flag: Start
 * clears the flag and gives the executor a kind's command, MarkOutputReady sets it from the
 * executor's output callback, and TakeSoundFiles drains the output lines into full sound file
 * names.
 */
#include "engine/tzq_kyv_cli_scripts.h"

#include <unistd.h>

#include <cerrno>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_script_exec.h"
#include "foundation/tzq_types.h"

namespace {

// Decimal text through std::to_string, then widened from ASCII: 5000 gives "5000" and -1 gives
// "-1".
std::u16string Dec(long long aValue) { return AsciiToText(std::to_string(aValue).c_str()); }

std::u16string ProcessIdText() { return Dec(::getpid()); }

// Starts the script and words the outcome: aPrefix + the command line, or
// aPrefix + the execute error text for the result and the command line.
TKyvScriptReport StartReported(const std::u16string& aPrefix, const std::u16string& aScript,
                               const std::vector<std::u16string>& aArgs, const std::u16string& aLine) {
  // Ran is set before the start, so a start that fails still yields a report, which is then posted
  // as an error.
  TKyvScriptReport r;
  r.Ran = true;
  r.CommandLine = aLine;
  r.Result = ExecScript(aScript, aArgs);
  // The reason is the system's error number, which ExecScript leaves in errno.
  const int code = errno;
  // Any nonzero result counts as a failure; the command line then goes into the error text instead
  // of standing alone.
  r.Error = r.Result != 0;
  if (r.Error)
    r.Text = aPrefix + FormatExecuteErrorText(code, FromSystemTextHook(ToSystemTextHook(aLine)));
  else
    r.Text = aPrefix + aLine;
  return r;
}

}  // namespace

// Failures are posted whatever aLogExec says, while successes are posted only when aLogExec is on.
// An empty poster drops its line.
void PostScriptReport(const TKyvScriptReport& aReport, bool aLogExec, const TKyvPostText& aPostErrorInfo,
                      const TKyvPostText& aPostInfo) {
  if (!aReport.Ran) return;
  if (aReport.Error) {
    if (aPostErrorInfo) aPostErrorInfo(aReport.Text);
  } else if (aLogExec && aPostInfo) {
    aPostInfo(aReport.Text);
  }
}

// ---- Hooks ---------------------------------------------------------------------

std::u16string HookEventWord(TKyvHookEvent aEvent) {
  // A value outside the four cases yields an empty word.
  switch (aEvent) {
    case khe_RxStart:
      return u"RXSTART";
    case khe_RxStop:
      return u"RXSTOP";
    case khe_TxStart:
      return u"TXSTART";
    case khe_TxStop:
      return u"TXSTOP";
  }
  return std::u16string();
}

// Copies the talker's display fields one to one; the ID is taken from cr_ClientIDU.
TKyvHookStation HookStationOfTalker(const TKyvClientRec& aTalker) {
  TKyvHookStation s;
  s.CallsignOpname = aTalker.CallsignOpname;
  s.CityCityPart = aTalker.CityCityPart;
  s.Country = aTalker.Country;
  s.BandChannel = aTalker.BandChannel;
  s.Description = aTalker.Description;
  s.ClientID = aTalker.cr_ClientIDU;
  return s;
}

TKyvHookStation HookStationOfOwn(const TKyvLoginInfo& aLogin, const std::u16string& aFactClientIDU) {
  TKyvHookStation s;
  s.CallsignOpname = aLogin.li_CallsignOpname();
  s.CityCityPart = aLogin.CityCityPart();
  s.Country = aLogin.Country();
  s.BandChannel = aLogin.BandChannel();
  s.Description = aLogin.Description();
  s.ClientID = aFactClientIDU;
  return s;
}

// Scripts read their arguments by position: the event word, the configuration file, the process
// ID, then the station's six fields in this fixed order.
TKyvScriptReport RunHookScript(const std::u16string& aScript, TKyvHookEvent aEvent,
                               const std::u16string& aConfigFileName, const TKyvHookStation& aStation) {
  if (aScript.empty() || !KyvSystemStartsScripts) return TKyvScriptReport();
  const std::u16string word = HookEventWord(aEvent);
  const std::u16string pid = ProcessIdText();
  const std::vector<std::u16string> args{word,
                                         aConfigFileName,
                                         pid,
                                         aStation.CallsignOpname,
                                         aStation.CityCityPart,
                                         aStation.Country,
                                         aStation.BandChannel,
                                         aStation.Description,
                                         aStation.ClientID};
  // The script, the configuration name and each station field are quoted. The event word and the
  // PID are written bare, since they are a fixed upper-case word and digits.
  std::u16string line = QuoteExecArg(aScript) + u" " + word + u" " + QuoteExecArg(aConfigFileName) + u" " + pid;
  // The loop starts at index 3 because the word, the configuration name and the PID are already on
  // the line, so the line's tokens match args one for one.
  for (size_t i = 3; i < args.size(); ++i) line += u" " + QuoteExecArg(args[i]);
  return StartReported(u"RXTX hook exec: ", aScript, args, line);
}

TKyvScriptReport RunRxHookScript(const std::u16string& aScript, bool aStart,
                                 const std::u16string& aConfigFileName, const TKyvClientRec& aTalker) {
  // aStart picks RXSTART, and otherwise RXSTOP; the talker record becomes the station.
  return RunHookScript(aScript, aStart ? khe_RxStart : khe_RxStop, aConfigFileName, HookStationOfTalker(aTalker));
}

TKyvScriptReport RunTxHookScript(const std::u16string& aScript, bool aStart,
                                 const std::u16string& aConfigFileName, const TKyvLoginInfo& aLogin,
                                 const std::u16string& aFactClientIDU) {
  // Returning early here means HookStationOfOwn never reads the login when no TX hook is set.
  if (aScript.empty()) return TKyvScriptReport();
  return RunHookScript(aScript, aStart ? khe_TxStart : khe_TxStop, aConfigFileName,
                       HookStationOfOwn(aLogin, aFactClientIDU));
}

// ---- Refused static password ------------------------------------------------

TKyvScriptReport RunInvalidStaticPasswordScript(const std::u16string& aScript,
                                                const std::u16string& aManagerAddress, int32_t aManagerPort,
                                                const std::u16string& aEMail,
                                                const std::u16string& aServerAddress, int32_t aServerPort,
                                                const std::u16string& aConfigFileName) {
  // The ports go as bare decimal text, both in args and on the line. Only the address, the e-mail
  // and the file names are quoted.
  if (aScript.empty() || !KyvSystemStartsScripts) return TKyvScriptReport();
  const std::u16string managerPort = Dec(aManagerPort);
  const std::u16string serverPort = Dec(aServerPort);
  const std::u16string pid = ProcessIdText();
  const std::vector<std::u16string> args{u"C",          aManagerAddress,  managerPort, aEMail,
                                         aServerAddress, serverPort,      aConfigFileName, pid};
  const std::u16string line = QuoteExecArg(aScript) + u" C " + QuoteExecArg(aManagerAddress) + u" " +
                              managerPort + u" " + QuoteExecArg(aEMail) + u" " + QuoteExecArg(aServerAddress) +
                              u" " + serverPort + u" " + QuoteExecArg(aConfigFileName) + u" " + pid;
  return StartReported(u"Invalid password exec: ", aScript, args, line);
}

// ---- Sound scripts --------------------------------------------------------------

std::u16string SoundScriptKindWord(TKyvSoundScriptKind aKind) {
  // Maps each kind to its KyvExecKind constant. Any other value yields an empty word.
  switch (aKind) {
    case kssk_Connect:
      return KyvExecKindConnect;
    case kssk_Hours:
      return KyvExecKindHours;
    case kssk_Informer:
      return KyvExecKindInformer;
  }
  return std::u16string();
}

std::u16string SoundScriptLineToFile(const std::u16string& aLine, const std::u16string& aDir) {
  std::u16string name = aLine;
  // The check ignores case, so "ding" becomes "<dir>/ding.wav" and "Ding.WAV" is kept as it is. A
  // line shorter than four characters always gets ".wav".
  const bool hasWav = name.size() >= 4 && AsciiUpperCaseW(name.substr(name.size() - 4)) == u".WAV";
  if (!hasWav) name += u".wav";
  return IncludePathDelim(aDir) + name;
}

// Only the executor's address is kept, so the executor must outlive this object.
TKyvSoundScripts::TKyvSoundScripts(TKyvExecutorProcess& aExecutor, TKyvSoundScriptsConfig aConfig)
    : f_Executor(&aExecutor), f_Config(std::move(aConfig)) {}

namespace {
// Works on its own copy of the configuration, so the caller's settings stay as they were.
TKyvSoundScriptsConfig EveryKindOff(TKyvSoundScriptsConfig aConfig) {
  for (TKyvSoundScriptSettings& k : aConfig.Kinds) k.Enabled = false;
  return aConfig;
}
}  // namespace

// With f_Executor null, Start clears the ready flag and returns empty, TakeSoundFiles returns
// nothing and Discard does nothing.
TKyvSoundScripts::TKyvSoundScripts(TKyvSoundScriptsConfig aConfig)
    : f_Executor(nullptr), f_Config(EveryKindOff(std::move(aConfig))) {}

std::u16string TKyvSoundScripts::SoundDirectory(TKyvSoundScriptKind aKind) const {
  // A kind's own Dir wins. Otherwise connect falls back to [Sounds] SoundsDir and then "sounds",
  // hours to "hours" and informer to "informer", all resolved against ExeDir.
  std::u16string dir = f_Config.Kinds[aKind].Dir;
  if (dir.empty()) {
    switch (aKind) {
      case kssk_Connect:
        dir = f_Config.SoundsDir.empty() ? u"sounds" : f_Config.SoundsDir;
        break;
      case kssk_Hours:
        dir = u"hours";
        break;
      case kssk_Informer:
        dir = u"informer";
        break;
    }
  }
  return MakeFullPath(dir, f_Config.ExeDir);
}

std::u16string TKyvSoundScripts::TempDirectory(TKyvSoundScriptKind aKind) const {
  // Order of choice: the kind's own TempDir (never for connect), then [System] TempDir against
  // ExeDir, then the system temp directory, then ExeDir itself.
  if (aKind != kssk_Connect && !f_Config.Kinds[aKind].TempDir.empty())
    return MakeFullPath(f_Config.Kinds[aKind].TempDir, f_Config.ExeDir);
  if (!f_Config.SystemTempDir.empty()) return MakeFullPath(f_Config.SystemTempDir, f_Config.ExeDir);
  const std::u16string system = GetTempDirectory();
  return system.empty() ? f_Config.ExeDir : system;
}

std::u16string TKyvSoundScripts::Start(TKyvSoundScriptKind aKind, const std::u16string& aExtra) {
  const TKyvSoundScriptSettings& s = f_Config.Kinds[aKind];
  // Connect leaves the ready flag alone when it is disabled or has no script. Hours and informer
  // clear it even when disabled, so OutputReady cannot report output left from an earlier run.
  if (aKind == kssk_Connect) {
    if (!s.Enabled || s.Script.empty()) return std::u16string();
    f_Ready.store(false);
  } else {
    f_Ready.store(false);
    if (!s.Enabled) return std::u16string();
  }
  if (f_Executor == nullptr) return std::u16string();
  const std::u16string prefix = SoundScriptKindWord(aKind) + u" EXEC: ";
  // Only hours or informer reach this point with an empty script, because connect returned above.
  // The notice is sent once per kind for this object's life.
  if (s.Script.empty()) {
    if (f_NoScriptReported[aKind]) return std::u16string();
    f_NoScriptReported[aKind] = true;
    return prefix + u"no script is set";
  }
  // An Exception from the executor becomes error text instead of leaving the manager thread. Only
  // hours gets aExtra; the other kinds get an empty extra argument.
  try {
    f_Executor->SetTempDir(TempDirectory(aKind));
    f_Executor->SetCommand(s.Script, SoundScriptKindWord(aKind), aKind == kssk_Hours ? aExtra : std::u16string());
  } catch (const Exception& e) {
    return prefix + e.Message();
  }
  return std::u16string();
}

// Reads output lines until GetOutputLine returns false, keeping their order. The directory is
// worked out once for all of them.
std::vector<std::u16string> TKyvSoundScripts::TakeSoundFiles(TKyvSoundScriptKind aKind) {
  std::vector<std::u16string> files;
  if (f_Executor == nullptr) return files;
  const std::u16string dir = SoundDirectory(aKind);
  std::u16string line;
  while (f_Executor->GetOutputLine(line)) files.push_back(SoundScriptLineToFile(line, dir));
  return files;
}
