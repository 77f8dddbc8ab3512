// The parts of the file utilities that are the same on every system: the
// messages, the buffered text files, names and paths. The calls into the
// operating system are in the body of posix/ or windows/.
#include "foundation/tzq_fileutils.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>

#include "foundation/tzq_checksums.h"
#include "foundation/tzq_fileutils_os.h"
#include "foundation/tzq_script_exec.h"
#include "foundation/tzq_types.h"

using namespace tzq_file_os;

namespace {

// Decimal text of a number, used for the error numbers in messages, the link count of a refused
// file and the random part of temporary names.
std::u16string DecText(long long aValue) { return AsciiToText(std::to_string(aValue).c_str()); }

// Declared ahead because ErrorText needs it, while its table and body come later, in the second
// anonymous namespace.
bool OwnRefusalText(int aCode, const std::u16string& aName, std::u16string& aText, bool aNameIt = false);

// Builds "error [n] of <what> "<name>": <system text>". For a refusal of the own-file rules, the
// refusal text takes the place of both the number and the system text.
std::u16string ErrorText(int aCode, const char16_t* aWhat, const std::u16string& aName) {
  // A refusal of the own-file rules has a number of this program's own,
  // which tells an operator nothing: the text says it all.
  std::u16string refusal;
  // aNameIt stays false because the message already quotes aName, so the refusal adds the full
  // name only where it differs from aName.
  if (OwnRefusalText(aCode, aName, refusal))
    return u"error of " + std::u16string(aWhat) + u" \"" + aName + u"\": " + refusal;
  return u"error [" + DecText(ShownErrorNumber(aCode)) + u"] of " + aWhat + u" \"" + aName + u"\": " +
         SysErrorText(aCode);
}

// --- text file plumbing ----------------------------------------------------

void AttachBuffer(TTextFile& f, char* aBuf, size_t aBufSize) {
  // A buffer from the caller wins, and OwnBuf is emptied so the record holds no second private
  // block.
  if (aBuf != nullptr && aBufSize > 0) {
    f.Buf = aBuf;
    f.BufSize = aBufSize;
    f.OwnBuf.clear();
  } else if (f.Buf == nullptr || f.BufSize == 0) {
    f.OwnBuf.resize(16384);
    f.Buf = f.OwnBuf.data();
    f.BufSize = f.OwnBuf.size();
  }
  // Resets the positions, end-of-file and any pending read failure, so the record starts like a
  // freshly opened file.
  f.BufPos = 0;
  f.BufEnd = 0;
  f.AtEof = false;
  f.PendingError = 0;
}

int FlushTextBuf(TTextFile& f) {
  // Only a writing file with bytes waiting is written. BufPos is cleared even when WriteAll fails,
  // so those bytes are not sent again.
  if (f.Mode != TTextFileMode::Writing || f.BufPos == 0) return 0;
  int rc = WriteAll(f.Fd, f.Buf, f.BufPos);
  f.BufPos = 0;
  return rc;
}

int CloseTextSilently(TTextFile& f) {
  // The flush error wins over the close error. Fd and Mode are reset whatever happened, so the
  // record is closed afterwards in every case.
  int rc = FlushTextBuf(f);
  if (f.Fd >= 0) {
    int rcClose = Close(f.Fd);
    if (rc == 0) rc = rcClose;
  }
  f.Fd = -1;
  f.Mode = TTextFileMode::Closed;
  return rc;
}

int OpenText(TTextFile& f, TOpen aHow) {
  // An empty name fails before an open file is touched, so that file stays open.
  if (f.Name.empty()) return kErrNotFound;
  // A still open file is closed first, and its flush or close error is dropped.
  if (f.Mode != TTextFileMode::Closed) CloseTextSilently(f);
  int fd = -1;
  if (int rc = Open(f.Name, aHow, fmShareCompat, f.CreateMode, f.CreateExclusive, fd)) return rc;
  f.Fd = fd;
  // Append and Rewrite both give a writing file; only Read gives a reading one.
  f.Mode = aHow == TOpen::Read ? TTextFileMode::Reading : TTextFileMode::Writing;
  return 0;
}

// Fills the read buffer; false with the error in aRc when the read failed.
bool FillTextBuf(TTextFile& f, int& aRc) {
  size_t n = 0;
  aRc = Read(f.Fd, f.Buf, f.BufSize, n);
  // On failure BufPos and BufEnd keep their old values. A read of zero bytes marks the end of the
  // file.
  if (aRc != 0) return false;
  f.BufPos = 0;
  f.BufEnd = n;
  if (n == 0) f.AtEof = true;
  return true;
}

std::mt19937& Rng() {
  // One generator per thread, seeded once from random_device, so callers in different threads need
  // no lock.
  thread_local std::mt19937 rng{std::random_device{}()};
  return rng;
}

uint32_t RandomBelow(uint32_t aLimit) {
  // Yields 0 to aLimit-1 inclusive, so aLimit must be at least 1. For example, 2147483647 gives 0
  // to 2147483646.
  return std::uniform_int_distribution<uint32_t>(0, aLimit - 1)(Rng());
}

}  // namespace

