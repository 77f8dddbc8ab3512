// The Windows body of the safe rewrite: the file mover does every step by
// name; the folders' rights are Windows' own.
#include "foundation/tzq_filerewrite.h"
#include "foundation/windows/tzq_file_security.h"

struct TFileRewriteProtector::TState {
  TFileMoverData* Mo = nullptr;
  TFileMoverSync* Sy = nullptr;
};

void TFileRewriteProtector::TStateEnd::operator()(TState* aState) const { delete aState; }

void TFileRewriteProtector::Init(const std::u16string& aTarget, mode_t aNewFileMode,
                                 const TFileUpdateLock* aLock) {
  f_St.reset(new TState);
  const std::u16string dir = ExtractFileDir(aTarget);
  const std::u16string name = ExtractFileName(aTarget);
  // While the lock is held no other save of this file runs: whatever its
  // saves left in the folder comes from one that crashed.
  if (aLock != nullptr && aLock->Held()) RemoveEntriesByPrefixCode(dir, RewriteLeftoverPrefix(name));
  f_St->Mo = CreateFileMover(RewriteAreaPrefix(name), dir);
  try {
    ForceDirectoriesChecked(dir);
    // The new file takes the old one's owner and mode: another user's file in
    // a folder they may write is not this account's to fill.
    RaiseOpenError(CheckOwnFileCode(aTarget, ofOwnData), aTarget);
    f_St->Sy = FileMoverAddSync(f_St->Mo, dir);
    f_TmpFileName = FileMoverSyncAddMaster(f_St->Sy, name);
    TBlockFile f;
    f.CreateExclusive = true;
    f.CreateMode = aNewFileMode;
    RaiseCreateError(AssignRewriteFileCode(f, f_TmpFileName), f_TmpFileName);
    CloseFileCode(f);
    // The new file is made where the folder's entries reach it; before it
    // holds a byte it is narrowed to the accounts that may use the old one,
    // which it replaces with the old one's owner and list (the mover's
    // CopyFileAccessCode).
    const int rc = NarrowNewFileCode(aTarget, f_TmpFileName);
    if (rc != 0 && !IsMissingFileCode(rc)) RaiseSetAttrError(rc, f_TmpFileName);
  } catch (...) {
    try {
      FreeFileMover(f_St->Mo);
    } catch (...) {
    }
    f_St->Mo = nullptr;
    throw;
  }
}

TFileRewriteProtector::~TFileRewriteProtector() {
  if (!f_St || f_St->Mo == nullptr) return;
  try {
    FreeFileMover(f_St->Mo);
  } catch (...) {
    // Destructors never throw; a failed rollback leaves at worst a hidden
    // temporary area, which the next save under the lock removes.
  }
}

void TFileRewriteProtector::Update() { FileMoverCommit(f_St->Mo); }

void TFileRewriteProtector::RewriteTmpText(TTextFile& f, char* aBuf, size_t aBufSize) {
  if (aBuf != nullptr)
    AssignRewriteTextBuf(f, f_TmpFileName, aBuf, aBufSize);
  else
    AssignRewriteText(f, f_TmpFileName);
}
