// The Windows body of the file utilities: wide-character names, file
// handles, attributes, sharing modes and the system's error codes.
#include <windows.h>
#include <aclapi.h>

#include <cerrno>
#include <cstring>

#include <vector>

#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_fileutils_os.h"
#include "foundation/tzq_types.h"
#include "foundation/windows/tzq_file_security.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

// A volume that keeps no owners or access lists (FAT).
bool NoSecurityHere(DWORD aCode) { return aCode == ERROR_NOT_SUPPORTED || aCode == ERROR_INVALID_FUNCTION; }

int LastError() {
  DWORD e = ::GetLastError();
  return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
}

// Handles are kept as int: a kernel handle's significant bits fit in 32,
// and -1 (INVALID_HANDLE_VALUE) is no file, as on POSIX.
HANDLE H(int aFile) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(aFile)); }
int FromH(HANDLE aHandle) { return static_cast<int>(reinterpret_cast<intptr_t>(aHandle)); }

// Other programs may read a file while it is written, and rename or delete
// one that is read (a data file is replaced while a reader has it open).
constexpr DWORD kShareReading = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr DWORD kShareWriting = FILE_SHARE_READ;

DWORD ShareOf(int aAccessMode, DWORD aDefault) {
  switch (aAccessMode & 0xF0) {
    case fmShareExclusive: return 0;
    case fmShareDenyWrite: return FILE_SHARE_READ;
    case fmShareDenyRead: return FILE_SHARE_WRITE;
    case fmShareDenyNone: return FILE_SHARE_READ | FILE_SHARE_WRITE;
    default: return aDefault;
  }
}

int OpenHandle(const std::u16string& aName, DWORD aAccess, DWORD aShare, DWORD aDisposition,
               int& aFile);

// An existing file read or written in place must be a file on a disk: a
// pipe or a device (CON, NUL, COM1) would block or never end.
int OpenExisting(const std::u16string& aName, DWORD aAccess, DWORD aShare, int& aFile) {
  if (int rc = OpenHandle(aName, aAccess, aShare, OPEN_EXISTING, aFile)) return rc;
  if (::GetFileType(H(aFile)) != FILE_TYPE_DISK) {
    ::CloseHandle(H(aFile));
    aFile = -1;
    return NotRegularFileError;
  }
  return 0;
}

