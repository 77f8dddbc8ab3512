// The file mover: puts new files in the place of old ones in a destination
// directory so that either every file of a group is replaced or none is.
//
// The new files are written into a private area (BaseTmpDir/I/M/...). Commit
// brings the area into the destination directory (a rename, or a copy when
// the two lie on different filesystems), swaps each new file in while the old
// one is kept aside inside the area (D/I/K/name), and only then deletes the
// kept files and the areas. Any failure puts every old file back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum TFileMoverStatus { ms_Origin, ms_Copied, ms_Moved, ms_Rolled, ms_Commited };

constexpr uint32_t FileMoverSign = 0x88AA5566u;
constexpr uint32_t FileMoverSyncSign = 0x668855AAu;

struct TFileMoverData;
struct TFileMoverSync;

struct TFileMoverFileRec {
  std::u16string DstFileName;  // relative to the destination directory
  bool MovedUp = false;
};

struct TFileMoverObjectRec {
  std::u16string NewName;  // full name of the file swapped in
  std::u16string ResName;  // full name of the kept old file; empty when there was none
  uint32_t ResAttr = 0;
  TFileMoverSync* Syncro = nullptr;
  bool Swapped = false;  // the new file was put in the place of the old one
};

// The chains of the groups and files are kept in the order in which they were
// added.
struct TFileMoverSync {
  uint32_t SSing = FileMoverSyncSign;
  TFileMoverData* Mover = nullptr;
  std::vector<TFileMoverFileRec> SlaveFilesList;
  std::vector<TFileMoverFileRec> MasterFile;
  std::u16string Identity;
  std::u16string DstDir;
  std::vector<TFileMoverObjectRec> NewObjs;
};

struct TFileMoverData {
  uint32_t MSign = FileMoverSign;
  std::vector<std::unique_ptr<TFileMoverSync>> Syncros;
  std::u16string TempPrefix;
  int Cnt = 0;
  std::u16string BaseTmpDir;
  TFileMoverStatus Status = ms_Origin;
};

// aBaseTmpDir empty: the system's temporary directory.
TFileMoverData* CreateFileMover(const std::u16string& aPrefix, const std::u16string& aBaseTmpDir);
TFileMoverSync* FileMoverAddSync(TFileMoverData* aMover, const std::u16string& aDstDir);
// Returns the name under which the writer creates the new file.
std::u16string FileMoverSyncAddMaster(TFileMoverSync* aSync, const std::u16string& aFileName);
void FileMoverCopyUp(TFileMoverData* aMover);
void FileMoverMoveUp(TFileMoverData* aMover);
void FileMoverFinish(TFileMoverData* aMover);
void FileMoverCommit(TFileMoverData* aMover);
void FileMoverRollback(TFileMoverData* aMover);
// Rolls back what was not committed, then frees the mover and its groups.
void FreeFileMover(TFileMoverData* aMover);
