// Readers of the lists the server sends after a marker byte: the clients of
// the current network (tag form, length-prefixed form, a bare count, change
// lines, speaker and messenger info) and the moderation lists (bans, mutes,
// administrators, access list, access modes, notices, networks).
//
// The list each marker carries, by its reader (the protocol thread opens
// the matching ...Item below, which its item reader feeds a read at a time):
//   marker 3    ReadClientListTags(in, conv)           -> f_ClientsArray, PublishClients
//   marker 130  ReadClientCount(in)                     -> f_ClientsArray, PublishClients
//   marker 131  ReadClientListTlv(in, conv)             -> f_ClientsArray, PublishClients
//   marker 132  ReadClientListDelta(in, conv, current)  -> f_ClientsArray, PublishClients
//   marker 8/9, 134/135  ReadBanMuteListTags / ReadBanMuteListTlv -> f_BlocksArray / f_MutesArray
//   marker 6, 136        ReadAdminListTags / ReadAdminListTlv     -> f_AdminsArray
//   marker 7, 139        ReadAccessListTags / ReadAccessListTlv   -> f_RightsArray
//   marker 10   ReadAccessModes(in)                     -> f_ModesArray
//   marker 11, 138  ReadNotices(in, conv, utf8 = marker 138) -> f_NoticesArray
//   marker 5    ReadNetworks(in, conv, ext flags in force)   -> f_NetworksArray
//   marker 142, 143  ReadSpeakerInfo / ReadMessengerInfo(in, conv, stored record)
//   TKyvProtoCustom::ListOfSomething(aMarker)  -> ListOfSomething(in, aMarker)
// The readers that start with two ignored bytes (3, 131, 132) read them
// themselves. Each reader returns the new list and leaves the stored one to
// the caller, so a list that fails half-way never replaces the stored one;
// ReadClientListDelta leaves the current list as it is and returns the
// changed one.
//
// Every count, index and length that the server sends is checked against the
// list and the bytes of its line: a bad one raises EKyvErrorKyvProtocol (or
// EKyvErrorInvalidServerResponse where the reason form is used), never a read
// outside the line or the list.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "connection/tzq_kyv_client_lists.h"
#include "connection/tzq_kyv_item_reader.h"
#include "common/tzq_kyv_exception.h"

class TAnsiUnicodeConverter;

// Longest list line the readers take; longer lines are cut there.
inline constexpr int KyvListLineMax = 2048;
// Most lines a count line may announce, and the most clients a list may hold:
// voice messages and change lines address a client with 16 bits.
inline constexpr int32_t KyvListCountMax = 65535;

// Where the whole-item readers get their bytes from. The login handler's
// ListOfSomething implements it over the connection's blocking reads;
// TKyvListBytesInput serves bytes already received.
class TKyvListInput {
 public:
  virtual ~TKyvListInput() = default;
  // One line of at most KyvListLineMax bytes, without its line feed and one
  // trailing carriage return; the read time-out is checked after it.
  virtual std::string ReadListLine() = 0;
  // Reads and drops aCount bytes.
  virtual void SkipBytes(int aCount) = 0;
};

class TKyvListBytesInput : public TKyvListInput {
 public:
  explicit TKyvListBytesInput(std::string aBytes) : f_Bytes(std::move(aBytes)) {}
  // Past the end it raises EKyvErrorPeerDisconnected; a last line without a
  // line feed is returned as it is.
  std::string ReadListLine() override;
  void SkipBytes(int aCount) override;
  // Bytes not read yet.
  size_t Remaining() const { return f_Bytes.size() - f_Pos; }

 private:
  std::string f_Bytes;
  size_t f_Pos = 0;
};

// ---- Line parsers. Each raises the bare failure text named in its comment
// as EKyvErrorKyvProtocol; the list readers below wrap it in their list's
// message.

// Two hex digits at aPos: visible status, listen-only, muted, client type and
// the Unicode flag. "Invalid 1st nibble of Status", "Invalid 2nd nibble of
// Status", "Invalid visible status", "Invalid client type".
void ParseClientStatus(const std::string& aLine, size_t aPos, TKyvClientRec& aRec);
// Status pair at aStart, then length-prefixed items to the end of the line.
// Fields without an item keep their values. "Invalid TLV", "Invalid format
// client line" and the status failures.
void ParseClientLineTlv(const std::string& aLine, size_t aStart,
                        const TAnsiUnicodeConverter& aConv, TKyvClientRec& aRec);
