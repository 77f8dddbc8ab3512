// A lock file that stands for something that cannot carry a lock itself: a
// marker file that comes and goes. The lock is an flock on the file, taken
// without waiting and held by the descriptor, so a holder that ends (killed
// too) lets it go; the file is made new where the name is free, and removed
// by its holder at the end.
//
// Who may reach the lock follows who may write the guarded thing (aGuarded:
// the marker's folder): a file made here gets read and write for its maker,
// for the guarded thing's group where that group may write it, and for
// everyone where everyone may. A file found at the name is never changed:
// one that gives more than that, whose owner has shown no right to the
// guarded thing, or that is not a lone regular file (a link, a second name
// of another file), was not made by a program of ours keeping to this rule,
// and is removed where this user may (root, its folder's owner); one that
// this user may not open (another user's, left by a killed run) is judged
// by the lock its holder would have on it in the system's table of locks.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

// 0 with aFD the locked file's descriptor (close-on-exec); EBUSY when
// another open of the file holds the lock; any other error number when the
// lock cannot be had at all (a folder this user may not write, a planted
// file this user may not remove): the caller says so.
int LockFileTake(const std::string& aPath, const struct stat& aGuarded, int& aFD);
// Removes the file (while it is still the one locked) and lets the lock go.
void LockFileRelease(const std::string& aPath, int aFD);

// The system's table of locks (/proc/locks; empty where there is none): the
// flock locks that processes other than this one hold.
struct TFlockEntry {
  long Pid;
  unsigned FsMajor, FsMinor;  // the locked file's file system
  unsigned long long Ino;
};
std::vector<TFlockEntry> FlocksOfOthers();
bool FlockOn(const TFlockEntry& aLock, const struct stat& aFile);
