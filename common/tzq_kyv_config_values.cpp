/*
 * Turns configuration text into enumeration values and keeps numeric settings inside their ranges.
 * Each word parser prepares the text, tries it as a number where the setting allows one, and
 * otherwise looks it up in a word table through FindWord. The "Or" variants wrap a parser and
 * return a fixed or caller-given value when it fails. The clamp functions map out-of-range input,
 * often negative or zero, to a default or to the nearest bound, and SanitizeAgcParams applies the
 * AGC ones to fill a working record. The text helpers at the end decode escapes, quote, and blank
 * out marker texts.
 */
#include "common/tzq_kyv_config_values.h"

#include <cmath>
#include <limits>

#include "foundation/tzq_types.h"

namespace {

// One accepted spelling and the value it gives; several rows may share a value, so abbreviations
// and full words give the same result.
template <class T>
struct TWordRow {
  std::u16string_view Word;
  T Value;
};

// Rows are searched from the top; the word must match whole.
template <class T, size_t N>
bool FindWord(const TWordRow<T> (&aTable)[N], const std::u16string& aUpper, T& aValue) {
  // Linear scan; the first exact match wins. On no match aValue is left untouched, which is why
  // the "Or" wrappers can return their fallback and the informer parser leaves its output alone.
  for (const auto& row : aTable) {
    if (row.Word == aUpper) {
      aValue = row.Value;
      return true;
    }
  }
  return false;
}

// The same prepared text serves both the number attempt and the word lookup in the parsers that
// use it.
std::u16string TrimUpper(const std::u16string& aText) {
  return AsciiUpperCaseW(TrimUnicode(aText));
}

constexpr TWordRow<TKyvVisibleStatus> kVisibleStatusWords[] = {
    {u"AVAILABLE", vs_Available}, {u"AV", vs_Available}, {u"NOTAVAILABLE", vs_NotAvailable},
    {u"NA", vs_NotAvailable},     {u"ABSENT", vs_Absent}, {u"AB", vs_Absent},
    {u"AS", vs_Absent},
};

constexpr TWordRow<TKyvBackupServerMode> kBackupModeWords[] = {
    {u"Y", bsm_YES},   {u"YES", bsm_YES},      {u"N", bsm_NO},         {u"NO", bsm_NO},
    {u"NOT", bsm_NO},  {u"NON", bsm_NO},       {u"NONE", bsm_NO},      {u"F", bsm_FORCED},
    {u"FORCE", bsm_FORCED}, {u"FORCED", bsm_FORCED},
};

constexpr TWordRow<TKyvDynamicPasswordMode> kDynPassWords[] = {
    {u"NO", dpm_NO},     {u"N", dpm_NO},   {u"SOFT", dpm_SOFT},
    {u"S", dpm_SOFT},    {u"YES", dpm_YES}, {u"Y", dpm_YES},
};

// A plain number is tried before this table in ParseQuality, so only non-numeric words reach it;
// note that "S" here gives SUPER.
constexpr TWordRow<TKyvAudioConvertQuality> kQualityWords[] = {
    {u"NONE", acq_NO},     {u"NO", acq_NO},       {u"N", acq_NO},
    {u"LOW", acq_LOW},     {u"L", acq_LOW},       {u"LO", acq_LOW},
    {u"MEDIUM", acq_MEDIUM}, {u"MED", acq_MEDIUM}, {u"M", acq_MEDIUM},
    {u"HIGH", acq_HIGH},   {u"H", acq_HIGH},      {u"HI", acq_HIGH},
    {u"SUPER", acq_SUPER}, {u"S", acq_SUPER},     {u"SU", acq_SUPER},
    {u"GIGA", acq_GIGA},   {u"G", acq_GIGA},      {u"GI", acq_GIGA},
};

constexpr TWordRow<TKyvClientListShowMode> kClientListWords[] = {
    {u"N", clsm_NONE},        {u"NO", clsm_NONE},       {u"OFF", clsm_NONE},
    {u"OF", clsm_NONE},       {u"Y", clsm_NUMBER},      {u"YES", clsm_NUMBER},
    {u"ON", clsm_NUMBER},     {u"NUM", clsm_NUMBER},    {u"NUMBER", clsm_NUMBER},
    {u"F", clsm_FULL},        {u"FU", clsm_FULL},       {u"FUL", clsm_FULL},
    {u"FULL", clsm_FULL},     {u"I", clsm_ID},          {u"ID", clsm_ID},
};

constexpr TWordRow<TKyvInformerMode> kInformerWords[] = {
    {u"SEQUENCE", infm_Sequence}, {u"SEQ", infm_Sequence}, {u"S", infm_Sequence},
    {u"RANDOM", infm_Random},     {u"RAND", infm_Random},  {u"RND", infm_Random},
    {u"RAN", infm_Random},        {u"R", infm_Random},
};

constexpr TWordRow<TKyvRecorderDirection> kDirectionWords[] = {
    {u"B", krd_BOTH},  {u"BOTH", krd_BOTH},   {u"S", krd_SERVER},
    {u"SERVER", krd_SERVER}, {u"R", krd_RADIO}, {u"RADIO", krd_RADIO},
};

constexpr TWordRow<TKyvWriterFileNameFormat> kFileNameWords[] = {
    {u"L", kwff_LONG}, {u"LONG", kwff_LONG}, {u"S", kwff_SHORT}, {u"SHORT", kwff_SHORT},
};

// Several separators and short forms give the same layout; ParseSubdirMode does not trim, so a
// word with surrounding blanks matches no row.
constexpr TWordRow<TKyvWriterSubdirMode> kSubdirWords[] = {
    {u"NONE", kwsm_NONE},            {u"NO", kwsm_NONE},              {u"N", kwsm_NONE},
    {u"YYYY_MM_DD", kwsm_YYYY_MM_DD}, {u"YYYY-MM-DD", kwsm_YYYY_MM_DD}, {u"YYYY/MM/DD", kwsm_YYYY_MM_DD},
    {u"Y_M_D", kwsm_YYYY_MM_DD},     {u"Y-M-D", kwsm_YYYY_MM_DD},     {u"Y/M/D", kwsm_YYYY_MM_DD},
    {u"YYYYMM_DD", kwsm_YYYYMM_DD},  {u"YYYYMM-DD", kwsm_YYYYMM_DD},  {u"YYYYMM/DD", kwsm_YYYYMM_DD},
    {u"YM_D", kwsm_YYYYMM_DD},       {u"YM-D", kwsm_YYYYMM_DD},       {u"YM/D", kwsm_YYYYMM_DD},
    {u"YYYYMMDD", kwsm_YYYYMMDD},    {u"YMD", kwsm_YYYYMMDD},
    {u"YYYY_MMDD", kwsm_YYYY_MMDD},  {u"YYYY-MMDD", kwsm_YYYY_MMDD},  {u"YYYY/MMDD", kwsm_YYYY_MMDD},
    {u"Y_MD", kwsm_YYYY_MMDD},       {u"Y-MD", kwsm_YYYY_MMDD},       {u"Y/MD", kwsm_YYYY_MMDD},
};

constexpr TWordRow<TKyvRadioIfcType> kIfcTypeWords[] = {
    {u"COM", rit_COM}, {u"VOX", rit_VOX}, {u"FILE", rit_FILE},
};

constexpr TWordRow<TKyvWireInvertedMode> kWireModeWords[] = {
    {u"N", wim_NORMAL},   {u"NOR", wim_NORMAL},   {u"NORM", wim_NORMAL},
    {u"NORMAL", wim_NORMAL}, {u"I", wim_INVERTED}, {u"INV", wim_INVERTED},
    {u"INVER", wim_INVERTED}, {u"INVERTED", wim_INVERTED},
};

}  // namespace

