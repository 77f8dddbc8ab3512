// The program's steps that are the same on every system.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "console/tzq_kyv_cli_program_os.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"

int ProgramWriteLine(FILE* aFile, const std::u16string& aText) {
  const std::string bytes = UnicodeToConsole(aText) + "\n";
  errno = 0;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), aFile) == bytes.size();
  if (std::fflush(aFile) == 0 && written) return 0;
  return CrtErrorCode(errno != 0 ? errno : EIO);
}

void ProgramEnd(int aCode) {
  ProgramReportReady(aCode);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(aCode);
}
