// The setup data: every setting of the configuration file, read once at
// start-up into one record that the program owns for the whole run, and the
// record of pointers through which the engine and its workers read it.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "audio/tzq_kyv_audio_params.h"
#include "audio/tzq_kyv_control_sound.h"
#include "connection/tzq_kyv_types.h"
#include "connection/tzq_kyv_config_values.h"
#include "foundation/tzq_types.h"

class TIniFileUTF8;

// How a link to one kind of server reaches it: as the [Internet] settings say,
// directly, or through the proxy.
enum TKyvUseProxyFlag : uint8_t { kupf_DEFAULT, kupf_NOPROXY, kupf_PROXY };

// Which server a link goes to.
enum TKyvBackupMode : uint8_t { bm_MAIN, bm_BACKUP, bm_FORCED };

enum TKyvMuteMode : uint8_t { kmm_MuteNo, kmm_MuteServer, kmm_MuteAll };

// The placeholder password of a configuration without one: the system manager
// answers a refused static password with this same text.
inline constexpr char16_t KyvInvalidStaticPasswordChar = u'A';
// The system manager's host when [Manager] names none. The network's operator
// sets the real one with the setmanager command.
inline constexpr char16_t KyvDefaultManagerAddress[] = u"manager.kyv.example";
inline constexpr int32_t KyvDefaultManagerPort = 10025;

// [Auth]. Holds the account password: never print PasswordStatic or
// PasswordDynamic in the clear.
struct TKyvAccount {
  std::u16string acc_Callsign;
  std::u16string OperatorName;
  std::u16string EMailAddress;
  std::u16string City;
  std::u16string CityPart;
  std::u16string Country;
  std::u16string PasswordStatic;
  std::u16string PasswordDynamic;
  std::u16string Description;
  std::u16string BandChannel;
  std::u16string CharsetName;
  TKyvClientType ClientType = clt_CROSSLINK;
  std::u16string acc_InvalidStaticPasswordScript;
};

// [Radio].
struct TKyvCfgSection_Radio {
  std::u16string PTTCfg;
  std::u16string COSCfg;
  std::u16string LightCfg;
  std::u16string StaticCfg;
  int32_t CTCSSWakeTime = 0;
  TTzqTick32 CarrierCatchTime = 0;
  TTzqTick32 CarrierLostTime = 0;
  TTzqTick32 ResetCosDetectorOnTxRejectDelay = 0;
  int32_t CourtesyDelay = 0;
  int32_t radio_SquelchSettlingTime = 0;
  int32_t radio_SquelchSettlingTimeIn = 0;
  bool PTTEnabled = false;
  bool ResetCosDetectorOnTxRejectEnabled = false;
  std::u16string DtmfCommands;
  int32_t DtmfCommandTimeout = 0;
  TTzqTick32 radio_SkipShortTime = 0;
  std::u16string radio_IdNoSoundListFileName;
};

// [Internet]. ProxyPassword is a secret: never print it in the clear.
struct TKyvInternetParameters {
  std::u16string int_ProxyAddress;
  std::u16string ProxyCharsetName;
  std::u16string ProxyUsername;
  std::u16string ProxyPassword;
  int32_t int_ServerConnectTimeout = 0;
  int32_t int_ProxyConnectTimeout = 0;
  int32_t int_ServerActivityTimeout = 0;
  int32_t ProxyPort = 0;
  TKyvProxyType int_ProxyType = KYV_PROXY_TYPE_NONE;
  bool PreferIPv4 = false;
};

// [Manager].
struct TSection_Manager {
  std::u16string mng_ManagerAddress;
  int32_t ManagerPort = 0;
  TKyvDynamicPasswordMode DynPassMode = dpm_NO;
  int32_t DynPassLatency = 0;
};