TTextFile::~TTextFile() {
  // Flushes and closes a file still open, and discards any error, since a destructor cannot report
  // it.
  if (Fd >= 0) CloseTextSilently(*this);
}

TBlockFile::~TBlockFile() {
  if (Fd >= 0) Close(Fd);
}

// --- the program's own files ---------------------------------------------------

// With the bit that marks an application's own error numbers on Windows:
// no system call of either system returns these.
const int UntrustedLinkError = 0x20000001;
const int ForeignFileError = 0x20000002;
const int LockBusyError = 0x20000003;
const int WaitStoppedError = 0x20000004;
const int UntrustedFolderError = 0x20000005;
const int FileLockBusyError = 0x20000006;
const int FileWaitStoppedError = 0x20000007;

namespace {
// Set by RequestFileWaitsStop and read by FileWaitsStopRequested. It is atomic so that a request
// made in one thread is seen by waits in others, and nothing in this file clears it.
std::atomic<bool> g_FileWaitsStop{false};
}  // namespace

void RequestFileWaitsStop() { g_FileWaitsStop.store(true); }
bool FileWaitsStopRequested() { return g_FileWaitsStop.load(); }

namespace {

// How the refusals of the own-file rules read. A message that names the file
// says what was found there (Noun, with its owner where the system tells),
// why it was not used and what the operator can do; Short stands alone where
// no name is at hand.
struct TOwnRuleText {
  int Code;
  const char16_t* Short;
  const char16_t* Noun;
  const char16_t* Why;
  const char16_t* Remedy;  // nullptr: nothing to do
};

// Linear search of a table that is built once. Codes that are not in the table, such as ordinary
// system errors, give nullptr.
const TOwnRuleText* OwnRuleRow(int aCode) {
  static const TOwnRuleText rows[] = {
      {UntrustedLinkError, u"A symbolic link that another user could have made, not followed",
       u"a symbolic link", u"that another user could have made, not followed",
       u"remove it, or keep the program's files in a folder that only this user may write"},
      {ForeignFileError, u"A file that another user could have put there, not used", u"a file",
       u"that another user could have put there, not used",
       u"remove it, or move it into a folder that only its owner and root may write, or make it root's and "
       u"writable by root alone"},
      {NotRegularFileError, nullptr, u"something", u"that is not a regular file, not opened",
       u"put a regular file there or name another one"},
      {LockBusyError, u"Locked by another program for too long", u"a lock file",
       u"still locked by another program after the wait",
       u"if no other copy of the program is running, remove the stale lock file"},
      {WaitStoppedError, u"Stopped while waiting for the lock", u"a lock file",
       u"locked by another program; a stop request ended the wait", nullptr},
      {FileLockBusyError, u"Locked by another program for too long", u"the file",
       u"is locked by another program (such as a backup, copy or sync tool) for longer than the save waits; "
       u"nothing was changed: try again once that program has let go",
       nullptr},
      {FileWaitStoppedError, u"Stopped while waiting for the lock", u"the file",
       u"is locked by another program; a stop request ended the wait, nothing was changed", nullptr},
      // The folder, not the file, is what was found: the text comes from
      // SysErrorText, which names the folder where the walk knows it.
      {UntrustedFolderError,
       u"A folder on the way is a link or a folder that another user could have put there, not entered", nullptr,
       nullptr, u"keep the program's files in a folder that only this user may write, on a path of such folders"},
  };
  for (const TOwnRuleText& r : rows)
    if (r.Code == aCode) return &r;
  return nullptr;
}

// aText names the file by its full name where aName (or, with aNameIt, the
// text around the refusal) does not show it.
bool OwnRefusalText(int aCode, const std::u16string& aName, std::u16string& aText, bool aNameIt) {
  const TOwnRuleText* row = OwnRuleRow(aCode);
  if (row == nullptr) return false;
  // The folder row has no Noun: its text is the system text, which names the folder, followed by
  // the row's Remedy.
  if (row->Noun == nullptr) {
    aText = SysErrorText(aCode) + u"; " + row->Remedy;
    return true;
  }
  // Looks at what lies at the name now, after the failure, so the text describes the current
  // entry.
  const TFoundEntry found = LookAtName(aName);
  const bool link = aCode == UntrustedLinkError;
  const bool notRegular = aCode == NotRegularFileError;
  // The system's own "invalid argument" is this rule's only when something
  // other than a regular file lies at the name.
  if (notRegular && (!found.Exists || found.Regular || found.Link || found.Folder)) return false;
  // The owner and the link count are added only when the entry found is the kind the rule is
  // about. That is a link for the link rule, any entry for the not-regular rule, and a regular
  // file for the others.
  const bool seen = found.Exists && (link ? found.Link : notRegular || found.Regular);
  aText = notRegular ? found.Kind : row->Noun;
  const std::u16string full = ExpandFileName(aName);
  // For example, "data.txt" read in /home/u expands to "/home/u/data.txt", which differs and so is
  // appended. A name that is already full is repeated only with aNameIt.
  if (aNameIt || full != aName) aText += u" \"" + full + u"\"";
  if (seen && !found.Owner.empty()) aText += u" of " + found.Owner;
  if (seen && found.Regular && found.Links > 1)
    aText += u" with " + DecText(static_cast<long long>(found.Links)) + u" hard links";
  aText += u" " + std::u16string(row->Why);
  if (row->Remedy != nullptr) aText += u"; " + std::u16string(row->Remedy);
  return true;
}

}  // namespace

