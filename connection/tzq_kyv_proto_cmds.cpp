/*
 * Builds the command lines a logged-in client writes, driven by a table that gives each moderator
 * request its rights bit, its argument kind and its line head. Callers check rights with
 * CheckModeratorRequest before queuing a request. The Build functions then check the request's
 * argument kind against the table, add the tagged item and end the line with CR LF. When bit 0x08
 * of the working extension flags is set, access information and text messages use
 * MakeHexLenPrefixed items that carry both server-charset and UTF-8 text. Text messages are
 * checked for recipient consistency before their line is built.
 */
#include "connection/tzq_kyv_proto_cmds.h"

#include "common/tzq_kyv_const.h"
#include "common/tzq_kyv_exception.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"

namespace {

const char kCRLF[] = "\r\n";

// Rows are looked up by enum value, so their order must match TKyvModeratorRequest. The text row's
// Head is nullptr because BuildAccessInfoLine writes its own head.
struct TRequestRow {
  uint8_t Right;
  TKyvModeratorArgKind Arg;
  const char* Head;  // the line up to its item (or the whole fixed line)
};

// Indexed by TKyvModeratorRequest.
constexpr TRequestRow kRequests[KyvModeratorRequestCount] = {
    {KYV_RIGHT_OWNER_COMMANDS, mak_ClientID, "AA:"},   // mr_OwnerMakeAdmin
    {KYV_RIGHT_OWNER_COMMANDS, mak_ClientID, "DA:"},   // mr_OwnerDeleteAdmin
    {KYV_RIGHT_ADMIN_COMMANDS, mak_ClientID, "MC:"},   // mr_AdminMute
    {KYV_RIGHT_ADMIN_COMMANDS, mak_ClientID, "BC:"},   // mr_AdminBlock
    {KYV_RIGHT_ADMIN_COMMANDS, mak_ClientID, "UM:"},   // mr_AdminUnmute
    {KYV_RIGHT_ADMIN_COMMANDS, mak_ClientID, "UC:"},   // mr_AdminUnblock
    {KYV_RIGHT_ACCESS_LIST, mak_None, "ENA:1"},        // mr_AccessListEnable
    {KYV_RIGHT_ACCESS_LIST, mak_None, "ENA:0"},        // mr_AccessListDisable
    {KYV_RIGHT_ACCESS_LIST, mak_None, "TXR:1"},        // mr_AccessMarkedEnable
    {KYV_RIGHT_ACCESS_LIST, mak_None, "TXR:0"},        // mr_AccessMarkedDisable
    {KYV_RIGHT_ACCESS_LIST, mak_EMail, "AT:"},         // mr_RightsAddEMail
    {KYV_RIGHT_ACCESS_LIST, mak_EMail, "DT:"},         // mr_RightsDeleteEMail
    {KYV_RIGHT_ACCESS_LIST, mak_EMail, "ETX:"},        // mr_RightsMarkEMail
    {KYV_RIGHT_ACCESS_LIST, mak_EMail, "RTX:"},        // mr_RightsUnmarkEMail
    {KYV_RIGHT_ACCESS_LIST, mak_Text, nullptr},        // mr_AccessInfoToSet
};

// Throws when a builder is handed a request of another kind. For example,
// BuildAccessSwitchLine(mr_AdminMute) fails because that row is mak_ClientID. No builder asks for
// mak_Text, so the nullptr head is never concatenated.
const TRequestRow& Row(TKyvModeratorRequest aRequest, TKyvModeratorArgKind aExpected) {
  if (aRequest >= KyvModeratorRequestCount || kRequests[aRequest].Arg != aExpected)
    throw Exception("Invalid moderator request");
  return kRequests[aRequest];
}

// Relies on the status value being a single digit, so a value of 2 gives '2'.
char StatusDigit(TKyvVisibleStatus aStatus) {
  return static_cast<char>('0' + static_cast<int>(aStatus));
}

// Lines joined by CR LF, trailing blanks and control bytes dropped.
template <class F>
std::string JoinLines(const TKyvMessage& aMessage, F aEncode) {
  // CR LF goes only between lines, so a one-line message gets no separator.
  std::string r;
  for (int32_t i = 0; i < aMessage.Count(); ++i) {
    if (i > 0) r += kCRLF;
    r += aEncode(aMessage.Lines(i));
  }
  // Trimming the joined text means empty trailing lines leave no separator behind. For example,
  // lines "hi" and "" join to "hi\r\n" and trim to "hi".
  return TrimRightAnsi(r);
}

}  // namespace

// An out-of-range request yields 0xFF instead of reading past the table.
uint8_t ModeratorRequestRight(TKyvModeratorRequest aRequest) {
  return aRequest < KyvModeratorRequestCount ? kRequests[aRequest].Right : 0xFF;
}

TKyvModeratorArgKind ModeratorRequestArgKind(TKyvModeratorRequest aRequest) {
  return aRequest < KyvModeratorRequestCount ? kRequests[aRequest].Arg : mak_None;
}

bool PrivilegeAllows(TKyvClientPrivilege aPrivilege, TKyvModeratorRequest aRequest) {
  if (aPrivilege >= KyvRightsPerPrivilege.size() || aRequest >= KyvModeratorRequestCount)
    return false;
  // The privilege's rights mask is ANDed with the request's single bit, and any overlap permits
  // the request.
  return (KyvRightsPerPrivilege[aPrivilege] & kRequests[aRequest].Right) != 0;
}

