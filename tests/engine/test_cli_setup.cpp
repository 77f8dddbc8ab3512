// The configuration sections: INI text in, setup data out.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tzq_kyv_cli_setup.h"
#include "setup_test_util.h"
#include "tests/support/kyv_test_raises.h"

namespace {

using NumGetter = double (*)(const TKyvSetupData&);
using TextGetter = std::u16string (*)(const TKyvSetupData&);

#define NUM(expr) +[](const TKyvSetupData& s) -> double { return static_cast<double>(expr); }
// Same as NUM for text fields. The parameter must be called s because every expression handed to
// TEXT names the record that way.
#define TEXT(expr) +[](const TKyvSetupData& s) -> std::u16string { return (expr); }

// One row for RunNum: the INI text to load, a getter that picks the field, and the expected value.
// The comparison is exact, so fractional expectations such as 12.5 or 40.25 must be exactly
// representable both as float and as double.
struct NumCase {
  const char* Ini;
  NumGetter Get;
  double Expected;
};

// One row for RunText. Expected is a u16string, so it can hold tabs, backslashes and trailing
// blanks exactly as the loader should produce them.
struct TextCase {
  const char* Ini;
  TextGetter Get;
  std::u16string Expected;
};

// Each row goes through LoadIniText, which writes it into a fresh temporary directory. Rows
// therefore share no file and no loaded state, and their order does not matter.
void RunNum(const std::vector<NumCase>& aCases) {
  for (size_t i = 0; i < aCases.size(); ++i) {
    // Tags any failure in this iteration with the row index and the raw INI text, newlines
    // included, so a failing row can be found in a long table.
    SCOPED_TRACE("case " + std::to_string(i) + ": " + aCases[i].Ini);
    // LoadIniText always passes "/start" and "/opt/kyv" as the start and exe directories, which
    // the SetupSystem rows rely on.
    const TKyvSetupData s = LoadIniText(aCases[i].Ini);
    // Both sides are doubles after the NUM cast, so an enum value and its expected constant
    // compare numerically.
    EXPECT_EQ(aCases[i].Get(s), aCases[i].Expected);
  }
}

// Text counterpart of RunNum, with the same fresh-directory-per-row behaviour and the same trace
// tagging.
void RunText(const std::vector<TextCase>& aCases) {
  for (size_t i = 0; i < aCases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i) + ": " + aCases[i].Ini);
    const TKyvSetupData s = LoadIniText(aCases[i].Ini);
    // Both sides are converted to UTF-8 through U8, so a mismatch prints as readable text rather
    // than as char16_t code units.
    EXPECT_EQ(U8(aCases[i].Get(s)), U8(aCases[i].Expected));
  }
}

}  // namespace

// A missing [Auth] section leaves PasswordStatic at "A", while an explicit empty key gives "", so
// absent and empty differ. Values lose blanks and tabs on both sides, and CharsetName is
// upper-cased ("koi8-r" becomes "KOI8-R").
TEST(SetupAuth, Values) {
  RunText({
      {"", TEXT(s.Auth.PasswordStatic), u"A"},
      {"[Auth]\nPassword=\n", TEXT(s.Auth.PasswordStatic), u""},
      {"[Auth]\nPassword =  s3cret  \n", TEXT(s.Auth.PasswordStatic), u"s3cret"},
      {"[Auth]\nCallsign=\t AB1CD \n", TEXT(s.Auth.acc_Callsign), u"AB1CD"},
      {"[Auth]\nCharsetName= koi8-r\n", TEXT(s.Auth.CharsetName), u"KOI8-R"},
      {"[Auth]\nDynamicPassword=dp\n", TEXT(s.Auth.PasswordDynamic), u"dp"},
      {"[Auth]\nEMailAddress=a@b.c\nCountry=Xy\n", TEXT(s.Auth.EMailAddress + s.Auth.Country),
       u"a@b.cXy"},
      {"", TEXT(s.Auth.acc_InvalidStaticPasswordScript), u""},
  });
  // ClientType accepts words only. "1" and "0" fall back to clt_GATEWAY just like "xyz" and an
  // empty value. "cl" selects clt_CROSSLINK and "pc" selects clt_PC.
  RunNum({
      {"", NUM(s.Auth.ClientType), clt_GATEWAY},
      {"[Auth]\nClientType=1\n", NUM(s.Auth.ClientType), clt_GATEWAY},  // no numbers
      {"[Auth]\nClientType=0\n", NUM(s.Auth.ClientType), clt_GATEWAY},
      {"[Auth]\nClientType = cl\n", NUM(s.Auth.ClientType), clt_CROSSLINK},
      {"[Auth]\nClientType=pc\n", NUM(s.Auth.ClientType), clt_PC},
      {"[Auth]\nClientType=xyz\n", NUM(s.Auth.ClientType), clt_GATEWAY},
      {"[Auth]\nClientType=\n", NUM(s.Auth.ClientType), clt_GATEWAY},
  });
}

// ReadAccountSection reads any named section and takes its fallback client type as an argument.
// Here the unknown "zz" yields the clt_PC that was passed in, not clt_GATEWAY.
TEST(SetupAuth, OtherSectionAndDefaultType) {
  TempDir dir;
  const std::string name = dir.Write("a.cfg", "[Acc]\nClientType=zz\nCallsign=X\n");
  TIniFileUTF8 ini(FromU8(name), false);
  TKyvAccount acc;
  ReadAccountSection(ini, u"Acc", acc, clt_PC);
  EXPECT_EQ(acc.ClientType, clt_PC);
  EXPECT_EQ(U8(acc.acc_Callsign), "X");
}

// AccountCallsignOpname trims both parts and joins them with ", ", dropping the separator when one
// side is empty. AccountCityCityPart does the same with " - ".
TEST(SetupAuth, AccountTexts) {
  TKyvAccount a;
  a.acc_Callsign = u" AB1CD ";
  EXPECT_EQ(U8(AccountCallsignOpname(a)), "AB1CD");
  a.OperatorName = u"John ";
  EXPECT_EQ(U8(AccountCallsignOpname(a)), "AB1CD, John");
  a.acc_Callsign.clear();
  EXPECT_EQ(U8(AccountCallsignOpname(a)), "John");
  a.City = u"Town";
  EXPECT_EQ(U8(AccountCityCityPart(a)), "Town");
  a.CityPart = u" North";
  EXPECT_EQ(U8(AccountCityCityPart(a)), "Town - North");
  a.City.clear();
  EXPECT_EQ(U8(AccountCityCityPart(a)), "North");

  // With BandChannel padded with blanks, only the gateway type returns it (trimmed). Crosslink and
  // PC return fixed labels whatever the band channel holds.
  a.BandChannel = u" 145.500 ";
  a.ClientType = clt_CROSSLINK;
  EXPECT_EQ(U8(AccountBandChannelText(a)), "Crosslink");
  a.ClientType = clt_GATEWAY;
  EXPECT_EQ(U8(AccountBandChannelText(a)), "145.500");
  a.ClientType = clt_PC;
  EXPECT_EQ(U8(AccountBandChannelText(a)), "PC Only");
  // A ClientType outside the enumerators raises; KyvRaisedText captures the raised message so its
  // exact wording can be checked.
  a.ClientType = static_cast<TKyvClientType>(7);
  EXPECT_EQ(KyvRaisedText([&] { AccountBandChannelText(a); }), "Unknown Account.ClientType");

  // CopyAccount carries fields over as they stand: the script name, the untrimmed " 145.500 " and
  // the client type all arrive unchanged in b.
  TKyvAccount b;
  a.acc_InvalidStaticPasswordScript = u"s.sh";
  CopyAccount(b, a);
  EXPECT_EQ(U8(b.acc_InvalidStaticPasswordScript), "s.sh");
  EXPECT_EQ(U8(b.BandChannel), " 145.500 ");
  EXPECT_EQ(b.ClientType, a.ClientType);
}