const char16_t* tzq_file_os::OwnRuleErrorText(int aCode) {
  // Gives nullptr for the not-regular row, which has no Short, and for every code outside the
  // table.
  const TOwnRuleText* row = OwnRuleRow(aCode);
  return row != nullptr ? row->Short : nullptr;
}

std::u16string FileErrorText(int aCode, const std::u16string& aName) {
  std::u16string refusal;
  // Unlike ErrorText, this gives the bare text, with no action, quoted name or number in front.
  return OwnRefusalText(aCode, aName, refusal) ? refusal : SysErrorText(aCode);
}

// --- messages ----------------------------------------------------------------

int FileNotOpenCode() { return kErrBadFile; }

void RaiseWriteError(int aCode, const std::u16string& aFileName) {
  // Each Raise function returns quietly on 0 and otherwise throws EFileException, whose text comes
  // from ErrorText with its own action words.
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"writing file", aFileName));
}

void RaiseFileVarWriteError(int aCode, const TBlockFile& aFile) {
  RaiseWriteError(aCode, aFile.Name);
}

void RaiseReadError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"reading file", aFileName));
}

void RaiseOpenError(int aCode, const std::u16string& aFileName) {
  // Open failures throw their own exception type, EFileExceptionOpenError, so callers can catch
  // them apart from other file errors.
  if (aCode != 0) throw EFileExceptionOpenError(FormatOpenErrorText(aCode, aFileName));
}

void RaiseCreateError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"creating file", aFileName));
}

void RaiseSeekError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"seeking on the file", aFileName));
}

void RaiseOpenCreateError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0)
    throw EFileException(ErrorText(aCode, u"opening or creating file", aFileName));
}

void RaiseMkDirError(int aCode, const std::u16string& aDirName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"creating directory", aDirName));
}

void RaiseDeleteError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0) throw EFileException(ErrorText(aCode, u"deleting file", aFileName));
}

void RaiseSetAttrError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0)
    throw EFileException(ErrorText(aCode, u"setting attributes of file", aFileName));
}

