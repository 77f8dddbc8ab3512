// Checked file operations. Every operation comes in two forms: the ...Code form
// returns the system's error number (0 for success), the other raises
// EFileException with a message naming the operation, the file and the
// system's text for the number. File names are text; they reach the operating
// system through ToSystemTextHook.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/tzq_sysutils.h"

class EFileException : public Exception {
 public:
  using Exception::Exception;
};

class EFileExceptionOpenError : public EFileException {
 public:
  using EFileException::EFileException;
};

// The Windows file attribute bits; mapped from stat() on POSIX.
constexpr uint32_t faReadOnly = 0x01;
constexpr uint32_t faHidden = 0x02;   // the name begins with '.'
constexpr uint32_t faSysFile = 0x04;  // devices, FIFOs, sockets
constexpr uint32_t faDirectory = 0x10;
constexpr uint32_t faArchive = 0x20;  // every regular file
constexpr uint32_t faAnyListed = 55;  // read-only, hidden, system, directory, archive

// TextLineEnd: how the system's text files end their lines.
#if defined(_WIN32)
constexpr char16_t PathDelim = u'\\';
constexpr char TextLineEnd[] = "\r\n";
#else
constexpr char16_t PathDelim = u'/';
constexpr char TextLineEnd[] = "\n";
#endif
constexpr uint64_t CopyToEnd = UINT64_MAX;
// What the program makes is never writable by others, whatever the umask,
// which narrows these: a group that the umask gives write (a folder shared
// by a group of gateways' users, setgid, under umask 002) keeps it for the
// folders and for the files that others only read (recordings, markers).
// The files whose content the program takes as its owner's own (the
// configuration, the store, the log, the PID file) are made without the
// group's write: a file that another user may write is not its owner's
// alone, and the own-file rules would refuse it on the next start.
constexpr mode_t DefaultCreateMode = 0644;
constexpr mode_t SharedCreateMode = 0664;
constexpr mode_t DefaultFolderMode = 0775;
constexpr mode_t SecretCreateMode = 0600;  // files that hold passwords

enum class TTextFileMode { Closed, Reading, Writing };

// A buffered, line-oriented file. Lines are byte strings. The caller may lend
// a buffer (it must outlive the open file); otherwise a small one is used.
struct TTextFile {
  int Fd = -1;
  std::u16string Name;
  TTextFileMode Mode = TTextFileMode::Closed;
  // How a created file is made: its permission bits, and whether an existing
  // file of that name is an error (O_EXCL) instead of being emptied.
  mode_t CreateMode = DefaultCreateMode;
  bool CreateExclusive = false;

  char* Buf = nullptr;
  size_t BufSize = 0;
  size_t BufPos = 0;  // reading: next byte; writing: bytes waiting
  size_t BufEnd = 0;  // reading: bytes in the buffer
  bool AtEof = false;
  int PendingError = 0;  // a read failure met by EofText, reported by the next read
  std::vector<char> OwnBuf;

  TTextFile() = default;
  TTextFile(const TTextFile&) = delete;
  TTextFile& operator=(const TTextFile&) = delete;
  ~TTextFile();  // closes without flushing errors being reported
};

// A byte-addressed file.
struct TBlockFile {
  int Fd = -1;
  std::u16string Name;
  mode_t CreateMode = DefaultCreateMode;
  bool CreateExclusive = false;

  TBlockFile() = default;
  TBlockFile(const TBlockFile&) = delete;
  TBlockFile& operator=(const TBlockFile&) = delete;
  ~TBlockFile();
};

// Access modes of AssignResetFile.
constexpr int fmOpenRead = 0;
constexpr int fmOpenWrite = 1;
constexpr int fmOpenReadWrite = 2;
// Sharing modes of AssignResetFile, added to the access mode. Windows only;
// POSIX has no sharing modes.
constexpr int fmShareCompat = 0x00;
constexpr int fmShareExclusive = 0x10;
constexpr int fmShareDenyWrite = 0x20;
constexpr int fmShareDenyRead = 0x30;
constexpr int fmShareDenyNone = 0x40;

