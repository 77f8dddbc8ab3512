// The program's steps that are the same on every system.
#include <cerrno>
#include <cstdlib>
#include <string>

#include "console/tzq_kyv_cli_program_os.h"
#include "console/tzq_kyv_cli_run.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"

int ProgramWriteLine(FILE* aFile, const std::u16string& aText) {
  // Past the C library's buffer, as the log's lines are written: a stream
  // that another program left non-blocking, or a write cut by a signal,
  // would make it drop the line.
  errno = 0;
  if (std::fflush(aFile) != 0) return CrtErrorCode(errno != 0 ? errno : EIO);
  return TKyvTextOut::WriteAll(fileno(aFile), UnicodeToConsole(aText) + "\n");
}

void ProgramEnd(int aCode) {
  ProgramReportReady(aCode);
  std::fflush(stdout);
  std::fflush(stderr);
  std::exit(aCode);
}