// Defaults: timeouts 10, 5 and 8, ProxyPort -1, no proxy type and PreferIPv4 on. ConnectTimeout
// clamps to 3..30, but 0 and non-numbers take the default 10 instead of the lower bound.
// ProxyConnectTimeout is capped at 20 and ActivityTimeout clamps to 3..30. Ports of 0 or above
// 65535 become -1. The key is spelled PreferIPV4, and an unrecognised word such as "maybe" keeps
// the default 1.
TEST(SetupInternet, Values) {
  RunNum({
      {"", NUM(s.Internet.int_ServerConnectTimeout), 10},
      {"", NUM(s.Internet.int_ProxyConnectTimeout), 5},
      {"", NUM(s.Internet.int_ServerActivityTimeout), 8},
      {"", NUM(s.Internet.ProxyPort), -1},
      {"", NUM(s.Internet.int_ProxyType), KYV_PROXY_TYPE_NONE},
      {"", NUM(s.Internet.PreferIPv4), 1},
      {"[Internet]\nConnectTimeout=0\n", NUM(s.Internet.int_ServerConnectTimeout), 10},
      {"[Internet]\nConnectTimeout=2\n", NUM(s.Internet.int_ServerConnectTimeout), 3},
      {"[Internet]\nConnectTimeout=99\n", NUM(s.Internet.int_ServerConnectTimeout), 30},
      {"[Internet]\nConnectTimeout=abc\n", NUM(s.Internet.int_ServerConnectTimeout), 10},
      {"[Internet]\nProxyConnectTimeout=50\n", NUM(s.Internet.int_ProxyConnectTimeout), 20},
      {"[Internet]\nActivityTimeout=1\n", NUM(s.Internet.int_ServerActivityTimeout), 3},
      {"[Internet]\nActivityTimeout=31\n", NUM(s.Internet.int_ServerActivityTimeout), 30},
      {"[Internet]\nProxyPort=70000\n", NUM(s.Internet.ProxyPort), -1},
      {"[Internet]\nProxyPort=0\n", NUM(s.Internet.ProxyPort), -1},
      {"[Internet]\nProxyPort= 8080 \n", NUM(s.Internet.ProxyPort), 8080},
      {"[Internet]\nProxyType=socks5\n", NUM(s.Internet.int_ProxyType), KYV_PROXY_TYPE_SOCKS5},
      {"[Internet]\nProxyType= h \n", NUM(s.Internet.int_ProxyType), KYV_PROXY_TYPE_HTTP},
      {"[Internet]\nProxyType=xyz\n", NUM(s.Internet.int_ProxyType), KYV_PROXY_TYPE_NONE},
      {"[Internet]\nPreferIPV4=no\n", NUM(s.Internet.PreferIPv4), 0},
      {"[Internet]\nPreferIPV4=maybe\n", NUM(s.Internet.PreferIPv4), 1},
  });
  // ProxyCharsetName defaults to "UTF-8" and is upper-cased, but an explicit empty value stays
  // empty. Trimming removes only outer blanks, so the password " p w " keeps its inner space.
  RunText({
      {"", TEXT(s.Internet.ProxyCharsetName), u"UTF-8"},
      {"[Internet]\nProxyCharsetName=utf-8\n", TEXT(s.Internet.ProxyCharsetName), u"UTF-8"},
      {"[Internet]\nProxyCharsetName=\n", TEXT(s.Internet.ProxyCharsetName), u""},
      {"[Internet]\nProxyAddress= proxy.local \n", TEXT(s.Internet.int_ProxyAddress),
       u"proxy.local"},
      {"[Internet]\nProxyUsername=u\nProxyPassword= p w \n",
       TEXT(s.Internet.ProxyUsername + u"|" + s.Internet.ProxyPassword), u"u|p w"},
  });
}

// With no [Server] section every field keeps its default. ReconnectInterval is unsigned, hence the
// 5000u. The address is empty, and ports and CheckServerInterval hold -1.
TEST(SetupServer, NoSection) {
  // An unrelated section is present so the file is not empty; only the absence of [Server] is
  // being tested.
  const TKyvSetupData s = LoadIniText("[Auth]\nCallsign=X\n");
  const TKyvServerParametersConn& c = s.Server.Conn;
  const TKyvServerParametersWork& w = s.Server.Work;
  EXPECT_EQ(U8(w.spw_ServerAddress), "");
  EXPECT_EQ(w.ServerPort, -1);
  EXPECT_EQ(w.RxAlignEnabled, false);
  EXPECT_EQ(w.RxAlignTime, 600);
  EXPECT_EQ(c.ReconnectCount, 3);
  EXPECT_EQ(c.ReconnectInterval, 5000u);
  EXPECT_EQ(c.PretendAsVersion, 2014004);
  EXPECT_EQ(c.VisibleStatus, vs_Available);
  EXPECT_EQ(c.BackupServerMode, bsm_YES);
  EXPECT_EQ(c.MainServerUseProxyFlag, kupf_DEFAULT);
  EXPECT_EQ(c.BackupServerUseProxyFlag, kupf_DEFAULT);
  EXPECT_EQ(c.ForcedBackupServerProxyUseFlag, kupf_DEFAULT);
  EXPECT_EQ(c.ForcedBackupServerPort, -1);
  EXPECT_EQ(c.ser_ProtoListFormat, ProtoListFormat_NOLIST);
  EXPECT_TRUE(c.ser_ProtoSoundAck);
  EXPECT_TRUE(c.ser_ProtoUnicode);
  EXPECT_TRUE(c.ser_ProtoSpeakerInfo);
  EXPECT_FALSE(c.ser_ProtoShortFrames);
  EXPECT_FALSE(c.ser_ProtoCompressList);
  EXPECT_EQ(c.CheckServerInterval, -1);
  EXPECT_EQ(c.ser_InvalidStaticPasswordGuardTime, 20);
  EXPECT_FALSE(c.ser_Zadrot);
}

// ServerReconnectCount clamps to 2..10. ServerReconnectInterval is read as an unsigned 32-bit
// value, then clamped to 1000..300000. A value that does not parse, such as -5 or 4294967296,
// takes the default 5000, while 4294967295 parses and clamps to 300000. The proxy flags map "0" to
// no proxy and any other number (e.g. 7) or yes-word to proxy; empty or unknown keeps the default.
// ForcedBackupServerPort and ServerPort turn 0 and 65536 into -1. InvalidStaticPasswordGuardTime
// clamps to 2..120 but takes 20 for 0, and RxAlignTime clamps to 400..1000.
TEST(SetupServer, Values) {
  RunNum({
      {"[Server]\nServerReconnectCount=1\n", NUM(s.Server.Conn.ReconnectCount), 2},
      {"[Server]\nServerReconnectCount=50\n", NUM(s.Server.Conn.ReconnectCount), 10},
      {"[Server]\nServerReconnectInterval=999\n", NUM(s.Server.Conn.ReconnectInterval), 1000},
      {"[Server]\nServerReconnectInterval=-5\n", NUM(s.Server.Conn.ReconnectInterval), 5000},
      {"[Server]\nServerReconnectInterval=4294967296\n", NUM(s.Server.Conn.ReconnectInterval),
       5000},
      {"[Server]\nServerReconnectInterval=4294967295\n", NUM(s.Server.Conn.ReconnectInterval),
       300000},
      {"[Server]\nServerReconnectInterval=20000\n", NUM(s.Server.Conn.ReconnectInterval), 20000},
      {"[Server]\nPretendAsVersion=2012000\n", NUM(s.Server.Conn.PretendAsVersion), 2012000},
      {"[Server]\nVisibleStatus=ab\n", NUM(s.Server.Conn.VisibleStatus), vs_Absent},
      {"[Server]\nVisibleStatus=3\n", NUM(s.Server.Conn.VisibleStatus), vs_Available},
      {"[Server]\nVisibleStatus=2\n", NUM(s.Server.Conn.VisibleStatus), vs_Absent},
      {"[Server]\nVisibleStatus= na \n", NUM(s.Server.Conn.VisibleStatus), vs_NotAvailable},
      {"[Server]\nVisibleStatus=xyz\n", NUM(s.Server.Conn.VisibleStatus), vs_Available},
      {"[Server]\nBackupServerMode=forced\n", NUM(s.Server.Conn.BackupServerMode), bsm_FORCED},
      {"[Server]\nBackupServerMode=none\n", NUM(s.Server.Conn.BackupServerMode), bsm_NO},
      {"[Server]\nBackupServerMode=xyz\n", NUM(s.Server.Conn.BackupServerMode), bsm_YES},
      {"[Server]\nMainServerUseProxy=maybe\n", NUM(s.Server.Conn.MainServerUseProxyFlag),
       kupf_DEFAULT},
      {"[Server]\nMainServerUseProxy=0\n", NUM(s.Server.Conn.MainServerUseProxyFlag),
       kupf_NOPROXY},
      {"[Server]\nMainServerUseProxy=yes\n", NUM(s.Server.Conn.MainServerUseProxyFlag),
       kupf_PROXY},
      // Blanks around the word are trimmed, as for every other kind.
      {"[Server]\nMainServerUseProxy = yes \n", NUM(s.Server.Conn.MainServerUseProxyFlag),
       kupf_PROXY},
      {"[Server]\nMainServerUseProxy=\n", NUM(s.Server.Conn.MainServerUseProxyFlag),
       kupf_DEFAULT},
      {"[Server]\nBackupServerUseProxy= off\n", NUM(s.Server.Conn.BackupServerUseProxyFlag),
       kupf_NOPROXY},
      {"[Server]\nForcedBackupServerUseProxy=7\n",
       NUM(s.Server.Conn.ForcedBackupServerProxyUseFlag), kupf_PROXY},
      {"[Server]\nForcedBackupServerPort=0\n", NUM(s.Server.Conn.ForcedBackupServerPort), -1},
      {"[Server]\nForcedBackupServerPort=41000\n", NUM(s.Server.Conn.ForcedBackupServerPort),
       41000},
      {"[Server]\nProtoListFormat=0\n", NUM(s.Server.Conn.ser_ProtoListFormat),
       ProtoListFormat_KYV},
      {"[Server]\nProtoListFormat=diff\n", NUM(s.Server.Conn.ser_ProtoListFormat),
       ProtoListFormat_DIFF},
      {"[Server]\nProtoListFormat=7\n", NUM(s.Server.Conn.ser_ProtoListFormat),
       ProtoListFormat_NOLIST},
      {"[Server]\nProtoListFormat=xyz\n", NUM(s.Server.Conn.ser_ProtoListFormat),
       ProtoListFormat_NOLIST},
      {"[Server]\nProtoCompressList=1\n", NUM(s.Server.Conn.ser_ProtoCompressList), 0},
      {"[Server]\nProtoShortFrames=on\nProtoSoundAck=0\n",
       NUM(s.Server.Conn.ser_ProtoShortFrames * 10 + s.Server.Conn.ser_ProtoSoundAck), 10},
      {"[Server]\nCheckServerInterval=1000\n", NUM(s.Server.Conn.CheckServerInterval), 1000},
      {"[Server]\nInvalidStaticPasswordGuardTime=1\n",
       NUM(s.Server.Conn.ser_InvalidStaticPasswordGuardTime), 2},
      {"[Server]\nInvalidStaticPasswordGuardTime=0\n",
       NUM(s.Server.Conn.ser_InvalidStaticPasswordGuardTime), 20},
      {"[Server]\nInvalidStaticPasswordGuardTime=500\n",
       NUM(s.Server.Conn.ser_InvalidStaticPasswordGuardTime), 120},
      {"[Server]\nZadrot=y\n", NUM(s.Server.Conn.ser_Zadrot), 1},
      {"[Server]\nServerPort=0\n", NUM(s.Server.Work.ServerPort), -1},
      {"[Server]\nServerPort=65535\n", NUM(s.Server.Work.ServerPort), 65535},
      {"[Server]\nServerPort=65536\n", NUM(s.Server.Work.ServerPort), -1},
      {"[Server]\nRxAlignTime=200\n", NUM(s.Server.Work.RxAlignTime), 400},
      {"[Server]\nRxAlignTime=5000\n", NUM(s.Server.Work.RxAlignTime), 1000},
      {"[Server]\nRxAlignEnabled=true\n", NUM(s.Server.Work.RxAlignEnabled), 1},
  });
  // Address, network and script values are trimmed. CharsetName here is compared case for case.
  RunText({
      {"[Server]\nServerAddress= kyv.example.net \n", TEXT(s.Server.Work.spw_ServerAddress),
       u"kyv.example.net"},
      {"[Server]\nNetwork=Net 1\n", TEXT(s.Server.Work.ServerNetwork), u"Net 1"},
      // The server link's charset is kept as written (not upper-cased).
      {"[Server]\nCharsetName=utf-8\n", TEXT(s.Server.Work.ServerCharsetName), u"utf-8"},
      {"[Server]\nRxTxHookScript=/x/hook.sh\n", TEXT(s.Server.Work.spw_RxTxHookScript),
       u"/x/hook.sh"},
      {"[Server]\nForcedBackupServerAddress=b.net\nForcedBackupServerNetwork=N\n",
       TEXT(s.Server.Conn.ForcedBackupServerAddress + s.Server.Conn.ForcedBackupServerNetwork),
       u"b.netN"},
      {"[Server]\nInvalidStaticPasswordScript=bad.sh\n",
       TEXT(s.Server.Conn.ser_InvalidStaticPasswordScript), u"bad.sh"},
  });
}

