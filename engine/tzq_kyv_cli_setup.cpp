/*
 * Reads the INI configuration into TKyvSetupData section by section and holds the clamps that turn
 * raw values into working ones. LoadSetupData checks that the file exists, opens it once and hands
 * the reader to each Read*Section in turn. Each reader fills its struct through shared helpers for
 * the text, host, word, tri-state and unsigned 32-bit kinds, with a default for each key. Many
 * fields keep -1 as "not given", and the Clamp functions and InformerCfgToWork later map those to
 * working values. LinkSetupData points a TKyvConfigLinker at parts of the same data, and
 * DataDirectory and DataFileName place written files.
 */
#include "engine/tzq_kyv_cli_setup.h"

#include <cstdint>
#include <exception>
#include <string>

#include "common/tzq_kyv_const.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_checksums.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

namespace {

using std::u16string;

// The text kind: the INI reader trims, and the value is trimmed once more
// with the same rule (which changes nothing, but keeps the kind's meaning in
// one place).
u16string ReadText(const TIniFileUTF8& aIni, const u16string& aSection, const u16string& aKey,
                   const u16string& aDefault) {
  return TrimUnicode(aIni.ReadString(aSection, aKey, aDefault));
}

// A host: an IPv6 literal may be written in brackets, the way the program
// shows it beside a port.
u16string ReadHost(const TIniFileUTF8& aIni, const u16string& aSection, const u16string& aKey,
                   const u16string& aDefault) {
  // Trimming comes first, so " [::1] " is stripped of its blanks and then of its brackets.
  return StripIPv6Brackets(ReadText(aIni, aSection, aKey, aDefault));
}

u16string ReadTextUpper(const TIniFileUTF8& aIni, const u16string& aSection,
                        const u16string& aKey, const u16string& aDefault) {
  // Used for charset names and, through ReadWord, for the words looked up in name tables, so a
  // lookup sees a single case.
  return AsciiUpperCaseW(ReadText(aIni, aSection, aKey, aDefault));
}

// The word kind before the table lookup: trimmed and upper-cased.
u16string ReadWord(const TIniFileUTF8& aIni, const u16string& aSection, const u16string& aKey,
                   std::u16string_view aDefault) {
  // The default goes through the same trimming and upper-casing, so an absent key parses exactly
  // like its table name.
  return ReadTextUpper(aIni, aSection, aKey, u16string(aDefault));
}

// Assumes aLow <= aHigh. With 400 and 1000, a value of 300 gives 400, 1200 gives 1000 and 600
// stays 600.
int32_t ClampRange(int32_t aValue, int32_t aLow, int32_t aHigh) {
  if (aValue < aLow) return aLow;
  if (aValue > aHigh) return aHigh;
  return aValue;
}

// Section names shared by every reader below.
const u16string kAuth = u"Auth";
const u16string kAudio = u"Audio";
const u16string kRadio = u"Radio";
const u16string kInternet = u"Internet";
const u16string kServer = u"Server";
const u16string kManager = u"Manager";
const u16string kMessage = u"Message";
const u16string kSystem = u"System";
const u16string kSounds = u"Sounds";
const u16string kHours = u"Hours";
const u16string kInformer = u"Informer";
const u16string kRecorder = u"Recorder";

// One control sound's keys. EnableDefault is what ReadLogical returns when the enable key is
// absent.
struct SoundCfgRec {
  const char16_t* FileKey;
  const char16_t* EnableKey;
  bool EnableDefault;
};

// Indexed by TKyvControlSound.
const SoundCfgRec kSoundCfg[KyvControlSoundCount] = {
    {u"SoundCourtesy", u"EnableCourtesy", true},
    {u"SoundCourtesyEmptyNet", u"EnableCourtesyEmptyNet", false},
    {u"SoundRoger", u"EnableRoger", true},
    {u"SoundNoConnection", u"EnableNoConnection", true},
    {u"SoundReject", u"EnableReject", true},
    {u"SoundConnect", u"EnableConnect", false},
    {u"SoundError", u"EnableError", true},
    {u"SoundRadioBOT", u"EnableRadioBOT", false},
    {u"SoundServerBOT", u"EnableServerBOT", false},
    {u"SoundServerEOT", u"EnableServerEOT", false},
};

// Used both when LogClientListDelimiter is absent and when its value gives no usable character.
constexpr char16_t kDefaultDelimiter = u';';

}  // namespace

void LinkSetupData(TKyvSetupData& aSetup, TKyvConfigLinker& aLinker) {
  // The linker is reset first, so no member keeps a pointer from an earlier link. Auth, Radio,
  // Manager and Msg get no pointer here. The pointers aim into aSetup, so aSetup must outlive
  // every use of the linker.
  aLinker = TKyvConfigLinker{};
  aLinker.Audio = &aSetup.Audio;
  aLinker.Inet = &aSetup.Internet;
  aLinker.Server = &aSetup.Server;
  aLinker.System = &aSetup.System;
  aLinker.Sounds = &aSetup.Sounds;
  aLinker.Hours = &aSetup.Hours;
  aLinker.Informer = &aSetup.Informer;
  aLinker.Recorder = &aSetup.Recorder;
}

// ---- Start-up.

std::u16string ConfigNotFoundText(const std::u16string& aFileName) {
  // For "a.ini" the text is: Config file "a.ini" not found.
  return u"Config file \"" + aFileName + u"\" not found";
}

