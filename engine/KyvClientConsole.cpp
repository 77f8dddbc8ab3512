// The program: reads the command word, loads and checks the configuration,
// prepares the output, builds the console front end and runs the command.
// On POSIX the client can also run as a daemon with a PID file, controlled
// by the stop, reopenlog, pidfilename and deletepidfile commands.
//
// Signals are taken by one thread with sigwait: every handled signal is
// blocked before the first thread starts, so no thread is ever interrupted
// and no work runs inside a handler.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "audio/tzq_stderr.h"
#include "common/tzq_kyv_types.h"
#include "connection/tzq_kyv_snps.h"
#include "engine/tzq_kyv_cli_cmds.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "engine/tzq_kyv_cli_pidfile.h"
#include "engine/tzq_kyv_cli_run.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_checksums.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_types.h"

namespace {

// ---- program state

TFoundCommand g_Cmd;
// Raw command-line words after the program name, empty when absent; only g_Arg1 is trimmed,
// because it alone is matched as the command word.
std::u16string g_Arg1, g_Arg2, g_Arg3, g_Arg4;
std::u16string g_ConfigFileName, g_ExeFileName, g_ExeDir, g_StartDir;
TKyvSetupData g_Setup;
int32_t g_EngineFlags = 0;
// All four are set in ParseCommandLine from the found command's flags, except g_DebugMode, which
// is true only when a ".debug" file lies beside the executable.
bool g_Light = false, g_ReadConfig = false, g_LogToFile = false, g_DebugMode = false;
bool g_HasBackup = false;
std::u16string g_BackupAddress;
int32_t g_BackupPort = 0;
std::u16string g_LogFileName, g_PidFileName;
// Defaults for the audiolvl meter; ParseAudioLevelValue overwrites both from the command's value.
int32_t g_LevelWidth = 66, g_MeterMode = 0;
int g_ArgCount = 0;

// Set by the signal thread for any stop signal; after a run, main exits with 7 when this is still
// false.
std::atomic<bool> g_StopBySignal{false};
// Set from the run's OnAudioDetectedDead callback and read only after the run, to choose a SIGKILL
// end.
std::atomic<bool> g_AudioDead{false};

// The run object, as the signal thread sees it.
TTzqMutex g_RunLock;
// Non-owning pointer to main's run object: set under the lock after construction and cleared
// before run.reset(), so the signal thread never calls into a destroyed run.
TKyvRun* g_Run GUARDED_BY(g_RunLock) = nullptr;
// The cause of a stop signal that came while the engine was being built: the
// engine stops as soon as it exists, so that a stop during a slow start-up
// is not lost.
std::u16string g_PendingStop GUARDED_BY(g_RunLock);

// A daemon child tells its parent how its start-up went through this pipe:
// one byte, the exit code (0 = running). -1 outside a daemon's start-up.
int g_ReadyFd = -1;

// Sends the exit code as one byte (truncated to unsigned char) and closes the pipe; because the
// descriptor is reset to -1, only the first call writes and later calls do nothing. A write cut by
// a signal is retried.
void ReportReady(int aCode) {
  if (g_ReadyFd < 0) return;
  const unsigned char b = static_cast<unsigned char>(aCode);
  ssize_t n;
  do {
    n = write(g_ReadyFd, &b, 1);
  } while (n < 0 && errno == EINTR);
  close(g_ReadyFd);
  g_ReadyFd = -1;
}

// The exits in this file's main flow pass through here, so a daemon child's parent gets the code
// before the child ends; buffered output is flushed before exit.
[[noreturn]] void EndProcess(int aCode) {
  ReportReady(aCode);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(aCode);
}

// Converted to the console charset with a newline added, and flushed at once so that the line
// cannot sit behind later output.
void WriteTo(FILE* aFile, const std::u16string& aText) {
  const std::string bytes = UnicodeToConsole(aText) + "\n";
  std::fwrite(bytes.data(), 1, bytes.size(), aFile);
  std::fflush(aFile);
}

// Configuration errors end with code 2; ExitError below ends with 3.
[[noreturn]] void ExitConfigError(const std::u16string& aText) {
  WriteTo(stderr, u"ERROR: Config: " + aText);
  EndProcess(2);
}

[[noreturn]] void ExitError(const std::u16string& aText) {
  WriteTo(stderr, u"ERROR: " + aText);
  EndProcess(3);
}

// A null pointer becomes an empty string.
std::u16string FromSystem(const char* aText) { return FromSystemTextHook(aText != nullptr ? aText : ""); }

// ---- the old single-entry backup-server file

bool ReadOldBackupServerFile(const TKyvSetupData& aSetup, const std::u16string& aName, std::u16string& aAddress,
                             int32_t& aPort) {
  // The legacy file is accepted only with at least three lines whose first equals the current
  // server as FormatServerHostPort writes it; line two is the backup address in UTF-8, line three
  // its port. Any failure answers false.
  if (aName.empty()) return false;
  const std::u16string file = DataFileName(aName, aSetup.System);
  if (!FileExists(file)) return false;
  TTextFile f;
  if (AssignResetTextCode(f, file) != 0) return false;
  std::string lines[3];
  int count = 0;
  // Reading stops after three lines; anything further in the file is ignored.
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
  // The outputs are assigned only after the port parsed, so a rejected file leaves the caller's
  // values untouched.
  aAddress = Utf8BufToUnicode(lines[1].data(), static_cast<int>(lines[1].size()));
  aPort = port;
  return true;
}

// An empty name does nothing; the result of the delete is not checked.
void DeleteOldBackupServerFile(const TKyvSetupData& aSetup, const std::u16string& aName) {
  if (aName.empty()) return;
  DeleteFileCode(DataFileName(aName, aSetup.System));
}

// ---- parsing

void CheckConfiguration(uint32_t aFlags) {
  // Each check ends the process with code 2 at the first failure, so their order decides which
  // message is shown.
  const TKyvAccount& a = g_Setup.Auth;
  if (aFlags & rcf_CHECK_AUTH) {
    // Either the callsign or the operator name is enough; likewise either city or city part.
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
  // The manager is checked unless skipped, and then only if the command needs it or a
  // dynamic-password mode is set.
  if ((aFlags & rcf_SKIP_MANAGER) == 0 && ((aFlags & rcf_NEED_MANAGER) != 0 || m.DynPassMode != dpm_NO)) {
    if (m.mng_ManagerAddress.empty()) ExitConfigError(u"[Manager]: KYV system manager address is not defined");
    if (m.ManagerPort <= 0) ExitConfigError(u"[Manager]: KYV system manager port is not defined");
  }
  const TKyvInternetParameters& i = g_Setup.Internet;
  // Only the HTTP, SOCKS4 and SOCKS5 proxy types require an address and a port; any other type
  // passes.
  if ((aFlags & rcf_SKIP_INTERNET) == 0 &&
      (i.int_ProxyType == KYV_PROXY_TYPE_HTTP || i.int_ProxyType == KYV_PROXY_TYPE_SOCKS4 ||
       i.int_ProxyType == KYV_PROXY_TYPE_SOCKS5) &&
      (i.int_ProxyAddress.empty() || i.ProxyPort <= 0))
    ExitConfigError(u"[Internet]: Proxy server address is not defined");
}

void ParseCommandLine(int argc, char** argv) {
  // Counts the words after the program name.
  g_ArgCount = argc - 1;
  g_Arg1 = TrimUnicode(argc > 1 ? FromSystem(argv[1]) : u"");
  g_Arg2 = argc > 2 ? FromSystem(argv[2]) : u"";
  g_Arg3 = argc > 3 ? FromSystem(argv[3]) : u"";
  g_Arg4 = argc > 4 ? FromSystem(argv[4]) : u"";
  // An unknown word is reported on standard output and the program falls back to light help,
  // listing the commands.
  if (!FindCommand(g_Arg1, g_Arg2, g_Arg3, g_Cmd)) {
    WriteTo(stdout, u"ERROR: Unknown command: " + g_Arg1);
    g_Cmd.Command = rrc_HELP;
    g_Cmd.Flags = rcf_LIGHT;
  }
  // serverid with a non-blank second word prints the computed id and ends with 0; without one it
  // shows help.
  if (g_Cmd.Command == rrc_SERVERID) {
    g_Cmd.Command = rrc_HELP;
    g_Cmd.Flags = rcf_LIGHT;
    if (argc > 2 && !TrimUnicode(g_Arg2).empty()) {
      const std::string id = CalcServerId(UnicodeToSystemAnsi(g_Arg2));
      std::fwrite(id.data(), 1, id.size(), stdout);
      std::fputc('\n', stdout);
      EndProcess(0);
    }
  }
  const uint32_t f = g_Cmd.Flags;
  g_Light = (f & rcf_LIGHT) != 0;
  g_ReadConfig = (f & rcf_READ_CONFIG) != 0;
  // Later flags win: if several config-argument flags are set, the highest argument gives the
  // name.
  if (f & rcf_CONFIG_ARG2) g_ConfigFileName = g_Arg2;
  if (f & rcf_CONFIG_ARG3) g_ConfigFileName = g_Arg3;
  if (f & rcf_CONFIG_ARG4) g_ConfigFileName = g_Arg4;
  g_LogToFile = (f & rcf_LOG_FILE) != 0;
  g_EngineFlags = EngineFlagsOf(f);
  g_ExeFileName = GetExeFileName();
  g_ExeDir = ExcludePathDelim(GetExeDir());
  char cwd[4096];
  // If getcwd fails (for example, a path longer than the 4096-byte buffer), the executable's
  // directory stands in as the start directory.
  g_StartDir = getcwd(cwd, sizeof cwd) != nullptr ? FromSystem(cwd) : g_ExeDir;
  if (g_ConfigFileName.empty()) g_ConfigFileName = IncludePathDelim(g_ExeDir) + u"kyvconsole.cfg.unix";
  // A relative configuration name, given or default, is resolved against the start directory.
  g_ConfigFileName = MakeFullPath(g_ConfigFileName, g_StartDir);
  if (g_ReadConfig) {
    LoadSetupData(g_ConfigFileName, g_Setup, g_StartDir, g_ExeDir);
    // The charset is set before CheckConfiguration, whose messages pass through UnicodeToConsole.
    if (!g_Setup.System.SystemCharsetName.empty()) SetConsoleCharsetName(g_Setup.System.SystemCharsetName);
    CheckConfiguration(f);
    // Any exception from the probe becomes exit code 3, naming the data directory.
    if ((f & rcf_SKIP_WRITE_TEST) == 0) {
      try {
        ProbeWriteAccess(DataFileName(u"filename", g_Setup.System));
      } catch (const std::exception&) {
        ExitError(u"There are no rights to write into directory: " + DataDirectory(g_Setup.System));
      }
    }
    const TKyvServerParametersWork& w = g_Setup.Server.Work;
    // The known backup server only spares a lookup later: a file that
    // cannot be read stops no command.
    try {
      // The backup server is looked up in the current store first; only if none is found is the
      // old file read, copied into the store and then deleted. If StoreBackupServer throws, the
      // old file is kept.
      g_HasBackup =
          FindBackupServer(g_Setup.System, w.spw_ServerAddress, w.ServerPort, g_BackupAddress, g_BackupPort);
      if (!g_HasBackup &&
          ReadOldBackupServerFile(g_Setup, u"backupserver.dat", g_BackupAddress, g_BackupPort)) {
        g_HasBackup = true;
        StoreBackupServer(g_Setup.System, w.spw_ServerAddress, g_BackupAddress, w.ServerPort, g_BackupPort);
        DeleteOldBackupServerFile(g_Setup, u"backupserver.dat");
      }
    } catch (const std::exception&) {
      // An exception after a successful find keeps the found address; otherwise any partial
      // address is cleared.
      if (!g_HasBackup) g_BackupAddress.clear();
    }
    g_DebugMode = FileExists(IncludePathDelim(g_ExeDir) + u".debug");
  } else {
    // Without a configuration, the audio defaults and both directories are still filled in,
    // because the run object and later steps read g_Setup.
    SetAudioDefaults(g_Setup.Audio);
    g_Setup.System.ExeDir = g_ExeDir;
    g_Setup.System.StartDir = g_StartDir;
  }
  g_LogFileName = LogFileNameFromConfig(g_Setup.System);
  g_PidFileName = GetPidFileName(g_Setup.System);
  // The log is opened here once, so that a log that cannot be created raises during parsing and
  // main reports it with exit code 3.
  if (g_LogToFile) {
    ProbeWriteAccess(g_LogFileName);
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

// ---- signals

const int cTerminateSignals[] = {SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGUSR1, SIGUSR2, SIGPROF, SIGVTALRM};

// The same set is blocked in every thread and waited on by sigwait; a signal missing from it would
// get its default action.
sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : cTerminateSignals) sigaddset(&set, s);
  sigaddset(&set, SIGHUP);
  return set;
}

// Runs until the process ends; the main thread never joins it.
void SignalThread(bool aDaemon) {
  const sigset_t set = HandledSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (!aDaemon) continue;
      TTzqLockGuard lock(g_RunLock);
      if (g_Run != nullptr) g_Run->SignalToReopenLog();
      continue;
    }
    g_StopBySignal.store(true);
    TTzqLockGuard lock(g_RunLock);
    g_PendingStop = AsciiToText(GetSignalName(sig).c_str());
    if (g_Run != nullptr) g_Run->SignalToAbort(g_PendingStop);
  }
}