// [Server], the part that the protocol thread and the checker use.
struct TKyvServerParametersConn {
  int32_t ReconnectCount = 0;
  uint32_t ReconnectInterval = 0;
  int32_t PretendAsVersion = 0;
  TKyvVisibleStatus VisibleStatus = vs_Available;
  TKyvBackupServerMode BackupServerMode = bsm_YES;
  TKyvUseProxyFlag MainServerUseProxyFlag = kupf_DEFAULT;
  TKyvUseProxyFlag BackupServerUseProxyFlag = kupf_DEFAULT;
  std::u16string ForcedBackupServerAddress;
  std::u16string ForcedBackupServerNetwork;
  int32_t ForcedBackupServerPort = 0;
  TKyvUseProxyFlag ForcedBackupServerProxyUseFlag = kupf_DEFAULT;
  TKyvProtoListFormat ser_ProtoListFormat = ProtoListFormat_KYV;
  bool ser_ProtoSoundAck = false;
  bool ser_ProtoUnicode = false;
  bool ser_ProtoShortFrames = false;
  bool ser_ProtoCompressList = false;
  bool ser_ProtoSpeakerInfo = false;
  int32_t CheckServerInterval = 0;
  std::u16string ser_InvalidStaticPasswordScript;
  int32_t ser_InvalidStaticPasswordGuardTime = 0;
  bool ser_Zadrot = false;
};

// [Server], the server to work with.
struct TKyvServerParametersWork {
  std::u16string spw_ServerAddress;
  int32_t ServerPort = 0;
  std::u16string ServerNetwork;
  std::u16string ServerCharsetName;
  bool RxAlignEnabled = false;
  int32_t RxAlignTime = 0;
  std::u16string spw_RxTxHookScript;
};

struct TKyvServerParameters {
  TKyvServerParametersConn Conn;
  TKyvServerParametersWork Work;
};

// [Message].
struct TSection_Message {
  std::u16string AutoReply;
};

// [System].
struct TKyvSystemParameters {
  std::u16string StartDir;
  std::u16string ExeDir;
  std::u16string ConfigDir;
  std::u16string TempDir;
  std::u16string SystemCharsetName;
  std::u16string WriteDir;
  std::u16string LogFile;
  std::u16string PidFile;
  std::u16string DynamicPasswordFileName;
  std::u16string BackupServersFileName;
  bool LogKeepAlive = false;
  bool LogSilentBlocks = false;
  bool LogRxWaitsPlayStop = false;
  bool LogGotEmptyBuffer = false;
  bool LogControlSound = false;
  bool LogExternalSound = false;
  TKyvClientListShowMode LogClientListMode = clsm_NONE;
  char16_t LogClientListDelimiter = 0;
  bool LogCarrier = false;
  bool LogSkippedAudio = false;
  bool LogTiming = false;
  bool LogRx = false;
  bool LogTx = false;
  bool LogTxWaitsDataEnded = false;
  bool LogTxDataEnded = false;
  bool LogBackupServerMode = false;
  bool LogCheckMainServer = false;
  bool LogRecorder = false;
  bool LogDtmfTones = false;
  bool LogDtmfCommands = false;
  bool LogAudioErrors = false;
  bool AudioFilesConvert = false;
  bool sys_LogPtt = false;
  bool sys_LogExec = false;
};

// [Sounds]; FileNames and Enables are indexed by TKyvControlSound.
struct TKyvSoundParameters {
  std::u16string SoundsDir;
  std::array<std::u16string, KyvControlSoundCount> FileNames;
  std::array<bool, KyvControlSoundCount> Enables{};
  bool ConnectSoundCfgEnabled = false;
  std::u16string ConnectSoundCfgFileName;
  bool ConnectSoundExtEnabled = false;
  std::u16string snd_ConnectSoundExtScript;
  std::u16string ConnectSoundExtDir;
  bool ConnectSoundSupremacy = false;
};

// [Hours] as read; the engine applies the sanitizers below.
struct TKyvHoursParameters {
  bool hrs_Enabled = false;
  std::u16string HoursDir;
  int32_t Correction = 0;
  std::u16string IntervalStr;
  int32_t GuardTime = 0;  // -2 absent or empty, -1 not a number
  bool Debug = false;
  bool ExtEnabled = false;
  std::u16string ExtScript;
  std::u16string ExtHoursDir;
  std::u16string ExtTempDir;
  int32_t ExtKeepEnabled = 0;  // tri-state: -1 unset, 0, 1
  int32_t ExtKeepTime = 0;
};

