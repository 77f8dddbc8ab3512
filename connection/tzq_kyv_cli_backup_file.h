// The backup-servers file: for each main server and port, the backup server
// that the main server announced at login, so that a later run can fall back
// to it before it has reached the main server. One UTF-8 record per line:
//   Server|Port|BackupServer|BackupPort|Timing
// Timing is the local time of the last store, YYYYMMDDhhmmss.
//
// The file names here are full data-file names: the caller resolves the
// [System] name in the data directory (an empty configured name has no file).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

inline constexpr char16_t DefaultBackupServersFileName[] = u"backupserver1.dat";

struct TBackupServerArrayRecord {
  std::u16string Server;
  int32_t Port = 0;
  std::u16string BackupServer;
  int32_t BackupPort = 0;
  std::string Timing;
};

using TBackupServerArray = std::vector<TBackupServerArrayRecord>;

// Records in file order, duplicates kept; malformed lines are skipped and a
// missing or malformed time stamp becomes the time of reading.
void LoadBackupServersFile(const std::u16string& aFileName, TBackupServerArray& aArray);
void SaveBackupServersFile(const std::u16string& aFileName, const TBackupServerArray& aArray);

// Host names are matched ignoring ASCII letter case, both here and in
// FindBackupServer, so one main server never gets two records.
void StoreBackupServer(const std::u16string& aFileName, const std::u16string& aMainAddress,
                       const std::u16string& aBackupAddress, int32_t aMainPort,
                       int32_t aBackupPort);
// The record of the main server and port; else the newest record of that
// host on any port. An empty aFileName (no file configured) finds nothing.
bool FindBackupServer(const std::u16string& aFileName, const std::u16string& aMainAddress,
                      int32_t aMainPort, std::u16string& aBackupAddress, int32_t& aBackupPort);
