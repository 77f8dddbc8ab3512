/*
 * These tests check the converter between the program's 8000 Hz blocks and a device's rate. They
 * cover the quality table that picks an algorithm and parameter, the int16/float sample
 * conversions, the error texts, and whole-stream behaviour. The helpers make sine tones and
 * measure level and pitch, so round trips are judged by those rather than exact samples. A
 * converter is opened for one direction, where capture true turns the device rate into 8000 Hz and
 * false the reverse. It is then fed one buffer per call, and reopening it must discard what the
 * previous stream left behind.
 */
#include <gtest/gtest.h>
#include <samplerate.h>

#include <cmath>
#include <vector>

#include "audio/tzq_kyv_paudio_convert.h"
#include "audio/tzq_libresample.h"
#include "audio/tzq_libsamplerate.h"
#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// All six qualities, so each loop covers every row of the quality table.
const TKyvAudioConvertQuality kAllQualities[] = {acq_NO,   acq_LOW,   acq_MEDIUM,
                                                 acq_HIGH, acq_SUPER, acq_GIGA};

// The offset shifts the phase so sample 0 need not be zero; with offset 1, 1000 Hz at 8000 Hz
// starts at 10000·sin(π/4), about 7071.
std::vector<int16_t> Sine(int rate, double hz, double amplitude, int count, int offset = 0) {
  std::vector<int16_t> s(count);
  for (int i = 0; i < count; ++i)
    s[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2 * M_PI * hz * (i + offset) / rate)));
  return s;
}

// n must be nonzero, since the division by n gives NaN on empty input; a sine of amplitude 10000
// gives about 7071.
double Rms(const int16_t* s, size_t n) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / n);
}

// Frequency from the rising zero crossings, interpolated between samples.
double Frequency(const std::vector<int16_t>& s, int rate) {
  // The first crossing only sets the start, so crossings counts whole periods; for example, 10
  // periods spanning 80 samples at 8000 Hz give 10·8000/80 = 1000 Hz, and fewer than two crossings
  // give 0.
  double first = -1, last = -1;
  int crossings = 0;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i - 1] < 0 && s[i] >= 0) {
      // The crossing lies a fraction -s[i-1]/(s[i]-s[i-1]) past sample i-1; for example, -100 then
      // 300 puts it 0.25 samples after i-1.
      const double t = (i - 1) + double(-s[i - 1]) / (s[i] - s[i - 1]);
      if (first < 0) first = t; else ++crossings;
      last = t;
    }
  }
  return crossings > 0 ? crossings * rate / (last - first) : 0;
}

}  // namespace

TEST(ConvertQuality, TableRows) {
  struct Case { TKyvAudioConvertQuality q; TKyvResampleAlgorithm a; int32_t p; } cases[] = {
      {acq_NO, resa_SAMPLERATE, 3},   {acq_LOW, resa_SAMPLERATE, 4},
      {acq_MEDIUM, resa_RESAMPLE, 0}, {acq_HIGH, resa_SAMPLERATE, 2},
      {acq_SUPER, resa_RESAMPLE, 1},  {acq_GIGA, resa_SAMPLERATE, 1},
  };
  for (const auto& c : cases) {
    const TKyvConvertRow row = KyvConvertQualityRow(c.q);
    EXPECT_EQ(row.algorithm, c.a) << int(c.q);
    EXPECT_EQ(row.parameter, c.p) << int(c.q);
  }
}

TEST(ConvertQuality, OpenPicksConverterAndRatio) {
  struct Case {
    TKyvAudioConvertQuality q; int32_t rate; bool capture;
    TKyvResampleAlgorithm a; int32_t p; double ratio;
  } cases[] = {
      {acq_HIGH, 48000, true, resa_SAMPLERATE, 2, 1.0 / 6},
      {acq_SUPER, 48000, false, resa_RESAMPLE, 1, 6},
      {acq_MEDIUM, 44100, true, resa_RESAMPLE, 0, 8000.0 / 44100},
      {acq_NO, 11025, false, resa_SAMPLERATE, 3, 11025.0 / 8000},
      {acq_GIGA, 8000, true, resa_NONE, 0, 0},
      {acq_SUPER, 8000, false, resa_NONE, 0, 0},
  };
  // At 8000 Hz Open picks resa_NONE, so the parameter and ratio are checked only when a converter
  // was chosen.
  for (const auto& c : cases) {
    TKyvAudioConverter conv;
    conv.Open(c.q, c.rate, c.capture);
    EXPECT_EQ(conv.Algorithm(), c.a) << c.rate;
    if (c.a != resa_NONE) {
      EXPECT_EQ(conv.Parameter(), c.p);
      EXPECT_DOUBLE_EQ(conv.Ratio(), c.ratio);
    }
    conv.Close();
    // Close resets the algorithm to resa_NONE.
    EXPECT_EQ(conv.Algorithm(), resa_NONE);
    conv.Close();  // twice is harmless
  }
}

