/*
 * Tests the builders of outgoing protocol lines (moderator requests, status, fixed lines, text
 * messages, access information) and the privilege checks that guard moderator requests. Each built
 * line is compared with its exact expected bytes. A fixture converter set to ISO-8859-1 acts as
 * the server charset, so expected bytes above 127 are Latin-1 encodings of the UTF-16 input. Bit
 * 0x08 of the flags argument selects between the tag form and an extended form that carries UTF-8
 * copies; in the cases tested, the other bits change nothing. The privilege test walks every
 * privilege and request pair against a table of expected answers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_proto_cmds.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// Each test gets a fresh converter that has the test charset list loaded and ISO-8859-1 selected.
class KyvProtoCmds : public ::testing::Test {
 protected:
  void SetUp() override {
    conv.SetCharsetsCodeList(KyvTestCharsetList());
    conv.SetCharsetName(u"ISO-8859-1");
  }
  TAnsiUnicodeConverter conv;
};

// Indexes the array by the enum value, so the names must stay in the declaration order of
// TKyvModeratorRequest. The column comment of the privilege table relies on the same order.
const char* Name(TKyvModeratorRequest aRequest) {
  static const char* const kNames[] = {
      "OwnerMakeAdmin",      "OwnerDeleteAdmin",     "AdminMute",          "AdminBlock",
      "AdminUnmute",         "AdminUnblock",         "AccessListEnable",   "AccessListDisable",
      "AccessMarkedEnable",  "AccessMarkedDisable",  "RightsAddEMail",     "RightsDeleteEMail",
      "RightsMarkEMail",     "RightsUnmarkEMail",    "AccessInfoToSet"};
  return kNames[aRequest];
}

}  // namespace

// Every moderator and owner line, with an id or address whose bytes show
// that the id is sent as given and the address in the server charset.
TEST_F(KyvProtoCmds, ModeratorAndOwnerLines) {
  // The id carries the raw byte 0xE9 and must appear unchanged in the line. The address is UTF-16
  // with ü and must come out as the single Latin-1 byte 0xFC. Together they show that only the
  // address goes through the converter.
  const std::string id = "ID\xe9 7";
  const std::u16string mail = u"m\u00fcller@x.de";
  struct Case {
    TKyvModeratorRequest request;
    std::string line;
  } cases[] = {
      {mr_AdminMute, "MC:<IP>ID\xe9 7</IP>\r\n"},
      {mr_AdminUnmute, "UM:<IP>ID\xe9 7</IP>\r\n"},
      {mr_AdminBlock, "BC:<IP>ID\xe9 7</IP>\r\n"},
      {mr_AdminUnblock, "UC:<IP>ID\xe9 7</IP>\r\n"},
      {mr_OwnerMakeAdmin, "AA:<IP>ID\xe9 7</IP>\r\n"},
      {mr_OwnerDeleteAdmin, "DA:<IP>ID\xe9 7</IP>\r\n"},
      {mr_AccessListEnable, "ENA:1\r\n"},
      {mr_AccessListDisable, "ENA:0\r\n"},
      {mr_AccessMarkedEnable, "TXR:1\r\n"},
      {mr_AccessMarkedDisable, "TXR:0\r\n"},
      {mr_RightsAddEMail, "AT:<EA>m\xfcller@x.de</EA>\r\n"},
      {mr_RightsDeleteEMail, "DT:<EA>m\xfcller@x.de</EA>\r\n"},
      {mr_RightsMarkEMail, "ETX:<EA>m\xfcller@x.de</EA>\r\n"},
      {mr_RightsUnmarkEMail, "RTX:<EA>m\xfcller@x.de</EA>\r\n"},
      {mr_AccessInfoToSet, "AI:<SMS>m\xfcller@x.de</SMS>\r\n"},
  };
  // Each case is built twice: once with flags 0 and once with 0xF7, which is every low bit except
  // 0x08. Both must give the same line.
  for (const auto& c : cases) {
    EXPECT_EQ(BuildModeratorLine(c.request, id, mail, conv, 0), c.line) << Name(c.request);
    // The extension bits other than 8 change none of them.
    EXPECT_EQ(BuildModeratorLine(c.request, id, mail, conv, 0xF7), c.line) << Name(c.request);
  }
  // The specific builders are called directly. An empty id still writes the empty IP tags.
  // "ENA:1\r\n" is 7 bytes. An access-list request passed to the client builder raises Exception.
  EXPECT_EQ(BuildClientRequestLine(mr_AdminMute, ""), "MC:<IP></IP>\r\n");
  EXPECT_EQ(BuildAccessSwitchLine(mr_AccessListEnable).size(), 7u);
  EXPECT_EQ(BuildAccessEMailLine(mr_RightsAddEMail, u"a@b", conv), "AT:<EA>a@b</EA>\r\n");
  EXPECT_THROW(BuildClientRequestLine(mr_AccessListEnable, id), Exception);
}

TEST_F(KyvProtoCmds, AccessInformationLine) {
  // With bit 0x08 the text is sent twice after "AIU:", each copy preceded by a two-hex-digit
  // length. The first copy is in the server charset and the second in UTF-8. For ü this gives "01"
  // plus 0xFC, then "02" plus C3 BC, because UTF-8 needs two bytes for it. Empty text gives "00"
  // twice.
  EXPECT_EQ(BuildAccessInfoLine(u"A", conv, 0x08), "AIU:01A01A\r\n");
  EXPECT_EQ(BuildAccessInfoLine(u"\u00fc", conv, 0x08), "AIU:01\xfc" "02\xc3\xbc\r\n");
  EXPECT_EQ(BuildAccessInfoLine(u"", conv, 0x08), "AIU:0000\r\n");
  EXPECT_EQ(BuildAccessInfoLine(u"", conv, 0), "AI:<SMS></SMS>\r\n");
  // 200 is 0xC8, longer than the short lengths above. The expected prefix becomes "81C8" for both
  // copies.
  const std::u16string longText(200, u'x');
  EXPECT_EQ(BuildAccessInfoLine(longText, conv, 0x08),
            "AIU:81C8" + std::string(200, 'x') + "81C8" + std::string(200, 'x') + "\r\n");
}

// Rows: privileges NONE, USER, ADMIN, NETOWNER, SERVOWNER; columns: requests
// in TKyvModeratorRequest order (two owner, four client, eight access-list
// operations, the access information).
TEST(KyvProtoRights, PrivilegeByRequest) {
  // Character r of row p is '1' when privilege p may issue request r. NONE and USER may issue
  // nothing. ADMIN may issue only columns 2 to 5, the four client requests. Both owner rows may
  // issue every request.
  const char* const allowed[] = {
      "000000000000000",
      "000000000000000",
      "001111000000000",
      "111111111111111",
      "111111111111111",
  };
  // The loop casts 0..4 to TKyvClientPrivilege, so the table rows follow the enum values in that
  // order.
  for (int p = 0; p < 5; ++p) {
    for (int r = 0; r < KyvModeratorRequestCount; ++r) {
      const auto priv = static_cast<TKyvClientPrivilege>(p);
      const auto req = static_cast<TKyvModeratorRequest>(r);
      const bool expect = allowed[p][r] == '1';
      EXPECT_EQ(PrivilegeAllows(priv, req), expect) << p << " " << Name(req);
      // When the client is logged in, CheckModeratorRequest raises EKyvErrorNoRights only for
      // refused pairs. msg stays empty when the request is allowed.
      std::string msg;
      try {
        CheckModeratorRequest(true, priv, req);
      } catch (const EKyvErrorNoRights& e) {
        msg = Utf16ToUtf8Simple(e.Message());
      }
      EXPECT_EQ(msg, expect ? "" : "No rights to perform operation") << p << " " << Name(req);
      // Not logged in comes first, whatever the privilege.
      EXPECT_EQ(KyvRaisedText<EKyvErrorNotConnected>([&] { CheckModeratorRequest(false, priv, req); }),
                "Not connected to server");
    }
  }
  // A privilege value past the five known ones allows nothing.
  EXPECT_FALSE(PrivilegeAllows(static_cast<TKyvClientPrivilege>(5), mr_AdminMute));
  // Each group of requests maps to its own value: client requests to 1, owner requests to 2, the
  // access information to 4.
  EXPECT_EQ(ModeratorRequestRight(mr_AdminMute), 1);
  EXPECT_EQ(ModeratorRequestRight(mr_OwnerDeleteAdmin), 2);
  EXPECT_EQ(ModeratorRequestRight(mr_AccessInfoToSet), 4);
}

TEST(KyvProtoLines, StatusRxAndFixedLines) {
  // The visible status is written as a single digit 0, 1 or 2 after "ST:".
  EXPECT_EQ(BuildVisibleStatusLine(vs_Available), "ST:0\r\n");
  EXPECT_EQ(BuildVisibleStatusLine(vs_NotAvailable), "ST:1\r\n");
  EXPECT_EQ(BuildVisibleStatusLine(vs_Absent), "ST:2\r\n");
  EXPECT_EQ(BuildRxLine(vs_Available), "RX0\r\n");
  // BuildRxLine puts a status line before "RX0" only when the status is not available. For
  // vs_Absent that makes 6 + 5 = 11 bytes.
  EXPECT_EQ(BuildRxLine(vs_NotAvailable), "ST:1\r\nRX0\r\n");
  EXPECT_EQ(BuildRxLine(vs_Absent), "ST:2\r\nRX0\r\n");
  EXPECT_EQ(BuildRxLine(vs_Absent).size(), 11u);
  EXPECT_EQ(KyvLineRx0, "RX0\r\n");
  EXPECT_EQ(KyvLineKeepalive, "P\r\n");
  EXPECT_EQ(KyvLineTx0, "TX0\r\n");
  // The unknown-command constant is "U" followed by 49 'N' characters, 50 in all.
  EXPECT_EQ(std::string(KyvUnknownCommand), "U" + std::string(49, 'N'));
}

TEST_F(KyvProtoCmds, OutgoingMessage) {
  // Blanks and control characters around the id are trimmed. A non-empty id makes the message
  // private. The text line is stored as given, trailing blank included.
  auto priv = CreateOutgoingMessage(" \t77\r\n", u"hi ");
  EXPECT_EQ(priv->ClientIdTo, "77");
  EXPECT_TRUE(priv->PrivateMessage);
  ASSERT_EQ(priv->Count(), 1);
  EXPECT_EQ(priv->Lines(0), u"hi ");
  // An id made only of a blank and byte 0x01 trims to empty, so the message is public.
  auto pub = CreateOutgoingMessage(" \x01 ", u"x");
  EXPECT_EQ(pub->ClientIdTo, "");
  EXPECT_FALSE(pub->PrivateMessage);
}

TEST_F(KyvProtoCmds, TextMessageLines) {
  // In tag form, the lines are joined with CRLF and trailing blanks and tabs are cut from the end
  // of the whole text only; "first " keeps its blank. In the TME form, the id and the text each
  // get a two-hex-digit length. П has no Latin-1 byte, so it becomes '?' in the charset copy and
  // D0 9F in the UTF-8 copy.
  struct Case {
    const char* name;
    const char* to;
    bool priv;
    std::vector<std::u16string> lines;
    uint32_t flags;
    std::string line;
  } cases[] = {
      {"public", "", false, {u"Hello"}, 0, "TM:<ID></ID><MS>Hello</MS>\r\n"},
      {"two lines", "", false, {u"first ", u"second \t"}, 0,
       "TM:<ID></ID><MS>first \r\nsecond</MS>\r\n"},
      {"private", " 77 ", true, {u"Gr\u00fc\u00dfe"}, 0x17,
       "TM:<ID>77</ID><MS>Gr\xfc\xdf" "e</MS>\r\n"},
      {"public utf8", "", false, {u"Gr\u00fc\u00dfe"}, 0x08,
       "TME:00" "05Gr\xfc\xdf" "e" "07Gr\xc3\xbc\xc3\x9f" "e\r\n"},
      {"private utf8", "77", true, {u"a", u"\u041f "}, 0x08,
       "TME:0277" "04a\r\n?" "05a\r\n\xd0\x9f\r\n"},
      {"empty", "", false, {}, 0, "TM:<ID></ID><MS></MS>\r\n"},
  };
  for (const auto& c : cases) {
    TKyvMessage m;
    m.ClientIdTo = c.to;
    m.PrivateMessage = c.priv;
    for (const auto& l : c.lines) m.AddLine(l);
    std::string line;
    std::u16string err;
    // On success the function returns true and leaves err empty.
    EXPECT_TRUE(BuildTextMessageLine(&m, conv, c.flags, line, err)) << c.name;
    EXPECT_EQ(line, c.line) << c.name;
    EXPECT_EQ(err, u"") << c.name;
  }
}

TEST_F(KyvProtoCmds, TextMessageFaults) {
  // line is preset to show that a failed build clears it.
  std::string line = "stale";
  std::u16string err;
  EXPECT_FALSE(BuildTextMessageLine(nullptr, conv, 0, line, err));
  EXPECT_EQ(err, u"not assigned message object");
  EXPECT_EQ(line, "");

  // A private message whose id is only blanks counts as having no receiver.
  TKyvMessage blank;
  blank.ClientIdTo = " \t ";
  blank.PrivateMessage = true;
  blank.AddLine(u"x");
  EXPECT_FALSE(BuildTextMessageLine(&blank, conv, 0, line, err));
  EXPECT_EQ(err, u"Private message without recevier id");

  // A public message that names a receiver is refused here even with bit 0x08 set.
  TKyvMessage pub;
  pub.ClientIdTo = "12";
  pub.AddLine(u"x");
  EXPECT_FALSE(BuildTextMessageLine(&pub, conv, 0x08, line, err));
  EXPECT_EQ(err, u"Public message with receiver id");
}