// Throws before opening when the file is missing. Any exception from a section reader leaves the
// sections read so far filled and the rest untouched.
void LoadSetupData(const std::u16string& aConfigFileName, TKyvSetupData& aSetup,
                   const std::u16string& aStartDir, const std::u16string& aExeDir) {
  // FileExists takes the name to system text itself.
  if (!FileExists(aConfigFileName)) throw Exception(ConfigNotFoundText(aConfigFileName));
  TIniFileUTF8 ini(aConfigFileName, false);
  ReadAuthSection(ini, aSetup.Auth, clt_GATEWAY);
  ReadAudioSection(ini, aSetup.Audio);
  ReadRadioSection(ini, aSetup.Radio);
  ReadInternetSection(ini, aSetup.Internet);
  ReadServerWorkSection(ini, aSetup.Server.Work);
  ReadServerConnSection(ini, aSetup.Server.Conn);
  ReadManagerSection(ini, aSetup.Manager);
  ReadMessageSection(ini, aSetup.Msg.AutoReply);
  // [System] also gets three directories from outside the file: the start directory, the
  // configuration file's own directory and the program directory.
  ReadSystemSection(ini, aSetup.System, aStartDir, ExtractFileDir(aConfigFileName), aExeDir);
  ReadSoundsSection(ini, aSetup.Sounds);
  ReadHoursSection(ini, aSetup.Hours);
  ReadInformerSection(ini, aSetup.Informer);
  ReadRecorderSection(ini, aSetup.Recorder);
}

std::u16string ReadConfiguredStaticPassword(const std::u16string& aConfigFileName, TFileStamp& aStamp) {
  // The stamp is reset first, so every early return leaves a default stamp. A nonzero
  // GetFileStampCode returns an empty password before the file is opened.
  aStamp = TFileStamp();
  if (aConfigFileName.empty() || GetFileStampCode(aConfigFileName, aStamp) != 0) return u"";
  try {
    const TIniFileUTF8 ini(aConfigFileName, false);
    // The default here is empty, whereas ReadAccountSection uses KyvInvalidStaticPasswordChar. A
    // read failure also ends in an empty password.
    return ReadText(ini, kAuth, u"Password", u"");
  } catch (const std::exception&) {
    return u"";
  }
}

// ---- Value kinds.

uint32_t ReadUInt32Value(const TIniFileUTF8& aIni, const std::u16string& aSection,
                         const std::u16string& aKey, uint32_t aDefault) {
  // -1 stands for "absent or not a number": it is outside the range anyway.
  const int64_t v = aIni.ReadInt64(aSection, aKey, -1);
  // 5000 gives 5000. A missing key, -3 or 5000000000 gives aDefault, because all of them lie
  // outside 0 to 4294967295.
  if (v < 0 || v > INT64_C(4294967295)) return aDefault;
  return static_cast<uint32_t>(v);
}

// Returns 1 or 0 for a boolean text and -1 when the key is absent or not boolean. The -1 lets
// later code tell "unset" from "off".
int32_t ReadTriStateValue(const TIniFileUTF8& aIni, const std::u16string& aSection,
                          const std::u16string& aKey) {
  // Trimmed: read raw, "Enabled = yes" would be " yes" and silently unset.
  bool b;
  if (TryTextToBool(aIni.ReadString(aSection, aKey, u16string()), b)) return b ? 1 : 0;
  return -1;
}

TKyvUseProxyFlag ReadUseProxyFlag(const TIniFileUTF8& aIni, const std::u16string& aSection,
                                  const std::u16string& aKey) {
  // Only an explicit boolean picks PROXY or NOPROXY; an absent or unreadable value gives
  // kupf_DEFAULT.
  switch (ReadTriStateValue(aIni, aSection, aKey)) {
    case 0:
      return kupf_NOPROXY;
    case 1:
      return kupf_PROXY;
    default:
      return kupf_DEFAULT;
  }
}

// ---- [Auth], [Internet], [Server], [Manager], [Message].

void ReadAccountSection(const TIniFileUTF8& aIni, const std::u16string& aSectionName,
                        TKyvAccount& aAccount, TKyvClientType aDefaultClientType) {
  const u16string& s = aSectionName;
  aAccount.acc_Callsign = ReadText(aIni, s, u"Callsign", u"");
  aAccount.OperatorName = ReadText(aIni, s, u"OperatorName", u"");
  aAccount.EMailAddress = ReadText(aIni, s, u"EMailAddress", u"");
  aAccount.City = ReadText(aIni, s, u"City", u"");
  aAccount.CityPart = ReadText(aIni, s, u"CityPart", u"");
  aAccount.Country = ReadText(aIni, s, u"Country", u"");
  // A missing Password becomes the single KyvInvalidStaticPasswordChar rather than an empty text.
  aAccount.PasswordStatic =
      ReadText(aIni, s, u"Password", u16string(1, KyvInvalidStaticPasswordChar));
  aAccount.PasswordDynamic = ReadText(aIni, s, u"DynamicPassword", u"");
  aAccount.Description = ReadText(aIni, s, u"Description", u"");
  aAccount.BandChannel = ReadText(aIni, s, u"BandChannel", u"");
  aAccount.CharsetName = ReadTextUpper(aIni, s, u"CharsetName", u"");
  TKyvClientType t;
  // The default word is the default type's own name. An absent key therefore parses to
  // aDefaultClientType, and an unknown word falls back to it too.
  if (!ParseClientType(ReadWord(aIni, s, u"ClientType", KyvClientTypeNames[aDefaultClientType]),
                       t))
    t = aDefaultClientType;
  aAccount.ClientType = t;
  // Cleared here, so rereading an account never keeps an earlier script. The server-side script
  // comes from ReadServerConnSection.
  aAccount.acc_InvalidStaticPasswordScript.clear();
}

void ReadAuthSection(const TIniFileUTF8& aIni, TKyvAccount& aAccount,
                     TKyvClientType aDefaultClientType) {
  ReadAccountSection(aIni, kAuth, aAccount, aDefaultClientType);
}

