#include "foundation/tzq_filerewrite.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "foundation/tzq_charset.h"

TFileRewriteProtector::TFileRewriteProtector(const std::u16string& aProtectedFileName,
                                             mode_t aNewFileMode) {
  std::u16string dir = ExtractFileDir(aProtectedFileName);
  if (dir.empty()) {
    // A bare name lies in the current directory; the mover needs a full path.
    if (char* cwd = ::getcwd(nullptr, 0)) {
      dir = FromSystemTextHook(cwd);
      std::free(cwd);
    }
  }
  f_Mo = CreateFileMover(u"tmp", std::u16string());
  try {
    f_Sy = FileMoverAddSync(f_Mo, dir);
    f_TmpFileName = FileMoverSyncAddMaster(f_Sy, ExtractFileName(aProtectedFileName));
    int fd = ::open(ToSystemTextHook(f_TmpFileName).c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, aNewFileMode);
    if (fd < 0) RaiseCreateError(errno != 0 ? errno : EIO, f_TmpFileName);
    ::close(fd);
  } catch (...) {
    try {
      FreeFileMover(f_Mo);
    } catch (...) {
    }
    throw;
  }
}

TFileRewriteProtector::~TFileRewriteProtector() {
  if (f_Mo == nullptr) return;
  try {
    FreeFileMover(f_Mo);
  } catch (...) {
    // Destructors never throw; a failed rollback leaves at worst a hidden
    // temporary area.
  }
}

void TFileRewriteProtector::Update() { FileMoverCommit(f_Mo); }
