// The program: reads the command word, loads and checks the configuration,
// prepares the output, builds the console front end and runs the command.
// Where the system has one (POSIX), the client can also run as a daemon with
// a PID file, controlled by the stop, reopenlog, pidfilename and
// deletepidfile commands. What differs between the systems (stop requests,
// the daemon, the process's own facts) is in tzq_kyv_cli_program_os.h.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "audio/tzq_stderr.h"
#include "common/tzq_kyv_types.h"
#include "connection/tzq_kyv_snps.h"
#include "console/tzq_kyv_cli_cmds.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "console/tzq_kyv_cli_program_os.h"
#include "console/tzq_kyv_cli_run.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_checksums.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_types.h"

namespace {

// ---- program state

TFoundCommand g_Cmd;
std::u16string g_Arg1, g_Arg2, g_Arg3, g_Arg4;
std::u16string g_ConfigFileName, g_ExeFileName, g_ExeDir, g_StartDir;
TKyvSetupData g_Setup;
int32_t g_EngineFlags = 0;
bool g_Light = false, g_ReadConfig = false, g_LogToFile = false, g_DebugMode = false;
bool g_HasBackup = false;
std::u16string g_BackupAddress;
int32_t g_BackupPort = 0;
std::u16string g_LogFileName, g_PidFileName;
int32_t g_LevelWidth = 66, g_MeterMode = 0;
int g_ArgCount = 0;

std::atomic<bool> g_StopBySignal{false};
std::atomic<bool> g_AudioDead{false};

// The run object, as the thread that takes the system's stop requests sees it.
TTzqMutex g_RunLock;
TKyvRun* g_Run GUARDED_BY(g_RunLock) = nullptr;
// The cause of a stop signal that came while the engine was being built: the
// engine stops as soon as it exists, so that a stop during a slow start-up
// is not lost.
std::u16string g_PendingStop GUARDED_BY(g_RunLock);

[[noreturn]] void ExitConfigError(const std::u16string& aText) {
  ProgramWriteLine(stderr, u"ERROR: Config: " + aText);
  ProgramEnd(2);
}

[[noreturn]] void ExitError(const std::u16string& aText) {
  ProgramWriteLine(stderr, u"ERROR: " + aText);
  ProgramEnd(3);
}

// The commands whose result is what they print: output that could not be
// written fails them. (down, register and dynpass report on work done
// elsewhere; the run's log must not stop the gateway.)
bool ResultIsOutput(TRunnerCommand aCommand) {
  switch (aCommand) {
    case rrc_HELP:
    case rrc_RADIO:
    case rrc_AUDIO:
    case rrc_AUDIOCFG:
    case rrc_CHKRATE:
    case rrc_CHKRATECFG:
    case rrc_CHKINPUT:
    case rrc_AUDIOLVL:
    case rrc_LOGFILENAME:
    case rrc_PIDFILENAME: return true;
    default: return false;
  }
}

const char16_t* const cStdOutName = u"standard output";

// ---- the old single-entry backup-server file

bool ReadOldBackupServerFile(const TKyvSetupData& aSetup, const std::u16string& aName, std::u16string& aAddress,
                             int32_t& aPort) {
  if (aName.empty()) return false;
  const std::u16string file = DataFileName(aName, aSetup.System);
  if (!FileExists(file)) return false;
  TTextFile f;
  if (AssignResetOwnTextCode(f, file, ofOwnData) != 0) return false;
  std::string lines[3];
  int count = 0;
  while (count < 3 && !EofText(f)) {
    if (ReadTextLineCode(f, lines[count]) != 0) return false;
    lines[count] = TrimAnsi(lines[count]);
    ++count;
  }
  CloseTextCode(f);
  if (count < 3 || lines[0].empty()) return false;
  const TKyvServerParametersWork& w = aSetup.Server.Work;
  if (lines[0] != UnicodeToUtf8(FormatServerHostPort(w.spw_ServerAddress, w.ServerPort))) return false;
  int32_t port = 0;
  if (!ParsePortAnsi(lines[2], port)) return false;
  aAddress = Utf8BufToUnicode(lines[1].data(), static_cast<int>(lines[1].size()));
  aPort = port;
  return true;
}

void DeleteOldBackupServerFile(const TKyvSetupData& aSetup, const std::u16string& aName) {
  if (aName.empty()) return;
  DeleteFileCode(DataFileName(aName, aSetup.System));
}

// ---- parsing

// Where the system has no daemon, its commands are unknown words.
bool IsDaemonCommand(TRunnerCommand aCommand) {
  return aCommand == rrc_DAEMON || aCommand == rrc_PIDFILENAME || aCommand == rrc_STOP ||
         aCommand == rrc_DELETEPIDFILE || aCommand == rrc_REOPENLOG;
}

void CheckConfiguration(uint32_t aFlags) {
  const TKyvAccount& a = g_Setup.Auth;
  if (aFlags & rcf_CHECK_AUTH) {
    if (a.acc_Callsign.empty() && a.OperatorName.empty()) ExitConfigError(u"[Auth]: Callsign and operator name are empty");
    if (a.PasswordStatic.empty()) ExitConfigError(u"[Auth]: Password is empty");
    if (a.City.empty() && a.CityPart.empty()) ExitConfigError(u"[Auth]: City and city part are empty");
    if (a.Country.empty()) ExitConfigError(u"[Auth]: Country is empty");
    if (a.EMailAddress.empty()) ExitConfigError(u"[Auth]: EMail is empty");
    if (a.ClientType == clt_GATEWAY && a.BandChannel.empty())
      ExitConfigError(u"[Auth]: BandChannel is empty for GATEWAY mode");
  }
  const TKyvServerParameters& s = g_Setup.Server;
  if ((aFlags & rcf_SKIP_SERVER) == 0) {
    if (s.Work.spw_ServerAddress.empty()) ExitConfigError(u"[Server]: KYV server address is not defined");
    if (s.Work.ServerPort <= 0) ExitConfigError(u"[Server]: KYV server port is not defined");
    if (s.Conn.BackupServerMode == bsm_FORCED) {
      if (s.Conn.ForcedBackupServerAddress.empty())
        ExitConfigError(u"[Server]: Forced backup server address is not defined");
      if (s.Conn.ForcedBackupServerPort <= 0) ExitConfigError(u"[Server]: Forced backup server port is not defined");
    }
  }
  const TSection_Manager& m = g_Setup.Manager;
  if ((aFlags & rcf_SKIP_MANAGER) == 0 && ((aFlags & rcf_NEED_MANAGER) != 0 || m.DynPassMode != dpm_NO)) {
    if (m.mng_ManagerAddress.empty()) ExitConfigError(u"[Manager]: KYV system manager address is not defined");
    if (m.ManagerPort <= 0) ExitConfigError(u"[Manager]: KYV system manager port is not defined");
  }
  const TKyvInternetParameters& i = g_Setup.Internet;
  if ((aFlags & rcf_SKIP_INTERNET) == 0 &&
      (i.int_ProxyType == KYV_PROXY_TYPE_HTTP || i.int_ProxyType == KYV_PROXY_TYPE_SOCKS4 ||
       i.int_ProxyType == KYV_PROXY_TYPE_SOCKS5) &&
      (i.int_ProxyAddress.empty() || i.ProxyPort <= 0))
    ExitConfigError(u"[Internet]: Proxy server address is not defined");
}

void ParseCommandLine(const std::vector<std::u16string>& aArgs) {
  g_ArgCount = static_cast<int>(aArgs.size());
  auto arg = [&](size_t i) { return i < aArgs.size() ? aArgs[i] : std::u16string(); };
  g_Arg1 = TrimUnicode(arg(0));
  g_Arg2 = arg(1);
  g_Arg3 = arg(2);
  g_Arg4 = arg(3);
  if (!FindCommand(g_Arg1, g_Arg2, g_Arg3, g_Cmd) || (!cProgramHasDaemon && IsDaemonCommand(g_Cmd.Command))) {
    ProgramWriteLine(stdout, u"ERROR: Unknown command: " + g_Arg1);
    g_Cmd.Command = rrc_HELP;
    g_Cmd.Flags = rcf_LIGHT;
  }
  if (g_Cmd.Command == rrc_SERVERID) {
    g_Cmd.Command = rrc_HELP;
    g_Cmd.Flags = rcf_LIGHT;
    if (g_ArgCount >= 2 && !TrimUnicode(g_Arg2).empty()) {
      const std::string id = CalcServerId(UnicodeToSystemAnsi(g_Arg2));
      if (const int rc = ProgramWriteLine(stdout, AsciiToText(id.c_str()))) RaiseWriteError(rc, cStdOutName);
      ProgramEnd(0);
    }
  }
  const uint32_t f = g_Cmd.Flags;
  g_Light = (f & rcf_LIGHT) != 0;
  g_ReadConfig = (f & rcf_READ_CONFIG) != 0;
  if (f & rcf_CONFIG_ARG2) g_ConfigFileName = g_Arg2;
  if (f & rcf_CONFIG_ARG3) g_ConfigFileName = g_Arg3;
  if (f & rcf_CONFIG_ARG4) g_ConfigFileName = g_Arg4;
  g_LogToFile = (f & rcf_LOG_FILE) != 0;
  g_EngineFlags = EngineFlagsOf(f);
  g_ExeFileName = GetExeFileName();
  g_ExeDir = ExcludePathDelim(GetExeDir());
  g_StartDir = ProgramCurrentDir();
  if (g_StartDir.empty()) g_StartDir = g_ExeDir;
  if (g_ConfigFileName.empty()) g_ConfigFileName = IncludePathDelim(g_ExeDir) + cProgramDefaultConfigName;
  // A relative name lies beside the program, not in the current directory:
  // a daemon started by the system's init has "/" there.
  g_ConfigFileName = MakeFullPath(g_ConfigFileName, g_ExeDir);
  if (g_ReadConfig) {
    LoadSetupData(g_ConfigFileName, g_Setup, g_StartDir, g_ExeDir);
    if (!g_Setup.System.SystemCharsetName.empty()) SetConsoleCharsetName(g_Setup.System.SystemCharsetName);
    CheckConfiguration(f);
  }
  // From the first file written on, a stop request waits for the program
  // to take it in hand; reading the configuration, the system may end it.
  ProgramHoldStopRequests();
  if (g_ReadConfig) {
    if ((f & rcf_SKIP_WRITE_TEST) == 0) {
      try {
        ProbeWriteAccess(DataFileName(u"filename", g_Setup.System));
      } catch (const std::exception& e) {
        // Why, first: a link or folder on the way that another user could
        // have put there is no lack of rights to mend with chmod.
        ProgramWriteLine(stderr, u"ERROR: " + ExceptionText(e));
        ExitError(u"There are no rights to write into directory: " + DataDirectory(g_Setup.System));
      }
    }
    const TKyvServerParametersWork& w = g_Setup.Server.Work;
    // The known backup server only spares a lookup later: a file that
    // cannot be read stops no command.
    try {
      g_HasBackup =
          FindBackupServer(g_Setup.System, w.spw_ServerAddress, w.ServerPort, g_BackupAddress, g_BackupPort);
      if (!g_HasBackup &&
          ReadOldBackupServerFile(g_Setup, u"backupserver.dat", g_BackupAddress, g_BackupPort)) {
        g_HasBackup = true;
        StoreBackupServer(g_Setup.System, w.spw_ServerAddress, g_BackupAddress, w.ServerPort, g_BackupPort);
        DeleteOldBackupServerFile(g_Setup, u"backupserver.dat");
      }
    } catch (const std::exception&) {
      if (!g_HasBackup) g_BackupAddress.clear();
    }
    g_DebugMode = FileExists(IncludePathDelim(g_ExeDir) + u".debug");
  } else {
    SetAudioDefaults(g_Setup.Audio);
    g_Setup.System.ExeDir = g_ExeDir;
    g_Setup.System.StartDir = g_StartDir;
  }
  g_LogFileName = LogFileNameFromConfig(g_Setup.System);
  g_PidFileName = ProgramPidFileName(g_Setup.System);
  if (g_Cmd.Command == rrc_DAEMON) ProgramRefuseBesideDaemon(g_PidFileName);
  if (g_LogToFile) {
    // The folder's write access matters only when the log must be made: a
    // log file the process may append to passes as it is (a service user's
    // log in a system log folder it may not write), and so does an output
    // the process was given.
    if (!TKyvTextOut::NamesDescriptor(g_LogFileName)) {
      TBlockFile existing;
      existing.Name = g_LogFileName;
      const int found =
          OpenOwnFileCode(g_LogFileName, fmOpenWrite | ofAppend | ofOwnData | ofLogDevice, 0, existing.Fd);
      if (found == 0) CloseFileCode(existing);
      if (IsMissingFileCode(found)) ProbeWriteAccess(g_LogFileName);
    }
    TKyvTextOut probe(-1);
    const int rc = probe.OpenAppendOrCreate(g_LogFileName);
    if (rc != 0) RaiseOpenCreateError(rc, g_LogFileName);
  }
  if (g_Cmd.Command == rrc_CHKRATE) g_Setup.Audio.CaptDeviceName = g_Arg2;
  if (g_Cmd.Command == rrc_AUDIOLVL) {
    ParseAudioLevelValue(g_Cmd.Value, g_LevelWidth, g_MeterMode);
    g_Setup.Audio.MeterMode = g_MeterMode;
  }
}

// ---- stop requests of the system

void StopRequested(const std::u16string& aCause) {
  g_StopBySignal.store(true);
  // A save waiting for another program's lock gives up.
  RequestFileWaitsStop();
  TTzqLockGuard lock(g_RunLock);
  g_PendingStop = aCause;
  if (g_Run != nullptr) g_Run->SignalToAbort(g_PendingStop);
}

void ReopenLogRequested() {
  TTzqLockGuard lock(g_RunLock);
  if (g_Run != nullptr) g_Run->SignalToReopenLog();
}

// ---- one-shot steps of the main routine

void RunSetIni(const std::u16string& aSection, const std::vector<std::pair<std::u16string, std::u16string>>& aValues) {
  if (!FileExists(g_ConfigFileName)) {
    ProgramWriteLine(stderr, ConfigNotFoundText(g_ConfigFileName));
    ProgramEnd(2);
  }
  // Every value is judged before the first is written: a refused one
  // leaves the file as it was, the others not written either.
  try {
    for (const auto& kv : aValues) TIniFileUTF8::CheckKey(aSection, kv.first, kv.second);
  } catch (const Exception& e) {
    ExitError(ExceptionText(e) + u"; the file is left as it was");
  }
  TIniFileUTF8 ini(g_ConfigFileName, true);
  for (const auto& kv : aValues) ini.WriteString(aSection, kv.first, kv.second);
  ini.Save();
}

}  // namespace

