/*
 * Tests the wave readers (TWaveFile, TWaveFilePcm, TWaveFileGsm), the ExternalSoundCheck probe and
 * its result texts, the recording header and the file and memory streams. Input comes from Maker
 * objects: Files() builds the crafted headers and PCM layouts once per process, and each fixture's
 * own mk makes per-test files with sox, whose own decoding then serves as the reference. Every
 * reader is opened through OpenError, which parks the stream in the fixture so it outlives the
 * Open call, and is then drained with ReadAll. Tests call KYV_REQUIRE_TOOL for python3 and, where
 * used, sox.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "audio/tzq_wave_file.h"
#include "foundation/tzq_fileutils.h"
#include "tests/audio/wave_test_util.h"
#include "tests/support/kyv_test_fifo.h"
#include "tests/support/kyv_test_raises.h"

using wave_test::Maker;
using wave_test::ReadAll;
using wave_test::U;

namespace {

// One PCM layout for the wave script and the mono samples a TWaveFilePcm(8000) must return; Frames
// is interleaved, so Expected has Frames.size() / Channels entries, e.g. 8 stereo values give 4
// samples.
struct PcmCase {
  int Bits;
  int Channels;
  std::vector<int> Frames;    // one 16-bit-domain value per channel per frame
  std::vector<int> Expected;  // the mono samples the reader must give
};

const std::vector<PcmCase>& PcmCases() {
  // Static so that Files() and the WavePcmLayout parameters share one vector and produce identical
  // file names. Worked rows: 8-bit 32767 is stored as (32767 >> 8) + 128 = 255 and expected back
  // as (255 - 128) * 256 = 32512; stereo {3, 0} averages 1.5 and truncates to 1; the three-channel
  // row gives (300 + 600 + 900) / 3 = 600.
  static const std::vector<PcmCase> cases = {
      // Mono 16-bit is taken as it is, -32768 included.
      {16, 1, {0, 1000, -1000, 32767, -32768}, {0, 1000, -1000, 32767, -32768}},
      // 8-bit is unsigned: the test writes (v >> 8) + 128.
      {8, 1, {0, 1024, -1024, 32767, -32768}, {0, 1024, -1024, 32512, -32768}},
      // 24 and 32 bits keep 16 significant bits and are clamped to +-32767.
      {24, 1, {0, 1000, -1000, 32767, -32768}, {0, 1000, -1000, 32767, -32767}},
      {32, 1, {0, 1000, -1000, 32767, -32768}, {0, 1000, -1000, 32767, -32767}},
      // Stereo: the average of both channels, truncated toward zero.
      {16, 2, {1000, -3000, 3, 0, -3, 0, -32768, -32768}, {-1000, 1, -1, -32767}},
      {24, 2, {1000, -3000, 32767, 32767}, {-1000, 32767}},
      {32, 2, {1000, -3000, -32768, -32768}, {-1000, -32767}},
      {8, 2, {1024, -3072, 256, 0}, {-1024, 128}},
      {16, 3, {300, 600, 900}, {600}}};
  return cases;
}

// Comma-separated values with no leading comma; an empty vector gives an empty string.
std::string Join(const std::vector<int>& aValues) {
  std::string s;
  for (int v : aValues) s += (s.empty() ? "" : ",") + std::to_string(v);
  return s;
}

// Builds the file name from bits, channels and values, turning ',' into '_' and '-' into 'm' so
// that, e.g., {16, 1, {0, -1}} becomes "pcm_16_1_0_m1.wav".
std::string PcmName(const PcmCase& c) {
  std::string name = "pcm_" + std::to_string(c.Bits) + "_" + std::to_string(c.Channels) + "_" + Join(c.Frames);
  for (char& ch : name)
    if (ch == ',' || ch == '-') ch = ch == ',' ? '_' : 'm';
  return name + ".wav";
}

// Each name is both the kind passed to the script and, with ".wav" appended, the file name that
// Crafted() looks up.
const char* const kCrafted[] = {
    "plain", "list_before", "list_after", "odd_chunk", "odd_chunk_last", "fact_pcm", "header_too_long",
    "heads_too_long", "big_skip_ok", "top_bit", "no_fmt", "no_data", "two_fmt", "truncated", "not_riff",
    "not_wave", "fmt_short", "not_pcm", "extensible", "extensible_float", "extensible_bare", "no_channels", "align0", "align_small",
    "align_huge_44k", "align_huge_8k", "align_4_mono16", "rate_4000", "rate_96000", "rate_0", "text"};

// Every file the script makes, made by one run for the whole process (the
// interpreter starts slowly here).
Maker& Files() {
  // The lambda runs once, on the first call; every crafted kind and every PcmCase becomes a
  // "spec=file" entry, and all of them go to a single MakeMany call.
  static Maker* m = [] {
    auto* mk = new Maker;
    std::vector<std::string> specs;
    for (const char* k : kCrafted) specs.push_back(std::string(k) + "=" + k + ".wav");
    for (const PcmCase& c : PcmCases())
      specs.push_back("pcm:" + std::to_string(c.Bits) + ":" + std::to_string(c.Channels) + ":8000:" +
                      Join(c.Frames) + "=" + PcmName(c));
    mk->MakeMany(specs);
    return mk;
  }();
  return *m;
}

class WaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_TOOL("python3");
    // The per-test Maker must be usable before any test writes sox output or patched files through
    // it.
    ASSERT_TRUE(mk.Ok());
  }
  std::string Crafted(const std::string& aKind) { return Files().File(aKind + ".wav"); }
  std::unique_ptr<TKyvFileStream> OpenStream(const std::string& aPath) {
    // Read-only with share-deny-none, so a file can be reopened or read by other code while this
    // stream holds it.
    auto s = std::make_unique<TKyvFileStream>(U(aPath), fmOpenRead | TKyvFileStream::fmShareDenyNone);
    s->Open();
    return s;
  }
  // Opens aPath with a reader; the exception text, empty when it opened.
  std::string OpenError(TWaveFile& aReader, const std::string& aPath) {
    // Kept as a member because the reader reads from it after this returns; the next OpenError
    // call replaces and releases it, so a reader must not read after that.
    stream = OpenStream(aPath);
    return KyvRaisedText([&] { aReader.Open(stream.get()); });
  }
  Maker mk;
  std::unique_ptr<TKyvFileStream> stream;
};

std::vector<int16_t> Ramp() {
  // 286 values from -1000 up to 993 in steps of 7; the crafted "plain" file holds exactly this
  // ramp, which is why 286 recurs below.
  std::vector<int16_t> v;
  for (int x = -1000; x < 1000; x += 7) v.push_back(static_cast<int16_t>(x));
  return v;
}

// Zero crossings per second of a signal at 8000 Hz, halved: its frequency.
double Frequency(const std::vector<int16_t>& aSamples) {
  // Counts sign changes; a sine of f Hz changes sign 2f times a second, so one second of 1000 Hz
  // gives about 2000 crossings and 2000 / 2 / (8000 / 8000) = 1000.
  int crossings = 0;
  for (size_t i = 1; i < aSamples.size(); ++i)
    if ((aSamples[i - 1] < 0) != (aSamples[i] < 0)) ++crossings;
  return crossings / 2.0 / (aSamples.size() / 8000.0);
}

}  // namespace

// ---- PCM layouts made by Python's wave module -------------------------------

class WavePcmLayout : public WaveTest, public ::testing::WithParamInterface<PcmCase> {};

// All files are written at 8000 Hz, so no conversion runs and each PCM block is one mono sample
// built from BytesPerChannelSample * Channels bytes.
TEST_P(WavePcmLayout, MixesToMono) {
  const PcmCase& c = GetParam();
  const std::string path = Files().File(PcmName(c));
  TWaveFilePcm rdr(8000);
  ASSERT_EQ(OpenError(rdr, path), "");
  EXPECT_EQ(rdr.Channels(), c.Channels);
  EXPECT_EQ(rdr.BytesPerChannelSample(), c.Bits / 8);
  EXPECT_EQ(rdr.BytesPerBlock(), c.Bits / 8 * c.Channels);
  EXPECT_EQ(rdr.SamplesPerBlock(), 1);
  EXPECT_FALSE(rdr.Converting());
  const std::vector<int16_t> got = ReadAll(rdr, 2, 3);
  EXPECT_EQ(std::vector<int>(got.begin(), got.end()), c.Expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, WavePcmLayout, ::testing::ValuesIn(PcmCases()));

TEST_F(WaveTest, PcmReadsInAnyStepSize) {
  const std::string path = Crafted("plain");
  TWaveFilePcm rdr(8000);
  // The same reader is closed and reopened for each step; every pass must yield the whole ramp, so
  // Close must reset all read state.
  for (int step : {1, 7, 320, 5000}) {
    ASSERT_EQ(OpenError(rdr, path), "");
    EXPECT_EQ(ReadAll(rdr, 2, step), Ramp()) << step;
    rdr.Close();
  }
}

// ---- Rate conversion of sox-made files --------------------------------------

class WaveRate : public WaveTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override {
    WaveTest::SetUp();
    KYV_REQUIRE_TOOL("sox");
  }
};

// One second of a 1000 Hz sine at half volume, read back at 8000 Hz, must keep its length within
// 7800 to 8000 samples, its pitch within 15 Hz and its peak near 0.5 * 32768 = 16384.
TEST_P(WaveRate, ConvertsTo8000) {
  const int rate = GetParam();
  for (const char* layout : {"-b 16 -c 1", "-b 16 -c 2", "-b 24 -c 1"}) {
    const std::string path = mk.Sox("r.wav", "-r " + std::to_string(rate) + " " + layout + " -e signed",
                                       "synth 1.0 sine 1000 vol 0.5");
    TWaveFilePcm rdr(8000);
    ASSERT_EQ(OpenError(rdr, path), "") << layout;
    EXPECT_EQ(rdr.SampleRate(), rate);
    EXPECT_EQ(rdr.Converting(), rate != 8000);
    const std::vector<int16_t> got = ReadAll(rdr, 2, 320);
    // What the converter still holds at the end is not flushed.
    EXPECT_LE(got.size(), 8000u) << layout;
    EXPECT_GE(got.size(), 7800u) << layout;
    EXPECT_NEAR(Frequency(got), 1000.0, 15.0) << layout;
    int peak = 0;
    // Samples before index 500 are left out of the peak.
    for (size_t i = 500; i < got.size(); ++i) peak = std::max(peak, std::abs(int(got[i])));
    EXPECT_NEAR(peak, 16384, 900) << layout;
  }
}

// 8000 is included so that the non-converting path gets the same checks, with Converting() false.
INSTANTIATE_TEST_SUITE_P(Rates, WaveRate, ::testing::Values(8000, 11025, 16000, 22050, 32000, 44100, 48000));

TEST_F(WaveTest, WithoutTargetRateTheFileRateIsKept) {
  KYV_REQUIRE_TOOL("sox");
  const std::string path = mk.Sox("r.wav", "-r 44100 -b 16 -c 1 -e signed", "synth 0.1 sine 1000");
  // A target rate of 0 keeps the file's 44100 Hz; output must then equal sox's decoding sample for
  // sample.
  TWaveFilePcm rdr(0);
  ASSERT_EQ(OpenError(rdr, path), "");
  EXPECT_FALSE(rdr.Converting());
  EXPECT_EQ(ReadAll(rdr, 2, 1000), mk.SoxDecode(path));
}

// ---- GSM 06.10 ---------------------------------------------------------------

class WaveGsm : public WaveTest {
 protected:
  void SetUp() override {
    WaveTest::SetUp();
    KYV_REQUIRE_TOOL("sox");
    // 0.92 s at 8000 Hz is 7360 samples, i.e. 23 GSM blocks of 320, which the tests below count
    // on.
    path = mk.Sox("g.wav", "-r 8000 -c 1 -e gsm-full-rate", "synth 0.92 sine 300-3000 vol 0.7");
  }
  std::string path;
};

// Each block decodes to 320 samples (640 bytes) and fires the block callback once; sox may return
// more samples, so its output is cut to the reader's length before comparing. Reading the file
// again after Close must give the same samples, which shows the decoder state is reset.
TEST_F(WaveGsm, DecodesLikeSox) {
  TWaveFileGsm rdr;
  int fired = 0;
  rdr.SetOnGSM49Block([&](const void*) { ++fired; });
  ASSERT_EQ(OpenError(rdr, path), "");
  EXPECT_EQ(rdr.SamplesPerBlock(), 320);
  EXPECT_EQ(rdr.BytesPerBlock(), 640);
  EXPECT_EQ(rdr.Align(), 640);
  ASSERT_NE(rdr.Fact(), nullptr);
  const std::vector<int16_t> got = ReadAll(rdr, 640, 4);
  EXPECT_EQ(got.size(), 23u * 320);
  EXPECT_EQ(fired, 23);
  std::vector<int16_t> sox = mk.SoxDecode(path);
  ASSERT_GE(sox.size(), got.size());
  sox.resize(got.size());
  EXPECT_EQ(got, sox);
  // A second file through the same reader starts from a fresh decoder.
  rdr.Close();
  ASSERT_EQ(OpenError(rdr, path), "");
  EXPECT_EQ(ReadAll(rdr, 640, 23), sox);
}

TEST_F(WaveGsm, RawBlocksAreTheDataChunk) {
  TWaveFileGsm rdr;
  ASSERT_EQ(OpenError(rdr, path), "");
  // Room for 30 blocks of 65 bytes; the file holds only 23, and the count returned must say so.
  std::vector<uint8_t> raw(30 * 65);
  EXPECT_EQ(rdr.ReadBlocksGSMRaw(raw.data(), 30), 23);
  const std::string file = audio_test::ReadFile(path);
  // Raw blocks are the data chunk's bytes as stored, which start at byte 60 of this sox-made file.
  EXPECT_EQ(std::memcmp(raw.data(), file.data() + 60, 23 * 65), 0);
}

// Header fields patched in the sox file: offset, bytes, expected text.
struct GsmPatch {
  const char* Name;
  size_t Offset;
  std::string Bytes;
  const char* Error;
};

// Each patch goes into a fresh copy of the good file at the standard WAV fmt positions named in
// the table; the result is written over bad.wav and opened by a new reader, which must raise the
// given text and stay unopened.
TEST_F(WaveGsm, RefusesWrongHeaders) {
  const std::string good = audio_test::ReadFile(path);
  const GsmPatch patches[] = {
      {"format 1", 20, std::string("\x01\x00", 2), "Not GSM format"},
      {"stereo", 22, std::string("\x02\x00", 2), "Not mono sound"},
      {"rate 16000", 24, std::string("\x80\x3e\x00\x00", 4), "Sample rate is not 8000 Hz"},
      {"align 64", 32, std::string("\x40\x00", 2), "Not GSM format"},
      {"align 0", 32, std::string("\x00\x00", 2), "Not GSM format"},
      {"extra size", 36, std::string("\x04\x00", 2), "Unknown format of header of wave gsm 610 file"},
      {"samples per block", 38, std::string("\xa0\x00", 2), "Unknown format of header of wave gsm 610 file"},
      {"fact renamed", 40, "junk", "No \"fact\" chunk in wave"},
  };
  for (const GsmPatch& p : patches) {
    std::string bad = good;
    // Same length replaced, so the file size and every other offset are unchanged.
    bad.replace(p.Offset, p.Bytes.size(), p.Bytes);
    const std::string name = mk.File("bad.wav");
    audio_test::WriteFile(name, bad);
    TWaveFileGsm rdr;
    EXPECT_EQ(OpenError(rdr, name), p.Error) << p.Name;
    EXPECT_FALSE(rdr.Opened());
  }
}

// ---- Header parsing of crafted files ---------------------------------------

struct HeaderCase {
  const char* Kind;
  const char* Error;  // "" opens
  size_t Samples;     // samples read when it opens
};

class WaveHeader : public WaveTest, public ::testing::WithParamInterface<HeaderCase> {};

// An error can come from Open or, for "Align must be 2", only while reading, so reading is inside
// the try as well; only Open errors must leave the reader unopened.
TEST_P(WaveHeader, Parses) {
  const HeaderCase& c = GetParam();
  const std::string path = Crafted(c.Kind);
  TWaveFilePcm rdr(8000);
  std::string error;
  std::vector<int16_t> got;
  try {
    error = OpenError(rdr, path);
    if (error.empty()) got = ReadAll(rdr, 2, 100);
  } catch (const Exception& e) {
    error = e.what();
  }
  EXPECT_EQ(error, c.Error);
  if (*c.Error == '\0') {
    EXPECT_EQ(got.size(), c.Samples);
    // Files with extra audio after the ramp, such as list_after, must still begin with the 286
    // ramp samples.
    if (got.size() >= Ramp().size()) {
      EXPECT_EQ(std::vector<int16_t>(got.begin(), got.begin() + 286), Ramp());
    }
  } else if (error != "Align must be 2") {  // the one error met while reading
    EXPECT_FALSE(rdr.Opened());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, WaveHeader,
    ::testing::Values(HeaderCase{"plain", "", 286},
                      // 2 MB of LIST before the data is skipped, not counted.
                      HeaderCase{"list_before", "", 286},
                      // After the data, the LIST chunk (8 + 16 bytes) is read as audio.
                      HeaderCase{"list_after", "", 286 + 12},
                      // The pad byte after an odd-sized chunk is skipped.
                      HeaderCase{"odd_chunk", "", 286}, HeaderCase{"odd_chunk_last", "", 286},
                      HeaderCase{"fact_pcm", "", 286}, HeaderCase{"extensible", "", 286},
                      HeaderCase{"big_skip_ok", "", 286},
                      HeaderCase{"header_too_long", "WAVE file header is too long", 0},
                      HeaderCase{"heads_too_long", "WAVE file header is too long", 0},
                      HeaderCase{"top_bit", "WAVE file header is too long", 0},
                      HeaderCase{"no_fmt", "WAVE file is corrupted", 0},
                      HeaderCase{"no_data", "WAVE file is corrupted", 0},
                      HeaderCase{"two_fmt", "WAVE file is corrupted", 0},
                      HeaderCase{"truncated", "WAVE file is corrupted", 0},
                      HeaderCase{"not_riff", "File is not RIFF", 0}, HeaderCase{"not_wave", "File is not WAVE", 0},
                      HeaderCase{"text", "File is not RIFF", 0},
                      HeaderCase{"fmt_short", "Header of wave file is corrupted", 0},
                      HeaderCase{"not_pcm", "Not PCM wave", 0},
                      // The extensible form only with an integer PCM sub-format:
                      // float samples read as integers would be loud noise.
                      HeaderCase{"extensible_float", "Not PCM wave", 0},
                      HeaderCase{"extensible_bare", "Not PCM wave", 0},
                      HeaderCase{"no_channels", "Wave file has no channels", 0},
                      HeaderCase{"rate_0", "Sample rate of wave file is 0", 0},
                      // Broken block aligns: an error, never a crash or a hang.
                      HeaderCase{"align0", "Block align of wave file is incorrect: 0", 0},
                      HeaderCase{"align_small", "Block align of wave file is incorrect: 2", 0},
                      HeaderCase{"align_huge_44k", "Block align of wave file is too large: 65535", 0},
                      HeaderCase{"align_4_mono16", "Align must be 2", 0},
                      HeaderCase{"align_huge_8k", "", 1}),
    [](const ::testing::TestParamInfo<HeaderCase>& i) { return std::string(i.param.Kind); });

// The base reader knows the header but no sample format: block getters and ReadBlocks raise "no
// implementation", Channels before Open raises "File is not opened", and a second Open on an
// opened reader raises "already opened". FAIL() is reached only if an operation returns without
// raising.
TEST_F(WaveTest, BaseReaderGettersAndErrors) {
  TWaveFile w;
  EXPECT_EQ(KyvRaisedText<EWaveFileError>([&] { (void)w.Channels(); }), "File is not opened");
  for (auto op : {0, 1, 2}) {
    try {
      std::vector<uint8_t> buf(640);
      if (op == 0) (void)w.BytesPerBlock();
      if (op == 1) (void)w.SamplesPerBlock();
      if (op == 2) w.ReadBlocks(buf.data(), 1);
      FAIL();
    } catch (const EWaveFileError& e) {
      const char* want[] = {"TWaveFile._get_BytesPerBlock: no implementation",
                            "TWaveFile._get_SamplesPerBlock: no implementation", "TWaveFile.ReadBlocks: no implementation"};
      EXPECT_STREQ(e.what(), want[op]);
    }
  }
  ASSERT_EQ(OpenError(w, Crafted("plain")), "");
  EXPECT_EQ(w.SampleRate(), 8000);
  EXPECT_EQ(w.AudioFormat(), 1);
  EXPECT_EQ(w.Align(), 2);
  EXPECT_EQ(w.Fact(), nullptr);
  EXPECT_EQ(KyvRaisedText<EWaveFileError>([&] { w.Open(stream.get()); }), "already opened");
}

// ---- ExternalSoundCheck ------------------------------------------------------

struct CheckCase {
  const char* Kind;
  bool Convert;
  int32_t Result;
  int32_t Rate;
};

class WaveCheck : public WaveTest, public ::testing::WithParamInterface<CheckCase> {};

// rate starts at -99 so a write can be seen; it is checked only for nonzero results, and the
// stream must be back at position 0 whatever the answer.
TEST_P(WaveCheck, Answers) {
  const CheckCase& c = GetParam();
  const std::string path = Crafted(c.Kind);
  auto s = OpenStream(path);
  s->SetPosition(0);
  int32_t rate = -99;
  EXPECT_EQ(ExternalSoundCheck(*s, c.Convert, rate), c.Result);
  if (c.Result != 0) {
    EXPECT_EQ(rate, c.Rate);
  }
  EXPECT_EQ(s->Position(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WaveCheck,
    ::testing::Values(CheckCase{"plain", false, 1, 8000}, CheckCase{"plain", true, 1, 8000},
                      CheckCase{"extensible", false, 0xFFFE, 8000}, CheckCase{"not_pcm", false, 3, 8000},
                      CheckCase{"no_channels", false, -2, 8000}, CheckCase{"rate_4000", false, -1, 4000},
                      CheckCase{"rate_4000", true, -4, 4000}, CheckCase{"rate_96000", true, -5, 96000},
                      CheckCase{"align_huge_44k", false, -1, 44100}, CheckCase{"text", true, 0, 0},
                      CheckCase{"align0", true, 0, 0}, CheckCase{"align_small", true, 0, 0},
                      CheckCase{"truncated", true, 0, 0}, CheckCase{"header_too_long", true, 0, 0}),
    [](const ::testing::TestParamInfo<CheckCase>& i) {
      return std::string(i.param.Kind) + (i.param.Convert ? "_convert" : "");
    });

TEST_F(WaveTest, CheckRestoresAnyPositionAndKnowsGsmAndStereo) {
  KYV_REQUIRE_TOOL("sox");
  const std::string text = Crafted("text");
  auto s = OpenStream(text);
  // The check must restore a position other than 0 too, even when the file is not a wave.
  s->SetPosition(5);
  int32_t rate = 0;
  EXPECT_EQ(ExternalSoundCheck(*s, true, rate), 0);
  EXPECT_EQ(s->Position(), 5);

  const std::string gsm = mk.Sox("g.wav", "-r 8000 -c 1 -e gsm-full-rate", "synth 0.2 sine 1000");
  s = OpenStream(gsm);
  // GSM gives 49; the stereo 44100 Hz file fails on rate without conversion and passes with it,
  // reporting 44100.
  EXPECT_EQ(ExternalSoundCheck(*s, false, rate), 49);
  const std::string st44 = mk.Sox("s.wav", "-r 44100 -c 2 -b 16 -e signed", "synth 0.2 sine 1000");
  s = OpenStream(st44);
  EXPECT_EQ(ExternalSoundCheck(*s, false, rate), -1);
  EXPECT_EQ(ExternalSoundCheck(*s, true, rate), 1);
  EXPECT_EQ(rate, 44100);
}

// Each negative code maps to its own ending; only -6 puts the third argument into the text.
TEST(WaveTexts, ResultEndings) {
  const std::u16string n = u"/s/a.wav";
  EXPECT_EQ(ExternalSoundResultText(0, n, 0), u"external file \"/s/a.wav\": unknown audio format");
  EXPECT_EQ(ExternalSoundResultText(-1, n, 0), u"external file \"/s/a.wav\": sample rate is not 8000 hz");
  EXPECT_EQ(ExternalSoundResultText(-2, n, 0), u"external file \"/s/a.wav\": not mono");
  EXPECT_EQ(ExternalSoundResultText(-3, n, 0), u"external file \"/s/a.wav\": not found");
  EXPECT_EQ(ExternalSoundResultText(-4, n, 0), u"external file \"/s/a.wav\": sample rate is less 8000 hz");
  EXPECT_EQ(ExternalSoundResultText(-5, n, 0), u"external file \"/s/a.wav\": sample rate is more 48000 hz");
  EXPECT_EQ(ExternalSoundResultText(-6, n, 7), u"external file \"/s/a.wav\": sample rate is incorrect: 7");
}

// ---- Streams and the recording header --------------------------------------

TEST_F(WaveTest, FileStreamCreatesWritesSeeksAndReports) {
  const std::string name = mk.File("rec.wav");
  // A header with data size 0 is written first, the ramp after it, then the header is rewritten
  // with the real size of 286 * 2 = 572 bytes.
  TKyvFileStream out(U(name), TKyvFileStream::fmCreate | 0xFF, 0600);
  out.Open();
  const TWaveFileFlatHeader h = MakeWaveFileFlatHeader(0);
  EXPECT_EQ(out.Write(&h, sizeof h), 44);
  const std::vector<int16_t> ramp = Ramp();
  out.Write(ramp.data(), static_cast<int32_t>(ramp.size() * 2));
  EXPECT_EQ(out.Seek(0, soBeginning), 0);
  const TWaveFileFlatHeader done = MakeWaveFileFlatHeader(static_cast<uint32_t>(ramp.size() * 2));
  out.Write(&done, sizeof done);
  // Seeking to the end returns the file length, 44 header bytes plus 572 data bytes, so the
  // rewrite did not move the end.
  EXPECT_EQ(out.Seek(0, soEnd), static_cast<int64_t>(44 + ramp.size() * 2));
  out.Close();

  // Python's wave module reads the recording back.
  int st = 0;
  const std::string info = audio_test::Run(
      "python3 -c \"import wave,sys; w=wave.open(sys.argv[1]); "
      "print(w.getnchannels(), w.getsampwidth(), w.getframerate(), w.getnframes())\" " + name, st);
  EXPECT_EQ(st, 0);
  // Python's wave module must read 1 channel, 2-byte samples, 8000 Hz and 286 frames.
  EXPECT_EQ(info, "1 2 8000 286\n");
  TWaveFilePcm rdr(8000);
  ASSERT_EQ(OpenError(rdr, name), "");
  EXPECT_EQ(ReadAll(rdr, 2, 50), ramp);

  const std::string bytes = audio_test::ReadFile(name).substr(0, 44);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The low 16 bits of RiffSize, little-endian: 572 + 36 = 608.
  EXPECT_EQ(static_cast<uint8_t>(bytes[4]) | static_cast<uint8_t>(bytes[5]) << 8, 572 + 36);
  EXPECT_EQ(bytes.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(bytes.substr(36, 4), "data");
  // The first header was built with size 0, so both of its size fields are 0.
  EXPECT_EQ(h.RiffSize, 0u);
  EXPECT_EQ(h.DataSize, 0u);

  TKyvFileStream missing(U(mk.File("none.wav")), fmOpenRead);
  // The message carries the error number, the path and the system's text for the error.
  EXPECT_EQ(KyvRaisedText<EFileException>([&] { missing.Open(); }),
            "error [2] of creating file \"" + mk.File("none.wav") + "\": No such file or directory");
  // Only regular files are opened: a directory, a FIFO (which blocked the
  // open) or a device (which never ends) is refused at once.
  ASSERT_TRUE(kyvfifo::MakeFifo(mk.File("fifo.wav")));
  const struct {
    std::string Name;
    std::string Text;
  } refused[] = {{mk.File(""), "Is a directory"},
                 {mk.File("fifo.wav"), "a FIFO of "},
                 {"/dev/zero", "a device of "}};
  for (const auto& r : refused) {
    std::string message;
    // Every open runs inside EndsWithoutWaiting with the FIFO's path, which must report that it
    // finished without waiting; the message must name the path and the reason.
    EXPECT_TRUE(kyvfifo::EndsWithoutWaiting(mk.File("fifo.wav"), [&] {
      TKyvFileStream s(U(r.Name), fmOpenRead);
      message = KyvRaisedText<EFileException>([&] { s.Open(); });
    }));
    EXPECT_NE(message.find("of creating file \"" + r.Name + "\": " + r.Text), std::string::npos)
        << message;
  }
}

TEST(WaveStreams, MappedMemoryIsReadOnly) {
  const char data[] = "0123456789";
  // A read-only stream over 10 bytes: Read stops at the end, Write returns 0, and each Seek
  // returns the new position.
  TMappedMemoryStream s(data, 10);
  char buf[8] = {};
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(s.Write("xx", 2), 0);
  // Position 8 leaves 2 bytes, so the next Read returns 2 and the one after it 0.
  EXPECT_EQ(s.Seek(-2, soEnd), 8);
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(s.Read(buf, 8), 0);
  EXPECT_EQ(s.Seek(3, soBeginning), 3);
  EXPECT_EQ(s.Seek(2, soCurrent), 5);
}
