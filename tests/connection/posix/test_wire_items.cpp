// Tag and length-prefixed items, text limits, sound layouts, the login record
// and the login line (checked against an oracle written in Python).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_logininfo.h"
#include "common/tzq_kyv_types.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_charset.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// ---- Tag items.

TEST(WireTag, MakeTag) {
  // An empty value still yields both tags, while an empty name yields nothing at all; the value is
  // copied verbatim.
  EXPECT_EQ(MakeTag("SV", "2012000"), "<SV>2012000</SV>");
  EXPECT_EQ(MakeTag("SV", ""), "<SV></SV>");
  EXPECT_EQ(MakeTag("", "x"), "");
  EXPECT_EQ(MakeTag("M", "a<b>c"), "<M>a<b>c</M>");  // no escaping
  EXPECT_EQ(MakeTagChar("CL", '2'), "<CL>2</CL>");
  EXPECT_EQ(MakeTagChar("", '2'), "");
}

// ExtractTag needs both the opening and the closing tag, matches the name exactly and
// case-sensitively, and takes the first occurrence.
TEST(WireTag, ExtractTag) {
  struct Case {
    const char* Name;
    const char* Line;
    bool Found;
    const char* Value;
  };
  const Case cases[] = {
      {"SV", "<SV></SV>", true, ""},
      {"SV", "xx<SV>2014004</SV><AL>1</AL>", true, "2014004"},
      {"SV", "<SV>1</SV><SV>2</SV>", true, "1"},
      {"SV", "<SV>2014004", false, ""},
      {"SV", "</SV><SV>", false, ""},
      {"SV", "<SVX>5</SVX>", false, ""},
      {"sv", "<SV>5</SV>", false, ""},
      {"", "<>5</>", false, ""},
      {"SV", "", false, ""},
  };
  for (const Case& c : cases) {
    // The sentinel shows that a failed lookup never writes the output value.
    std::string v = "untouched";
    EXPECT_EQ(ExtractTag(c.Name, c.Line, v), c.Found) << c.Name << " in " << c.Line;
    EXPECT_EQ(v, c.Found ? c.Value : "untouched") << c.Line;
  }
}

TEST(WireTag, FormatQuotedValue) {
  // The byte 0xE9 comes back as U+00E9, so each byte of the value becomes one character inside the
  // quotes.
  EXPECT_EQ(FormatQuotedValue(u"Invalid server version", "2.\xE9"),
            u"Invalid server version: \"2.\u00E9\"");
}

// ---- Length-prefixed items.

TEST(WireHexLength, PrefixAndRoundTrip) {
  struct Case {
    size_t Length;
    const char* Prefix;
  };
  // Up to 127 the prefix is two hex digits; above that a byte 0x80+n is followed by n length
  // bytes, e.g. 256 gives 82 then 0100, six digits in all.
  const Case cases[] = {{0, "00"},         {1, "01"},         {127, "7F"},
                        {128, "8180"},     {255, "81FF"},     {256, "820100"},
                        {65535, "82FFFF"}, {65536, "83010000"}, {16777216, "8401000000"}};
  for (const Case& c : cases) {
    const std::string data(c.Length, 'x');
    const std::string item = MakeHexLenPrefixed(data);
    const size_t plen = std::strlen(c.Prefix);
    ASSERT_EQ(item.size(), plen + c.Length) << c.Length;
    EXPECT_EQ(item.substr(0, plen), c.Prefix) << c.Length;
    const char* cur = item.data();
    uint32_t len = 0;
    // On success the cursor moves past the prefix only, not past the data.
    ASSERT_TRUE(ParseHexLength(cur, item.data() + item.size(), len)) << c.Length;
    EXPECT_EQ(len, c.Length);
    EXPECT_EQ(cur, item.data() + plen);
  }
}

TEST(WireHexLength, LenTags) {
  EXPECT_EQ(MakeLenTag('1', ""), "");
  EXPECT_EQ(MakeLenTag('1', "pw"), "102pw");
  EXPECT_EQ(MakeUtf8LenTag('5', u""), "");
  EXPECT_EQ(MakeUtf8LenTag('5', u"\u00DC"), "502\xC3\x9C");
}