// The program shows an IPv6 address in brackets beside its port; written so
// in any address key, it is the address itself.
TEST(SetupAddresses, BracketedIPv6Literals) {
  // Brackets are stripped only when a closed pair surrounds an IPv6 literal; a zone suffix such as
  // "%eth0" is kept inside the result. A bracketed host name, or a value missing its closing
  // bracket, passes through untouched. The same rule covers the server, forced backup, proxy and
  // manager address keys.
  RunText({
      {"[Server]\nServerAddress= [::1] \n", TEXT(s.Server.Work.spw_ServerAddress), u"::1"},
      {"[Server]\nForcedBackupServerAddress=[2001:db8::7]\n", TEXT(s.Server.Conn.ForcedBackupServerAddress),
       u"2001:db8::7"},
      {"[Internet]\nProxyAddress=[fe80::1%eth0]\n", TEXT(s.Internet.int_ProxyAddress), u"fe80::1%eth0"},
      {"[Manager]\nManagerAddress=[::ffff:10.0.0.1]\n", TEXT(s.Manager.mng_ManagerAddress), u"::ffff:10.0.0.1"},
      // Unbracketed literals and names are kept as written.
      {"[Server]\nServerAddress=::1\n", TEXT(s.Server.Work.spw_ServerAddress), u"::1"},
      {"[Server]\nServerAddress=[kyv.example]\n", TEXT(s.Server.Work.spw_ServerAddress), u"[kyv.example]"},
      {"[Manager]\nManagerAddress=[::1\n", TEXT(s.Manager.mng_ManagerAddress), u"[::1"},
  });
}

TEST(SetupManagerMessage, Values) {
  // With no [Manager] section the address equals KyvDefaultManagerAddress. PrivateAutoResponse
  // from [Message] lands in Msg.AutoReply, trimmed.
  RunText({
      {"", TEXT(s.Manager.mng_ManagerAddress), KyvDefaultManagerAddress},
      {"[Manager]\nManagerAddress=m.net\n", TEXT(s.Manager.mng_ManagerAddress), u"m.net"},
      {"[Message]\nPrivateAutoResponse= away \n", TEXT(s.Msg.AutoReply), u"away"},
  });
  // ManagerPort falls back to 10025 for absent, 0 or non-numeric values. DynamicPasswordMode
  // accepts short words like "soft" and "n" and otherwise stays dpm_YES. Latency is stored as
  // read, -1 when absent.
  RunNum({
      {"", NUM(s.Manager.ManagerPort), 10025},
      {"[Manager]\nManagerPort=0\n", NUM(s.Manager.ManagerPort), 10025},
      {"[Manager]\nManagerPort=abc\n", NUM(s.Manager.ManagerPort), 10025},
      {"[Manager]\nManagerPort=10026\n", NUM(s.Manager.ManagerPort), 10026},
      {"", NUM(s.Manager.DynPassMode), dpm_YES},
      {"[Manager]\nDynamicPasswordMode=soft\n", NUM(s.Manager.DynPassMode), dpm_SOFT},
      {"[Manager]\nDynamicPasswordMode= n \n", NUM(s.Manager.DynPassMode), dpm_NO},
      {"[Manager]\nDynamicPasswordMode=xyz\n", NUM(s.Manager.DynPassMode), dpm_YES},
      {"", NUM(s.Manager.DynPassLatency), -1},
      {"[Manager]\nLatency=3000\n", NUM(s.Manager.DynPassLatency), 3000},
  });
}

// Values after loading a file without [Audio]. The DTMF thresholds 800, 25 and 1 appear here
// although SetAudioDefaults alone leaves them at 0 (see SetupAudio.Defaults), so the loader
// supplies them separately.
TEST(SetupAudio, NoSection) {
  const TKyvSetupData s = LoadIniText("");
  const TKyvAudioParams& a = s.Audio;
  EXPECT_EQ(a.ThreadPriority, -1);
  EXPECT_EQ(a.MeterMode, -1);
  EXPECT_EQ(U8(a.CaptDeviceName), "");
  EXPECT_EQ(U8(a.PlayDeviceName), "");
  EXPECT_EQ(a.CaptSampleRate, 44100);
  EXPECT_EQ(a.PlaySampleRate, 44100);
  EXPECT_EQ(a.CaptQuality, acq_HIGH);
  EXPECT_EQ(a.PlayQuality, acq_HIGH);
  EXPECT_EQ(a.CaptFactor, 2);
  EXPECT_EQ(a.PlayFactor, 2);
  EXPECT_EQ(a.CaptMaxTime, 0);
  EXPECT_EQ(a.aud_CaptPreCapturedTime, -1);
  EXPECT_FALSE(a.CaptAfterApproval);
  // Both AGC records are checked through pointers to the shared config type. Threshhold is spelled
  // as the struct spells it, and its default is 0.0, unlike the -1 of the other fields.
  for (const TKyvAGCParamsCfg* agc : {&a.CaptAGC, &a.PlayAGC_c}) {
    EXPECT_EQ(agc->Enabled, -1);
    EXPECT_EQ(agc->Level, -1);
    EXPECT_EQ(agc->MaxGain, -1.0f);
    EXPECT_EQ(agc->Mode, -1);
    EXPECT_EQ(agc->TimeConst, -1);
    EXPECT_EQ(agc->Threshhold, 0.0f);
  }
  EXPECT_FALSE(a.CaptHPFEnabled);
  EXPECT_FALSE(a.PlayHPFEnabled);
  EXPECT_EQ(a.CaptHPFOrder, -1);
  EXPECT_EQ(a.PlayHPFOrder, -1);
  EXPECT_FALSE(a.CaptDTMFEnabled);
  EXPECT_EQ(a.CaptDTMFSilenceThreshold, 800);
  EXPECT_EQ(a.CaptDTMFQualityThreshold, 25);
  EXPECT_EQ(a.CaptDTMFFactor, 1);
  EXPECT_EQ(a.OutDelayConst, 1);
  EXPECT_TRUE(a.OutDelayLatency);
  EXPECT_EQ(a.PlayBufferLimitTime, -1);
  EXPECT_EQ(U8(a.aud_AudioDeadScript), "");
  EXPECT_EQ(a.aud_AudioDeadTimeout, 5);
  EXPECT_EQ(a.aud_AudioDeadInterval, 25);
  EXPECT_FALSE(a.aud_GsmPassMode);
}