// Blocked from the first moment: a signal that comes during the start-up
// waits for the signal thread instead of killing the process half-way.
void BlockSignals() {
  // The mask is inherited by every thread created later, the signal thread included, so sigwait is
  // the only receiver.
  const sigset_t set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// SIGPIPE is ignored so that a write to a closed pipe fails instead of ending the process. This
// runs after StartDaemon, so in a daemon the signal thread lives in the child, since fork keeps
// only the calling thread.
void InstallSignals(bool aDaemon) {
  signal(SIGPIPE, SIG_IGN);
  signal(SIGCHLD, SIG_IGN);
  std::thread(SignalThread, aDaemon).detach();
}

// ---- daemon

void RedirectStdHandlesToNull() {
  // Descriptors 0 to 2 end up on /dev/null; a temporary descriptor above 2 is closed, while one
  // that opened as 0, 1 or 2 stays as that stream.
  const int in = open("/dev/null", O_RDONLY);
  const int out = open("/dev/null", O_WRONLY);
  if (in >= 0) dup2(in, 0);
  if (out >= 0) {
    dup2(out, 1);
    dup2(out, 2);
  }
  if (in > 2) close(in);
  if (out > 2) close(out);
}

// Closes descriptors 3 to 1023 except the ready pipe's write end; fstat picks out only the open
// ones.
void CloseInheritedDescriptors(int aKeep) {
  for (int fd = 3; fd < 1024; ++fd) {
    struct stat st;
    if (fd != aKeep && fstat(fd, &st) == 0) close(fd);
  }
}

// The parent waits for the child's start-up and ends with its code, so that
// a daemon that cannot open its log or write its PID file is not reported as
// started.
void StartDaemon() {
  // An existing PID file that names a live process of this program, or cannot be read, ends the
  // start with code 4; a stale one is deleted.
  if (FileExists(g_PidFileName)) {
    int32_t pid = 0;
    bool live = true;
    try {
      live = ReadPidFile(g_PidFileName, pid) && PidIsOurLiveProcess(pid);
    } catch (const std::exception&) {
      live = true;  // a file that cannot be read is not known to be stale
    }
    if (live) {
      WriteTo(stderr, u"KYV client daemon already running? (check " + g_PidFileName + u")");
      EndProcess(4);
    }
    // Left by a daemon that did not end cleanly.
    DeleteFileCode(g_PidFileName);
  }
  ProbeWriteAccess(g_PidFileName);
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of any program the daemon later executes.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    const int e = errno;
    throw Exception(u"Fork error [" + AsciiToText(std::to_string(e).c_str()) + u"]: " + SysErrorText(e));
  }
  // Buffers are flushed before fork, so pending output is not written by both processes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = fork();
  if (pid < 0) {
    const int e = errno;
    throw Exception(u"Fork error [" + AsciiToText(std::to_string(e).c_str()) + u"]: " + SysErrorText(e));
  }
  // The child returns to main and continues as the daemon, with g_ReadyFd holding the write end.
  if (pid == 0) {
    close(fds[0]);
    RedirectStdHandlesToNull();
    CloseInheritedDescriptors(fds[1]);
    g_ReadyFd = fds[1];
    return;
  }
  // The parent closes its copy of the write end so that read sees end of file once the child
  // closes or exits without a byte.
  close(fds[1]);
  unsigned char code = 0;
  ssize_t n;
  do {
    n = read(fds[0], &code, 1);
  } while (n < 0 && errno == EINTR);
  close(fds[0]);
  // The child's byte becomes the parent's exit code: 0 once the PID file is written, otherwise the
  // child's error code.
  if (n == 1) std::_Exit(code);
  // The child ended without a word: its own exit status tells.
  int status = 0;
  // SIGCHLD is not yet ignored here, so waitpid can still collect the child. A silent exit with
  // status 0, or an end by a signal, becomes code 3.
  if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) std::_Exit(WEXITSTATUS(status) != 0 ? WEXITSTATUS(status) : 3);
  std::_Exit(3);
}

