// Configuration words and value sanitizers: the word tables through which the
// section readers turn words into enumeration values, the rules that bound
// every ranged number, and a few text helpers of the configuration side. All
// of it is pure: no state, no exceptions.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/tzq_kyv_audio_params.h"  // TKyvAGCParamsCfg
#include "common/tzq_kyv_paudio_rttypes.h"
#include "common/tzq_kyv_types.h"
#include "common/tzq_kyv_ifc_types.h"

enum TKyvBackupServerMode : uint8_t { bsm_YES, bsm_NO, bsm_FORCED };
enum TKyvDynamicPasswordMode : uint8_t { dpm_NO, dpm_SOFT, dpm_YES };
enum TKyvClientListShowMode : uint8_t { clsm_NONE, clsm_NUMBER, clsm_FULL, clsm_ID };
enum TKyvInformerMode : uint8_t { infm_Sequence, infm_Random };
enum TKyvRecorderDirection : uint8_t { krd_BOTH, krd_SERVER, krd_RADIO };
enum TKyvWriterFileNameFormat : uint8_t { kwff_LONG, kwff_SHORT };
enum TKyvWriterSubdirMode : uint8_t {
  kwsm_NONE,
  kwsm_YYYY_MM_DD,
  kwsm_YYYYMM_DD,
  kwsm_YYYYMMDD,
  kwsm_YYYY_MMDD
};

// AGC settings in force; Working belongs to the engine.
struct TKyvAGCParamsWork {
  bool agcpw_Enabled;
  bool Working;
  int32_t Level;
  float MaxGain;
  int32_t Mode;
  int32_t TimeConst;
  float Threshhold;
};

// Name tables: the readers' default words and the console's printing.
inline constexpr std::array<std::u16string_view, 3> KyvBackupServerModeNames{u"YES", u"NO",
                                                                            u"FORCED"};
inline constexpr std::array<std::u16string_view, 3> KyvDynPassModeNames{u"NO", u"SOFT", u"YES"};
inline constexpr std::array<std::u16string_view, 6> KyvQualityNames{
    u"NONE", u"LOW", u"MEDIUM", u"HIGH", u"SUPER", u"GIGA"};
inline constexpr std::array<std::u16string_view, 2> KyvInformerModeNames{u"SEQUENCE", u"RANDOM"};
inline constexpr std::array<std::u16string_view, 4> KyvClientListShowModeNames{
    u"NO", u"NUMBER", u"FULL", u"ID"};
inline constexpr std::array<std::u16string_view, 3> KyvRecorderDirectionNames{
    u"BOTH", u"SERVER", u"RADIO"};
inline constexpr std::array<std::u16string_view, 2> KyvFileNameFormatNames{u"LONG", u"SHORT"};
inline constexpr std::array<std::u16string_view, 5> KyvSubdirModeNames{u"NO", u"Y/M/D", u"YM/D",
                                                                      u"YMD", u"Y/MD"};

// Stand-ins for an absent and for an empty key where a reader needs to tell
// the two apart.
inline constexpr std::u16string_view KyvMarkerNotExist = u"[<{$NOT@EXIST$}>]";
inline constexpr std::u16string_view KyvMarkerIsEmpty = u"[<{$IS@EMPTY$}>]";

// Parsers that trim and upper-case the text themselves. ParseQuality and
// ParseClientListShowMode clamp a number into range; ParseVisibleStatus
// refuses a number out of range (a number never reaches the word table).
bool ParseQuality(const std::u16string& aText, TKyvAudioConvertQuality& aQuality);
TKyvAudioConvertQuality ParseQualityOr(const std::u16string& aText,
                                       TKyvAudioConvertQuality aFallback);
bool ParseBackupServerMode(const std::u16string& aText, TKyvBackupServerMode& aMode);
TKyvBackupServerMode ParseBackupServerModeOr(const std::u16string& aText,
                                             TKyvBackupServerMode aFallback);
bool ParseClientListShowMode(const std::u16string& aText, TKyvClientListShowMode& aMode);
bool ParseVisibleStatus(const std::u16string& aText, TKyvVisibleStatus& aStatus);
TKyvVisibleStatus ParseVisibleStatus(const std::u16string& aText);
bool ParseRadioIfcTypeName(const std::u16string& aText, TKyvRadioIfcType& aType);
bool ParseWireInvertedMode(const std::u16string& aText, TKyvWireInvertedMode& aMode);

// Parsers that upper-case but do not trim: their callers pass trimmed words.
bool ParseSubdirMode(const std::u16string& aText, TKyvWriterSubdirMode& aMode);
TKyvWriterSubdirMode ParseSubdirModeOr(const std::u16string& aText);
bool ParseRecorderDirection(const std::u16string& aText, TKyvRecorderDirection& aDirection);
TKyvRecorderDirection ParseRecorderDirectionOr(const std::u16string& aText);
bool ParseFileNameFormat(const std::u16string& aText, TKyvWriterFileNameFormat& aFormat);
TKyvWriterFileNameFormat ParseFileNameFormatOr(const std::u16string& aText);
bool ParseDynPassMode(const std::u16string& aText, TKyvDynamicPasswordMode& aMode);
bool ParseInformerMode(const std::u16string& aText, int32_t& aMode);

int32_t ClampPlayBufferLimitTime(int32_t aMs);
float ClampAgcMaxGain(float aDb);
int32_t ClampAgcMode(int32_t aMode);
bool AgcEnabledOf(int32_t aEnabled);
int32_t ClampAgcTimeConst(int32_t aValue);
float ClampAgcThreshold(float aDb);
int32_t ClampAgcLevel(int32_t aPercent);
int32_t AbsInt(int32_t aValue);
bool AcceptSampleRate(int32_t aRate);
int32_t ClampAudioFactor(int32_t aFactor);
int32_t ClampHpfOrder(int32_t aOrder);
int32_t ClampMeterMode(int32_t aMode);
int32_t ClampThreadPriority(int32_t aPriority);
int32_t ClampDtmfSilenceThreshold(int32_t aValue);
int32_t ClampDtmfQualityThreshold(int32_t aValue);
int32_t ClampDtmfFactor(int32_t aValue);
int32_t ClampCarrierTime(int32_t aMs);
int32_t RoundSkipShortTime(int32_t aMs);
int32_t ClampSquelchSettling(int32_t aMs);
int32_t ClampCtcssWakeTime(int32_t aMs);
int32_t ClampCheckServerInterval(int32_t aSeconds);
int32_t ClampTo1000(int32_t aMs);
int32_t ClampDtmfTimeout(int32_t aSeconds);
int32_t ClampActivityTimeout(int32_t aSeconds);
int32_t ClampAudioDeadTimeout(int32_t aSeconds);
int32_t ClampAudioDeadInterval(int32_t aSeconds);
int32_t ClampMaxRecordTime(int32_t aSeconds);

void SanitizeAgcParams(bool aAllowed, TKyvAGCParamsWork& aWork, const TKyvAGCParamsCfg& aConfig);

// "\\" gives a backslash, "\g" the character 7, "\s" a space, "\t" a tab;
// any other pair, and a lone trailing backslash, is dropped.
std::u16string DecodeDeviceNameEscapes(const std::u16string& aText);
std::u16string QuoteIfHasSpaces(const std::u16string& aText);
std::u16string FilterMarkerTexts(const std::u16string& aText);