void ReadInternetSection(const TIniFileUTF8& aIni, TKyvInternetParameters& aInternet) {
  const u16string& s = kInternet;
  aInternet.int_ProxyAddress = ReadHost(aIni, s, u"ProxyAddress", u"");
  aInternet.ProxyCharsetName = ReadTextUpper(aIni, s, u"ProxyCharsetName", u"UTF-8");
  aInternet.ProxyUsername = ReadText(aIni, s, u"ProxyUsername", u"");
  aInternet.ProxyPassword = ReadText(aIni, s, u"ProxyPassword", u"");
  // The timeouts are read with -1 as "absent", and the Clamp functions choose the working value
  // for that case.
  aInternet.int_ServerConnectTimeout = ClampConnectTimeout(aIni.ReadInteger(s, u"ConnectTimeout", -1));
  aInternet.int_ProxyConnectTimeout =
      ClampProxyConnectTimeout(aIni.ReadInteger(s, u"ProxyConnectTimeout", -1));
  aInternet.int_ServerActivityTimeout =
      ClampActivityTimeout(aIni.ReadInteger(s, u"ActivityTimeout", -1));
  aInternet.ProxyPort = ReadIniPort(aIni, s, u"ProxyPort", -1);
  TKyvProxyType t;
  // An unknown ProxyType word falls back to no proxy, just as an absent one does.
  if (!ParseProxyType(ReadWord(aIni, s, u"ProxyType", KyvProxyTypeNames[KYV_PROXY_TYPE_NONE]), t))
    t = KYV_PROXY_TYPE_NONE;
  aInternet.int_ProxyType = t;
  aInternet.PreferIPv4 = aIni.ReadLogical(s, u"PreferIPV4", true);
}

void ReadServerWorkSection(const TIniFileUTF8& aIni, TKyvServerParametersWork& aWork) {
  const u16string& s = kServer;
  aWork.spw_ServerAddress = ReadHost(aIni, s, u"ServerAddress", u"");
  aWork.ServerPort = ReadIniPort(aIni, s, u"ServerPort", -1);
  aWork.ServerNetwork = ReadText(aIni, s, u"Network", u"");
  aWork.ServerCharsetName = ReadText(aIni, s, u"CharsetName", u"");
  aWork.RxAlignEnabled = aIni.ReadLogical(s, u"RxAlignEnabled", false);
  // A missing key gives 600; 300 becomes 400 and 2000 becomes 1000.
  aWork.RxAlignTime = ClampRange(aIni.ReadInteger(s, u"RxAlignTime", 600), 400, 1000);
  aWork.spw_RxTxHookScript = ReadText(aIni, s, u"RxTxHookScript", u"");
}

void ReadServerConnSection(const TIniFileUTF8& aIni, TKyvServerParametersConn& aConn) {
  const u16string& s = kServer;
  aConn.ReconnectCount = ClampServerReconnectCount(aIni.ReadInteger(s, u"ServerReconnectCount", 3));
  // Read as unsigned 32-bit, so a negative or out-of-range value becomes 5000 before the clamp
  // sees it.
  aConn.ReconnectInterval =
      ClampServerReconnectInterval(ReadUInt32Value(aIni, s, u"ServerReconnectInterval", 5000));
  aConn.PretendAsVersion = aIni.ReadInteger(s, u"PretendAsVersion", 2014004);
  // ParseVisibleStatus has no fallback argument here; what it returns for an unknown word is its
  // own rule.
  aConn.VisibleStatus =
      ParseVisibleStatus(ReadWord(aIni, s, u"VisibleStatus", KyvVisibleStatusNames[vs_Available]));
  aConn.BackupServerMode = ParseBackupServerModeOr(
      ReadWord(aIni, s, u"BackupServerMode", KyvBackupServerModeNames[bsm_YES]), bsm_YES);
  aConn.MainServerUseProxyFlag = ReadUseProxyFlag(aIni, s, u"MainServerUseProxy");
  aConn.BackupServerUseProxyFlag = ReadUseProxyFlag(aIni, s, u"BackupServerUseProxy");
  aConn.ForcedBackupServerAddress = ReadHost(aIni, s, u"ForcedBackupServerAddress", u"");
  aConn.ForcedBackupServerNetwork = ReadText(aIni, s, u"ForcedBackupServerNetwork", u"");
  aConn.ForcedBackupServerPort = ReadIniPort(aIni, s, u"ForcedBackupServerPort", -1);
  aConn.ForcedBackupServerProxyUseFlag = ReadUseProxyFlag(aIni, s, u"ForcedBackupServerUseProxy");
  TKyvProtoListFormat f;
  if (!ParseProtoListFormat(
          ReadWord(aIni, s, u"ProtoListFormat", KyvProtoListFormatNames[ProtoListFormat_NOLIST]), f))
    f = ProtoListFormat_NOLIST;
  aConn.ser_ProtoListFormat = f;
  aConn.ser_ProtoSoundAck = aIni.ReadLogical(s, u"ProtoSoundAck", true);
  aConn.ser_ProtoUnicode = aIni.ReadLogical(s, u"ProtoUnicode", true);
  aConn.ser_ProtoShortFrames = aIni.ReadLogical(s, u"ProtoShortFrames", false);
  aConn.ser_ProtoCompressList = false;  // no key: the extension is never asked for
  aConn.ser_ProtoSpeakerInfo = aIni.ReadLogical(s, u"ProtoSpeakerInfo", true);
  // Kept raw with -1 for "absent"; no clamp is applied at this point.
  aConn.CheckServerInterval = aIni.ReadInteger(s, u"CheckServerInterval", -1);
  aConn.ser_InvalidStaticPasswordScript = ReadText(aIni, s, u"InvalidStaticPasswordScript", u"");
  aConn.ser_InvalidStaticPasswordGuardTime =
      ClampInvalidStaticPasswordGuardTime(aIni.ReadInteger(s, u"InvalidStaticPasswordGuardTime", 20));
  aConn.ser_Zadrot = aIni.ReadLogical(s, u"Zadrot", false);
}

void ReadManagerSection(const TIniFileUTF8& aIni, TSection_Manager& aManager) {
  const u16string& s = kManager;
  aManager.mng_ManagerAddress = ReadHost(aIni, s, u"ManagerAddress", KyvDefaultManagerAddress);
  aManager.ManagerPort = ReadIniPort(aIni, s, u"ManagerPort", KyvDefaultManagerPort);
  TKyvDynamicPasswordMode m;
  // An unknown mode word falls back to dpm_YES, the same as the default.
  if (!ParseDynPassMode(ReadWord(aIni, s, u"DynamicPasswordMode", KyvDynPassModeNames[dpm_YES]), m))
    m = dpm_YES;
  aManager.DynPassMode = m;
  aManager.DynPassLatency = aIni.ReadInteger(s, u"Latency", -1);
}

