/*
 * Tests the readers of server lists (clients, bans and mutes, admins, access list, access modes,
 * notices, networks) in tag form and in length-prefixed (TLV) form, and the change lines that edit
 * a copy of the current client list. Input comes from TKyvListBytesInput over fixed byte strings
 * from the golden headers. A reader takes a count line, then that many item lines. Malformed input
 * raises typed exceptions: a protocol error for bad lines, an invalid server response for bad
 * notice and network counts, and peer disconnected when the bytes run out. Two tests check large
 * change blocks against the same edits made on plain vectors. The last test feeds truncated and
 * random lines to every line parser and accepts only the protocol error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_proto_lists.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_sysutils.h"
#include "tests/connection/kyv_change_lines.h"
#include "tests/connection/kyv_lists_golden.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"

using namespace kyv_lists_golden;
using namespace kyv_change_lines;

namespace {

using kyvtest::U8;

// The server charset of these tests: every byte above 127 is a Latin-1 letter.
class KyvProtoLists : public ::testing::Test {
 protected:
  // Each test gets a fresh converter with the test charset list loaded and ISO-8859-1 as server
  // charset.
  void SetUp() override {
    conv.SetCharsetsCodeList(KyvTestCharsetList());
    conv.SetCharsetName(u"ISO-8859-1");
  }
  TAnsiUnicodeConverter conv;
};

// Parses kDeltaBase anew on each call, so every test gets its own list. The tests below expect six
// clients with ids A to F.
TKyvClientsArray DeltaBase(const TAnsiUnicodeConverter& aConv) {
  TKyvListBytesInput in(kDeltaBase);
  return ReadClientListTlv(in, aConv);
}

}  // namespace

TEST_F(KyvProtoLists, ClientListInTagForm) {
  // Remaining() of zero shows that the reader consumed exactly the announced lines and nothing
  // after them.
  TKyvListBytesInput in(kClientsTags);
  const TKyvClientsArray a = ReadClientListTags(in, conv);
  EXPECT_EQ(in.Remaining(), 0u);
  ASSERT_EQ(a.size(), 5u);

  EXPECT_EQ(a[0].cr_ClientID, "101");
  EXPECT_EQ(a[0].cr_ClientIDU, u"101");
  EXPECT_EQ(a[0].Status, vs_NotAvailable);  // S 6
  EXPECT_TRUE(a[0].cr_ListenOnly);
  EXPECT_FALSE(a[0].Muted);  // M 00
  EXPECT_EQ(a[0].Country, u"\u00d6sterreich");
  EXPECT_EQ(a[0].CityCityPart, u"Wien - Mitte");
  EXPECT_EQ(a[0].BandChannel, u"PC Only");
  EXPECT_EQ(a[0].ClientType, clt_PC);
  EXPECT_EQ(a[0].CallsignOpname, u"OE1ABC, J\u00fcrgen");
  EXPECT_EQ(a[0].Description, u"first");
  EXPECT_FALSE(a[0].cr_Unicode);

  EXPECT_EQ(a[1].Status, vs_Available);  // S 5
  EXPECT_TRUE(a[1].cr_ListenOnly);
  EXPECT_TRUE(a[1].Muted);                 // M x
  EXPECT_EQ(a[1].ClientType, clt_GATEWAY);  // CL 1 after BC Crosslink

  EXPECT_EQ(a[2].ClientType, clt_GATEWAY);  // BC 145.500 after CL 0
  // A callsign containing "</ID>" is read whole, and the record's real id still comes out as 103.
  EXPECT_EQ(a[2].CallsignOpname, u"a</ID>b");
  EXPECT_EQ(a[2].cr_ClientID, "103");
  EXPECT_EQ(a[2].Description, u"");

  EXPECT_EQ(a[3].Status, vs_Absent);
  EXPECT_FALSE(a[3].cr_ListenOnly);
  EXPECT_TRUE(a[3].Muted);  // M 12
  EXPECT_EQ(a[3].ClientType, clt_CROSSLINK);  // CL empty

  EXPECT_EQ(a[4].Status, vs_Absent);  // S 9
  EXPECT_TRUE(a[4].cr_ListenOnly);
  EXPECT_FALSE(a[4].Muted);           // M 0
  EXPECT_EQ(a[4].ClientType, clt_PC);  // CL longer than one character
}

TEST_F(KyvProtoLists, ClientListInLengthPrefixedForm) {
  // Records with the unicode flag set are decoded as UTF-8; the others use the server charset. The
  // 130-character description needs a longer length prefix than two hex digits allow.
  TKyvListBytesInput in(kClientsTlv);
  const TKyvClientsArray a = ReadClientListTlv(in, conv);
  EXPECT_EQ(in.Remaining(), 0u);
  ASSERT_EQ(a.size(), 3u);

  EXPECT_TRUE(a[0].cr_Unicode);
  EXPECT_EQ(a[0].CallsignOpname, u"\u041f\u0435\u0442\u0440");
  EXPECT_EQ(a[0].Country, u"\u0420\u043e\u0441\u0441\u0438\u044f");
  EXPECT_EQ(a[0].Description, std::u16string(130, u'D'));
  EXPECT_EQ(a[0].BandChannel, u"2m");
  EXPECT_EQ(a[0].CityCityPart, u"Omsk");
  EXPECT_EQ(a[0].Status, vs_NotAvailable);
  EXPECT_TRUE(a[0].Muted);
  EXPECT_EQ(a[0].ClientType, clt_CROSSLINK);
  EXPECT_EQ(a[0].cr_ClientID, "201");

  EXPECT_FALSE(a[1].cr_Unicode);
  EXPECT_EQ(a[1].CallsignOpname, u"K\u00f6nig");  // server charset
  EXPECT_EQ(a[1].Status, vs_Absent);
  EXPECT_TRUE(a[1].cr_ListenOnly);
  EXPECT_EQ(a[1].ClientType, clt_GATEWAY);
  EXPECT_EQ(a[1].cr_ClientID, "202");  // the unknown item 7 is skipped

  EXPECT_EQ(a[2].Status, vs_Absent);
  EXPECT_TRUE(a[2].cr_Unicode);
  EXPECT_EQ(a[2].CallsignOpname, u"");
}

TEST_F(KyvProtoLists, ClientCountGivesEmptyRecords) {
  // ReadClientCount reads only the count line and returns that many default-constructed records. A
  // count of 0 gives an empty array.
  TKyvListBytesInput in3(kClientCount3);
  const TKyvClientsArray a = ReadClientCount(in3);
  ASSERT_EQ(a.size(), 3u);
  for (const auto& c : a) {
    EXPECT_TRUE(c.cr_ClientID.empty());
    EXPECT_TRUE(c.CallsignOpname.empty());
  }
  TKyvListBytesInput in0(kClientCount0);
  EXPECT_TRUE(ReadClientCount(in0).empty());
}

TEST_F(KyvProtoLists, ChangeLinesApplyToACopy) {
  // ReadClientListDelta returns a changed copy. The comparisons on base below check that the input
  // array is not altered.
  const TKyvClientsArray base = DeltaBase(conv);
  ASSERT_EQ(base.size(), 6u);
  TKyvListBytesInput in(kDeltaChanges);
  const TKyvClientsArray a = ReadClientListDelta(in, conv, base);
  EXPECT_EQ(in.Remaining(), 0u);

  // The current list is the manager's too: it must stay as it was.
  EXPECT_EQ(base[0].cr_ClientID, "A");
  EXPECT_EQ(base[5].Status, vs_Available);

  std::string ids;
  for (const auto& c : a) ids += c.cr_ClientID;
  EXPECT_EQ(ids, "HCDEFG");
  // 0005= with a status pair alone: status and flags only.
  const TKyvClientRec& f = a[4];
  EXPECT_EQ(f.Status, vs_NotAvailable);
  EXPECT_TRUE(f.Muted);
  EXPECT_TRUE(f.cr_Unicode);
  EXPECT_EQ(f.ClientType, clt_CROSSLINK);
  EXPECT_EQ(f.CallsignOpname, u"CallF");
  EXPECT_EQ(f.Description, u"DescF");
  // 0001* on the list after the deletion: D.
  EXPECT_EQ(a[2].Status, vs_Absent);
  EXPECT_TRUE(a[2].cr_ListenOnly);
  EXPECT_EQ(a[2].ClientType, clt_GATEWAY);
  EXPECT_EQ(a[2].CallsignOpname, u"CallD");
  // 0000= with items: given fields replaced, the others kept.
  EXPECT_EQ(a[1].CallsignOpname, u"NewC");
  EXPECT_EQ(a[1].Description, u"DescC");
  EXPECT_EQ(a[5].Country, u"GG");
}

TEST_F(KyvProtoLists, StatusPairs) {
  // A status pair is two hex digits, and both cases are accepted ("9c" and "2E"). A non-hex first
  // or second character raises the nibble error for its position. A single character fails on the
  // second nibble, and an empty pair fails on the first. "03" and "30" are valid hex but carry a
  // status or client type the parser refuses.
  struct Case {
    const char* pair;
    const char* error;
    TKyvVisibleStatus status = vs_Available;
    bool listenOnly = false, muted = false, unicode = false;
    TKyvClientType type = clt_CROSSLINK;
  } cases[] = {
      {"89", "", vs_NotAvailable, false, true, true, clt_CROSSLINK},
      {"9c", "", vs_Available, true, true, true, clt_GATEWAY},
      {"2E", "", vs_Absent, true, true, false, clt_PC},
      {"03", "Invalid visible status"},
      {"30", "Invalid client type"},
      {"G0", "Invalid 1st nibble of Status"},
      {"0g", "Invalid 2nd nibble of Status"},
      {"8", "Invalid 2nd nibble of Status"},
      {"", "Invalid 1st nibble of Status"},
  };
  for (const auto& c : cases) {
    TKyvClientRec r;
    const std::string err = KyvRaisedText<EKyvErrorKyvProtocol>([&] { ParseClientStatus(c.pair, 0, r); });
    EXPECT_EQ(err, c.error) << c.pair;
    // For an error case the record fields are not checked.
    if (*c.error) continue;
    EXPECT_EQ(r.Status, c.status) << c.pair;
    EXPECT_EQ(r.cr_ListenOnly, c.listenOnly) << c.pair;
    EXPECT_EQ(r.Muted, c.muted) << c.pair;
    EXPECT_EQ(r.cr_Unicode, c.unicode) << c.pair;
    EXPECT_EQ(r.ClientType, c.type) << c.pair;
  }
}

// Each bad change line against the six clients A..F; the message ends with
// the line itself.
TEST_F(KyvProtoLists, BadChangeLines) {
  // Each case runs on its own copy, so a failed line can be checked against base afterwards. The
  // index is four hex digits. For '*', '=' and '-' the index must name an existing client; for '+'
  // it may be at most the list size. A delete count must be decimal, at least 1, and must not run
  // past the end: 4 + 3 > 6.
  const TKyvClientsArray base = DeltaBase(conv);
  struct Case {
    std::string line;
    const char* reason;
  } cases[] = {
      {"000", "Wrong length"},
      {"00G0*89", "Wrong index"},
      {"0006*89", "Wrong index"},
      {"FFFF*89", "Wrong index"},
      {"0001*8", "Wrong length"},
      {"0001*G9", "Invalid 1st nibble of Status"},
      {"0001*03", "Invalid visible status"},
      {"0007+20", "Invalid index"},
      {"0000-x", "Wrong delete count"},
      {"0000-", "Wrong delete count"},
      {"0000--1", "Invalid delete count"},
      {"0004-3", "Invalid delete count"},
      {"0006-1", "Invalid index"},
      {"0006=89", "Wrong index"},
      {"0000?89", "Wrong command"},
      // A declared length past the end of the line.
      {"0000=202" "05abc", "Invalid TLV"},
      {"0000=202" "8FFFFFFFFabc", "Invalid TLV"},
      {"0000=202" "0", "Invalid format client line"},
      {"0000=202" "03abcX", "Invalid format client line"},
      {"0000=20" "2" "03abc" "30", "Invalid format client line"},
      {"0000=20" "2" "03abc" "3GG", "Invalid TLV"},
  };
  for (const auto& c : cases) {
    TKyvClientsArray a = base;
    const std::string err =
        KyvRaisedText<EKyvErrorKyvProtocol>([&] { ApplyClientChangeLine(c.line, conv, a); });
    // Every message has the form "Unknown client list format: <reason>: <line>".
    EXPECT_EQ(err, std::string("Unknown client list format: ") + c.reason + ": " + c.line)
        << c.line;
    // A refused line leaves the list's size and ids as they were.
    ASSERT_EQ(a.size(), base.size()) << c.line;
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(a[i].cr_ClientID, base[i].cr_ClientID) << c.line;
      EXPECT_EQ(a[i].CallsignOpname, base[i].CallsignOpname) << c.line;
    }
  }
}

namespace {

// Joins the ids with a comma after each, so a prefix such as "b0,b1," can be compared.
std::string Ids(const TKyvClientsArray& aList) {
  std::string s;
  for (const auto& c : aList) s += c.cr_ClientID + ",";
  return s;
}

}  // namespace

// Change lines of every kind at scattered places, against the same changes
// made one by one on a plain list of ids.
TEST_F(KyvProtoLists, ChangeBlockMatchesChangesMadeOneByOne) {
  // A linear congruential generator with a fixed seed gives the same 4000 edits on every run. The
  // shift by 8 drops the weakest low bits.
  uint32_t seed = 777;
  auto next = [&seed](uint32_t aBound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % aBound;
  };
  std::vector<std::string> base;
  std::vector<std::string> baseLines;
  // 300 clients with ids b0 to b299 form the starting list.
  for (int i = 0; i < 300; ++i) {
    base.push_back("b" + std::to_string(i));
    baseLines.push_back(ClientLine(base.back()));
  }
  // A full list has the same frame as a change block.
  TKyvListBytesInput baseIn(ChangeBlock(baseLines));
  // ReadClientListTlv reads the change-block frame as a full list.
  const TKyvClientsArray current = ReadClientListTlv(baseIn, conv);

  std::vector<std::string> model = base;
  std::vector<bool> muted(model.size(), false);
  std::vector<std::string> lines;
  for (int i = 0; i < 4000; ++i) {
    // An empty model can only take an insertion, because the other kinds need an existing index.
    const uint32_t kind = model.empty() ? 0 : next(4);
    if (kind == 0) {
      // The bound is size + 1, so the insertion may append at the end.
      const uint32_t at = next(static_cast<uint32_t>(model.size()) + 1);
      const std::string id = "n" + std::to_string(i);
      lines.push_back(Hex4(at) + "+" + ClientLine(id));
      model.insert(model.begin() + at, id);
      muted.insert(muted.begin() + at, false);
    } else if (kind == 1) {
      const uint32_t at = next(static_cast<uint32_t>(model.size()));
      // The count is 0 to 2, clipped to the clients from at to the end. A count of 0 may be
      // produced.
      const uint32_t count = std::min<uint32_t>(next(3), static_cast<uint32_t>(model.size()) - at);
      lines.push_back(Hex4(at) + "-" + std::to_string(count));
      model.erase(model.begin() + at, model.begin() + at + count);
      muted.erase(muted.begin() + at, muted.begin() + at + count);
    } else if (kind == 2) {
      const uint32_t at = next(static_cast<uint32_t>(model.size()));
      lines.push_back(Hex4(at) + "*2E");  // muted, listen-only, absent
      muted[at] = true;
    } else {
      const uint32_t at = next(static_cast<uint32_t>(model.size()));
      const std::string id = "r" + std::to_string(i);
      // Replaces the first two characters of the client line, its status pair, with "22". The
      // checks below expect that pair to be neither muted nor listen-only.
      lines.push_back(Hex4(at) + "=22" + ClientLine(id).substr(2));
      model[at] = id;
      muted[at] = false;
    }
  }
  TKyvListBytesInput in(ChangeBlock(lines));
  // The whole block is applied at once. The result must match the model client by client,
  // including mute and listen-only.
  const TKyvClientsArray changed = ReadClientListDelta(in, conv, current);
  EXPECT_EQ(in.Remaining(), 0u);
  ASSERT_EQ(changed.size(), model.size());
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(changed[i].cr_ClientID, model[i]) << i;
    EXPECT_EQ(changed[i].Muted, muted[i]) << i;
    EXPECT_EQ(changed[i].cr_ListenOnly, muted[i]) << i;
  }
  // current is left as it was read, in order and size.
  EXPECT_EQ(Ids(current).substr(0, 6), "b0,b1,");
  EXPECT_EQ(current.size(), base.size());
}

// Blocks as large as a list may be: each line moves the whole list along.
// The block is applied at once with the same result.
TEST_F(KyvProtoLists, ChangeBlocksAsLargeAsTheLargestList) {
  // Every insertion is at index 0, so the list ends up reversed: full[k] holds id n-1-k.
  const int n = KyvListCountMax;
  std::vector<std::string> inserts;
  for (int i = 0; i < n; ++i) inserts.push_back("0000+" + ClientLine(std::to_string(i)));
  TKyvListBytesInput in1(ChangeBlock(inserts));
  const TKyvClientsArray full = ReadClientListDelta(in1, conv, TKyvClientsArray());
  ASSERT_EQ(full.size(), size_t(n));
  for (int k = 0; k < n; ++k) ASSERT_EQ(full[size_t(k)].cr_ClientID, std::to_string(n - 1 - k)) << k;

  // Remove every second client from the front, muting the one behind it.
  std::vector<std::string> changes;
  // Deleting index k shifts the next client into k, and that client is muted. From [n-1, n-2, n-3,
  // ...], k=0 removes n-1 and mutes n-2, and k=1 removes n-3 and mutes n-4. For odd n this leaves
  // n/2 muted survivors plus "0".
  for (int k = 0; k < n / 2; ++k) {
    changes.push_back(Hex4(uint32_t(k)) + "-1");
    changes.push_back(Hex4(uint32_t(k)) + "*28");
  }
  changes.push_back(Hex4(0) + "+" + ClientLine("front"));
  TKyvListBytesInput in2(ChangeBlock(changes));
  const TKyvClientsArray half = ReadClientListDelta(in2, conv, full);
  // n - n/2 survivors plus the inserted "front". With n = 65535 that is 32768 + 1.
  ASSERT_EQ(half.size(), size_t(n - n / 2 + 1));
  EXPECT_EQ(half[0].cr_ClientID, "front");
  EXPECT_FALSE(half[0].Muted);
  for (size_t k = 1; k < half.size(); ++k) {
    // The survivors: every second client from the second on, and the last.
    const std::string want = k <= size_t(n / 2) ? std::to_string(n - 2 - 2 * int(k - 1)) : "0";
    ASSERT_EQ(half[k].cr_ClientID, want) << k;
    ASSERT_EQ(half[k].Muted, k <= size_t(n / 2)) << k;
  }
  EXPECT_FALSE(full[1].Muted);
}

// A list holds at most 65,535 clients: an insertion past that is a protocol
// error like the other list bounds, and the list stays as it was.
TEST_F(KyvProtoLists, InsertionPastTheLargestListIsRefused) {
  // A count line of KyvListCountMax gives a full list of empty records.
  TKyvListBytesInput countIn(std::to_string(KyvListCountMax) + "\r\n");
  const TKyvClientsArray full = ReadClientCount(countIn);
  ASSERT_EQ(full.size(), size_t(KyvListCountMax));
  // The delete and the first insertion restore the maximum. The second insertion goes past it, and
  // the error names that line. The assertion on size further down confirms that the whole block
  // leaves the input list at its maximum.
  TKyvListBytesInput in(ChangeBlock({"0000-1", "0000+" + ClientLine("x"), "0000+" + ClientLine("y")}));
  EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ReadClientListDelta(in, conv, full); }),
            "Unknown client list format: Too many clients: 0000+20801y");
  TKyvClientsArray a = full;
  // FFFF equals the size of a full list, so the index itself is allowed. Only the count limit
  // refuses the line.
  EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ApplyClientChangeLine("FFFF+20801z", conv, a); }),
            "Unknown client list format: Too many clients: FFFF+20801z");
  EXPECT_EQ(a.size(), size_t(KyvListCountMax));
  // Replacing one keeps the count.
  TKyvListBytesInput ok(ChangeBlock({"0000-1", "0000+" + ClientLine("x")}));
  EXPECT_EQ(ReadClientListDelta(ok, conv, full).size(), size_t(KyvListCountMax));
}

TEST_F(KyvProtoLists, DeleteAllAndAppend) {
  TKyvClientsArray a = DeltaBase(conv);
  // Deleting six from index 0 empties the list. An insertion at index 0 then needs only the status
  // pair "20", which gives a PC client.
  ApplyClientChangeLine("0000-6", conv, a);
  EXPECT_TRUE(a.empty());
  ApplyClientChangeLine("0000+20", conv, a);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].ClientType, clt_PC);
}

TEST_F(KyvProtoLists, BadLinesOfFullClientLists) {
  // One byte after the last item.
  {
    // The two NUL bytes come before the count line, as the tag, TLV and delta readers expect. The
    // byte X after the last item makes the line invalid, and the message quotes the item line.
    TKyvListBytesInput in(std::string("\0\0", 2) + "1\r\n20" "2" "03" "abcX\r\n");
    EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ReadClientListTlv(in, conv); }),
              "Unknown client list format: Invalid format client line: 20"
              "2"
              "03"
              "abcX");
  }
  // A length that runs past the line into the bytes of the next one.
  {
    // The length 10 (hex, 16 bytes) would run past "abc". The reader works line by line and does
    // not take bytes from the next line.
    TKyvListBytesInput in(std::string("\0\0", 2) + "2\r\n20" "2" "10" "abc\r\n20" "2" "03" "def\r\n");
    EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ReadClientListTlv(in, conv); }),
              "Unknown client list format: Invalid TLV: 20"
              "2"
              "10"
              "abc");
  }
  // In tag form, a missing opening bracket, a missing closing bracket, a mismatched closing tag,
  // or no closing tag at all each raise the tag error with the line.
  for (const char* line : {"S>1</S>", "<S>1</S", "<S>1</M>", "<S>1"}) {
    TKyvListBytesInput in(std::string("\0\0", 2) + "1\r\n" + line + "\r\n");
    EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ReadClientListTags(in, conv); }),
              std::string("Unknown client list format: tag: ") + line);
  }
}

TEST_F(KyvProtoLists, BadCountLines) {
  struct Case {
    const char* what;
    const char* error;
  } readers[] = {
      {"tags", "invalid number of lines at list of client"},
      {"count", "invalid number of lines at list of client"},
      {"tlv", "invalid number of lines at list of client"},
      {"delta", "invalid number of lines at list of client"},
      {"bans", "invalid number of lines at list of bans"},
      {"banstlv", "invalid number of lines at list of bans"},
      {"admins", "invalid number of lines at list of admins"},
      {"adminstlv", "invalid number of lines at list of admins"},
      {"access", "invalid number of lines at access list"},
      {"accesstlv", "invalid number of lines at access list"},
      {"modes", "invalid number of lines at access mode"},
  };
  // Counts that are not numbers, empty, negative, above 65535, too large for any integer, or
  // followed by more text are refused by every reader with that reader's own message.
  const TKyvClientsArray none;
  for (const char* count : {"x", "", "-1", "65536", "99999999999", "1 2"}) {
    for (const auto& r : readers) {
      const std::string what = r.what;
      // Only the tag, TLV and delta client readers expect the two NUL bytes before the count.
      const bool prefixed = what == "tags" || what == "tlv" || what == "delta";
      TKyvListBytesInput in((prefixed ? std::string("\0\0", 2) : std::string()) + count +
                            "\r\n");
      const std::string err = KyvRaisedText<EKyvErrorKyvProtocol>([&] {
        if (what == "tags") ReadClientListTags(in, conv);
        if (what == "count") ReadClientCount(in);
        if (what == "tlv") ReadClientListTlv(in, conv);
        if (what == "delta") ReadClientListDelta(in, conv, none);
        if (what == "bans") ReadBanMuteListTags(in, conv);
        if (what == "banstlv") ReadBanMuteListTlv(in, conv);
        if (what == "admins") ReadAdminListTags(in, conv);
        if (what == "adminstlv") ReadAdminListTlv(in, conv);
        if (what == "access") ReadAccessListTags(in, conv);
        if (what == "accesstlv") ReadAccessListTlv(in, conv);
        if (what == "modes") ReadAccessModes(in);
      });
      EXPECT_EQ(err, r.error) << what << " count \"" << count << "\"";
    }
    // The notice and network readers quote the bad count, except when the count is empty. For
    // networks, -1 is reported as an empty network list.
    const std::string quoted = std::string(": \"") + count + "\"";
    TKyvListBytesInput n1(std::string(count) + "\r\n");
    EXPECT_EQ((KyvRaisedText<EKyvErrorInvalidServerResponse>([&] { ReadNotices(n1, conv, false); })),
              "Invalid server response: notices" + (*count ? quoted : std::string()));
    TKyvListBytesInput n2(std::string(count) + "\r\n");
    const std::string netErr =
        KyvRaisedText<EKyvErrorInvalidServerResponse>([&] { ReadNetworks(n2, conv, 0); });
    if (std::string(count) == "-1")
      EXPECT_EQ(netErr, "Invalid server response: networks: \"empty network list\"");
    else
      EXPECT_EQ(netErr, "Invalid server response: networks" + (*count ? quoted : std::string()));
  }
  // Blanks and a sign before the number are allowed.
  TKyvListBytesInput in("  +2\r\nNet1\r\nNet2\r\n");
  EXPECT_EQ(ReadNetworks(in, conv, 0).size(), 2u);
}

TEST_F(KyvProtoLists, ListCutShortIsAReadFailure) {
  // Five lines announced, one sent.
  TKyvListBytesInput in(kClientsTags.substr(0, kClientsTags.find("\r\n<S>5") + 2));
  EXPECT_EQ(KyvRaisedText<EKyvErrorPeerDisconnected>([&] { ReadClientListTags(in, conv); }),
            "Peer disconnected");
  // A single NUL byte and nothing after it also ends the input early.
  TKyvListBytesInput one(std::string("\0", 1));
  EXPECT_EQ(KyvRaisedText<EKyvErrorPeerDisconnected>([&] { ReadClientListTlv(one, conv); }),
            "Peer disconnected");
}

TEST_F(KyvProtoLists, SpeakerAndMessengerInfoReadOverTheStoredRecord) {
  TKyvClientRec stored;
  stored.Description = u"kept";
  stored.cr_ClientID = "old";
  TKyvListBytesInput in(kSpeakerInfo);
  // The speaker info starts from the stored record and overwrites only the fields it carries. The
  // description, absent from the input, keeps "kept".
  const TKyvClientRec s = ReadSpeakerInfo(in, conv, stored);
  EXPECT_EQ(s.cr_ClientID, "301");
  EXPECT_EQ(s.CallsignOpname, u"Spk");
  EXPECT_EQ(s.Description, u"kept");
  EXPECT_EQ(s.Status, vs_NotAvailable);

  TKyvListBytesInput in2(kMessengerInfo);
  // Messenger info read over s changes the callsign and keeps the id 301.
  const TKyvClientRec m = ReadMessengerInfo(in2, conv, s);
  EXPECT_EQ(m.CallsignOpname, u"\u00c9mile");
  EXPECT_EQ(m.cr_ClientID, "301");

  // The length 09 is longer than "abc", so the line is refused with the invalid TLV error.
  TKyvListBytesInput bad("20" "2" "09" "abc\r\n");
  EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ReadSpeakerInfo(bad, conv, stored); }),
            "Unknown client list format: Invalid TLV: 20"
            "2"
            "09"
            "abc");
}

TEST_F(KyvProtoLists, BansInTagForm) {
  TKyvListBytesInput in(kBansTags);
  const TKyvBlockMuteArray a = ReadBanMuteListTags(in, conv);
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].ByAdmin, u"Admin1");
  EXPECT_EQ(a[0].Country, u"DE");
  EXPECT_EQ(a[0].CityCityPart, u"Berlin");
  EXPECT_EQ(a[0].BandChannel, u"145.500");
  EXPECT_EQ(a[0].CallsignOpname, u"DL1ABC");
  EXPECT_EQ(a[0].ClientType, clt_GATEWAY);
  EXPECT_EQ(a[0].ClientID, "55");
  // Empty ON, a name in CM: the name is the callsign, the type from BC.
  EXPECT_EQ(a[1].CallsignOpname, u"DL2XYZ");
  EXPECT_EQ(a[1].ClientType, clt_PC);
  // Empty ON, a digit in CM: gateway without callsign.
  EXPECT_EQ(a[2].CallsignOpname, u"");
  EXPECT_EQ(a[2].ClientType, clt_GATEWAY);
  // ON given, CM not a digit: the type stays as a new record has it.
  EXPECT_EQ(a[3].ByAdmin, u"\u00c4dmin");
  EXPECT_EQ(a[3].CallsignOpname, u"ON1");
  EXPECT_EQ(a[3].ClientType, clt_CROSSLINK);
}

TEST_F(KyvProtoLists, BadBanLinesInTagForm) {
  // In tag form the tags must come in a fixed order from AI to ID, with nothing between them. A
  // missing close tag has its own message.
  struct Case {
    std::string line;
    const char* error;
  } cases[] = {
      {"<NN></NN>", "tag <AI> not in place"},
      {"<AI>x", "tag </AI> not found"},
      {"<AI></AI> <NN></NN>", "tag <NN> not in place"},
      {"<AI></AI><NN></NN><CT></CT><BC></BC><CM></CM><ON></ON>", "tag <ID> not in place"},
      {"<AI></AI><NN></NN><CT></CT><BC></BC><CM></CM><ON></ON><ID>", "tag </ID> not found"},
  };
  for (const auto& c : cases) {
    TKyvBlockMuteRec r;
    EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ParseBanMuteLineTags(c.line, conv, r); }),
              std::string("Unknown bans/mutes list format: ") + c.error)
        << c.line;
  }
}

TEST_F(KyvProtoLists, MutesInLengthPrefixedForm) {
  TKyvListBytesInput in(kMutesTlv);
  const TKyvBlockMuteArray a = ReadBanMuteListTlv(in, conv);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0].ClientType, clt_GATEWAY);
  EXPECT_EQ(a[0].CallsignOpname, u"J\u00fcrgen");
  EXPECT_EQ(a[0].CityCityPart, u"K\u00f6ln");
  EXPECT_EQ(a[0].Country, u"DE");
  EXPECT_EQ(a[0].BandChannel, u"2m");
  EXPECT_EQ(a[0].ClientID, "99");
  EXPECT_EQ(a[0].ByAdmin, u"\u0410\u0434\u043c\u0438\u043d");  // the UTF-8 name wins
  EXPECT_EQ(a[1].ClientType, clt_CROSSLINK);
  EXPECT_EQ(a[1].CallsignOpname, u"M\u00fcller");
  EXPECT_EQ(a[1].ByAdmin, u"adm\u00e9");
  EXPECT_EQ(a[2].ClientType, clt_PC);
}

TEST_F(KyvProtoLists, BadLengthPrefixedModerationLines) {
  struct Case {
    // kind selects the parser for the case: 0 ban, 1 admin, 2 access.
    int kind;  // 0 ban, 1 admin, 2 access
    std::string line;
    std::string error;
  } cases[] = {
      {0, "01", "Unknown bans/mutes list format: wrong length"},
      {0, "2100", "Unknown bans/mutes list format: wrong charset flag"},
      {0, "0300", "Unknown bans/mutes list format: wrong client type"},
      {0, "01" "205ab", "Unknown bans/mutes list format: Invalid TLV: \"01" "205ab\""},
      {0, "01" "202abX", "Unknown bans/mutes list format: Invalid TLV: \"01" "202abX\""},
      {1, "010", "Unknown bans/mutes list format: wrong length"},
      {1, "x100", "Unknown bans/mutes list format: wrong charset flag"},
      {1, "0A00", "Unknown bans/mutes list format: wrong client type"},
      {1, "12" "8FF", "Unknown bans/mutes list format: Invalid TLV: \"12" "8FF\""},
      {2, "000", "Unknown access list format"},
      {2, "2100", "Unknown access list format"},
      {2, "0200", "Unknown bans/mutes list format: wrong client type"},
      {2, "00" "0" "84FFFFFFFFab", "Unknown access list format"},
  };
  for (const auto& c : cases) {
    const std::string err = KyvRaisedText<EKyvErrorKyvProtocol>([&] {
      TKyvBlockMuteRec b;
      TKyvAdminRec a;
      TKyvRightRec r;
      if (c.kind == 0) ParseBanMuteLineTlv(c.line, conv, b);
      if (c.kind == 1) ParseAdminLineTlv(c.line, conv, a);
      if (c.kind == 2) ParseAccessLineTlv(c.line, conv, r);
    });
    EXPECT_EQ(err, c.error) << c.line;
  }
}

TEST_F(KyvProtoLists, Administrators) {
  TKyvListBytesInput in(kAdminsTags);
  const TKyvAdminsArray a = ReadAdminListTags(in, conv);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].Country, u"FR");
  EXPECT_EQ(a[0].CityCityPart, u"Paris");
  EXPECT_EQ(a[0].BandChannel, u"Crosslink");
  EXPECT_EQ(a[0].ClientType, clt_CROSSLINK);
  EXPECT_EQ(a[0].CallsignOpname, u"F1AAA");
  EXPECT_EQ(a[0].ClientID, "401");
  EXPECT_EQ(a[1].ClientType, clt_PC);

  TKyvListBytesInput in2(kAdminsTlv);
  const TKyvAdminsArray b = ReadAdminListTlv(in2, conv);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].CallsignOpname, u"\u00c9ric");
  EXPECT_EQ(b[0].ClientType, clt_GATEWAY);
  EXPECT_EQ(b[0].BandChannel, u"10m");
  EXPECT_EQ(b[0].Country, u"FR");
  EXPECT_EQ(b[0].CityCityPart, u"Lyon");
  EXPECT_EQ(b[0].ClientID, "402");
  EXPECT_EQ(b[1].ClientType, clt_PC);
  EXPECT_EQ(b[1].ClientID, "403");

  // These admin lines are refused: CM not a single digit, or the digit 3, or two digits, ID
  // missing, CT and BC swapped, or a blank between tags.
  for (const char* line : {
           "<NN></NN><CT></CT><BC></BC><CM>x</CM><ON></ON><ID></ID>",
           "<NN></NN><CT></CT><BC></BC><CM>3</CM><ON></ON><ID></ID>",
           "<NN></NN><CT></CT><BC></BC><CM>22</CM><ON></ON><ID></ID>",
           "<NN></NN><CT></CT><BC></BC><CM>2</CM><ON></ON>",
           "<NN></NN><BC></BC><CT></CT><CM>2</CM><ON></ON><ID></ID>",
           "<NN></NN> <CT></CT><BC></BC><CM>2</CM><ON></ON><ID></ID>",
       }) {
    TKyvAdminRec r;
    EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ParseAdminLineTags(line, conv, r); }),
              "Unknown admins list format")
        << line;
  }
}

TEST_F(KyvProtoLists, AccessList) {
  TKyvListBytesInput in(kAccessTags);
  const TKyvRightsArray a = ReadAccessListTags(in, conv);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_TRUE(a[0].Mark);
  EXPECT_EQ(a[0].Country, u"IT");
  EXPECT_EQ(a[0].CityCityPart, u"Roma");
  EXPECT_EQ(a[0].BandChannel, u"PC Only");
  EXPECT_EQ(a[0].CallsignOpname, u"I0AAA");
  EXPECT_EQ(a[0].EMailClientID, "a@b.it");
  EXPECT_EQ(a[0].ClientType, clt_CROSSLINK);
  EXPECT_FALSE(a[1].Mark);
  EXPECT_EQ(a[1].EMailClientID, "501");

  TKyvListBytesInput in2(kAccessTlv);
  const TKyvRightsArray b = ReadAccessListTlv(in2, conv);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_TRUE(b[0].Mark);
  EXPECT_EQ(b[0].EMailClientID, "x@y.z");
  EXPECT_EQ(b[0].CallsignOpname, u"\u00d8ystein");
  EXPECT_EQ(b[0].BandChannel, u"6m");
  EXPECT_EQ(b[0].Country, u"NO");
  EXPECT_EQ(b[0].CityCityPart, u"Oslo");
  EXPECT_EQ(b[0].ClientType, clt_CROSSLINK);
  EXPECT_FALSE(b[1].Mark);
  EXPECT_EQ(b[1].CallsignOpname, u"\u00d8");

  // AI must be 0 or 1, so 2 and empty are refused. A line without ON is refused too.
  for (const char* line : {"<AI>2</AI><NN></NN><CT></CT><BC></BC><ON></ON><ID></ID>",
                           "<AI></AI><NN></NN><CT></CT><BC></BC><ON></ON><ID></ID>",
                           "<AI>0</AI><NN></NN><CT></CT><BC></BC><ID></ID>"}) {
    TKyvRightRec r;
    EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ParseAccessLineTags(line, conv, r); }),
              "Unknown access list format")
        << line;
  }
}

TEST_F(KyvProtoLists, AccessModes) {
  TKyvListBytesInput in(kAccessModes);
  // Access modes are signed decimal numbers. The range shown ends at 2147483647, so 2147483648 is
  // refused, and so is "1.5".
  EXPECT_EQ(ReadAccessModes(in), (TKyvModesArray{1, -5, 2147483647, 7}));
  for (const char* line : {"x", "", "2147483648", "1.5"}) {
    TKyvListBytesInput bad(std::string("1\r\n") + line + "\r\n");
    EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { ReadAccessModes(bad); }), "invalid access mode(s)")
        << line;
  }
}

TEST_F(KyvProtoLists, NoticesAndNetworks) {
  TKyvListBytesInput n8(kNotices8);
  // The flag picks the decoding: false uses the server charset, true uses UTF-8. An empty notice
  // line stays as an empty entry.
  EXPECT_EQ(ReadNotices(n8, conv, false), (TKyvNoticesArray{u"Gr\u00fc\u00dfe", u"", u"line 3"}));
  TKyvListBytesInput nU(kNoticesUtf8);
  EXPECT_EQ(ReadNotices(nU, conv, true),
            (TKyvNoticesArray{u"\u041f\u0440\u0438\u0432\u0435\u0442", u"x"}));

  TKyvListBytesInput w8(kNetworks8);
  // Without bit 0x08 the network names are decoded in the server charset; with it, as UTF-8.
  const TKyvNetworksArray a = ReadNetworks(w8, conv, 0x17);  // no bit 8
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].NetworkName, u"Net1");
  EXPECT_EQ(a[1].NetworkName, u"R\u00e9seau");
  TKyvListBytesInput wU(kNetworksUtf8);
  const TKyvNetworksArray b = ReadNetworks(wU, conv, 0x08);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].NetworkName, u"\u0421\u0435\u0442\u044c");

  // A network count of zero is refused as an empty network list.
  TKyvListBytesInput empty("0\r\n");
  EXPECT_EQ(KyvRaisedText<EKyvErrorInvalidServerResponse>([&] { ReadNetworks(empty, conv, 0); }),
            "Invalid server response: networks: \"empty network list\"");
}

TEST_F(KyvProtoLists, ListOfSomethingSkipsItsLines) {
  // ListOfSomething reads the count and skips that many lines, so only "rest" (4 bytes) remains.
  // Its second argument appears in the error message.
  TKyvListBytesInput in("2\r\na\r\nb\r\nrest");
  ListOfSomething(in, 12);
  EXPECT_EQ(in.Remaining(), 4u);
  for (const char* count : {"-1", "x"}) {
    TKyvListBytesInput bad(std::string(count) + "\r\n");
    EXPECT_EQ(KyvRaisedText<EKyvErrorInvalidServerResponse>([&] { ListOfSomething(bad, 200); }),
              "Invalid server response: list of somethings: 200");
  }
}

TEST(KyvListBytesInput, LinesAsTheConnectionReadsThem) {
  // ReadListLine splits at LF and drops one trailing CR, so "\r\r" gives "\r". A 3000-byte line
  // comes back cut to KyvListLineMax, and the next read gives "last". A final line without a
  // terminator is still returned. A read after the end raises peer disconnected.
  TKyvListBytesInput in("a\r\nb\n\r\r\n" + std::string(3000, 'x') + "\r\nlast");
  EXPECT_EQ(in.ReadListLine(), "a");
  EXPECT_EQ(in.ReadListLine(), "b");
  EXPECT_EQ(in.ReadListLine(), "\r");  // one trailing CR is removed
  EXPECT_EQ(in.ReadListLine(), std::string(KyvListLineMax, 'x'));
  EXPECT_EQ(in.ReadListLine(), "last");
  EXPECT_THROW(in.ReadListLine(), EKyvErrorPeerDisconnected);
}

// Every prefix of every line of the golden lists, and pseudo-random lines, go
// through each line parser: a line either parses or raises the protocol
// error; nothing reads outside the line (the sanitizer builds watch that).
TEST_F(KyvProtoLists, TruncatedAndGarbageLinesRaiseOnlyTheProtocolError) {
  // Each golden payload is split at LF, dropping the CR before it.
  std::vector<std::string> lines;
  for (const std::string* payload :
       {&kClientsTags, &kClientsTlv, &kDeltaChanges, &kBansTags, &kMutesTlv, &kAdminsTags,
        &kAdminsTlv, &kAccessTags, &kAccessTlv}) {
    size_t pos = 0;
    for (size_t lf; (lf = payload->find('\n', pos)) != std::string::npos; pos = lf + 1)
      lines.push_back(payload->substr(pos, lf - pos - 1));
  }
  uint32_t seed = 12345;
  // The alphabet holds protocol characters and two high bytes. sizeof - 1 leaves out the closing
  // NUL.
  const char alphabet[] = "0123456789ABCDEFabcdefXx<>/*+-=ISMNCTBOLD \x80\xff";
  for (int i = 0; i < 300; ++i) {
    std::string s;
    // The length, 0 to 23, is taken before the seed advances for the characters.
    const int len = static_cast<int>(seed % 24);
    for (int k = 0; k < len; ++k) {
      seed = seed * 1103515245u + 12345u;
      s += alphabet[(seed >> 16) % (sizeof(alphabet) - 1)];
    }
    seed = seed * 1103515245u + 12345u;
    lines.push_back(s);
  }
  const TKyvClientsArray base = DeltaBase(conv);
  int parsed = 0, refused = 0;
  for (const std::string& full : lines) {
    // Every prefix is tried, from the empty line to the full one.
    for (size_t n = 0; n <= full.size(); ++n) {
      const std::string line = full.substr(0, n);
      for (int kind = 0; kind < 9; ++kind) {
        try {
          TKyvClientRec c;
          TKyvBlockMuteRec b;
          TKyvAdminRec a;
          TKyvRightRec r;
          // Each attempt gets a fresh copy of the six-client list, so an earlier change cannot
          // affect a later one.
          TKyvClientsArray list = base;
          switch (kind) {
            case 0: ParseClientLineTags(line, conv, c); break;
            case 1: ParseClientLineTlv(line, 0, conv, c); break;
            case 2: ApplyClientChangeLine(line, conv, list); break;
            case 3: ParseBanMuteLineTags(line, conv, b); break;
            case 4: ParseBanMuteLineTlv(line, conv, b); break;
            case 5: ParseAdminLineTags(line, conv, a); break;
            case 6: ParseAdminLineTlv(line, conv, a); break;
            case 7: ParseAccessLineTags(line, conv, r); break;
            case 8: ParseAccessLineTlv(line, conv, r); break;
          }
          ++parsed;
        } catch (const EKyvErrorKyvProtocol&) {
          ++refused;
        } catch (const std::exception& e) {
          ADD_FAILURE() << "kind " << kind << " line \"" << line << "\": " << e.what();
        }
      }
    }
  }
  // Both counts must be non-zero, so the inputs exercise both outcomes.
  EXPECT_GT(parsed, 0);
  EXPECT_GT(refused, 0);
}