bool ParseQuality(const std::u16string& aText, TKyvAudioConvertQuality& aQuality) {
  const std::u16string upper = TrimUpper(aText);
  int32_t n;
  // A number is clamped rather than refused: "9" gives 5 (GIGA), "-1" gives 0 (NONE); the word
  // table is consulted only when the text is not a number.
  if (TryStrToIntW(upper, n)) {
    aQuality = static_cast<TKyvAudioConvertQuality>(n < 0 ? 0 : (n > 5 ? 5 : n));
    return true;
  }
  return FindWord(kQualityWords, upper, aQuality);
}

// Any failure, an unknown word or empty text, yields aFallback.
TKyvAudioConvertQuality ParseQualityOr(const std::u16string& aText,
                                       TKyvAudioConvertQuality aFallback) {
  TKyvAudioConvertQuality q;
  return ParseQuality(aText, q) ? q : aFallback;
}

bool ParseBackupServerMode(const std::u16string& aText, TKyvBackupServerMode& aMode) {
  return FindWord(kBackupModeWords, TrimUpper(aText), aMode);
}

TKyvBackupServerMode ParseBackupServerModeOr(const std::u16string& aText,
                                             TKyvBackupServerMode aFallback) {
  TKyvBackupServerMode m;
  return ParseBackupServerMode(aText, m) ? m : aFallback;
}

