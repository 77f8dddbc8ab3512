#include "foundation/tzq_filemover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"

namespace {

std::string Sys(const std::u16string& aName) { return ToSystemTextHook(aName); }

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

// The data of the new file reach the disk before any rename puts it in the
// place of the old one.
void SyncFileByName(const std::u16string& aName) {
  int fd = ::open(Sys(aName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) RaiseOpenError(errno != 0 ? errno : EIO, aName);
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  RaiseWriteError(rc, aName);
}

void KeepCopy(const std::u16string& aTarget, const std::u16string& aKept, const struct stat& aOld) {
  std::vector<char> buf(65536);
  // The copy takes the old file's mode; its owner too where the process may
  // give it, since a rollback renames the copy back into place.
  int rc = CopyFileCode(aTarget, aKept, buf.data(), static_cast<int64_t>(buf.size()));
  RaiseCreateError(rc, aKept);
  if (::chown(Sys(aKept).c_str(), aOld.st_uid, aOld.st_gid) != 0) {
    // Only root may give a file away; the mode still holds.
  }
}

void MoveUpEntry(TFileMoverSync& aSync, TFileMoverFileRec& aFile) {
  std::u16string newFile = Join(Join(MovedArea(aSync), u"M"), aFile.DstFileName);
  std::u16string target = Join(aSync.DstDir, aFile.DstFileName);
  ForceDirectoriesChecked(ExtractFileDir(target));
  SyncFileByName(newFile);

  TFileMoverObjectRec obj;
  obj.NewName = target;
  obj.Syncro = &aSync;
  struct stat old;
  if (::lstat(Sys(target).c_str(), &old) == 0) {
    GetAttrChecked(target, obj.ResAttr);
    // The new file takes the old one's mode and owner: a file that held a
    // password stays readable by its owner only.
    std::string n = Sys(newFile);
    if (::chmod(n.c_str(), old.st_mode & 07777) != 0)
      RaiseSetAttrError(errno != 0 ? errno : EIO, newFile);
    if (::chown(n.c_str(), old.st_uid, old.st_gid) != 0) {
      // Only root may give a file away; the mode above still holds.
    }
    std::u16string kept = Join(ExtractFileDir(target), aSync.Identity + u"." + ExtractFileName(target));
    // A second link keeps the old file while the name goes on pointing at
    // it, so that the rename below replaces it in one step and the name is
    // never missing. Where links are not possible a copy keeps the old data
    // instead: moving the old file aside would leave the name missing until
    // the new file is renamed in.
    if (::link(Sys(target).c_str(), Sys(kept).c_str()) != 0) KeepCopy(target, kept, old);
    obj.ResName = kept;
  }
  aSync.NewObjs.push_back(obj);
  RenameChecked(newFile, target);
  aFile.MovedUp = true;
}

void UndoObject(TFileMoverObjectRec& aObj) {
  if (aObj.ResName.empty()) {
    DeleteFileCode(aObj.NewName);
    return;
  }
  // rename() replaces the new file with the old one in one step. When both
  // names are links of the same (old) file it does nothing, so the kept name
  // is then deleted.
  if (::rename(Sys(aObj.ResName).c_str(), Sys(aObj.NewName).c_str()) == 0) {
    DeleteFileCode(aObj.ResName);
    aObj.ResName.clear();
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
      if (::rename(Sys(from).c_str(), Sys(to).c_str()) == 0) continue;
      // Another filesystem (EXDEV) or any other refusal: copy, then remove
      // the source area.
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
    // A kept old file still recorded here could not be put back: it is the
    // only copy of the old data and stays (under the group's hidden name).
    if (!s->DstDir.empty()) RemoveDirTreeCode(MovedArea(*s));
    RemoveDirTreeCode(TempArea(aMover, *s));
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