int OpenHandle(const std::u16string& aName, DWORD aAccess, DWORD aShare, DWORD aDisposition,
               int& aFile) {
  aFile = -1;
  if (aName.empty()) return ERROR_FILE_NOT_FOUND;
  // Not inheritable: a started program gets none of the files.
  HANDLE h = ::CreateFileW(WinText(aName), aAccess, aShare, nullptr, aDisposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  aFile = FromH(h);
  return 0;
}

// Another program that has a file open stops its replacement (Windows and
// Wine refuse to replace an open file, and a handle without delete sharing
// refuses even a second link's deletion). Readers hold a data file for
// moments: the steps of a save wait for them, within this bound, and give
// up on a file that stays held (an editor, a stuck program).
constexpr ULONGLONG kHeldFileWaitMs = 3000;

bool HeldByAnother(int aCode) { return aCode == ERROR_SHARING_VIOLATION || aCode == ERROR_ACCESS_DENIED; }

// Runs aStep until it succeeds, fails for another reason than a file held
// by another program (aHeld, or any code of HeldByAnother when 0), or the
// bound (or a stop request) ends the wait.
template <class Step>
int WhileHeldBy(int aHeld, Step aStep) {
  const ULONGLONG start = ::GetTickCount64();
  DWORD pause = 1;
  for (;;) {
    const int rc = aStep();
    if (rc == 0 || (aHeld != 0 ? rc != aHeld : !HeldByAnother(rc))) return rc;
    if (FileWaitsStopRequested() || ::GetTickCount64() - start >= kHeldFileWaitMs) return rc;
    ::Sleep(pause);
    if (pause < 20) pause *= 2;
  }
}

template <class Step>
int WhileHeld(Step aStep) {
  return WhileHeldBy(0, aStep);
}

// Deletes a file entry, also a read-only one: what is deleted this way (a
// save's temporary area, a kept old copy) is the program's own, and a
// read-only leftover would otherwise stay for good. The mark comes off for
// the deletion alone: an entry may be a second link of a file that keeps
// another name (the kept old file of a save that was stopped), and links
// share their attributes, so the mark goes back through a handle that
// outlives the name. One that still cannot go keeps its attribute.
int DeleteOwnEntry(const std::u16string& aName, DWORD aAttr) {
  if ((aAttr & FILE_ATTRIBUTE_READONLY) == 0) return DeleteFileCode(aName);
  HANDLE h = ::CreateFileW(WinText(aName), FILE_WRITE_ATTRIBUTES,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ::SetFileAttributesW(WinText(aName), (aAttr & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) |
                                           FILE_ATTRIBUTE_NORMAL);
  const int rc = DeleteFileCode(aName);
  FILE_BASIC_INFO back{};
  back.FileAttributes = aAttr;
  const bool restored =
      h != INVALID_HANDLE_VALUE && ::SetFileInformationByHandle(h, FileBasicInfo, &back, sizeof back);
  if (!restored && rc != 0) ::SetFileAttributesW(WinText(aName), aAttr);
  if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
  return rc;
}

bool IsDot(const wchar_t* aName) {
  return aName[0] == L'.' && (aName[1] == 0 || (aName[1] == L'.' && aName[2] == 0));
}

// Lists aDir\aMask; false with the code when the listing fails. A listing
// that finds nothing is no failure.
int ListDir(const std::u16string& aDir, const std::u16string& aMask,
            std::vector<WIN32_FIND_DATAW>& aEntries) {
  WIN32_FIND_DATAW fd;
  HANDLE h = ::FindFirstFileW(WinText(IncludePathDelim(aDir) + aMask), &fd);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    return e == ERROR_FILE_NOT_FOUND || e == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(e);
  }
  do {
    aEntries.push_back(fd);
  } while (::FindNextFileW(h, &fd));
  DWORD e = ::GetLastError();
  ::FindClose(h);
  return e == ERROR_NO_MORE_FILES ? 0 : static_cast<int>(e);
}

// The entries that a listing with the attributes 55 (read-only, hidden,
// system, directory, archive) finds: every one.
constexpr uint32_t kListedExcluded = ~faAnyListed & (faHidden | faSysFile | faDirectory);

bool Listed(const WIN32_FIND_DATAW& aEntry, uint32_t aExcluded) {
  return (aEntry.dwFileAttributes & aExcluded) == 0;
}

int CopyDirInto(const std::u16string& aSource, const std::u16string& aTargetParent,
                std::vector<char>& aBuf);

int CopyContents(const std::u16string& aSource, const std::u16string& aTarget,
                 std::vector<char>& aBuf) {
  std::vector<WIN32_FIND_DATAW> entries;
  if (int rc = ListDir(aSource, AllFilesMask, entries)) return rc;
  for (const WIN32_FIND_DATAW& e : entries) {
    if (!Listed(e, kListedExcluded) || IsDot(e.cFileName)) continue;
    std::u16string name = FromWinText(e.cFileName);
    std::u16string from = IncludePathDelim(aSource) + name;
    if (e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
      if (int rc = CopyDirInto(from, aTarget, aBuf)) return rc;
    } else {
      std::u16string to = IncludePathDelim(aTarget) + name;
      if (int rc = CopyFileCode(from, to, aBuf.data(), static_cast<int64_t>(aBuf.size()))) return rc;
      if (int rc = SetAttrCode(to, e.dwFileAttributes)) return rc;
    }
  }
  return 0;
}

int CopyDirInto(const std::u16string& aSource, const std::u16string& aTargetParent,
                std::vector<char>& aBuf) {
  std::u16string src = ExcludePathDelim(aSource);
  uint32_t attr = 0;
  if (int rc = GetAttrCode(src.empty() ? std::u16string(1, PathDelim) : src, attr)) return rc;
  std::u16string name = ExtractFileName(src);
  if (name.empty() || (src.size() == 2 && src[1] == u':'))
    return CopyContents(IncludePathDelim(src), aTargetParent, aBuf);
  std::u16string target = IncludePathDelim(aTargetParent) + name;
  if (!DirectoryExists(target)) {
    if (int rc = MkDirCode(target)) return rc;
    if (int rc = SetAttrCode(target, attr)) return rc;
  }
  return CopyContents(src, target, aBuf);
}

}  // namespace

// --- what the shared part stands on ------------------------------------------