// Tag items in any order; "tag" on a malformed item.
void ParseClientLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                         TKyvClientRec& aRec);
// The failures below are the texts after "Unknown bans/mutes list format: ",
// "Unknown admins list format" and "Unknown access list format"; these
// parsers raise the whole message.
void ParseBanMuteLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                          TKyvBlockMuteRec& aRec);
void ParseBanMuteLineTlv(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                         TKyvBlockMuteRec& aRec);
void ParseAdminLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                        TKyvAdminRec& aRec);
void ParseAdminLineTlv(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                       TKyvAdminRec& aRec);
void ParseAccessLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                         TKyvRightRec& aRec);
void ParseAccessLineTlv(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                        TKyvRightRec& aRec);

// One change line applied to aClients ("Unknown client list format: ..." on
// any failure; aClients is then unchanged).
void ApplyClientChangeLine(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                           TKyvClientsArray& aClients);

// ---- List items: each list parsed a line at a time as the item reader
// feeds it (the payload after the marker byte); TakeResult once whole.
// The converter, and the current list of a change block, must outlive the
// item.

template <class A>
class TKyvListItem : public TKyvItemLines {
 public:
  TKyvListItem(int32_t aHead, bool aCounted, int32_t aLines)
      : TKyvItemLines(aHead, aCounted, aLines, KyvListLineMax) {}
  virtual A TakeResult() { return std::move(f_Result); }

 protected:
  A f_Result{};
};

std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientListTagsItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientCountItem();
std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientListTlvItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientListDeltaItem(
    const TAnsiUnicodeConverter& aConv, const TKyvClientsArray& aCurrent);
std::unique_ptr<TKyvListItem<TKyvBlockMuteArray>> BanMuteListTagsItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvBlockMuteArray>> BanMuteListTlvItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvAdminsArray>> AdminListTagsItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvAdminsArray>> AdminListTlvItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvRightsArray>> AccessListTagsItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvRightsArray>> AccessListTlvItem(const TAnsiUnicodeConverter& aConv);
std::unique_ptr<TKyvListItem<TKyvModesArray>> AccessModesItem();
std::unique_ptr<TKyvListItem<TKyvNoticesArray>> NoticesItem(const TAnsiUnicodeConverter& aConv, bool aUtf8);
std::unique_ptr<TKyvListItem<TKyvNetworksArray>> NetworksItem(const TAnsiUnicodeConverter& aConv,
                                                              uint32_t aExtFlagsWork);
// Speaker and messenger info: one line over a copy of aStored.
std::unique_ptr<TKyvListItem<TKyvClientRec>> ClientInfoItem(const TAnsiUnicodeConverter& aConv,
                                                            const TKyvClientRec& aStored);
std::unique_ptr<TKyvItemParse> ListOfSomethingItem(int aMarker);

// Feeds aItem from aIn until it is whole.
void ReadItem(TKyvListInput& aIn, TKyvItemParse& aItem);

// ---- List readers: the items above read whole from aIn.

TKyvClientsArray ReadClientListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvClientsArray ReadClientCount(TKyvListInput& aIn);
TKyvClientsArray ReadClientListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvClientsArray ReadClientListDelta(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                                     const TKyvClientsArray& aCurrent);
TKyvBlockMuteArray ReadBanMuteListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvBlockMuteArray ReadBanMuteListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvAdminsArray ReadAdminListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvAdminsArray ReadAdminListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvRightsArray ReadAccessListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvRightsArray ReadAccessListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv);
TKyvModesArray ReadAccessModes(TKyvListInput& aIn);
// aUtf8: marker 138; else the server charset (marker 11).
TKyvNoticesArray ReadNotices(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv, bool aUtf8);
// The names are UTF-8 when aExtFlagsWork has the bit 8, else in the server
// charset. An empty list is refused.
TKyvNetworksArray ReadNetworks(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                               uint32_t aExtFlagsWork);
// One length-prefixed client line read over a copy of aStored.
TKyvClientRec ReadSpeakerInfo(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                              const TKyvClientRec& aStored);
TKyvClientRec ReadMessengerInfo(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                                const TKyvClientRec& aStored);
// A count line and that many lines, skipped.
void ListOfSomething(TKyvListInput& aIn, int aMarker);
