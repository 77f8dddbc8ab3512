// The client's log texts and list helpers.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tzq_kyv_cli_types.h"
#include "tests/engine/setup_test_util.h"
#include "tests/support/kyv_test_raises.h"

// The mode word comes first, then the address. The IP follows in brackets only when it is not
// empty and differs from the address; "HOST.net" next to "Host.Net" counts as the same. An IPv6
// address is bracketed so that the port colon stays readable.
TEST(CliTypesTexts, ProtocolInitiated) {
  const struct {
    TKyvBackupMode Kind;
    const char16_t* Address;
    const char16_t* IP;
    const char* Expected;
  } cases[] = {
      {bm_MAIN, u"kyv.example.net", u"192.0.2.7",
       "KYV protocol is initiated: MAIN SERVER: kyv.example.net[192.0.2.7]:5200:Net"},
      {bm_BACKUP, u"Host.Net", u"HOST.net", "KYV protocol is initiated: BACKUP SERVER: Host.Net:5200:Net"},
      {bm_FORCED, u"h", u"", "KYV protocol is initiated: FORCED SERVER: h:5200:Net"},
      {bm_MAIN, u"2001:db8::1", u"", "KYV protocol is initiated: MAIN SERVER: [2001:db8::1]:5200:Net"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(U8(ProtocolInitiatedText(c.Kind, c.Address, c.IP, u"Net", 5200)), c.Expected);
}

// The low two flag bits pick the list format: 1 gives NOLIST, 2 COUNT, 3 DIFF, 0 no entry at all.
// 0x04 adds SoundAck, 0x08 UTF8 and 0x80 SpeakerInfo. 0x20 on its own prints nothing. The ID goes
// last and is converted, so its non-ASCII byte comes out as two UTF-8 bytes.
TEST(CliTypesTexts, ProtocolExtensions) {
  const struct {
    uint32_t Flags;
    std::string ID;
    const char* Expected;
  } cases[] = {
      {0, "", "KYV protocol extensions: "},
      {0x05, "", "KYV protocol extensions: ListFormat=NOLIST; SoundAck"},
      {0x20, "", "KYV protocol extensions: "},
      {0x03, "", "KYV protocol extensions: ListFormat=DIFF"},
      {0xFF, "a\xE9",
       "KYV protocol extensions: ListFormat=DIFF; SoundAck; UTF8; ShortFrames; CompressList; "
       "SpeakerInfo; ID=a\xC3\xA9"},
      {0x02 | 0x08 | 0x80, "", "KYV protocol extensions: ListFormat=COUNT; UTF8; SpeakerInfo"},
      {0, "42", "KYV protocol extensions: ID=42"},
  };
  // Streaming the flags makes a failure name its case.
  for (const auto& c : cases)
    EXPECT_EQ(U8(ProtocolExtensionsText(c.Flags, c.ID)), c.Expected) << c.Flags;
}

// A reason follows only for an offline server. An unknown server type prints "?" instead of
// raising.
TEST(CliTypesTexts, AccessAndCheckServer) {
  EXPECT_EQ(U8(AccessInformationText(u"ok")), "Access information: ok");
  EXPECT_EQ(U8(CheckServerText(kcst_MAIN, u"m.net", 5200, true, u"OK")),
            "Checking KYV server: MAIN: m.net:5200 is ONLINE");
  EXPECT_EQ(U8(CheckServerText(kcst_BACKUP, u"::1", 7, false, u"refused")),
            "Checking KYV server: BACKUP: [::1]:7 is OFFLINE: refused");
  EXPECT_EQ(U8(CheckServerText(static_cast<TKyvCheckedServerType>(9), u"x", 1, false, u"")),
            "Checking KYV server: ?: x:1 is OFFLINE: ");
}

TEST(CliTypesTexts, ClientLine) {
  // The builder already holds text, and ClientLineText must replace it, not append to it.
  TStringBldU b;
  StringBldUAddStr(b, u"left over from before");
  TKyvClientRec c;
  c.Status = vs_NotAvailable;
  ClientLineText(b, c, u';');
  // NA followed by seven separators: eight fields, all but the status empty for a record with no
  // data.
  EXPECT_EQ(U8(StringBldUToStr(b)), "Client: NA;;;;;;;");

  c.Status = vs_Absent;
  c.Muted = true;
  c.cr_ListenOnly = true;
  c.BandChannel = u"145.500";
  c.Description = u"d";
  c.CallsignOpname = u"AB1CD, John";
  c.CityCityPart = u"Town";
  c.Country = u"Xy";
  // The separator is written as given and not escaped, so a ',' inside "AB1CD, John" becomes
  // ambiguous with ',' as the separator.
  ClientLineText(b, c, u'|');
  EXPECT_EQ(U8(StringBldUToStr(b)), "Client: AB|M|LO|145.500|d|AB1CD, John|Town|Xy");
  c.Status = vs_Available;
  c.Muted = false;
  ClientLineText(b, c, u',');
  EXPECT_EQ(U8(StringBldUToStr(b)), "Client: AV,,LO,145.500,d,AB1CD, John,Town,Xy");
}

namespace {

// The ID in both forms and the callsign all come from one ASCII string, so copies and moves can be
// traced by that string.
TKyvClientRec Client(const char* aID) {
  TKyvClientRec c;
  c.cr_ClientID = aID;
  c.cr_ClientIDU = FromU8(aID);
  c.CallsignOpname = u"call " + c.cr_ClientIDU;
  return c;
}

// The IDs are one letter each, so the concatenation spells the array's order.
std::string IDs(const TKyvClientsArray& aArray) {
  std::string r;
  for (const TKyvClientRec& c : aArray) r += c.cr_ClientID;
  return r;
}

TKyvClientsArray Five() {
  return {Client("a"), Client("b"), Client("c"), Client("d"), Client("e")};
}

}  // namespace

// Each case runs on a fresh five-item list. An index must point at an existing item even when the
// count is 0, so {5,0} and an empty list raise. Index + Count must not pass the end: {4,3} raises.
// A count of INT32_MAX, where Index + Count would overflow int32, must still be refused.
TEST(CliTypesArrays, Delete) {
  const struct {
    int32_t Index, Count;
    const char* Result;  // nullptr: raises
    const char* Message;
  } cases[] = {
      {0, 5, "", nullptr},
      {4, 1, "abcd", nullptr},
      {1, 2, "ade", nullptr},
      {2, 0, "abcde", nullptr},
      {4, 3, nullptr, "Invalid delete count"},
      {0, 6, nullptr, "Invalid delete count"},
      {1, -1, nullptr, "Invalid delete count"},
      {2, INT32_MAX, nullptr, "Invalid delete count"},
      {5, 0, nullptr, "Invalid index"},
      {-1, 1, nullptr, "Invalid index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.Index) + "," + std::to_string(c.Count));
    TKyvClientsArray a = Five();
    if (c.Result != nullptr) {
      DeleteClientsFromArray(a, c.Index, c.Count);
      EXPECT_EQ(IDs(a), c.Result);
    } else {
      // A refused delete must leave every item in place.
      EXPECT_EQ(KyvRaisedText([&] { DeleteClientsFromArray(a, c.Index, c.Count); }), c.Message);
      EXPECT_EQ(IDs(a), "abcde");  // unchanged
    }
  }
  TKyvClientsArray empty;
  EXPECT_EQ(KyvRaisedText([&] { DeleteClientsFromArray(empty, 0, 0); }), "Invalid index");
}

// Insert accepts index == size, which appends, including 0 on an empty array. Anything beyond the
// end or below 0 raises and leaves the array as it was.
TEST(CliTypesArrays, InsertCopyFind) {
  TKyvClientsArray a = Five();
  InsertClientIntoArray(a, Client("x"), 5);
  EXPECT_EQ(IDs(a), "abcdex");
  InsertClientIntoArray(a, Client("y"), 0);
  EXPECT_EQ(IDs(a), "yabcdex");
  InsertClientIntoArray(a, Client("z"), 3);
  EXPECT_EQ(IDs(a), "yabzcdex");
  EXPECT_EQ(U8(a[3].CallsignOpname), "call z");
  EXPECT_EQ(KyvRaisedText([&] { InsertClientIntoArray(a, Client("q"), 9); }), "Invalid index");
  EXPECT_EQ(KyvRaisedText([&] { InsertClientIntoArray(a, Client("q"), -1); }), "Invalid index");
  EXPECT_EQ(IDs(a), "yabzcdex");
  TKyvClientsArray e;
  InsertClientIntoArray(e, Client("o"), 0);
  EXPECT_EQ(IDs(e), "o");

  TKyvClientRec src = Client("s");
  src.Country = u"C";
  src.CityCityPart = u"T";
  src.BandChannel = u"B";
  src.Description = u"D";
  src.Status = vs_Absent;
  src.Muted = true;
  src.cr_ListenOnly = true;
  src.ClientType = clt_PC;
  src.cr_Unicode = true;
  TKyvClientRec dst;
  // The copy carries every string, flag, status and client type. FinalizeClientRec then empties
  // all the string fields.
  CopyClientRec(dst, src);
  EXPECT_EQ(dst.cr_ClientID, "s");
  EXPECT_EQ(U8(dst.cr_ClientIDU + dst.CallsignOpname + dst.Country + dst.CityCityPart +
               dst.BandChannel + dst.Description),
            "scall sCTBD");
  EXPECT_EQ(dst.Status, vs_Absent);
  EXPECT_TRUE(dst.Muted && dst.cr_ListenOnly && dst.cr_Unicode);
  EXPECT_EQ(dst.ClientType, clt_PC);
  FinalizeClientRec(dst);
  EXPECT_EQ(dst.cr_ClientID, "");
  EXPECT_EQ(U8(dst.cr_ClientIDU + dst.CallsignOpname + dst.Country + dst.CityCityPart +
               dst.BandChannel + dst.Description),
            "");

  // Matching folds only ASCII case and returns the first hit. "Beta" finds index 1, not "BETA" at
  // 2, and "ünï" misses "Ünï".
  const TKyvNetworksArray nets = {{u"Alpha"}, {u"beta"}, {u"BETA"}, {u"Ünï"}};
  EXPECT_EQ(FindNetworkIndex(nets, u"ALPHA"), 0);
  EXPECT_EQ(FindNetworkIndex(nets, u"Beta"), 1);
  EXPECT_EQ(FindNetworkIndex(nets, u"Ünï"), 3);
  EXPECT_EQ(FindNetworkIndex(nets, u"ünï"), -1);  // only ASCII letters fold
  EXPECT_EQ(FindNetworkIndex(nets, u"gamma"), -1);
  EXPECT_EQ(FindNetworkIndex({}, u"a"), -1);
}

TEST(CliTypesLevel, PcmBlockLevel) {
  std::vector<int16_t> b(320, 0);
  EXPECT_EQ(PcmBlockLevel(b.data(), 320), 0);
  EXPECT_EQ(PcmBlockLevel(b.data(), 0), 0);
  // A null buffer or a count of zero or less gives 0 without reading anything.
  EXPECT_EQ(PcmBlockLevel(nullptr, -3), 0);
  b.assign(320, 1000);
  // The level is twice the RMS: a constant 1000 gives 2000.
  EXPECT_EQ(PcmBlockLevel(b.data(), 320), 2000);
  b.assign(320, -1000);
  EXPECT_EQ(PcmBlockLevel(b.data(), 320), 2000);
  b.assign(320, 32767);
  EXPECT_EQ(PcmBlockLevel(b.data(), 320), 32767);
  b.assign(320, -32768);
  // -32768 would give 65536 and is clipped to 32767, the same as 32767 itself, which would give
  // 65534.
  EXPECT_EQ(PcmBlockLevel(b.data(), 320), 32767);
  // 2 x sqrt(1/4) = 1.0; 2 x sqrt(0.5625) = 1.5 rounds to 2, 2 x sqrt(1.5625) = 2.5 to 2.
  const int16_t one[4] = {1, 0, 0, 0};
  EXPECT_EQ(PcmBlockLevel(one, 4), 1);
  const int16_t threeQ[16] = {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(PcmBlockLevel(threeQ, 16), 2);  // 2 x sqrt(9/16) = 1.5
  const int16_t fiveQ[16] = {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(PcmBlockLevel(fiveQ, 16), 2);  // 2 x sqrt(25/16) = 2.5
}

// A leading byte-order mark is skipped. Lines are trimmed of spaces, tabs and control bytes, so
// "\t12\x01" gives "12". Lines starting with '#' or ';' and blank lines are dropped, and "1234" is
// kept once.
TEST(CliTypesIdList, LoadIdListFile) {
  TempDir dir;
  const std::string name = dir.Write(
      "ids.txt",
      "\xEF\xBB\xBF"
      "1234\r\n# comment\n; other comment\n\n   \n  1234  \nabcde\n\t12\x01\n");
  TKyvSortedAnsiStringList list;
  LoadIdListFile(FromU8(name), list);
  ASSERT_EQ(list.Count(), 3);
  std::vector<std::string> keys;
  for (int i = 0; i < list.Count(); ++i) {
    keys.push_back(list.Item(i).f_String);
    EXPECT_EQ(list.Item(i).f_Object, nullptr);
  }
  int at;
  // Keys are stored padded with NUL bytes to at least four bytes, so lookups must pad too.
  // "abcde", already longer, stays as it is.
  EXPECT_TRUE(list.Find(PadAnsiTo4("1234"), at));
  EXPECT_TRUE(list.Find(PadAnsiTo4("abcde"), at));
  EXPECT_TRUE(list.Find(PadAnsiTo4("12"), at));
  EXPECT_EQ(list.Item(at).f_String, std::string("12\0\0", 4));

  // A second file adds to the list; ids already present are not added twice.
  LoadIdListFile(FromU8(dir.Write("more.txt", "abcde\nzz\n")), list);
  // Only "zz" is new, so the count goes from 3 to 4.
  EXPECT_EQ(list.Count(), 4);

  // Not opened: a missing file, a directory in its place, a path under a file.
  LoadIdListFile(FromU8(dir.Path() + "/none.txt"), list);
  LoadIdListFile(FromU8(dir.Path()), list);
  LoadIdListFile(FromU8(name + "/x"), list);
  // A path that cannot be opened adds nothing and raises nothing.
  EXPECT_EQ(list.Count(), 4);

  // The byte-order mark counts only at the very start of the file.
  TKyvSortedAnsiStringList l2;
  LoadIdListFile(FromU8(dir.Write("bom2.txt", "a\n\xEF\xBB\xBF" "b\n")), l2);
  EXPECT_EQ(l2.Count(), 2);
  // A mark in mid-file stays part of its line, so that key is not "b".
  EXPECT_FALSE(l2.Find(PadAnsiTo4("b"), at));
}
