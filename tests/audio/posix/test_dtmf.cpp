/*
 * Tests unaDspDTMFDecoder on signals built from sox-made key tones and silence. multimon-ng first
 * confirms that each signal holds the expected keys, then Decode feeds it to the decoder in chunks
 * and collects every key and quality reported. The fixture tests need both tools. The tests
 * without it synthesise tones directly and check the key table, argument and format errors, and
 * how a handler's exception is prefixed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/tzq_unaDTMF.h"
#include "tests/audio/audio_test_util.h"
#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_raises.h"

using audio_test::TempDir;

namespace {

using audio_test::Append;
using audio_test::Multimon;
using audio_test::Samples;
using audio_test::Silence;
using audio_test::SoxKey;

// Keys in the order reported, with one quality per key at the same index.
struct Detected {
  std::string keys;
  std::vector<float> qualities;
};

// Builds a fresh decoder with the given factor and silence and quality thresholds, whose defaults
// equal the decoder's own, and writes the signal aChunk samples at a time, the last chunk taking
// what remains: 1000 samples in chunks of 320 go as 320, 320, 320, 40.
Detected Decode(const Samples& aSignal, int aChunk, int aFactor = 1, int aSilence = 500, int aQuality = 25) {
  unaDspDTMFDecoder d;
  d.SetFactor(aFactor);
  d.SetSilenceThreshold(aSilence);
  d.SetQualityThreshold(aQuality);
  d.ResetDTMF();
  Detected r;
  // The handler is called from inside Write and captures r by reference, so r is complete once the
  // loop ends.
  d.SetOnDTMFCodeDetected([&r](char aCode, float aQ) {
    r.keys += aCode;
    r.qualities.push_back(aQ);
  });
  for (size_t i = 0; i < aSignal.size(); i += static_cast<size_t>(aChunk)) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(aChunk), aSignal.size() - i));
    d.Write(aSignal.data() + i, n);
  }
  return r;
}

class DtmfSox : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_TOOL("sox");
    KYV_REQUIRE_TOOL("multimon-ng");
    ASSERT_TRUE(dir.Ok());
  }
  TempDir dir;
};

}  // namespace

TEST_F(DtmfSox, EveryKeyOnceInChunksOfAnySize) {
  // All 16 keys in one signal, each 0.1 s tone framed by 0.1 s of silence.
  const std::string keys = "123A456B789C*0#D";
  Samples sig;
  Silence(sig, 0.1);
  for (char k : keys) {
    Append(sig, SoxKey(dir, k, 0.1));
    Silence(sig, 0.1);
  }
  // multimon-ng must hear the same keys, so a failure further down points at the decoder, not at
  // the signal.
  ASSERT_EQ(Multimon(dir, sig), keys);
  const Detected whole = Decode(sig, 320);
  EXPECT_EQ(whole.keys, keys);
  for (float q : whole.qualities) EXPECT_GE(q, 2.5f);
  // 1500 samples at once fill the 1000-sample buffer twice over; the frames
  // and so the qualities are the same whatever the chunking.
  for (int chunk : {1, 99, 1500, static_cast<int>(sig.size())}) {
    const Detected d = Decode(sig, chunk);
    EXPECT_EQ(d.keys, keys) << chunk;
    // Qualities are compared exactly, so no chunking may shift a frame boundary.
    EXPECT_EQ(d.qualities, whole.qualities) << chunk;
  }
}

// A 1.5 s press gives one key, whether the factor is 1 or 3.
TEST_F(DtmfSox, HeldKeyIsReportedOnce) {
  Samples sig;
  Append(sig, SoxKey(dir, '7', 1.5));
  Silence(sig, 0.05);
  ASSERT_EQ(Multimon(dir, sig), "7");
  EXPECT_EQ(Decode(sig, 320).keys, "7");
  EXPECT_EQ(Decode(sig, 320, 3).keys, "7");
}

TEST_F(DtmfSox, ToneBelowTheLevelThresholdIsIgnored) {
  Samples sig;
  Silence(sig, 0.05);
  // Each sine about 300 of full scale: a tone level near 210.
  Append(sig, SoxKey(dir, '5', 0.2, 0.018));
  Silence(sig, 0.05);
  ASSERT_EQ(Multimon(dir, sig), "5");
  // At the default threshold of 500 the tone is not reported, though multimon-ng hears it.
  EXPECT_EQ(Decode(sig, 320).keys, "");
  EXPECT_EQ(Decode(sig, 320, 1, 100).keys, "5");  // heard once the threshold is below it
}

// joined holds two presses with no gap, gapped has 50 ms of silence between them, and changing
// goes straight from 9 to 3.
TEST_F(DtmfSox, SecondPressNeedsAGapBelowTheThreshold) {
  const Samples nine = SoxKey(dir, '9', 0.1);
  Samples joined, gapped, changing;
  Append(joined, nine);
  Append(joined, nine);
  Silence(joined, 0.05);
  Append(gapped, nine);
  Silence(gapped, 0.05);
  Append(gapped, nine);
  Silence(gapped, 0.05);
  Append(changing, nine);
  Append(changing, SoxKey(dir, '3', 0.1));
  Silence(changing, 0.05);
  // Back to back, the two presses read as one held key.
  EXPECT_EQ(Decode(joined, 320).keys, "9");
  ASSERT_EQ(Multimon(dir, gapped), "99");
  EXPECT_EQ(Decode(gapped, 320).keys, "99");
  // A different key straight after the first is not heard either: the
  // detector waits for the level to fall.
  EXPECT_EQ(Decode(changing, 320).keys, "9");
}

TEST_F(DtmfSox, FactorNeedsConfirmingFrames) {
  // 40 ms: the peak frame and at most one more clean frame.
  Samples shortTone, longTone;
  Silence(shortTone, 0.05);
  Append(shortTone, SoxKey(dir, 'C', 0.04));
  Silence(shortTone, 0.05);
  Silence(longTone, 0.05);
  Append(longTone, SoxKey(dir, 'C', 0.1));
  Silence(longTone, 0.05);
  ASSERT_EQ(Multimon(dir, longTone), "C");
  // Factor 1 reports the short tone; factor 3 needs more confirming frames than 40 ms gives, while
  // the 100 ms tone has them.
  EXPECT_EQ(Decode(shortTone, 320, 1).keys, "C");
  EXPECT_EQ(Decode(shortTone, 320, 3).keys, "");
  EXPECT_EQ(Decode(longTone, 320, 3).keys, "C");
}

// Keys from synthesised sines without sox: the table of the key layout.
TEST(Dtmf, KeyPairsAndTheirCharacters) {
  // Each row and column frequency pair with its key. The signal is 50 ms of silence, 100 ms of
  // both sines at amplitude 8000 each at 8000 Hz (a peak of at most 16000, within int16), then 50
  // ms of silence.
  struct Case { int lo, hi; char key; } cases[] = {{697, 1209, '1'}, {941, 1477, '#'}, {852, 1633, 'C'},
                                                   {770, 1336, '5'}, {941, 1336, '0'}, {697, 1633, 'A'}};
  for (const auto& c : cases) {
    Samples sig(400, 0);
    for (int i = 0; i < 800; ++i) {
      const double t = i / 8000.0;
      sig.push_back(static_cast<std::int16_t>(8000 * (std::sin(2 * M_PI * c.lo * t) + std::sin(2 * M_PI * c.hi * t))));
    }
    sig.insert(sig.end(), 400, 0);
    const Detected d = Decode(sig, 320);
    EXPECT_EQ(d.keys, std::string(1, c.key)) << c.lo << "+" << c.hi;
    ASSERT_EQ(d.qualities.size(), 1u);
    EXPECT_NEAR(d.qualities[0], 5.0f, 0.6f);  // a clean pair of equal tones
  }
}

// Write raises only for a null buffer with a positive count; null with 0 and a real buffer with a
// negative count return quietly. setFormat rejects a zero rate, 7 bits or zero channels at once,
// while a format it accepts but cannot decode (two channels, 16000 Hz, 8 bits) is refused at the
// next Write.
TEST(Dtmf, FormatAndArgumentErrors) {
  std::int16_t s[10] = {};
  unaDspDTMFDecoder d;
  EXPECT_EQ(d.SilenceThreshold(), 500);
  EXPECT_EQ(d.Factor(), 1);
  EXPECT_EQ(d.QualityThreshold(), 25);
  EXPECT_EQ(KyvRaisedText([&] { d.Write(nullptr, -1); }), "unaDspDTMFDecoder.Write: Invalid arguments");
  EXPECT_EQ(KyvRaisedText([&] { d.Write(nullptr, 5); }), "unaDspDTMFDecoder.Write: Invalid arguments");
  EXPECT_EQ(KyvRaisedText([&] { d.Write(nullptr, 0); }), "");
  EXPECT_EQ(KyvRaisedText([&] { d.Write(s, -3); }), "");
  EXPECT_EQ(KyvRaisedText([&] { d.setFormat(0, 16, 1); }), "unaDspDTMFDecoder.setFormat: Invalid arguments");
  EXPECT_EQ(KyvRaisedText([&] { d.setFormat(8000, 7, 1); }),
            "unaDspDTMFDecoder.setFormat: Invalid arguments");
  EXPECT_EQ(KyvRaisedText([&] { d.setFormat(8000, 16, 0); }),
            "unaDspDTMFDecoder.setFormat: Invalid arguments");
  d.setFormat(8000, 16, 2);
  EXPECT_EQ(KyvRaisedText([&] { d.Write(s, 10); }), "unaDspDTMFDecoder.Write: Wrong channels number (<>1)");
  d.setFormat(16000, 16, 1);
  EXPECT_EQ(KyvRaisedText([&] { d.Write(s, 10); }), "unaDspDTMFDecoder.Write: Wrong sample rate (<>8000)");
  d.setFormat(8000, 8, 1);
  EXPECT_EQ(KyvRaisedText([&] { d.Write(s, 10); }),
            "unaDspDTMFDecoder.Write: Wrong sample formant (not signed int16)");
  d.setFormat(8000, 16, 1);
  EXPECT_EQ(KyvRaisedText([&] { d.Write(s, 10); }), "");
}

// A handler's exception leaves Write with each routine on the way prefixed to its message,
// outermost first.
TEST(Dtmf, HandlerExceptionCarriesTheRoutinePrefixes) {
  unaDspDTMFDecoder d;
  d.SetOnDTMFCodeDetected([](char, float) { throw Exception("boom"); });
  Samples sig;
  // 150 ms of the key 1 pair (697 + 1209 Hz), then 50 ms of silence, so a key is detected inside
  // the single Write and the handler throws.
  for (int i = 0; i < 1200; ++i)
    sig.push_back(static_cast<std::int16_t>(8000 * (std::sin(2 * M_PI * 697 * i / 8000.0) + std::sin(2 * M_PI * 1209 * i / 8000.0))));
  sig.insert(sig.end(), 400, 0);
  EXPECT_EQ(KyvRaisedText([&] { d.Write(sig.data(), static_cast<int>(sig.size())); }),
            "unaDspDTMFDecoder.Write: unaDspDTMFDecoder._processDTMFBuf: Decod_DTMF: boom");
}