namespace tzq_file_os {

const int kErrNotFound = ERROR_FILE_NOT_FOUND;
const int kErrBadFile = ERROR_INVALID_HANDLE;
const int kErrExists = ERROR_ALREADY_EXISTS;
const int kErrNotDir = ERROR_DIRECTORY;

int Open(const std::u16string& aName, TOpen aHow, int aShare, mode_t, bool aExclusive, int& aFile) {
  const DWORD create = aExclusive ? CREATE_NEW : OPEN_ALWAYS;
  int rc = 0;
  switch (aHow) {
    case TOpen::Read:
      return OpenExisting(aName, GENERIC_READ, ShareOf(aShare, kShareReading), aFile);
    case TOpen::ReadWrite:
      return OpenExisting(aName, GENERIC_READ | GENERIC_WRITE, ShareOf(aShare, kShareWriting), aFile);
    case TOpen::Write:
      return OpenExisting(aName, GENERIC_WRITE, ShareOf(aShare, kShareWriting), aFile);
    case TOpen::Append:
      rc = OpenHandle(aName, GENERIC_WRITE, kShareWriting, OPEN_EXISTING, aFile);
      if (rc == 0 && !::SetFilePointerEx(H(aFile), LARGE_INTEGER{}, nullptr, FILE_END)) {
        rc = LastError();
        Close(aFile);
        aFile = -1;
      }
      return rc;
    case TOpen::Rewrite:
    case TOpen::RewriteRead:
      // Opened and then emptied rather than created anew: creating over a
      // hidden or system file is refused by Windows.
      rc = OpenHandle(aName, aHow == TOpen::Rewrite ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE,
                      kShareWriting, create, aFile);
      if (rc == ERROR_FILE_EXISTS) rc = ERROR_ALREADY_EXISTS;
      if (rc == 0 && !::SetEndOfFile(H(aFile))) {
        rc = LastError();
        Close(aFile);
        aFile = -1;
      }
      return rc;
  }
  return ERROR_INVALID_PARAMETER;
}

int Read(int aFile, void* aBuf, size_t aCount, size_t& aRead) {
  aRead = 0;
  DWORD want = aCount > 0x40000000u ? 0x40000000u : static_cast<DWORD>(aCount);
  DWORD got = 0;
  if (!::ReadFile(H(aFile), aBuf, want, &got, nullptr)) {
    DWORD e = ::GetLastError();
    // The end of a pipe is the end of the data.
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return 0;
    return e != 0 ? static_cast<int>(e) : ERROR_READ_FAULT;
  }
  aRead = got;
  return 0;
}

int WriteAll(int aFile, const char* aData, size_t aCount) {
  while (aCount > 0) {
    DWORD want = aCount > 0x40000000u ? 0x40000000u : static_cast<DWORD>(aCount);
    DWORD done = 0;
    if (!::WriteFile(H(aFile), aData, want, &done, nullptr)) return LastError();
    if (done == 0) return ERROR_WRITE_FAULT;
    aData += done;
    aCount -= done;
  }
  return 0;
}

int Sync(int aFile) { return ::FlushFileBuffers(H(aFile)) ? 0 : LastError(); }

int Close(int aFile) { return ::CloseHandle(H(aFile)) ? 0 : LastError(); }

double NowLocal() {
  // 100 ns units since 1601-01-01 in local time; 109205 days lie between that
  // day and 1899-12-30.
  FILETIME utc, local;
  ::GetSystemTimeAsFileTime(&utc);
  ::FileTimeToLocalFileTime(&utc, &local);
  ULARGE_INTEGER t;
  t.LowPart = local.dwLowDateTime;
  t.HighPart = local.dwHighDateTime;
  return static_cast<double>(t.QuadPart) / 864000000000.0 - 109205.0;
}

int HideDir(const std::u16string& aName) {
  uint32_t attr = 0;
  if (int rc = GetAttrCode(aName, attr)) return rc;
  return SetAttrCode(aName, attr | faHidden);
}

}  // namespace tzq_file_os

// --- messages ----------------------------------------------------------------

namespace {

// A C runtime error number is carried in the codes that Windows leaves to
// applications (bit 29 set: no system call answers one), apart from those
// of the own-file rules, which lie below it.
constexpr int kCrtErrorKind = 0x20010000;
constexpr int kCrtErrorMask = 0xFFFF;

bool IsCrtErrorCode(int aCode) { return (aCode & ~kCrtErrorMask) == kCrtErrorKind; }

}  // namespace

int CrtErrorCode(int aErrno) {
  return aErrno > 0 && aErrno <= kCrtErrorMask ? kCrtErrorKind | aErrno : aErrno;
}

int ShownErrorNumber(int aCode) { return IsCrtErrorCode(aCode) ? aCode & kCrtErrorMask : aCode; }

std::u16string SysErrorText(int aCode) {
  if (const char16_t* own = tzq_file_os::OwnRuleErrorText(aCode)) return own;
  if (IsCrtErrorCode(aCode)) return FromWinText(_wcserror(aCode & kCrtErrorMask));
  return WinErrorText(static_cast<unsigned long>(aCode));
}

bool IsMissingFileCode(int aCode) {
  return aCode == ERROR_FILE_NOT_FOUND || aCode == ERROR_PATH_NOT_FOUND || aCode == ERROR_DIRECTORY ||
         aCode == CrtErrorCode(ENOENT) || aCode == CrtErrorCode(ENOTDIR);
}

// --- block files -------------------------------------------------------------

int SeekFileCode(TBlockFile& f, int64_t aPos) {
  LARGE_INTEGER pos;
  pos.QuadPart = aPos;
  return ::SetFilePointerEx(H(f.Fd), pos, nullptr, FILE_BEGIN) ? 0 : LastError();
}

