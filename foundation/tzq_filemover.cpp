#include "foundation/tzq_filemover.h"

#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"

namespace {

void CheckMover(const TFileMoverData* aMover) {
  if (aMover == nullptr) throw Exception("Mover=NIL");
  if (aMover->MSign != FileMoverSign) throw Exception("Invalid mover context");
}

void CheckSync(const TFileMoverSync* aSync) {
  if (aSync == nullptr) throw Exception("Syncro=NIL");
  if (aSync->SSing != FileMoverSyncSign) throw Exception("Invalid syncro context");
  CheckMover(aSync->Mover);
}

void RequireNoDots(const std::u16string& aPath) {
  if (!IsPathWithoutDots(aPath))
    throw Exception(u"Relative path is not allowed: \"" + aPath + u"\"");
}

std::u16string Join(const std::u16string& aDir, const std::u16string& aName) {
  return IncludePathDelim(aDir) + aName;
}

std::u16string TempArea(const TFileMoverData* aMover, const TFileMoverSync& aSync) {
  return Join(aMover->BaseTmpDir, aSync.Identity);
}

std::u16string MovedArea(const TFileMoverSync& aSync) { return Join(aSync.DstDir, aSync.Identity); }

void MoveUpEntry(TFileMoverSync& aSync, TFileMoverFileRec& aFile) {
  std::u16string newFile = Join(Join(MovedArea(aSync), u"M"), aFile.DstFileName);
  std::u16string target = Join(aSync.DstDir, aFile.DstFileName);
  ForceDirectoriesChecked(ExtractFileDir(target));
  // The data of the new file reach the disk before any rename puts it in
  // the place of the old one.
  SyncFileByName(newFile);

  TFileMoverObjectRec obj;
  obj.NewName = target;
  obj.Syncro = &aSync;
  if (GetAttrCode(target, obj.ResAttr) == 0) {
    // The new file takes the old one's access rights: a file that held a
    // password stays readable by its owner only.
    RaiseSetAttrError(CopyFileAccessCode(target, newFile), newFile);
    // Kept inside the group's own area, which only this account may enter:
    // a name beside the file could be taken by anyone who may write there.
    std::u16string kept = Join(Join(MovedArea(aSync), u"K"), aFile.DstFileName);
    ForceDirectoriesChecked(ExtractFileDir(kept));
    RaiseRenameError(KeepOldFileCode(target, kept), target, kept);
    obj.ResName = kept;
  }
  aSync.NewObjs.push_back(obj);
  RenameChecked(newFile, target);
  aSync.NewObjs.back().Swapped = true;
  aFile.MovedUp = true;
}

void UndoObject(TFileMoverObjectRec& aObj) {
  if (!aObj.Swapped) {
    // The old file never left its name: its kept link is only a second
    // name of it, and the attributes it lost while it was kept go back. A
    // link of a read-only file is read-only too, and Windows deletes none:
    // the mark comes off for the deletion and goes back below.
    if (!aObj.ResName.empty()) {
      if ((aObj.ResAttr & faReadOnly) != 0) SetAttrCode(aObj.ResName, aObj.ResAttr & ~faReadOnly);
      if (DeleteFileCode(aObj.ResName) == 0) aObj.ResName.clear();
    }
    uint32_t now = 0;
    if (GetAttrCode(aObj.NewName, now) == 0 && now != aObj.ResAttr) SetAttrCode(aObj.NewName, aObj.ResAttr);
    return;
  }
  if (aObj.ResName.empty()) {
    DeleteFileCode(aObj.NewName);
    return;
  }
  // The rename replaces the new file with the old one in one step. When both
  // names are links of the same (old) file it does nothing, so the kept name
  // is then deleted.
  if (RenameFileCode(aObj.ResName, aObj.NewName) == 0) {
    DeleteFileCode(aObj.ResName);
    aObj.ResName.clear();
    SetAttrCode(aObj.NewName, aObj.ResAttr);
  }
}

}  // namespace

TFileMoverData* CreateFileMover(const std::u16string& aPrefix, const std::u16string& aBaseTmpDir) {
  std::u16string base = aBaseTmpDir.empty() ? GetTempDirectory() : aBaseTmpDir;
  RequireNoDots(base);
  auto* m = new TFileMoverData;
  m->TempPrefix = aPrefix;
  m->BaseTmpDir = base;
  return m;
}

TFileMoverSync* FileMoverAddSync(TFileMoverData* aMover, const std::u16string& aDstDir) {
  CheckMover(aMover);
  if (aMover->Status != ms_Origin) throw Exception("Unable add synchro");
  RequireNoDots(aDstDir);
  std::u16string identity;
  MakeTempSubdir(aMover->BaseTmpDir, aMover->TempPrefix, aMover->Cnt, identity);
  std::u16string area = Join(aMover->BaseTmpDir, identity);
  try {
    CreateDirChecked(Join(area, u"M"));
    CreateDirChecked(Join(area, u"S"));
    auto sync = std::make_unique<TFileMoverSync>();
    sync->Mover = aMover;
    sync->DstDir = aDstDir;
    sync->Identity = identity;
    aMover->Syncros.push_back(std::move(sync));
  } catch (...) {
    RemoveDirTreeCode(area);
    throw;
  }
  return aMover->Syncros.back().get();
}

