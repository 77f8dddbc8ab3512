// The setup data as plain records: every setting of the configuration file,
// read once at start-up into one record that the program owns for the whole
// run, and the record of pointers through which the engine and its workers
// (protocol, checker, audio engine, sound reader, recorder) read it. The
// readers live with the engine; the records sit here so every layer can see them.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/tzq_kyv_audio_params.h"
#include "common/tzq_kyv_control_sound.h"
#include "common/tzq_kyv_account.h"
#include "common/tzq_kyv_config_values.h"
#include "common/tzq_kyv_conn_params.h"  // TKyvUseProxyFlag
#include "common/tzq_kyv_types.h"
#include "foundation/tzq_types.h"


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