void RaiseGetAttrError(int aCode, const std::u16string& aFileName) {
  if (aCode != 0)
    throw EFileException(ErrorText(aCode, u"getting attributes of file", aFileName));
}

void RaiseRenameError(int aCode, const std::u16string& aOldName, const std::u16string& aNewName) {
  // Names both files and skips the own-file refusal text, so every code is shown with its number
  // and the system text.
  if (aCode != 0)
    throw EFileException(u"error [" + DecText(ShownErrorNumber(aCode)) + u"] of renaming file/dir \"" + aOldName +
                         u"\" to \"" + aNewName + u"\": " + SysErrorText(aCode));
}

std::u16string FormatOpenErrorText(int aCode, const std::u16string& aFileName) {
  return ErrorText(aCode, u"opening file", aFileName);
}

std::u16string FormatExecuteErrorText(int aCode, const std::u16string& aFileName) {
  // aFileName may be a whole command line, the program first as
  // QuoteExecArg shows it: a refusal of the own-file rules describes what
  // lies at the program's name.
  std::u16string exe = aFileName;
  // A quoted program runs to the next quote, or to the end when that quote is missing. For
  // example, "\"/opt/my app/x\" -v" gives /opt/my app/x, and an unquoted "ls -l" gives ls.
  if (!exe.empty() && exe[0] == u'"') {
    const size_t end = exe.find(u'"', 1);
    exe = exe.substr(1, end == std::u16string::npos ? std::u16string::npos : end - 1);
  } else {
    exe = exe.substr(0, exe.find(u' '));
  }
  // A name without a folder is the file that PATH leads to.
  const std::u16string file = FindProgramFile(exe);
  // When the program is not found, the name is kept as written.
  if (!file.empty()) exe = file;
  std::u16string refusal;
  // aNameIt is true because the message quotes the whole command line, not the program's own name.
  if (OwnRefusalText(aCode, exe, refusal, true)) return u"error of execute \"" + aFileName + u"\": " + refusal;
  return ErrorText(aCode, u"execute", aFileName);
}

// --- text files --------------------------------------------------------------

int AssignResetTextCode(TTextFile& f, const std::u16string& aName) {
  return AssignResetTextBufCode(f, aName, nullptr, 0);
}

int AssignResetOwnTextCode(TTextFile& f, const std::u16string& aName, int aFlags, char* aBuf, size_t aBufSize) {
  int fd = -1;
  // Only the ofOwnData bit of aFlags is passed on. On failure the name is still stored, so later
  // messages can name the file.
  if (int rc = OpenOwnFileCode(aName, fmOpenRead | (aFlags & ofOwnData), 0, fd)) {
    f.Name = aName;
    return rc;
  }
  // The record takes over fd, which is closed later by CloseText or the destructor.
  AssignOpenText(f, fd, aName, TTextFileMode::Reading, aBuf, aBufSize);
  return 0;
}

void AssignOpenText(TTextFile& f, int aFd, const std::u16string& aName, TTextFileMode aMode,
                    char* aBuf, size_t aBufSize) {
  if (f.Mode != TTextFileMode::Closed) CloseTextSilently(f);
  f.Name = aName;
  AttachBuffer(f, aBuf, aBufSize);
  f.Fd = aFd;
  f.Mode = aMode;
}

void AssignResetText(TTextFile& f, const std::u16string& aName) {
  RaiseOpenError(AssignResetTextCode(f, aName), aName);
}

int AssignResetTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf,
                           size_t aBufSize) {
  f.Name = aName;
  AttachBuffer(f, aBuf, aBufSize);
  return OpenText(f, TOpen::Read);
}

void AssignResetTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf, size_t aBufSize) {
  RaiseOpenError(AssignResetTextBufCode(f, aName, aBuf, aBufSize), aName);
}

bool EofText(TTextFile& f) {
  // Any file that is not open for reading counts as ended. Bytes still buffered, or a failure
  // waiting to be reported, mean not ended.
  if (f.Mode != TTextFileMode::Reading) return true;
  if (f.BufPos < f.BufEnd || f.PendingError != 0) return false;
  if (f.AtEof) return true;
  int rc;
  // Reads ahead to decide. A failed read is kept as PendingError and false is returned, so the
  // next read reports the failure instead of the caller stopping silently.
  if (!FillTextBuf(f, rc)) {
    f.PendingError = rc;
    return false;
  }
  return f.AtEof;
}

