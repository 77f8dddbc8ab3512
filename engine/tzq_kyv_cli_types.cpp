#include "engine/tzq_kyv_cli_types.h"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "connection/tzq_kyv_const.h"
#include "connection/tzq_kyv_texts.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_sysutils.h"

namespace {

std::u16string IntText(int32_t aValue) {
  char16_t buf[16];
  int size = 16;
  const char16_t* p = IntToWideBuf(aValue, buf, size);
  return std::u16string(p, static_cast<size_t>(size));
}

void AddSlot(TStringBldU& aBld, char16_t aDelimiter, const std::u16string& aText) {
  StringBldUAddChar(aBld, aDelimiter);
  StringBldUAddStr(aBld, aText);
}

}  // namespace

std::u16string ProtocolInitiatedText(TKyvBackupMode aServerKind, const std::u16string& aAddress,
                                     const std::u16string& aIP, const std::u16string& aNetwork,
                                     int32_t aPort) {
  static const char16_t* const kKindNames[] = {u"MAIN SERVER", u"BACKUP SERVER", u"FORCED SERVER"};
  const std::u16string kind = aServerKind <= bm_FORCED ? kKindNames[aServerKind] : u"?";
  const std::u16string port = IntText(aPort);
  std::u16string server;
  if (!aIP.empty() && AsciiUpperCaseW(aIP) != AsciiUpperCaseW(aAddress))
    server = aAddress + u"[" + aIP + u"]:" + port;
  else
    server = JoinHostPort(aAddress, port);
  return TextKyvProtocolIsInitiated() + u": " + kind + u": " + server + u":" + aNetwork;
}

std::u16string ProtocolExtensionsText(uint32_t aExtensionFlags, const std::string& aClientID) {
  std::vector<std::u16string> items;
  if ((aExtensionFlags & 3) != 0)
    items.push_back(std::u16string(KyvExtensionWords[0]) + u"=" +
                    std::u16string(KyvProtoListFormatNames[aExtensionFlags & 3]));
  if (aExtensionFlags & 0x04) items.emplace_back(KyvExtensionWords[1]);
  if (aExtensionFlags & 0x08) items.emplace_back(KyvExtensionWords[2]);
  if (aExtensionFlags & 0x10) items.emplace_back(KyvExtensionWords[3]);
  if (aExtensionFlags & 0x40) items.emplace_back(KyvExtensionWords[4]);
  if (aExtensionFlags & 0x80) items.emplace_back(KyvExtensionWords[5]);
  if (!aClientID.empty()) items.push_back(u"ID=" + AnsiToWideExtend(aClientID));
  std::u16string list;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i != 0) list += u"; ";
    list += items[i];
  }
  return TextKyvProtocolExtensions() + u": " + list;
}

std::u16string AccessInformationText(const std::u16string& aText) {
  return u"Access information: " + aText;
}

void ClientLineText(TStringBldU& aBuilder, const TKyvClientRec& aClient, char16_t aDelimiter) {
  aBuilder.Len = 0;
  StringBldUAddStr(aBuilder, u"Client: ");
  if (aClient.Status <= vs_Absent)
    StringBldUAddStr(aBuilder, std::u16string(KyvVisibleStatusShortNames[aClient.Status]));
  AddSlot(aBuilder, aDelimiter, aClient.Muted ? u"M" : u"");
  AddSlot(aBuilder, aDelimiter, aClient.cr_ListenOnly ? u"LO" : u"");
  AddSlot(aBuilder, aDelimiter, aClient.BandChannel);
  AddSlot(aBuilder, aDelimiter, aClient.Description);
  AddSlot(aBuilder, aDelimiter, aClient.CallsignOpname);
  AddSlot(aBuilder, aDelimiter, aClient.CityCityPart);
  AddSlot(aBuilder, aDelimiter, aClient.Country);
}

std::u16string CheckServerText(TKyvCheckedServerType aServerType, const std::u16string& aAddress,
                               int32_t aPort, bool aOnline, const std::u16string& aInfo) {
  const char16_t* kind = aServerType == kcst_MAIN     ? u"MAIN"
                         : aServerType == kcst_BACKUP ? u"BACKUP"
                                                      : u"?";
  std::u16string r = u"Checking KYV server: " + std::u16string(kind) + u": " +
                     JoinHostPort(aAddress, IntText(aPort)) + u" is " +
                     (aOnline ? u"ONLINE" : u"OFFLINE");
  if (!aOnline) r += u": " + aInfo;
  return r;
}

void CopyClientRec(TKyvClientRec& aDest, const TKyvClientRec& aSource) { aDest = aSource; }

void FinalizeClientRec(TKyvClientRec& aRecord) {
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
  if (aIndex < 0 || aIndex >= len) throw Exception("Invalid index");
  // A negative count would move the end before the start.
  if (aCount < 0 || static_cast<int64_t>(aIndex) + aCount > len)
    throw Exception("Invalid delete count");
  TKyvClientsArray r;
  r.reserve(static_cast<size_t>(len - aCount));
  r.insert(r.end(), aArray.begin(), aArray.begin() + aIndex);
  r.insert(r.end(), aArray.begin() + aIndex + aCount, aArray.end());
  aArray.swap(r);
}

void InsertClientIntoArray(TKyvClientsArray& aArray, const TKyvClientRec& aClient,
                           int32_t aIndex) {
  if (aIndex < 0 || static_cast<size_t>(aIndex) > aArray.size()) throw Exception("Invalid index");
  TKyvClientsArray r;
  r.reserve(aArray.size() + 1);
  r.insert(r.end(), aArray.begin(), aArray.begin() + aIndex);
  r.push_back(aClient);
  r.insert(r.end(), aArray.begin() + aIndex, aArray.end());
  aArray.swap(r);
}

int32_t FindNetworkIndex(const TKyvNetworksArray& aNetworks, const std::u16string& aName) {
  const std::u16string up = AsciiUpperCaseW(aName);
  for (size_t i = 0; i < aNetworks.size(); ++i)
    if (AsciiUpperCaseW(aNetworks[i].NetworkName) == up) return static_cast<int32_t>(i);
  return -1;
}

int32_t PcmBlockLevel(const int16_t* aSamples, int32_t aCount) {
  if (aCount <= 0) return 0;
  double sum = 0.0;
  for (int32_t i = 0; i < aCount; ++i) {
    const double v = aSamples[i];
    sum += v * v;
  }
  if (sum < 0.0001) return 0;
  // nearbyint rounds halves to the even neighbour in the default mode.
  const double level = std::nearbyint(2.0 * std::sqrt(sum / aCount));
  return level > 32767.0 ? 32767 : static_cast<int32_t>(level);
}

void LoadIdListFile(const std::u16string& aFileName, TKyvSortedAnsiStringList& aList) {
  std::vector<char> buf(16384);
  TTextFile f;
  if (AssignResetTextBufCode(f, aFileName, buf.data(), buf.size()) != 0) return;
  bool first = true;
  std::string line;
  while (!EofText(f)) {
    if (ReadTextLineCode(f, line) != 0) break;
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    line = TrimAnsi(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    aList.AddObjectIfNotExist(PadAnsiTo4(line), nullptr);
  }
  CloseTextCode(f);
}