TEST(WireHexLength, Parse) {
  struct Case {
    const char* Name;
    std::string Input;
    bool Ok;
    uint32_t Length;
    size_t Consumed;
  };
  // A lone 80 reads as 128. Count bytes above 84 are rejected, and so is any length whose data
  // does not fit before the end.
  const Case cases[] = {
      {"zero", "00", true, 0, 2},
      {"7f lower case", "7f" + std::string(127, 'a'), true, 127, 2},
      {"80 is 128", "80" + std::string(128, 'a'), true, 128, 2},
      {"81 80", "8180" + std::string(128, 'a'), true, 128, 4},
      {"82 01 00", "820100" + std::string(256, 'a'), true, 256, 6},
      {"lower-case length bytes", "81ff" + std::string(255, 'a'), true, 255, 4},
      {"bad digit", "8G", false, 0, 0},
      {"bad length digit", "81G0", false, 0, 0},
      {"one digit only", "7", false, 0, 0},
      {"nothing", "", false, 0, 0},
      {"count byte 85", "850000000001" "a", false, 0, 0},
      {"count byte FF", "FF" + std::string(300, '0'), false, 0, 0},
      {"length bytes cut short", "8301", false, 0, 0},
      {"length past the end", "05abcd", false, 0, 0},
      {"128 with one byte short", "80" + std::string(127, 'a'), false, 0, 0},
      {"huge length, little data", "84FFFFFFFF" "abc", false, 0, 0},
  };
  for (const Case& c : cases) {
    const char* begin = c.Input.data();
    const char* cur = begin;
    // The sentinel length, together with Consumed 0 on failure, shows that a failed parse leaves
    // both the cursor and the length as they were.
    uint32_t len = 12345;
    EXPECT_EQ(ParseHexLength(cur, begin + c.Input.size(), len), c.Ok) << c.Name;
    EXPECT_EQ(static_cast<size_t>(cur - begin), c.Consumed) << c.Name;
    EXPECT_EQ(len, c.Ok ? c.Length : 12345u) << c.Name;
  }
}

TEST(WireHexLength, HexToIntAnsi) {
  uint32_t v = 0;
  // Leading zeros beyond eight digits and lower-case digits are accepted. A bad digit returns
  // false and keeps v, but a value wider than 32 bits throws EIntOverflow instead.
  EXPECT_TRUE(HexToIntAnsi("FFFFFFFF", 8, v));
  EXPECT_EQ(v, 0xFFFFFFFFu);
  EXPECT_TRUE(HexToIntAnsi("0000000001a", 11, v));
  EXPECT_EQ(v, 0x1Au);
  v = 7;
  EXPECT_FALSE(HexToIntAnsi("1g", 2, v));
  EXPECT_EQ(v, 7u);
  EXPECT_EQ(KyvRaised<EIntOverflow>([&] { HexToIntAnsi("100000000", 9, v); }), u"Integer overflow");
}

// ---- Text limits.

TEST(WireTextLimits, UnicodeToAnsiLimitedCutsWholeCharacters) {
  // The limit of 22 is in output bytes, and the cut never splits a character of the target
  // charset.
  TAnsiUnicodeConverter cp1251, utf8;
  cp1251.SetCharsetName(u"CP1251");
  utf8.SetCharsetName(u"UTF-8");
  // 23 one-byte characters lose the last one.
  EXPECT_EQ(UnicodeToAnsiLimited(cp1251, 22, u"\u0416bcdefghijklmnopqrstuvw"),
            "\xC6" "bcdefghijklmnopqrstuv");
  // 'a' and eleven two-byte letters are 23 bytes: only 21 fit whole.
  EXPECT_EQ(UnicodeToAnsiLimited(utf8, 22, u"a" + std::u16string(11, u'\u0416')),
            UnicodeToUtf8(u"a" + std::u16string(10, u'\u0416')));
  // Six four-byte characters (surrogate pairs): five fit, no half pair.
  std::u16string faces;
  // Each U+1F600 is two UTF-16 units and four UTF-8 bytes, so substr(0, 10) is five faces, 20
  // bytes, the most that fit in 22.
  for (int i = 0; i < 6; ++i) faces += u"\U0001F600";
  const std::string cut = UnicodeToAnsiLimited(utf8, 22, faces);
  EXPECT_EQ(cut, UnicodeToUtf8(faces.substr(0, 10)));
  EXPECT_EQ(UnicodeToAnsiLimited(utf8, 22, u"short"), "short");
  EXPECT_EQ(UnicodeToAnsiLimited(utf8, 0, u"x"), "");
}

