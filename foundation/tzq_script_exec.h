// Starting external scripts. The script gets exactly the arguments given,
// with no shell in between; it inherits the program's environment, working
// directory and standard streams, and nothing else: every other descriptor
// is closed in the child and every signal has its default disposition there,
// whatever the program itself ignores or blocks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/tzq_types.h"

// The most arguments a script is given.
constexpr size_t KyvExecMaxArgs = 10;

// Whether this system's build starts scripts at all. The Windows build
// starts none: its ExecScript and ExecScriptAndWait start nothing and answer
// 0, and the events that only scripts serve (the reception and transmission
// hooks, the refused-password script, DTMF EXECUTE, the sound scripts of the
// executor) are not there. A command line on Windows goes through cmd.exe
// for a batch file, which reads '&', '|' and quotes in the arguments as its
// own; the arguments carry texts that any user of the network chooses.
#if defined(_WIN32)
inline constexpr bool KyvSystemStartsScripts = false;
#else
inline constexpr bool KyvSystemStartsScripts = true;
#endif

// Starts aExe with the first arguments of aArgs (at most KyvExecMaxArgs) and
// returns at once: 0 when the process started, -1 when it could not (errno
// then holds the reason). The script's exit status is not read; the program
// ignores SIGCHLD, so an ended script leaves no zombie. An empty argument is
// passed as a single blank, so that the script still counts it. A name
// without '/' is looked up in PATH.
int ExecScript(const std::u16string& aExe, const std::vector<std::u16string>& aArgs);

// The file that starting aExe runs: a name without '/' as PATH finds it
// (empty when it finds none), any other name as it is. For the texts that
// name a program that was not started.
std::u16string FindProgramFile(const std::u16string& aExe);

// How ExecScriptAndWait waits.
struct TExecWaitOptions {
  // A script still running after this many ms is stopped: SIGTERM to its
  // process group, SIGKILL to the group aTermGraceMs later; then reaped.
  TTzqTick32 TimeoutMs = 60000;
  TTzqTick32 TermGraceMs = 1000;
  // Polled while the script runs; true stops the script as a time-out does.
  std::function<bool()> Abort;
};

// The outcome of a waited script beyond the start result.
enum TExecWaitEnd : uint8_t { ewe_Ended, ewe_TimedOut, ewe_Aborted };

// As ExecScript, but returns once the script has ended or has been stopped
// (aEnd, when given, tells which). The script runs in a process group of its
// own, so that stopping it also stops what it started.
int ExecScriptAndWait(const std::u16string& aExe, const std::vector<std::u16string>& aArgs,
                      const TExecWaitOptions& aOptions = TExecWaitOptions(),
                      TExecWaitEnd* aEnd = nullptr);

// A text as a command line shows it: empty gives "", a text with a blank is
// put between double quotes, any other is unchanged. For display only; the
// arguments themselves are never quoted.
std::u16string QuoteExecArg(const std::u16string& aText);