std::u16string FileMoverSyncAddMaster(TFileMoverSync* aSync, const std::u16string& aFileName) {
  CheckSync(aSync);
  TFileMoverData* m = aSync->Mover;
  if (m->Status != ms_Origin) throw Exception("Unable add file");
  if (!aSync->MasterFile.empty())
    throw Exception(u"Master file is already set for Syncro=\"" + aSync->DstDir + u"\"");
  std::u16string dst = Join(aSync->DstDir, aFileName);
  std::u16string tmp = Join(Join(TempArea(m, *aSync), u"M"), aFileName);
  RequireNoDots(dst);
  RequireNoDots(tmp);
  ForceDirectoriesChecked(ExtractFileDir(tmp));
  aSync->MasterFile.push_back(TFileMoverFileRec{aFileName, false});
  return tmp;
}

void FileMoverCopyUp(TFileMoverData* aMover) {
  CheckMover(aMover);
  try {
    if (aMover->Status != ms_Origin) throw Exception("Unable do CopyUp procedure");
    for (auto& s : aMover->Syncros) {
      if (s->DstDir.empty()) continue;
      ForceDirectoriesChecked(s->DstDir);
      std::u16string from = TempArea(aMover, *s);
      std::u16string to = MovedArea(*s);
      if (!DirectoryExists(from)) continue;
      if (RenameFileCode(from, to) == 0) continue;
      // Another file system or any other refusal: copy, then remove the
      // source area.
      int rc = CopyDirectoryCode(from, s->DstDir);
      if (rc != 0) {
        RemoveDirTreeCode(to);
        throw Exception(u"Unable copy directory \"" + from + u"\" into \"" + to + u"\": " +
                        SysErrorText(rc));
      }
      RemoveDirTreeCode(from);
    }
    aMover->Status = ms_Copied;
  } catch (...) {
    FileMoverRollback(aMover);
    throw;
  }
}

void FileMoverMoveUp(TFileMoverData* aMover) {
  CheckMover(aMover);
  if (aMover->Status != ms_Copied) throw Exception("Unable fullfil MoveUp without previous CopyUp");
  try {
    for (auto& s : aMover->Syncros) {
      if (s->DstDir.empty()) continue;
      for (auto& f : s->SlaveFilesList) MoveUpEntry(*s, f);
      for (auto& f : s->MasterFile) MoveUpEntry(*s, f);
      // The renames themselves reach the disk.
      SyncDirCode(s->DstDir);
    }
    aMover->Status = ms_Moved;
  } catch (...) {
    FileMoverRollback(aMover);
    throw;
  }
}

void FileMoverFinish(TFileMoverData* aMover) {
  CheckMover(aMover);
  if (aMover->Status == ms_Commited) return;
  if (aMover->Status == ms_Rolled) throw Exception("Unable perform Commit after Rollback");
  if (aMover->Status != ms_Moved) throw Exception("Unable perform Commit without MoveUp");
  for (auto& s : aMover->Syncros) {
    for (auto& o : s->NewObjs)
      if (!o.ResName.empty()) DeleteFileCode(o.ResName);
    RemoveDirTreeCode(MovedArea(*s));
  }
  for (auto& s : aMover->Syncros) RemoveDirTreeCode(TempArea(aMover, *s));
  aMover->Status = ms_Commited;
}

void FileMoverCommit(TFileMoverData* aMover) {
  FileMoverCopyUp(aMover);
  FileMoverMoveUp(aMover);
  FileMoverFinish(aMover);
}

void FileMoverRollback(TFileMoverData* aMover) {
  CheckMover(aMover);
  if (aMover->Status == ms_Rolled) return;
  if (aMover->Status == ms_Commited) throw Exception("File mover data are already commited");
  for (auto& s : aMover->Syncros) {
    if (aMover->Status == ms_Copied || aMover->Status == ms_Moved) {
      for (auto it = s->NewObjs.rbegin(); it != s->NewObjs.rend(); ++it) UndoObject(*it);
    }
  }
  for (auto& s : aMover->Syncros) {
    // A kept old file still recorded here after its new file went in could
    // not be put back: it is the only copy of the old data and stays, with
    // the area that holds it. Any other area goes, with the new files that
    // were never put in place, as far as it can; the next save under the
    // file's lock removes what another program still holds.
    bool keptLeft = false;
    for (auto& o : s->NewObjs) keptLeft = keptLeft || (o.Swapped && !o.ResName.empty());
    if (!s->DstDir.empty() && !keptLeft) RemoveDirTreeCode(MovedArea(*s));
    if (!keptLeft || TempArea(aMover, *s) != MovedArea(*s)) RemoveDirTreeCode(TempArea(aMover, *s));
  }
  aMover->Status = ms_Rolled;
}

void FreeFileMover(TFileMoverData* aMover) {
  CheckMover(aMover);
  if (aMover->Status == ms_Origin || aMover->Status == ms_Copied || aMover->Status == ms_Moved) {
    try {
      FileMoverRollback(aMover);
    } catch (...) {
      aMover->MSign = 0;
      delete aMover;
      throw;
    }
  }
  aMover->MSign = 0;
  for (auto& s : aMover->Syncros) s->SSing = 0;
  delete aMover;
}
