// What a folder holds, as the Windows tests look at what a save left beside
// its file: every name but "." and "..", hidden ones too.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "foundation/windows/tzq_win_text.h"

inline std::vector<std::u16string> WinDirEntries(const std::u16string& aDir) {
  std::vector<std::u16string> r;
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(WinText(aDir + u"\\*"), &fd);
  if (h == INVALID_HANDLE_VALUE) return r;
  do {
    std::u16string n = FromWinText(fd.cFileName);
    if (n != u"." && n != u"..") r.push_back(n);
  } while (::FindNextFileW(h, &fd));
  ::FindClose(h);
  return r;
}