// Quality takes words or numbers: "med" and "gi" are accepted, and numbers past the ends clamp (9
// to acq_GIGA, -4 to acq_NO). Unknown words and empty values keep acq_HIGH. InMaxTime is capped at
// 3000 but a negative value is kept. OutDelayConst keeps 0, caps at 600 and resets negatives to 1.
// AudioDeadTimeout clamps to 2..10 with 0 giving 5, and AudioDeadInterval has a floor of 10 with 0
// giving 25. Factors are stored as read: -9*100+9 = -891.
TEST(SetupAudio, Values) {
  RunNum({
      {"[Audio]\nInQuality=med\n", NUM(s.Audio.CaptQuality), acq_MEDIUM},
      {"[Audio]\nInQuality=9\n", NUM(s.Audio.CaptQuality), acq_GIGA},
      {"[Audio]\nInQuality=-4\n", NUM(s.Audio.CaptQuality), acq_NO},
      {"[Audio]\nInQuality=xyz\n", NUM(s.Audio.CaptQuality), acq_HIGH},
      {"[Audio]\nOutQuality= gi \n", NUM(s.Audio.PlayQuality), acq_GIGA},
      {"[Audio]\nOutQuality=\n", NUM(s.Audio.PlayQuality), acq_HIGH},
      {"[Audio]\nInMaxTime=5000\n", NUM(s.Audio.CaptMaxTime), 3000},
      {"[Audio]\nInMaxTime=-7\n", NUM(s.Audio.CaptMaxTime), -7},
      {"[Audio]\nOutDelayConst=-3\n", NUM(s.Audio.OutDelayConst), 1},
      {"[Audio]\nOutDelayConst=900\n", NUM(s.Audio.OutDelayConst), 600},
      {"[Audio]\nOutDelayConst=0\n", NUM(s.Audio.OutDelayConst), 0},
      {"[Audio]\nAudioDeadTimeout=0\n", NUM(s.Audio.aud_AudioDeadTimeout), 5},
      {"[Audio]\nAudioDeadTimeout=1\n", NUM(s.Audio.aud_AudioDeadTimeout), 2},
      {"[Audio]\nAudioDeadTimeout=30\n", NUM(s.Audio.aud_AudioDeadTimeout), 10},
      {"[Audio]\nAudioDeadInterval=5\n", NUM(s.Audio.aud_AudioDeadInterval), 10},
      {"[Audio]\nAudioDeadInterval=0\n", NUM(s.Audio.aud_AudioDeadInterval), 25},
      {"[Audio]\nInDtmfQualityThreshold=3\n", NUM(s.Audio.CaptDTMFQualityThreshold), 5},
      {"[Audio]\nInDtmfFactor=0\n", NUM(s.Audio.CaptDTMFFactor), 1},
      {"[Audio]\nInDtmfFactor=30\n", NUM(s.Audio.CaptDTMFFactor), 20},
      {"[Audio]\nInDtmfSilenceThreshold=-1\n", NUM(s.Audio.CaptDTMFSilenceThreshold), 800},
      {"[Audio]\nInDtmfSilenceThreshold=40000\n", NUM(s.Audio.CaptDTMFSilenceThreshold), 32767},
      {"[Audio]\nInSampleRate=12345\n", NUM(s.Audio.CaptSampleRate), 12345},
      {"[Audio]\nOutSampleRate=x\n", NUM(s.Audio.PlaySampleRate), 44100},
      {"[Audio]\nInFactor=-9\nOutFactor=9\n", NUM(s.Audio.CaptFactor * 100 + s.Audio.PlayFactor),
       -891},  // stored as read; applied later
      {"[Audio]\nInCaptureAfterApproval=1\n", NUM(s.Audio.CaptAfterApproval), 1},
      {"[Audio]\nInHPFEnabled=yes\nInHPFOrder=4\n",
       NUM(s.Audio.CaptHPFEnabled * 10 + s.Audio.CaptHPFOrder), 14},
      {"[Audio]\nInDtmfEnabled=yes\n", NUM(s.Audio.CaptDTMFEnabled), 1},
      {"[Audio]\nOutBufferLimitTime=2000\n", NUM(s.Audio.PlayBufferLimitTime), 2000},
      {"[Audio]\nOutDelayLatency=no\n", NUM(s.Audio.OutDelayLatency), 0},
      {"[Audio]\nThreadPriority=2\nMeterMode=3\n",
       NUM(s.Audio.ThreadPriority * 10 + s.Audio.MeterMode), 23},
      // AGC: tri-state Enabled, integers, reals with "." only.
      {"[Audio]\nInAGCEnabled=yes\n", NUM(s.Audio.CaptAGC.Enabled), 1},
      {"[Audio]\nInAGCEnabled= yes\n", NUM(s.Audio.CaptAGC.Enabled), 1},
      {"[Audio]\nInAGCEnabled = 1\n", NUM(s.Audio.CaptAGC.Enabled), 1},
      {"[Audio]\nInAGCEnabled=0\n", NUM(s.Audio.CaptAGC.Enabled), 0},
      {"[Audio]\nInAGCEnabled=maybe\n", NUM(s.Audio.CaptAGC.Enabled), -1},
      {"[Audio]\nInAGCEnabled=\n", NUM(s.Audio.CaptAGC.Enabled), -1},
      {"[Audio]\nOutAGCEnabled=off\n", NUM(s.Audio.PlayAGC_c.Enabled), 0},
      {"[Audio]\nInAGCLevel=90\n", NUM(s.Audio.CaptAGC.Level), 90},
      {"[Audio]\nInAGCMaxGain=12.5\n", NUM(s.Audio.CaptAGC.MaxGain), 12.5},
      {"[Audio]\nInAGCMaxGain=12,5\n", NUM(s.Audio.CaptAGC.MaxGain), -1.0},
      {"[Audio]\nInAGCMode=300\n", NUM(s.Audio.CaptAGC.Mode), 300},
      {"[Audio]\nInAGCTimeConst=40\n", NUM(s.Audio.CaptAGC.TimeConst), 40},
      {"[Audio]\nOutAGCThreshold=40.25\n", NUM(s.Audio.PlayAGC_c.Threshhold), 40.25},
      {"[Audio]\nOutAGCThreshold=abc\n", NUM(s.Audio.PlayAGC_c.Threshhold), 0.0},
      {"[Audio]\nOutAGCLevel=70\n", NUM(s.Audio.PlayAGC_c.Level * 1000 + s.Audio.CaptAGC.Level),
       69999},
  });
  RunText({
      // Left-trimmed only; escapes decoded for the capture device alone.
      {"[Audio]\nInDevice=  hw\\sone  \n", TEXT(s.Audio.CaptDeviceName), u"hw one  "},
      {"[Audio]\nInDevice=a\\tb\\\\c\\x\n", TEXT(s.Audio.CaptDeviceName), u"a\tb\\c"},
      {"[Audio]\nOutDevice=  out\\sdev \n", TEXT(s.Audio.PlayDeviceName), u"out\\sdev "},
      {"[Audio]\nInDevice=\n", TEXT(s.Audio.CaptDeviceName), u""},
      {"[Audio]\nAudioDeadScript= dead.sh \n", TEXT(s.Audio.aud_AudioDeadScript), u"dead.sh"},
  });
}

// GsmPassMode turns off both AGCs, both high-pass filters and DTMF even though each was enabled in
// the same file. The AGC level is left as read.
TEST(SetupAudio, GsmPassModeSwitchesProcessingOff) {
  const TKyvSetupData s = LoadIniText(
      "[Audio]\nGsmPassMode=yes\nInAGCEnabled=1\nOutAGCEnabled=1\nInHPFEnabled=1\n"
      "OutHPFEnabled=1\nInDtmfEnabled=1\nInAGCLevel=80\n");
  EXPECT_TRUE(s.Audio.aud_GsmPassMode);
  EXPECT_EQ(s.Audio.CaptAGC.Enabled, 0);
  EXPECT_EQ(s.Audio.PlayAGC_c.Enabled, 0);
  EXPECT_FALSE(s.Audio.CaptHPFEnabled);
  EXPECT_FALSE(s.Audio.PlayHPFEnabled);
  EXPECT_FALSE(s.Audio.CaptDTMFEnabled);
  EXPECT_EQ(s.Audio.CaptAGC.Level, 80);  // the other settings stay
}