void CheckModeratorRequest(bool aLoggedIn, TKyvClientPrivilege aPrivilege,
                           TKyvModeratorRequest aRequest) {
  // The connection check comes first, so a logged-out caller sees that error even when it also
  // lacks rights.
  if (!aLoggedIn) RaiseNotConnected();
  if (!PrivilegeAllows(aPrivilege, aRequest)) RaiseNoRights();
}

std::string BuildClientRequestLine(TKyvModeratorRequest aRequest, const std::string& aClientID) {
  return Row(aRequest, mak_ClientID).Head + MakeTag("IP", aClientID) + kCRLF;
}

std::string BuildAccessSwitchLine(TKyvModeratorRequest aRequest) {
  // Head is wrapped in std::string because a char pointer and a char array cannot be joined with
  // +.
  return std::string(Row(aRequest, mak_None).Head) + kCRLF;
}

std::string BuildAccessEMailLine(TKyvModeratorRequest aRequest, const std::u16string& aEMail,
                                 const TAnsiUnicodeConverter& aConv) {
  return Row(aRequest, mak_EMail).Head + MakeTag("EA", aConv.UnicodeToAnsi(aEMail)) + kCRLF;
}

std::string BuildAccessInfoLine(const std::u16string& aText, const TAnsiUnicodeConverter& aConv,
                                uint32_t aExtFlagsWork) {
  const std::string text8 = aConv.UnicodeToAnsi(aText);
  // With bit 0x08 the line carries the server-charset text and a UTF-8 copy. Without it, only the
  // server-charset SMS item is sent.
  if ((aExtFlagsWork & 0x08) != 0)
    return "AIU:" + MakeHexLenPrefixed(text8) + MakeHexLenPrefixed(UnicodeToUtf8(aText)) + kCRLF;
  return "AI:" + MakeTag("SMS", text8) + kCRLF;
}

std::string BuildModeratorLine(TKyvModeratorRequest aRequest, const std::string& aClientID,
                               const std::u16string& aText, const TAnsiUnicodeConverter& aConv,
                               uint32_t aExtFlagsWork) {
  // An out-of-range request maps to mak_None and falls through to BuildAccessSwitchLine, whose Row
  // check then throws.
  switch (ModeratorRequestArgKind(aRequest)) {
    case mak_ClientID: return BuildClientRequestLine(aRequest, aClientID);
    case mak_EMail: return BuildAccessEMailLine(aRequest, aText, aConv);
    case mak_Text: return BuildAccessInfoLine(aText, aConv, aExtFlagsWork);
    case mak_None: break;
  }
  return BuildAccessSwitchLine(aRequest);
}

std::string BuildVisibleStatusLine(TKyvVisibleStatus aStatus) {
  return std::string("ST:") + StatusDigit(aStatus) + kCRLF;
}

std::string BuildRxLine(TKyvVisibleStatus aStatus) {
  std::string r;
  // A non-available status leads with its ST line, giving for example "ST:1\r\nRX0\r\n".
  if (aStatus != vs_Available) r = BuildVisibleStatusLine(aStatus);
  r += KyvLineRx0;
  return r;
}

std::unique_ptr<TKyvMessage> CreateOutgoingMessage(const std::string& aClientIdTo,
                                                   const std::u16string& aText) {
  auto m = std::make_unique<TKyvMessage>();
  m->ClientIdTo = TrimAnsi(aClientIdTo);
  // The private flag follows the trimmed recipient, so a recipient made only of blanks gives a
  // public message.
  m->PrivateMessage = !m->ClientIdTo.empty();
  m->AddLine(aText);
  return m;
}

bool BuildTextMessageLine(const TKyvMessage* aMessage, const TAnsiUnicodeConverter& aConv,
                          uint32_t aExtFlagsWork, std::string& aLine, std::u16string& aError) {
  // Outputs are cleared first, so every failure returns with aLine empty.
  aLine.clear();
  aError.clear();
  if (aMessage == nullptr) {
    aError = u"not assigned message object";
    return false;
  }
  // The recipient is trimmed again so the checks below judge the id that will actually be sent.
  const std::string to = TrimAnsi(aMessage->ClientIdTo);
  if (aMessage->PrivateMessage && to.empty()) {
    aError = u"Private message without recevier id";
    return false;
  }
  if (!aMessage->PrivateMessage && !to.empty()) {
    aError = u"Public message with receiver id";
    return false;
  }
  const std::string text8 = JoinLines(
      *aMessage, [&](const std::u16string& aText) { return aConv.UnicodeToAnsi(aText); });
  if ((aExtFlagsWork & 0x08) != 0) {
    const std::string textU =
        JoinLines(*aMessage, [](const std::u16string& aText) { return UnicodeToUtf8(aText); });
    // The TME form length-prefixes the recipient too, next to both encodings of the text.
    aLine = "TME:" + MakeHexLenPrefixed(to) + MakeHexLenPrefixed(text8) +
            MakeHexLenPrefixed(textU) + kCRLF;
  } else {
    aLine = "TM:" + MakeTag("ID", to) + MakeTag("MS", text8) + kCRLF;
  }
  return true;
}
