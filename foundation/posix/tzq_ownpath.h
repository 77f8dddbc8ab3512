// How the program reaches its own files on POSIX: every step of a path is
// entered through a folder descriptor, never following a symbolic link, or
// entering a folder, that another user could have put there. The bodies of
// the file utilities and of the safe rewrite stand on it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <string>
#include <vector>

namespace tzq_own {

// Plain calls on descriptors and names that the rule and the file
// utilities share: writes all of aData (EINTR retried); the names in the
// folder aDirFd but "." and ".."; a folder in aDirFd opened without
// following a link; the folder and the last step of a name; the text of the
// link aName in aDirFd, whatever size lstat reports for it.
int WriteAllFd(int aFd, const char* aData, size_t aCount);
int ListNamesAt(int aDirFd, std::vector<std::string>& aNames);
int OpenDirAt(int aDirFd, const std::string& aName);
std::string DirOf(const std::string& aName);
std::string BaseOf(const std::string& aName);
int ReadLinkAt(int aDirFd, const std::string& aName, std::string& aText);

// This process's user or root.
bool TrustedOwner(uid_t aUid);

// What others may do in a folder. Writers counts the users other than this
// one and root who may put a name there (0, 1, or 2 for "more"): the
// folder's owner, the members of its group where the group may write (a
// group whose only member is that one user adds nobody else), anyone where
// all may. Writer is that user when there is exactly one. A folder that
// cannot be looked at counts as open to all.
struct TFolderRights {
  bool OthersMayWrite = true;  // Writers > 0
  int Writers = 2;
  uid_t Writer = 0;
  uid_t Owner = 0;
  mode_t Mode = 0;
  bool Sticky = false;  // only an entry's owner (and the folder's) may remove or rename it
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
// only when this user or root made it in a folder that only they may write
// (or a sticky folder of theirs: TrustedLink);
// a folder that another user owns in a folder that others may write is not
// entered (it may have been put there in place of ours), unless everyone
// who may write it may write the folder it is in (a group's shared folder). Either refusal
// gives UntrustedFolderError, and RefusedStep() names the step. With
// aCreate a missing step is made (aMode, narrowed by the umask; as MakerIn
// says) and entered by its descriptor. Returns 0 with aFd open, or the error.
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
// not another user's where others may write, nor one that a user other than
// its owner (this user and root aside) may write, by its mode or its ACL.
// aFileFd is the file where it is open already (else it is looked at by name).
// aBase is its name there: a second link of it that a save area beside it
// explains (a save that was stopped before it ended), one of this user, of
// root, or of the file's owner where the file is that user's to give, is not
// counted. With ofLogDevice a character device in a folder that only root
// may write (/dev/null, a console) is accepted.
// ChangedMeanwhile: the name or the file's links changed while it was looked
// at (a save of it running beside): the caller looks at the name again.
const int ChangedMeanwhile = EAGAIN;
int CheckFound(int aDirFd, const struct stat& aSt, int aFlags, const std::string& aBase, int aFileFd = -1);

// The rule of the last step, for a link: followed only when this user or
// root made it where no other user could have put it in its place (a folder
// only they may write, or a sticky folder of theirs).
bool TrustedLink(const struct stat& aSt, const TFolderRights& aIn);

// Whether another user could have put the entry aSt in the folder aIn in
// place of ours: an entry of another user, in a folder that a user other
// than that one may write.
bool PutThereByAnother(const struct stat& aSt, const TFolderRights& aIn);

// Copies the open file aFromFd (aSt its stat) from its start into a new file
// aName in the folder aDirFd (AT_FDCWD: aName is a path), made with aCreate
// (O_TRUNC, or O_EXCL where nothing may be there yet), never through a link.
// The copy stays owner-only until it is complete, then takes the access of
// aFromFd (GiveAccess). A failed copy is removed. aBuf (aBufSize bytes) is the caller's.
int CopyInto(int aFromFd, const struct stat& aSt, int aDirFd, const std::string& aName, int aCreate, bool aOwner,
             char* aBuf, size_t aBufSize);

// Gives the new file aToFd (one this process made) the access of the file
// aFromFd (aFromSt its stat): with aOwner its owner and group where this
// process may give them, its mode, and its access ACL (none where it had
// none: what the new file took from its folder's default ACL goes). Where
// the old group cannot be given, the rights of the group the new file has
// instead are dropped: access narrows, never widens. Returns 0, or the
// error with the new file's access unsettled (the caller does not use it).
int GiveAccess(int aFromFd, const struct stat& aFromSt, int aToFd, bool aOwner);

// What this thread makes while the object lives belongs to aUid and aGid,
// and is made with their rights. On Linux the file-system identity is the
// calling thread's alone, so the other threads go on as they are; where the
// system has none, what root makes is root's.
class TMadeAs {
 public:
  TMadeAs(uid_t aUid, gid_t aGid);
  ~TMadeAs();
  TMadeAs(const TMadeAs&) = delete;
  TMadeAs& operator=(const TMadeAs&) = delete;
  static constexpr bool Available() {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
  }

 private:
  int f_OldUid = 0, f_OldGid = 0;
  bool f_Changed = false;
};

// Who makes a new entry in the folder aDirFd: root, in a folder of another
// user's own (one that no user but that one may write), makes it as that
// user, with that user's group, so that what root makes there for that
// user's configuration is that user's to use and replace, as root's
// replacements of that user's files are. Anyone else, and root elsewhere,
// makes it as itself.
void MakerIn(int aDirFd, uid_t& aUid, gid_t& aGid);

// Removes everything in the folder aDirFd, never following a link.
int DeleteContentsAt(int aDirFd);

}  // namespace tzq_own