// SetAudioDefaults on a fresh record. Unlike a loaded file, it does not set the DTMF thresholds,
// which stay at the record's zero values.
TEST(SetupAudio, Defaults) {
  TKyvAudioParams a;
  SetAudioDefaults(a);
  EXPECT_EQ(a.ThreadPriority, -1);
  EXPECT_EQ(a.MeterMode, -1);
  EXPECT_EQ(a.CaptSampleRate, 44100);
  EXPECT_EQ(a.PlaySampleRate, 44100);
  EXPECT_EQ(a.CaptQuality, acq_HIGH);
  EXPECT_EQ(a.PlayQuality, acq_HIGH);
  EXPECT_EQ(a.CaptFactor, 2);
  EXPECT_EQ(a.PlayFactor, 2);
  EXPECT_EQ(a.aud_CaptPreCapturedTime, -1);
  EXPECT_EQ(a.CaptAGC.Enabled, -1);
  EXPECT_EQ(a.PlayAGC_c.MaxGain, -1.0f);
  EXPECT_EQ(a.CaptHPFOrder, -1);
  EXPECT_EQ(a.PlayBufferLimitTime, -1);
  EXPECT_EQ(a.OutDelayConst, 1);
  EXPECT_TRUE(a.OutDelayLatency);
  EXPECT_EQ(a.aud_AudioDeadTimeout, 5);
  EXPECT_EQ(a.aud_AudioDeadInterval, 25);
  // Left as a fresh record has them.
  EXPECT_EQ(a.CaptDTMFSilenceThreshold, 0);
  EXPECT_EQ(a.CaptDTMFQualityThreshold, 0);
  EXPECT_EQ(a.CaptDTMFFactor, 0);
  EXPECT_FALSE(a.aud_GsmPassMode);
}

// The engine writes AGC and filter settings back into the shared record while
// the front end and the audio engine read it.
TEST(SetupAudioThreaded, WriteBacksAreAtomic) {
  // After LinkSetupData, l.Audio points at s.Audio (checked in SetupLoad), so the writer's stores
  // through l.Audio land in the same record the reader copies.
  TKyvSetupData s;
  SetAudioDefaults(s.Audio);
  TKyvConfigLinker l;
  LinkSetupData(s, l);
  // The writer cycles Level through 0..100, MaxGain through 0..59, Enabled through 0 and 1, and
  // toggles the high-pass flag, 20000 times.
  std::thread writer([&] {
    for (int i = 0; i < 20000; ++i) {
      l.Audio->CaptAGC.Level = i % 101;
      l.Audio->PlayAGC_c.MaxGain = static_cast<float>(i % 60);
      l.Audio->CaptAGC.Enabled = i & 1;
      l.Audio->CaptHPFEnabled = (i & 2) != 0;
    }
  });
  int bad = 0;
  // The reader takes a whole-record copy and also reads single fields directly. It counts any
  // value outside the union of the defaults (-1) and the writer's ranges, so a torn or foreign
  // value shows up as bad.
  for (int i = 0; i < 20000; ++i) {
    const TKyvAudioParams copy = s.Audio;  // the front end copies it for printing
    const int32_t level = copy.CaptAGC.Level;
    const float gain = s.Audio.PlayAGC_c.MaxGain;
    const int32_t enabled = s.Audio.CaptAGC.Enabled;
    if (level < -1 || level > 100 || gain < -1.0f || gain > 59.0f || enabled < -1 || enabled > 1)
      ++bad;
  }
  // Joining first makes the final store visible. The last iteration is i = 19999, and 19999 % 101
  // = 1, so Level ends at 1.
  writer.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(s.Audio.CaptAGC.Level, 19999 % 101);
}

TEST(SetupRadio, Values) {
  // SquelchSettlingTime turns 0 into 1 and caps at 10000. When SquelchSettlingTimeIn is absent it
  // copies the already clamped value (300 gives 300, 20000 gives 10000). An explicit 50 is kept,
  // so 10000*100000+50 = 1000000050. SkipShortTime rounds to a multiple of 40 with halves up
  // (59/40 = 1.475 gives 40, 60/40 = 1.5 gives 80) and clamps to 0..5000. DtmfTimeout clamps 0 to
  // 1 and 100 to 60 but resets -3 to 15. CTCSSWakeTime caps at 1000, including 4294967295, and
  // turns -1 into 0. A ResetCosDetectorOnTxRejectDelay of 800 plus the enabled flag 1 gives 801,
  // while -5 falls back to 500.
  RunNum({
      {"", NUM(s.Radio.CTCSSWakeTime), 0},
      {"", NUM(s.Radio.CarrierCatchTime), 0},
      {"", NUM(s.Radio.CarrierLostTime), 0},
      {"", NUM(s.Radio.ResetCosDetectorOnTxRejectDelay), 500},
      {"", NUM(s.Radio.CourtesyDelay), -1},
      {"", NUM(s.Radio.radio_SquelchSettlingTime), 1},
      {"", NUM(s.Radio.radio_SquelchSettlingTimeIn), 1},
      {"", NUM(s.Radio.PTTEnabled), 1},
      {"", NUM(s.Radio.ResetCosDetectorOnTxRejectEnabled), 0},
      {"", NUM(s.Radio.DtmfCommandTimeout), 15},
      {"", NUM(s.Radio.radio_SkipShortTime), 0},
      {"[Radio]\nSquelchSettlingTime=0\n", NUM(s.Radio.radio_SquelchSettlingTime), 1},
      {"[Radio]\nSquelchSettlingTime=0\n", NUM(s.Radio.radio_SquelchSettlingTimeIn), 1},
      {"[Radio]\nSquelchSettlingTime=300\n", NUM(s.Radio.radio_SquelchSettlingTimeIn), 300},
      {"[Radio]\nSquelchSettlingTime=20000\nSquelchSettlingTimeIn=50\n",
       NUM(s.Radio.radio_SquelchSettlingTime * 100000 + s.Radio.radio_SquelchSettlingTimeIn),
       1000000050.0},
      {"[Radio]\nSquelchSettlingTime=20000\n", NUM(s.Radio.radio_SquelchSettlingTimeIn), 10000},
      {"[Radio]\nSkipShortTime=59\n", NUM(s.Radio.radio_SkipShortTime), 40},
      {"[Radio]\nSkipShortTime=60\n", NUM(s.Radio.radio_SkipShortTime), 80},
      {"[Radio]\nSkipShortTime=19\n", NUM(s.Radio.radio_SkipShortTime), 0},
      {"[Radio]\nSkipShortTime=20\n", NUM(s.Radio.radio_SkipShortTime), 40},
      {"[Radio]\nSkipShortTime=7000\n", NUM(s.Radio.radio_SkipShortTime), 5000},
      {"[Radio]\nSkipShortTime=-5\n", NUM(s.Radio.radio_SkipShortTime), 0},
      {"[Radio]\nDtmfTimeout=0\n", NUM(s.Radio.DtmfCommandTimeout), 1},
      {"[Radio]\nDtmfTimeout=-3\n", NUM(s.Radio.DtmfCommandTimeout), 15},
      {"[Radio]\nDtmfTimeout=100\n", NUM(s.Radio.DtmfCommandTimeout), 60},
      {"[Radio]\nCTCSSWakeTime=5000\n", NUM(s.Radio.CTCSSWakeTime), 1000},
      {"[Radio]\nCTCSSWakeTime=-1\n", NUM(s.Radio.CTCSSWakeTime), 0},
      {"[Radio]\nCTCSSWakeTime=4294967295\n", NUM(s.Radio.CTCSSWakeTime), 1000},
      {"[Radio]\nCTCSSWakeTime=250\n", NUM(s.Radio.CTCSSWakeTime), 250},
      {"[Radio]\nCarrierCatchTime=-1\n", NUM(s.Radio.CarrierCatchTime), 0},
      {"[Radio]\nCarrierCatchTime=300\n", NUM(s.Radio.CarrierCatchTime), 300},
      {"[Radio]\nCarrierLostTime=9000\n", NUM(s.Radio.CarrierLostTime), 9000},  // applied later
      {"[Radio]\nCourtesyDelay=700\n", NUM(s.Radio.CourtesyDelay), 700},
      {"[Radio]\nResetCosDetectorOnTxRejectDelay=800\nResetCosDetectorOnTxReject=yes\n",
       NUM(s.Radio.ResetCosDetectorOnTxRejectDelay + s.Radio.ResetCosDetectorOnTxRejectEnabled),
       801},
      {"[Radio]\nResetCosDetectorOnTxRejectDelay=-5\n", NUM(s.Radio.ResetCosDetectorOnTxRejectDelay),
       500},
      {"[Radio]\nResetCosDetectorOnTxRejectDelay=0\n", NUM(s.Radio.ResetCosDetectorOnTxRejectDelay), 0},
      {"[Radio]\nPTTEnabled=0\n", NUM(s.Radio.PTTEnabled), 0},
  });
  // Radio text values are trimmed only at the ends, so semicolons, colons and '=' inside them
  // survive.
  RunText({
      {"[Radio]\nPTT= com:/dev/ttyS0:RTS \n", TEXT(s.Radio.PTTCfg), u"com:/dev/ttyS0:RTS"},
      {"[Radio]\nCOS=vox\nLIGHT=l\nSTATIC=a;b\n",
       TEXT(s.Radio.COSCfg + u"|" + s.Radio.LightCfg + u"|" + s.Radio.StaticCfg), u"vox|l|a;b"},
      {"[Radio]\nDtmfCommands=*1=x;*2=y\n", TEXT(s.Radio.DtmfCommands), u"*1=x;*2=y"},
      {"[Radio]\nIdNoSoundListFileName=ids.txt\n", TEXT(s.Radio.radio_IdNoSoundListFileName),
       u"ids.txt"},
  });
}

