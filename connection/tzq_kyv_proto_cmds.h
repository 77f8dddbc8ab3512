// The command lines the client writes after the login, the rights that the
// moderator and owner requests need, and the text message line.
//
// What the protocol thread calls:
//   request methods (AdminMuteClient ... AccessInfoToSet), on the caller's thread:
//     CheckModeratorRequest(logged in, f_Privilege, request) before queuing it
//   handling a queued request on the protocol thread:
//     BuildModeratorLine(request, client id, text, f_Auth, f_ExtProtoFlagsWork)
//   SetVisibleStatus / SetVisibleStatusNF:  BuildVisibleStatusLine(status)
//   SendRxLine:                              BuildRxLine(f_VisibleStatus)
//   Rx_Request:                              KyvLineRx0
//   keep-alive answer, TX request:           KyvLineKeepalive, KyvLineTx0
//   SendUnknownCommand:                      KyvUnknownCommand (no line end)
//   SendMessage (manager side):              CreateOutgoingMessage(id, text)
//   SendTextMessage:  BuildTextMessageLine(message, f_Auth, f_ExtProtoFlagsWork, line, error);
//                     false: OnError(error), nothing written
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "connection/tzq_kyv_message.h"
#include "common/tzq_kyv_types.h"

class TAnsiUnicodeConverter;

// The requests the manager makes of a moderator or owner, in the order the
// protocol thread handles their wake flags.
enum TKyvModeratorRequest : uint8_t {
  mr_OwnerMakeAdmin,
  mr_OwnerDeleteAdmin,
  mr_AdminMute,
  mr_AdminBlock,
  mr_AdminUnmute,
  mr_AdminUnblock,
  mr_AccessListEnable,
  mr_AccessListDisable,
  mr_AccessMarkedEnable,
  mr_AccessMarkedDisable,
  mr_RightsAddEMail,
  mr_RightsDeleteEMail,
  mr_RightsMarkEMail,
  mr_RightsUnmarkEMail,
  mr_AccessInfoToSet
};
inline constexpr int KyvModeratorRequestCount = 15;

// The argument each request takes.
enum TKyvModeratorArgKind : uint8_t { mak_None, mak_ClientID, mak_EMail, mak_Text };

inline constexpr std::string_view KyvLineRx0 = "RX0\r\n";
inline constexpr std::string_view KyvLineKeepalive = "P\r\n";
inline constexpr std::string_view KyvLineTx0 = "TX0\r\n";
inline constexpr std::string_view KyvUnknownCommand =
    "UNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNNN";
static_assert(KyvUnknownCommand.size() == 50, "the unknown command is 50 bytes");

// The rights bit (KYV_RIGHT_...) the request needs.
uint8_t ModeratorRequestRight(TKyvModeratorRequest aRequest);
TKyvModeratorArgKind ModeratorRequestArgKind(TKyvModeratorRequest aRequest);
// A privilege outside the known values has no rights.
bool PrivilegeAllows(TKyvClientPrivilege aPrivilege, TKyvModeratorRequest aRequest);
// Raises "Not connected to server" unless aLoggedIn (states RX,
// TX_REQ_WAITS_APPROVE, TX, IDLE), then "No rights to perform operation".
void CheckModeratorRequest(bool aLoggedIn, TKyvClientPrivilege aPrivilege,
                           TKyvModeratorRequest aRequest);

// "MC:", "UM:", "BC:", "UC:", "AA:", "DA:" + the IP item with the id as given.
std::string BuildClientRequestLine(TKyvModeratorRequest aRequest, const std::string& aClientID);
// "ENA:1", "ENA:0", "TXR:1", "TXR:0".
std::string BuildAccessSwitchLine(TKyvModeratorRequest aRequest);
// "AT:", "DT:", "ETX:", "RTX:" + the EA item in the server charset.
std::string BuildAccessEMailLine(TKyvModeratorRequest aRequest, const std::u16string& aEMail,
                                 const TAnsiUnicodeConverter& aConv);
// "AI:" + SMS item, or with the bit 8 in aExtFlagsWork "AIU:" + the text in
// the server charset and in UTF-8, each length-prefixed.
std::string BuildAccessInfoLine(const std::u16string& aText, const TAnsiUnicodeConverter& aConv,
                                uint32_t aExtFlagsWork);
// Any of the above by request; aClientID serves the client and administrator
// requests, aText the e-mail and access information ones.
std::string BuildModeratorLine(TKyvModeratorRequest aRequest, const std::string& aClientID,
                               const std::u16string& aText, const TAnsiUnicodeConverter& aConv,
                               uint32_t aExtFlagsWork);

// "ST:" + 0, 1 or 2.
std::string BuildVisibleStatusLine(TKyvVisibleStatus aStatus);
// "RX0", led by the status line when the status is not available.
std::string BuildRxLine(TKyvVisibleStatus aStatus);

// The recipient trimmed of blanks and control bytes; private when it is not
// empty; one text line.
std::unique_ptr<TKyvMessage> CreateOutgoingMessage(const std::string& aClientIdTo,
                                                   const std::u16string& aText);
// The "TM:" line, or "TME:" with the bit 8 in aExtFlagsWork. false with
// aError set for a nil message, a private one without recipient and a public
// one with a recipient.
bool BuildTextMessageLine(const TKyvMessage* aMessage, const TAnsiUnicodeConverter& aConv,
                          uint32_t aExtFlagsWork, std::string& aLine, std::u16string& aError);
