// The manager's event scripts: hooks and the refused-password script run
// for real and show what they were given; the sound scripts go through a
// real executor.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

#include "engine/tzq_kyv_cli_scripts.h"
#include "foundation/tzq_fileutils.h"
#include "tests/support/file_test_util.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_text.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

using kyvtest::A;
using kyvtest::U;
// The hooks and the invalid-password script get this process's id as an argument, so expected
// lines are built from getpid.
std::string Pid() { return std::to_string(::getpid()); }

// CallsignOpname holds a comma and a space and Description is empty, so the cases cover both
// quoting and an empty argument.
TKyvClientRec Talker() {
  TKyvClientRec r;
  r.cr_ClientID = "7001";
  r.cr_ClientIDU = u"7001";
  r.CallsignOpname = u"XY9Z, Ann";
  r.CityCityPart = u"Old Town";
  r.Country = u"Utopia";
  r.BandChannel = u"2m";
  // The empty description shows as "" in the reported command line, while the expected argument
  // list records it as a single space.
  r.Description = u"";
  return r;
}

// For the transmit hooks the callsign and operator name are joined as "AB1CD, Bob" and City and
// CityPart as "Town - North".
TKyvAccount Account() {
  TKyvAccount a;
  SetAccountDefaults(a);
  a.acc_Callsign = u"AB1CD";
  a.OperatorName = u"Bob";
  a.City = u"Town";
  a.CityPart = u"North";
  a.Country = u"Land";
  a.Description = u"a gateway";
  a.BandChannel = u"70cm";
  a.ClientType = clt_GATEWAY;
  return a;
}

// Builds what ReadArgs is expected to return: the argument count first, then each argument in
// square brackets, e.g. {"a","b"} gives {"2","[a]","[b]"}.
std::vector<std::string> Bracketed(const std::vector<std::string>& aArgs) {
  std::vector<std::string> r{std::to_string(aArgs.size())};
  for (const std::string& a : aArgs) r.push_back("[" + a + "]");
  return r;
}

