// The operating system's part of the program: its arguments, the stop
// requests of the system (POSIX signals, Windows console control events),
// the process's own facts and, where the system has one, the daemon with
// its PID file. One body per system (console/posix, console/windows).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/tzq_kyv_setup_records.h"
#include "console/tzq_kyv_cli_cmds.h"

// One line of text in the console's charset, written out at once; 0 or the
// error number of a write that failed.
int ProgramWriteLine(FILE* aFile, const std::u16string& aText);
// Flushes the standard outputs and ends the process with aCode (a daemon's
// parent learns it first).
[[noreturn]] void ProgramEnd(int aCode);

// The configuration file next to the program when no name is given.
extern const char16_t* const cProgramDefaultConfigName;
// True where the program can run as a daemon: the daemon, pidfilename, stop,
// reopenlog and deletepidfile commands exist only there.
extern const bool cProgramHasDaemon;
// Two serial ports as the system names them, for the help's examples.
extern const char16_t* const cProgramSerialPortExamples[2];

// Called first of all: every standard handle that the process was started
// without leads to the null device from here on, so that no file the
// program opens later (the PID file, the log, a port) takes the place of a
// standard stream and gets its lines, or is replaced when a daemon detaches
// from its streams. Supervisors and init scripts start daemons with their
// standard handles closed.
void ProgramSettleStdHandles();

// The command-line arguments after the program's name, as text.
std::vector<std::u16string> ProgramArguments(int argc, char** argv);

// Called once the configuration is read, before the program writes or opens
// anything: a stop request of the system that comes later waits until
// ProgramInstallStopHandler instead of killing the process half-way (where
// the system allows it). Until then a stop request ends the process at once,
// as the system ends any program: nothing has been started that would need
// stopping, and a large configuration file is not read to its end first.
// From here on no signal of the terminal suspends the program (a suspended
// program cannot lower a line it keys).
void ProgramHoldStopRequests();

using TProgramStopHook = void (*)(const std::u16string& aCause);
using TProgramReopenLogHook = void (*)();
// From now on every stop request of the system reaches aOnStop with its
// cause ("SIGTERM", "CTRL-C", ...) and a daemon's request to reopen its log
// reaches aOnReopenLog, both on a thread of the program's own: the system's
// handler itself does no work.
void ProgramInstallStopHandler(bool aDaemon, TProgramStopHook aOnStop, TProgramReopenLogHook aOnReopenLog);

std::u16string ProgramCurrentDir();
int64_t ProgramProcessId();
// Ends the process at once with aCode, without any clean-up.
[[noreturn]] void ProgramTerminateAtOnce(int aCode);

// ---- the daemon (only where cProgramHasDaemon; elsewhere these raise,
// except ProgramPidFileName, which is empty, and ProgramReportReady, which
// does nothing, and ProgramRefuseBesideDaemon, which does nothing)

std::u16string ProgramPidFileName(const TKyvSystemParameters& aSystem);
// Ends the process with 4 ("already running?") when a daemon holds the PID
// file (its write lock): a start beside a daemon says so before any other
// check of its files (a log that only the running daemon may write).
void ProgramRefuseBesideDaemon(const std::u16string& aPidFileName);
// Takes the PID file (locked for the daemon's life; the process ends with
// 4 when another daemon holds it) and detaches: the parent waits for the
// child's ProgramReportReady and ends with its code and error line; the
// child, whose PID is in the file by then, returns.
void ProgramStartDaemon(const std::u16string& aPidFileName);
// The daemon's start-up ended with aCode (0: running); its parent ends with
// it and writes aErrorLine (when aCode is not 0) to its error output. A
// start-up that failed releases the PID file. Nothing outside a daemon's
// start-up.
void ProgramReportReady(int aCode, const std::u16string& aErrorLine = std::u16string());
// Deletes the daemon's PID file (while it is still this daemon's) and
// releases its lock; nothing where this process holds none.
void ProgramReleasePidFile();
// The stop, reopenlog and deletepidfile commands; they end the process.
[[noreturn]] void ProgramRunDaemonCommand(TRunnerCommand aCommand, const std::u16string& aPidFileName,
                                          const std::u16string& aLogFileName);
