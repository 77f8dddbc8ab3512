/*
 * Small helpers over the client and network arrays, plus a loader for id list files. Deleting and
 * inserting build a new vector and swap it in, so a check that throws leaves the array as it was.
 */
#include "connection/tzq_kyv_client_lists.h"

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

void CopyClientRec(TKyvClientRec& aDest, const TKyvClientRec& aSource) { aDest = aSource; }

void FinalizeClientRec(TKyvClientRec& aRecord) {
  // Only the texts are cleared. Status, the flags and ClientType keep their values.
  aRecord.cr_ClientID.clear();
  aRecord.cr_ClientIDU.clear();
  aRecord.CallsignOpname.clear();
  aRecord.Country.clear();
  aRecord.CityCityPart.clear();
  aRecord.BandChannel.clear();
  aRecord.Description.clear();
}

void DeleteClientsFromArray(TKyvClientsArray& aArray, int32_t aIndex, int32_t aCount) {
  const int64_t len = static_cast<int64_t>(aArray.size());
  // Any index outside the array throws, so on an empty array every call fails, even with a count
  // of zero.
  if (aIndex < 0 || aIndex >= len) throw Exception("Invalid index");
  // A negative count would move the end before the start.
  if (aCount < 0 || static_cast<int64_t>(aIndex) + aCount > len)
    throw Exception("Invalid delete count");
  // The sum above is taken in 64 bits so a large count cannot wrap. Example with 5 clients and
  // index 3: count 2 keeps clients 0 to 2, and count 3 throws because 3 + 3 > 5.
  TKyvClientsArray r;
  r.reserve(static_cast<size_t>(len - aCount));
  r.insert(r.end(), aArray.begin(), aArray.begin() + aIndex);
  r.insert(r.end(), aArray.begin() + aIndex + aCount, aArray.end());
  aArray.swap(r);
}

void InsertClientIntoArray(TKyvClientsArray& aArray, const TKyvClientRec& aClient,
                           int32_t aIndex) {
  // aIndex may equal the size, which appends.
  if (aIndex < 0 || static_cast<size_t>(aIndex) > aArray.size()) throw Exception("Invalid index");
  TKyvClientsArray r;
  r.reserve(aArray.size() + 1);
  r.insert(r.end(), aArray.begin(), aArray.begin() + aIndex);
  r.push_back(aClient);
  r.insert(r.end(), aArray.begin() + aIndex, aArray.end());
  aArray.swap(r);
}

int32_t FindNetworkIndex(const TKyvNetworksArray& aNetworks, const std::u16string& aName) {
  // Names compare after ASCII upper-casing. The first match wins, and -1 means none.
  const std::u16string up = AsciiUpperCaseW(aName);
  for (size_t i = 0; i < aNetworks.size(); ++i)
    if (AsciiUpperCaseW(aNetworks[i].NetworkName) == up) return static_cast<int32_t>(i);
  return -1;
}

void LoadIdListFile(const std::u16string& aFileName, TKyvSortedAnsiStringList& aList) {
  std::vector<char> buf(16384);
  TTextFile f;
  if (AssignResetTextBufCode(f, aFileName, buf.data(), buf.size()) != 0) return;
  bool first = true;
  std::string line;
  while (!EofText(f)) {
    if (ReadTextLineCode(f, line) != 0) break;
    // A UTF-8 byte order mark is stripped from the first line only.
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    line = TrimAnsi(line);
    // Blank lines and lines starting with '#' or ';' are skipped, and ids already in the list are
    // not added again.
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    aList.AddObjectIfNotExist(PadAnsiTo4(line), nullptr);
  }
  CloseTextCode(f);
}
