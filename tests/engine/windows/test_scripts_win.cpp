// The Windows build starts no script. A batch file named as a script, given
// the texts of a talker that cmd.exe would read as commands of its own ('&'
// and quotes in a callsign or a city), leaves no trace: the start calls
// answer 0 as for a started script, and the events that only scripts serve
// (the reception and transmission hooks, the refused-password script)
// report nothing.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tzq_kyv_cli_scripts.h"
#include "foundation/tzq_script_exec.h"
#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

std::u16string U(const std::string& aText) { return std::u16string(aText.begin(), aText.end()); }

bool Exists(const std::string& aPath) { return ::GetFileAttributesA(aPath.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(ScriptsWin, ABatchFileWithTalkerTextsRunsNothing) {
  KyvTestTempDir dir("kyvscripts");
  ASSERT_TRUE(dir.Ok());
  const std::string ran = dir.File("ran.txt");
  const std::string bat = dir.Write("hook.bat", "@echo %*>>\"" + ran + "\"\r\n");
  const std::vector<std::string> planted{dir.File("pwned1.txt"), dir.File("pwned2.txt")};
  TKyvClientRec talker;
  talker.CallsignOpname = U("N0X&echo>" + planted[0]);
  talker.CityCityPart = U("\"&echo>" + planted[1] + "&\"");
  talker.Country = u"a\\\" & b";
  const std::vector<std::u16string> args{u"RXSTART", talker.CallsignOpname, talker.CityCityPart, talker.Country};

  EXPECT_FALSE(KyvSystemStartsScripts);
  EXPECT_EQ(ExecScript(U(bat), args), 0);
  TExecWaitEnd end = ewe_TimedOut;
  EXPECT_EQ(ExecScriptAndWait(U(bat), args, TExecWaitOptions(), &end), 0);
  EXPECT_EQ(end, ewe_Ended);
  for (const bool start : {true, false}) {
    const TKyvScriptReport r = RunRxHookScript(U(bat), start, u"C:\\k.cfg", talker);
    EXPECT_FALSE(r.Ran) << Utf16ToUtf8Simple(r.Text);
  }
  const TKyvScriptReport refused = RunInvalidStaticPasswordScript(U(bat), talker.CallsignOpname, 5200,
                                                                  talker.CityCityPart, u"127.0.0.1", 5100, u"k");
  EXPECT_FALSE(refused.Ran) << Utf16ToUtf8Simple(refused.Text);

  // A script started without waiting would have written within this time.
  ::Sleep(3000);
  EXPECT_FALSE(Exists(ran)) << "the batch file ran";
  for (const std::string& p : planted) EXPECT_FALSE(Exists(p)) << p;
}

}  // namespace
