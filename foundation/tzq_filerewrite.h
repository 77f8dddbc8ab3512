// Safe rewrite of a data file: the writer writes the whole new file to
// TmpFileName(), then Update() puts it in the place of the old file. Until
// Update() succeeds the data file is untouched; destroying the protector
// without Update() (the writer failed) removes the temporary area.
//
// A data file that two programs (or two threads) change is read, changed and
// written under a TFileUpdateLock, so that the writers take turns and no
// change is lost.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "foundation/tzq_filemover.h"
#include "foundation/tzq_fileutils.h"

// The exclusive lock of one file, held for the life of the object. Waits
// while another writer holds the lock, but at most SaveLockWaitMs and never
// after a stop request (RequestFileWaitsStop): then the save fails with
// LockBusyError or WaitStoppedError (FileLockBusyError or
// FileWaitStoppedError for a lock on the file itself) and writes nothing.
// The lock is taken on the lock file ".<name>.$lock" beside the file, which
// exists only while someone holds or waits for the lock.
// On POSIX it is a flock on that file, made 0600 and the file owner's: only
// that user and root may open it, so no user who may only read the file or
// its folder can hold the lock (flock needs no more than read access).
// Where only its owner may read the file, the save also holds a flock on
// the file itself, through a descriptor open for writing where this account
// may write it (a file server's flock, NFS's, grants an exclusive lock to
// no other); a lock that another program holds on the file itself (root's
// backup tool may) is waited for like a writer's, and a save that it
// outlasts says so (FileLockBusyError). A lock file that another user
// could have put there (the rules of OpenOwnFileCode) is not waited on: the
// save takes its turn by the lock on the file itself, or on its folder
// while there is none. A folder
// where no lock file can be made fails the save at once with the folder's
// error.
// On Windows it is a byte-range lock on that file.
class TFileUpdateLock {
 public:
  // aFileName is resolved first (ResolveRewriteTarget): a symbolic link is
  // locked, read and rewritten at its target, unless another user could
  // have made it, which is refused. The target's folder is made
  // when it is missing. Raises EFileException.
  explicit TFileUpdateLock(const std::u16string& aFileName);
  ~TFileUpdateLock();
  TFileUpdateLock(const TFileUpdateLock&) = delete;
  TFileUpdateLock& operator=(const TFileUpdateLock&) = delete;

  // The file to read and to rewrite.
  const std::u16string& Target() const { return f_Target; }
  // False on a file system without locks (the lock file opened, the lock
  // refused): the save goes on unserialised and leaves others' files alone.
  bool Held() const { return f_Held; }
  // Opens for reading, from its start, the file that the lock found at the
  // target once it held the lock (by the rules of OpenOwnFileCode, ofOwnData):
  // the save reads this file and gives its rights to the new one, whatever
  // the name leads to later. ENOENT when there was none.
  int ReadTargetCode(TTextFile& f, char* aBuf = nullptr, size_t aBufSize = 0) const;
  // That file's descriptor (POSIX), -1 when there was none.
  int TargetFd() const { return f_TargetFd; }
  // Called with the new file that is about to replace the file; the lock
  // lives beside the file, so the new file needs none.
  void HoldNewFile(int aFd) const;

 private:
  std::u16string f_Target;
  std::u16string f_LockName;
  int f_Fd = -1;  // the lock file
  int f_TargetFd = -1;
  mutable int f_NewFd = -1;  // POSIX
  bool f_Held = false;
  int f_NameTaken = 0;  // POSIX: why the lock file's name could not be used
  int f_TurnFd = -1;     // POSIX: the folder locked while there is no file

  // POSIX: opens the file and, where only its owner may read it, locks it.
  int LockTarget();
};

class TFileRewriteProtector {
 public:
  // The temporary area lies in the data file's own folder (writable whenever
  // the file is, and on the same file system, so the final rename is
  // atomic); only this account may enter it (0700), and the old file is
  // kept inside it while the new one is put in its place. A symbolic link
  // is rewritten at its target. The temporary file is created at once,
  // exclusively and with aNewFileMode (SecretCreateMode for a file that
  // holds a password). A replaced file keeps the owner, group, mode and
  // access list of the file that the save read and checked, given to the
  // new file by its descriptor before anything is written to it, whatever
  // the name leads to by the time the new file goes in and whatever the
  // folder's default list; where the old group cannot be given, the group
  // reads nothing (the access narrows, never widens). A file made new by
  // root in a folder of another user's own is that user's (MakerIn). A
  // file that another user could have put there (OpenOwnFileCode's
  // ofOwnData) is not replaced.
  explicit TFileRewriteProtector(const std::u16string& aProtectedFileName,
                                 mode_t aNewFileMode = DefaultCreateMode);
  // The same for the file that aLock holds (the file it found is the one
  // replaced); first removes what a crashed save of that file left behind
  // (temporary areas, kept old copies).
  explicit TFileRewriteProtector(const TFileUpdateLock& aLock,
                                 mode_t aNewFileMode = DefaultCreateMode);
  ~TFileRewriteProtector();
  TFileRewriteProtector(const TFileRewriteProtector&) = delete;
  TFileRewriteProtector& operator=(const TFileRewriteProtector&) = delete;

  void Update();
  const std::u16string& TmpFileName() const { return f_TmpFileName; }
  // Opens the new file that the protector made, for writing from its start
  // (by its descriptor where the system has them). Raises EFileException.
  void RewriteTmpText(TTextFile& f, char* aBuf = nullptr, size_t aBufSize = 0);

 private:
  struct TState;
  struct TStateEnd {
    void operator()(TState* aState) const;
  };
  void Init(const std::u16string& aTarget, mode_t aNewFileMode, const TFileUpdateLock* aLock);

  std::u16string f_TmpFileName;
  std::unique_ptr<TState, TStateEnd> f_St;
};

// The prefix of the names of a rewrite's temporary areas for aFileName (a
// name without folder).
std::u16string RewriteAreaPrefix(const std::u16string& aFileName);

// The beginning of the names of the hidden temporary areas and kept old
// copies that a protected rewrite of aFileName (a name without folder) makes
// in the file's folder.
std::u16string RewriteLeftoverPrefix(const std::u16string& aFileName);

// aFileName as a rewrite replaces it (ResolveRewriteTarget), with the current
// folder before a bare name.
std::u16string RewriteTargetWithFolder(const std::u16string& aFileName);
