// The backup-servers and dynamic-password files as the [System] section names
// them: the file operations of the connection layer on the full data-file
// names in the data directory.
#pragma once

#include <cstdint>
#include <string>

#include "connection/tzq_kyv_cli_backup_file.h"
#include "connection/tzq_kyv_dyn_pass_file.h"
#include "common/tzq_kyv_setup_records.h"

// Raise Exception("no file name") when [System] names no backup-servers file.
std::u16string BackupServersDataFileName(const TKyvSystemParameters& aSystem);
std::u16string DynamicPasswordDataFileName(const TKyvSystemParameters& aSystem);

void StoreBackupServer(const TKyvSystemParameters& aSystem, const std::u16string& aMainAddress,
                       const std::u16string& aBackupAddress, int32_t aMainPort,
                       int32_t aBackupPort);
// False when [System] names no backup-servers file.
bool FindBackupServer(const TKyvSystemParameters& aSystem, const std::u16string& aMainAddress,
                      int32_t aMainPort, std::u16string& aBackupAddress, int32_t& aBackupPort);
void StoreDynamicPassword(const TKyvSystemParameters& aSystem, const std::u16string& aEMail,
                          const std::u16string& aServer, const std::u16string& aPassword);
void FindDynamicPassword(const TKyvSystemParameters& aSystem, const std::u16string& aEMail,
                         const std::u16string& aServer, std::u16string& aPassword,
                         std::u16string& aNewestPassword, TDynPassStampWrite* aStamps = nullptr);