// [Informer] as read: -1 is unset in every integer.
struct TKyvInformerCfgParams {
  int32_t InformerEnabled = 0;
  int32_t InformerInterval = 0;
  std::u16string Directory;
  int32_t Mode = 0;
  int32_t SilenceEnabled = 0;
  int32_t SilenceInterval = 0;
  int32_t SilenceTime = 0;
  int32_t ExtEnabled = 0;
  std::u16string ExtScript;
  std::u16string ExtDir;
  std::u16string ExtTempDir;
};

// The informer settings in force.
struct TKyvInformerWorkParams {
  bool Enabled = false;
  TTzqTick32 IntervalTicks = 0;
  std::u16string Directory;
  TKyvInformerMode Mode = infm_Sequence;
  bool SilenceEnabled = false;
  TTzqTick32 SilenceIntervalTicks = 0;
  TTzqTick32 SilenceTime = 0;
  bool ExtEnabled = false;
  std::u16string ExtScript;
  std::u16string ExtDir;
  std::u16string ExtTempDir;
};

// [Recorder].
struct TKyvWriterCfgParams {
  bool wrc_Enabled = false;
  std::u16string wrc_Directory;
  TKyvRecorderDirection wrc_Direction = krd_BOTH;
  TKyvWriterFileNameFormat wrc_FileNameFormat = kwff_LONG;
  TKyvWriterSubdirMode wrc_SubdirMode = kwsm_NONE;
  std::u16string wrc_Script;
  int32_t wrc_MaxRecordTime = 0;
};

// Filled on the main thread before any engine thread exists; afterwards only
// read, except the engine's write-backs into Audio (atomic fields).
struct TKyvSetupData {
  TKyvAccount Auth;
  TKyvAudioParams Audio;
  TKyvCfgSection_Radio Radio;
  TKyvInternetParameters Internet;
  TSection_Manager Manager;
  TKyvServerParameters Server;
  TSection_Message Msg;
  TKyvSystemParameters System;
  TKyvSoundParameters Sounds;
  TKyvHoursParameters Hours;
  TKyvInformerCfgParams Informer;
  TKyvWriterCfgParams Recorder;
};

struct TKyvStartupParameters {
  TKyvVisibleStatus VisibleStatus = vs_Available;
  TKyvMuteMode MuteMode = kmm_MuteNo;
};

// Pointers into setup data that the front end owns. A consumer that finds a
// null pointer keeps its built-in defaults.
struct TKyvConfigLinker {
  TKyvAudioParams* Audio = nullptr;
  TKyvInternetParameters* Inet = nullptr;
  TKyvServerParameters* Server = nullptr;
  TKyvSystemParameters* System = nullptr;
  TKyvSoundParameters* Sounds = nullptr;
  TKyvHoursParameters* Hours = nullptr;
  TKyvInformerCfgParams* Informer = nullptr;
  TKyvWriterCfgParams* Recorder = nullptr;
  TSection_Manager* Manager = nullptr;
  TKyvStartupParameters* Startup = nullptr;
};

// Points the first eight fields at aSetup's records; Manager and Startup stay
// null (the front end hands those values to the engine itself).
void LinkSetupData(TKyvSetupData& aSetup, TKyvConfigLinker& aLinker);

// ---- Start-up.

std::u16string ConfigNotFoundText(const std::u16string& aFileName);
// Raises Exception(ConfigNotFoundText) when the file does not exist.
void LoadSetupData(const std::u16string& aConfigFileName, TKyvSetupData& aSetup,
                   const std::u16string& aStartDir, const std::u16string& aExeDir);

// ---- Value kinds shared by the section readers.

// 0..4294967295, else aDefault (also for a negative value).
uint32_t ReadUInt32Value(const TIniFileUTF8& aIni, const std::u16string& aSection,
                         const std::u16string& aKey, uint32_t aDefault);
// -1 absent or unusable, 0 false, 1 true. The value is trimmed like every
// other kind, so "Key = yes" reads as 1.
int32_t ReadTriStateValue(const TIniFileUTF8& aIni, const std::u16string& aSection,
                          const std::u16string& aKey);