TEST(WireTextLimits, TrimTruncate) {
  // The text is trimmed, cut to the count in UTF-16 units, then trimmed again: " ab cd" at 3
  // becomes "ab " and ends as "ab".
  EXPECT_EQ(TrimTruncate(u"  abc  ", 2), u"ab");
  EXPECT_EQ(TrimTruncate(u" ab cd", 3), u"ab");
  EXPECT_EQ(TrimTruncate(u"abc", 10), u"abc");
  // A limit of 3 falls inside the surrogate pair, so the whole pair is dropped.
  EXPECT_EQ(TrimTruncate(u"ab\U0001F600", 3), u"ab");  // the pair goes whole
  EXPECT_EQ(TrimTruncate(u"ab\U0001F600", 4), u"ab\U0001F600");
}

// ---- Sound layouts.

TEST(WireSoundLayout, OffsetsAreTheWireOffsets) {
  // The layout is Cmd (3 bytes), CR LF (2 bytes), then five GSM frames. The frames are 65 bytes
  // each, since frame 1 starts at 5 + 65, so the last byte of frame 4 is 5 + 5*65 - 1 = 329.
  EXPECT_EQ(offsetof(TKyvProtoSoundData, CRLF_OR_SI), 0u);
  EXPECT_EQ(offsetof(TKyvProtoSoundData, GSMFrame), 2u);
  EXPECT_EQ(offsetof(TKyvProtoRxSoundData, RxData), 0u);
  EXPECT_EQ(offsetof(TKyvProtoClientTxSoundData, Cmd), 0u);
  EXPECT_EQ(offsetof(TKyvProtoClientTxSoundData, TxData), 3u);
  TKyvProtoClientTxSoundData tx;
  std::memcpy(tx.Cmd, "TX1", 3);
  tx.TxData.CRLF_OR_SI[0] = 0x0D;
  tx.TxData.CRLF_OR_SI[1] = 0x0A;
  // Each frame is filled with its own byte, 0xA0 plus its index, so every boundary is visible in
  // the raw bytes.
  for (int b = 0; b < 5; ++b) tx.TxData.GSMFrame[b].fill(static_cast<uint8_t>(0xA0 + b));
  const auto* bytes = reinterpret_cast<const uint8_t*>(&tx);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 5), "TX1\r\n");
  EXPECT_EQ(bytes[5], 0xA0);
  EXPECT_EQ(bytes[5 + 64], 0xA0);
  EXPECT_EQ(bytes[5 + 65], 0xA1);
  EXPECT_EQ(bytes[329], 0xA4);
}

// ---- The login record.

TKyvAccount SampleAccount() {
  TKyvAccount a;
  // The padding spaces check that the joined text trims the callsign.
  a.acc_Callsign = u" RA3XYZ ";
  a.OperatorName = u"\u0418\u0432\u0430\u043D";
  a.EMailAddress = u"ivan@example.org";
  a.City = u"\u041C\u043E\u0441\u043A\u0432\u0430";
  a.CityPart = u"\u0421\u0435\u0432\u0435\u0440";
  a.Country = u"\u0420\u043E\u0441\u0441\u0438\u044F";
  a.PasswordStatic = u"static";
  a.PasswordDynamic = u"dynamic";
  a.Description = u"desc";
  a.BandChannel = u"145.500 FM";
  a.CharsetName = u"CP1251";
  a.ClientType = clt_GATEWAY;
  a.acc_InvalidStaticPasswordScript = u"script";
  return a;
}

TEST(WireLoginInfo, JoinedTextsAndProperties) {
  TKyvAccount a = SampleAccount();
  TKyvLoginInfo li(a);
  // The callsign and operator are joined by ", ", and the city and its part by " - ". When one
  // side is empty, the separator is left out.
  EXPECT_EQ(li.li_CallsignOpname(), u"RA3XYZ, \u0418\u0432\u0430\u043D");
  EXPECT_EQ(li.CityCityPart(), u"\u041C\u043E\u0441\u043A\u0432\u0430 - \u0421\u0435\u0432\u0435\u0440");
  EXPECT_EQ(li.BandChannel(), u"145.500 FM");
  EXPECT_EQ(li.PasswordStatic(), u"static");
  EXPECT_EQ(li.CharsetName(), u"CP1251");
  EXPECT_TRUE(li.PasswordToConnect.empty());
  EXPECT_EQ(li.li_ServerPortDymamicPasswordFor, 0);

  a.OperatorName.clear();
  a.City.clear();
  a.ClientType = clt_CROSSLINK;
  TKyvLoginInfo one(a);
  EXPECT_EQ(one.li_CallsignOpname(), u"RA3XYZ");
  EXPECT_EQ(one.CityCityPart(), u"\u0421\u0435\u0432\u0435\u0440");
  // Crosslink and PC clients get fixed band texts in place of the account's; only the gateway
  // keeps its own. An out-of-range type throws when BandChannel is read, not on construction.
  EXPECT_EQ(one.BandChannel(), u"Crosslink");
  a.ClientType = clt_PC;
  EXPECT_EQ(TKyvLoginInfo(a).BandChannel(), u"PC Only");
  a.ClientType = static_cast<TKyvClientType>(7);
  EXPECT_EQ(KyvRaised<EKyvError>([&] { TKyvLoginInfo(a).BandChannel(); }), u"Unknown Account.ClientType");
}

