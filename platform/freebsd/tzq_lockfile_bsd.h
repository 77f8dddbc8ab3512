// A lock file that stands for something that cannot carry a lock itself: a
// device that has many nodes, a marker file that comes and goes. The lock is
// an flock on the file, taken without waiting and held by the descriptor, so
// a holder that ends (killed too) lets it go.
//
// Who may reach the lock follows who may write the guarded thing (aGuarded:
// the device node, the marker's folder): the file gets read and write for
// its maker, for the guarded thing's group where that group may write it,
// and for everyone where everyone may. A lock file that gives more than
// that, or whose owner has shown no right to the guarded thing (neither
// root, nor this user, nor the guarded thing's owner, nor a member of its
// writing group), was not made by a program of ours keeping to this rule: it
// is removed where this user may (root, its folder's owner), and otherwise
// left and not used, so that another user cannot keep us off what we may
// use by planting a file and holding it.
#pragma once

#include <sys/stat.h>

#include <string>

// 0 with aFD the locked file's descriptor (close-on-exec); EBUSY when
// another open of the file holds the lock; any other error number when the
// lock cannot be used at all (a folder this user may not write, a planted
// file), in which case the caller goes on without it.
int LockFileTake(const std::string& aPath, const struct stat& aGuarded, int& aFD);
// Removes the file (while it is still the one locked) and lets the lock go.
void LockFileRelease(const std::string& aPath, int aFD);

// Where the lock of a character device is kept, by its device number: the
// system's folder of device locks (/run/lock, /var/lock), else the
// temporary folder. Every node of the device, in any folder or mount of
// this system, leads to the one name.
std::string DeviceLockPath(dev_t aRdev);
