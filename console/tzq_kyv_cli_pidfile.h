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

// A PID file outlives a daemon that crashed, and its number may since belong
// to another program: only a live process running this program (this file,
// or one of the same name, such as the file an update replaced) counts.
bool PidIsOurLiveProcess(int32_t aPid);

// "SIGTERM" and so on; "Signal #" and the number for one without a name.
std::string GetSignalName(int aSignal);