namespace {

// Whether a read may start: the file is open for reading and no failure met
// by EofText waits to be reported (it is reported now, once).
int TextReadStartCode(TTextFile& f) {
  // Reading a file that is not open for reading fails. A pending failure is returned once and then
  // cleared.
  if (f.Mode != TTextFileMode::Reading) return kErrBadFile;
  const int rc = f.PendingError;
  f.PendingError = 0;
  return rc;
}

}  // namespace

int ReadTextLineCode(TTextFile& f, std::string& aLine) {
  // Returns the bytes up to a line feed, without it. At the end of the file a last line without a
  // line feed is returned; after that, an empty line and 0 come back, and EofText tells the two
  // cases apart.
  aLine.clear();
  if (const int rc = TextReadStartCode(f)) return rc;
  for (;;) {
    if (f.BufPos >= f.BufEnd) {
      if (f.AtEof) break;
      int rc;
      if (!FillTextBuf(f, rc)) return rc;
      if (f.AtEof) break;
    }
    const char* start = f.Buf + f.BufPos;
    const void* lf = std::memchr(start, '\n', f.BufEnd - f.BufPos);
    if (lf != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(lf) - start);
      aLine.append(start, len);
      f.BufPos += len + 1;
      // A carriage return left at the end of the previous buffer is caught here too, because the
      // line is already assembled. For example, "ab\r\ncd" gives "ab" and then "cd".
      if (!aLine.empty() && aLine.back() == '\r') aLine.pop_back();
      return 0;
    }
    // No line feed in the buffer, so all of it is taken and the buffer refilled: a line may span
    // many buffers.
    aLine.append(start, f.BufEnd - f.BufPos);
    f.BufPos = f.BufEnd;
  }
  return 0;
}

int ReadTextRestCode(TTextFile& f, std::string& aBytes) {
  // Returns everything left, starting with the bytes already buffered, and stops at the first read
  // that yields nothing.
  aBytes.clear();
  if (const int rc = TextReadStartCode(f)) return rc;
  for (;;) {
    aBytes.append(f.Buf + f.BufPos, f.BufEnd - f.BufPos);
    f.BufPos = f.BufEnd;
    if (f.AtEof) return 0;
    int rc;
    if (!FillTextBuf(f, rc)) return rc;
  }
}

void ReadTextLine(TTextFile& f, std::string& aLine) {
  RaiseReadError(ReadTextLineCode(f, aLine), f.Name);
}

int AssignRewriteTextCode(TTextFile& f, const std::u16string& aName) {
  return AssignRewriteTextBufCode(f, aName, nullptr, 0);
}

void AssignRewriteText(TTextFile& f, const std::u16string& aName) {
  RaiseCreateError(AssignRewriteTextCode(f, aName), aName);
}

int AssignRewriteTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf,
                             size_t aBufSize) {
  f.Name = aName;
  AttachBuffer(f, aBuf, aBufSize);
  return OpenText(f, TOpen::Rewrite);
}

void AssignRewriteTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf,
                          size_t aBufSize) {
  RaiseCreateError(AssignRewriteTextBufCode(f, aName, aBuf, aBufSize), aName);
}

int RewriteTextCode(TTextFile& f) {
  // Passing nullptr keeps a buffer already attached, and the name comes from the record.
  AttachBuffer(f, nullptr, 0);
  return OpenText(f, TOpen::Rewrite);
}

void RewriteText(TTextFile& f) { RaiseOpenError(RewriteTextCode(f), f.Name); }

int AppendTextCode(TTextFile& f) {
  AttachBuffer(f, nullptr, 0);
  return OpenText(f, TOpen::Append);
}

void AppendText(TTextFile& f) { RaiseOpenError(AppendTextCode(f), f.Name); }

int AssignAppendOrRewriteTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf,
                                     size_t aBufSize) {
  f.Name = aName;
  AttachBuffer(f, aBuf, aBufSize);
  // Any Append failure, not only a missing file, leads to Rewrite, whose error is the one
  // returned.
  if (OpenText(f, TOpen::Append) == 0) return 0;
  return OpenText(f, TOpen::Rewrite);
}

void AssignAppendOrRewriteTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf,
                                  size_t aBufSize) {
  RaiseOpenCreateError(AssignAppendOrRewriteTextBufCode(f, aName, aBuf, aBufSize), aName);
}

void WriteTextBytes(TTextFile& f, const void* aBytes, size_t aCount) {
  if (f.Mode != TTextFileMode::Writing) RaiseWriteError(kErrBadFile, f.Name);
  const char* p = static_cast<const char*>(aBytes);
  while (aCount > 0) {
    // A write that is at least a buffer long and finds the buffer empty goes straight to the file.
    // For example, with BufSize 16384 and 100 bytes waiting, a 20000-byte write copies 16284
    // bytes, flushes them, then buffers the remaining 3716.
    if (f.BufPos == 0 && aCount >= f.BufSize) {
      RaiseWriteError(WriteAll(f.Fd, p, aCount), f.Name);
      return;
    }
    size_t n = std::min(aCount, f.BufSize - f.BufPos);
    std::memcpy(f.Buf + f.BufPos, p, n);
    f.BufPos += n;
    p += n;
    aCount -= n;
    if (f.BufPos == f.BufSize) RaiseWriteError(FlushTextBuf(f), f.Name);
  }
}

int SyncTextCode(TTextFile& f) {
  if (f.Mode != TTextFileMode::Writing) return kErrBadFile;
  // Pending bytes go out before the descriptor is synced to storage.
  if (int rc = FlushTextBuf(f)) return rc;
  return Sync(f.Fd);
}

int CloseTextCode(TTextFile& f) {
  // Unlike the silent close, closing a file that is already closed is reported.
  if (f.Mode == TTextFileMode::Closed) return kErrBadFile;
  return CloseTextSilently(f);
}

// --- block files -------------------------------------------------------------

namespace {
int OpenBlock(TBlockFile& f, const std::u16string& aName, TOpen aHow, int aShare = fmShareCompat) {
  // The name is stored even when empty or when the open fails, so a later message names the file.
  f.Name = aName;
  if (aName.empty()) return kErrNotFound;
  if (f.Fd >= 0) {
    // The previous descriptor is closed, and its error is dropped.
    Close(f.Fd);
    f.Fd = -1;
  }
  return Open(aName, aHow, aShare, f.CreateMode, f.CreateExclusive, f.Fd);
}
}  // namespace

int AssignRewriteFileCode(TBlockFile& f, const std::u16string& aName) {
  return OpenBlock(f, aName, TOpen::RewriteRead);
}

void AssignRewriteFile(TBlockFile& f, const std::u16string& aName) {
  RaiseCreateError(AssignRewriteFileCode(f, aName), aName);
}

int AssignResetFileCode(TBlockFile& f, int aAccessMode, const std::u16string& aName) {
  // The low two bits choose the access; any value other than write or read-write opens for
  // reading. The bits in 0xF0 are passed as the share mode.
  int acc = aAccessMode & 3;
  return OpenBlock(f, aName,
                   acc == fmOpenWrite       ? TOpen::Write
                   : acc == fmOpenReadWrite ? TOpen::ReadWrite
                                            : TOpen::Read,
                   aAccessMode & 0xF0);
}

void AssignResetFile(TBlockFile& f, int aAccessMode, const std::u16string& aName) {
  RaiseOpenError(AssignResetFileCode(f, aAccessMode, aName), aName);
}

int BlockReadCode(TBlockFile& f, void* aBuf, size_t aCount, size_t& aDone) {
  aDone = 0;
  char* p = static_cast<char*>(aBuf);
  // Stops short only at the end of the file. On an error, aDone still counts the bytes read before
  // it.
  while (aDone < aCount) {
    size_t n = 0;
    if (int rc = Read(f.Fd, p + aDone, aCount - aDone, n)) return rc;
    if (n == 0) break;
    aDone += n;
  }
  return 0;
}

int BlockWriteCode(TBlockFile& f, const void* aBuf, size_t aCount) {
  return WriteAll(f.Fd, static_cast<const char*>(aBuf), aCount);
}

