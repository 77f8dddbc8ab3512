// The daemon's PID file, config-relative paths and signal names.
#pragma once

#include <cstdint>
#include <string>

#include "common/tzq_kyv_setup_records.h"

// An empty (trimmed) value becomes aDefaultName; a bare file name lies in
// aDefaultDir; a relative path with a directory part lies under aBaseDir; an
// absolute path stays.
std::u16string ResolveConfigPathWithDir(const std::u16string& aValue, const std::u16string& aDefaultName,
                                        const std::u16string& aDefaultDir, const std::u16string& aBaseDir);
std::u16string GetPidFileName(const TKyvSystemParameters& aSystem);

// The decimal process ID and a line feed, written in place over whatever the
// open file aFd held: the daemon writes into the file it holds locked, since
// a file made anew would not be the locked one. Raises the write error of
// aFileName when the file cannot be written.
void WritePidFile(int aFd, const std::u16string& aFileName, int32_t aPid);
// True with aPid set when the file holds a process ID of 1 or more; false,
// aPid untouched, for any other content. Raises Exception with the system's
// text when the file cannot be opened or read.
bool ReadPidFile(const std::u16string& aFileName, int32_t& aPid);
// The same from the open file aFd, from its start (POSIX); false also when
// it cannot be read.
bool ReadPidFd(int aFd, int32_t& aPid);

// Whether a daemon runs is told by the locks on its PID file, which the
// kernel keeps for the holder's life, never by who a process under the
// file's number is (a number outlives a daemon that crashed, and may belong
// to any program by now). The daemon holds two write locks on the file; a
// write lock needs the file open for writing, so only those who may write
// the file (its owner, root) can hold one. A shared lock, and a flock of any
// kind (a reader's), names no daemon.
// - The guard, byte 0: a lock of the open file, taken by the start before it
//   forks, so that the daemon inherits it with no moment unheld; the start
//   that cannot take it finds a daemon running.
// - The daemon's own, byte 1: the daemon process's lock, which names that
//   process (in the asker's PID namespace) to stop and reopenlog.
// Each returns 0 or the error number (EAGAIN or EACCES: another holds a
// lock that stands in the way).
int TakePidFileGuard(int aFd);
int TakePidFileOwnLock(int aFd);
// A shared lock of the open file over the whole file, which any reader may
// take: while it is held, no daemon holds or takes the file (deletepidfile
// removes a stale file under it).
int SharePidFile(int aFd);
// Whether a daemon holds the PID file open as aFd (0: no; 1: yes; else an
// error number). aPid: the process that its own lock names, 0 while it has
// none yet (a start before its fork) or when it lies out of this
// system's sight (another host of a network file system, another PID
// namespace), where aOutOfSight is set.
int PidFileHolder(int aFd, int32_t& aPid, bool& aOutOfSight);

// "SIGTERM" and so on; "Signal #" and the number for one without a name.
std::string GetSignalName(int aSignal);