// Answers 1 when the file gave a PID and 0 otherwise; a read exception prints a message and ends
// the process with 0.
int ReadPidOrReport(int32_t& aPid) {
  try {
    return ReadPidFile(g_PidFileName, aPid) ? 1 : 0;
  } catch (const std::exception& e) {
    WriteTo(stderr, u"ERROR: read PID-file [" + g_PidFileName + u"]: " + ExceptionText(e));
    EndProcess(0);
  }
}

void SleepMs(int aMs) { std::this_thread::sleep_for(std::chrono::milliseconds(aMs)); }

// Sends SIGTERM, then polls every 30 ms for up to 1500 ms for the PID file to vanish; the command
// ends with 0 either way.
void RunStop() {
  int32_t pid = 0;
  // Only a live daemon of this program is signalled: a PID file left by a
  // crash may hold the number of an unrelated process by now.
  if (ReadPidOrReport(pid) == 1 && PidIsOurLiveProcess(pid)) kill(pid, SIGTERM);
  const TTzqTick32 start = GetTicks();
  while (TicksDiff(start, GetTicks()) < 1500) {
    if (!FileExists(g_PidFileName)) break;
    SleepMs(30);
  }
  SleepMs(30);
  EndProcess(0);
}

// After SIGHUP, polls for up to 1500 ms for the log file to exist, since the daemon recreates it
// on reopening.
void RunReopenLog() {
  int32_t pid = 0;
  if (ReadPidOrReport(pid) == 1 && PidIsOurLiveProcess(pid)) kill(pid, SIGHUP);
  const TTzqTick32 start = GetTicks();
  for (;;) {
    SleepMs(30);
    if (FileExists(g_LogFileName)) break;
    if (TicksDiff(start, GetTicks()) >= 1500) break;
  }
  SleepMs(30);
  EndProcess(0);
}

