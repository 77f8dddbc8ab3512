// The program's pure pieces: the command table, the PID file, paths, signal
// names, the audiolevel value, the statistic text, the escaping of foreign
// text and the log output's reopen.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "console/tzq_kyv_cli_cmds.h"
#include "console/tzq_kyv_cli_pidfile.h"
#include "console/tzq_kyv_cli_program_os.h"
#include "radio/tzq_kyv_cli_signaler.h"
#include "console/tzq_kyv_cli_run.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_text.h"

using kyvtest::FromU8;
using kyvtest::U8;

namespace {
void WriteFile(const std::string& aPath, const std::string& aData) {
  std::ofstream f(aPath, std::ios::binary);
  f << aData;
}
std::string ReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
// A thread that reads aFd to its end into aGot: after aStartMs, aChunk
// bytes at most at a time, aPauseMs after each.
std::thread ReaderOf(int aFd, std::string& aGot, int aStartMs = 0, size_t aChunk = 65536, int aPauseMs = 0) {
  return std::thread([aFd, &aGot, aStartMs, aChunk, aPauseMs] {
    std::this_thread::sleep_for(std::chrono::milliseconds(aStartMs));
    std::string buf(aChunk, '\0');
    for (;;) {
      const ssize_t n = read(aFd, &buf[0], buf.size());
      if (n <= 0) return;
      aGot.append(buf.data(), static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::milliseconds(aPauseMs));
    }
  });
}
}  // namespace

