// The Windows body of starting scripts: the Windows build starts none
// (KyvSystemStartsScripts). A caller that starts a script there reports its
// command line as run, and nothing runs.
#include "foundation/tzq_script_exec.h"

std::u16string FindProgramFile(const std::u16string& aExe) { return aExe; }

int ExecScript(const std::u16string&, const std::vector<std::u16string>&) { return 0; }

int ExecScriptAndWait(const std::u16string&, const std::vector<std::u16string>&, const TExecWaitOptions&,
                      TExecWaitEnd* aEnd) {
  if (aEnd) *aEnd = ewe_Ended;
  return 0;
}
