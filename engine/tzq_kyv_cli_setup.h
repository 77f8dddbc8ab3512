// Reading the configuration file into the setup data records.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/tzq_kyv_setup_records.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_types.h"

class TIniFileUTF8;

// Points the first eight fields at aSetup's records; Manager and Startup stay
// null (the front end hands those values to the engine itself).
void LinkSetupData(TKyvSetupData& aSetup, TKyvConfigLinker& aLinker);

// ---- Start-up.

std::u16string ConfigNotFoundText(const std::u16string& aFileName);
// Raises Exception(ConfigNotFoundText) when the file does not exist.
void LoadSetupData(const std::u16string& aConfigFileName, TKyvSetupData& aSetup,
                   const std::u16string& aStartDir, const std::u16string& aExeDir);
// [Auth] Password as the start-up reads it, looked up again while the engine
// runs; empty when the file, the key or the value is missing, or the file
// cannot be read. aStamp is the file's as it stood before the read, so that
// a caller can tell a file that has stopped changing from one being written.
std::u16string ReadConfiguredStaticPassword(const std::u16string& aConfigFileName, TFileStamp& aStamp);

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