// --- messages and raisers --------------------------------------------------
// The text of an error code: the system's text for its own codes, the C
// runtime's for a C runtime error number that CrtErrorCode carries, the
// program's own for those of the own-file rules.
std::u16string SysErrorText(int aCode);
// An error number that the C runtime gave (errno) as an error code of these
// operations. On POSIX the system's codes are the C runtime's numbers and
// the number is the code; on Windows the system has codes of its own, of
// which the same number is another error, so the code carries the kind.
int CrtErrorCode(int aErrno);
// The number that a message shows for an error code: the C runtime's
// number for a code of CrtErrorCode, else the code itself.
int ShownErrorNumber(int aCode);
// Whether an error code says that the file is not there: no such file, or a
// part of its path missing or not a directory.
bool IsMissingFileCode(int aCode);
// Whether aCode says that something already lies at a name made exclusively.
bool IsNameTakenCode(int aCode);
// The system's error number for an operation on a file that is not open.
int FileNotOpenCode();
void RaiseWriteError(int aCode, const std::u16string& aFileName);
void RaiseFileVarWriteError(int aCode, const TBlockFile& aFile);
void RaiseReadError(int aCode, const std::u16string& aFileName);
void RaiseOpenError(int aCode, const std::u16string& aFileName);
void RaiseCreateError(int aCode, const std::u16string& aFileName);
void RaiseSeekError(int aCode, const std::u16string& aFileName);
void RaiseOpenCreateError(int aCode, const std::u16string& aFileName);
void RaiseMkDirError(int aCode, const std::u16string& aDirName);
void RaiseDeleteError(int aCode, const std::u16string& aFileName);
void RaiseSetAttrError(int aCode, const std::u16string& aFileName);
void RaiseGetAttrError(int aCode, const std::u16string& aFileName);
void RaiseRenameError(int aCode, const std::u16string& aOldName, const std::u16string& aNewName);
std::u16string FormatOpenErrorText(int aCode, const std::u16string& aFileName);
// The text of error aCode met at aName: for a refusal of the own-file rules
// (below) what was found there (a link, a FIFO, a file, and whose) and what
// the operator can do; else SysErrorText(aCode). The messages of the raisers
// above give such a refusal without its number, which says nothing to an
// operator.
std::u16string FileErrorText(int aCode, const std::u16string& aName);
#if !defined(_WIN32)
// A user as the messages name one: user "name" (uid N), or just the uid
// when it has no name.
std::u16string UserText(uid_t aUid);
#endif
std::u16string FormatExecuteErrorText(int aCode, const std::u16string& aFileName);

// --- opening files that are read ---------------------------------------------
// The error number of an open for reading that finds something other than a
// regular file: a FIFO would block the open or every read, a device such as
// /dev/zero never ends. A directory gives the system's own error (EISDIR).
extern const int NotRegularFileError;
// Opens an existing file with aAccessMode (fmOpenRead, fmOpenWrite or
// fmOpenReadWrite) only when it is a regular file; the file is not inherited
// by started programs and reads block. Returns 0 or the error number.
int OpenRegularFileCode(const std::u16string& aName, int aAccessMode, int& aFd);