void ReadMessageSection(const TIniFileUTF8& aIni, std::u16string& aAutoReply) {
  aAutoReply = ReadText(aIni, kMessage, u"PrivateAutoResponse", u"");
}

std::u16string AccountCallsignOpname(const TKyvAccount& aAccount) {
  // "AB1CD" and "John" give "AB1CD, John". When one part is empty the other stands alone, and when
  // both are empty the result is empty.
  const u16string a = TrimUnicode(aAccount.acc_Callsign);
  const u16string b = TrimUnicode(aAccount.OperatorName);
  return !a.empty() && !b.empty() ? a + u", " + b : a + b;
}

std::u16string AccountCityCityPart(const TKyvAccount& aAccount) {
  // Joined like the callsign, but with " - " between the parts: "Town - North".
  const u16string a = TrimUnicode(aAccount.City);
  const u16string b = TrimUnicode(aAccount.CityPart);
  return !a.empty() && !b.empty() ? a + u" - " + b : a + b;
}

std::u16string AccountBandChannelText(const TKyvAccount& aAccount) {
  // Only a gateway shows its configured BandChannel; the other two types have fixed texts.
  switch (aAccount.ClientType) {
    case clt_CROSSLINK:
      return u"Crosslink";
    case clt_GATEWAY:
      return TrimUnicode(aAccount.BandChannel);
    case clt_PC:
      return u"PC Only";
  }
  // Reached only for a ClientType outside the three cases.
  throw Exception("Unknown Account.ClientType");
}

void CopyAccount(TKyvAccount& aDest, const TKyvAccount& aSource) { aDest = aSource; }

// ---- [Audio], [Radio].

void SetAgcCfgDefaults(TKyvAGCParamsCfg& aAgc) {
  // These are the same values ReadAgcSettings stores for absent keys, so a default record matches
  // an empty section.
  aAgc.Enabled = -1;
  aAgc.Level = -1;
  aAgc.MaxGain = -1.0f;
  aAgc.Mode = -1;
  aAgc.TimeConst = -1;
  aAgc.Threshhold = 0.0f;
}

void SetAudioDefaults(TKyvAudioParams& aAudio) {
  // Mirrors ReadAudioSection's defaults for the fields it sets. It leaves the DTMF thresholds and
  // factor and the GSM pass mode untouched.
  aAudio.ThreadPriority = -1;
  aAudio.MeterMode = -1;
  aAudio.CaptDeviceName.clear();
  aAudio.PlayDeviceName.clear();
  aAudio.CaptSampleRate = 44100;
  aAudio.PlaySampleRate = 44100;
  aAudio.CaptQuality = acq_HIGH;
  aAudio.PlayQuality = acq_HIGH;
  aAudio.CaptFactor = 2;
  aAudio.PlayFactor = 2;
  aAudio.CaptMaxTime = 0;
  aAudio.aud_CaptPreCapturedTime = -1;
  aAudio.CaptAfterApproval = false;
  SetAgcCfgDefaults(aAudio.CaptAGC);
  SetAgcCfgDefaults(aAudio.PlayAGC_c);
  aAudio.CaptHPFEnabled = false;
  aAudio.CaptHPFOrder = -1;
  aAudio.PlayHPFEnabled = false;
  aAudio.PlayHPFOrder = -1;
  aAudio.CaptDTMFEnabled = false;
  aAudio.PlayBufferLimitTime = -1;
  aAudio.OutDelayConst = 1;
  aAudio.OutDelayLatency = true;
  aAudio.aud_AudioDeadScript.clear();
  aAudio.aud_AudioDeadTimeout = 5;
  aAudio.aud_AudioDeadInterval = 25;
}

void ReadAgcSettings(const TIniFileUTF8& aIni, const std::u16string& aKeyPrefix,
                     TKyvAGCParamsCfg& aAgc) {
  const u16string& s = kAudio;
  const u16string& p = aKeyPrefix;
  // The prefix forms the key names, so "In" reads InAGCEnabled, InAGCLevel and so on. Enabled is a
  // tri-state, where -1 means unset.
  aAgc.Enabled = ReadTriStateValue(aIni, s, p + u"AGCEnabled");
  aAgc.Level = aIni.ReadInteger(s, p + u"AGCLevel", -1);
  aAgc.MaxGain = aIni.ReadSingle(s, p + u"AGCMaxGain", -1.0f, u'.');
  aAgc.Mode = aIni.ReadInteger(s, p + u"AGCMode", -1);
  aAgc.TimeConst = aIni.ReadInteger(s, p + u"AGCTimeConst", -1);
  aAgc.Threshhold = aIni.ReadSingle(s, p + u"AGCThreshold", 0.0f, u'.');
}