// A failed delete is reported on standard error, but the exit code is still 0.
void RunDeletePidFile() {
  const int rc = DeleteFileCode(g_PidFileName);
  if (rc != 0) WriteTo(stderr, u"ERROR: delete PID-file [" + g_PidFileName + u"]: " + SysErrorText(rc));
  EndProcess(0);
}

// A missing configuration file ends with code 2; otherwise each pair is written into aSection and
// saved, and control returns to main.
void RunSetIni(const std::u16string& aSection, const std::vector<std::pair<std::u16string, std::u16string>>& aValues) {
  if (!FileExists(g_ConfigFileName)) {
    WriteTo(stderr, ConfigNotFoundText(g_ConfigFileName));
    EndProcess(2);
  }
  TIniFileUTF8 ini(g_ConfigFileName, true);
  for (const auto& kv : aValues) ini.WriteString(aSection, kv.first, kv.second);
  ini.Save();
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before any other thread exists, so every later thread inherits the blocked mask.
  BlockSignals();
  try {
    ParseCommandLine(argc, argv);
  } catch (const std::exception& e) {
    WriteTo(stdout, u"ERROR: " + ExceptionText(e));
    EndProcess(3);
  }
  const bool daemon = g_Cmd.Command == rrc_DAEMON;
  // In a daemon start, StartDaemon returns only in the child; the parent process ends inside it.
  if (daemon) {
    try {
      StartDaemon();
    } catch (const std::exception& e) {
      WriteTo(stdout, u"ERROR: " + ExceptionText(e));
      EndProcess(3);
    }
  }
  InstallSignals(daemon);

  // Output goes to descriptor 1 unless a log file is used; then the log replaces it, and errors
  // are written there too.
  TKyvTextOut out(1);
  FILE* errOut = stderr;
  if (g_LogToFile) {
    // Exit 6 for a log that cannot be opened; a daemon child passes this code to its waiting
    // parent through EndProcess.
    if (out.OpenAppendOrCreate(g_LogFileName) != 0) EndProcess(6);
    errOut = nullptr;
  }
  // Errors to standard error are written after flushing out, so that they follow the output
  // already given.
  auto writeError = [&](const std::u16string& aText) {
    if (errOut != nullptr) {
      out.Flush();
      WriteTo(errOut, aText);
    } else {
      out.WriteLine(UnicodeToConsole(aText));
      out.Flush();
    }
  };

  // -1 in haltCode means no run gave a code; -1 in muted means standard error is not muted.
  int haltCode = -1;
  int muted = -1;
  bool isRun = false;
  bool pidWritten = false;
  std::unique_ptr<TKyvRun> run;
  try {
    const TRunnerCommand c = g_Cmd.Command;
    // For chkinput and audiolvl standard error is restored right after construction; the listing
    // commands stay muted until after the command, at StdErrRestore below.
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
    // The run is published under the lock, and a stop that came during its construction is applied
    // at once.
    if (run) {
      run->OnAudioDetectedDead = [] { g_AudioDead.store(true); };
      run->vCfgFileName = g_ConfigFileName;
      run->vExeFileName = g_ExeFileName;
      run->vRunCommand = g_Cmd.RunCommand;
      run->vPid = getpid();
      TTzqLockGuard lock(g_RunLock);
      g_Run = run.get();
      if (!g_PendingStop.empty()) g_Run->SignalToAbort(g_PendingStop);
    }
    // The PID file is written before StartKyv, and the ready byte 0 lets the parent exit with 0.
    if (daemon) {
      WritePidFile(g_PidFileName, getpid());
      pidWritten = true;
      ReportReady(0);
    }
    // A light run is never started; it only serves commands such as help.
    if (run && !g_Light) run->StartKyv();
    switch (c) {
      case rrc_HELP: run->ShowCommands(true); break;
      case rrc_RADIO: run->ShowInterfaces(); break;
      case rrc_DOWN: run->DownRadio(); break;
      case rrc_AUDIO: run->ShowAudioDevices(); break;
      case rrc_AUDIOCFG: run->ShowAudioDevicesConfig(); break;
      case rrc_CHKINPUT: run->CheckInput(g_Cmd.Value); break;
      case rrc_REGISTER: run->RunGetStaticPassword(); break;
      case rrc_DYNPASS: run->RunGetDynamicPassword(); break;
      case rrc_CHKRATE: run->CheckSampleRate(g_Arg2, g_Arg2); break;
      case rrc_CHKRATECFG: run->CheckSampleRate(g_Setup.Audio.CaptDeviceName, g_Setup.Audio.PlayDeviceName); break;
      case rrc_AUDIOLVL: run->CheckAudioLevel(g_LevelWidth, g_MeterMode); break;
      case rrc_LOGFILENAME: run->WriteLine(g_LogFileName); break;
      case rrc_PIDFILENAME: WriteTo(stdout, g_PidFileName); break;
      case rrc_STOP: RunStop(); break;
      case rrc_REOPENLOG: RunReopenLog(); break;
      case rrc_DELETEPIDFILE: RunDeletePidFile(); break;
      case rrc_SETAUTHPASS: RunSetIni(u"Auth", {{u"Password", g_Arg2}}); break;
      case rrc_SETMANAGER: RunSetIni(u"Manager", {{u"ManagerAddress", g_Arg2}, {u"ManagerPort", g_Arg3}}); break;
      // Every other command is a run; the backup server is handed over only when one was found.
      default:
        isRun = true;
        run->f_HasBackupServer = g_HasBackup;
        if (g_HasBackup) {
          run->f_BackupAddress = g_BackupAddress;
          run->f_BackupPort = g_BackupPort;
        }
        run->ToRun();
        out.Flush();
        break;
    }
  } catch (const std::exception& e) {
    // g_Run is cleared before the run is destroyed, so that the signal thread cannot reach a dead
    // object; the PID file is removed only if this process wrote it.
    StdErrRestore(muted);
    {
      TTzqLockGuard lock(g_RunLock);
      g_Run = nullptr;
    }
    writeError(u"Error: " + ExceptionText(e));
    run.reset();
    if (pidWritten) DeleteFileCode(g_PidFileName);
    out.Close();
    EndProcess(3);
  }
  out.Flush();
  StdErrRestore(muted);
  {
    TTzqLockGuard lock(g_RunLock);
    g_Run = nullptr;
  }
  if (run) {
    // A negative halt code from the run counts as 0.
    haltCode = run->HaltCode() < 0 ? 0 : run->HaltCode();
    run.reset();
  }
  if (pidWritten) DeleteFileCode(g_PidFileName);
  out.Close();
  // A run whose audio was found dead ends with SIGKILL, skipping exit handlers; a run that ended
  // without a stop signal exits with 7.
  if (isRun) {
    if (g_AudioDead.load()) kill(getpid(), SIGKILL);
    if (!g_StopBySignal.load()) EndProcess(7);
  }
  if (haltCode >= 0) EndProcess(haltCode);
  EndProcess(0);
}