TEST(ConvertSamples, FloatToSmallIntClip) {
  // Clipping is symmetric at ±32767, so -32768 also becomes -32767, and halfway values round to
  // even: 1.5 gives 2, while 2.5 and -2.5 give 2 and -2.
  struct Case { float in; int16_t out; } cases[] = {
      {40000.0f, 32767}, {-40000.0f, -32767}, {-32768.0f, -32767}, {32767.4f, 32767},
      {32767.6f, 32767}, {0.5f, 0}, {1.5f, 2}, {2.5f, 2}, {-2.5f, -2}, {-0.6f, -1}, {123.0f, 123},
  };
  for (const auto& c : cases) {
    int16_t out = 0;
    FloatToSmallIntClip(&c.in, &out, 1);
    EXPECT_EQ(out, c.out) << c.in;
  }
  const int16_t ints[] = {-32768, -1, 0, 32767};
  float floats[4];
  // No scaling applies: each integer comes back as the same value in float.
  SmallIntToFloat(ints, floats, 4);
  EXPECT_EQ(floats[0], -32768.0f);
  EXPECT_EQ(floats[1], -1.0f);
  EXPECT_EQ(floats[3], 32767.0f);
}

TEST(ConvertSamples, SrcFloatToShortArray) {
  // Full scale is ±1.0: for example, 0.5 gives 16384, -1.0 gives -32768, and anything from 1.0 up
  // clips to 32767.
  struct Case { float in; int16_t out; } cases[] = {
      {-1.0f, -32768}, {-2.0f, -32768}, {1.0f, 32767}, {1.5f, 32767},
      {0.5f, 16384}, {-0.5f, -16384}, {0.0f, 0},
      {0.9f / 32768, 0},     // truncates where the library rounds up
      {-0.00001f, -1},       // the shift keeps the sign: -21475 >> 16
      {0.00001f, 0},
      {16383.99f / 32768, 16383},
      // Halfway values round to even before the shift, in both signs.
      {65535.5f / 2147483648.0f, 1}, {65534.5f / 2147483648.0f, 0},
      {-65536.5f / 2147483648.0f, -1}, {-65535.5f / 2147483648.0f, -1},
  };
  for (const auto& c : cases) {
    int16_t out = 99;
    SrcFloatToShortArray(&c.in, &out, 1);
    EXPECT_EQ(out, c.out) << c.in;
  }
  // The same input through libsamplerate's own routine gives 1 where SrcFloatToShortArray gives 0.
  const float f = 0.9f / 32768;
  short lib = 0;
  src_float_to_short_array(&f, &lib, 1);
  EXPECT_EQ(lib, 1);
}

TEST(ConvertSamples, ErrorTexts) {
  EXPECT_EQ(ResampleErrorText(6), u"Invalid factor");
  EXPECT_EQ(ResampleErrorText(8), u"Unknown error");
  EXPECT_EQ(SrcErrorText(3), u"SRC_DATA pointer is NULL.");
  // SrcDeleteAndNil takes the pointer by reference and sets it to null, and a null pointer is
  // accepted.
  SRC_STATE* st = nullptr;
  SrcDeleteAndNil(st);
  EXPECT_EQ(st, nullptr);
  int err;
  st = src_new(SRC_LINEAR, 1, &err);
  SrcDeleteAndNil(st);
  EXPECT_EQ(st, nullptr);
}

// A 1000 Hz tone played to the device rate and captured back keeps its
// frequency and level, at every quality.
TEST(ConvertRoundTrip, SineKeepsFrequencyAndLevel) {
  // The factor multiplies the 40 ms buffer: at 48000 Hz with factor 5 that is 320·5 = 1600 samples
  // at 8000 Hz and 48000/25·5 = 9600 at the device; 50/factor buffers keeps two seconds.
  struct Rate { int32_t rate; int factor; } rates[] = {{44100, 1}, {48000, 5}, {11025, 2}};
  for (const auto& r : rates) {
    for (TKyvAudioConvertQuality q : kAllQualities) {
      SCOPED_TRACE(testing::Message() << "rate " << r.rate << " quality " << int(q));
      const int n8k = 320 * r.factor;
      const int nDev = r.rate / 25 * r.factor;
      const int buffers = 50 / r.factor;  // 2 s
      TKyvAudioConverter play, capt;
      play.Open(q, r.rate, false);
      capt.Open(q, r.rate, true);
      const std::vector<int16_t> in = Sine(8000, 1000, 10000, n8k * buffers);
      std::vector<int16_t> device(nDev * buffers), back(n8k * buffers);
      for (int b = 0; b < buffers; ++b) {
        // An empty text means the call succeeded; the playback result feeds the capture converter,
        // so the device-rate signal is checked as well as the round trip.
        ASSERT_EQ(play.Play(&in[b * n8k], n8k, &device[b * nDev], nDev), u"");
        ASSERT_EQ(capt.Capture(&device[b * nDev], nDev, &back[b * n8k], n8k), u"");
      }
      // Skip the converters' start.
      const std::vector<int16_t> devTail(device.begin() + device.size() / 4, device.end());
      const std::vector<int16_t> tail(back.begin() + back.size() / 4, back.end());
      EXPECT_NEAR(Frequency(devTail, r.rate), 1000, 10);
      EXPECT_NEAR(Frequency(tail, 8000), 1000, 10);
      // A sine of amplitude 10000 has an RMS of about 7071; the tolerance is 8% of the amplitude.
      EXPECT_NEAR(Rms(devTail.data(), devTail.size()), 10000 / std::sqrt(2.0), 10000 * 0.08);
      EXPECT_NEAR(Rms(tail.data(), tail.size()), 10000 / std::sqrt(2.0), 10000 * 0.08);
    }
  }
}

