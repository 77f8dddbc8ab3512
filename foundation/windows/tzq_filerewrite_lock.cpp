// The Windows body of the update lock: an exclusive byte-range lock on the
// lock file, released when the handle closes.
#include <windows.h>

#include "foundation/tzq_filerewrite.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

HANDLE H(int aFile) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(aFile)); }

}  // namespace

TFileUpdateLock::TFileUpdateLock(const std::u16string& aFileName)
    : f_Target(RewriteTargetWithFolder(aFileName)) {
  const std::u16string dir = ExtractFileDir(f_Target);
  ForceDirectoriesChecked(dir);
  const std::u16string lockName =
      IncludePathDelim(dir) + u"." + ExtractFileName(f_Target) + u".$lock";
  // Others may open the lock file too: the byte-range lock, not the sharing
  // mode, makes them wait. Read access is enough for the lock, so an
  // existing lock file opens in a folder that is not writable.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  HANDLE h = ::CreateFileW(WinText(lockName), GENERIC_READ | GENERIC_WRITE, kShare, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_HIDDEN, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    h = ::CreateFileW(WinText(lockName), GENERIC_READ, kShare, nullptr, OPEN_EXISTING,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    RaiseOpenCreateError(e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE, lockName);
  }
  f_Fd = static_cast<int>(reinterpret_cast<intptr_t>(h));
  OVERLAPPED whole{};
  if (::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, MAXDWORD, MAXDWORD, &whole)) {
    f_Held = true;
    return;
  }
  const DWORD e = ::GetLastError();
  if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return;  // no locks here
  ::CloseHandle(h);
  f_Fd = -1;
  RaiseOpenError(e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE, lockName);
}

TFileUpdateLock::~TFileUpdateLock() {
  if (f_Fd >= 0) ::CloseHandle(H(f_Fd));
}