void ReadAudioSection(const TIniFileUTF8& aIni, TKyvAudioParams& aAudio) {
  const u16string& s = kAudio;
  aAudio.ThreadPriority = aIni.ReadInteger(s, u"ThreadPriority", -1);
  aAudio.MeterMode = aIni.ReadInteger(s, u"MeterMode", -1);

  // Trailing blanks may belong to a device name: trimmed at the left only.
  // An empty name is kept as it is; the audio engine decides what it means.
  aAudio.CaptDeviceName = DecodeDeviceNameEscapes(aIni.ReadStringTrimLeft(s, u"InDevice", u""));
  aAudio.CaptSampleRate = aIni.ReadInteger(s, u"InSampleRate", 44100);
  // A rate that AcceptSampleRate refuses falls back to 44100 instead of reaching the audio engine.
  if (!AcceptSampleRate(aAudio.CaptSampleRate)) aAudio.CaptSampleRate = 44100;
  aAudio.CaptQuality = ParseQualityOr(ReadWord(aIni, s, u"InQuality", KyvQualityNames[acq_HIGH]),
                                      acq_HIGH);
  aAudio.CaptFactor = aIni.ReadInteger(s, u"InFactor", 2);
  aAudio.CaptMaxTime = aIni.ReadInteger(s, u"InMaxTime", 0);
  // Only the upper end is capped at 3000; 0 is the default, and smaller values pass through.
  if (aAudio.CaptMaxTime > 3000) aAudio.CaptMaxTime = 3000;
  aAudio.aud_CaptPreCapturedTime = aIni.ReadInteger(s, u"InPreCapturedTime", -1);
  aAudio.CaptAfterApproval = aIni.ReadLogical(s, u"InCaptureAfterApproval", false);
  ReadAgcSettings(aIni, u"In", aAudio.CaptAGC);
  aAudio.CaptHPFEnabled = aIni.ReadLogical(s, u"InHPFEnabled", false);
  aAudio.CaptHPFOrder = aIni.ReadInteger(s, u"InHPFOrder", -1);
  aAudio.CaptDTMFEnabled = aIni.ReadLogical(s, u"InDtmfEnabled", false);
  aAudio.CaptDTMFSilenceThreshold =
      ClampDtmfSilenceThreshold(aIni.ReadInteger(s, u"InDtmfSilenceThreshold", 800));
  aAudio.CaptDTMFQualityThreshold =
      ClampDtmfQualityThreshold(aIni.ReadInteger(s, u"InDtmfQualityThreshold", 25));
  aAudio.CaptDTMFFactor = ClampDtmfFactor(aIni.ReadInteger(s, u"InDtmfFactor", 1));

  aAudio.PlayDeviceName = aIni.ReadStringTrimLeft(s, u"OutDevice", u"");
  aAudio.PlaySampleRate = aIni.ReadInteger(s, u"OutSampleRate", 44100);
  if (!AcceptSampleRate(aAudio.PlaySampleRate)) aAudio.PlaySampleRate = 44100;
  aAudio.PlayQuality = ParseQualityOr(ReadWord(aIni, s, u"OutQuality", KyvQualityNames[acq_HIGH]),
                                      acq_HIGH);
  aAudio.PlayFactor = aIni.ReadInteger(s, u"OutFactor", 2);
  ReadAgcSettings(aIni, u"Out", aAudio.PlayAGC_c);
  aAudio.PlayHPFEnabled = aIni.ReadLogical(s, u"OutHPFEnabled", false);
  aAudio.PlayHPFOrder = aIni.ReadInteger(s, u"OutHPFOrder", -1);
  // Negative values fall back to the default 1 and values above 600 are capped: -5 gives 1 and 700
  // gives 600.
  int32_t d = aIni.ReadInteger(s, u"OutDelayConst", 1);
  if (d < 0) d = 1;
  if (d > 600) d = 600;
  aAudio.OutDelayConst = d;
  aAudio.OutDelayLatency = aIni.ReadLogical(s, u"OutDelayLatency", true);
  aAudio.PlayBufferLimitTime = aIni.ReadInteger(s, u"OutBufferLimitTime", -1);

  aAudio.aud_AudioDeadScript = ReadText(aIni, s, u"AudioDeadScript", u"");
  aAudio.aud_AudioDeadTimeout = ClampAudioDeadTimeout(aIni.ReadInteger(s, u"AudioDeadTimeout", 5));
  aAudio.aud_AudioDeadInterval =
      ClampAudioDeadInterval(aIni.ReadInteger(s, u"AudioDeadInterval", 25));
  aAudio.aud_GsmPassMode = aIni.ReadLogical(s, u"GsmPassMode", false);
  // This runs after every other audio key is read, so GSM pass mode overrides any In/Out AGC, HPF
  // or DTMF setting in the file.
  if (aAudio.aud_GsmPassMode) {
    // Framed GSM bytes must reach the other side sample for sample: nothing
    // on either path may change the samples.
    aAudio.CaptAGC.Enabled = 0;
    aAudio.CaptHPFEnabled = false;
    aAudio.CaptDTMFEnabled = false;
    aAudio.PlayAGC_c.Enabled = 0;
    aAudio.PlayHPFEnabled = false;
  }
}

void ReadRadioSection(const TIniFileUTF8& aIni, TKyvCfgSection_Radio& aRadio) {
  const u16string& s = kRadio;
  aRadio.PTTCfg = ReadText(aIni, s, u"PTT", u"");
  aRadio.COSCfg = ReadText(aIni, s, u"COS", u"");
  aRadio.LightCfg = ReadText(aIni, s, u"LIGHT", u"");
  aRadio.StaticCfg = ReadText(aIni, s, u"STATIC", u"");
  // Read as unsigned, so a negative or non-numeric value gives 0. Anything above 1000 is capped:
  // 2500 gives 1000.
  const uint32_t wake = ReadUInt32Value(aIni, s, u"CTCSSWakeTime", 0);
  aRadio.CTCSSWakeTime = static_cast<int32_t>(wake > 1000 ? 1000 : wake);
  // The carrier times use the same unsigned rule: an absent or out-of-range value gives 0.
  aRadio.CarrierCatchTime = ReadUInt32Value(aIni, s, u"CarrierCatchTime", 0);
  aRadio.CarrierLostTime = ReadUInt32Value(aIni, s, u"CarrierLostTime", 0);
  // A tick count: a negative value would turn into a wait of 49 days.
  const int32_t rejectDelay = aIni.ReadInteger(s, u"ResetCosDetectorOnTxRejectDelay", 500);
  aRadio.ResetCosDetectorOnTxRejectDelay = static_cast<TTzqTick32>(rejectDelay < 0 ? 500 : rejectDelay);
  aRadio.CourtesyDelay = aIni.ReadInteger(s, u"CourtesyDelay", -1);
  aRadio.radio_SquelchSettlingTime =
      ClampSquelchSettling(aIni.ReadInteger(s, u"SquelchSettlingTime", 1));
  // The general settling time, already clamped, is the default for the input one, so this line
  // must follow the one above.
  aRadio.radio_SquelchSettlingTimeIn = ClampSquelchSettling(
      aIni.ReadInteger(s, u"SquelchSettlingTimeIn", aRadio.radio_SquelchSettlingTime));
  aRadio.PTTEnabled = aIni.ReadLogical(s, u"PTTEnabled", true);
  aRadio.ResetCosDetectorOnTxRejectEnabled =
      aIni.ReadLogical(s, u"ResetCosDetectorOnTxReject", false);
  aRadio.DtmfCommands = ReadText(aIni, s, u"DtmfCommands", u"");
  aRadio.DtmfCommandTimeout = ClampDtmfTimeout(aIni.ReadInteger(s, u"DtmfTimeout", 15));
  aRadio.radio_SkipShortTime =
      static_cast<TTzqTick32>(RoundSkipShortTime(aIni.ReadInteger(s, u"SkipShortTime", 0)));
  aRadio.radio_IdNoSoundListFileName = ReadText(aIni, s, u"IdNoSoundListFileName", u"");
}