// A converter opened for a new stream must not hand out what the shared
// float buffers still hold from the stream before: a sinc converter's first
// call delivers fewer frames than asked, and the rest was that stale audio.
TEST(ConvertRoundTrip, FirstBufferAfterReopenHasNoStaleAudio) {
  // 1764 samples is one 40 ms block at 44100 Hz.
  const int n8k = 320, nDev = 1764;
  const std::vector<int16_t> loud8k = Sine(8000, 700, 20000, n8k);
  const std::vector<int16_t> loudDev = Sine(44100, 700, 20000, nDev);
  const std::vector<int16_t> silent8k(n8k, 0), silentDev(nDev, 0);
  for (TKyvAudioConvertQuality q : kAllQualities) {
    SCOPED_TRACE(testing::Message() << "quality " << int(q));
    TKyvAudioConverter conv;
    // The outputs are prefilled with 1234, so any sample left unwritten also fails the silence
    // check.
    std::vector<int16_t> out8k(n8k, 1234), outDev(nDev, 1234);

    conv.Open(q, 44100, true);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(conv.Capture(loudDev.data(), nDev, out8k.data(), n8k), u"");
    // A second Open, with no Close between, is the reopen under test.
    conv.Open(q, 44100, true);
    ASSERT_EQ(conv.Capture(silentDev.data(), nDev, out8k.data(), n8k), u"");
    EXPECT_EQ(out8k, silent8k);

    conv.Open(q, 44100, false);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(conv.Play(loud8k.data(), n8k, outDev.data(), nDev), u"");
    conv.Open(q, 44100, false);
    ASSERT_EQ(conv.Play(silent8k.data(), n8k, outDev.data(), nDev), u"");
    EXPECT_EQ(outDev, silentDev);

    conv.Open(q, 44100, false);
    for (int i = 0; i < 4; ++i) ASSERT_EQ(conv.Play(loud8k.data(), n8k, outDev.data(), nDev), u"");
    conv.Open(q, 44100, false);
    std::fill(outDev.begin(), outDev.end(), int16_t(1234));
    // Silence writes the device-rate output for n8k frames of silent input; after the reopen all
    // of it must be zero.
    ASSERT_EQ(conv.Silence(n8k, outDev.data(), nDev), u"");
    EXPECT_EQ(outDev, silentDev);
  }
}

// The converter's delay shows as leading zeros in the first playback buffer.
TEST(ConvertRoundTrip, FirstPlaybackBufferStartsWithZeros) {
  // With offset 1 the first input sample is nonzero, so leading zeros in the output come from the
  // converter's delay and not from the tone.
  const std::vector<int16_t> tone = Sine(8000, 1000, 10000, 320, 1);
  for (TKyvAudioConvertQuality q : {acq_HIGH, acq_GIGA, acq_SUPER, acq_MEDIUM}) {
    SCOPED_TRACE(testing::Message() << "quality " << int(q));
    TKyvAudioConverter conv;
    conv.Open(q, 44100, false);
    std::vector<int16_t> out(1764, 1234);
    ASSERT_EQ(conv.Play(tone.data(), 320, out.data(), 1764), u"");
    size_t zeros = 0;
    while (zeros < out.size() && out[zeros] == 0) ++zeros;
    // At least 20 leading zeros, but not all zeros, and a second half louder than 5000 RMS, show
    // that the tone arrives after a delay.
    EXPECT_GE(zeros, 20u);
    EXPECT_LT(zeros, out.size());
    EXPECT_GT(Rms(out.data() + out.size() / 2, out.size() / 2), 5000);
  }
}

TEST(ConvertRoundTrip, RefusesBuffersLargerThanItsOwn) {
  TKyvAudioConverter conv;
  conv.Open(acq_HIGH, 48000, false);
  // At 48000 Hz and factor 1, a count one past 1600 at 8000 Hz or 9600 at the device rate, or a
  // negative count, raises an Exception.
  std::vector<int16_t> in(1601), out(9601);
  EXPECT_EQ(KyvRaised([&] { conv.Play(in.data(), 1601, out.data(), 9600); }),
            u"converter buffer size out of range");
  EXPECT_THROW(conv.Capture(out.data(), 9601, in.data(), 1600), Exception);
  EXPECT_THROW(conv.Silence(1600, out.data(), -1), Exception);
}