// Each case pairs a hook call with the arguments the script receives and the command line it
// reports; arguments containing spaces are double-quoted and an empty last argument appears as "".
TEST(HookScripts, ReceptionAndTransmissionArguments) {
  KyvTestTempDir dir;
  const std::string script = kyv_test::WriteArgsScript(dir, "hook.sh");
  const TKyvLoginInfo login(Account());
  const struct {
    const char* word;
    std::function<TKyvScriptReport()> run;
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {"RXSTART", [&] { return RunRxHookScript(U(script), true, u"/c f.cfg", Talker()); },
       {"RXSTART", "/c f.cfg", Pid(), "XY9Z, Ann", "Old Town", "Utopia", "2m", " ", "7001"},
       script + " RXSTART \"/c f.cfg\" " + Pid() + " \"XY9Z, Ann\" \"Old Town\" Utopia 2m \"\" 7001"},
      {"RXSTOP", [&] { return RunRxHookScript(U(script), false, u"/c.cfg", Talker()); },
       {"RXSTOP", "/c.cfg", Pid(), "XY9Z, Ann", "Old Town", "Utopia", "2m", " ", "7001"},
       script + " RXSTOP /c.cfg " + Pid() + " \"XY9Z, Ann\" \"Old Town\" Utopia 2m \"\" 7001"},
      {"TXSTART", [&] { return RunTxHookScript(U(script), true, u"/c.cfg", login, u"42"); },
       {"TXSTART", "/c.cfg", Pid(), "AB1CD, Bob", "Town - North", "Land", "70cm", "a gateway", "42"},
       script + " TXSTART /c.cfg " + Pid() + " \"AB1CD, Bob\" \"Town - North\" Land 70cm \"a gateway\" 42"},
      {"TXSTOP", [&] { return RunTxHookScript(U(script), false, u"/c.cfg", login, u""); },
       {"TXSTOP", "/c.cfg", Pid(), "AB1CD, Bob", "Town - North", "Land", "70cm", "a gateway", " "},
       script + " TXSTOP /c.cfg " + Pid() + " \"AB1CD, Bob\" \"Town - North\" Land 70cm \"a gateway\" \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    ::unlink((script + ".out").c_str());
    // The previous case's .out file is removed first, so ReadArgs sees only this run.
    const TKyvScriptReport r = c.run();
    EXPECT_TRUE(r.Ran);
    EXPECT_FALSE(r.Error);
    EXPECT_EQ(A(r.CommandLine), c.line);
    // The report text is the command line with the prefix "RXTX hook exec: ", for receive and
    // transmit hooks alike.
    EXPECT_EQ(A(r.Text), "RXTX hook exec: " + c.line);
    EXPECT_EQ(kyv_test::ReadArgs(script), Bracketed(c.args));
  }
}

// An empty script name gives a report with Ran false; a script that cannot start still counts as
// run, with Error set and Result -1.
TEST(HookScripts, EmptyScriptRunsNothingAndAFailedStartIsAnError) {
  const TKyvScriptReport none = RunRxHookScript(u"", true, u"/c.cfg", Talker());
  EXPECT_FALSE(none.Ran);
  const TKyvScriptReport noneTx = RunTxHookScript(u"", true, u"/c.cfg", TKyvLoginInfo(Account()), u"1");
  EXPECT_FALSE(noneTx.Ran);

  const TKyvScriptReport bad = RunRxHookScript(u"/nonexistent/hook.sh", false, u"/c.cfg", Talker());
  EXPECT_TRUE(bad.Ran);
  EXPECT_TRUE(bad.Error);
  EXPECT_EQ(bad.Result, -1);
  // The line names the system's reason, not the bare result.
  EXPECT_EQ(A(bad.Text), "RXTX hook exec: error [2] of execute \"/nonexistent/hook.sh RXSTOP /c.cfg " + Pid() +
                             " \"XY9Z, Ann\" \"Old Town\" Utopia 2m \"\" 7001\": No such file or directory");
}

// Routing rules: a report that did not run posts nothing, an error goes to the error poster
// whatever logExec is, and a good run goes to the info poster only when logExec is true.
TEST(HookScripts, ReportsGoToTheRightPoster) {
  TKyvScriptReport ok;
  ok.Ran = true;
  ok.Text = u"ok line";
  TKyvScriptReport failed = ok;
  failed.Error = true;
  failed.Text = u"bad line";
  const struct {
    TKyvScriptReport report;
    bool logExec;
    std::string errors, infos;
  } cases[] = {
      {TKyvScriptReport(), true, "", ""},
      {ok, true, "", "ok line"},
      {ok, false, "", ""},
      {failed, false, "bad line", ""},
      {failed, true, "bad line", ""},
  };
  for (const auto& c : cases) {
    std::string errors, infos;
    PostScriptReport(c.report, c.logExec, [&](const std::u16string& t) { errors += A(t); },
                     [&](const std::u16string& t) { infos += A(t); });
    EXPECT_EQ(errors, c.errors);
    EXPECT_EQ(infos, c.infos);
  }
}

// Unlike the hooks, the pid comes last here: "C", manager host and port, an empty value, server
// host and port, the config path, then the pid.
TEST(InvalidPasswordScript, ArgumentsAndLine) {
  KyvTestTempDir dir;
  const std::string script = kyv_test::WriteArgsScript(dir, "pw.sh");
  const TKyvScriptReport r = RunInvalidStaticPasswordScript(U(script), u"mgr.example", 10025, u"", u"srv.example",
                                                            9000, u"/my cfg");
  EXPECT_TRUE(r.Ran);
  EXPECT_FALSE(r.Error);
  const std::string line = script + " C mgr.example 10025 \"\" srv.example 9000 \"/my cfg\" " + Pid();
  EXPECT_EQ(A(r.Text), "Invalid password exec: " + line);
  EXPECT_EQ(kyv_test::ReadArgs(script),
            Bracketed({"C", "mgr.example", "10025", " ", "srv.example", "9000", "/my cfg", Pid()}));
  // An empty script name runs nothing even when every other argument is set.
  EXPECT_FALSE(RunInvalidStaticPasswordScript(u"", u"m", 1, u"e", u"s", 2, u"c").Ran);
}

// Each line is joined to the sound directory and ".wav" is appended unless the name already ends
// in .wav in any letter case, so "wav" and "a.mp3" both get the suffix.
TEST(SoundScripts, LinesBecomeFilesInTheSoundDirectory) {
  const struct {
    const char* line;
    const char* file;
  } cases[] = {
      {"12", "/snd/12.wav"},
      {"oclock.WAV", "/snd/oclock.WAV"},
      {"x.Wav", "/snd/x.Wav"},
      {"wav", "/snd/wav.wav"},
      {"a.mp3", "/snd/a.mp3.wav"},
  };
  for (const auto& c : cases) EXPECT_EQ(A(SoundScriptLineToFile(U(c.line), u"/snd")), c.file);
}

// A relative Dir is taken under ExeDir and an absolute one as is. An empty Dir falls back to
// "hours" or "informer", and for Connect to SoundsDir or else "sounds". Connect ignores its own
// TempDir. The temp directory is the kind's TempDir, else SystemTempDir under ExeDir, else the
// system's directory (nullptr in wantTemp).
TEST(SoundScripts, DirectoriesPerKind) {
  TKyvExecutorProcess ex;
  TKyvSoundScriptsConfig cfg;
  cfg.ExeDir = u"/opt/kyv";
  const struct {
    const char* soundsDir;
    const char* systemTemp;
    TKyvSoundScriptKind kind;
    const char* dir;
    const char* tempDir;
    const char* wantSound;
    const char* wantTemp;
  } cases[] = {
      {"", "", kssk_Hours, "", "", "/opt/kyv/hours", nullptr},
      {"", "tmpx", kssk_Hours, "h", "ht", "/opt/kyv/h", "/opt/kyv/ht"},
      {"", "tmpx", kssk_Informer, "", "", "/opt/kyv/informer", "/opt/kyv/tmpx"},
      {"", "/var/t", kssk_Informer, "/i", "/it", "/i", "/it"},
      {"", "", kssk_Connect, "", "ignored", "/opt/kyv/sounds", nullptr},
      {"snd", "/var/t", kssk_Connect, "", "ignored", "/opt/kyv/snd", "/var/t"},
      {"snd", "/var/t", kssk_Connect, "c", "", "/opt/kyv/c", "/var/t"},
  };
  // cfg is reused across cases; each case overwrites only its own kind's settings, and a new
  // TKyvSoundScripts is built from the current config.
  for (const auto& c : cases) {
    cfg.SoundsDir = U(c.soundsDir);
    cfg.SystemTempDir = U(c.systemTemp);
    cfg.Kinds[c.kind].Dir = U(c.dir);
    cfg.Kinds[c.kind].TempDir = U(c.tempDir);
    TKyvSoundScripts s(ex, cfg);
    EXPECT_EQ(A(s.SoundDirectory(c.kind)), c.wantSound);
    // Without any setting: the system's temporary directory.
    EXPECT_EQ(s.TempDirectory(c.kind), c.wantTemp ? U(c.wantTemp) : GetTempDirectory());
  }
}

// Holds a temporary directory with a "tmp" subdirectory, a config whose relative SystemTempDir
// resolves into it, and a started executor whose output callback sets the scripts' ready flag.
class SoundRig {
 public:
  SoundRig(bool aHoursEnabled, const std::string& aHoursScript) {
    ::mkdir(dir.File("tmp").c_str(), 0700);
    cfg.ExeDir = U(dir.Path());
    cfg.SystemTempDir = u"tmp";
    // Hours: the given switch and script, with empty Dir and TempDir, so sounds resolve to "hours"
    // under ExeDir and exchange files go to "tmp".
    cfg.Kinds[kssk_Hours] = {aHoursEnabled, U(aHoursScript), u"", u""};
    ex = std::make_unique<TKyvExecutorProcess>();
    scripts = std::make_unique<TKyvSoundScripts>(*ex, cfg);
    // The callback is installed before Start and reaches the scripts object through this.
    ex->SetOnOutput([this] { scripts->MarkOutputReady(); });
    ex->Start();
  }
  // Polls 6000 times at 5 ms, about 30 seconds, for the output-ready flag.
  bool WaitReady() {
    for (int i = 0; i < 6000; ++i) {
      if (scripts->OutputReady()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  KyvTestTempDir dir;
  TKyvSoundScriptsConfig cfg;
  std::unique_ptr<TKyvExecutorProcess> ex;
  std::unique_ptr<TKyvSoundScripts> scripts;
};

using SoundScriptsThreaded = ::testing::Test;

TEST_F(SoundScriptsThreaded, HoursScriptNamesFilesThatFollow) {
  KyvTestTempDir scripts;
  // The script writes output only if its fifth and sixth arguments are HOURS and the time. It
  // writes two names and an empty line to the output file in $2, and the empty line yields no
  // sound file.
  const std::string script =
      kyv_test::WriteScript(scripts, "hours.sh", "[ \"$5\" = HOURS ] && [ \"$6\" = 14_00 ] && printf '12\\noclock.WAV\\n\\n' > \"$2\"\n");
  SoundRig rig(true, script);
  EXPECT_EQ(A(rig.scripts->Start(kssk_Hours, u"14_00")), "");
  ASSERT_TRUE(rig.WaitReady());
  const auto files = rig.scripts->TakeSoundFiles(kssk_Hours);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(A(files[0]), rig.dir.Path() + "/hours/12.wav");
  EXPECT_EQ(A(files[1]), rig.dir.Path() + "/hours/oclock.WAV");
  // Once the files are taken, no exchange file is left in the temp directory.
  EXPECT_TRUE(filetest::Entries(rig.dir.File("tmp")).empty());
}

TEST_F(SoundScriptsThreaded, DisabledOrScriptlessKindsRunNothing) {
  SoundRig off(false, "/bin/true");
  // The flag is set beforehand to show that starting a disabled Hours kind clears it.
  off.scripts->MarkOutputReady();
  EXPECT_EQ(A(off.scripts->Start(kssk_Hours, u"10_00")), "");
  EXPECT_FALSE(off.scripts->OutputReady());  // cleared, the ordinary hour plays alone
  EXPECT_FALSE(off.ex->Busy());
  // Connect without its switch or its script: not even the flag changes.
  off.scripts->MarkOutputReady();
  EXPECT_EQ(A(off.scripts->Start(kssk_Connect)), "");
  EXPECT_TRUE(off.scripts->OutputReady());

  // Switched on without a script: said once, not at every hour.
  SoundRig empty(true, "");
  EXPECT_EQ(A(empty.scripts->Start(kssk_Hours, u"10_00")), "HOURS EXEC: no script is set");
  // A second hour with the same missing script returns no text again.
  EXPECT_EQ(A(empty.scripts->Start(kssk_Hours, u"11_00")), "");
  EXPECT_FALSE(empty.ex->Busy());
}

// The rig's Hours kind is off; a second TKyvSoundScripts shares the rig's executor with Connect
// switched on. The half-second sleep keeps the executor busy, so the immediate second start
// reports "CONNECT EXEC: Busy".
TEST_F(SoundScriptsThreaded, SecondConnectWhileTheFirstRunsIsBusy) {
  KyvTestTempDir scripts;
  const std::string script = kyv_test::WriteScript(scripts, "conn.sh", "sleep 0.5\necho hello > \"$2\"\n");
  SoundRig rig(false, "");
  // Connect: switched on, this script, sound directory "csnd", no own TempDir.
  rig.cfg.Kinds[kssk_Connect] = {true, U(script), u"csnd", u""};
  TKyvSoundScripts s(*rig.ex, rig.cfg);
  EXPECT_EQ(A(s.Start(kssk_Connect)), "");
  EXPECT_EQ(A(s.Start(kssk_Connect)), "CONNECT EXEC: Busy");
}

}  // namespace
