// What lies at a name, for the messages of the own-file rules. Windows
// keeps only the regular-file rule, and its files' owners are not looked at.
#include <windows.h>

#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_fileutils_os.h"
#include "foundation/windows/tzq_win_text.h"

tzq_file_os::TFoundEntry tzq_file_os::LookAtName(const std::u16string& aName) {
  TFoundEntry e;
  const DWORD attr = aName.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(WinText(aName));
  if (attr == INVALID_FILE_ATTRIBUTES) return e;
  e.Exists = true;
  e.Link = (attr & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  e.Regular = !e.Link && (attr & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
  if (e.Link)
    e.Kind = u"a symbolic link";
  else if ((attr & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    e.Kind = u"a folder";
    e.Folder = true;
  }
  else if ((attr & FILE_ATTRIBUTE_DEVICE) != 0)
    e.Kind = u"a device";
  return e;
}