bool ParseClientListShowMode(const std::u16string& aText, TKyvClientListShowMode& aMode) {
  const std::u16string upper = TrimUpper(aText);
  int32_t n;
  // Numbers clamp to 0..3, so "7" gives clsm_ID and "-2" gives clsm_NONE.
  if (TryStrToIntW(upper, n)) {
    aMode = static_cast<TKyvClientListShowMode>(n < 0 ? 0 : (n > 3 ? 3 : n));
    return true;
  }
  return FindWord(kClientListWords, upper, aMode);
}

bool ParseVisibleStatus(const std::u16string& aText, TKyvVisibleStatus& aStatus) {
  const std::u16string upper = TrimUpper(aText);
  int32_t n;
  // Unlike quality, an out-of-range number is refused: "3" returns false and the word table is not
  // tried.
  if (TryStrToIntW(upper, n)) {
    if (n < 0 || n > 2) return false;
    aStatus = static_cast<TKyvVisibleStatus>(n);
    return true;
  }
  return FindWord(kVisibleStatusWords, upper, aStatus);
}

// A text that does not parse counts as available.
TKyvVisibleStatus ParseVisibleStatus(const std::u16string& aText) {
  TKyvVisibleStatus s;
  return ParseVisibleStatus(aText, s) ? s : vs_Available;
}

bool ParseRadioIfcTypeName(const std::u16string& aText, TKyvRadioIfcType& aType) {
  return FindWord(kIfcTypeWords, TrimUpper(aText), aType);
}

bool ParseWireInvertedMode(const std::u16string& aText, TKyvWireInvertedMode& aMode) {
  const std::u16string upper = TrimUpper(aText);
  int64_t n;
  // Parsed as 64-bit, so any integer that fits there selects a mode: zero gives normal, any other
  // value, such as "-5", gives inverted.
  if (TryStrToInt64W(upper, n)) {
    aMode = n == 0 ? wim_NORMAL : wim_INVERTED;
    return true;
  }
  return FindWord(kWireModeWords, upper, aMode);
}

bool ParseSubdirMode(const std::u16string& aText, TKyvWriterSubdirMode& aMode) {
  return FindWord(kSubdirWords, AsciiUpperCaseW(aText), aMode);
}

// An unknown layout word falls back to the year/month/day subdirectories.
TKyvWriterSubdirMode ParseSubdirModeOr(const std::u16string& aText) {
  TKyvWriterSubdirMode m;
  return ParseSubdirMode(aText, m) ? m : kwsm_YYYY_MM_DD;
}

bool ParseRecorderDirection(const std::u16string& aText, TKyvRecorderDirection& aDirection) {
  return FindWord(kDirectionWords, AsciiUpperCaseW(aText), aDirection);
}

TKyvRecorderDirection ParseRecorderDirectionOr(const std::u16string& aText) {
  TKyvRecorderDirection d;
  return ParseRecorderDirection(aText, d) ? d : krd_BOTH;
}

bool ParseFileNameFormat(const std::u16string& aText, TKyvWriterFileNameFormat& aFormat) {
  return FindWord(kFileNameWords, AsciiUpperCaseW(aText), aFormat);
}

TKyvWriterFileNameFormat ParseFileNameFormatOr(const std::u16string& aText) {
  TKyvWriterFileNameFormat f;
  return ParseFileNameFormat(aText, f) ? f : kwff_LONG;
}

bool ParseDynPassMode(const std::u16string& aText, TKyvDynamicPasswordMode& aMode) {
  return FindWord(kDynPassWords, AsciiUpperCaseW(aText), aMode);
}

