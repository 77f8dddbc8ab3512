// How the program reaches its own files on POSIX: every step of a path is
// entered through a folder descriptor, never following a symbolic link, or
// entering a folder, that another user could have put there. The bodies of
// the file utilities and of the safe rewrite stand on it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tzq_own {

// This process's user or root.
bool TrustedOwner(uid_t aUid);

// What others may do in a folder: OthersMayWrite when a user other than this
// one (or root) may put a name there, NonOwnersMayWrite when anyone but the
// folder's owner may. A folder that cannot be looked at counts as open.
struct TFolderRights {
  bool OthersMayWrite = true;
  bool NonOwnersMayWrite = true;
  uid_t Owner = 0;
};
TFolderRights RightsOf(int aDirFd);

// A descriptor closed when it goes out of scope.
struct TFd {
  int fd = -1;
  TFd() = default;
  explicit TFd(int aFd) : fd(aFd) {}
  ~TFd();
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  void Reset(int aFd = -1);
  int Release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

// Opens the folder aDir one step at a time from "/" (or from the current
// folder for a relative name). A step that is a symbolic link is followed
// only when this user or root made it in a folder that only they may write;
// a folder that another user owns in a folder that others may write is not
// entered (it may have been put there in place of ours). Either refusal
// gives UntrustedFolderError, and RefusedStep() names the step. With
// aCreate a missing step is made (aMode, narrowed by the umask) and entered
// by its descriptor. Returns 0 with aFd open, or the error.
int OpenFolder(const std::string& aDir, bool aCreate, mode_t aMode, int& aFd);

// The step of a path that the last refusal of this thread named.
const std::string& RefusedStep();

// Reaches aName: its folder by OpenFolder, then its last step, following a
// link there by the same rule (else UntrustedLinkError) when aFollow is set. aDirFd is the
// folder's descriptor (the caller's to close), aBase the last step in it,
// aSt what lies there (not followed) and aExists whether anything does.
int Reach(const std::string& aName, int& aDirFd, std::string& aBase, struct stat& aSt, bool& aExists,
          bool aFollow = true);

// The checks of a file found in the folder aDirFd (not made by this caller):
// a regular file, with one link where others may write, and with ofOwnData
// not another user's where others may write.
int CheckFound(int aDirFd, const struct stat& aSt, int aFlags);

// Copies the open file aFromFd (aSt its stat) from its start into a new file
// aName in the folder aDirFd (AT_FDCWD: aName is a path), made with aCreate
// (O_TRUNC, or O_EXCL where nothing may be there yet), never through a link.
// The copy stays owner-only until it is complete, then takes aSt's mode and,
// with aOwner, its owner where the process may give it. A failed copy is
// removed. aBuf (aBufSize bytes) is the caller's.
int CopyInto(int aFromFd, const struct stat& aSt, int aDirFd, const std::string& aName, int aCreate, bool aOwner,
             char* aBuf, size_t aBufSize);

// Removes everything in the folder aDirFd, never following a link.
int DeleteContentsAt(int aDirFd);

}  // namespace tzq_own
