// The program's steps that are the same on every system.
#include <cstdlib>
#include <string>

#include "engine/tzq_kyv_cli_program_os.h"
#include "foundation/tzq_charset.h"

void ProgramWriteLine(FILE* aFile, const std::u16string& aText) {
  const std::string bytes = UnicodeToConsole(aText) + "\n";
  std::fwrite(bytes.data(), 1, bytes.size(), aFile);
  std::fflush(aFile);
}

void ProgramEnd(int aCode) {
  ProgramReportReady(aCode);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(aCode);
}
