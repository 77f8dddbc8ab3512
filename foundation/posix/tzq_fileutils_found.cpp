// What lies at a name and whose it is, for the messages of the own-file
// rules: an operator who is told that a file was refused needs to know what
// was found there and who put it there.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_fileutils_os.h"
#include "foundation/tzq_types.h"

std::u16string UserText(uid_t aUid) {
  const std::u16string id = u"uid " + AsciiToText(std::to_string(aUid).c_str());
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(aUid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      pw.pw_name == nullptr || pw.pw_name[0] == '\0')
    return id;
  return u"user \"" + FromSystemTextHook(pw.pw_name) + u"\" (" + id + u")";
}

tzq_file_os::TFoundEntry tzq_file_os::LookAtName(const std::u16string& aName) {
  TFoundEntry e;
  struct stat st;
  if (aName.empty() || ::lstat(ToSystemTextHook(aName).c_str(), &st) != 0) return e;
  e.Exists = true;
  e.Owner = UserText(st.st_uid);
  e.Regular = S_ISREG(st.st_mode);
  e.Link = S_ISLNK(st.st_mode);
  e.Links = static_cast<uint64_t>(st.st_nlink);
  if (e.Link)
    e.Kind = u"a symbolic link";
  else if (S_ISFIFO(st.st_mode))
    e.Kind = u"a FIFO";
  else if (S_ISSOCK(st.st_mode))
    e.Kind = u"a socket";
  else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
    e.Kind = u"a device";
  else if (S_ISDIR(st.st_mode)) {
    e.Kind = u"a folder";
    e.Folder = true;
  }
  return e;
}