// The result is stored as a plain integer; on failure aMode keeps its previous value.
bool ParseInformerMode(const std::u16string& aText, int32_t& aMode) {
  TKyvInformerMode m;
  if (!FindWord(kInformerWords, AsciiUpperCaseW(aText), m)) return false;
  aMode = m;
  return true;
}

// Negative means unset and gives the 1200 ms default; otherwise the range is 400..3000, so 200
// gives 400 and 5000 gives 3000.
int32_t ClampPlayBufferLimitTime(int32_t aMs) {
  if (aMs < 0) return 1200;
  if (aMs < 400) return 400;
  return aMs > 3000 ? 3000 : aMs;
}

float ClampAgcMaxGain(float aDb) {
  // NaN or a negative gain gives the 30 dB default; the ceiling is 60 dB.
  if (std::isnan(aDb) || aDb < 0.0f) return 30.0f;
  return aDb > 60.0f ? 60.0f : aDb;
}

// Negative gives mode 2. Bits 8..15 pass through, the low byte is capped at 7 and higher bits are
// dropped: 0x0309 gives 0x0307, 0x10005 gives 5.
int32_t ClampAgcMode(int32_t aMode) {
  if (aMode < 0) return 2;
  const int32_t low = aMode & 0xFF;
  return (aMode & 0xFF00) | (low > 7 ? 7 : low);
}

// Only a positive value enables, so both the unset -1 and 0 mean off.
bool AgcEnabledOf(int32_t aEnabled) { return aEnabled > 0; }

int32_t ClampAgcTimeConst(int32_t aValue) {
  if (aValue < 0) return 50;
  if (aValue < 5) return 5;
  return aValue > 500 ? 500 : aValue;
}

float ClampAgcThreshold(float aDb) {
  // NaN or exactly 0 gives the 72 dB default, but a negative value is not treated as unset: -10
  // gives the floor of 20.
  if (std::isnan(aDb) || aDb == 0.0f) return 72.0f;
  if (aDb < 20.0f) return 20.0f;
  return aDb > 72.0f ? 72.0f : aDb;
}

int32_t ClampAgcLevel(int32_t aPercent) {
  if (aPercent < 0) return 95;
  if (aPercent < 50) return 50;
  return aPercent > 100 ? 100 : aPercent;
}

