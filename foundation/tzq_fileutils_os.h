// What the operating-system body of tzq_fileutils (posix/ or windows/) gives
// the shared part: opening, reading, writing and closing an open file, and
// the error numbers that the shared part reports itself. A file is known by
// an int: a descriptor on POSIX, a handle on Windows (whose handles fit in 32
// bits); -1 is no file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "foundation/tzq_fileutils.h"

namespace tzq_file_os {

// Error numbers of the system: a missing file, a file that is not open for
// the operation, a name that exists already, a name that is no directory.
extern const int kErrNotFound;
extern const int kErrBadFile;
extern const int kErrExists;
extern const int kErrNotDir;

enum class TOpen {
  Read,          // an existing file, reading
  ReadWrite,     // an existing file, reading and writing
  Write,         // an existing file, writing
  Append,        // an existing file, writing at its end
  Rewrite,       // created or emptied, writing
  RewriteRead,   // created or emptied, reading and writing
};

// Opens aName; a created file gets aCreateMode (POSIX permission bits) and is
// an error when it exists and aExclusive is set. aShare is one of the
// fmShare... modes (Windows; fmShareCompat leaves the default). Returns 0 or
// the error.
int Open(const std::u16string& aName, TOpen aHow, int aShare, mode_t aCreateMode, bool aExclusive,
         int& aFile);
// Reads at most aCount bytes; 0 bytes read is the end of the file.
int Read(int aFile, void* aBuf, size_t aCount, size_t& aRead);
// Writes all bytes.
int WriteAll(int aFile, const char* aData, size_t aCount);
int Sync(int aFile);
int Close(int aFile);

// The current local date and time as days since 1899-12-30.
double NowLocal();

// Gives a temporary directory just made the hidden attribute where the
// system has one (Windows); on POSIX its leading dot hides it already.
int HideDir(const std::u16string& aName);

// The text of an error number of the own-file rules (UntrustedLinkError and
// the others); nullptr for a system's error number.
const char16_t* OwnRuleErrorText(int aCode);

// What lies at a name, looked at without following a link, for the messages
// of the own-file rules.
struct TFoundEntry {
  bool Exists = false;
  bool Regular = false;
  bool Link = false;
  bool Folder = false;
  const char16_t* Kind = u"a file";  // "a symbolic link", "a FIFO", ...
  std::u16string Owner;              // UserText of its owner; empty where unknown
  uint64_t Links = 1;                // hard links of a regular file
};
TFoundEntry LookAtName(const std::u16string& aName);

}  // namespace tzq_file_os