int SeekFileFromCode(TBlockFile& f, int64_t aOffset, int aOrigin, int64_t& aPos) {
  LARGE_INTEGER off, pos;
  off.QuadPart = aOffset;
  const DWORD method = aOrigin == fsFromCurrent ? FILE_CURRENT : aOrigin == fsFromEnd ? FILE_END : FILE_BEGIN;
  if (!::SetFilePointerEx(H(f.Fd), off, &pos, method)) return LastError();
  aPos = pos.QuadPart;
  return 0;
}

int FileSizeCode(TBlockFile& f, int64_t& aSize) {
  LARGE_INTEGER size;
  if (!::GetFileSizeEx(H(f.Fd), &size)) return LastError();
  aSize = size.QuadPart;
  return 0;
}

int TruncateFileCode(TBlockFile& f, int64_t aSize) {
  LARGE_INTEGER zero{}, at{}, size{};
  size.QuadPart = aSize;
  if (!::SetFilePointerEx(H(f.Fd), zero, &at, FILE_CURRENT)) return LastError();
  if (!::SetFilePointerEx(H(f.Fd), size, nullptr, FILE_BEGIN) || !::SetEndOfFile(H(f.Fd))) {
    const int rc = LastError();
    ::SetFilePointerEx(H(f.Fd), at, nullptr, FILE_BEGIN);
    return rc;
  }
  return ::SetFilePointerEx(H(f.Fd), at, nullptr, FILE_BEGIN) ? 0 : LastError();
}

int FileLinkCountCode(TBlockFile& f, uint64_t& aLinks) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!::GetFileInformationByHandle(H(f.Fd), &info)) return LastError();
  aLinks = info.nNumberOfLinks;
  return 0;
}

int DeleteFileCode(const std::u16string& aName) {
  if (aName.empty()) return ERROR_FILE_NOT_FOUND;
  return ::DeleteFileW(WinText(aName)) ? 0 : LastError();
}

int CopyFileCode(const std::u16string& aSource, const std::u16string& aTarget, void* aBuf,
                 int64_t aBufSize) {
  TBlockFile in, out;
  if (int rc = AssignResetFileCode(in, fmOpenRead | fmShareDenyWrite, aSource)) return rc;
  if (int rc = AssignRewriteFileCode(out, aTarget)) return rc;
  int rc = CopyFileDataCode(in, out, aBuf, aBufSize, CopyToEnd);
  if (rc == 0) rc = SyncFileCode(out);
  int rcClose = CloseFileCode(out);
  if (rc == 0) rc = rcClose;
  CloseFileCode(in);
  if (rc != 0) DeleteFileCode(aTarget);
  return rc;
}

int SyncDirCode(const std::u16string& aDirName) {
  // Renames are written through (MOVEFILE_WRITE_THROUGH); a directory has
  // nothing more to flush here.
  return aDirName.empty() ? ERROR_FILE_NOT_FOUND : 0;
}

void SyncFileByName(const std::u16string& aName) {
  // Windows flushes only a file that is open for writing.
  TBlockFile f;
  RaiseOpenError(AssignResetFileCode(f, fmOpenReadWrite, aName), aName);
  int rc = SyncFileCode(f);
  CloseFileCode(f);
  RaiseWriteError(rc, aName);
}

int ReadFileSecurityCode(const std::u16string& aName, std::vector<char>& aSd) {
  constexpr SECURITY_INFORMATION kWhat =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  aSd.assign(256, 0);
  for (;;) {
    DWORD need = 0;
    if (::GetFileSecurityW(WinText(aName), kWhat, aSd.data(), static_cast<DWORD>(aSd.size()), &need))
      return 0;
    const DWORD e = ::GetLastError();
    if (NoSecurityHere(e)) {
      aSd.clear();
      return 0;
    }
    if (e != ERROR_INSUFFICIENT_BUFFER || need <= aSd.size()) return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
    aSd.assign(need, 0);
  }
}

namespace {

// The file's own access list is written as it is, with the protection from
// its folder's entries that it had (SetFileSecurityW applies no inheritance
// of its own, and Wine keeps what it sets). The owner is given where the
// account may give files away (a privilege); otherwise the saving account
// stays the owner and the access list still holds.
int WriteSecurity(const std::u16string& aName, std::vector<char>& aSd) {
  if (aSd.empty()) return 0;
  PSECURITY_DESCRIPTOR sd = aSd.data();
  constexpr SECURITY_INFORMATION kTries[] = {
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, DACL_SECURITY_INFORMATION};
  for (SECURITY_INFORMATION what : kTries) {
    if (::SetFileSecurityW(WinText(aName), what, sd)) return 0;
    const DWORD e = ::GetLastError();
    if (NoSecurityHere(e)) return 0;
    if (what == DACL_SECURITY_INFORMATION) return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
  }
  return ERROR_GEN_FAILURE;
}

}  // namespace