TEST(SetupSystem, Values) {
  RunText({
      {"", TEXT(s.System.StartDir + u"|" + s.System.ExeDir), u"/start|/opt/kyv"},
      {"", TEXT(s.System.DynamicPasswordFileName), u"dynpass1.dat"},
      {"", TEXT(s.System.BackupServersFileName), u"backupserver1.dat"},
      {"[System]\nCharsetName=cp1251\n", TEXT(s.System.SystemCharsetName), u"CP1251"},
      {"[System]\nTempDir=/t\nWriteDir=w\nLogFile=l.log\nPidFile=p.pid\n",
       TEXT(s.System.TempDir + s.System.WriteDir + s.System.LogFile + s.System.PidFile),
       u"/twl.logp.pid"},
      {"", TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u";"},
      {"[System]\nLogClientListDelimiter=\\ux2c\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u","},
      {"[System]\nLogClientListDelimiter=\\44\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u","},
      {"[System]\nLogClientListDelimiter=\\x3B\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u";"},
      {"[System]\nLogClientListDelimiter=\\X09\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u"\t"},
      {"[System]\nLogClientListDelimiter=\\x110000\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u";"},
      {"[System]\nLogClientListDelimiter=\\abc\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u";"},
      {"[System]\nLogClientListDelimiter=\\-44\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u";"},
      {"[System]\nLogClientListDelimiter=|x\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u"|"},
      {"[System]\nLogClientListDelimiter=\n",
       TEXT(std::u16string(1, s.System.LogClientListDelimiter)), u";"},
  });
  // LogClientList takes words or numbers. Out-of-range numbers land on the end values (7 gives
  // clsm_ID, -2 gives clsm_NONE), and "on" or an unknown word keeps clsm_NUMBER.
  RunNum({
      {"", NUM(s.System.LogClientListMode), clsm_NUMBER},
      {"[System]\nLogClientList=7\n", NUM(s.System.LogClientListMode), clsm_ID},
      {"[System]\nLogClientList=-2\n", NUM(s.System.LogClientListMode), clsm_NONE},
      {"[System]\nLogClientList=on\n", NUM(s.System.LogClientListMode), clsm_NUMBER},
      {"[System]\nLogClientList=ful\n", NUM(s.System.LogClientListMode), clsm_FULL},
      {"[System]\nLogClientList=xyz\n", NUM(s.System.LogClientListMode), clsm_NUMBER},
      {"[System]\nLogClientList=2\n", NUM(s.System.LogClientListMode), clsm_FULL},
  });
}

// Each boolean System key is checked three ways: absent, set opposite to its default, and set to
// an unreadable word. Some keys differ from their field names, e.g. LogCheckServer sets
// LogCheckMainServer.
TEST(SetupSystem, LogSwitches) {
  struct Switch {
    const char* Key;
    // A pointer to a bool member of TKyvSystemParameters, so one loop can read any switch from the
    // three loaded records.
    bool TKyvSystemParameters::*Field;
    bool Default;
  };
  const Switch switches[] = {
      {"LogKeepalive", &TKyvSystemParameters::LogKeepAlive, false},
      {"LogSilentBlocks", &TKyvSystemParameters::LogSilentBlocks, false},
      {"LogRxWaitsPlayStop", &TKyvSystemParameters::LogRxWaitsPlayStop, false},
      {"LogGotEmptyBuffer", &TKyvSystemParameters::LogGotEmptyBuffer, false},
      {"LogControlSound", &TKyvSystemParameters::LogControlSound, true},
      {"LogExternalSound", &TKyvSystemParameters::LogExternalSound, true},
      {"LogCarrier", &TKyvSystemParameters::LogCarrier, true},
      {"LogSkippedAudio", &TKyvSystemParameters::LogSkippedAudio, false},
      {"LogTiming", &TKyvSystemParameters::LogTiming, false},
      {"LogRx", &TKyvSystemParameters::LogRx, true},
      {"LogTx", &TKyvSystemParameters::LogTx, true},
      {"LogTxWaitsDataEnded", &TKyvSystemParameters::LogTxWaitsDataEnded, false},
      {"LogTxDataEnded", &TKyvSystemParameters::LogTxDataEnded, false},
      {"LogBackupServerMode", &TKyvSystemParameters::LogBackupServerMode, true},
      {"LogCheckServer", &TKyvSystemParameters::LogCheckMainServer, true},
      {"LogRecorder", &TKyvSystemParameters::LogRecorder, true},
      {"LogDtmfTones", &TKyvSystemParameters::LogDtmfTones, true},
      {"LogDtmfCommands", &TKyvSystemParameters::LogDtmfCommands, true},
      {"LogAudioErrors", &TKyvSystemParameters::LogAudioErrors, true},
      {"AudioFilesConvert", &TKyvSystemParameters::AudioFilesConvert, true},
      {"LogPtt", &TKyvSystemParameters::sys_LogPtt, false},
      {"LogExec", &TKyvSystemParameters::sys_LogExec, true},
  };
  // Builds two files: one that flips every switch using the spaced form "key = on/off", and one
  // that sets every switch to "perhaps".
  std::string flipped = "[System]\n";
  std::string junk = "[System]\n";
  for (const Switch& w : switches) {
    flipped += std::string(w.Key) + " = " + (w.Default ? "off" : "on") + "\n";
    junk += std::string(w.Key) + "=perhaps\n";
  }
  // Three loads are enough for all switches; the junk file must leave every field at its default.
  const TKyvSetupData none = LoadIniText("");
  const TKyvSetupData f = LoadIniText(flipped);
  const TKyvSetupData j = LoadIniText(junk);
  for (const Switch& w : switches) {
    SCOPED_TRACE(w.Key);
    // .* reads the field named by the member pointer from each loaded record.
    EXPECT_EQ(none.System.*w.Field, w.Default);
    EXPECT_EQ(f.System.*w.Field, !w.Default);
    EXPECT_EQ(j.System.*w.Field, w.Default);
  }
}

TEST(SetupSounds, Values) {
  // The enable defaults are listed by control-sound index, and KyvControlSoundCount must match
  // this array's length; every file name defaults to empty.
  const TKyvSetupData none = LoadIniText("");
  const bool enableDefaults[KyvControlSoundCount] = {true,  false, true,  true,  true,
                                                      false, true,  false, false, false};
  for (int i = 0; i < KyvControlSoundCount; ++i) {
    EXPECT_EQ(none.Sounds.Enables[i], enableDefaults[i]) << i;
    EXPECT_EQ(U8(none.Sounds.FileNames[i]), "") << i;
  }
  // ConnectSoundCfgFileName falls back to "connsounds.cfg" when empty or blank. SoundRoger fills
  // the csnd_RadioEOT slot. The empty-net courtesy slot borrows SoundCourtesy only when
  // EnableCourtesyEmptyNet is set and EnableCourtesy is not off; its own SoundCourtesyEmptyNet
  // wins when given.
  RunText({
      {"", TEXT(s.Sounds.ConnectSoundCfgFileName), u"connsounds.cfg"},
      {"[Sounds]\nConnectSoundCfgFileName=\n", TEXT(s.Sounds.ConnectSoundCfgFileName),
       u"connsounds.cfg"},
      {"[Sounds]\nConnectSoundCfgFileName=  \n", TEXT(s.Sounds.ConnectSoundCfgFileName),
       u"connsounds.cfg"},
      {"[Sounds]\nConnectSoundCfgFileName= my.cfg \n", TEXT(s.Sounds.ConnectSoundCfgFileName),
       u"my.cfg"},
      {"[Sounds]\nSoundsDir=snd\nSoundRoger= r.wav \nSoundServerEOT=e.wav\n",
       TEXT(s.Sounds.SoundsDir + u"|" + s.Sounds.FileNames[csnd_RadioEOT] + u"|" +
            s.Sounds.FileNames[csnd_ServerEOT]),
       u"snd|r.wav|e.wav"},
      {"[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesyEmptyNet=true\n",
       TEXT(s.Sounds.FileNames[csnd_CourtesyEmptyNet]), u"c.wav"},
      {"[Sounds]\nSoundCourtesy=c.wav\n", TEXT(s.Sounds.FileNames[csnd_CourtesyEmptyNet]), u""},
      {"[Sounds]\nSoundCourtesy=c.wav\nEnableCourtesy=no\nEnableCourtesyEmptyNet=yes\n",
       TEXT(s.Sounds.FileNames[csnd_CourtesyEmptyNet]), u""},
      {"[Sounds]\nSoundCourtesy=c.wav\nSoundCourtesyEmptyNet=n.wav\nEnableCourtesyEmptyNet=1\n",
       TEXT(s.Sounds.FileNames[csnd_CourtesyEmptyNet]), u"n.wav"},
      {"[Sounds]\nConnectSoundExtScript=x.sh\nConnectSoundExtDir=d\n",
       TEXT(s.Sounds.snd_ConnectSoundExtScript + s.Sounds.ConnectSoundExtDir), u"x.shd"},
  });
  // Packed checks: 1*10+0 = 10 shows EnableConnect on and EnableError off; 1*100+0*10+1 = 101
  // covers the three connect-sound flags.
  RunNum({
      {"", NUM(s.Sounds.ConnectSoundCfgEnabled), 0},
      {"", NUM(s.Sounds.ConnectSoundSupremacy), 1},
      {"", NUM(s.Sounds.ConnectSoundExtEnabled), 0},
      {"[Sounds]\nEnableConnect=yes\nEnableError=no\n",
       NUM(s.Sounds.Enables[csnd_Connect] * 10 + s.Sounds.Enables[csnd_Error]), 10},
      {"[Sounds]\nConnectSoundCfgEnabled=1\nConnectSoundSupremacy=0\nConnectSoundExtEnabled=1\n",
       NUM(s.Sounds.ConnectSoundCfgEnabled * 100 + s.Sounds.ConnectSoundSupremacy * 10 +
           s.Sounds.ConnectSoundExtEnabled),
       101},
  });
}

TEST(SetupHours, Values) {
  // GuardTime is -2 when absent or empty and -1 when unreadable; numbers are kept.
  // ClampHourGuardTime turns both negatives into 120 and clamps the rest to 60..300. ExtKeepTime
  // -1 becomes 180 and others clamp to 1..1440. HourExtKeepEnabledOf maps -1 and junk to 1, while
  // "0" or "no" give 0. The last row sums 1+1+1-250 = -247.
  RunNum({
      {"", NUM(s.Hours.hrs_Enabled), 0},
      {"", NUM(s.Hours.Correction), 0},
      {"", NUM(s.Hours.GuardTime), -2},
      {"[Hours]\nGuardTime=\n", NUM(s.Hours.GuardTime), -2},
      {"[Hours]\nGuardTime=abc\n", NUM(s.Hours.GuardTime), -1},
      {"[Hours]\nGuardTime=30\n", NUM(s.Hours.GuardTime), 30},
      {"", NUM(ClampHourGuardTime(s.Hours.GuardTime)), 120},
      {"[Hours]\nGuardTime=abc\n", NUM(ClampHourGuardTime(s.Hours.GuardTime)), 120},
      {"[Hours]\nGuardTime=30\n", NUM(ClampHourGuardTime(s.Hours.GuardTime)), 60},
      {"[Hours]\nGuardTime=400\n", NUM(ClampHourGuardTime(s.Hours.GuardTime)), 300},
      {"[Hours]\nGuardTime=90\n", NUM(ClampHourGuardTime(s.Hours.GuardTime)), 90},
      {"", NUM(s.Hours.ExtKeepTime), -1},
      {"", NUM(ClampHourExtKeepTime(s.Hours.ExtKeepTime)), 180},
      {"[Hours]\nExtKeepTime=0\n", NUM(ClampHourExtKeepTime(s.Hours.ExtKeepTime)), 1},
      {"[Hours]\nExtKeepTime=5000\n", NUM(ClampHourExtKeepTime(s.Hours.ExtKeepTime)), 1440},
      {"[Hours]\nExtKeepTime=30\n", NUM(ClampHourExtKeepTime(s.Hours.ExtKeepTime)), 30},
      {"", NUM(s.Hours.ExtKeepEnabled), -1},
      {"", NUM(HourExtKeepEnabledOf(s.Hours.ExtKeepEnabled)), 1},
      {"[Hours]\nExtKeepEnabled=0\n", NUM(HourExtKeepEnabledOf(s.Hours.ExtKeepEnabled)), 0},
      // Trimmed like every other value: "= no" disables.
      {"[Hours]\nExtKeepEnabled = no\n", NUM(HourExtKeepEnabledOf(s.Hours.ExtKeepEnabled)), 0},
      {"[Hours]\nExtKeepEnabled=junk\n", NUM(HourExtKeepEnabledOf(s.Hours.ExtKeepEnabled)), 1},
      {"[Hours]\nEnabled=1\nDebug=1\nExtEnabled=1\nCorrection=-250\n",
       NUM(s.Hours.hrs_Enabled + s.Hours.Debug + s.Hours.ExtEnabled + s.Hours.Correction), -247},
  });
  // Interval is stored as trimmed text, defaulting to "60"; ParseHourIntervalText turns it into
  // minutes later.
  RunText({
      {"", TEXT(s.Hours.IntervalStr), u"60"},
      {"[Hours]\nInterval= 15 \n", TEXT(s.Hours.IntervalStr), u"15"},
      {"[Hours]\nDir=h\nExtScript=s\nExtDir=e\nExtTempDir=t\n",
       TEXT(s.Hours.HoursDir + s.Hours.ExtScript + s.Hours.ExtHoursDir + s.Hours.ExtTempDir),
       u"hset"},
  });
}

// Expected minutes per text: 30, 20 and 2 are kept, 120 is kept, 1 and 180 give 2, and 7, 45, 90,
// 0, -5, "abc" and "" give 60. Surrounding blanks are trimmed before parsing.
TEST(SetupHours, Interval) {
  const struct {
    const char16_t* Text;
    int32_t Minutes;
  } cases[] = {{u"1", 2},    {u"7", 60},  {u"45", 60}, {u"120", 120}, {u"180", 2},
               {u"abc", 60}, {u"0", 60},  {u"-5", 60}, {u"30", 30},   {u" 20 ", 20},
               {u"2", 2},    {u"90", 60}, {u"", 60}};
  for (const auto& c : cases)
    EXPECT_EQ(ParseHourIntervalText(c.Text), c.Minutes) << U8(c.Text);
}

// An empty [Informer] section leaves the config fields at -1. InformerCfgToWork resolves those -1
// values into working defaults: disabled, 900000 ticks between runs, sequence mode, silence off
// with 300000 ticks and 2000.
TEST(SetupInformer, NoKeys) {
  const TKyvSetupData s = LoadIniText("[Informer]\n");
  EXPECT_EQ(s.Informer.InformerEnabled, -1);
  EXPECT_EQ(s.Informer.Mode, -1);
  EXPECT_EQ(U8(s.Informer.Directory), "informer");
  EXPECT_EQ(U8(s.Informer.ExtDir), "");
  TKyvInformerWorkParams w;
  InformerCfgToWork(s.Informer, w);
  EXPECT_FALSE(w.Enabled);
  EXPECT_EQ(U8(w.Directory), "informer");
  EXPECT_EQ(w.IntervalTicks, 900000u);
  EXPECT_EQ(w.Mode, infm_Sequence);
  EXPECT_FALSE(w.SilenceEnabled);
  EXPECT_EQ(w.SilenceIntervalTicks, 300000u);
  EXPECT_EQ(w.SilenceTime, 2000u);
  EXPECT_FALSE(w.ExtEnabled);
}

TEST(SetupInformer, Values) {
  // Prepends the section header so each case lists keys only, then converts the loaded config into
  // working parameters.
  const auto work = [](const std::string& aIni) {
    TKyvInformerWorkParams w;
    InformerCfgToWork(LoadIniText("[Informer]\n" + aIni).Informer, w);
    return w;
  };
  // Intervals are given in seconds and become ticks by multiplying by 1000 after clamping to
  // 20..7200. 0 is clamped to the floor (20000) rather than defaulted. SilenceTime is not
  // multiplied and clamps to 100..5000.
  EXPECT_EQ(work("Interval=5\n").IntervalTicks, 20000u);
  EXPECT_EQ(work("Interval=10000\n").IntervalTicks, 7200000u);
  EXPECT_EQ(work("Interval=600\n").IntervalTicks, 600000u);
  EXPECT_EQ(work("Interval=0\n").IntervalTicks, 20000u);
  EXPECT_EQ(work("SilenceInterval=7200\n").SilenceIntervalTicks, 7200000u);
  EXPECT_EQ(work("SilenceInterval=19\n").SilenceIntervalTicks, 20000u);
  EXPECT_EQ(work("SilenceInterval=9000\n").SilenceIntervalTicks, 7200000u);
  EXPECT_EQ(work("SilenceTime=50\n").SilenceTime, 100u);
  EXPECT_EQ(work("SilenceTime=9000\n").SilenceTime, 5000u);
  EXPECT_EQ(work("SilenceTime=0\n").SilenceTime, 100u);
  EXPECT_EQ(work("Mode=rnd\n").Mode, infm_Random);
  EXPECT_EQ(work("Mode = r \n").Mode, infm_Random);
  EXPECT_EQ(work("Mode=xyz\n").Mode, infm_Sequence);
  EXPECT_EQ(work("Mode=seq\n").Mode, infm_Sequence);
  EXPECT_TRUE(work("Enabled=yes\n").Enabled);
  // The ordinary spelling with blanks enables it too.
  EXPECT_TRUE(work("Enabled = yes\n").Enabled);
  EXPECT_FALSE(work("Enabled=0\n").Enabled);
  EXPECT_TRUE(work("SilenceEnabled= 1\n").SilenceEnabled);
  EXPECT_TRUE(work("ExtEnabled=on\n").ExtEnabled);
  const TKyvInformerWorkParams w = work("Dir=ann\nExtScript=x.sh\nExtDir= ed\nExtTempDir=et\n");
  EXPECT_EQ(U8(w.Directory), "ann");
  EXPECT_EQ(U8(w.ExtScript + w.ExtDir + w.ExtTempDir), "x.shedet");

  // SetInformerCfgDefaults sets every numeric field to -1. Directory and ExtDir become "informer",
  // and ExtScript and ExtTempDir stay empty, giving "informer|informer|".
  TKyvInformerCfgParams d;
  SetInformerCfgDefaults(d);
  EXPECT_EQ(d.InformerEnabled, -1);
  EXPECT_EQ(d.InformerInterval, -1);
  EXPECT_EQ(d.Mode, -1);
  EXPECT_EQ(d.SilenceEnabled, -1);
  EXPECT_EQ(d.SilenceInterval, -1);
  EXPECT_EQ(d.SilenceTime, -1);
  EXPECT_EQ(d.ExtEnabled, -1);
  EXPECT_EQ(U8(d.Directory + u"|" + d.ExtDir + u"|" + d.ExtScript + d.ExtTempDir),
            "informer|informer|");

  // Values set directly in the config, not only those read from a file, are trimmed by
  // InformerCfgToWork.
  TKyvInformerCfgParams spaced = d;
  spaced.ExtScript = u" s.sh ";
  TKyvInformerWorkParams ws;
  InformerCfgToWork(spaced, ws);
  EXPECT_EQ(U8(ws.ExtScript), "s.sh");
}

TEST(SetupRecorder, Values) {
  // MaxRecordTime clamps to 60..86400 with 0 giving 3600. The mode, direction and format words
  // have short forms, and unknown words keep the defaults.
  RunNum({
      {"", NUM(s.Recorder.wrc_Enabled), 0},
      {"", NUM(s.Recorder.wrc_Direction), krd_BOTH},
      {"", NUM(s.Recorder.wrc_FileNameFormat), kwff_LONG},
      {"", NUM(s.Recorder.wrc_SubdirMode), kwsm_YYYY_MM_DD},
      {"", NUM(s.Recorder.wrc_MaxRecordTime), 3600},
      {"[Recorder]\nMaxRecordTime=30\n", NUM(s.Recorder.wrc_MaxRecordTime), 60},
      {"[Recorder]\nMaxRecordTime=0\n", NUM(s.Recorder.wrc_MaxRecordTime), 3600},
      {"[Recorder]\nMaxRecordTime=100000\n", NUM(s.Recorder.wrc_MaxRecordTime), 86400},
      {"[Recorder]\nSubdirMode=yyyy-mmdd\n", NUM(s.Recorder.wrc_SubdirMode), kwsm_YYYY_MMDD},
      {"[Recorder]\nSubdirMode= ymd \n", NUM(s.Recorder.wrc_SubdirMode), kwsm_YYYYMMDD},
      {"[Recorder]\nSubdirMode=no\n", NUM(s.Recorder.wrc_SubdirMode), kwsm_NONE},
      {"[Recorder]\nSubdirMode=xyz\n", NUM(s.Recorder.wrc_SubdirMode), kwsm_YYYY_MM_DD},
      {"[Recorder]\nDirection=r\n", NUM(s.Recorder.wrc_Direction), krd_RADIO},
      {"[Recorder]\nDirection=server\n", NUM(s.Recorder.wrc_Direction), krd_SERVER},
      {"[Recorder]\nDirection=xyz\n", NUM(s.Recorder.wrc_Direction), krd_BOTH},
      {"[Recorder]\nFileNameFormat=s\n", NUM(s.Recorder.wrc_FileNameFormat), kwff_SHORT},
      {"[Recorder]\nFileNameFormat=xyz\n", NUM(s.Recorder.wrc_FileNameFormat), kwff_LONG},
      {"[Recorder]\nEnabled=yes\n", NUM(s.Recorder.wrc_Enabled), 1},
  });
  // Dir defaults to "recorder", and Script is trimmed, so " after.sh" arrives without its blank.
  RunText({
      {"", TEXT(s.Recorder.wrc_Directory), u"recorder"},
      {"[Recorder]\nDir=rec\nScript= after.sh\n",
       TEXT(s.Recorder.wrc_Directory + s.Recorder.wrc_Script), u"recafter.sh"},
  });
}

// DataDirectory joins a relative WriteDir onto ExeDir, uses an absolute one directly, and strips
// trailing slashes except for the root itself. DataFileName adds one separator, so "/" plus "x"
// gives "/x", and it raises on an empty name. LogFileNameFromConfig resolves against ExeDir, not
// WriteDir: with WriteDir "/" the default is still /opt/kyv/kyvclient.log. The log file value is
// trimmed, and an absolute path is kept.
TEST(SetupPaths, DataAndLogFiles) {
  TKyvSystemParameters s;
  s.ExeDir = u"/opt/kyv";
  EXPECT_EQ(U8(DataDirectory(s)), "/opt/kyv");
  s.WriteDir = u"data/";
  EXPECT_EQ(U8(DataDirectory(s)), "/opt/kyv/data");
  EXPECT_EQ(U8(DataFileName(u"dynpass1.dat", s)), "/opt/kyv/data/dynpass1.dat");
  s.WriteDir = u"/var/lib/kyv//";
  EXPECT_EQ(U8(DataDirectory(s)), "/var/lib/kyv");
  s.WriteDir = u"/";
  EXPECT_EQ(U8(DataFileName(u"x", s)), "/x");
  EXPECT_EQ(KyvRaisedText([&] { DataFileName(u"", s); }), "no file name");
  EXPECT_EQ(U8(LogFileNameFromConfig(s)), "/opt/kyv/kyvclient.log");
  s.LogFile = u" logs/k.log ";
  EXPECT_EQ(U8(LogFileNameFromConfig(s)), "/opt/kyv/logs/k.log");
  s.LogFile = u"/var/log/k.log";
  EXPECT_EQ(U8(LogFileNameFromConfig(s)), "/var/log/k.log");
}

// A missing file raises a message quoting the full path. A path that names a directory raises too.
// A file that starts with the UTF-8 byte order mark still parses. ConfigDir becomes the file's
// directory.
TEST(SetupLoad, MissingFileAndLinker) {
  TempDir dir;
  const std::u16string missing = FromU8(dir.Path() + "/none.cfg");
  TKyvSetupData s;
  EXPECT_EQ(KyvRaisedText([&] { LoadSetupData(missing, s, u"/", u"/"); }),
            "Config file \"" + dir.Path() + "/none.cfg\" not found");
  // A directory where the file is expected is no configuration file either.
  EXPECT_THROW(LoadSetupData(FromU8(dir.Path()), s, u"/", u"/"), Exception);

  const std::string name = dir.Write("k.cfg", "\xEF\xBB\xBF[Server]\nServerPort=4000\n");
  LoadSetupData(FromU8(name), s, u"/s", u"/e");
  EXPECT_EQ(s.Server.Work.ServerPort, 4000);
  EXPECT_EQ(U8(s.System.ConfigDir), dir.Path());

  // LinkSetupData points the linker at the sections of s and leaves Manager and Startup null.
  TKyvConfigLinker l;
  LinkSetupData(s, l);
  EXPECT_EQ(l.Audio, &s.Audio);
  EXPECT_EQ(l.Inet, &s.Internet);
  EXPECT_EQ(l.Server, &s.Server);
  EXPECT_EQ(l.System, &s.System);
  EXPECT_EQ(l.Sounds, &s.Sounds);
  EXPECT_EQ(l.Hours, &s.Hours);
  EXPECT_EQ(l.Informer, &s.Informer);
  EXPECT_EQ(l.Recorder, &s.Recorder);
  EXPECT_EQ(l.Manager, nullptr);
  EXPECT_EQ(l.Startup, nullptr);
}

// ReadUInt32Value accepts the full unsigned 32-bit range after trimming. Overflow, negatives,
// empty values and missing keys give the fallback. ReadTriStateValue gives 1 for a yes-word or any
// nonzero number, even one too big for 32 bits, 0 for zero, and -1 for other words, empty values
// and missing keys.
TEST(SetupValueKinds, UInt32AndTriState) {
  TempDir dir;
  const std::string name = dir.Write(
      "v.cfg", "[S]\nA=4294967295\nB=4294967296\nC=-1\nD= 7 \nE=\nT1= yes \nT2=0\nT3=x\n"
               "T4= 12 \nT5=99999999999\n");
  TIniFileUTF8 ini(FromU8(name), false);
  EXPECT_EQ(ReadUInt32Value(ini, u"S", u"A", 5), 4294967295u);
  EXPECT_EQ(ReadUInt32Value(ini, u"S", u"B", 5), 5u);
  EXPECT_EQ(ReadUInt32Value(ini, u"S", u"C", 5), 5u);
  EXPECT_EQ(ReadUInt32Value(ini, u"S", u"D", 5), 7u);
  EXPECT_EQ(ReadUInt32Value(ini, u"S", u"E", 5), 5u);
  EXPECT_EQ(ReadUInt32Value(ini, u"S", u"Z", 5), 5u);
  EXPECT_EQ(ReadTriStateValue(ini, u"S", u"T1"), 1);
  EXPECT_EQ(ReadTriStateValue(ini, u"S", u"T2"), 0);
  EXPECT_EQ(ReadTriStateValue(ini, u"S", u"T3"), -1);
  EXPECT_EQ(ReadTriStateValue(ini, u"S", u"T4"), 1);
  EXPECT_EQ(ReadTriStateValue(ini, u"S", u"T5"), 1);
  EXPECT_EQ(ReadTriStateValue(ini, u"S", u"E"), -1);
  EXPECT_EQ(ReadTriStateValue(ini, u"S", u"Z"), -1);
}