// --- the program's own files -------------------------------------------------
// A name the program writes, reads as its own or deletes (its PID file, log,
// data files, marker files, lock files) often lies in a folder that other
// users may write as well. What lies at such a name is used only when no
// other user could have put it there:
// - a symbolic link is followed only when it belongs to this process's user
//   (or to root) and lies in a folder that only they may write, or in a
//   sticky folder of theirs (/tmp), where no other user may remove or rename
//   it; any other link is refused (UntrustedLinkError), and nothing is
//   written through it;
// - a folder counts as one that others may write when a user other than
//   this one and root may put a name there: its owner, anyone where all may
//   write, the members of its group where the group may write (those who
//   have it as their primary group or are listed in it), and the users and
//   the members of the groups that its ACL lets write (as far as its mask
//   lets them); a group whose
//   only member is the owner of the entry looked at makes that entry no
//   more another's than a folder of that user's own would;
// - every folder on the way is entered by its descriptor, from "/" (or the
//   current folder) down, by the same rule: a link there that another user
//   could have made is not followed, and a folder that another user owns in
//   a folder others may write is not entered (UntrustedFolderError, whose
//   text names the folder);
// - only a regular file is opened; a FIFO, a device or a socket is refused
//   (NotRegularFileError) without being opened, so nothing waits on it;
// - in a folder that others may write, a file that has a second hard link
//   is refused (ForeignFileError): it may be any file of the system linked
//   in. A second link that a save area beside the file holds (a save
//   stopped before it ended) does not count where the area is an owner-only
//   folder of this user, of root, or of the file's owner where the file is
//   that user's to give: only that user could have made it, and its next
//   save removes it. With ofOwnData a file that
//   another user could have put there (not this user's or root's, in a
//   folder that a user other than its owner may write) is refused as well,
//   and so is a file that a user other than its owner, this one and root
//   may write by its mode or its ACL: it is not this account's data. The program's configuration and every
//   script it runs are reached by these rules too.
// Windows keeps the regular-file rule; its folders' rights are not those of
// a shared POSIX folder.
//
// Error numbers of these rules and of the bounded waits below. They are
// application-defined (no system call returns them); SysErrorText names them.
extern const int UntrustedLinkError;
extern const int ForeignFileError;
extern const int LockBusyError;    // still locked by another after the wait
extern const int WaitStoppedError;  // a stop request ended the wait
// The same two of a lock on the file itself (or its folder), not on a lock
// file: another program (a backup or sync tool, an administrator's flock)
// may hold one as long as it likes, and the file is no stale lock file.
extern const int FileLockBusyError;
extern const int FileWaitStoppedError;
// A folder on the way to the name (POSIX): a link, or a folder of another
// user where others may write, that the rules above do not let this account
// follow or enter. Every step of a name is reached so, from "/" (or the
// current folder) down, through folder descriptors.
extern const int UntrustedFolderError;
// Flags of OpenOwnFileCode, added to fmOpenRead, fmOpenWrite or fmOpenReadWrite.
constexpr int ofAppend = 0x100;   // every write goes to the end
// A missing file is created, exclusively, with aCreateMode; root creates one
// in a folder of another user's own as that user (POSIX).
constexpr int ofCreate = 0x200;
constexpr int ofOwnData = 0x400;  // another user's file is refused (see above)
constexpr int ofExclusive = 0x800;  // with ofCreate: anything at the name gives EEXIST, unopened
// A character device in a folder that only root may write (/dev/null, a
// console) is accepted as well: a log may be thrown away or shown there.
constexpr int ofLogDevice = 0x1000;
// Opens aName by the rules above; not inherited by started programs, reads
// and writes block. An existing file is never emptied. aCreated (when given)
// tells whether this call made the file. Returns 0 or the error number.
int OpenOwnFileCode(const std::u16string& aName, int aFlags, mode_t aCreateMode, int& aFd,
                    bool* aCreated = nullptr);
// Whether OpenOwnFileCode would accept what lies at aName, without opening
// it: 0 when it is missing or would be used, else the error of the rules.
int CheckOwnFileCode(const std::u16string& aName, int aFlags);
// AssignResetTextCode by the rules of OpenOwnFileCode (aFlags: ofOwnData).
int AssignResetOwnTextCode(TTextFile& f, const std::u16string& aName, int aFlags, char* aBuf = nullptr,
                           size_t aBufSize = 0);
// The exclusive lock (flock) of a file kept for its lock, POSIX only; open
// it for writing (aFlags): a file server's flock (NFS) grants an exclusive
// lock through no other descriptor. Opened by OpenOwnFileCode (aFlags), then
// locked, waiting at most aWaitMs for another holder (0: not at all). The
// lock counts only while the name still leads to the file locked: a holder
// that ends removes the name before it lets go, and a file locked after that
// is let go and the name taken again. Returns 0 with aFd open and locked;
// on a file system without locks 0 with aFd open and *aNoLocks set (an error
// when aNoLocks is null); else LockBusyError, WaitStoppedError or the error
// of the open, aFd -1.
int LockOwnFileCode(const std::u16string& aName, int aFlags, mode_t aCreateMode, int aWaitMs,
                    int& aFd, bool* aCreated = nullptr, bool* aNoLocks = nullptr);
// How long a save waits for another writer's lock, in milliseconds.
constexpr int SaveLockWaitMs = 5000;
// A stop request of the program (a signal, Ctrl+C) ends every wait on a
// file lock from then on with WaitStoppedError; safe from any thread.
void RequestFileWaitsStop();
bool FileWaitsStopRequested();

// --- text files ------------------------------------------------------------
// Makes f the text file of the open descriptor aFd (now f's to close), named
// aName, for reading or writing, with the caller's buffer when given.
void AssignOpenText(TTextFile& f, int aFd, const std::u16string& aName, TTextFileMode aMode,
                    char* aBuf = nullptr, size_t aBufSize = 0);
