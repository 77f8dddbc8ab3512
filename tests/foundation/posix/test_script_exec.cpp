// Starting scripts: real /bin/sh scripts report what they were given and
// what they inherited.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

#include "foundation/tzq_script_exec.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_text.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::U;

double SecondsSince(std::chrono::steady_clock::time_point aStart) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - aStart).count();
}

bool ProcessGone(pid_t aPid) { return ::kill(aPid, 0) != 0 && errno == ESRCH; }

// The positive process IDs written to aPath (through a rename, so complete).
std::vector<pid_t> ReadPids(const std::string& aPath) {
  std::vector<pid_t> pids;
  if (!kyv_test::WaitForFile(aPath)) return pids;
  std::ifstream f(aPath);
  pid_t p = 0;
  while (f >> p)
    if (p > 0) pids.push_back(p);
  return pids;
}

TEST(QuoteExecArg, ShowsEmptyAndBlankTextsQuoted) {
  const struct {
    std::u16string in, out;
  } cases[] = {
      {u"", u"\"\""},
      {u"plain", u"plain"},
      {u"Old Town", u"\"Old Town\""},
      {u"trailing ", u"\"trailing \""},
      {u"tab\there", u"tab\there"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArg(c.in), c.out);
}

TEST(ScriptExec, PassesTheArgumentsAsTheyAreAndEmptyOnesAsABlank) {
  KyvTestTempDir dir;
  const std::string script = kyv_test::WriteArgsScript(dir, "args.sh");
  ASSERT_EQ(ExecScript(U(script), {u"one", u"", u"two words", u"$HOME;*", u"end "}), 0);
  EXPECT_EQ(kyv_test::ReadArgs(script),
            (std::vector<std::string>{"5", "[one]", "[ ]", "[two words]", "[$HOME;*]", "[end ]"}));
}

TEST(ScriptExec, TakesAtMostTenArguments) {
  KyvTestTempDir dir;
  const std::string script = kyv_test::WriteArgsScript(dir, "args.sh");
  std::vector<std::u16string> args;
  for (int i = 1; i <= 12; ++i) args.push_back(U(std::to_string(i)));
  ASSERT_EQ(ExecScript(U(script), args), 0);
  const auto got = kyv_test::ReadArgs(script);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "10");
  EXPECT_EQ(got.back(), "[10]");
}

TEST(ScriptExec, StartFailuresAnswerMinusOneWithTheReason) {
  KyvTestTempDir dir;
  const std::string notExec = dir.Write("plain.sh", "#!/bin/sh\nexit 0\n");
  const struct {
    std::string path;
    int err;
  } cases[] = {
      {dir.File("missing.sh"), ENOENT},
      {notExec, EACCES},
      {dir.Path(), EACCES},
  };
  for (const auto& c : cases) {
    errno = 0;
    EXPECT_EQ(ExecScript(U(c.path), {}), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
    errno = 0;
    EXPECT_EQ(ExecScriptAndWait(U(c.path), {}), -1) << c.path;
    EXPECT_EQ(errno, c.err) << c.path;
  }
}

// The program ignores SIGPIPE and SIGCHLD, may block signals, and a library
// may leave a descriptor without close-on-exec: none of it reaches a script.
TEST(ScriptExec, ChildGetsDefaultSignalsAndNoForeignDescriptors) {
  KyvTestTempDir dir;
  const std::string script = kyv_test::WriteScript(
      dir, "env.sh",
      // Builtins only while the shell reads its own state: a shell blocks
      // every signal around each fork, so a child reading it would see them.
      "out=\"$0.out\"\n"
      "{ while IFS= read -r l; do case \"$l\" in SigIgn:*|SigBlk:*) echo \"$l\";; esac; done < /proc/$$/status\n"
      "  for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done; } > \"$out.tmp\"\n"
      "mv \"$out.tmp\" \"$out\"\n");
  struct sigaction ign{}, oldPipe{}, oldInt{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);
  sigaction(SIGINT, &ign, &oldInt);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &block, &oldMask);
  // Without O_CLOEXEC on purpose, at fixed numbers: the shell opens 10 and
  // up for itself, where the lowest free number may land.
  const int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 0);
  ASSERT_EQ(::dup2(opened, 77), 77);
  ASSERT_EQ(::dup2(opened, 78), 78);
  ::close(opened);

  for (bool wait : {false, true}) {
    ::unlink((script + ".out").c_str());
    const int rc = wait ? ExecScriptAndWait(U(script), {}) : ExecScript(U(script), {});
    ASSERT_EQ(rc, 0);
    const auto lines = kyv_test::ReadArgs(script);
    ASSERT_GE(lines.size(), 2u);
    // Signals 32 and 33 belong to the C library itself (threads); its spawn
    // leaves them ignored, and no program can send them by name.
    const unsigned long long internal = 0x180000000ULL;
    for (const char* field : {"SigIgn:", "SigBlk:"}) {
      auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(field, 0) == 0; });
      ASSERT_NE(it, lines.end()) << field;
      EXPECT_EQ(std::stoull(it->substr(std::strlen(field)), nullptr, 16) & ~internal, 0u) << *it;
    }
    for (const std::string& fd : {std::string("77"), std::string("78")})
      EXPECT_EQ(std::find(lines.begin(), lines.end(), fd), lines.end()) << "descriptor " << fd << " reached the script";
  }

  ::close(77);
  ::close(78);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &oldPipe, nullptr);
  sigaction(SIGINT, &oldInt, nullptr);
}

