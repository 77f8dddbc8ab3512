/*
 * Builds the one-line log texts the client writes about a protocol link, its extensions, one
 * client record and a server check. Every function is stateless, and ClientLineText alone writes
 * into a builder that the caller owns. Numbers become text through IntText, and host and port are
 * joined by JoinHostPort unless a separate IP has to be shown.
 */
#include "engine/tzq_kyv_cli_types.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/tzq_kyv_const.h"
#include "common/tzq_kyv_texts.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_sysutils.h"

namespace {

// The result is built from the pointer that IntToWideBuf returns and the count it leaves in size,
// which starts as the buffer length.
std::u16string IntText(int32_t aValue) {
  char16_t buf[16];
  int size = 16;
  const char16_t* p = IntToWideBuf(aValue, buf, size);
  return std::u16string(p, static_cast<size_t>(size));
}

// The delimiter is written even when aText is empty, so empty fields still keep their slot in the
// line.
void AddSlot(TStringBldU& aBld, char16_t aDelimiter, const std::u16string& aText) {
  StringBldUAddChar(aBld, aDelimiter);
  StringBldUAddStr(aBld, aText);
}

}  // namespace

std::u16string ProtocolInitiatedText(TKyvBackupMode aServerKind, const std::u16string& aAddress,
                                     const std::u16string& aIP, const std::u16string& aNetwork,
                                     int32_t aPort) {
  static const char16_t* const kKindNames[] = {u"MAIN SERVER", u"BACKUP SERVER", u"FORCED SERVER"};
  // Kinds past bm_FORCED print as "?" rather than indexing past the name table.
  const std::u16string kind = aServerKind <= bm_FORCED ? kKindNames[aServerKind] : u"?";
  const std::u16string port = IntText(aPort);
  std::u16string server;
  // An IP that differs from the address, ignoring ASCII case, is shown as address[IP]:port; when
  // it is empty or the same, JoinHostPort builds the pair.
  if (!aIP.empty() && AsciiUpperCaseW(aIP) != AsciiUpperCaseW(aAddress))
    server = aAddress + u"[" + aIP + u"]:" + port;
  else
    server = JoinHostPort(aAddress, port);
  // The network name comes after one more ':' that follows the port.
  return TextKyvProtocolIsInitiated() + u": " + kind + u": " + server + u":" + aNetwork;
}

std::u16string ProtocolExtensionsText(uint32_t aExtensionFlags, const std::string& aClientID) {
  std::vector<std::u16string> items;
  // The low two bits pick a list-format name; for flags 0x0D that gives word 0 with format name 1,
  // then words 1 and 2 for bits 0x04 and 0x08.
  if ((aExtensionFlags & 3) != 0)
    items.push_back(std::u16string(KyvExtensionWords[0]) + u"=" +
                    std::u16string(KyvProtoListFormatNames[aExtensionFlags & 3]));
  // Bits 0x04 to 0x80 map in order to words 1 to 5; bit 0x20 adds no item.
  if (aExtensionFlags & 0x04) items.emplace_back(KyvExtensionWords[1]);
  if (aExtensionFlags & 0x08) items.emplace_back(KyvExtensionWords[2]);
  if (aExtensionFlags & 0x10) items.emplace_back(KyvExtensionWords[3]);
  if (aExtensionFlags & 0x40) items.emplace_back(KyvExtensionWords[4]);
  if (aExtensionFlags & 0x80) items.emplace_back(KyvExtensionWords[5]);
  // The client ID is always the last item.
  if (!aClientID.empty()) items.push_back(u"ID=" + AnsiToWideExtend(aClientID));
  std::u16string list;
  // Items are joined with "; ", so with no items the text ends in ": ".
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
  // Clearing Len first lets one builder be reused for line after line.
  aBuilder.Len = 0;
  StringBldUAddStr(aBuilder, u"Client: ");
  // A status past vs_Absent writes no name, but the seven slots still follow.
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
  // The info text is added only for an offline server.
  if (!aOnline) r += u": " + aInfo;
  return r;
}