// ---- [System], [Sounds], [Hours], [Informer], [Recorder].

char16_t ParseLogClientListDelimiter(const std::u16string& aText) {
  // A present but empty value has no character to take: keep the default.
  if (aText.empty()) return kDefaultDelimiter;
  const u16string up = AsciiUpperCaseW(aText);
  bool numeric = true;
  uint32_t code = 0;
  // The bare "\" test must come after the two hex prefixes, because it also matches them. The
  // prefixes are compared in the upper-cased copy but cut from the original, at the same
  // positions.
  if (up.compare(0, 3, u"\\UX") == 0) {
    // A failed parse stores UINT32_MAX, which fails the 0xFFFF test below and so yields the
    // default.
    if (!TryHexToUInt32(aText.substr(3), code)) code = UINT32_MAX;
  } else if (up.compare(0, 2, u"\\X") == 0) {
    if (!TryHexToUInt32(aText.substr(2), code)) code = UINT32_MAX;
  } else if (up.compare(0, 1, u"\\") == 0) {
    int32_t n;
    code = TryStrToIntW(aText.substr(1), n) && n >= 0 ? static_cast<uint32_t>(n) : UINT32_MAX;
  } else {
    numeric = false;
  }
  if (!numeric) return aText[0];
  return code <= 0xFFFF ? static_cast<char16_t>(code) : kDefaultDelimiter;
}

void ReadSystemSection(const TIniFileUTF8& aIni, TKyvSystemParameters& aSystem,
                       const std::u16string& aStartDir, const std::u16string& aConfigDir,
                       const std::u16string& aExeDir) {
  const u16string& s = kSystem;
  // The three directories come from the caller, not from the file.
  aSystem.StartDir = aStartDir;
  aSystem.ConfigDir = aConfigDir;
  aSystem.ExeDir = aExeDir;
  aSystem.TempDir = ReadText(aIni, s, u"TempDir", u"");
  aSystem.SystemCharsetName = ReadTextUpper(aIni, s, u"CharsetName", u"");
  aSystem.WriteDir = ReadText(aIni, s, u"WriteDir", u"");
  aSystem.LogFile = ReadText(aIni, s, u"LogFile", u"");
  aSystem.PidFile = ReadText(aIni, s, u"PidFile", u"");
  aSystem.DynamicPasswordFileName = ReadText(aIni, s, u"DynamicPasswordFileName", u"dynpass1.dat");
  aSystem.BackupServersFileName = ReadText(aIni, s, u"BackupServersFileName", u"backupserver1.dat");
  aSystem.LogKeepAlive = aIni.ReadLogical(s, u"LogKeepalive", false);
  aSystem.LogSilentBlocks = aIni.ReadLogical(s, u"LogSilentBlocks", false);
  aSystem.LogRxWaitsPlayStop = aIni.ReadLogical(s, u"LogRxWaitsPlayStop", false);
  aSystem.LogGotEmptyBuffer = aIni.ReadLogical(s, u"LogGotEmptyBuffer", false);
  aSystem.LogControlSound = aIni.ReadLogical(s, u"LogControlSound", true);
  aSystem.LogExternalSound = aIni.ReadLogical(s, u"LogExternalSound", true);
  TKyvClientListShowMode m;
  if (!ParseClientListShowMode(
          ReadWord(aIni, s, u"LogClientList", KyvClientListShowModeNames[clsm_NUMBER]), m))
    m = clsm_NUMBER;
  aSystem.LogClientListMode = m;
  // The default text is ";" itself, so an absent key parses to the default delimiter.
  aSystem.LogClientListDelimiter = ParseLogClientListDelimiter(
      ReadText(aIni, s, u"LogClientListDelimiter", u16string(1, kDefaultDelimiter)));
  aSystem.LogCarrier = aIni.ReadLogical(s, u"LogCarrier", true);
  aSystem.LogSkippedAudio = aIni.ReadLogical(s, u"LogSkippedAudio", false);
  aSystem.LogTiming = aIni.ReadLogical(s, u"LogTiming", false);
  aSystem.LogRx = aIni.ReadLogical(s, u"LogRx", true);
  aSystem.LogTx = aIni.ReadLogical(s, u"LogTx", true);
  aSystem.LogTxWaitsDataEnded = aIni.ReadLogical(s, u"LogTxWaitsDataEnded", false);
  aSystem.LogTxDataEnded = aIni.ReadLogical(s, u"LogTxDataEnded", false);
  aSystem.LogBackupServerMode = aIni.ReadLogical(s, u"LogBackupServerMode", true);
  aSystem.LogCheckMainServer = aIni.ReadLogical(s, u"LogCheckServer", true);
  aSystem.LogRecorder = aIni.ReadLogical(s, u"LogRecorder", true);
  aSystem.LogDtmfTones = aIni.ReadLogical(s, u"LogDtmfTones", true);
  aSystem.LogDtmfCommands = aIni.ReadLogical(s, u"LogDtmfCommands", true);
  aSystem.LogAudioErrors = aIni.ReadLogical(s, u"LogAudioErrors", true);
  aSystem.AudioFilesConvert = aIni.ReadLogical(s, u"AudioFilesConvert", true);
  aSystem.sys_LogPtt = aIni.ReadLogical(s, u"LogPtt", false);
  aSystem.sys_LogExec = aIni.ReadLogical(s, u"LogExec", true);
}

