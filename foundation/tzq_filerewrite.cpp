#include "foundation/tzq_filerewrite.h"

namespace {

// The mover's prefix for one file: the file's own name goes into the names
// of its temporary areas, so that a save finds the leftovers of its own file
// and never touches those of another file in the same folder.
std::u16string AreaPrefix(const std::u16string& aFileName) { return aFileName + u".tmp"; }

std::u16string WithFolder(const std::u16string& aFileName) {
  if (!ExtractFileDir(aFileName).empty()) return aFileName;
  // A bare name lies in the current directory; the mover needs a full path.
  return IncludePathDelim(ExpandFileName(u".")) + aFileName;
}

}  // namespace

std::u16string RewriteTargetWithFolder(const std::u16string& aFileName) {
  return WithFolder(ResolveRewriteTarget(aFileName));
}

std::u16string RewriteLeftoverPrefix(const std::u16string& aFileName) {
  // As MakeTempSubdir forms the names: "." + prefix + "$", one leading dot.
  std::u16string p = u"." + AreaPrefix(aFileName) + u"$";
  while (p.size() >= 2 && p[0] == u'.' && p[1] == u'.') p.erase(0, 1);
  return p;
}

TFileRewriteProtector::TFileRewriteProtector(const std::u16string& aProtectedFileName,
                                             mode_t aNewFileMode) {
  Init(RewriteTargetWithFolder(aProtectedFileName), aNewFileMode, false);
}

TFileRewriteProtector::TFileRewriteProtector(const TFileUpdateLock& aLock, mode_t aNewFileMode) {
  Init(aLock.Target(), aNewFileMode, aLock.Held());
}

void TFileRewriteProtector::Init(const std::u16string& aTarget, mode_t aNewFileMode,
                                 bool aRemoveLeftovers) {
  const std::u16string dir = ExtractFileDir(aTarget);
  const std::u16string name = ExtractFileName(aTarget);
  // While the lock is held no other save of this file runs: whatever its
  // saves left in the folder comes from one that crashed.
  if (aRemoveLeftovers) RemoveEntriesByPrefixCode(dir, RewriteLeftoverPrefix(name));
  f_Mo = CreateFileMover(AreaPrefix(name), dir);
  try {
    ForceDirectoriesChecked(dir);
    // The new file takes the old one's owner and mode: another user's file in
    // a folder they may write is not this account's to fill.
    RaiseOpenError(CheckOwnFileCode(aTarget, ofOwnData), aTarget);
    f_Sy = FileMoverAddSync(f_Mo, dir);
    f_TmpFileName = FileMoverSyncAddMaster(f_Sy, name);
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
    f_Mo = nullptr;
    throw;
  }
}

TFileRewriteProtector::~TFileRewriteProtector() {
  if (f_Mo == nullptr) return;
  try {
    FreeFileMover(f_Mo);
  } catch (...) {
    // Destructors never throw; a failed rollback leaves at worst a hidden
    // temporary area, which the next save under the lock removes.
  }
}

void TFileRewriteProtector::Update() { FileMoverCommit(f_Mo); }
