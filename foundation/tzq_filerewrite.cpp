#include "foundation/tzq_filerewrite.h"

TFileRewriteProtector::TFileRewriteProtector(const std::u16string& aProtectedFileName,
                                             mode_t aNewFileMode) {
  std::u16string dir = ExtractFileDir(aProtectedFileName);
  // A bare name lies in the current directory; the mover needs a full path.
  if (dir.empty()) dir = ExpandFileName(u".");
  f_Mo = CreateFileMover(u"tmp", std::u16string());
  try {
    f_Sy = FileMoverAddSync(f_Mo, dir);
    f_TmpFileName = FileMoverSyncAddMaster(f_Sy, ExtractFileName(aProtectedFileName));
    TBlockFile f;
    f.CreateExclusive = true;
    f.CreateMode = aNewFileMode;
    RaiseCreateError(AssignRewriteFileCode(f, f_TmpFileName), f_TmpFileName);
    CloseFileCode(f);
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
