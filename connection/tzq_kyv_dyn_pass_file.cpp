/*
 * Reads, rewrites and searches the dynamic-password file as lines of four '|'-separated fields.
 * ParseDynPass turns lines into records and WriteDynPass turns records back into lines; the
 * loaders and the updaters share both. Each change reads and rewrites the whole file under one
 * TFileUpdateLock, held from the read to the write.
 */
#include "connection/tzq_kyv_dyn_pass_file.h"

#include "connection/tzq_kyv_data_lines.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

std::u16string DynamicPasswordFileNameOf(const std::u16string& aConfiguredName) {
  return aConfiguredName.empty() ? std::u16string(DefaultDynamicPasswordFileName) : aConfiguredName;
}

namespace {

// Rebuilds aArray from scratch. A line that lacks field 1 or 3, or has either one empty, is
// dropped silently, while an empty server is kept. The result tells the caller whether a
// write-back would add stamps.
bool ParseDynPass(const std::vector<std::string>& aLines, TDynPassArray& aArray) {
  aArray.clear();
  bool replaced = false;
  for (const std::string& line : aLines) {
    std::string field;
    TDynPassArrayRecord r;
    if (!DataLineField(line, 1, field) || !DataFieldText(field, r.EMail)) continue;
    if (r.EMail.empty()) continue;
    if (!DataLineField(line, 2, field) || !DataFieldText(field, r.Server)) continue;
    if (!DataLineField(line, 3, field) || !DataFieldText(field, r.DynPass)) continue;
    if (r.DynPass.empty()) continue;
    // Only the length is checked. A field of DataFileTimeStampLength characters is kept as it
    // stands, and anything else gets the time of reading.
    if (!DataLineField(line, 4, r.Timing) || r.Timing.size() != DataFileTimeStampLength) {
      r.Timing = DataFileTimeStampNow();
      replaced = true;
    }
    aArray.push_back(std::move(r));
  }
  return replaced;
}

void WriteDynPass(const TFileUpdateLock& aLock, const TDynPassArray& aArray) {
  std::vector<std::string> lines;
  lines.reserve(aArray.size());
  for (const TDynPassArrayRecord& r : aArray) {
    lines.push_back(TextToDataField(r.EMail) + '|' + TextToDataField(r.Server) + '|' +
                    TextToDataField(r.DynPass) + '|' + r.Timing);
  }
  WriteDataFileLines(aLock, lines, SecretCreateMode);
}

}  // namespace

bool LoadDynPassFile(const std::u16string& aFileName, TDynPassArray& aArray) {
  return ParseDynPass(ReadDataFileLines(aFileName), aArray);
}

void SaveDynPassFile(const std::u16string& aFileName, const TDynPassArray& aArray) {
  TFileUpdateLock lock(aFileName);
  WriteDynPass(lock, aArray);
}

void StoreDynamicPassword(const std::u16string& aFileName, const std::u16string& aEMail,
                          const std::u16string& aServer, const std::u16string& aPassword) {
  CheckDataFieldText(u"the e-mail address", aEMail, aFileName);
  CheckDataFieldText(u"the server name", aServer, aFileName);
  CheckDataFieldText(u"the dynamic password", aPassword, aFileName);
  // Read, change and write under the file's lock: a store of another program
  // or thread in between would otherwise be lost.
  TFileUpdateLock lock(aFileName);
  TDynPassArray list;
  ParseDynPass(ReadDataFileLines(lock), list);
  TDynPassArrayRecord* found = nullptr;
  for (TDynPassArrayRecord& r : list) {
    // E-mail and server match ignoring ASCII case only. If the file holds two records for the
    // pair, only the first is updated.
    if (SameTextIgnoringAsciiCase(r.EMail, aEMail) && SameTextIgnoringAsciiCase(r.Server, aServer)) {
      found = &r;
      break;
    }
  }
  if (found == nullptr) {
    list.emplace_back();
    found = &list.back();
    found->EMail = aEMail;
    found->Server = aServer;
  }
  found->DynPass = aPassword;
  found->Timing = DataFileTimeStampNow();
  WriteDynPass(lock, list);
}

void FindDynamicPassword(const std::u16string& aFileName, const std::u16string& aEMail,
                         const std::u16string& aServer, std::u16string& aPassword,
                         std::u16string& aNewestPassword, TDynPassStampWrite* aStamps) {
  aPassword.clear();
  aNewestPassword.clear();
  TDynPassArray list;
  if (LoadDynPassFile(aFileName, list) && (aStamps == nullptr || aStamps->Write)) {
    // Written back with the stamps filled in: read again under the lock, so
    // that a store made in between is not lost. What was read stands when
    // the write fails.
    try {
      TFileUpdateLock lock(aFileName);
      TDynPassArray again;
      // The write happens only when the second read still found stamps to fill; a null aStamps
      // counts as asking for it. If another store filled the stamps meanwhile, the fresh read is
      // used without a write.
      if (ParseDynPass(ReadDataFileLines(lock), again)) WriteDynPass(lock, again);
      list = std::move(again);
    } catch (const Exception& e) {
      if (aStamps != nullptr) aStamps->Error = e.Message();
    }
  }
  bool haveServer = false;
  const TDynPassArrayRecord* newest = nullptr;
  for (const TDynPassArrayRecord& r : list) {
    // aPassword takes the first record of this e-mail on aServer. The newest record is picked by
    // comparing the YYYYMMDDhhmmss stamps as strings, which orders them by time; on equal stamps
    // the earlier record stays.
    if (!SameTextIgnoringAsciiCase(r.EMail, aEMail)) continue;
    if (!haveServer && SameTextIgnoringAsciiCase(r.Server, aServer)) {
      aPassword = r.DynPass;
      haveServer = true;
    }
    if (newest == nullptr || r.Timing > newest->Timing) newest = &r;
  }
  if (newest != nullptr) aNewestPassword = newest->DynPass;
}

std::u16string FormatDynPassKey(const std::u16string& aEMail, const std::u16string& aServer) {
  return u"[" + aEMail + u"/" + aServer + u"]";
}