TEST(ScriptExec, AndWaitReturnsOnceTheScriptHasEnded) {
  KyvTestTempDir dir;
  const std::string done = dir.File("done");
  const std::string script = kyv_test::WriteScript(dir, "slow.sh", "sleep 0.3\ntouch \"$1\"\n");
  TExecWaitEnd end = ewe_TimedOut;
  ASSERT_EQ(ExecScriptAndWait(U(script), {U(done)}, TExecWaitOptions(), &end), 0);
  EXPECT_EQ(end, ewe_Ended);
  EXPECT_EQ(::access(done.c_str(), F_OK), 0);
}

// The program ignores SIGCHLD: the system reaps the script itself and
// waitpid answers ECHILD, which must count as "ended", not as a hang.
TEST(ScriptExec, AndWaitUnderIgnoredSigchldSeesTheEnd) {
  KyvTestTempDir dir;
  const std::string done = dir.File("done");
  const std::string script = kyv_test::WriteScript(dir, "slow.sh", "sleep 0.2\ntouch \"$1\"\n");
  struct sigaction ign{}, old{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGCHLD, &ign, &old);
  TExecWaitOptions o;
  o.TimeoutMs = 30000;
  TExecWaitEnd end = ewe_TimedOut;
  const auto start = std::chrono::steady_clock::now();
  const int rc = ExecScriptAndWait(U(script), {U(done)}, o, &end);
  const double took = SecondsSince(start);
  sigaction(SIGCHLD, &old, nullptr);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(end, ewe_Ended);
  EXPECT_EQ(::access(done.c_str(), F_OK), 0);
  EXPECT_LT(took, 20.0);
}

// A script that never ends is stopped after its time-out together with what
// it started, and reaped; one that ignores SIGTERM gets SIGKILL.
TEST(ScriptExec, AndWaitStopsAHangingScriptAndItsChildren) {
  KyvTestTempDir dir;
  const struct {
    const char* name;
    const char* body;
  } cases[] = {
      {"hang.sh", "sleep 300 &\necho $$ $! > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nwait\n"},
      {"stubborn.sh",
       "trap '' TERM\nsleep 300 &\necho $$ $! > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nwhile :; do sleep 1; done\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = kyv_test::WriteScript(dir, c.name, c.body);
    const std::string pidFile = dir.File(std::string(c.name) + ".pids");
    TExecWaitOptions o;
    // Long enough for a loaded machine to start the shell and its child.
    o.TimeoutMs = 3000;
    o.TermGraceMs = 300;
    TExecWaitEnd end = ewe_Ended;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(ExecScriptAndWait(U(script), {U(pidFile)}, o, &end), 0);
    EXPECT_LT(SecondsSince(start), 60.0);
    EXPECT_EQ(end, ewe_TimedOut);
    const std::vector<pid_t> pids = ReadPids(pidFile);
    ASSERT_EQ(pids.size(), 2u) << "the script did not get to write its pids";
    const pid_t scriptPid = pids[0];
    const pid_t childPid = pids[1];
    EXPECT_TRUE(ProcessGone(scriptPid)) << "the script was left running or unreaped";
    // The grandchild belongs to init once killed; give it a moment to go.
    bool childGone = false;
    for (int i = 0; i < 500 && !childGone; ++i) {
      childGone = ProcessGone(childPid);
      if (!childGone) ::usleep(10000);
    }
    EXPECT_TRUE(childGone) << "the script's own child outlived it";
  }
}

TEST(ScriptExec, AndWaitStopsTheScriptWhenAborted) {
  KyvTestTempDir dir;
  const std::string script =
      kyv_test::WriteScript(dir, "hang.sh", "echo $$ > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nexec sleep 300\n");
  const std::string pidFile = dir.File("pid");
  TExecWaitOptions o;
  o.TimeoutMs = 600000;
  o.Abort = [&] { return ::access(pidFile.c_str(), F_OK) == 0; };
  TExecWaitEnd end = ewe_Ended;
  ASSERT_EQ(ExecScriptAndWait(U(script), {U(pidFile)}, o, &end), 0);
  EXPECT_EQ(end, ewe_Aborted);
  const std::vector<pid_t> pids = ReadPids(pidFile);
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(ProcessGone(pids[0]));
}

}  // namespace
