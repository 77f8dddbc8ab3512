/*
 * Checks the configuration value helpers: word parsers for audio, recorder, status and radio
 * settings, the name tables that must read back as their own values, integer and float sanitisers
 * with their defaults, AGC parameter sanitising, and the device-name escape and quoting helpers.
 * Most parsers run through CheckParser. It seeds the output with 0x55 and requires that value to
 * survive any failed parse, so a parser that writes before it knows the text is valid is caught.
 * Rows often pair a number, a trimmed word and an unknown word to show where parsers differ on
 * trimming, clamping and fallbacks.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "common/tzq_kyv_config_values.h"
#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::U8;

// One row of a parser table: the text, whether it is found, the value.
template <class T>
struct Row {
  std::u16string text;
  bool found;
  T value;
};

// The value is compared as int so that enums and plain integers go through one path and print
// readably. The parser is a generic lambda so that overloaded parse functions can be passed in.
template <class T, class F>
void CheckParser(const char* aName, F aParse, std::initializer_list<Row<T>> aRows) {
  for (const auto& r : aRows) {
    T v = static_cast<T>(0x55);
    const bool ok = aParse(r.text, v);
    EXPECT_EQ(ok, r.found) << aName << " '" << U8(r.text) << "'";
    // When ok and found disagree the first EXPECT has already failed, so the value check is
    // skipped rather than adding a second, misleading failure.
    if (r.found && ok) {
      EXPECT_EQ(static_cast<int>(v), static_cast<int>(r.value))
          << aName << " '" << U8(r.text) << "'";
    }
    if (!ok) {
      EXPECT_EQ(static_cast<int>(v), 0x55) << aName << " left the value alone";
    }
  }
}

}  // namespace

TEST(KyvConfigWords, Quality) {
  // Numbers are clamped into range: -4 becomes NO, 12 becomes GIGA and 3 is HIGH. A number too
  // large for 32 bits fails outright, and so do "HIGHEST" and an empty string. Words are trimmed
  // (" gi " is GIGA). The Or form returns its fallback only when parsing fails.
  CheckParser<TKyvAudioConvertQuality>(
      "ParseQuality", [](auto& t, auto& v) { return ParseQuality(t, v); },
      {{u" gi ", true, acq_GIGA},  {u"-4", true, acq_NO},       {u"12", true, acq_GIGA},
       {u"HIGHEST", false, acq_NO}, {u"3", true, acq_HIGH},     {u"none", true, acq_NO},
       {u"No", true, acq_NO},      {u"n", true, acq_NO},        {u"LOW", true, acq_LOW},
       {u"l", true, acq_LOW},      {u"lo", true, acq_LOW},      {u"medium", true, acq_MEDIUM},
       {u"MED", true, acq_MEDIUM}, {u"m", true, acq_MEDIUM},    {u"high", true, acq_HIGH},
       {u"h", true, acq_HIGH},     {u"HI", true, acq_HIGH},     {u"super", true, acq_SUPER},
       {u"s", true, acq_SUPER},    {u"su", true, acq_SUPER},    {u"giga", true, acq_GIGA},
       {u"g", true, acq_GIGA},     {u"", false, acq_NO},        {u"99999999999", false, acq_NO}});
  EXPECT_EQ(ParseQualityOr(u"junk", acq_HIGH), acq_HIGH);
  EXPECT_EQ(ParseQualityOr(u"low", acq_HIGH), acq_LOW);
}

// Unlike the subdirectory and recorder parsers, this one trims (" YES ", "\tFORCED") but takes no
// numbers, so "1" fails.
TEST(KyvConfigWords, BackupServerModeTrimsItself) {
  CheckParser<TKyvBackupServerMode>(
      "ParseBackupServerMode", [](auto& t, auto& v) { return ParseBackupServerMode(t, v); },
      {{u"y", true, bsm_YES},       {u" YES ", true, bsm_YES},   {u"n", true, bsm_NO},
       {u"no", true, bsm_NO},       {u"not", true, bsm_NO},      {u"non", true, bsm_NO},
       {u"none", true, bsm_NO},     {u"f", true, bsm_FORCED},    {u"Force", true, bsm_FORCED},
       {u"\tFORCED", true, bsm_FORCED}, {u"1", false, bsm_YES},  {u"FORCES", false, bsm_YES}});
  EXPECT_EQ(ParseBackupServerModeOr(u"maybe", bsm_YES), bsm_YES);
  EXPECT_EQ(ParseBackupServerModeOr(u"forced", bsm_YES), bsm_FORCED);
}

// "_", "-" and "/" are interchangeable as separators, while "." is not. " YMD" fails because of
// its space, so ParseSubdirModeOr gives its fallback kwsm_YYYY_MM_DD, whereas "YMD" parses to
// kwsm_YYYYMMDD.
TEST(KyvConfigWords, SubdirModeDoesNotTrim) {
  CheckParser<TKyvWriterSubdirMode>(
      "ParseSubdirMode", [](auto& t, auto& v) { return ParseSubdirMode(t, v); },
      {{u"y/m/d", true, kwsm_YYYY_MM_DD},   {u" YMD", false, kwsm_NONE},
       {u"none", true, kwsm_NONE},          {u"NO", true, kwsm_NONE},
       {u"n", true, kwsm_NONE},             {u"yyyy_mm_dd", true, kwsm_YYYY_MM_DD},
       {u"YYYY-MM-DD", true, kwsm_YYYY_MM_DD}, {u"YYYY/MM/DD", true, kwsm_YYYY_MM_DD},
       {u"Y_M_D", true, kwsm_YYYY_MM_DD},   {u"Y-M-D", true, kwsm_YYYY_MM_DD},
       {u"YYYYMM_DD", true, kwsm_YYYYMM_DD}, {u"yyyymm-dd", true, kwsm_YYYYMM_DD},
       {u"YYYYMM/DD", true, kwsm_YYYYMM_DD}, {u"YM_D", true, kwsm_YYYYMM_DD},
       {u"YM-D", true, kwsm_YYYYMM_DD},     {u"ym/d", true, kwsm_YYYYMM_DD},
       {u"YYYYMMDD", true, kwsm_YYYYMMDD},  {u"ymd", true, kwsm_YYYYMMDD},
       {u"YYYY_MMDD", true, kwsm_YYYY_MMDD}, {u"YYYY-MMDD", true, kwsm_YYYY_MMDD},
       {u"YYYY/MMDD", true, kwsm_YYYY_MMDD}, {u"Y_MD", true, kwsm_YYYY_MMDD},
       {u"Y-MD", true, kwsm_YYYY_MMDD},     {u"y/md", true, kwsm_YYYY_MMDD},
       {u"Y.M.D", false, kwsm_NONE},        {u"1", false, kwsm_NONE}});
  EXPECT_EQ(ParseSubdirModeOr(u" YMD"), kwsm_YYYY_MM_DD);
  EXPECT_EQ(ParseSubdirModeOr(u"YMD"), kwsm_YYYYMMDD);
}

// Neither parser trims: " RADIO" and "SHORT " fail. The Or forms fall back to krd_BOTH and
// kwff_LONG.
TEST(KyvConfigWords, RecorderWordsDoNotTrim) {
  CheckParser<TKyvRecorderDirection>(
      "ParseRecorderDirection", [](auto& t, auto& v) { return ParseRecorderDirection(t, v); },
      {{u"b", true, krd_BOTH},     {u"Both", true, krd_BOTH},  {u"s", true, krd_SERVER},
       {u"SERVER", true, krd_SERVER}, {u"r", true, krd_RADIO}, {u"radio", true, krd_RADIO},
       {u" RADIO", false, krd_BOTH}, {u"RX", false, krd_BOTH}});
  EXPECT_EQ(ParseRecorderDirectionOr(u"x"), krd_BOTH);
  EXPECT_EQ(ParseRecorderDirectionOr(u"radio"), krd_RADIO);
  CheckParser<TKyvWriterFileNameFormat>(
      "ParseFileNameFormat", [](auto& t, auto& v) { return ParseFileNameFormat(t, v); },
      {{u"l", true, kwff_LONG}, {u"LONG", true, kwff_LONG}, {u"s", true, kwff_SHORT},
       {u"Short", true, kwff_SHORT}, {u"SHORT ", false, kwff_LONG}});
  EXPECT_EQ(ParseFileNameFormatOr(u"medium"), kwff_LONG);
  EXPECT_EQ(ParseFileNameFormatOr(u"s"), kwff_SHORT);
}

TEST(KyvConfigWords, DynPassAndInformer) {
  // "NONE" fails here although backup server mode accepts it, and " YES" fails since there is no
  // trimming.
  CheckParser<TKyvDynamicPasswordMode>(
      "ParseDynPassMode", [](auto& t, auto& v) { return ParseDynPassMode(t, v); },
      {{u"no", true, dpm_NO},   {u"N", true, dpm_NO},   {u"soft", true, dpm_SOFT},
       {u"s", true, dpm_SOFT},  {u"YES", true, dpm_YES}, {u"y", true, dpm_YES},
       {u"NONE", false, dpm_NO}, {u" YES", false, dpm_NO}});
  struct Case {
    std::u16string text;
    bool found;
    int32_t mode;
  } cases[] = {
      {u"sequence", true, infm_Sequence}, {u"SEQ", true, infm_Sequence},
      {u"s", true, infm_Sequence},        {u"Random", true, infm_Random},
      {u"RAND", true, infm_Random},       {u"rnd", true, infm_Random},
      {u"RAN", true, infm_Random},        {u"r", true, infm_Random},
      {u"SEQUENTIAL", false, -1},         {u" R", false, -1},
  };
  // The informer parser writes an int32_t, so a direct loop with -1 as the seed replaces
  // CheckParser.
  for (const auto& c : cases) {
    int32_t m = -1;
    EXPECT_EQ(ParseInformerMode(c.text, m), c.found) << U8(c.text);
    EXPECT_EQ(m, c.mode) << U8(c.text);
  }
}

// Numbers are clamped at both ends: -2 becomes NONE, 5 becomes ID and " 2 " (trimmed) is FULL.
// "on" maps to NUMBER and "OF" to NONE; "IDS" fails.
TEST(KyvConfigWords, ClientListShowMode) {
  CheckParser<TKyvClientListShowMode>(
      "ParseClientListShowMode", [](auto& t, auto& v) { return ParseClientListShowMode(t, v); },
      {{u"off", true, clsm_NONE},   {u"5", true, clsm_ID},       {u"-2", true, clsm_NONE},
       {u" 2 ", true, clsm_FULL},   {u"N", true, clsm_NONE},     {u"no", true, clsm_NONE},
       {u"OF", true, clsm_NONE},    {u"y", true, clsm_NUMBER},   {u"Yes", true, clsm_NUMBER},
       {u"on", true, clsm_NUMBER},  {u"NUM", true, clsm_NUMBER}, {u"number", true, clsm_NUMBER},
       {u"f", true, clsm_FULL},     {u"FU", true, clsm_FULL},    {u"FUL", true, clsm_FULL},
       {u" full ", true, clsm_FULL}, {u"I", true, clsm_ID},      {u"id", true, clsm_ID},
       {u"IDS", false, clsm_NONE}});
}

TEST(KyvConfigWords, VisibleStatusRefusesNumbersOutOfRange) {
  // Unlike quality and show mode, numbers here are not clamped: "1" and "2" map to statuses, but
  // "3" and "-1" fail. The one-argument overload returns vs_Available for anything it cannot
  // parse.
  CheckParser<TKyvVisibleStatus>(
      "ParseVisibleStatus",
      [](auto& t, auto& v) { return ParseVisibleStatus(t, v); },
      {{u"ab", true, vs_Absent},   {u"2", true, vs_Absent},       {u"3", false, vs_Available},
       {u"-1", false, vs_Available}, {u" available", true, vs_Available},
       {u"AV", true, vs_Available}, {u"notavailable", true, vs_NotAvailable},
       {u"NA", true, vs_NotAvailable}, {u"Absent", true, vs_Absent}, {u"as", true, vs_Absent},
       {u"1", true, vs_NotAvailable}, {u"away", false, vs_Available}});
  EXPECT_EQ(ParseVisibleStatus(u"3"), vs_Available);
  EXPECT_EQ(ParseVisibleStatus(u"ab"), vs_Absent);
  EXPECT_EQ(ParseVisibleStatus(u"x"), vs_Available);
}

TEST(KyvConfigWords, RadioInterfaceWords) {
  CheckParser<TKyvRadioIfcType>(
      "ParseRadioIfcTypeName", [](auto& t, auto& v) { return ParseRadioIfcTypeName(t, v); },
      {{u" com ", true, rit_COM}, {u"VOX", true, rit_VOX}, {u"file", true, rit_FILE},
       {u"UNKNOWN", false, rit_UNKNOWN}, {u"1", false, rit_UNKNOWN}});
  // Zero is NORMAL and any other number is INVERTED, including -1 and an 11-digit value that does
  // not fit in 32 bits, unlike ParseQuality, which fails on such a value. The empty string fails.
  CheckParser<TKyvWireInvertedMode>(
      "ParseWireInvertedMode", [](auto& t, auto& v) { return ParseWireInvertedMode(t, v); },
      {{u"0", true, wim_NORMAL},    {u"7", true, wim_INVERTED},
       {u"-1", true, wim_INVERTED}, {u"10000000000", true, wim_INVERTED},
       {u"n", true, wim_NORMAL},    {u"NOR", true, wim_NORMAL},   {u"norm", true, wim_NORMAL},
       {u"Normal", true, wim_NORMAL}, {u"i", true, wim_INVERTED}, {u"INV", true, wim_INVERTED},
       {u"inver", true, wim_INVERTED}, {u"INVERTED", true, wim_INVERTED},
       {u" inv ", true, wim_INVERTED}, {u"INVERSE", false, wim_NORMAL}, {u"", false, wim_NORMAL}});
}

TEST(KyvConfigWords, NameTablesAndMarkers) {
  EXPECT_EQ(KyvBackupServerModeNames[bsm_FORCED], u"FORCED");
  EXPECT_EQ(KyvDynPassModeNames[dpm_SOFT], u"SOFT");
  EXPECT_EQ(KyvQualityNames[acq_NO], u"NONE");
  EXPECT_EQ(KyvQualityNames[acq_GIGA], u"GIGA");
  EXPECT_EQ(KyvInformerModeNames[infm_Random], u"RANDOM");
  EXPECT_EQ(KyvClientListShowModeNames[clsm_NONE], u"NO");
  EXPECT_EQ(KyvRecorderDirectionNames[krd_SERVER], u"SERVER");
  EXPECT_EQ(KyvFileNameFormatNames[kwff_SHORT], u"SHORT");
  EXPECT_EQ(KyvSubdirModeNames[kwsm_YYYYMM_DD], u"YM/D");
  EXPECT_EQ(KyvSubdirModeNames[kwsm_YYYY_MMDD], u"Y/MD");
  // Every default word reads back as its own value.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(ParseQualityOr(std::u16string(KyvQualityNames[i]), acq_HIGH), i);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(ParseSubdirModeOr(std::u16string(KyvSubdirModeNames[i])), i);
  for (int i = 0; i < 4; ++i) {
    TKyvClientListShowMode m;
    ASSERT_TRUE(ParseClientListShowMode(std::u16string(KyvClientListShowModeNames[i]), m));
    EXPECT_EQ(m, i);
  }
  // Only a whole-string match with a marker is cleared; the same marker after a leading space is
  // returned unchanged.
  EXPECT_EQ(FilterMarkerTexts(u"[<{$NOT@EXIST$}>]"), u"");
  EXPECT_EQ(FilterMarkerTexts(u"[<{$IS@EMPTY$}>]"), u"");
  EXPECT_EQ(FilterMarkerTexts(u" [<{$IS@EMPTY$}>]"), u" [<{$IS@EMPTY$}>]");
  EXPECT_EQ(FilterMarkerTexts(u"hw:0"), u"hw:0");
}

// Several rules give a default for negatives that differs from the lower bound.
// PlayBufferLimitTime turns -1 into 1200 but raises 0 to 400. For AgcMode, 300 (0x12C) becomes
// 0x107: the low byte above 7 is capped at 7 and the higher byte kept, while in 0x12345 bits above
// 16 are dropped too. AbsInt maps INT_MIN to INT_MAX instead of overflowing. RoundSkipShortTime
// rounds to multiples of 40 with halves going up (20 becomes 40, 19 becomes 0) and caps at 5000,
// so 5020 gives 5000.
TEST(KyvConfigSanitizers, IntegerRules) {
  struct Case {
    const char* name;
    int32_t (*f)(int32_t);
    int32_t in, out;
  } cases[] = {
      {"PlayBufferLimitTime", ClampPlayBufferLimitTime, -1, 1200},
      {"PlayBufferLimitTime", ClampPlayBufferLimitTime, 0, 400},
      {"PlayBufferLimitTime", ClampPlayBufferLimitTime, 399, 400},
      {"PlayBufferLimitTime", ClampPlayBufferLimitTime, 3001, 3000},
      {"AgcMode", ClampAgcMode, 300, 263},
      {"AgcMode", ClampAgcMode, 7, 7},
      {"AgcMode", ClampAgcMode, -1, 2},
      {"AgcMode", ClampAgcMode, 0x12345, 0x2307},
      {"AgcMode", ClampAgcMode, 0xFF03, 0xFF03},
      {"AgcTimeConst", ClampAgcTimeConst, -1, 50},
      {"AgcTimeConst", ClampAgcTimeConst, 4, 5},
      {"AgcTimeConst", ClampAgcTimeConst, 501, 500},
      {"AgcLevel", ClampAgcLevel, -1, 95},
      {"AgcLevel", ClampAgcLevel, 0, 50},
      {"AgcLevel", ClampAgcLevel, 77, 77},
      {"AgcLevel", ClampAgcLevel, 101, 100},
      {"AbsInt", AbsInt, -5, 5},
      {"AbsInt", AbsInt, 5, 5},
      {"AbsInt", AbsInt, INT_MIN, INT_MAX},
      {"AudioFactor", ClampAudioFactor, -1, 2},
      {"AudioFactor", ClampAudioFactor, 0, 1},
      {"AudioFactor", ClampAudioFactor, 3, 3},
      {"AudioFactor", ClampAudioFactor, 6, 5},
      {"HpfOrder", ClampHpfOrder, -1, 5},
      {"HpfOrder", ClampHpfOrder, 1, 2},
      {"HpfOrder", ClampHpfOrder, 11, 10},
      {"MeterMode", ClampMeterMode, 3, 3},
      {"MeterMode", ClampMeterMode, 4, 0},
      {"MeterMode", ClampMeterMode, -1, 0},
      {"ThreadPriority", ClampThreadPriority, 0, 0},
      {"ThreadPriority", ClampThreadPriority, 4, 3},
      {"ThreadPriority", ClampThreadPriority, -1, 3},
      {"DtmfSilence", ClampDtmfSilenceThreshold, -1, 800},
      {"DtmfSilence", ClampDtmfSilenceThreshold, 0, 0},
      {"DtmfSilence", ClampDtmfSilenceThreshold, 40000, 32767},
      {"DtmfQuality", ClampDtmfQualityThreshold, -1, 25},
      {"DtmfQuality", ClampDtmfQualityThreshold, 0, 5},
      {"DtmfQuality", ClampDtmfQualityThreshold, 4, 5},
      {"DtmfQuality", ClampDtmfQualityThreshold, 5, 5},
      {"DtmfQuality", ClampDtmfQualityThreshold, 101, 100},
      {"DtmfFactor", ClampDtmfFactor, -1, 1},
      {"DtmfFactor", ClampDtmfFactor, 0, 1},
      {"DtmfFactor", ClampDtmfFactor, 21, 20},
      {"CarrierTime", ClampCarrierTime, -5, 0},
      {"CarrierTime", ClampCarrierTime, 5001, 5000},
      {"SkipShort", RoundSkipShortTime, 5020, 5000},
      {"SkipShort", RoundSkipShortTime, 1, 0},
      {"SkipShort", RoundSkipShortTime, 20, 40},
      {"SkipShort", RoundSkipShortTime, 19, 0},
      {"SkipShort", RoundSkipShortTime, -100, 0},
      {"SkipShort", RoundSkipShortTime, 4990, 5000},
      {"SquelchSettling", ClampSquelchSettling, 0, 1},
      {"SquelchSettling", ClampSquelchSettling, 10001, 10000},
      {"CtcssWake", ClampCtcssWakeTime, 1000, 1000},
      {"CtcssWake", ClampCtcssWakeTime, 1001, 1000},
      {"CtcssWake", ClampCtcssWakeTime, 0, 0},
      {"CtcssWake", ClampCtcssWakeTime, -1, 1000},
      {"CheckServerInterval", ClampCheckServerInterval, 0, 10},
      {"CheckServerInterval", ClampCheckServerInterval, 2, 3},
      {"CheckServerInterval", ClampCheckServerInterval, 301, 300},
      {"To1000", ClampTo1000, -1, 0},
      {"To1000", ClampTo1000, 1001, 1000},
      {"DtmfTimeout", ClampDtmfTimeout, -1, 15},
      {"DtmfTimeout", ClampDtmfTimeout, 0, 1},
      {"DtmfTimeout", ClampDtmfTimeout, 61, 60},
      {"ActivityTimeout", ClampActivityTimeout, 0, 8},
      {"ActivityTimeout", ClampActivityTimeout, 2, 3},
      {"ActivityTimeout", ClampActivityTimeout, 31, 30},
      {"AudioDeadTimeout", ClampAudioDeadTimeout, 0, 5},
      {"AudioDeadTimeout", ClampAudioDeadTimeout, 1, 2},
      {"AudioDeadTimeout", ClampAudioDeadTimeout, 11, 10},
      {"AudioDeadInterval", ClampAudioDeadInterval, -1, 25},
      {"AudioDeadInterval", ClampAudioDeadInterval, 9, 10},
      {"AudioDeadInterval", ClampAudioDeadInterval, 601, 600},
      {"MaxRecordTime", ClampMaxRecordTime, 0, 3600},
      {"MaxRecordTime", ClampMaxRecordTime, 59, 60},
      {"MaxRecordTime", ClampMaxRecordTime, 86401, 86400},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f(c.in), c.out) << c.name << " " << c.in;
  // Only strictly positive values enable AGC. AcceptSampleRate is expected to accept 0 as well as
  // a real rate.
  EXPECT_FALSE(AgcEnabledOf(-1));
  EXPECT_FALSE(AgcEnabledOf(0));
  EXPECT_TRUE(AgcEnabledOf(1));
  EXPECT_TRUE(AgcEnabledOf(42));
  EXPECT_TRUE(AcceptSampleRate(0));
  EXPECT_TRUE(AcceptSampleRate(44100));
}

// NaN and both signed zeros give the threshold default 72, while -5 and 10.5 rise to the minimum
// 20. For MaxGain, 0 is kept but negatives and NaN give 30. The exact float equality works because
// every expected value is a constant returned as is.
TEST(KyvConfigSanitizers, FloatRules) {
  const float nan = std::nanf("");
  struct Case {
    const char* name;
    float (*f)(float);
    float in, out;
  } cases[] = {
      {"Threshold", ClampAgcThreshold, 0.0f, 72.0f},
      {"Threshold", ClampAgcThreshold, -0.0f, 72.0f},
      {"Threshold", ClampAgcThreshold, 10.5f, 20.0f},
      {"Threshold", ClampAgcThreshold, -5.0f, 20.0f},
      {"Threshold", ClampAgcThreshold, 40.0f, 40.0f},
      {"Threshold", ClampAgcThreshold, 80.0f, 72.0f},
      {"Threshold", ClampAgcThreshold, nan, 72.0f},
      {"MaxGain", ClampAgcMaxGain, -0.5f, 30.0f},
      {"MaxGain", ClampAgcMaxGain, 80.0f, 60.0f},
      {"MaxGain", ClampAgcMaxGain, 0.0f, 0.0f},
      {"MaxGain", ClampAgcMaxGain, 12.5f, 12.5f},
      {"MaxGain", ClampAgcMaxGain, nan, 30.0f},
  };
  for (const auto& c : cases) EXPECT_EQ(c.f(c.in), c.out) << c.name << " " << c.in;
}

TEST(KyvConfigSanitizers, AgcParams) {
  // All-unset input yields the same defaults the single clamps give for a negative or zero input:
  // level 95, gain 30, mode 2, time constant 50, threshold 72.
  const TKyvAGCParamsCfg unset{-1, -1, -1.0f, -1, -1, 0.0f};
  TKyvAGCParamsWork w{true, true, 0, 0.0f, 0, 0, 0.0f};
  SanitizeAgcParams(true, w, unset);
  EXPECT_FALSE(w.agcpw_Enabled);
  // Working is never changed by sanitising, in either direction.
  EXPECT_TRUE(w.Working);  // belongs to the engine
  EXPECT_EQ(w.Level, 95);
  EXPECT_EQ(w.MaxGain, 30.0f);
  EXPECT_EQ(w.Mode, 2);
  EXPECT_EQ(w.TimeConst, 50);
  EXPECT_EQ(w.Threshhold, 72.0f);

  // Each field is clamped as in the tables above: 120 to 100, 80 to 60, 300 to 263, 3 to 5 and
  // 10.5 to 20.
  const TKyvAGCParamsCfg on{1, 120, 80.0f, 300, 3, 10.5f};
  w.Working = false;
  SanitizeAgcParams(true, w, on);
  EXPECT_TRUE(w.agcpw_Enabled);
  EXPECT_FALSE(w.Working);
  EXPECT_EQ(w.Level, 100);
  EXPECT_EQ(w.MaxGain, 60.0f);
  EXPECT_EQ(w.Mode, 263);
  EXPECT_EQ(w.TimeConst, 5);
  EXPECT_EQ(w.Threshhold, 20.0f);

  // A false first argument clears agcpw_Enabled even though the configuration asks for AGC; Level
  // keeps the 100 it already had.
  SanitizeAgcParams(false, w, on);
  EXPECT_FALSE(w.agcpw_Enabled);
  EXPECT_EQ(w.Level, 100);
}

TEST(KyvConfigText, DeviceNameEscapes) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"USB\\sAudio", u"USB Audio"},
      {u"a\\tb", u"a\tb"},
      {u"a\\\\b", u"a\\b"},
      {u"a\\xb", u"ab"},
      {u"end\\", u"end"},
      {u"\\g", std::u16string(1, char16_t(7))},
      {u"\\S\\T", u""},  // only the lower-case letters are known
      {u"\\\\\\s\\", u"\\ "},
      {u"", u""},
      {u"plain", u"plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeDeviceNameEscapes(c.in), c.out) << U8(c.in);
}

// Any whitespace, including a tab and the ideographic space U+3000, triggers quoting. An empty
// name becomes a pair of quotes so it still shows up as an argument.
TEST(KyvConfigText, QuoteIfHasSpaces) {
  struct Case {
    std::u16string in, out;
  } cases[] = {
      {u"", u"\"\""},
      {u"USB Audio", u"\"USB Audio\""},
      {u"hw:0", u"hw:0"},
      {u"a\tb", u"\"a\tb\""},
      {u"a\u3000b", u"\"a\u3000b\""},
      {u" ", u"\" \""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteIfHasSpaces(c.in), c.out) << U8(c.in);
}
