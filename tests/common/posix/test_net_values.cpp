/*
 * Runs, on POSIX, the shared helpers that turn configuration text into network settings: the word
 * and alias parsers, the constant name tables, port parsing and INI port reading, numeric clamps,
 * status texts, path resolution and the write-access probe. Each parser table seeds its output
 * variable with the value its failing rows expect, so a failed parse is also shown to leave that
 * variable untouched. Tests that need real files use the fixture below, which owns one temporary
 * directory per test and offers small lstat and fopen helpers.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/tzq_kyv_const.h"
#include "common/tzq_kyv_types.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::U;

}  // namespace

// Matching ignores case but does not trim: " PC" fails, and so does "GATEWAYS", which only adds a
// letter to a known word. Every failing row expects clt_GATEWAY, the value t is seeded with.
TEST(KyvNetValues, ClientTypeWordsAndAliases) {
  struct Case {
    std::u16string text;
    bool ok;
    TKyvClientType type;
  } cases[] = {
      {u"CROSSLINK", true, clt_CROSSLINK}, {u"cross", true, clt_CROSSLINK},
      {u"Cl", true, clt_CROSSLINK},        {u"c", true, clt_CROSSLINK},
      {u"GATEWAY", true, clt_GATEWAY},     {u"gate", true, clt_GATEWAY},
      {u"gw", true, clt_GATEWAY},          {u"G", true, clt_GATEWAY},
      {u"PC", true, clt_PC},               {u"pconly", true, clt_PC},
      {u"p", true, clt_PC},                {u" PC", false, clt_GATEWAY},
      {u"1", false, clt_GATEWAY},          {u"PC ONLY", false, clt_GATEWAY},
      {u"", false, clt_GATEWAY},           {u"GATEWAYS", false, clt_GATEWAY},
  };
  for (const auto& c : cases) {
    TKyvClientType t = clt_GATEWAY;
    EXPECT_EQ(ParseClientType(c.text, t), c.ok) << Utf16ToUtf8Simple(c.text);
    EXPECT_EQ(t, c.type) << Utf16ToUtf8Simple(c.text);
  }
}

// A lone "s" resolves to SYSTEM, not to either SOCKS type, and "SOCKS" without a version fails.
// "HTTPS" is refused even though "Http" is accepted. Failing rows expect KYV_PROXY_TYPE_HTTP
// because that is the seed.
TEST(KyvNetValues, ProxyTypeWordsAndAliases) {
  struct Case {
    std::u16string text;
    bool ok;
    TKyvProxyType type;
  } cases[] = {
      {u"socks5", true, KYV_PROXY_TYPE_SOCKS5}, {u"S5", true, KYV_PROXY_TYPE_SOCKS5},
      {u"SOCKS4", true, KYV_PROXY_TYPE_SOCKS4}, {u"s4", true, KYV_PROXY_TYPE_SOCKS4},
      {u"n", true, KYV_PROXY_TYPE_NONE},        {u"No", true, KYV_PROXY_TYPE_NONE},
      {u"NOT", true, KYV_PROXY_TYPE_NONE},      {u"non", true, KYV_PROXY_TYPE_NONE},
      {u"NONE", true, KYV_PROXY_TYPE_NONE},     {u"s", true, KYV_PROXY_TYPE_SYSTEM},
      {u"SY", true, KYV_PROXY_TYPE_SYSTEM},     {u"sys", true, KYV_PROXY_TYPE_SYSTEM},
      {u"SYST", true, KYV_PROXY_TYPE_SYSTEM},   {u"system", true, KYV_PROXY_TYPE_SYSTEM},
      {u"h", true, KYV_PROXY_TYPE_HTTP},        {u"HT", true, KYV_PROXY_TYPE_HTTP},
      {u"Http", true, KYV_PROXY_TYPE_HTTP},     {u" NONE", false, KYV_PROXY_TYPE_HTTP},
      {u"HTTPS", false, KYV_PROXY_TYPE_HTTP},   {u"SOCKS", false, KYV_PROXY_TYPE_HTTP},
      {u"2", false, KYV_PROXY_TYPE_HTTP},
  };
  for (const auto& c : cases) {
    TKyvProxyType t = KYV_PROXY_TYPE_HTTP;
    EXPECT_EQ(ParseProxyType(c.text, t), c.ok) << Utf16ToUtf8Simple(c.text);
    EXPECT_EQ(t, c.type) << Utf16ToUtf8Simple(c.text);
  }
}

TEST(KyvNetValues, ProtoListFormatNumberFirstThenWords) {
  struct Case {
    std::u16string text;
    bool ok;
    TKyvProtoListFormat format;
  } cases[] = {
      {u" 2 ", true, ProtoListFormat_COUNT},    {u"0", true, ProtoListFormat_KYV},
      {u"3", true, ProtoListFormat_DIFF},       {u"+1", true, ProtoListFormat_NOLIST},
      {u"4", false, ProtoListFormat_KYV},       {u"-1", false, ProtoListFormat_KYV},
      {u"differencial", true, ProtoListFormat_DIFF}, {u"dif", true, ProtoListFormat_DIFF},
      {u"DF", true, ProtoListFormat_DIFF},      {u"d", true, ProtoListFormat_DIFF},
      {u"k", true, ProtoListFormat_KYV},        {u"Kyv", true, ProtoListFormat_KYV},
      {u"nolist", true, ProtoListFormat_NOLIST}, {u"N", true, ProtoListFormat_NOLIST},
      {u"no", true, ProtoListFormat_NOLIST},    {u"none", true, ProtoListFormat_NOLIST},
      {u"count", true, ProtoListFormat_COUNT},  {u"C", true, ProtoListFormat_COUNT},
      {u"cnt", true, ProtoListFormat_COUNT},    {u"\tCounter ", true, ProtoListFormat_COUNT},
      {u"DIFFERENTIAL", false, ProtoListFormat_KYV}, {u"", false, ProtoListFormat_KYV},
  };
  for (const auto& c : cases) {
    TKyvProtoListFormat f = ProtoListFormat_KYV;
    EXPECT_EQ(ParseProtoListFormat(c.text, f), c.ok) << Utf16ToUtf8Simple(c.text);
    EXPECT_EQ(f, c.format) << Utf16ToUtf8Simple(c.text);
  }
}

// The index checks fix the order of each table, so reordering an enum or a name array breaks this
// test. The alias counts, 17 and 11, equal the number of accepted rows in the proxy and client
// tables above.
TEST(KyvNetValues, ConstantTables) {
  EXPECT_EQ(KyvOptionKeys[0], u"ConnectTimeout");
  EXPECT_EQ(KyvOptionKeys[7], u"ProtoSpeakerInfo");
  EXPECT_EQ(KyvExtensionWords[2], u"UTF8");
  EXPECT_EQ(KyvExtensionWords[5], u"SpeakerInfo");
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ProxyTypeName(static_cast<TKyvProxyType>(i)), KyvProxyTypeNames[i]);
  EXPECT_EQ(ProxyTypeName(KYV_PROXY_TYPE_SOCKS4), u"SOCKS4");
  EXPECT_EQ(KyvClientPrivilegeNames[clpr_SERVOWNER], u"SERVOWNER");
  EXPECT_EQ(KyvClientTypeNames[clt_PC], u"PC");
  EXPECT_EQ(KyvVisibleStatusNames[vs_NotAvailable], u"NOTAVAILABLE");
  EXPECT_EQ(KyvVisibleStatusShortNames[vs_Absent], u"AB");
  EXPECT_EQ(KyvPasswordCycleNames[1], u"Dynamic/EMail");
  EXPECT_EQ(KyvProtoListFormatNames[ProtoListFormat_DIFF], u"DIFF");
  const uint8_t rights[] = {0, 0, 1, 7, 7};
  for (int p = clpr_NONE; p <= clpr_SERVOWNER; ++p) EXPECT_EQ(KyvRightsPerPrivilege[p], rights[p]);
  EXPECT_EQ(KyvProxyTypeAliases.size(), 17u);
  EXPECT_EQ(KyvClientTypeAliases.size(), 11u);
  // Every name is also one of its own aliases.
  for (int i = 0; i < 5; ++i) {
    TKyvProxyType t;
    // ASSERT rather than EXPECT, so a failed parse ends the test before the uninitialised t is
    // compared.
    ASSERT_TRUE(ParseProxyType(std::u16string(KyvProxyTypeNames[i]), t));
    EXPECT_EQ(t, i);
  }
  for (int i = 0; i < 3; ++i) {
    TKyvClientType t;
    ASSERT_TRUE(ParseClientType(std::u16string(KyvClientTypeNames[i]), t));
    EXPECT_EQ(t, i);
  }
}

// DigitToClientType takes '0' to '2'. '/' sits just below '0' in ASCII and fails, and after three
// failures t still holds the clt_PC set by the last success.
TEST(KyvNetValues, SingleValues) {
  TKyvClientType t = clt_PC;
  EXPECT_TRUE(DigitToClientType('0', t));
  EXPECT_EQ(t, clt_CROSSLINK);
  EXPECT_TRUE(DigitToClientType('2', t));
  EXPECT_EQ(t, clt_PC);
  EXPECT_FALSE(DigitToClientType('3', t));
  EXPECT_FALSE(DigitToClientType('/', t));
  EXPECT_FALSE(DigitToClientType('\0', t));
  EXPECT_EQ(t, clt_PC);

  // The band or channel text must match a known name exactly, with its case, over exactly the
  // given length. A trailing space, lower case, a length of 6 for "PC Only", a frequency, or a
  // null pointer with length 0 all give the gateway type.
  EXPECT_EQ(ClientTypeFromBandChannel("Crosslink", 9), clt_CROSSLINK);
  EXPECT_EQ(ClientTypeFromBandChannel("PC Only", 7), clt_PC);
  EXPECT_EQ(ClientTypeFromBandChannel("Crosslink ", 10), clt_GATEWAY);
  EXPECT_EQ(ClientTypeFromBandChannel("crosslink", 9), clt_GATEWAY);
  EXPECT_EQ(ClientTypeFromBandChannel("PC Only", 6), clt_GATEWAY);
  EXPECT_EQ(ClientTypeFromBandChannel("145.500", 7), clt_GATEWAY);
  EXPECT_EQ(ClientTypeFromBandChannel(nullptr, 0), clt_GATEWAY);
}

// Ports run from 1 to 65535 and surrounding spaces are trimmed. Both the UTF-16 and the narrow
// parser must agree on every row and leave the output at -1 on failure; the 11-digit row checks
// that a value too large for 32 bits fails and does not wrap.
TEST(KyvNetValues, Ports) {
  struct Case {
    std::u16string text;
    bool ok;
    int32_t port;
  } cases[] = {
      {u"0", false, -1},     {u"65536", false, -1}, {u" 8080", true, 8080},
      {u"8080 ", true, 8080}, {u"1", true, 1},       {u"65535", true, 65535},
      {u"-80", false, -1},   {u"", false, -1},      {u"80a", false, -1},
      {u"99999999999", false, -1},
  };
  for (const auto& c : cases) {
    int32_t p = -1;
    EXPECT_EQ(ParsePort(c.text, p), c.ok) << Utf16ToUtf8Simple(c.text);
    EXPECT_EQ(p, c.port);
    int32_t pa = -1;
    EXPECT_EQ(ParsePortAnsi(Utf16ToUtf8Simple(c.text), pa), c.ok);
    EXPECT_EQ(pa, c.port);
  }
  int32_t pa = -1;
  // The narrow parser also accepts a leading \x01 byte and a trailing CR LF around the digits.
  EXPECT_TRUE(ParsePortAnsi(std::string("\x01\t10024\r\n"), pa));
  EXPECT_EQ(pa, 10024);
}

// Each test gets its own directory from KyvTestTempDir, so probe and INI files never leak between
// tests.
class KyvTempDir : public ::testing::Test {
 protected:
  // lstat looks at a symlink itself rather than its target, so a link whose target is gone still
  // counts as existing.
  bool Exists(const std::string& aName) {
    struct stat st;
    return lstat(aName.c_str(), &st) == 0;
  }
  void WriteFile(const std::string& aName, const std::string& aData) {
    FILE* f = std::fopen(aName.c_str(), "w");
    // ASSERT in a void helper returns only from the helper; the calling test goes on, with the
    // failure recorded.
    ASSERT_NE(f, nullptr);
    std::fputs(aData.c_str(), f);
    std::fclose(f);
  }
  KyvTestTempDir f_Tmp{"kyvnetv"};
  // Members are initialised in declaration order, so f_Tmp must stay above f_Dir for Path() to be
  // valid here.
  const std::string f_Dir = f_Tmp.Path();
};

using KyvIniPort = KyvTempDir;

// Only a value that parses as a port in 1..65535 is used ("ServerPort= 10024 " is trimmed to
// 10024). Zero, 70000, a word, an empty value, a missing key and a missing section all return the
// caller's default.
TEST_F(KyvIniPort, FallsBackToDefault) {
  const std::string name = f_Dir + "/c.ini";
  WriteFile(name,
            "[Server]\nServerPort= 10024 \nZero=0\nBig=70000\nWord=port\nEmpty=\n");
  const TIniFileUTF8 ini(U(name), true);
  EXPECT_EQ(ReadIniPort(ini, u"Server", u"ServerPort", -1), 10024);
  EXPECT_EQ(ReadIniPort(ini, u"Server", u"Zero", -1), -1);
  EXPECT_EQ(ReadIniPort(ini, u"Server", u"Big", 10025), 10025);
  EXPECT_EQ(ReadIniPort(ini, u"Server", u"Word", -1), -1);
  EXPECT_EQ(ReadIniPort(ini, u"Server", u"Empty", 10025), 10025);
  EXPECT_EQ(ReadIniPort(ini, u"Server", u"Missing", 10025), 10025);
  EXPECT_EQ(ReadIniPort(ini, u"Nowhere", u"ServerPort", -1), -1);
}

// Some clamps use a separate default for zero or negative input instead of the lower bound.
// ConnectTimeout turns 0 and -3 into 10 but raises 1 to 3, ProxyConnectTimeout turns 0 into 5 yet
// keeps 1, and GuardTime turns 0 into 20 but raises 1 to 2.
TEST(KyvNetValues, Clamps) {
  struct Case {
    const char* name;
    int32_t (*f)(int32_t);
    int32_t in, out;
  } cases[] = {
      {"ReconnectCount", ClampServerReconnectCount, -7, 2},
      {"ReconnectCount", ClampServerReconnectCount, 1, 2},
      {"ReconnectCount", ClampServerReconnectCount, 2, 2},
      {"ReconnectCount", ClampServerReconnectCount, 10, 10},
      {"ReconnectCount", ClampServerReconnectCount, 11, 10},
      {"DynPassLatency", ClampDynPassLatency, -1, 0},
      {"DynPassLatency", ClampDynPassLatency, 0, 0},
      {"DynPassLatency", ClampDynPassLatency, 60000, 60000},
      {"DynPassLatency", ClampDynPassLatency, 60001, 60000},
      {"CourtesyDelay", ClampCourtesyDelay, INT_MIN, 0},
      {"CourtesyDelay", ClampCourtesyDelay, 1500, 1500},
      {"CourtesyDelay", ClampCourtesyDelay, 2001, 2000},
      {"ConnectTimeout", ClampConnectTimeout, 0, 10},
      {"ConnectTimeout", ClampConnectTimeout, -3, 10},
      {"ConnectTimeout", ClampConnectTimeout, 1, 3},
      {"ConnectTimeout", ClampConnectTimeout, 2, 3},
      {"ConnectTimeout", ClampConnectTimeout, 3, 3},
      {"ConnectTimeout", ClampConnectTimeout, 30, 30},
      {"ConnectTimeout", ClampConnectTimeout, 31, 30},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, 0, 5},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, 1, 1},
      {"ProxyConnectTimeout", ClampProxyConnectTimeout, 21, 20},
      {"GuardTime", ClampInvalidStaticPasswordGuardTime, 0, 20},
      {"GuardTime", ClampInvalidStaticPasswordGuardTime, 1, 2},
      {"GuardTime", ClampInvalidStaticPasswordGuardTime, 2, 2},
      {"GuardTime", ClampInvalidStaticPasswordGuardTime, 120, 120},
      {"GuardTime", ClampInvalidStaticPasswordGuardTime, 121, 120},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f(c.in), c.out) << c.name << " " << c.in;
  // The interval is unsigned: 0 and 999 rise to 1000, and the largest 32-bit value is capped at
  // 300000 like any other value above it.
  EXPECT_EQ(ClampServerReconnectInterval(0), 1000u);
  EXPECT_EQ(ClampServerReconnectInterval(999), 1000u);
  EXPECT_EQ(ClampServerReconnectInterval(5000), 5000u);
  EXPECT_EQ(ClampServerReconnectInterval(300001), 300000u);
  EXPECT_EQ(ClampServerReconnectInterval(4294967295u), 300000u);
}

// A host that contains colons is wrapped in brackets before ":port" is added, both for the server
// and after the proxy type name. When the flag is false the second argument is ignored.
TEST(KyvNetValues, StatusTexts) {
  EXPECT_EQ(BackupServerModeText(true), u"Backup server mode: ON");
  EXPECT_EQ(BackupServerModeText(false), u"Backup server mode: OFF");
  EXPECT_EQ(ConnectingToServerText(u"kyv.example.org", 10024),
            u"Connecting to KYV Server: kyv.example.org:10024 ...");
  EXPECT_EQ(ConnectingToServerText(u"2001:db8::1", 10024),
            u"Connecting to KYV Server: [2001:db8::1]:10024 ...");
  EXPECT_EQ(ConnectingToProxyText(KYV_PROXY_TYPE_SOCKS5, u"127.0.0.1", 1080),
            u"Connecting to proxy-server: SOCKS5:127.0.0.1:1080 ...");
  EXPECT_EQ(ConnectingToProxyText(KYV_PROXY_TYPE_HTTP, u"::1", 3128),
            u"Connecting to proxy-server: HTTP:[::1]:3128 ...");
  EXPECT_EQ(DynamicPasswordRequestedText(false, u"ignored"), u"Dynamic password is requested");
  EXPECT_EQ(DynamicPasswordRequestedText(true, u"op@example.org"),
            u"Dynamic password is requested: op@example.org");
  EXPECT_EQ(StaticPasswordRequestedText(false, u"x"), u"Static password is requested");
  EXPECT_EQ(StaticPasswordRequestedText(true, u"sent"), u"Static password is requested: sent");
}

// Absolute paths come back unchanged, even with "..". Relative ones are joined to the base and
// normalised: "." and empty segments vanish, ".." drops a segment but stops at the root
// ("../../../../etc" gives "/etc"), and a trailing slash is kept. An empty path yields the base
// with a slash.
TEST(KyvNetValues, MakeFullPathPosix) {
  struct Case {
    std::u16string path, base, want;
  } cases[] = {
      {u"/var/log/kyv.log", u"/opt/kyv", u"/var/log/kyv.log"},
      {u"/var/../x", u"/opt", u"/var/../x"},  // absolute paths are kept as given
      {u"data", u"/opt/kyv", u"/opt/kyv/data"},
      {u"data", u"/opt/kyv/", u"/opt/kyv/data"},
      {u"./data/../logs/", u"/opt/kyv", u"/opt/kyv/logs/"},
      {u"../../../../etc", u"/opt/kyv", u"/etc"},
      {u"a//b/./c", u"/opt", u"/opt/a/b/c"},
      {u"", u"/opt/kyv", u"/opt/kyv/"},
      {u"caf\u00e9", u"/srv", u"/srv/caf\u00e9"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MakeFullPath(c.path, c.base), c.want) << Utf16ToUtf8Simple(c.path);
}

// A relative base is resolved against the working directory. When that directory is "/", the
// expected result is "" + "/y", so no doubled slash appears.
TEST(KyvNetValues, MakeFullPathRelativeBaseUsesCurrentDirectory) {
  const std::u16string cwd = U(std::filesystem::current_path().string());
  EXPECT_EQ(MakeFullPath(u"x/../y", u"."), (cwd == u"/" ? u"" : cwd) + u"/y");
}

// Spaces and tabs are trimmed before joining. A blank value falls back to the default, and an
// absolute default is not joined to the base.
TEST(KyvNetValues, ResolveConfigPathTrimsAndDefaults) {
  EXPECT_EQ(ResolveConfigPath(u"  rec \t", u"def", u"/opt"), u"/opt/rec");
  EXPECT_EQ(ResolveConfigPath(u"   ", u"def", u"/opt"), u"/opt/def");
  EXPECT_EQ(ResolveConfigPath(u"", u"/abs/def", u"/opt"), u"/abs/def");
}

using KyvProbeWrite = KyvTempDir;

// The probe works through a sibling named base plus ".$tmp$" and must remove it once done.
TEST_F(KyvProbeWrite, LeavesNothingBehind) {
  const std::string base = f_Dir + "/data";
  EXPECT_TRUE(ProbeWriteAccess(U(base)));
  EXPECT_FALSE(Exists(base + ".$tmp$"));
}

// A symlink already sitting at the probe name is removed rather than followed. The target still
// holds its 7 bytes ("keep me"), so the probe never wrote through the link.
TEST_F(KyvProbeWrite, StaleProbeIsReplacedAndLinkTargetUntouched) {
  const std::string target = f_Dir + "/precious";
  WriteFile(target, "keep me");
  const std::string base = f_Dir + "/data";
  ASSERT_EQ(symlink(target.c_str(), (base + ".$tmp$").c_str()), 0);
  EXPECT_TRUE(ProbeWriteAccess(U(base)));
  EXPECT_FALSE(Exists(base + ".$tmp$"));
  struct stat st;
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 7);
}

// Only the start of the message, with its code and probe path, and its ending reason are checked;
// the text between them is free.
TEST_F(KyvProbeWrite, FailureRaisesCreateError) {
  // A path under a regular file cannot be created, even as root.
  const std::string file = f_Dir + "/plain";
  WriteFile(file, "");
  const std::u16string raised = KyvRaised([&] { ProbeWriteAccess(U(file + "/sub")); });
  const std::u16string start = u"error [20] of creating file \"" + U(file + "/sub.$tmp$");
  EXPECT_EQ(raised.substr(0, start.size()), start);
  const std::u16string end = u"\": Not a directory";
  // Guards the subtraction below, which would otherwise wrap for a message shorter than the
  // expected ending.
  ASSERT_GT(raised.size(), end.size());
  EXPECT_EQ(raised.substr(raised.size() - end.size()), end);
}