// The open-for-reading forms accept regular files only (OpenRegularFileCode).
int AssignResetTextCode(TTextFile& f, const std::u16string& aName);
void AssignResetText(TTextFile& f, const std::u16string& aName);
int AssignResetTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf, size_t aBufSize);
void AssignResetTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf, size_t aBufSize);
// True when no more line can be read. A read failure met here is kept and
// returned by the next ReadTextLineCode.
bool EofText(TTextFile& f);
int ReadTextLineCode(TTextFile& f, std::string& aLine);
void ReadTextLine(TTextFile& f, std::string& aLine);
// Every byte from the read position to the end of the file, as it is.
int ReadTextRestCode(TTextFile& f, std::string& aBytes);
int AssignRewriteTextCode(TTextFile& f, const std::u16string& aName);
void AssignRewriteText(TTextFile& f, const std::u16string& aName);
int AssignRewriteTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf, size_t aBufSize);
void AssignRewriteTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf, size_t aBufSize);
int RewriteTextCode(TTextFile& f);
void RewriteText(TTextFile& f);
int AppendTextCode(TTextFile& f);
void AppendText(TTextFile& f);
int AssignAppendOrRewriteTextBufCode(TTextFile& f, const std::u16string& aName, char* aBuf,
                                     size_t aBufSize);
void AssignAppendOrRewriteTextBuf(TTextFile& f, const std::u16string& aName, char* aBuf,
                                  size_t aBufSize);
void WriteTextBytes(TTextFile& f, const void* aBytes, size_t aCount);
// Writes out the buffer and forces the data to the disk (fsync).
int SyncTextCode(TTextFile& f);
int CloseTextCode(TTextFile& f);

// --- block files -----------------------------------------------------------
int AssignRewriteFileCode(TBlockFile& f, const std::u16string& aName);
void AssignRewriteFile(TBlockFile& f, const std::u16string& aName);
// Regular files only (OpenRegularFileCode).
int AssignResetFileCode(TBlockFile& f, int aAccessMode, const std::u16string& aName);
void AssignResetFile(TBlockFile& f, int aAccessMode, const std::u16string& aName);
int BlockReadCode(TBlockFile& f, void* aBuf, size_t aCount, size_t& aDone);
int BlockWriteCode(TBlockFile& f, const void* aBuf, size_t aCount);
int SeekFileCode(TBlockFile& f, int64_t aPos);
// Origins of SeekFileFromCode.
constexpr int fsFromBeginning = 0;
constexpr int fsFromCurrent = 1;
constexpr int fsFromEnd = 2;
// Moves by aOffset from the origin; aPos receives the new position.
int SeekFileFromCode(TBlockFile& f, int64_t aOffset, int aOrigin, int64_t& aPos);
int FileSizeCode(TBlockFile& f, int64_t& aSize);
// Cuts the file to aSize bytes; the position stays where it was.
int TruncateFileCode(TBlockFile& f, int64_t aSize);
// How many names (hard links) the open file has: 0 once every name of it
// was removed while it is open.
int FileLinkCountCode(TBlockFile& f, uint64_t& aLinks);
int SyncFileCode(TBlockFile& f);
int CloseFileCode(TBlockFile& f);
int DeleteFileCode(const std::u16string& aName);
int CopyFileDataCode(TBlockFile& aIn, TBlockFile& aOut, void* aBuf, int64_t aBufSize, uint64_t aCount);
int CopyFileCode(const std::u16string& aSource, const std::u16string& aTarget, void* aBuf,
                 int64_t aBufSize);
// Forces a directory's entries (renames, new files) to the disk.
int SyncDirCode(const std::u16string& aDirName);
// Forces the data of a closed file to the disk; raises the open or write
// error.
void SyncFileByName(const std::u16string& aName);
// Gives aTo the access rights of aFrom: the permission bits and, where the
// process may, the owner on POSIX; on Windows the read-only, hidden and
// system attributes, then the owner (where the account may give files away)
// and the access list.
int CopyFileAccessCode(const std::u16string& aFrom, const std::u16string& aTo);
// Keeps an existing file under a second name aKept while aName still holds
// it (a second link), so that aName can be replaced in one step and is never
// missing. Where links are not possible a copy keeps the old data, with the
// old file's access rights. On Windows it first waits, within a bound, for
// other programs to let go of the file, with the file's attributes as they
// are; a read-only file stays read-only (RenameFileCode replaces it).
int KeepOldFileCode(const std::u16string& aName, const std::u16string& aKept);

