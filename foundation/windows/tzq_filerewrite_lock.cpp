// The Windows body of the update lock: an exclusive byte-range lock on the
// lock file, released when the handle closes. The lock file is opened for
// deletion on close, so it goes with the last handle on it.
#include <windows.h>

#include "foundation/tzq_filerewrite.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

HANDLE H(int aFile) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(aFile)); }

// Others may open the lock file too: the byte-range lock, not the sharing
// mode, makes them wait.
constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Whether aName still leads to the file that aHandle has open.
bool NamesTheFile(HANDLE aHandle, const std::u16string& aName) {
  HANDLE named = ::CreateFileW(WinText(aName), 0, kShare, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a, b;
  const bool same = ::GetFileInformationByHandle(aHandle, &a) &&
                    ::GetFileInformationByHandle(named, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
                    a.nFileIndexHigh == b.nFileIndexHigh && a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(named);
  return same;
}

}  // namespace

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(RewriteTargetWithFolder(aFileName)) {
  const std::u16string dir = ExtractFileDir(f_Target);
  ForceDirectoriesChecked(dir);
  f_LockName = IncludePathDelim(dir) + u"." + ExtractFileName(f_Target) + u".$lock";
  int goneRetries = 0;
  // Every wait here ends: at a stop request, or once one holder has kept
  // the lock for SaveLockWaitMs. A file saved meanwhile shows that the lock
  // changes hands, however many writers take their turn before this one.
  ULONGLONG start = ::GetTickCount64();
  TFileStamp lastSaved{};
  GetFileStampCode(f_Target, lastSaved);
  auto waitEnds = [&]() -> int {
    if (FileWaitsStopRequested()) return WaitStoppedError;
    TFileStamp saved{};
    GetFileStampCode(f_Target, saved);
    if (saved.FileId != lastSaved.FileId || saved.MTimeSec != lastSaved.MTimeSec ||
        saved.MTimeNSec != lastSaved.MTimeNSec || saved.Size != lastSaved.Size) {
      lastSaved = saved;
      start = ::GetTickCount64();
    }
    if (::GetTickCount64() - start >= static_cast<ULONGLONG>(SaveLockWaitMs)) return LockBusyError;
    return 0;
  };
  for (;;) {
    HANDLE h = ::CreateFileW(WinText(f_LockName), GENERIC_READ | GENERIC_WRITE | DELETE, kShare,
                             nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = ::GetLastError();
      if (e == ERROR_ACCESS_DENIED) {
        // A lock file whose last holder has let go is refused until its
        // last handle closes (it is being deleted), and its name cannot be
        // looked up either: wait for it to go. Once gone it is made again;
        // a folder that refuses a new file fails every time, and that is
        // reported.
        const DWORD attr = ::GetFileAttributesW(WinText(f_LockName));
        const DWORD ae = attr == INVALID_FILE_ATTRIBUTES ? ::GetLastError() : 0;
        if (ae == ERROR_ACCESS_DENIED || (ae == ERROR_FILE_NOT_FOUND && ++goneRetries <= 100)) {
          // A lock file that stays in that state (one that another program
          // keeps open while deleting it) ends the save.
          if (const int ends = waitEnds()) RaiseOpenCreateError(ends, f_LockName);
          ::Sleep(1);
          continue;
        }
        if (ae == 0) {
          // A lock file this process may not delete (a read-only one, or
          // one in a folder that is not writable): locked as it is, and
          // left.
          h = ::CreateFileW(WinText(f_LockName), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
          if (h == INVALID_HANDLE_VALUE) e = ::GetLastError();
        }
      }
      if (h == INVALID_HANDLE_VALUE)
        RaiseOpenCreateError(e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE, f_LockName);
    }
    f_Fd = static_cast<int>(reinterpret_cast<intptr_t>(h));
    OVERLAPPED whole{};
    DWORD pause = 2;
    for (;;) {
      if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD,
                       &whole)) {
        break;
      }
      DWORD e = ::GetLastError();
      if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return;  // no locks here
      int rc = e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
      if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) {
        rc = waitEnds();
        if (rc == 0) {
          ::Sleep(pause);
          if (pause < 50) pause *= 2;
          continue;
        }
      }
      ::CloseHandle(h);
      f_Fd = -1;
      RaiseOpenError(rc, f_LockName);
    }
    // The lock is ours only when the name still leads to the file locked
    // (where a deleted name goes at once, another saver may hold a new lock
    // file under it); otherwise start again on the one that is there.
    if (NamesTheFile(h, f_LockName)) {
      f_Held = true;
      return;
    }
    ::CloseHandle(h);
    f_Fd = -1;
  }
}

TFileUpdateLock::~TFileUpdateLock() {
  // Closing the handle releases the lock and, with the last handle, deletes
  // the lock file.
  if (f_Fd >= 0) ::CloseHandle(H(f_Fd));
}

int TFileUpdateLock::ReadTargetCode(TTextFile& f, char* aBuf, size_t aBufSize) const {
  int fd = -1;
  if (int rc = OpenOwnFileCode(f_Target, fmOpenRead | ofOwnData, 0, fd)) {
    f.Name = f_Target;
    return rc;
  }
  AssignOpenText(f, fd, f_Target, TTextFileMode::Reading, aBuf, aBufSize);
  return 0;
}