// The new file takes what belongs to the old one beside its bytes: the
// attributes that stand for the user's wishes (a file made read-only or
// hidden stays so), then its owner and access list, so that a file only
// some accounts may read is no wider once saved. The attributes go first:
// the access list given may no longer let this account change them.
int CopyFileAccessCode(const std::u16string& aFrom, const std::u16string& aTo) {
  constexpr DWORD kKept = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                          FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
  const DWORD from = ::GetFileAttributesW(WinText(aFrom));
  if (from == INVALID_FILE_ATTRIBUTES) return LastError();
  const DWORD to = ::GetFileAttributesW(WinText(aTo));
  if (to == INVALID_FILE_ATTRIBUTES) return LastError();
  std::vector<char> sd;
  if (int rc = ReadFileSecurityCode(aFrom, sd)) return rc;
  const DWORD want = (to & ~kKept) | (from & kKept);
  if (want != to && !::SetFileAttributesW(WinText(aTo), want != 0 ? want : FILE_ATTRIBUTE_NORMAL))
    return LastError();
  return WriteSecurity(aTo, sd);
}

int NarrowNewFileCode(const std::u16string& aOld, const std::u16string& aNew) {
  std::vector<char> sd;
  if (int rc = ReadFileSecurityCode(aOld, sd)) return rc;
  if (sd.empty()) return 0;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(sd.data(), &present, &dacl, &defaulted)) return LastError();
  // No list at all lets everyone in: there is nothing to keep the new file
  // narrower than.
  if (!present || dacl == nullptr) return 0;
  // The old file's list with this account added: the program goes on
  // writing the new file, whatever the old list lets it do.
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError();
  std::vector<char> user(256);
  DWORD need = 0;
  BOOL ok = ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &need);
  if (!ok && ::GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    user.resize(need);
    ok = ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &need);
  }
  const int tokenRc = ok ? 0 : LastError();
  ::CloseHandle(token);
  if (tokenRc != 0) return tokenRc;
  EXPLICIT_ACCESSW self{};
  self.grfAccessPermissions = FILE_ALL_ACCESS;
  self.grfAccessMode = GRANT_ACCESS;
  self.grfInheritance = NO_INHERITANCE;
  self.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  self.Trustee.TrusteeType = TRUSTEE_IS_USER;
  self.Trustee.ptstrName = static_cast<LPWSTR>(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid);
  PACL merged = nullptr;
  if (DWORD e = ::SetEntriesInAclW(1, &self, dacl, &merged)) return static_cast<int>(e);
  SECURITY_DESCRIPTOR abs;
  int rc = 0;
  if (!::InitializeSecurityDescriptor(&abs, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&abs, TRUE, merged, FALSE) ||
      !::SetSecurityDescriptorControl(&abs, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    rc = LastError();
  } else if (!::SetFileSecurityW(WinText(aNew), DACL_SECURITY_INFORMATION, &abs)) {
    const DWORD e = ::GetLastError();
    rc = NoSecurityHere(e) ? 0 : static_cast<int>(e != 0 ? e : ERROR_GEN_FAILURE);
  }
  ::LocalFree(merged);
  return rc;
}

namespace {

// Windows replaces no read-only file, and refuses some steps on one: the
// mark is taken off just before such a step and given back at once when
// the step fails, never across a wait.
template <class Step>
int WithoutReadOnly(const std::u16string& aName, Step aStep) {
  const DWORD attr = ::GetFileAttributesW(WinText(aName));
  const bool readOnly = attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_READONLY) != 0 &&
                        (attr & FILE_ATTRIBUTE_DIRECTORY) == 0;
  if (readOnly) {
    if (int rc = SetAttrCode(aName, attr & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))) return rc;
  }
  const int rc = aStep();
  if (rc != 0 && readOnly) ::SetFileAttributesW(WinText(aName), attr);
  return rc;
}

}  // namespace

int KeepOldFileCode(const std::u16string& aName, const std::u16string& aKept) {
  uint32_t attr = 0;
  if (int rc = GetAttrCode(aName, attr)) return rc;
  // A file that another program keeps open can be neither replaced nor its
  // second link deleted at once (without delete sharing not at all; with it,
  // the name goes only when the other program lets go): nothing is made
  // before no other program has the file open. The file waits with its
  // attributes as they are: a save stopped here leaves it as it was.
  int rc = WhileHeld([&] {
    int fd = -1;
    const int orc = OpenHandle(aName, DELETE, 0, OPEN_EXISTING, fd);
    if (orc == 0) ::CloseHandle(H(fd));
    return orc;
  });
  if (rc != 0) return rc;
  // The second link shares the file's attributes. Windows may refuse to
  // link a read-only file: the mark comes off for the link alone and goes
  // back at once; the rename that puts the new file in place takes it off
  // again just before it replaces the file (RenameFileCode).
  const bool readOnly = (attr & FILE_ATTRIBUTE_READONLY) != 0;
  if (readOnly) {
    if (int arc = SetAttrCode(aName, attr & ~static_cast<uint32_t>(FILE_ATTRIBUTE_READONLY))) return arc;
  }
  const bool linked = ::CreateHardLinkW(WinText(aKept), WinText(aName), nullptr) != 0;
  if (readOnly) SetAttrCode(aName, attr);
  if (!linked) {
    // A copy keeps the old data (FAT has no links): moving the old file
    // aside would leave the name missing until the new file is renamed in.
    std::vector<char> buf(65536);
    rc = CopyFileCode(aName, aKept, buf.data(), static_cast<int64_t>(buf.size()));
    if (rc == 0) rc = SetAttrCode(aKept, attr & ~static_cast<uint32_t>(FILE_ATTRIBUTE_READONLY));
    if (rc != 0) DeleteFileCode(aKept);
  }
  return rc;
}