TEST(WireLoginInfo, DynamicPasswordOverridesAndCopy) {
  TKyvLoginInfo li(SampleAccount());
  // Until they are set, both dynamic passwords fall back to the account's PasswordDynamic.
  EXPECT_EQ(li.PassDynServ(), u"dynamic");
  EXPECT_EQ(li.PassDynEMail(), u"dynamic");
  li.SetPassDynServ(u"serv");
  li.SetPassDynEMail(u"mail");
  li.PasswordToConnect = u"serv";
  li.li_ServerAddressDynamicPasswordFor = u"host";
  li.li_ServerPortDymamicPasswordFor = 5000;
  EXPECT_EQ(li.PassDynServ(), u"serv");
  EXPECT_EQ(li.PassDynEMail(), u"mail");

  // The copy keeps the account but drops the overrides, the connect password and the server
  // address and port of the dynamic password.
  TKyvLoginInfo copy = TKyvLoginInfo::CreateAsCopy(li);
  EXPECT_EQ(copy.PassDynServ(), u"dynamic");
  EXPECT_EQ(copy.PassDynEMail(), u"dynamic");
  EXPECT_TRUE(copy.PasswordToConnect.empty());
  EXPECT_TRUE(copy.li_ServerAddressDynamicPasswordFor.empty());
  EXPECT_EQ(copy.li_ServerPortDymamicPasswordFor, 0);
  EXPECT_EQ(copy.li_CallsignOpname(), li.li_CallsignOpname());
}

TEST(WireLoginInfo, MainServerCheckIdentity) {
  TKyvLoginInfo li(SampleAccount());
  li.PasswordToConnect = u"secret";
  // Blanks every text field of the account, sets the charset to ASCII and the type to PC, and
  // clears the connect password.
  li.SetValuesForCheckingMainServer();
  const TKyvAccount& a = li.Account();
  for (const std::u16string* t :
       {&a.acc_Callsign, &a.OperatorName, &a.EMailAddress, &a.City, &a.CityPart, &a.Country,
        &a.PasswordStatic, &a.PasswordDynamic, &a.Description, &a.BandChannel,
        &a.acc_InvalidStaticPasswordScript}) {
    EXPECT_TRUE(t->empty());
  }
  EXPECT_EQ(a.CharsetName, u"ASCII");
  EXPECT_EQ(a.ClientType, clt_PC);
  EXPECT_TRUE(li.li_CallsignOpname().empty());
  EXPECT_TRUE(li.CityCityPart().empty());
  EXPECT_TRUE(li.PasswordToConnect.empty());
}

// ---- The login line against the Python oracle.

struct LoginCase {
  // Charset names the converter, and Version and Flags go straight to BuildLoginLine; Password
  // fills PasswordToConnect.
  const char* Name;
  const char* Charset;
  int32_t Version;
  TKyvAccount Account;
  std::u16string Password;
  std::u16string Network;
  int32_t Flags;
};