TEST(CliCommands, FindCommandTable) {
  struct Case {
    const char16_t* a1;
    const char16_t* a2;
    const char16_t* a3;
    bool found;
    TRunnerCommand cmd;
    const char16_t* run;
    const char16_t* value;
  } cases[] = {
      {u"", u"", u"", true, rrc_DEBUG, u"DEBUG", u""},
      {u"debug", u"x.cfg", u"", true, rrc_DEBUG, u"DEBUG", u"debug"},
      {u"checkinput:COM:COM1", u"", u"", true, rrc_CHKINPUT, u"CHECKINPUT", u"COM:COM1"},
      {u"CheckInput", u"", u"", true, rrc_CHKINPUT, u"CHECKINPUT", u"CheckInput"},
      {u"audiolevel:", u"", u"", true, rrc_AUDIOLVL, u"AUDIOLEVEL", u""},
      {u"AUDIOLEVEL:40/1", u"", u"", true, rrc_AUDIOLVL, u"AUDIOLEVEL", u"40/1"},
      {u"checkrateconfig", u"", u"", true, rrc_CHKRATECFG, u"CHECKRATECONFIG", u"checkrateconfig"},
      {u"checkrate", u"", u"", true, rrc_HELP, u"HELP", u"checkrate"},
      {u"checkrate", u"dev", u"", true, rrc_CHKRATE, u"CHECKRATE", u"checkrate"},
      {u"setauthpass", u"", u"", true, rrc_HELP, u"HELP", u"setauthpass"},
      {u"setmanager", u"addr", u"", true, rrc_HELP, u"HELP", u"setmanager"},
      {u"setmanager", u"addr", u"1", true, rrc_SETMANAGER, u"SETMANAGER", u"setmanager"},
      {u"daemon", u"", u"", true, rrc_DAEMON, u"DAEMON", u"daemon"},
      {u"Stop", u"", u"", true, rrc_STOP, u"STOP", u"Stop"},
      {u"reopenlog", u"", u"", true, rrc_REOPENLOG, u"REOPENLOG", u"reopenlog"},
      {u"debug:x", u"", u"", false, rrc_DEBUG, u"DEBUG", u"debug:x"},
      {u"nosuch", u"", u"", false, rrc_DEBUG, u"DEBUG", u"nosuch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.a1));
    TFoundCommand f;
    EXPECT_EQ(FindCommand(c.a1, c.a2, c.a3, f), c.found);
    EXPECT_EQ(f.Command, c.cmd);
    EXPECT_EQ(U8(f.RunCommand), U8(c.run));
    EXPECT_EQ(U8(f.Value), U8(c.value));
  }
  EXPECT_EQ(CommandTable().size(), 22u);
  TFoundCommand f;
  FindCommand(u"help", u"", u"", f);
  EXPECT_EQ(f.Flags, uint32_t(rcf_LIGHT));
  FindCommand(u"checkinput", u"", u"", f);
  EXPECT_EQ(EngineFlagsOf(f.Flags), mf_NO_ABORT_TEXT | mf_NO_HOURS | mf_NO_DTMF | mf_NO_AGC | mf_NO_HPF);
  EXPECT_EQ(CommandsHelpLines(false).size(), 20u);
  EXPECT_EQ(CommandsHelpLines(true).size(), 25u);
}

TEST(CliPidFile, ReadsOnlyAValidNumber) {
  KyvTestTempDir dir;
  const std::string name = dir.File("k.pid");
  struct Case {
    std::string data;
    bool ok;
    int32_t pid;
  } cases[] = {{"1234\n", true, 1234},       {"  1234  \n", true, 1234},    {"1234", true, 1234},
               {"12a\n", false, 0},          {"", false, 0},                {"0\n", false, 0},
               {"-7\n", false, 0},           {"42\r\n99\n", true, 42},      {std::string("5\0" "6", 3), true, 5},
               {"123456789012345678901234", false, 0}, {"                   7 junk", true, 7},
               {"                  77\n", true, 77}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    WriteFile(name, c.data);
    int32_t pid = -99;
    EXPECT_EQ(ReadPidFile(FromU8(name), pid), c.ok);
    EXPECT_EQ(pid, c.ok ? c.pid : -99);
  }
  int32_t pid = 0;
  EXPECT_EQ(KyvRaisedText([&] { ReadPidFile(FromU8(dir.File("none")), pid); }), "No such file or directory");
}

// The daemon writes its number into the file it holds open and locked: in
// place, over a longer number a crashed daemon left.
TEST(CliPidFile, WrittenInPlaceOverWhatTheFileHeld) {
  KyvTestTempDir dir;
  const std::string name = dir.File("k.pid");
  WriteFile(name, "123456789\n");
  struct stat before{};
  ASSERT_EQ(stat(name.c_str(), &before), 0);
  const int fd = open(name.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  WritePidFile(fd, FromU8(name), 4321);
  close(fd);
  EXPECT_EQ(ReadFile(name), "4321\n");
  struct stat after{};
  ASSERT_EQ(stat(name.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  int32_t pid = 0;
  EXPECT_TRUE(ReadPidFile(FromU8(name), pid));
  EXPECT_EQ(pid, 4321);
  // A file it cannot write raises the file's write error.
  const int ro = open(name.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  const std::string raised = KyvRaisedText([&] { WritePidFile(ro, FromU8(name), 1); });
  close(ro);
  EXPECT_NE(raised.find("writing file"), std::string::npos) << raised;
  EXPECT_NE(raised.find(name), std::string::npos) << raised;
  EXPECT_EQ(ReadFile(name), "4321\n");
}

// Only a write lock names a daemon, and its own lock names its process;
// readers' locks of either kind, and the number in the file, name none.
TEST(CliPidFile, OnlyTheDaemonsWriteLockNamesIt) {
  KyvTestTempDir dir;
  const std::string name = dir.File("k.pid");
  WriteFile(name, std::to_string(getpid()) + "\n");  // a live process's number, no lock
  const int look = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(look, 0);
  int32_t pid = -1;
  bool away = true;
  EXPECT_EQ(PidFileHolder(look, pid, away), 0);
  EXPECT_EQ(pid, 0);
  EXPECT_FALSE(away);
  // Readers: a flock of either kind, a shared lock of the file.
  const int reader = open(name.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(flock(reader, LOCK_EX | LOCK_NB), 0);
  ASSERT_EQ(SharePidFile(reader), 0);
  EXPECT_EQ(PidFileHolder(look, pid, away), 0);
  // A write lock needs the file open for writing.
  EXPECT_EQ(TakePidFileGuard(reader), EBADF);
  EXPECT_EQ(TakePidFileOwnLock(reader), EBADF);
  close(reader);
  // The guard alone (a start before its fork) names no process yet.
  const int start = open(name.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(start, 0);
  ASSERT_EQ(TakePidFileGuard(start), 0);
  EXPECT_EQ(PidFileHolder(look, pid, away), 1);
  EXPECT_EQ(pid, 0);
  EXPECT_FALSE(away);
  EXPECT_NE(SharePidFile(look), 0);
  // A forked child holds the guard with the open file and takes its own.
  int ready[2], done[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  const pid_t child = fork();
  if (child == 0) {
    char c = TakePidFileOwnLock(start) == 0 ? '1' : '0';
    (void)!write(ready[1], &c, 1);
    (void)!read(done[0], &c, 1);
    _exit(0);
  }
  close(start);  // the guard stays with the child's copy
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  EXPECT_EQ(PidFileHolder(look, pid, away), 1);
  EXPECT_EQ(pid, child);
  // A second start finds the guard taken.
  const int second = open(name.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(second, 0);
  const int busy = TakePidFileGuard(second);
  EXPECT_TRUE(busy == EAGAIN || busy == EACCES) << busy;
  (void)!write(done[1], "x", 1);
  int st = 0;
  waitpid(child, &st, 0);
  // Its locks go with it.
  EXPECT_EQ(PidFileHolder(look, pid, away), 0);
  EXPECT_EQ(TakePidFileGuard(second), 0);
  for (int fd : {second, look, ready[0], ready[1], done[0], done[1]}) close(fd);
}

TEST(CliPidFile, PathsAndSignalNames) {
  EXPECT_EQ(U8(ResolveConfigPathWithDir(u"run/k.pid", u"kyvclient.pid", u"/var/run/", u"/opt/kyv")),
            "/opt/kyv/run/k.pid");
  EXPECT_EQ(U8(ResolveConfigPathWithDir(u"/tmp/k.pid", u"kyvclient.pid", u"/var/run/", u"/opt/kyv")), "/tmp/k.pid");
  EXPECT_EQ(U8(ResolveConfigPathWithDir(u"  ", u"kyvclient.pid", u"/var/run/", u"/opt/kyv")),
            "/var/run/kyvclient.pid");
  EXPECT_EQ(U8(ResolveConfigPathWithDir(u"k.pid", u"kyvclient.pid", u"/var/run/", u"/opt/kyv")), "/var/run/k.pid");
  EXPECT_EQ(GetSignalName(SIGTERM), "SIGTERM");
  EXPECT_EQ(GetSignalName(SIGINT), "SIGINT");
  EXPECT_EQ(GetSignalName(SIGHUP), "SIGHUP");
  EXPECT_EQ(GetSignalName(SIGUSR2), "SIGUSR2");
  EXPECT_EQ(GetSignalName(70), "Signal #70");
  EXPECT_EQ(GetSignalName(SIGRTMIN), "SIGRTMIN");
  EXPECT_EQ(GetSignalName(SIGRTMIN + 3), "SIGRTMIN+3");
  EXPECT_EQ(GetSignalName(SIGRTMAX), "SIGRTMAX");
  EXPECT_EQ(GetSignalName(SIGXCPU), "SIGXCPU");
#ifdef SIGPWR
  EXPECT_EQ(GetSignalName(SIGPWR), "SIGPWR");
#endif
}

TEST(CliRun, AudioLevelValues) {
  struct Case {
    const char16_t* v;
    int32_t width, mode;
  } cases[] = {{u"audiolevel", 66, 0}, {u"", 66, 0},     {u"40/1", 40, 1}, {u"abc/2", 66, 2},
               {u"-5", 66, 0},        {u"30", 30, 0},   {u"0/x", 66, 0},  {u"12/", 12, 0},
               // No wider than a console shows.
               {u"500", 500, 0},      {u"501", 500, 0}, {u"100000/1", 500, 1}, {u"2147483647", 500, 0}};
  for (const Case& c : cases) {
    int32_t w = 0, m = 0;
    ParseAudioLevelValue(c.v, w, m);
    EXPECT_EQ(w, c.width) << U8(c.v);
    EXPECT_EQ(m, c.mode) << U8(c.v);
  }
}

TEST(CliRun, StatisticAndForeignText) {
  EXPECT_EQ(U8(ProtocolStatisticText(2000, 1500, 100, 50)), "LP=50.0; WT=25.0; PT=2.000; ST=1.50");
  EXPECT_EQ(U8(ProtocolStatisticText(0, 0, 3, 3)), "LP=INF; WT=INF; PT=0.000; ST=0.00");
  EXPECT_EQ(U8(EscapeForeign(u"plain \\ text")), "plain \\ text");
  EXPECT_EQ(U8(EscapeForeign(u"a\r\nb\x1b[2J\x7f")), "a\\x000D\\x000Ab\\x001B[2J\\x007F");
  EXPECT_EQ(U8(EscapeForeign(u"x\u2028y")), "x\\x2028y");
  // The C1 controls drive terminals too (U+009B is a whole CSI); the letters
  // on either side of them stay.
  EXPECT_EQ(U8(EscapeForeign(u"~\u0080\u009b2J\u0085\u009f\u00a0\u00e9")),
            "~\\x0080\\x009B2J\\x0085\\x009F\u00a0\u00e9");
}

// Written by the caller, and by the writer thread of a run.
TEST(CliRun, LogReopenKeepsTheOldFileOnFailure) {
  for (const bool writer : {false, true}) {
    SCOPED_TRACE(writer ? "writer thread" : "caller");
    KyvTestTempDir dir;
    const std::string log = dir.File("k.log");
    TKyvTextOut out(-1);
    ASSERT_EQ(out.OpenAppendOrCreate(FromU8(log)), 0);
    if (writer) out.StartWriter([](uint64_t) { return std::string("lost"); });
    out.WriteLine("one");
    out.Flush();
    // Moved away: the reopen starts a new file by the old name.
    ASSERT_EQ(out.Settle(), true);
    ASSERT_EQ(rename(log.c_str(), (log + ".1").c_str()), 0);
    out.WriteLine("two");
    EXPECT_EQ(out.Reopen(), 0);
    out.WriteLine("three");
    out.Flush();
    ASSERT_EQ(out.Settle(), true);
    EXPECT_EQ(ReadFile(log + ".1"), "one\ntwo\n");
    EXPECT_EQ(ReadFile(log), "three\n");
    // The name now taken by a directory: the reopen fails, the open file
    // stays.
    ASSERT_EQ(rename(log.c_str(), (log + ".2").c_str()), 0);
    ASSERT_EQ(mkdir(log.c_str(), 0700), 0);
    EXPECT_NE(out.Reopen(), 0);
    out.WriteLine("four");
    out.Close();
    EXPECT_EQ(ReadFile(log + ".2"), "three\nfour\n");
  }
}

// A run's output that nobody reads: every flush returns at once, whole lines
// beyond the bound are lost and counted, the count is said on a line of its
// own where the loss was once the output moves again, and the end of a run
// gives up on an output that stopped moving.
TEST(CliRun, OutputNotReadCostsCountedLinesOnly) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const int pipeSize = fcntl(fds[1], F_GETPIPE_SZ);
  ASSERT_GT(pipeSize, 0);
  {
    TKyvTextOut out(fds[1]);
    out.StartWriter([](uint64_t aLost) { return "lost " + std::to_string(aLost); });
    const std::string line(99, 'x');  // 100 bytes with its line end
    const size_t fits = (static_cast<size_t>(pipeSize) + TKyvTextOut::cQueueBound) / 100;
    const size_t lines = fits + 500;
    const auto started = std::chrono::steady_clock::now();
    for (size_t i = 0; i < lines; ++i) {
      out.WriteLine(line);
      out.Flush();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << "flushes waited";
    // The reader comes back.
    std::string got;
    std::thread reader = ReaderOf(fds[0], got);
    EXPECT_TRUE(out.Settle());
    out.WriteLine("after");
    out.Close();
    close(fds[1]);  // the output was given, not owned
    reader.join();
    size_t written = 0, at = 0, lostAt = std::string::npos;
    uint64_t lost = 0;
    while (at < got.size()) {
      const size_t end = got.find('\n', at);
      ASSERT_NE(end, std::string::npos) << "a line cut at " << at;
      const std::string l = got.substr(at, end - at);
      if (l == line) {
        ++written;
      } else if (l.rfind("lost ", 0) == 0) {
        // A loaded machine may let the writer drain between two losses:
        // each gap then gets its own count, after the lines before it.
        EXPECT_GT(written, lostAt == std::string::npos ? 0 : lostAt) << "a count after each gap";
        lostAt = written;
        lost += std::stoull(l.substr(5));
      } else {
        EXPECT_EQ(l, "after");
        EXPECT_EQ(end + 1, got.size()) << "the last line";
      }
      at = end + 1;
    }
    EXPECT_GT(lost, 0u);
    EXPECT_EQ(written + lost, lines) << "every line written or counted";
    EXPECT_NE(lostAt, std::string::npos) << "the loss was counted";
    // The bound is of the memory the lines take, each with its keeping: less
    // than the bound's bytes of lines, and not much less.
    const size_t inPipe = static_cast<size_t>(pipeSize) / 100;
    EXPECT_GE(written, inPipe + TKyvTextOut::cQueueBound / 400) << "the bound holds what it says";
    EXPECT_LE(written, inPipe + TKyvTextOut::cQueueBound / 100 + 1) << "the bound holds what it says";
  }
  close(fds[0]);

  // The end of a run on an output that never moves again: bounded, and the
  // writer is left to the process's end.
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  {
    TKyvTextOut out(fds[1]);
    out.StartWriter([](uint64_t aLost) { return "lost " + std::to_string(aLost); });
    for (int i = 0; i < pipeSize / 10 + 100; ++i) out.WriteLine("123456789");
    out.Flush();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(out.Settle(200));
    out.Close();
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::milliseconds(TKyvTextOut::cEndStallMs) + std::chrono::seconds(10));
  }
  // The writer is still in its write: the pipe stays open under it.
}

// An output that another program sharing it left non-blocking, full when
// the text comes and read slowly: the writes wait for it, and every byte
// arrives, by each road of ours to the standard streams: the program's own
// lines, the one-shot commands' output, and the writer thread of a run.
TEST(CliRun, NonBlockingOutputIsWaitedFor) {
  enum TRoad { rdProgramLine, rdCaller, rdWriter };
  for (const TRoad road : {rdProgramLine, rdCaller, rdWriter}) {
    SCOPED_TRACE(road);
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    ASSERT_GT(fcntl(fds[1], F_SETPIPE_SZ, 4096), 0);
    ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
    const std::string full(4096, '-');
    ASSERT_EQ(write(fds[1], full.data(), full.size()), static_cast<ssize_t>(full.size()));
    std::string text;
    for (int i = 0; i < 300; ++i) text += "line " + std::to_string(i) + std::string(60, 'x') + "\n";
    std::string got;
    // A slow reader: a few hundred bytes at a time.
    std::thread reader = ReaderOf(fds[0], got, 200, 700, 5);
    int error = -1;
    if (road == rdProgramLine) {
      FILE* f = fdopen(fds[1], "w");
      ASSERT_NE(f, nullptr);
      error = ProgramWriteLine(f, FromU8(text.substr(0, text.size() - 1)));
      fclose(f);
    } else {
      TKyvTextOut out(fds[1]);
      if (road == rdWriter) out.StartWriter([](uint64_t aLost) { return "lost " + std::to_string(aLost); });
      out.Write(text);
      out.Flush();
      EXPECT_TRUE(out.Settle());
      out.Close();
      error = out.WriteError();
      close(fds[1]);
    }
    reader.join();
    close(fds[0]);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(got.size(), full.size() + text.size());
    EXPECT_TRUE(got == full + text) << "every byte, in order";
  }
}

// A flush larger than the bound alone (a long list) is taken whole, and
// while the output holds it still, a second one is lost and counted: the
// writer never holds more than the bound beside one such flush, the one it
// is writing included.
TEST(CliRun, OutputNotReadHoldsOneLongFlushAtMost) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  const std::string line(99, 'x');
  const size_t perList = 2 * TKyvTextOut::cQueueBound / 100;
  std::string got;
  {
    TKyvTextOut out(fds[1]);
    out.StartWriter([](uint64_t aLost) { return "lost " + std::to_string(aLost); });
    for (size_t i = 0; i < perList; ++i) out.WriteLine(line);
    out.Flush();
    // The writer takes the first list and waits in its write.
    EXPECT_FALSE(out.Settle(300));
    for (size_t i = 0; i < perList; ++i) out.WriteLine(line);
    out.Flush();
    for (int i = 0; i < 10; ++i) {
      out.WriteLine("short");
      out.Flush();
    }
    std::thread reader = ReaderOf(fds[0], got);
    EXPECT_TRUE(out.Settle());
    out.Close();
    close(fds[1]);
    reader.join();
  }
  close(fds[0]);
  std::string want;
  for (size_t i = 0; i < perList; ++i) want += line + "\n";
  want += "lost " + std::to_string(perList) + "\n";
  for (int i = 0; i < 10; ++i) want += "short\n";
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "the first list whole, the second counted, the short lines after it";
}

// A fault of the program itself (a bad address, an abort()) lowers the
// radio's outputs before the process ends, and then ends it as the fault
// would: killed by its signal, or, under ASan or TSan, through the
// sanitizer's own report of the fault, which the handler hands on to.
TEST(CliProgramFault, OwnFaultLowersTheOutputsAndEndsAsTheFaultWould) {
  for (const int sig : {SIGSEGV, SIGABRT}) {
    KyvTestTempDir dir;
    const std::string ptt = dir.File("ptt"), light = dir.File("light");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ProgramHoldStopRequests();
      TKyvSignaler s;
      std::u16string error;
      s.RegisterSignalInterface(ist_PTT, u"FILE:" + FromU8(ptt), error);
      s.RegisterSignalInterface(ist_LIGHT, u"FILE:" + FromU8(light) + u":l:INVERTED", error);
      s.OpenAll(true, 0);
      s.SignalSetValue(ist_PTT, true, 0);
      s.SignalSetValue(ist_LIGHT, true, 0);
      struct stat st;
      if (stat(ptt.c_str(), &st) != 0 || stat(light.c_str(), &st) == 0) _exit(42);  // not keyed
      // A bad address that no check of the compiler's or a sanitizer's sees
      // coming: the fault itself is what is tested.
      volatile int* volatile bad = reinterpret_cast<volatile int*>(std::uintptr_t{16});
      if (sig == SIGSEGV) *bad = 1;
      abort();
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 42) << "the child's lines were not keyed";
#if defined(KYV_ASAN) || defined(KYV_TSAN)
    EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == sig) || (WIFEXITED(status) && WEXITSTATUS(status) != 0))
        << sig << " " << status;
#else
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig << " " << status;
#endif
    struct stat st;
    EXPECT_NE(stat(ptt.c_str(), &st), 0) << sig << ": the NORMAL marker was removed";
    EXPECT_EQ(stat(light.c_str(), &st), 0) << sig << ": the INVERTED marker was made";
  }
}
