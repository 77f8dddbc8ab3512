/*
 * Resolves the backup-servers and dynamic-password file names from [System] to full data-file
 * names and forwards each store or find to the connection layer's overload that takes a file name
 * instead of the system parameters. Each name goes through the system text conversion and back
 * before the data directory is applied.
 */
#include "engine/tzq_kyv_cli_data_files.h"

#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_charset.h"

namespace {

// A name is what the operating system can represent of it.
std::u16string DataFileOf(const std::u16string& aName, const TKyvSystemParameters& aSystem) {
  return DataFileName(FromSystemTextHook(ToSystemTextHook(aName)), aSystem);
}

}  // namespace

std::u16string BackupServersDataFileName(const TKyvSystemParameters& aSystem) {
  return DataFileOf(aSystem.BackupServersFileName, aSystem);
}

std::u16string DynamicPasswordDataFileName(const TKyvSystemParameters& aSystem) {
  return DataFileOf(DynamicPasswordFileNameOf(aSystem.DynamicPasswordFileName), aSystem);
}

void StoreBackupServer(const TKyvSystemParameters& aSystem, const std::u16string& aMainAddress,
                       const std::u16string& aBackupAddress, int32_t aMainPort,
                       int32_t aBackupPort) {
  // The std::u16string first argument selects the file-name overload of the connection layer, not
  // this function, so this is no recursion.
  StoreBackupServer(BackupServersDataFileName(aSystem), aMainAddress, aBackupAddress, aMainPort,
                    aBackupPort);
}

bool FindBackupServer(const TKyvSystemParameters& aSystem, const std::u16string& aMainAddress,
                      int32_t aMainPort, std::u16string& aBackupAddress, int32_t& aBackupPort) {
  // Tested before BackupServersDataFileName is reached, so a missing file name reads as "nothing
  // found" instead of being passed on; StoreBackupServer makes no such test.
  if (aSystem.BackupServersFileName.empty()) return false;
  return FindBackupServer(BackupServersDataFileName(aSystem), aMainAddress, aMainPort, aBackupAddress,
                          aBackupPort);
}

void StoreDynamicPassword(const TKyvSystemParameters& aSystem, const std::u16string& aEMail,
                          const std::u16string& aServer, const std::u16string& aPassword) {
  StoreDynamicPassword(DynamicPasswordDataFileName(aSystem), aEMail, aServer, aPassword);
}

void FindDynamicPassword(const TKyvSystemParameters& aSystem, const std::u16string& aEMail,
                         const std::u16string& aServer, std::u16string& aPassword,
                         std::u16string& aNewestPassword, TDynPassStampWrite* aStamps) {
  FindDynamicPassword(DynamicPasswordDataFileName(aSystem), aEMail, aServer, aPassword,
                      aNewestPassword, aStamps);
}