// Only a quote or a backslash gets a backslash; every other byte, UTF-8 included, passes through
// unchanged.
std::string JsonString(const std::u16string& aText) {
  std::string out = "\"";
  for (char c : UnicodeToUtf8(aText)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string CaseJson(const LoginCase& c) {
  const TKyvAccount& a = c.Account;
  // Any type other than crosslink or gateway is sent to the oracle as PC.
  const char* type = a.ClientType == clt_CROSSLINK ? "CROSSLINK" : a.ClientType == clt_GATEWAY ? "GATEWAY" : "PC";
  return std::string("{\"charset\":\"") + c.Charset + "\",\"version\":" + std::to_string(c.Version) +
         ",\"type\":\"" + type + "\",\"email\":" + JsonString(a.EMailAddress) +
         ",\"password\":" + JsonString(c.Password) + ",\"callsign\":" + JsonString(a.acc_Callsign) +
         ",\"opname\":" + JsonString(a.OperatorName) + ",\"city\":" + JsonString(a.City) +
         ",\"citypart\":" + JsonString(a.CityPart) + ",\"band\":" + JsonString(a.BandChannel) +
         ",\"description\":" + JsonString(a.Description) + ",\"country\":" + JsonString(a.Country) +
         ",\"network\":" + JsonString(c.Network) + ",\"flags\":" + std::to_string(c.Flags) + "}";
}

// Runs the oracle once for all cases (Python starts slowly); each line comes
// back as hex.
std::vector<std::string> OracleLines(const std::vector<LoginCase>& aCases) {
  // KYV_SOURCE_DIR must be defined at build time to point at the source tree.
  const std::string script = std::string(KYV_SOURCE_DIR) + "/tests/connection/login_golden.py";
  std::string json = "[";
  // json.size() > 1 once anything follows the bracket, so a comma precedes every case but the
  // first.
  for (const LoginCase& c : aCases) json += (json.size() > 1 ? "," : "") + CaseJson(c);
  json += "]";
  std::vector<std::string> lines;
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the Python process. The stdout made by dup2 stays open,
  // because dup2 does not copy that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return lines;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    // -I and -S keep the user's environment and site packages out; all cases go as one JSON
    // argument. Code 127 marks a failed exec.
    execlp("python3", "python3", "-I", "-S", script.c_str(), json.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The parent must close its write end, or read would never see end of file.
  close(fds[1]);
  std::string hex;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) hex.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A failed or killed oracle yields an empty list, which the size assertion in the test then
  // reports.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return lines;
  std::string bytes;
  // Pairs of hex digits become bytes, and each newline ends a line. A lone trailing digit is
  // skipped, and bytes after the last newline are dropped.
  for (size_t i = 0; i < hex.size(); ++i) {
    if (hex[i] == '\n') {
      lines.push_back(bytes);
      bytes.clear();
    } else if (i + 1 < hex.size()) {
      bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
      ++i;
    }
  }
  return lines;
}

// Four cases: a PC client with flags 0, a gateway with flags 141 and oversized texts, a crosslink
// on UTF-8 at version 2012000 with flags 8, and the same account with flag 16 only.
std::vector<LoginCase> LoginCases() {
  std::vector<LoginCase> v;
  TKyvAccount pc = SampleAccount();
  pc.ClientType = clt_PC;
  pc.Description = u"\u0422\u0435\u0441\u0442\u043E\u0432\u0430\u044F \u0441\u0442\u0430\u043D\u0446\u0438\u044F";
  v.push_back({"PC client without extensions", "CP1251", KyvClientVersion, pc,
               u"\u041F\u0430\u0440\u043E\u043B\u044C1", u"\u0421\u0435\u0442\u044C-1", 0});

  TKyvAccount gw = SampleAccount();
  // 23 bytes in cp1251: the band loses its last letter.
  gw.BandChannel = u" 145.500 \u041C\u0413\u0446 FM, \u041C\u043E\u0441\u043A\u0432\u0430\u044F ";
  // Longer than 50 bytes and 80 characters.
  gw.Description = u"\u0422\u0435\u0441\u0442\u043E\u0432\u044B\u0439 \u0448\u043B\u044E\u0437 "
                   u"\u043D\u0430 \u043A\u0440\u044B\u0448\u0435 \u0434\u043E\u043C\u0430 "
                   u"\u043D\u043E\u043C\u0435\u0440 \u0441\u0435\u043C\u044C \u043F\u043E "
                   u"\u0443\u043B\u0438\u0446\u0435 \u041B\u0435\u043D\u0438\u043D\u0430, "
                   u"\u0432\u0445\u043E\u0434 \u0441\u043E \u0434\u0432\u043E\u0440\u0430, "
                   u"\u0442\u0440\u0435\u0442\u0438\u0439 \u044D\u0442\u0430\u0436";
  v.push_back({"gateway with the default flags", "CP1251", KyvClientVersion, gw,
               u"\u041F\u0430\u0440\u043E\u043B\u044C1", u"  \u0421\u0435\u0442\u044C-1 ", 141});

  TKyvAccount cl = SampleAccount();
  cl.ClientType = clt_CROSSLINK;
  // Seventy letters that take two bytes each in UTF-8 give a callsign of 140 bytes.
  cl.acc_Callsign = std::u16string(70, u'\u0416');
  cl.OperatorName.clear();
  cl.Description.clear();
  cl.City.clear();
  cl.CityPart.clear();
  cl.Country = u"\u00DC";
  v.push_back({"crosslink, UTF-8 block only, empty network", "UTF-8", 2012000, cl, u"pw", u"", 8});
  v.push_back({"flag 16 alone", "UTF-8", KyvClientVersion, cl, u"pw", u"net", 16});
  return v;
}

TEST(WireLoginLine, MatchesTheOracle) {
  const std::vector<LoginCase> cases = LoginCases();
  const std::vector<std::string> golden = OracleLines(cases);
  // An empty list here means the oracle could not run or failed.
  ASSERT_EQ(golden.size(), cases.size()) << "the Python oracle failed";
  for (size_t i = 0; i < cases.size(); ++i) {
    const LoginCase& c = cases[i];
    // Each case gets its own converter because the charset differs from case to case.
    TAnsiUnicodeConverter conv;
    conv.SetCharsetName(AsciiToText(c.Charset));
    TKyvLoginInfo li(c.Account);
    li.PasswordToConnect = c.Password;
    const std::string line = BuildLoginLine(c.Version, li, c.Network, conv, c.Flags);
    EXPECT_EQ(line, golden[i]) << c.Name;
  }
}

TEST(WireLoginLine, ExtensionItems) {
  const std::vector<LoginCase> cases = LoginCases();
  TAnsiUnicodeConverter conv;
  conv.SetCharsetName(u"UTF-8");
  // cases[2] is the crosslink account, converted as UTF-8 here whatever its case names.
  TKyvLoginInfo li(cases[2].Account);
  std::string v;
  // With flags 0 the line carries neither a CEF nor a U8TF item, yet the NT item is present with
  // an empty value.
  const std::string none = BuildLoginLine(KyvClientVersion, li, u"", conv, 0);
  EXPECT_FALSE(ExtractTag("CEF", none, v));
  EXPECT_FALSE(ExtractTag("U8TF", none, v));
  EXPECT_TRUE(ExtractTag("NT", none, v));
  EXPECT_EQ(v, "");
  // Flag 16 alone yields CEF but no U8TF block; only flag 8 adds the block.
  const std::string f16 = BuildLoginLine(KyvClientVersion, li, u"", conv, 0x10);
  EXPECT_TRUE(ExtractTag("CEF", f16, v));
  EXPECT_EQ(v, "16");
  EXPECT_FALSE(ExtractTag("U8TF", f16, v));
  const std::string f8 = BuildLoginLine(KyvClientVersion, li, u"", conv, 8);
  EXPECT_TRUE(ExtractTag("CEF", f8, v));
  EXPECT_EQ(v, "8");
  ASSERT_TRUE(ExtractTag("U8TF", f8, v));
  // No network: the block ends with the country item, no '7' item.
  EXPECT_EQ(v.substr(v.size() - 5), "502\xC3\x9C");
  // The line opens with "CT:" and the version tag, so KyvClientVersion is 2014004 here, and it
  // ends with CR LF.
  EXPECT_EQ(none.substr(0, 30), "CT:<VX>2014004</VX><EA>ivan@ex");
  EXPECT_EQ(none.substr(none.size() - 2), "\r\n");
}

TEST(WireLoginLine, LogFormMasksThePassword) {
  for (const LoginCase& c : LoginCases()) {
    TAnsiUnicodeConverter conv;
    conv.SetCharsetName(AsciiToText(c.Charset));
    TKyvLoginInfo li(c.Account);
    li.PasswordToConnect = c.Password;
    // The log form must equal the line built with the mask as the password.
    const std::string masked = BuildLoginLineForLog(c.Version, li, c.Network, conv, c.Flags);
    // The same line as if the password were the mask itself.
    li.PasswordToConnect = KyvLoginPasswordMask;
    EXPECT_EQ(masked, BuildLoginLine(c.Version, li, c.Network, conv, c.Flags)) << c.Name;
    // The real password appears in neither its charset nor its UTF-8 form.
    EXPECT_EQ(masked.find(conv.UnicodeToAnsi(c.Password)), std::string::npos) << c.Name;
    EXPECT_EQ(masked.find(UnicodeToUtf8(c.Password)), std::string::npos) << c.Name;
  }
}

}  // namespace
