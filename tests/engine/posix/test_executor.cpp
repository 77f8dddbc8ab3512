// The executor thread with real scripts: arguments, output lines, "Busy",
// hanging and failing scripts, and the exchange files that must not stay.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <thread>

#include "engine/tzq_kyv_executor.h"
#include "tests/support/file_test_util.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

using kyvtest::A;
using kyvtest::U;

// The script's arguments go to <script>.args; the lines in $OUTPUT_LINES (a
// file next to the script) are copied to the output file; an optional sleep.
std::string WriteSoundScript(const KyvTestTempDir& aDir, const std::string& aName, const std::string& aLines,
                             const std::string& aBefore = std::string()) {
  // The lines to copy go to <name>.lines beside the script, which reads them as "$0.lines".
  aDir.Write(aName + ".lines", aLines);
  // Arguments go to a .tmp file that is then moved to .args, so a reader never sees a half-written
  // file; $2 is the output file the executor reads back.
  return kyv_test::WriteScript(aDir, aName,
                               aBefore +
                                   "{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$0.args.tmp\"\n"
                                   "mv \"$0.args.tmp\" \"$0.args\"\n"
                                   "cat \"$0.lines\" > \"$2\"\n");
}

// The executor gets a fixed config file name, a temp directory under the test directory and a
// script time-out. Its three callbacks count outputs and collect error and exec lines under m,
// which the accessors also take, since the callbacks may run on the executor's thread.
class Rig {
 public:
  explicit Rig(TTzqTick32 aTimeout = KyvExecutorScriptTimeout) {
    ::mkdir(TempDir().c_str(), 0700);
    ex = std::make_unique<TKyvExecutorProcess>();
    ex->SetConfigFileName(u"/etc/kyv.cfg");
    ex->SetTempDir(U(TempDir()));
    ex->SetScriptTimeout(aTimeout);
    ex->SetOnOutput([this] {
      std::lock_guard<std::mutex> l(m);
      ++outputs;
    });
    ex->SetOnError([this](const std::u16string& t) {
      std::lock_guard<std::mutex> l(m);
      errors.push_back(A(t));
    });
    ex->SetOnExec([this](const std::u16string& t) {
      std::lock_guard<std::mutex> l(m);
      execs.push_back(A(t));
    });
    ex->Start();
  }
  // The executor is destroyed explicitly first, while m and the vectors its callbacks touch still
  // exist; by declaration order it would outlive them.
  ~Rig() { ex.reset(); }