// The absolute value of the most negative integer does not fit; it saturates.
int32_t AbsInt(int32_t aValue) {
  if (aValue == std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::max();
  return aValue < 0 ? -aValue : aValue;
}

bool AcceptSampleRate(int32_t) { return true; }

// Negative gives 2, zero gives 1, and the ceiling is 5.
int32_t ClampAudioFactor(int32_t aFactor) {
  if (aFactor < 0) return 2;
  if (aFactor == 0) return 1;
  return aFactor > 5 ? 5 : aFactor;
}

int32_t ClampHpfOrder(int32_t aOrder) {
  if (aOrder < 0) return 5;
  if (aOrder < 2) return 2;
  return aOrder > 10 ? 10 : aOrder;
}

int32_t ClampMeterMode(int32_t aMode) { return (aMode >= 0 && aMode <= 3) ? aMode : 0; }

int32_t ClampThreadPriority(int32_t aPriority) {
  return (aPriority >= 0 && aPriority <= 3) ? aPriority : 3;
}

int32_t ClampDtmfSilenceThreshold(int32_t aValue) {
  if (aValue < 0) return 800;
  return aValue > 32767 ? 32767 : aValue;
}

int32_t ClampDtmfQualityThreshold(int32_t aValue) {
  if (aValue < 0) return 25;
  if (aValue > 100) return 100;
  return aValue < 5 ? 5 : aValue;
}

// Zero and negatives both give 1; the ceiling is 20.
int32_t ClampDtmfFactor(int32_t aValue) {
  if (aValue <= 0) return 1;
  return aValue > 20 ? 20 : aValue;
}

int32_t ClampCarrierTime(int32_t aMs) {
  if (aMs <= 0) return 0;
  return aMs > 5000 ? 5000 : aMs;
}

// Clamps to 0..5000 and then rounds to the nearest multiple of 40 ms, halves upward: 59 gives 40,
// 60 gives 80, 5000 stays 5000.
int32_t RoundSkipShortTime(int32_t aMs) {
  if (aMs < 0) aMs = 0;
  if (aMs > 5000) aMs = 5000;
  return (aMs + 20) / 40 * 40;
}

int32_t ClampSquelchSettling(int32_t aMs) {
  if (aMs <= 0) return 1;
  return aMs > 10000 ? 10000 : aMs;
}

int32_t ClampCtcssWakeTime(int32_t aMs) {
  // The unsigned cast turns any negative into a large value, so -1 gives 1000 just as 2000 does.
  return static_cast<uint32_t>(aMs) > 1000u ? 1000 : aMs;
}

// Zero and negatives give 10 s; otherwise the range is 3..300.
int32_t ClampCheckServerInterval(int32_t aSeconds) {
  if (aSeconds <= 0) return 10;
  if (aSeconds < 3) return 3;
  return aSeconds > 300 ? 300 : aSeconds;
}

int32_t ClampTo1000(int32_t aMs) {
  if (aMs < 0) return 0;
  return aMs > 1000 ? 1000 : aMs;
}

// Negative gives 15 s, zero gives 1 s, the ceiling is 60 s.
int32_t ClampDtmfTimeout(int32_t aSeconds) {
  if (aSeconds < 0) return 15;
  if (aSeconds == 0) return 1;
  return aSeconds > 60 ? 60 : aSeconds;
}

int32_t ClampActivityTimeout(int32_t aSeconds) {
  if (aSeconds <= 0) return 8;
  if (aSeconds < 3) return 3;
  return aSeconds > 30 ? 30 : aSeconds;
}

int32_t ClampAudioDeadTimeout(int32_t aSeconds) {
  if (aSeconds <= 0) return 5;
  if (aSeconds < 2) return 2;
  return aSeconds > 10 ? 10 : aSeconds;
}

int32_t ClampAudioDeadInterval(int32_t aSeconds) {
  if (aSeconds <= 0) return 25;
  if (aSeconds < 10) return 10;
  return aSeconds > 600 ? 600 : aSeconds;
}

// Zero and negatives give one hour; otherwise the range is one minute to one day.
int32_t ClampMaxRecordTime(int32_t aSeconds) {
  if (aSeconds <= 0) return 3600;
  if (aSeconds < 60) return 60;
  return aSeconds > 86400 ? 86400 : aSeconds;
}

// aAllowed gates the configured switch, so a disallowed side is off whatever Enabled says. The
// other fields are clamped even when disabled, and Working is not written here.
void SanitizeAgcParams(bool aAllowed, TKyvAGCParamsWork& aWork, const TKyvAGCParamsCfg& aConfig) {
  aWork.agcpw_Enabled = aAllowed && AgcEnabledOf(aConfig.Enabled);
  aWork.Level = ClampAgcLevel(aConfig.Level);
  aWork.MaxGain = ClampAgcMaxGain(aConfig.MaxGain);
  aWork.Mode = ClampAgcMode(aConfig.Mode);
  aWork.TimeConst = ClampAgcTimeConst(aConfig.TimeConst);
  aWork.Threshhold = ClampAgcThreshold(aConfig.Threshhold);
}

std::u16string DecodeDeviceNameEscapes(const std::u16string& aText) {
  std::u16string out;
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    const char16_t c = aText[i];
    if (c != u'\\') {
      out += c;
      continue;
    }
    // A lone trailing backslash ends the loop and is dropped.
    if (i + 1 >= aText.size()) break;
    // The escape letter is consumed together with the backslash; unknown pairs add nothing, so
    // "a\sb\x" becomes "a b".
    switch (aText[++i]) {
      case u'\\': out += u'\\'; break;
      case u'g': out += char16_t(7); break;
      case u's': out += u' '; break;
      case u't': out += char16_t(9); break;
      default: break;
    }
  }
  return out;
}

std::u16string QuoteIfHasSpaces(const std::u16string& aText) {
  // Empty text becomes a pair of quote characters, so it still stands as one visible argument.
  if (aText.empty()) return u"\"\"";
  for (char16_t c : aText)
    if (IsUnicodeSpace(c)) return u"\"" + aText + u"\"";
  return aText;
}

std::u16string FilterMarkerTexts(const std::u16string& aText) {
  // Only the two marker texts become empty; any other text, including an empty one, is returned as
  // given.
  if (aText == KyvMarkerNotExist || aText == KyvMarkerIsEmpty) return std::u16string();
  return aText;
}