int main(int argc, char** argv) {
  ProgramSettleStdHandles();
  try {
    ParseCommandLine(ProgramArguments(argc, argv));
  } catch (const std::exception& e) {
    // On the output; on the error output when the output itself failed.
    const std::u16string line = u"ERROR: " + ExceptionText(e);
    if (ProgramWriteLine(stdout, line) != 0) ProgramWriteLine(stderr, line);
    ProgramEnd(3);
  }
  const bool daemon = g_Cmd.Command == rrc_DAEMON;
  if (daemon) {
    try {
      ProgramStartDaemon(g_PidFileName);
    } catch (const std::exception& e) {
      ProgramWriteLine(stdout, u"ERROR: " + ExceptionText(e));
      ProgramReportReady(3, u"ERROR: " + ExceptionText(e));
      ProgramEnd(3);
    }
  }
  ProgramInstallStopHandler(daemon, StopRequested, ReopenLogRequested);

  TKyvTextOut out(1);
  FILE* errOut = stderr;
  if (g_LogToFile) {
    if (out.OpenAppendOrCreate(g_LogFileName) != 0) ProgramEnd(6);
    errOut = nullptr;
  }
  auto writeError = [&](const std::u16string& aText) {
    if (errOut != nullptr) {
      // After the lines before it, as long as the output takes them.
      out.Settle();
      ProgramWriteLine(errOut, aText);
    } else {
      out.WriteLine(UnicodeToConsole(aText));
      out.Flush();
    }
  };

  int haltCode = -1;
  int muted = -1;
  bool isRun = false;
  // The line that kept a daemon's run from starting, for its parent.
  std::u16string startError;
  bool failed = false;  // a one-shot command did not do its job, and said so
  std::unique_ptr<TKyvRun> run;
  try {
    const TRunnerCommand c = g_Cmd.Command;
    if (c == rrc_AUDIO || c == rrc_AUDIOCFG || c == rrc_CHKINPUT || c == rrc_CHKRATE || c == rrc_CHKRATECFG ||
        c == rrc_AUDIOLVL) {
      // The audio library reports every device it probes on standard error:
      // muted while it starts and while the listing commands probe, and
      // restored before any line of the program's own.
      muted = StdErrMute();
      run = std::make_unique<TKyvRun>(g_EngineFlags, &g_Setup, g_ConfigFileName, &out, g_DebugMode,
                                      c == rrc_CHKINPUT || c == rrc_AUDIOLVL);
      if (c == rrc_CHKINPUT || c == rrc_AUDIOLVL) {
        StdErrRestore(muted);
        muted = -1;
      }
    } else if (c != rrc_STOP && c != rrc_REOPENLOG && c != rrc_DELETEPIDFILE && c != rrc_PIDFILENAME &&
               c != rrc_SETAUTHPASS && c != rrc_SETMANAGER) {
      run = g_Light ? TKyvRun::CreateLight(&g_Setup, &out)
                    : std::make_unique<TKyvRun>(g_EngineFlags, &g_Setup, g_ConfigFileName, &out, g_DebugMode);
    }
    if (run) {
      run->OnAudioDetectedDead = [] { g_AudioDead.store(true); };
      run->vCfgFileName = g_ConfigFileName;
      run->vExeFileName = g_ExeFileName;
      run->vRunCommand = g_Cmd.RunCommand;
      run->vPid = ProgramProcessId();
      TTzqLockGuard lock(g_RunLock);
      g_Run = run.get();
      if (!g_PendingStop.empty()) g_Run->SignalToAbort(g_PendingStop);
    }
    if (run && !g_Light) run->StartKyv();
    switch (c) {
      case rrc_HELP: run->ShowCommands(cProgramHasDaemon); break;
      case rrc_RADIO: run->ShowInterfaces(); break;
      case rrc_DOWN: failed = !run->DownRadio(); break;
      case rrc_AUDIO: run->ShowAudioDevices(); break;
      case rrc_AUDIOCFG: run->ShowAudioDevicesConfig(); break;
      case rrc_CHKINPUT: run->CheckInput(g_Cmd.Value); break;
      case rrc_REGISTER: run->RunGetStaticPassword(); break;
      case rrc_DYNPASS: run->RunGetDynamicPassword(); break;
      case rrc_CHKRATE: run->CheckSampleRate(g_Arg2, g_Arg2); break;
      case rrc_CHKRATECFG: run->CheckSampleRate(g_Setup.Audio.CaptDeviceName, g_Setup.Audio.PlayDeviceName); break;
      case rrc_AUDIOLVL: run->CheckAudioLevel(g_LevelWidth, g_MeterMode); break;
      case rrc_LOGFILENAME: run->WriteLine(g_LogFileName); break;
      case rrc_PIDFILENAME:
        if (const int rc = ProgramWriteLine(stdout, g_PidFileName)) RaiseWriteError(rc, cStdOutName);
        break;
      case rrc_STOP:
      case rrc_REOPENLOG:
      case rrc_DELETEPIDFILE: ProgramRunDaemonCommand(c, g_PidFileName, g_LogFileName);
      case rrc_SETAUTHPASS: RunSetIni(u"Auth", {{u"Password", g_Arg2}}); break;
      case rrc_SETMANAGER: RunSetIni(u"Manager", {{u"ManagerAddress", g_Arg2}, {u"ManagerPort", g_Arg3}}); break;
      default:
        isRun = true;
        run->f_HasBackupServer = g_HasBackup;
        if (g_HasBackup) {
          run->f_BackupAddress = g_BackupAddress;
          run->f_BackupPort = g_BackupPort;
        }
        // A daemon is reported running once its run has passed its own
        // start checks, not before.
        if (daemon) run->OnStarted = [] { ProgramReportReady(0); };
        run->ToRun();
        startError = run->StartError();
        out.Flush();
        break;
    }
    if (ResultIsOutput(c)) {
      out.Flush();
      RaiseWriteError(out.WriteError(), cStdOutName);
    }
  } catch (const std::exception& e) {
    StdErrRestore(muted);
    {
      TTzqLockGuard lock(g_RunLock);
      g_Run = nullptr;
    }
    writeError(u"Error: " + ExceptionText(e));
    run.reset();
    ProgramReleasePidFile();
    out.Close();
    ProgramReportReady(3, u"Error: " + ExceptionText(e));
    ProgramEnd(3);
  }
  out.Flush();
  StdErrRestore(muted);
  {
    TTzqLockGuard lock(g_RunLock);
    g_Run = nullptr;
  }
  if (run) {
    haltCode = run->HaltCode() < 0 ? 0 : run->HaltCode();
    run.reset();
  }
  ProgramReleasePidFile();
  out.Close();
  if (isRun) {
    if (g_AudioDead.load()) ProgramTerminateAtOnce(7);
    if (!g_StopBySignal.load()) {
      ProgramReportReady(7, startError);
      ProgramEnd(7);
    }
  }
  if (failed) ProgramEnd(3);
  if (haltCode >= 0) ProgramEnd(haltCode);
  ProgramEnd(0);
}