  std::string TempDir() const { return dir.File("tmp"); }
  // Waits until the executor is free again.
  bool WaitDone(int aTimeoutMs = 30000) {
    for (int i = 0; i < aTimeoutMs / 5; ++i) {
      if (!ex->Busy()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  // Drains every queued output line.
  std::vector<std::string> Lines() {
    std::vector<std::string> r;
    std::u16string l;
    while (ex->GetOutputLine(l)) r.push_back(A(l));
    return r;
  }
  int Outputs() {
    std::lock_guard<std::mutex> l(m);
    return outputs;
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> l(m);
    return errors;
  }
  std::vector<std::string> Execs() {
    std::lock_guard<std::mutex> l(m);
    return execs;
  }

  KyvTestTempDir dir;
  std::unique_ptr<TKyvExecutorProcess> ex;
  std::mutex m;
  int outputs = 0;
  std::vector<std::string> errors, execs;
};

using ExecutorThreaded = ::testing::Test;

TEST_F(ExecutorThreaded, RunsTheScriptAndHandsBackItsLines) {
  // HOURS passes an extra time argument and INFORMER none, so the script sees 6 or 5 arguments.
  for (bool withExtra : {true, false}) {
    SCOPED_TRACE(withExtra ? "HOURS with the time" : "INFORMER");
    Rig rig;
    const std::string script =
        WriteSoundScript(rig.dir, "snd.sh", "12\noclock.WAV\n\n   \r\n\xc3\xbc" "ber \t\r\nlast");
    ASSERT_FALSE(rig.ex->Busy());
    rig.ex->SetCommand(U(script), withExtra ? u"HOURS" : u"INFORMER", withExtra ? u"14_00" : u"");
    ASSERT_TRUE(rig.WaitDone());
    EXPECT_EQ(rig.Outputs(), 1);
    std::vector<std::string> lines;
    std::u16string l;
    while (rig.ex->GetOutputLine(l)) lines.push_back(l == u"\u00fcber" ? "uber" : A(l));
    EXPECT_EQ(lines, (std::vector<std::string>{"12", "oclock.WAV", "uber", "last"}));

    const auto args = kyv_test::ReadLines(script + ".args");
    ASSERT_EQ(args.size(), withExtra ? 7u : 6u);
    EXPECT_EQ(args[0], withExtra ? "6" : "5");
    // The script's arguments are: 1 and 2 the input and output files in the temp directory, named
    // with "." then "fi" or "fo"; 3 the config file; 4 the pid; 5 the word; 6 the time when given.
    const std::string tmp = rig.TempDir() + "/.";
    // Compares tmp.size() + 3 characters: the bracket, the directory prefix, and the two letters
    // "fi".
    EXPECT_EQ(args[1].compare(0, tmp.size() + 3, "[" + tmp + "fi"), 0) << args[1];
    EXPECT_EQ(args[2].compare(0, tmp.size() + 3, "[" + tmp + "fo"), 0) << args[2];
    EXPECT_EQ(args[3], "[/etc/kyv.cfg]");
    EXPECT_EQ(args[4], "[" + std::to_string(::getpid()) + "]");
    EXPECT_EQ(args[5], withExtra ? "[HOURS]" : "[INFORMER]");
    if (withExtra) {
      EXPECT_EQ(args[6], "[14_00]");
    }

    const auto execs = rig.Execs();
    ASSERT_EQ(execs.size(), 1u);
    std::string expected = script;
    // Rebuilds the reported exec line by stripping each bracket pair; none of these arguments has
    // a space, so none is quoted.
    for (size_t i = 1; i < args.size(); ++i) expected += " " + args[i].substr(1, args[i].size() - 2);
    EXPECT_EQ(execs[0], expected);
    EXPECT_TRUE(rig.Errors().empty());
    // On failure the message shows the first file left in the temp directory.
    EXPECT_TRUE(filetest::Entries(rig.TempDir()).empty()) << filetest::Entries(rig.TempDir())[0];
  }
}

// Output of only blank or whitespace lines gives no output event and no queued lines.
TEST_F(ExecutorThreaded, ScriptThatPrintsNothingGivesNoOutputEvent) {
  Rig rig;
  const std::string script = WriteSoundScript(rig.dir, "quiet.sh", "\n  \n");
  rig.ex->SetCommand(U(script), u"CONNECT", u"");
  ASSERT_TRUE(rig.WaitDone());
  EXPECT_EQ(rig.Outputs(), 0);
  EXPECT_TRUE(rig.Lines().empty());
  EXPECT_TRUE(filetest::Entries(rig.TempDir()).empty());
}

// One command at a time: a second one while the first waits or runs is
// refused, and the executor takes commands again once the first ended.
TEST_F(ExecutorThreaded, BusyWhileACommandRuns) {
  Rig rig;
  const std::string slow = WriteSoundScript(rig.dir, "slow.sh", "slow\n", "sleep 0.5\n");
  const std::string fast = WriteSoundScript(rig.dir, "fast.sh", "fast\n");
  rig.ex->SetCommand(U(slow), u"CONNECT", u"");
  // While slow.sh sleeps, a second SetCommand raises "Busy" at once rather than queueing.
  EXPECT_EQ(KyvRaised([&] { rig.ex->SetCommand(U(fast), u"CONNECT", u""); }), u"Busy");
  ASSERT_TRUE(rig.WaitDone());
  // Only slow.sh's line is queued; the refused command left nothing behind.
  EXPECT_EQ(rig.Lines(), (std::vector<std::string>{"slow"}));
  rig.ex->SetCommand(U(fast), u"CONNECT", u"");
  ASSERT_TRUE(rig.WaitDone());
  EXPECT_EQ(rig.Lines(), (std::vector<std::string>{"fast"}));
}

// Waits for the .started marker so DiscardOutput is called while the script runs; its lines are
// then dropped with no output event.
TEST_F(ExecutorThreaded, DiscardedOutputIsDropped) {
  Rig rig;
  const std::string slow = WriteSoundScript(rig.dir, "slow.sh", "a\nb\n", "touch \"$0.started\"\nsleep 0.3\n");
  rig.ex->SetCommand(U(slow), u"HOURS", u"10_15");
  ASSERT_TRUE(kyv_test::WaitForFile(slow + ".started"));
  rig.ex->DiscardOutput();
  ASSERT_TRUE(rig.WaitDone());
  EXPECT_EQ(rig.Outputs(), 0);
  EXPECT_TRUE(rig.Lines().empty());
  EXPECT_TRUE(filetest::Entries(rig.TempDir()).empty());
}

// A script that never ends is stopped after the time-out, with what it
// started; the executor reports it and is free again.
TEST_F(ExecutorThreaded, HangingScriptIsStoppedAndReaped) {
  // Long enough for a loaded machine to start the shell and its child.
  Rig rig(2500);
  // The shell puts sleep in the background, records its own pid and the child's, then waits. Both
  // processes must be gone after the time-out, not just the shell.
  const std::string hang = WriteSoundScript(rig.dir, "hang.sh", "never\n",
                                            "sleep 300 &\necho $$ $! > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.pids\"\nwait\n");
  rig.ex->SetCommand(U(hang), u"INFORMER", u"");
  // Allows 60 s here, well beyond the 2.5 s time-out.
  ASSERT_TRUE(rig.WaitDone(60000));
  EXPECT_EQ(rig.Outputs(), 0);
  const auto errors = rig.Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "script \"" + hang + "\" did not end within 2500 ms and was stopped");
  std::ifstream f(hang + ".pids");
  std::vector<pid_t> pids;
  pid_t p = 0;
  while (f >> p)
    if (p > 0) pids.push_back(p);
  ASSERT_EQ(pids.size(), 2u) << "the script did not get to write its pids";
  // kill with signal 0 fails once the process is gone; each pid is polled up to 500 times at 10
  // ms, about 5 s.
  for (pid_t pid : pids) {
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = ::kill(pid, 0) != 0;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << pid;
  }
  EXPECT_TRUE(filetest::Entries(rig.TempDir()).empty());
}

// The rig is held by pointer so the executor alone can be destroyed while the rig's directory
// stays for the check.
TEST_F(ExecutorThreaded, StoppingTheExecutorStopsItsScript) {
  auto rig = std::make_unique<Rig>();
  // exec replaces the shell with sleep, so destruction must end a 300 s process; the check allows
  // 30 s.
  const std::string hang = WriteSoundScript(rig->dir, "hang.sh", "x\n", "touch \"$0.started\"\nexec sleep 300\n");
  rig->ex->SetCommand(U(hang), u"CONNECT", u"");
  ASSERT_TRUE(kyv_test::WaitForFile(hang + ".started"));
  const auto start = std::chrono::steady_clock::now();
  rig->ex.reset();
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 30.0);
  EXPECT_TRUE(filetest::Entries(rig->TempDir()).empty());
}

TEST_F(ExecutorThreaded, FailuresAreReportedAndLeaveNoFiles) {
  Rig rig;
  rig.ex->SetCommand(U(rig.dir.File("missing.sh")), u"CONNECT", u"");
  ASSERT_TRUE(rig.WaitDone());
  auto errors = rig.Errors();
  ASSERT_EQ(errors.size(), 1u);
  // The error names the errno value and the system's text for the failed execute.
  EXPECT_EQ(errors[0], "error [2] of execute \"" + rig.dir.File("missing.sh") + "\": No such file or directory");
  EXPECT_TRUE(filetest::Entries(rig.TempDir()).empty());
  // Whatever keeps the script from starting, the line names the reason.
  const std::string plain = rig.dir.File("plain.sh"), folder = rig.dir.File("folder.sh"),
                    bare = rig.dir.File("bare.sh");
  // A script without execute permission and a directory give errno 13; an executable file with no
  // "#!" line gives errno 8.
  rig.dir.Write("plain.sh", "#!/bin/sh\nexit 0\n");
  ::chmod(plain.c_str(), 0644);
  ::mkdir(folder.c_str(), 0755);
  rig.dir.Write("bare.sh", "exit 0\n");
  ::chmod(bare.c_str(), 0755);
  const struct {
    std::string script, reason;
  } cases[] = {{plain, "[13] of execute \"" + plain + "\": Permission denied"},
               {folder, "[13] of execute \"" + folder + "\": Permission denied"},
               {bare, "[8] of execute \"" + bare + "\": Exec format error"}};
  for (const auto& c : cases) {
    rig.ex->SetCommand(U(c.script), u"HOURS", u"14_00");
    ASSERT_TRUE(rig.WaitDone());
    errors = rig.Errors();
    EXPECT_EQ(errors.back(), "error " + c.reason);
  }
  // One error from the missing script plus one per case.
  ASSERT_EQ(errors.size(), 4u);

  // No temporary directory: the command fails in the loop, which goes on.
  rig.ex->SetTempDir(U(rig.dir.File("nowhere")));
  // With the temp directory gone, creating "tmpin" fails. The error carries the "Main loop:"
  // prefix, and the executor stays usable.
  rig.ex->SetCommand(U(rig.dir.File("missing.sh")), u"CONNECT", u"");
  ASSERT_TRUE(rig.WaitDone());
  errors = rig.Errors();
  ASSERT_EQ(errors.size(), 5u);
  EXPECT_EQ(errors[4], "Main loop: error [2] of creating file \"tmpin\": No such file or directory");
  const std::string ok = WriteSoundScript(rig.dir, "ok.sh", "fine\n");
  // Once the temp directory is restored, the next command runs and its line comes back.
  rig.ex->SetTempDir(U(rig.TempDir()));
  rig.ex->SetCommand(U(ok), u"CONNECT", u"");
  ASSERT_TRUE(rig.WaitDone());
  EXPECT_EQ(rig.Lines(), (std::vector<std::string>{"fine"}));
}

}  // namespace