// --- names, attributes, directories ------------------------------------------

int GetAttrCode(const std::u16string& aName, uint32_t& aAttr) {
  if (aName.empty()) return ERROR_FILE_NOT_FOUND;
  DWORD a = ::GetFileAttributesW(WinText(aName));
  if (a == INVALID_FILE_ATTRIBUTES) return LastError();
  aAttr = a;
  return 0;
}

int SetAttrCode(const std::u16string& aName, uint32_t aAttr) {
  if (aName.empty()) return ERROR_FILE_NOT_FOUND;
  // The directory bit belongs to the entry and cannot be set.
  DWORD a = aAttr & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY);
  return ::SetFileAttributesW(WinText(aName), a != 0 ? a : FILE_ATTRIBUTE_NORMAL) ? 0 : LastError();
}

int GetFileStampCode(const std::u16string& aName, TFileStamp& aStamp) {
  // A directory opens only with backup semantics: it is refused here.
  const DWORD attr = aName.empty() ? INVALID_FILE_ATTRIBUTES : ::GetFileAttributesW(WinText(aName));
  if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return ERROR_DIRECTORY;
  int fd = -1;
  if (int rc = OpenHandle(aName, FILE_READ_ATTRIBUTES, kShareReading, OPEN_EXISTING, fd)) return rc;
  BY_HANDLE_FILE_INFORMATION info;
  int rc = ::GetFileInformationByHandle(H(fd), &info) ? 0 : LastError();
  ::CloseHandle(H(fd));
  if (rc != 0) return rc;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return ERROR_DIRECTORY;
  ULARGE_INTEGER t;
  t.LowPart = info.ftLastWriteTime.dwLowDateTime;
  t.HighPart = info.ftLastWriteTime.dwHighDateTime;
  aStamp.MTimeSec = static_cast<int64_t>(t.QuadPart / 10000000u);
  aStamp.MTimeNSec = static_cast<int64_t>(t.QuadPart % 10000000u) * 100;
  aStamp.Size = static_cast<int64_t>((static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  aStamp.FileId = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return 0;
}

bool DirectoryExists(const std::u16string& aName) {
  if (aName.empty()) return false;
  DWORD a = ::GetFileAttributesW(WinText(aName));
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool FileExists(const std::u16string& aName) {
  if (aName.empty()) return false;
  DWORD a = ::GetFileAttributesW(WinText(aName));
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int MkDirCode(const std::u16string& aName, mode_t) {
  std::u16string n = ExcludePathDelim(aName);
  if (n.empty()) return aName.empty() ? ERROR_FILE_NOT_FOUND : ERROR_ALREADY_EXISTS;
  return ::CreateDirectoryW(WinText(n), nullptr) ? 0 : LastError();
}

int ForceDirectoriesCode(const std::u16string& aName) {
  if (aName.empty()) return -1;
  std::u16string n = ExcludePathDelim(aName);
  if (n.empty() || DirectoryExists(n)) return 0;
  std::u16string parent = ExtractFileDir(n);
  if (!parent.empty() && parent != n) {
    if (int rc = ForceDirectoriesCode(parent)) return rc;
  }
  int rc = MkDirCode(n);
  if (rc == ERROR_ALREADY_EXISTS) return DirectoryExists(n) ? 0 : ERROR_DIRECTORY;
  return rc;
}

int RenameFileCode(const std::u16string& aOldName, const std::u16string& aNewName) {
  if (aOldName.empty() || aNewName.empty()) return ERROR_FILE_NOT_FOUND;
  // A read-only file of the new name is replaced too (a data file the user
  // marked so stays marked through the file that replaces it): its mark
  // comes off just before the rename and goes back when the rename fails,
  // so that it never waits without it.
  auto move = [&] {
    return WithoutReadOnly(aNewName, [&] {
      return ::MoveFileExW(WinText(aOldName), WinText(aNewName),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                 ? 0
                 : LastError();
    });
  };
  const int rc = move();
  // A file of the new name that another program has open (one that reads
  // it) is replaced once it lets go.
  if (rc == 0 || !HeldByAnother(rc) || !FileExists(aNewName) || DirectoryExists(aOldName)) return rc;
  return WhileHeld(move);
}

std::u16string GetExeFileName() {
  std::vector<wchar_t> buf(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::u16string();
    if (n < buf.size()) return FromWinText(buf.data(), n);
    buf.resize(buf.size() * 2);
  }
}

namespace {
std::u16string EnvVar(const wchar_t* aName) {
  DWORD n = ::GetEnvironmentVariableW(aName, nullptr, 0);
  if (n == 0) return std::u16string();
  std::vector<wchar_t> buf(n);
  n = ::GetEnvironmentVariableW(aName, buf.data(), n);
  return FromWinText(buf.data(), n);
}

std::u16string FullPath(const std::u16string& aPath) {
  DWORD n = ::GetFullPathNameW(WinText(aPath), 0, nullptr, nullptr);
  if (n == 0) return aPath;
  std::vector<wchar_t> buf(n);
  n = ::GetFullPathNameW(WinText(aPath), n, buf.data(), nullptr);
  return n == 0 ? aPath : FromWinText(buf.data(), n);
}
}  // namespace

std::u16string GetTempDirectory() {
  for (const wchar_t* var : {L"TEMP", L"TMP", L"TMPDIR", L"TEMPDIR"}) {
    std::u16string dir = EnvVar(var);
    if (dir.empty()) continue;
    std::u16string stripped = ExcludePathDelim(dir);
    dir = FullPath(stripped.empty() ? std::u16string(1, PathDelim) : stripped);
    if (DirectoryExists(dir)) return IncludePathDelim(dir);
    break;
  }
  return GetExeDirWithDelim();
}

std::u16string ExpandFileName(const std::u16string& aPath) { return FullPath(aPath); }

void ListFilesByMask(const std::u16string& aDir, const std::u16string& aMask, uint32_t aAttr,
                     std::vector<std::u16string>& aList) {
  uint32_t wanted = aAttr & ~faDirectory;
  uint32_t excluded = ~wanted & (faHidden | faSysFile | faDirectory);
  std::vector<WIN32_FIND_DATAW> entries;
  ListDir(aDir, aMask, entries);
  std::u16string prefix = IncludePathDelim(ExcludePathDelim(aDir));
  for (const WIN32_FIND_DATAW& e : entries)
    if (Listed(e, excluded)) aList.push_back(prefix + FromWinText(e.cFileName));
}

int CopyDirectoryCode(const std::u16string& aSourceDir, const std::u16string& aTargetParent) {
  std::vector<char> buf(262144);
  return CopyDirInto(aSourceDir, aTargetParent, buf);
}

int RemoveDirTreeCode(const std::u16string& aDir) {
  std::u16string d = ExcludePathDelim(aDir);
  if (d.empty() || ExtractFileName(d).empty() || (d.size() == 2 && d[1] == u':'))
    return DeleteDirContentsCode(IncludePathDelim(d));
  if (int rc = DeleteDirContentsCode(d)) return rc;
  return ::RemoveDirectoryW(WinText(d)) ? 0 : LastError();
}

int DeleteDirContentsCode(const std::u16string& aDir) {
  if (aDir.empty() || !DirectoryExists(aDir)) return ERROR_PATH_NOT_FOUND;
  std::vector<WIN32_FIND_DATAW> entries;
  if (int rc = ListDir(aDir, AllFilesMask, entries)) return rc;
  int first = 0;
  for (const WIN32_FIND_DATAW& e : entries) {
    if (!Listed(e, kListedExcluded) || IsDot(e.cFileName)) continue;
    std::u16string name = IncludePathDelim(aDir) + FromWinText(e.cFileName);
    int rc;
    if (!(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      rc = DeleteOwnEntry(name, e.dwFileAttributes);
    else if (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      // A junction or directory link goes as a link: what it points at is
      // not ours to empty.
      rc = ::RemoveDirectoryW(WinText(name)) ? 0 : LastError();
    else
      rc = RemoveDirTreeCode(name);
    // One entry that cannot go (a file another program holds) keeps no
    // other entry, such as a new file that was never put in place.
    if (rc != 0 && first == 0) first = rc;
  }
  return first;
}

int PathRootKind(const std::u16string& aPath) {
  // A network path names its server and share: it is as absolute as a
  // drive path and is never joined to a base directory.
  if (aPath.size() > 2 && aPath[0] == u'\\' && aPath[1] == u'\\') return 2;
  // A path from the root of the current drive: like a drive letter without
  // its root, it is completed against the current directory's drive.
  if (!aPath.empty() && (aPath[0] == u'\\' || aPath[0] == u'/')) return 1;
  if (aPath.size() <= 2) return 0;
  if (aPath[1] != u':') return 0;
  return aPath[2] == u'\\' ? 2 : 1;
}

// --- opening files that are read ------------------------------------------

const int NotRegularFileError = ERROR_INVALID_PARAMETER;

int OpenRegularFileCode(const std::u16string& aName, int aAccessMode, int& aFd) {
  switch (aAccessMode & 3) {
    case fmOpenWrite: return OpenExisting(aName, GENERIC_WRITE, kShareWriting, aFd);
    case fmOpenReadWrite: return OpenExisting(aName, GENERIC_READ | GENERIC_WRITE, kShareWriting, aFd);
    default: return OpenExisting(aName, GENERIC_READ, kShareReading, aFd);
  }
}

// --- the program's own files -------------------------------------------------

// Only the regular-file rule: links to files need privileges to make, and a
// folder's rights are not those of a shared POSIX folder.
int OpenOwnFileCode(const std::u16string& aName, int aFlags, mode_t, int& aFd, bool* aCreated) {
  aFd = -1;
  if (aCreated != nullptr) *aCreated = false;
  DWORD access = GENERIC_READ;
  switch (aFlags & 3) {
    case fmOpenWrite: access = GENERIC_WRITE; break;
    case fmOpenReadWrite: access = GENERIC_READ | GENERIC_WRITE; break;
    default: break;
  }
  const DWORD share = access == GENERIC_READ ? kShareReading : kShareWriting;
  if ((aFlags & ofExclusive) != 0) {
    const int rc = OpenHandle(aName, access, share, CREATE_NEW, aFd);
    if (rc == 0 && aCreated != nullptr) *aCreated = true;
    return rc == ERROR_FILE_EXISTS ? ERROR_ALREADY_EXISTS : rc;
  }
  // A save of the same file (by another instance, or another thread) holds
  // it without sharing for moments: while it makes its kept copy and while
  // it renames the new file over it. A reader waits for those moments to
  // pass, within the bound of the save's own waits, and gives up only on a
  // file that stays held. A refusal of the account's rights is no such
  // moment and is answered at once.
  int rc = access != GENERIC_READ
               ? OpenExisting(aName, access, share, aFd)
               : WhileHeldBy(ERROR_SHARING_VIOLATION, [&] { return OpenExisting(aName, access, share, aFd); });
  if (rc == ERROR_FILE_NOT_FOUND && (aFlags & ofCreate) != 0) {
    rc = OpenHandle(aName, access, share, CREATE_NEW, aFd);
    if (rc == 0 && aCreated != nullptr) *aCreated = true;
  }
  if (rc == 0 && (aFlags & ofAppend) != 0 &&
      !::SetFilePointerEx(H(aFd), LARGE_INTEGER{}, nullptr, FILE_END)) {
    rc = LastError();
    ::CloseHandle(H(aFd));
    aFd = -1;
  }
  return rc;
}

int CheckOwnFileCode(const std::u16string& aName, int) {
  const DWORD attr = ::GetFileAttributesW(WinText(aName));
  if (attr == INVALID_FILE_ATTRIBUTES) return 0;
  return (attr & FILE_ATTRIBUTE_DIRECTORY) != 0 ? ERROR_DIRECTORY : 0;
}

// --- the safe rewrite's helpers ---------------------------------------------

// A rewrite replaces the named file itself: links to files are rare on
// Windows and need privileges to make, so the name is not followed.
std::u16string ResolveRewriteTarget(const std::u16string& aName) { return aName; }

int ProbeUnnamedFileCode(const std::u16string&) { return -1; }

int RemoveEntriesByPrefixCode(const std::u16string& aDir, const std::u16string& aPrefix) {
  std::u16string d = ExcludePathDelim(aDir);
  if (d.empty()) d = aDir.empty() ? std::u16string(u".") : std::u16string(1, PathDelim);
  if (!DirectoryExists(d)) return 0;
  std::vector<WIN32_FIND_DATAW> entries;
  if (int rc = ListDir(d, aPrefix + u"*", entries)) return rc;
  int first = 0;
  for (const WIN32_FIND_DATAW& e : entries) {
    const std::u16string n = FromWinText(e.cFileName);
    // The mask also matches short (8.3) names: the long name decides.
    if (n.compare(0, aPrefix.size(), aPrefix) != 0 || IsDot(e.cFileName)) continue;
    const std::u16string name = IncludePathDelim(d) + n;
    int rc;
    if (!(e.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
      rc = DeleteOwnEntry(name, e.dwFileAttributes);
    else if (e.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
      rc = ::RemoveDirectoryW(WinText(name)) ? 0 : LastError();
    else
      rc = RemoveDirTreeCode(name);
    if (rc != 0 && !IsMissingFileCode(rc) && first == 0) first = rc;
  }
  return first;
}