int SyncFileCode(TBlockFile& f) { return Sync(f.Fd); }

int CloseFileCode(TBlockFile& f) {
  if (f.Fd < 0) return kErrBadFile;
  int rc = Close(f.Fd);
  f.Fd = -1;
  return rc;
}

int CopyFileDataCode(TBlockFile& aIn, TBlockFile& aOut, void* aBuf, int64_t aBufSize,
                     uint64_t aCount) {
  if (aBufSize <= 0) throw EFileException("invalid buffer size");
  if (aBuf == nullptr) throw EFileException("invalid buffer");
  uint64_t left = aCount;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, static_cast<uint64_t>(aBufSize)));
    size_t n = 0;
    if (int rc = Read(aIn.Fd, aBuf, want, n)) return rc;
    if (n == 0) break;
    if (int rc = BlockWriteCode(aOut, aBuf, n)) return rc;
    // With CopyToEnd the count never drops, so copying runs to the end of the input. For example,
    // a buffer of 4096 and aCount 10000 read 4096, 4096 and then 1808 bytes.
    if (aCount != CopyToEnd) left -= static_cast<uint64_t>(n);
  }
  return 0;
}

// --- names, attributes, directories ------------------------------------------

std::u16string IncludePathDelim(const std::u16string& aPath) {
  if (!aPath.empty() && aPath.back() == PathDelim) return aPath;
  return aPath + PathDelim;
}

std::u16string ExcludePathDelim(const std::u16string& aPath) {
  size_t n = aPath.size();
  while (n > 0 && aPath[n - 1] == PathDelim) --n;
  return aPath.substr(0, n);
}

std::u16string ExtractFileDir(const std::u16string& aPath) {
  size_t p = aPath.rfind(PathDelim);
  if (p == std::u16string::npos) return std::u16string();
  // "/a/b" gives "/a", "/b" gives "/", and "b" gives an empty string. Only the root keeps its
  // delimiter.
  if (p == 0) return std::u16string(1, PathDelim);
  return aPath.substr(0, p);
}

std::u16string ExtractFileName(const std::u16string& aPath) {
  size_t p = aPath.rfind(PathDelim);
  return p == std::u16string::npos ? aPath : aPath.substr(p + 1);
}

bool IsDirAttr(uint32_t aAttr) { return (aAttr & faDirectory) != 0; }
bool IsNotDirAttr(uint32_t aAttr) { return (aAttr & faDirectory) == 0; }

bool IsPathWithoutDots(const std::u16string& aPath) {
  // A leading segment counts as well: "../x" is as relative as "/a/../x".
  size_t start = 0;
  // Checks every segment between delimiters, including the empty one after a trailing delimiter.
  // For example, "a/./b" fails while "a/.b" passes.
  while (start <= aPath.size()) {
    size_t end = aPath.find(PathDelim, start);
    if (end == std::u16string::npos) end = aPath.size();
    if (IsDotEntry(aPath.substr(start, end - start))) return false;
    start = end + 1;
  }
  return true;
}

bool IsDotEntry(const std::u16string& aName) { return aName == u"." || aName == u".."; }

void GetAttrChecked(const std::u16string& aName, uint32_t& aAttr) {
  RaiseGetAttrError(GetAttrCode(aName, aAttr), aName);
}

void SetAttrChecked(const std::u16string& aName, uint32_t aAttr) {
  RaiseSetAttrError(SetAttrCode(aName, aAttr), aName);
}

void CreateDirChecked(const std::u16string& aName) { RaiseMkDirError(MkDirCode(aName), aName); }

void ForceDirectoriesChecked(const std::u16string& aName) {
  RaiseMkDirError(ForceDirectoriesCode(aName), aName);
}

void RenameChecked(const std::u16string& aOldName, const std::u16string& aNewName) {
  RaiseRenameError(RenameFileCode(aOldName, aNewName), aOldName, aNewName);
}

std::u16string GetExeDir() { return ExtractFileDir(GetExeFileName()); }

std::u16string GetExeDirWithDelim() { return IncludePathDelim(GetExeDir()); }

