/*
 * Keeps the backup-servers file as lines of pipe-separated fields and converts them to records and
 * back. Loading parses each line and skips those whose addresses or ports do not read. Saving
 * rebuilds every line from the records and writes them under the file's update lock.
 * StoreBackupServer reads, changes and writes the whole list inside one lock, while
 * FindBackupServer loads the list without taking it.
 */
#include "connection/tzq_kyv_cli_backup_file.h"

#include "connection/tzq_kyv_data_lines.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

namespace {

// The field is trimmed first. An empty or non-numeric field fails, so the caller skips the whole
// line.
bool ReadPortField(const std::string& aLine, int aIndex, int32_t& aPort) {
  std::string field;
  if (!DataLineField(aLine, aIndex, field)) return false;
  field = TrimAnsi(field);
  return !field.empty() && TryAnsiStrToInt(field, aPort);
}

bool ReadTextField(const std::string& aLine, int aIndex, std::u16string& aText) {
  std::string field;
  return DataLineField(aLine, aIndex, field) && DataFieldText(field, aText);
}

}  // namespace

namespace {

void ParseBackupServers(const std::vector<std::string>& aLines, TBackupServerArray& aArray) {
  aArray.clear();
  for (const std::string& line : aLines) {
    // Lines with too few separators are dropped before any field is read. Fields are read 1-based:
    // index 1 is Server and 5 is Timing.
    if (FieldCountA(line, '|') < 4) continue;
    TBackupServerArrayRecord r;
    if (!ReadTextField(line, 1, r.Server) || r.Server.empty()) continue;
    if (!ReadPortField(line, 2, r.Port)) continue;
    if (!ReadTextField(line, 3, r.BackupServer) || r.BackupServer.empty()) continue;
    if (!ReadPortField(line, 4, r.BackupPort)) continue;
    // A missing time stamp, or one not DataFileTimeStampLength long, is replaced by the time of
    // parsing, so every kept record has a stamp of the stored length.
    if (!DataLineField(line, 5, r.Timing) || r.Timing.size() != DataFileTimeStampLength)
      r.Timing = DataFileTimeStampNow();
    aArray.push_back(std::move(r));
  }
}

void WriteBackupServers(const TFileUpdateLock& aLock, const TBackupServerArray& aArray) {
  std::vector<std::string> lines;
  lines.reserve(aArray.size());
  for (const TBackupServerArrayRecord& r : aArray) {
    // Both host names pass through TextToDataField, while Timing is written as it stands. The
    // field order matches what ParseBackupServers reads.
    lines.push_back(TextToDataField(r.Server) + '|' + std::to_string(r.Port) + '|' +
                    TextToDataField(r.BackupServer) + '|' + std::to_string(r.BackupPort) + '|' +
                    r.Timing);
  }
  WriteDataFileLines(aLock, lines, DefaultCreateMode);
}

}  // namespace

void LoadBackupServersFile(const std::u16string& aFileName, TBackupServerArray& aArray) {
  ParseBackupServers(ReadDataFileLines(aFileName), aArray);
}

void SaveBackupServersFile(const std::u16string& aFileName, const TBackupServerArray& aArray) {
  TFileUpdateLock lock(aFileName);
  WriteBackupServers(lock, aArray);
}

void StoreBackupServer(const std::u16string& aFileName, const std::u16string& aMainAddress,
                       const std::u16string& aBackupAddress, int32_t aMainPort,
                       int32_t aBackupPort) {
  if (aFileName.empty()) throw Exception("no file name");
  CheckDataFieldText(u"the main server address", aMainAddress, aFileName);
  CheckDataFieldText(u"the backup server address", aBackupAddress, aFileName);
  // Read, change and write under the file's lock: a store of another program
  // or thread in between would otherwise be lost.
  TFileUpdateLock lock(aFileName);
  TBackupServerArray list;
  ParseBackupServers(ReadDataFileLines(lock), list);
  // found points into list and stays valid, because nothing is added to list after it is set.
  TBackupServerArrayRecord* found = nullptr;
  for (TBackupServerArrayRecord& r : list) {
    if (r.Port == aMainPort && SameTextIgnoringAsciiCase(r.Server, aMainAddress)) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    list.emplace_back();
    found = &list.back();
    found->Server = aMainAddress;
    found->Port = aMainPort;
  }
  found->BackupServer = aBackupAddress;
  found->BackupPort = aBackupPort;
  found->Timing = DataFileTimeStampNow();
  WriteBackupServers(lock, list);
}

bool FindBackupServer(const std::u16string& aFileName, const std::u16string& aMainAddress,
                      int32_t aMainPort, std::u16string& aBackupAddress, int32_t& aBackupPort) {
  if (aFileName.empty()) return false;
  TBackupServerArray list;
  LoadBackupServersFile(aFileName, list);
  const TBackupServerArrayRecord* newest = nullptr;
  for (const TBackupServerArrayRecord& r : list) {
    if (!SameTextIgnoringAsciiCase(r.Server, aMainAddress)) continue;
    // An exact port match wins at once. Otherwise the record of the same host with the greatest
    // Timing is kept; the fixed-length stamp makes the string comparison follow time order.
    if (r.Port == aMainPort) {
      newest = &r;
      break;
    }
    if (newest == nullptr || r.Timing > newest->Timing) newest = &r;
  }
  if (newest == nullptr) return false;
  aBackupAddress = newest->BackupServer;
  aBackupPort = newest->BackupPort;
  return true;
}
