#include "radio/tzq_kyv_ifc_file.h"

#include <windows.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/windows/tzq_win_text.h"

std::u16string MarkerFileName(const std::u16string& aDeviceName) {
  std::u16string name = aDeviceName;
  const size_t p = name.find(u';');
  if (p != std::u16string::npos) name[p] = u':';
  return name;
}

// The lock file is opened with no sharing: while one handle holds it, every
// other open of it, in any process, fails with this.
const int MarkerLockBusy = ERROR_SHARING_VIOLATION;

namespace {

HANDLE H(int aLock) { return reinterpret_cast<HANDLE>(static_cast<intptr_t>(aLock)); }

// The marker locks this process holds, by the marker's folder (its volume
// and file number, whatever path leads to it) and name (as the file system
// compares names, without case), so that two devices of this process on one
// marker share one: the lock file admits no second open even in the process
// that holds it.
struct TMarkerLock {
  DWORD Volume;
  DWORD IndexHigh;
  DWORD IndexLow;
  std::u16string Name;
  int Handle;
  int Count;
};
struct TMarkerLocks {
  std::mutex Mutex;
  std::vector<TMarkerLock> Held;  // guarded by Mutex
};
TMarkerLocks& MarkerLocks() {
  static TMarkerLocks locks;
  return locks;
}

int LastError() {
  const DWORD e = ::GetLastError();
  return e != 0 ? static_cast<int>(e) : ERROR_GEN_FAILURE;
}

int FullPath(const std::u16string& aName, std::u16string& aFull) {
  const DWORD n = ::GetFullPathNameW(WinText(aName), 0, nullptr, nullptr);
  if (n == 0) return LastError();
  std::wstring buf(n, L'\0');
  const DWORD m = ::GetFullPathNameW(WinText(aName), n, &buf[0], nullptr);
  if (m == 0 || m >= n) return m == 0 ? LastError() : ERROR_GEN_FAILURE;
  aFull = FromWinText(buf.c_str(), m);
  return 0;
}

int FolderId(const std::u16string& aFolder, BY_HANDLE_FILE_INFORMATION& aInfo) {
  HANDLE h = ::CreateFileW(WinText(aFolder), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  const int code = ::GetFileInformationByHandle(h, &aInfo) ? 0 : LastError();
  ::CloseHandle(h);
  return code;
}

bool SameName(const std::u16string& a, const std::u16string& b) {
  return ::CompareStringOrdinal(WinText(a), static_cast<int>(a.size()), WinText(b),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

}  // namespace

int MarkerLockTake(const std::u16string& aMarker, int& aLock) {
  aLock = -1;
  std::u16string path;
  if (const int code = FullPath(aMarker, path)) return code;
  const size_t delim = path.find_last_of(u"\\/");
  if (delim == std::u16string::npos || delim + 1 == path.size()) return ERROR_INVALID_NAME;
  // The folder of a file in a drive's root keeps its delimiter (C:\).
  std::u16string folder = path.substr(0, delim);
  if (folder.empty() || folder.back() == u':') folder = path.substr(0, delim + 1);
  const std::u16string name = path.substr(delim + 1);
  BY_HANDLE_FILE_INFORMATION info;
  if (const int code = FolderId(folder, info)) return code;
  TMarkerLocks& locks = MarkerLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  for (TMarkerLock& m : locks.Held) {
    if (m.Volume != info.dwVolumeSerialNumber || m.IndexHigh != info.nFileIndexHigh ||
        m.IndexLow != info.nFileIndexLow || !SameName(m.Name, name))
      continue;
    ++m.Count;
    aLock = m.Handle;
    return 0;
  }
  // Beside the marker, in the folder where the marker is made and deleted.
  // The system closes the handle of a holder that ends, killed too, and the
  // file goes with it.
  HANDLE h = ::CreateFileW(WinText(path + u".lock"), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (h == INVALID_HANDLE_VALUE) return LastError();
  const int handle = static_cast<int>(reinterpret_cast<intptr_t>(h));
  locks.Held.push_back({info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow, name, handle, 1});
  aLock = handle;
  return 0;
}

void MarkerLockRelease(int aLock) {
  if (aLock < 0) return;
  TMarkerLocks& locks = MarkerLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  for (size_t i = 0; i < locks.Held.size(); ++i) {
    TMarkerLock& m = locks.Held[i];
    if (m.Handle != aLock || --m.Count > 0) continue;
    ::CloseHandle(H(m.Handle));
    locks.Held.erase(locks.Held.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}