std::u16string MakeUniqueNameText(uint32_t aA, uint32_t aB, const std::u16string& aS,
                                  const std::u16string& aT) {
  double days = NowLocal();
  uint64_t bits;
  std::memcpy(&bits, &days, 8);
  unsigned char d[8], a[4], b[4];
  for (int i = 0; i < 8; ++i) d[i] = static_cast<unsigned char>(bits >> (8 * i));
  for (int i = 0; i < 4; ++i) {
    a[i] = static_cast<unsigned char>(aA >> (8 * i));
    b[i] = static_cast<unsigned char>(aB >> (8 * i));
  }
  // Two CRCs over the clock's bits, aA or aB stored low byte first, and a string. The second
  // starts from all ones, so the halves differ even for equal inputs.
  uint32_t low = CrcUpdateUnicode(CrcUpdate(CrcUpdate(0, d, 8), a, 4), aS);
  uint32_t high = CrcUpdateUnicode(CrcUpdate(CrcUpdate(0xFFFFFFFFu, d, 8), b, 4), aT);
  high &= 0x7FFFFFFFu;
  uint64_t v = (static_cast<uint64_t>(high) << 32) | low;
  std::u16string out;
  // Ten base-36 digits (0-9, A-Z), least significant first. 36^10 is below 2^63, so only v modulo
  // 36^10 is shown.
  for (int i = 0; i < 10; ++i) {
    unsigned digit = static_cast<unsigned>(v % 36);
    out += static_cast<char16_t>(digit < 10 ? u'0' + digit : u'A' + (digit - 10));
    v /= 36;
  }
  return out;
}

std::u16string TempSubdirName(const std::u16string& aDir, const std::u16string& aPrefix,
                              int& aCounter) {
  // The counter rises on each call, so names made in one process differ even when the clock and
  // the random values repeat.
  ++aCounter;
  uint32_t r1 = RandomBelow(2147483647u);
  uint32_t r2 = RandomBelow(2147483647u);
  std::u16string name = u"." + (aPrefix.empty() ? std::u16string(u"TMP") : aPrefix) + u"$" +
                        MakeUniqueNameText(r1, static_cast<uint32_t>(aCounter), aDir, DecText(r2));
  while (name.size() >= 2 && name[0] == u'.' && name[1] == u'.') name.erase(0, 1);
  return name;
}

bool IsNameTakenCode(int aCode) { return aCode == kErrExists; }

void MakeTempSubdir(const std::u16string& aDir, const std::u16string& aPrefix, int& aCounter,
                    std::u16string& aName) {
  // Up to 128 names are tried. Only a name that is already taken leads to another try; any other
  // mkdir error is raised at once.
  for (int attempt = 0; attempt < 128; ++attempt) {
    const std::u16string name = TempSubdirName(aDir, aPrefix, aCounter);
    std::u16string full = IncludePathDelim(aDir) + name;
    // Making a directory is exclusive by itself; owner-only because the area
    // receives files that may hold secrets.
    int rc = MkDirCode(full, 0700);
    if (rc == 0) {
      RaiseSetAttrError(HideDir(full), full);
      // aName receives the name inside aDir, not the full path.
      aName = name;
      return;
    }
    if (rc != kErrExists) RaiseMkDirError(rc, full);
  }
  throw Exception(u"unable create temporary subdirectory at directory \"" + aDir + u"\"");
}

int FindFreeTempName(const std::u16string& aDir, const std::u16string& aPrefix,
                     std::u16string& aName) {
  std::u16string dir = IncludePathDelim(aDir);
  // Tries 127 names, i from 2 to 128. Each name is "." followed by the prefix and ten characters,
  // with no "$" and no folding of dots.
  for (uint32_t i = 2; i <= 128; ++i) {
    uint32_t r = RandomBelow(2147483646u);
    std::u16string name =
        u"." + aPrefix + MakeUniqueNameText(r, i, dir, DecText(r) + DecText(i));
    int fd = -1;
    // The exclusive create reserves the name. The empty file is closed and left in place for the
    // caller to reuse.
    int rc = Open(dir + name, TOpen::Rewrite, fmShareCompat, SecretCreateMode, true, fd);
    if (rc == 0) {
      Close(fd);
      aName = name;
      return 0;
    }
    if (rc != kErrExists) return rc;
  }
  // -1 means every name tried was already taken.
  return -1;
}