void ReadSoundsSection(const TIniFileUTF8& aIni, TKyvSoundParameters& aSounds) {
  const u16string& s = kSounds;
  aSounds.SoundsDir = ReadText(aIni, s, u"SoundsDir", u"");
  // One pass per control sound, reading the file key and the enable key of its kSoundCfg row.
  for (int i = 0; i < KyvControlSoundCount; ++i) {
    aSounds.FileNames[i] = ReadText(aIni, s, kSoundCfg[i].FileKey, u"");
    aSounds.Enables[i] = aIni.ReadLogical(s, kSoundCfg[i].EnableKey, kSoundCfg[i].EnableDefault);
  }
  aSounds.ConnectSoundCfgEnabled = aIni.ReadLogical(s, u"ConnectSoundCfgEnabled", false);
  aSounds.ConnectSoundCfgFileName = TrimUnicode(
      aIni.ReadStringDef2(s, u"ConnectSoundCfgFileName", u"connsounds.cfg", u"connsounds.cfg"));
  aSounds.ConnectSoundSupremacy = aIni.ReadLogical(s, u"ConnectSoundSupremacy", true);
  aSounds.ConnectSoundExtEnabled = aIni.ReadLogical(s, u"ConnectSoundExtEnabled", false);
  aSounds.snd_ConnectSoundExtScript = ReadText(aIni, s, u"ConnectSoundExtScript", u"");
  aSounds.ConnectSoundExtDir = ReadText(aIni, s, u"ConnectSoundExtDir", u"");

  // The empty-network courtesy sound, when enabled without a file of its own,
  // sounds like the ordinary courtesy sound.
  if (aSounds.FileNames[csnd_CourtesyEmptyNet].empty() && aSounds.Enables[csnd_Courtesy] &&
      aSounds.Enables[csnd_CourtesyEmptyNet])
    aSounds.FileNames[csnd_CourtesyEmptyNet] = aSounds.FileNames[csnd_Courtesy];
}

void ReadHoursSection(const TIniFileUTF8& aIni, TKyvHoursParameters& aHours) {
  const u16string& s = kHours;
  // The interval is kept as text here; ParseHourIntervalText turns it into minutes.
  aHours.hrs_Enabled = aIni.ReadLogical(s, u"Enabled", false);
  aHours.HoursDir = ReadText(aIni, s, u"Dir", u"");
  aHours.Correction = aIni.ReadInteger(s, u"Correction", 0);
  aHours.IntervalStr = ReadText(aIni, s, u"Interval", u"60");
  aHours.GuardTime = aIni.ReadIntegerDef3(s, u"GuardTime", -2, -2, -1);
  aHours.Debug = aIni.ReadLogical(s, u"Debug", false);
  aHours.ExtEnabled = aIni.ReadLogical(s, u"ExtEnabled", false);
  aHours.ExtScript = ReadText(aIni, s, u"ExtScript", u"");
  aHours.ExtHoursDir = ReadText(aIni, s, u"ExtDir", u"");
  aHours.ExtTempDir = ReadText(aIni, s, u"ExtTempDir", u"");
  // Stored as a tri-state; HourExtKeepEnabledOf decides what an unset value means.
  aHours.ExtKeepEnabled = ReadTriStateValue(aIni, s, u"ExtKeepEnabled");
  aHours.ExtKeepTime = aIni.ReadInteger(s, u"ExtKeepTime", -1);
}

void ReadInformerSection(const TIniFileUTF8& aIni, TKyvInformerCfgParams& aInformer) {
  const u16string& s = kInformer;
  // Nearly every value keeps -1 for "absent"; InformerCfgToWork and the informer clamps turn these
  // into working values.
  aInformer.InformerEnabled = ReadTriStateValue(aIni, s, u"Enabled");
  aInformer.InformerInterval = aIni.ReadInteger(s, u"Interval", -1);
  aInformer.Directory = ReadText(aIni, s, u"Dir", u"informer");
  int32_t mode;
  // An absent or unknown Mode word gives -1, which InformerCfgToWork turns into infm_Sequence.
  if (!ParseInformerMode(ReadWord(aIni, s, u"Mode", u""), mode)) mode = -1;
  aInformer.Mode = mode;
  aInformer.SilenceEnabled = ReadTriStateValue(aIni, s, u"SilenceEnabled");
  aInformer.SilenceInterval = aIni.ReadInteger(s, u"SilenceInterval", -1);
  aInformer.SilenceTime = aIni.ReadInteger(s, u"SilenceTime", -1);
  aInformer.ExtEnabled = ReadTriStateValue(aIni, s, u"ExtEnabled");
  aInformer.ExtScript = ReadText(aIni, s, u"ExtScript", u"");
  aInformer.ExtDir = ReadText(aIni, s, u"ExtDir", u"");
  aInformer.ExtTempDir = ReadText(aIni, s, u"ExtTempDir", u"");
}

void ReadRecorderSection(const TIniFileUTF8& aIni, TKyvWriterCfgParams& aRecorder) {
  const u16string& s = kRecorder;
  aRecorder.wrc_Enabled = aIni.ReadLogical(s, u"Enabled", false);
  aRecorder.wrc_Directory = ReadText(aIni, s, u"Dir", u"recorder");
  // Each word falls back to the table name passed as its default when it is absent.
  aRecorder.wrc_Direction =
      ParseRecorderDirectionOr(ReadWord(aIni, s, u"Direction", KyvRecorderDirectionNames[krd_BOTH]));
  aRecorder.wrc_FileNameFormat =
      ParseFileNameFormatOr(ReadWord(aIni, s, u"FileNameFormat", KyvFileNameFormatNames[kwff_LONG]));
  aRecorder.wrc_SubdirMode =
      ParseSubdirModeOr(ReadWord(aIni, s, u"SubdirMode", KyvSubdirModeNames[kwsm_YYYY_MM_DD]));
  aRecorder.wrc_Script = ReadText(aIni, s, u"Script", u"");
  aRecorder.wrc_MaxRecordTime = ClampMaxRecordTime(aIni.ReadInteger(s, u"MaxRecordTime", 3600));
}