// --- names, attributes, directories -----------------------------------------
std::u16string IncludePathDelim(const std::u16string& aPath);
std::u16string ExcludePathDelim(const std::u16string& aPath);
std::u16string ExtractFileDir(const std::u16string& aPath);   // without the trailing delimiter
std::u16string ExtractFileName(const std::u16string& aPath);  // the last component
bool IsDirAttr(uint32_t aAttr);
bool IsNotDirAttr(uint32_t aAttr);
bool IsPathWithoutDots(const std::u16string& aPath);
bool IsDotEntry(const std::u16string& aName);
int GetAttrCode(const std::u16string& aName, uint32_t& aAttr);
void GetAttrChecked(const std::u16string& aName, uint32_t& aAttr);
int SetAttrCode(const std::u16string& aName, uint32_t aAttr);
void SetAttrChecked(const std::u16string& aName, uint32_t aAttr);
// What tells one version of a file from another: its modification time (to
// the nanosecond where the system keeps it), its size and its file number.
struct TFileStamp {
  int64_t MTimeSec = 0;
  int64_t MTimeNSec = 0;
  int64_t Size = 0;
  uint64_t FileId = 0;
};
inline bool operator==(const TFileStamp& a, const TFileStamp& b) {
  return a.MTimeSec == b.MTimeSec && a.MTimeNSec == b.MTimeNSec && a.Size == b.Size && a.FileId == b.FileId;
}
inline bool operator!=(const TFileStamp& a, const TFileStamp& b) { return !(a == b); }
// The stamp of a file that is not a directory; 0 or the error.
int GetFileStampCode(const std::u16string& aName, TFileStamp& aStamp);
bool DirectoryExists(const std::u16string& aName);
bool FileExists(const std::u16string& aName);  // anything but a directory
int MkDirCode(const std::u16string& aName, mode_t aMode = DefaultFolderMode);
void CreateDirChecked(const std::u16string& aName);
// Makes the folder with every missing parent; on POSIX each step is made and
// entered by its descriptor under the rules of OpenOwnFileCode
// (UntrustedFolderError).
int ForceDirectoriesCode(const std::u16string& aName);
void ForceDirectoriesChecked(const std::u16string& aName);
// Renames a file or directory; a file of the new name is replaced in one step
// (on Windows once other programs that have it open let go, within a bound;
// a read-only one too, its mark taken off only for the rename itself).
int RenameFileCode(const std::u16string& aOldName, const std::u16string& aNewName);
void RenameChecked(const std::u16string& aOldName, const std::u16string& aNewName);
std::u16string GetExeFileName();
std::u16string GetExeDir();
std::u16string GetExeDirWithDelim();
std::u16string GetTempDirectory();
// The absolute form of a path: a relative one is taken from the current
// directory, and the "." and ".." steps are resolved.
std::u16string ExpandFileName(const std::u16string& aPath);
void ListFilesByMask(const std::u16string& aDir, const std::u16string& aMask, uint32_t aAttr,
                     std::vector<std::u16string>& aList);
int CopyDirectoryCode(const std::u16string& aSourceDir, const std::u16string& aTargetParent);
int RemoveDirTreeCode(const std::u16string& aDir);
int DeleteDirContentsCode(const std::u16string& aDir);
std::u16string MakeUniqueNameText(uint32_t aA, uint32_t aB, const std::u16string& aS,
                                  const std::u16string& aT);
// The name of a new hidden temporary subdirectory of aDir, as MakeTempSubdir
// makes them; aCounter counts up.
std::u16string TempSubdirName(const std::u16string& aDir, const std::u16string& aPrefix,
                              int& aCounter);
void MakeTempSubdir(const std::u16string& aDir, const std::u16string& aPrefix, int& aCounter,
                    std::u16string& aName);
int PathRootKind(const std::u16string& aPath);
// The file that a rewrite of aName replaces. A symbolic link is followed to
// its final target (a relative link from the link's own folder), so that the
// link stays and the target keeps its mode and owner; the target's folder is
// then given without links or dot segments. Any other name, also one that
// does not exist yet, is returned as it is. A link whose target is missing
// raises EFileExceptionOpenError naming the missing target (code 2); a loop
// of links raises it with ELOOP; a link that another user could have made
// (the rule of OpenOwnFileCode) raises it with UntrustedLinkError.
std::u16string ResolveRewriteTarget(const std::u16string& aName);
// Makes a file without a name in the folder aDir (reached by the own-file
// rules) and writes to it: 0 when the folder takes new files, else the
// error; -1 where the system or the file system has no such files. Nothing
// of it is left, whenever the process ends.
int ProbeUnnamedFileCode(const std::u16string& aDir);
// Removes every entry of aDir whose name begins with aPrefix: files and links
// (never followed) and directories with their contents. Returns the first
// failure's code; a missing directory gives 0.
int RemoveEntriesByPrefixCode(const std::u16string& aDir, const std::u16string& aPrefix);
// Finds a free name for a temporary file in aDir and creates that file
// exclusively (empty, mode 0600), so that no other process can take the name
// between the search and the caller's use of it.
int FindFreeTempName(const std::u16string& aDir, const std::u16string& aPrefix,
                     std::u16string& aName);
