#include "radio/tzq_kyv_ifc_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/tzq_charset.h"
#include "platform/freebsd/tzq_lockfile_bsd.h"

std::u16string MarkerFileName(const std::u16string& aDeviceName) { return aDeviceName; }

const int MarkerLockBusy = EBUSY;

namespace {

// The marker locks this process holds, by the marker's folder and name, so
// that two devices of this process on one marker (two spellings of its
// path) share one: an flock is refused to a second open even in the process
// that holds it.
struct TMarkerLock {
  dev_t Dev;
  ino_t Ino;
  std::string Name;
  std::string Path;
  int FD;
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

}  // namespace

int MarkerLockTake(const std::u16string& aMarker, int& aLock) {
  aLock = -1;
  const std::string path = ToSystemTextHook(aMarker);
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat guarded;
  if (name.empty() || ::stat(folder.c_str(), &guarded) != 0) return errno != 0 ? errno : ENOENT;
  TMarkerLocks& locks = MarkerLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  for (TMarkerLock& m : locks.Held) {
    if (m.Dev != guarded.st_dev || m.Ino != guarded.st_ino || m.Name != name) continue;
    ++m.Count;
    aLock = m.FD;
    return 0;
  }
  // Beside the marker, in the folder where the marker is made and deleted:
  // it reaches those who may write that folder.
  const std::string lockPath = path + ".lock";
  int fd = -1;
  const int code = LockFileTake(lockPath, guarded, fd);
  if (code != 0) return code;
  locks.Held.push_back({guarded.st_dev, guarded.st_ino, name, lockPath, fd, 1});
  aLock = fd;
  return 0;
}

void MarkerLockRelease(int aLock) {
  if (aLock < 0) return;
  TMarkerLocks& locks = MarkerLocks();
  std::lock_guard<std::mutex> guard(locks.Mutex);
  for (size_t i = 0; i < locks.Held.size(); ++i) {
    TMarkerLock& m = locks.Held[i];
    if (m.FD != aLock || --m.Count > 0) continue;
    LockFileRelease(m.Path, m.FD);
    locks.Held.erase(locks.Held.begin() + static_cast<std::ptrdiff_t>(i));
    return;
  }
}