TKyvUseProxyFlag ReadUseProxyFlag(const TIniFileUTF8& aIni, const std::u16string& aSection,
                                  const std::u16string& aKey);

// ---- [Auth], [Internet], [Server], [Manager], [Message].

void ReadAccountSection(const TIniFileUTF8& aIni, const std::u16string& aSectionName,
                        TKyvAccount& aAccount, TKyvClientType aDefaultClientType);
void ReadAuthSection(const TIniFileUTF8& aIni, TKyvAccount& aAccount,
                     TKyvClientType aDefaultClientType);
void ReadInternetSection(const TIniFileUTF8& aIni, TKyvInternetParameters& aInternet);
void ReadServerWorkSection(const TIniFileUTF8& aIni, TKyvServerParametersWork& aWork);
void ReadServerConnSection(const TIniFileUTF8& aIni, TKyvServerParametersConn& aConn);
void ReadManagerSection(const TIniFileUTF8& aIni, TSection_Manager& aManager);
void ReadMessageSection(const TIniFileUTF8& aIni, std::u16string& aAutoReply);

std::u16string AccountCallsignOpname(const TKyvAccount& aAccount);
std::u16string AccountCityCityPart(const TKyvAccount& aAccount);
// Raises Exception("Unknown Account.ClientType") for a value outside the type.
std::u16string AccountBandChannelText(const TKyvAccount& aAccount);
void CopyAccount(TKyvAccount& aDest, const TKyvAccount& aSource);

// ---- [Audio], [Radio].

void SetAgcCfgDefaults(TKyvAGCParamsCfg& aAgc);
void SetAudioDefaults(TKyvAudioParams& aAudio);
void ReadAgcSettings(const TIniFileUTF8& aIni, const std::u16string& aKeyPrefix,
                     TKyvAGCParamsCfg& aAgc);
void ReadAudioSection(const TIniFileUTF8& aIni, TKyvAudioParams& aAudio);
void ReadRadioSection(const TIniFileUTF8& aIni, TKyvCfgSection_Radio& aRadio);

// ---- [System], [Sounds], [Hours], [Informer], [Recorder].

void ReadSystemSection(const TIniFileUTF8& aIni, TKyvSystemParameters& aSystem,
                       const std::u16string& aStartDir, const std::u16string& aConfigDir,
                       const std::u16string& aExeDir);
void ReadSoundsSection(const TIniFileUTF8& aIni, TKyvSoundParameters& aSounds);
void ReadHoursSection(const TIniFileUTF8& aIni, TKyvHoursParameters& aHours);
void ReadInformerSection(const TIniFileUTF8& aIni, TKyvInformerCfgParams& aInformer);
void ReadRecorderSection(const TIniFileUTF8& aIni, TKyvWriterCfgParams& aRecorder);

// The [System] LogClientListDelimiter rule: "\ux" or "\x" and hex digits, or
// "\" and decimal digits, give the character of that code (";" when the
// number does not fit 16 bits); any other text gives its first character.
char16_t ParseLogClientListDelimiter(const std::u16string& aText);

int32_t ClampHourInterval(int32_t aMinutes);
int32_t ParseHourIntervalText(const std::u16string& aText);
int32_t ClampHourGuardTime(int32_t aSeconds);
// ExtKeepEnabled in force: unset or true.
bool HourExtKeepEnabledOf(int32_t aTriState);
int32_t ClampHourExtKeepTime(int32_t aMinutes);

TTzqTick32 ClampInformerInterval(int32_t aSeconds);
TTzqTick32 ClampInformerSilenceInterval(int32_t aSeconds);
TTzqTick32 ClampInformerSilenceTime(int32_t aMs);
void SetInformerCfgDefaults(TKyvInformerCfgParams& aInformer);
void InformerCfgToWork(const TKyvInformerCfgParams& aInformer, TKyvInformerWorkParams& aWork);

std::u16string DataDirectory(const TKyvSystemParameters& aSystem);
// Raises Exception("no file name") for an empty name.
std::u16string DataFileName(const std::u16string& aName, const TKyvSystemParameters& aSystem);
std::u16string LogFileNameFromConfig(const TKyvSystemParameters& aSystem);