// Accepts the divisors of 60 other than 1, plus 120. So 15 stays 15, 7 gives 60, 0 gives 60, 1
// gives 2, 90 gives 60, 120 stays 120 and 121 gives 2.
int32_t ClampHourInterval(int32_t aMinutes) {
  if (aMinutes <= 0) return 60;
  if (aMinutes == 1) return 2;
  if (aMinutes > 120) return 2;
  if (aMinutes <= 60 && 60 % aMinutes != 0) return 60;
  if (aMinutes > 60 && aMinutes % 60 != 0) return 60;
  return aMinutes;
}

int32_t ParseHourIntervalText(const std::u16string& aText) {
  int32_t n;
  // Text that is not a number gives 60, the same as an absent key.
  if (!TryStrToIntW(TrimUnicode(aText), n)) return 60;
  return ClampHourInterval(n);
}

// The reader's negative defaults both land on 120. Other values are held to 60..300, so 30 gives
// 60 and 400 gives 300.
int32_t ClampHourGuardTime(int32_t aSeconds) {
  if (aSeconds < 0) return 120;
  return ClampRange(aSeconds, 60, 300);
}

// Only an explicit false turns it off; an unset value (-1) counts as on.
bool HourExtKeepEnabledOf(int32_t aTriState) { return aTriState != 0; }

// -1 gives 180, 0 gives 1, 5000 gives 1440, and other values stay as they are.
int32_t ClampHourExtKeepTime(int32_t aMinutes) {
  if (aMinutes < 0) return 180;
  if (aMinutes == 0) return 1;
  return aMinutes > 1440 ? 1440 : aMinutes;
}

// Seconds times 1000. -1 gives 900000, 5 gives 20000, 30 gives 30000 and 9000 gives 7200000.
TTzqTick32 ClampInformerInterval(int32_t aSeconds) {
  if (aSeconds < 0) return 900000;
  if (aSeconds < 20) return 20000;
  if (aSeconds <= 7200) return static_cast<TTzqTick32>(aSeconds) * 1000;
  return 7200000;
}

TTzqTick32 ClampInformerSilenceInterval(int32_t aSeconds) {
  if (aSeconds < 0) return 300000;
  if (aSeconds < 20) return 20000;
  if (aSeconds <= 7200) return static_cast<TTzqTick32>(aSeconds) * 1000;
  return 7200000;
}

// -1 gives 2000; otherwise the value is held to 100..5000, so 50 gives 100.
TTzqTick32 ClampInformerSilenceTime(int32_t aMs) {
  if (aMs < 0) return 2000;
  return static_cast<TTzqTick32>(ClampRange(aMs, 100, 5000));
}

void SetInformerCfgDefaults(TKyvInformerCfgParams& aInformer) {
  // Sets the same sentinels ReadInformerSection stores for absent keys, so the work conversion
  // treats both alike.
  aInformer.InformerEnabled = -1;
  aInformer.InformerInterval = -1;
  aInformer.Directory = u"informer";
  aInformer.Mode = -1;
  aInformer.SilenceEnabled = -1;
  aInformer.SilenceInterval = -1;
  aInformer.SilenceTime = -1;
  aInformer.ExtEnabled = -1;
  aInformer.ExtScript.clear();
  aInformer.ExtDir = u"informer";
  aInformer.ExtTempDir.clear();
}

void InformerCfgToWork(const TKyvInformerCfgParams& aInformer, TKyvInformerWorkParams& aWork) {
  // Only an explicit 1 turns these on; unset (-1) counts as off here, unlike HourExtKeepEnabledOf.
  aWork.Enabled = aInformer.InformerEnabled == 1;
  aWork.SilenceEnabled = aInformer.SilenceEnabled == 1;
  aWork.ExtEnabled = aInformer.ExtEnabled == 1;
  aWork.IntervalTicks = ClampInformerInterval(aInformer.InformerInterval);
  aWork.SilenceIntervalTicks = ClampInformerSilenceInterval(aInformer.SilenceInterval);
  aWork.SilenceTime = ClampInformerSilenceTime(aInformer.SilenceTime);
  aWork.Mode = aInformer.Mode < 0 ? infm_Sequence : static_cast<TKyvInformerMode>(aInformer.Mode);
  aWork.Directory = aInformer.Directory;
  // The external script and directories are trimmed again here; Directory is copied as it stands.
  aWork.ExtScript = TrimUnicode(aInformer.ExtScript);
  aWork.ExtDir = TrimUnicode(aInformer.ExtDir);
  aWork.ExtTempDir = TrimUnicode(aInformer.ExtTempDir);
}

std::u16string DataDirectory(const TKyvSystemParameters& aSystem) {
  // WriteDir wins when it is set; otherwise files go beside the program. A relative result is
  // resolved against ExeDir.
  const u16string dir = aSystem.WriteDir.empty() ? aSystem.ExeDir : aSystem.WriteDir;
  const u16string round = FromSystemTextHook(ToSystemTextHook(ExcludePathDelim(dir)));
  // The root itself has no delimiter left to stand for it.
  return MakeFullPath(round.empty() && !dir.empty() ? dir : round, aSystem.ExeDir);
}

std::u16string DataFileName(const std::u16string& aName, const TKyvSystemParameters& aSystem) {
  // An empty name throws instead of returning the directory itself.
  if (aName.empty()) throw Exception("no file name");
  return IncludePathDelim(DataDirectory(aSystem)) + aName;
}

std::u16string LogFileNameFromConfig(const TKyvSystemParameters& aSystem) {
  // LogFile, the fallback name "kyvclient.log" and ExeDir all go to ResolveConfigPath, which does
  // the resolving.
  return ResolveConfigPath(aSystem.LogFile, u"kyvclient.log", aSystem.ExeDir);
}
