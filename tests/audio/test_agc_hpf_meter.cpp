#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "audio/tzq_kyv_agc.h"
#include "audio/tzq_kyv_hpf.h"
#include "audio/tzq_kyv_meter.h"
#include "audio/tzq_math.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"
#include "tests/support/kyv_test_raises.h"

namespace {

TKyvAGCParams Params(int aLevel, float aMaxGain, int aMode, int aTimeConst, float aThreshold) {
  TKyvAGCParams p{};
  p.Level = aLevel;
  p.MaxGain = aMaxGain;
  p.Mode = aMode;
  p.TimeConst = aTimeConst;
  p.Threshhold = aThreshold;
  return p;
}

// A block whose peak is aPeak at its last sample, lower values before.
std::vector<std::int16_t> RampBlock(int aPeak, int aCount = 320) {
  std::vector<std::int16_t> b(aCount);
  for (int i = 0; i < aCount; ++i) b[i] = static_cast<std::int16_t>(aPeak * (i + 1) / aCount);
  return b;
}

void Process(std::vector<std::int16_t>& aBlock, TKyvAGCState& aState) {
  TKyvAGCData d{aBlock.data(), static_cast<std::int32_t>(aBlock.size())};
  AGCProcess(d, aState);
}

}  // namespace

TEST(Math, RealPowerAndDb) {
  EXPECT_NEAR(RealPower(2.0, 10.0), 1024.0, 1e-9);
  EXPECT_NEAR(DbToLinear(20.0), 10.0, 1e-12);
  EXPECT_NEAR(DbToLinear(60.0), 1000.0, 1e-9);
  EXPECT_NEAR(DbToLinear(-6.0), 0.501187, 1e-6);
}

TEST(AGCInit, ClampsSettingsIntoState) {
  TKyvAGCState s;
  AGCInit(s, Params(120, 90.0f, 2, 1000, 100.0f));
  EXPECT_FLOAT_EQ(s.fpeak, 32767.0f);
  EXPECT_NEAR(s.fmaxgain, 1000.0f, 1e-2);
  EXPECT_FLOAT_EQ(s.fdivisor, static_cast<float>(500 * 3.684454148));
  EXPECT_FLOAT_EQ(s.fmultimlicator, 1.0f - 1.0f / s.fdivisor);
  EXPECT_EQ(s.ithreashold, static_cast<int>(std::nearbyint(32767.0 / DbToLinear(72.0))));
  EXPECT_FLOAT_EQ(s.fgain, 1.0f);
  EXPECT_FLOAT_EQ(s.ffix, 1.0f);
  EXPECT_EQ(s.counter, 128);
  EXPECT_EQ(s.cliplevel, 32767);

  AGCInit(s, Params(10, -3.0f, 0, 1, -10.0f));
  EXPECT_NEAR(s.fpeak, 50 * 327.67f, 1e-2);
  EXPECT_FLOAT_EQ(s.fmaxgain, 1.0f);  // negative gain limit gives 0 dB
  EXPECT_FLOAT_EQ(s.fdivisor, static_cast<float>(5 * 3.684454148));
  EXPECT_EQ(s.ithreashold, static_cast<int>(std::nearbyint(32767.0 / 10.0)));  // |-10| < 20 gives 20 dB
}

TEST(AGCInit, ModeWithBit3BecomesMeasure7) {
  struct Case { int in, out; } cases[] = {{0, 0}, {5, 5}, {7, 7}, {8, 7}, {0x10F, 0x107}, {0x20A, 0x207}, {0x306, 0x306}};
  for (const auto& c : cases) {
    TKyvAGCState s;
    AGCInit(s, Params(95, 30.0f, c.in, 50, 72.0f));
    EXPECT_EQ(s.Mode, c.out) << c.in;
  }
}

TEST(AGCProcess, SilentOrEmptyBlockLeavesEverything) {
  for (int mode : {0, 1, 2, 3, 4, 5, 6, 7}) {
    TKyvAGCState s;
    AGCInit(s, Params(95, 30.0f, mode, 50, 72.0f));
    TKyvAGCState before = s;
    std::vector<std::int16_t> zeros(320, 0);
    Process(zeros, s);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0) << mode;
    EXPECT_EQ(PeakAbsSample16(zeros.data(), 320), 0);
    // A raw level below 8 does not steer either.
    std::vector<std::int16_t> faint(320, 0);
    faint[10] = 7;
    faint[11] = -7;
    if (mode == 0) {
      Process(faint, s);
      EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
      EXPECT_EQ(faint[10], 7);
    }
    TKyvAGCData none{zeros.data(), 0};
    AGCProcess(none, s);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
  }
}

TEST(AGCProcess, LoudBlockDropsGainAtOnceThenRisesSlowly) {
  TKyvAGCState s;
  AGCInit(s, Params(95, 30.0f, 0, 50, 72.0f));
  const float target = 95 * 327.67f;  // 31128.65
  auto loud = RampBlock(32000);
  Process(loud, s);
  EXPECT_FLOAT_EQ(s.fgain, target / 32000.0f);
  EXPECT_EQ(PeakAbsSample16(loud.data(), 320), 31129);
  EXPECT_FLOAT_EQ(s.ffix, 32000.0f);
  EXPECT_EQ(s.counter, 0);

  const float g = s.fgain;
  auto softer = RampBlock(20000);
  const auto input = softer;
  Process(softer, s);
  const float t = target / 20000.0f;
  const float expected = g + (t - g) / s.fdivisor;
  EXPECT_FLOAT_EQ(s.fgain, expected);
  EXPECT_GT(s.fgain, g);
  EXPECT_LT(s.fgain, t);
  EXPECT_EQ(s.counter, 1);
  // The gain moves in equal steps across the block.
  const float step = (expected - g) / 320.0f;
  for (int i : {0, 159, 319}) {
    EXPECT_EQ(softer[i], static_cast<std::int16_t>(std::nearbyint(input[i] * (g + (i + 1) * step)))) << i;
  }
}

TEST(AGCProcess, DivisorsByCaseAndFlag) {
  // Each case: mode, blocks already seen at a steady level (counter), the
  // block's level relative to ffix, and the divisor expected.
  struct Case {
    const char* name;
    int mode;
    int counter;
    bool rising;
    float divisor;  // 0: the time-constant divisor
  } cases[] = {
      {"rise, time constant", 0, 5, true, 0},
      {"rise, fast flag, counter < 128", 0x200, 5, true, 32},
      {"rise, fast flag, counter 128", 0x200, 128, true, 16},
      {"steady, time constant", 0, 5, false, 0},
      {"steady, fast flag", 0x200, 5, false, 128},
      {"steady from the 64th block", 0, 63, false, 64},
      {"steady from the 64th block, fast flag", 0x200, 63, false, 64},
      {"steady flag keeps the time constant", 0x100, 63, false, 0},
      {"steady flag with fast flag", 0x300, 200, false, 128},
  };
  for (const auto& c : cases) {
    TKyvAGCState s;
    AGCInit(s, Params(50, 30.0f, c.mode, 20, 72.0f));
    s.fgain = 1.0f;
    s.ffix = c.rising ? 1000.0f : 9000.0f;
    s.counter = c.counter;
    auto block = RampBlock(5000);
    Process(block, s);
    const float t = s.fpeak / 5000.0f;
    const float d = c.divisor == 0 ? s.fdivisor : c.divisor;
    EXPECT_FLOAT_EQ(s.fgain, 1.0f + (t - 1.0f) / d) << c.name;
    EXPECT_EQ(s.counter, c.rising ? 0 : c.counter + 1) << c.name;
    EXPECT_FLOAT_EQ(s.ffix, c.rising ? 5000.0f : 9000.0f) << c.name;
  }
}

TEST(AGCProcess, TargetGainIsLimited) {
  TKyvAGCState s;
  AGCInit(s, Params(100, 6.0f, 0, 5, 72.0f));
  s.counter = 0;
  auto block = RampBlock(100);
  for (int i = 0; i < 1000; ++i) {
    block = RampBlock(100);
    Process(block, s);
    ASSERT_LE(s.fgain, static_cast<float>(DbToLinear(6.0)) + 1e-4f);
  }
  EXPECT_NEAR(s.fgain, DbToLinear(6.0), 1e-4);
}

TEST(AGCProcess, MeasuresOfTheBlock) {
  // A square wave of +-1000: peak, mean absolute and RMS are all 1000.
  struct Case { int mode; float level; } cases[] = {
      {0, 1000}, {1, 1000 * std::sqrt(2.0f)}, {2, 2000 * std::sqrt(2.0f)}, {3, 2000 * std::sqrt(2.0f)},
      {4, 1000 + 1000 * std::sqrt(2.0f)}, {5, 2000}, {6, 2000}, {7, 2600}};
  for (const auto& c : cases) {
    TKyvAGCState s;
    AGCInit(s, Params(50, 60.0f, c.mode, 50, 72.0f));
    s.fgain = 100.0f;  // G x b above the target: the gain becomes P / b exactly
    std::vector<std::int16_t> sq(320);
    for (int i = 0; i < 320; ++i) sq[i] = i % 2 ? 1000 : -1000;
    Process(sq, s);
    EXPECT_NEAR(s.fgain, s.fpeak / c.level, 1e-5) << c.mode;
    EXPECT_NEAR(s.ffix, c.level, 1e-2) << c.mode;
  }
}

TEST(AGCProcess, ProductsAreRoundedAndClipped) {
  TKyvAGCState s;
  AGCInit(s, Params(100, 60.0f, 0, 50, 72.0f));
  s.fgain = 2.0f;
  s.ffix = 1e9f;  // no rise
  s.counter = 0;
  s.fdivisor = 1e30f;  // the gain stays 2 across the block
  std::vector<std::int16_t> b(320, 0);
  b[0] = 20000;
  b[1] = -20000;
  b[2] = 3;
  b[3] = 0;
  // Keep G x b below the target so the smoothing path runs.
  s.fpeak = 1e9f;
  Process(b, s);
  EXPECT_EQ(b[0], 32767);
  EXPECT_EQ(b[1], -32767);
  EXPECT_EQ(b[2], 6);
  EXPECT_EQ(b[3], 0);
}

TEST(AGCProcess, UnknownMeasureRaises) {
  TKyvAGCState s;
  AGCInit(s, Params(95, 30.0f, 0, 50, 72.0f));
  s.Mode = 9;
  auto b = RampBlock(1000);
  EXPECT_EQ(KyvRaisedText([&] { Process(b, s); }), "Unknown AGC mode");
}

// ---- Level meter

TEST(Meter, BlockLevelAndPeak) {
  std::vector<std::int16_t> zeros(320, 0), k(320, 1000), square(320);
  for (int i = 0; i < 320; ++i) square[i] = i % 2 ? 32767 : -32768;
  EXPECT_EQ(PcmBlockLevel(zeros.data(), 320), 0);
  EXPECT_EQ(PcmBlockLevel(k.data(), 320), 2000);
  EXPECT_EQ(PcmBlockLevel(square.data(), 320), 32767);
  EXPECT_EQ(PcmBlockLevel(k.data(), 0), 0);
  EXPECT_EQ(PeakAbsSample16(square.data(), 320), 32768);
  // 2 x sqrt(0.25 / 4... ) exact halves: 2 x RMS of {1, 0, 0, 0} is 1.0;
  // of one sample 5 and three zeros it is 5: no rounding to check; use 2.5.
  std::int16_t half[4] = {5, 0, 0, 0};  // 2 x sqrt(25 / 4) = 5
  EXPECT_EQ(PcmBlockLevel(half, 4), 5);
  std::int16_t tie[16] = {1, 0};  // 2 x sqrt(1 / 16) = 0.5: ties go to even (0)
  EXPECT_EQ(PcmBlockLevel(tie, 16), 0);
  std::int16_t tie2[16] = {3, 0};  // 2 x sqrt(9 / 16) = 1.5 -> 2
  EXPECT_EQ(PcmBlockLevel(tie2, 16), 2);

  EXPECT_EQ(SoundMeterLevel(1, k.data(), 320), 2000);
  EXPECT_EQ(SoundMeterLevel(3, k.data(), 320), 2000);
  EXPECT_EQ(SoundMeterLevel(0, k.data(), 320), 1000);
  EXPECT_EQ(SoundMeterLevel(2, square.data(), 320), 32768);
}

// ---- High-pass filter

namespace {

constexpr double kPi = 3.14159265358979323846;

// Butterworth high-pass by polynomial algebra instead of pole mapping: the
// low-pass prototype's polynomial sum c_k s^k (the product recursion
// c_{k+1} = c_k cos(k g) / sin((k+1) g), g = pi / 2N), s -> K / s' for the
// high-pass, s' = (1 - z^-1) / (1 + z^-1) for the bilinear step, K the
// pre-warped corner. Denominator D(z) = sum c_k K^k (1 - z^-1)^(N-k) (1 + z^-1)^k.
struct Design {
  std::vector<double> a;  // a_1..a_N
  double scale;           // 1 / gain at 4000 Hz
};

std::vector<double> PolyMul(const std::vector<double>& p, const std::vector<double>& q) {
  std::vector<double> r(p.size() + q.size() - 1, 0.0);
  for (size_t i = 0; i < p.size(); ++i)
    for (size_t j = 0; j < q.size(); ++j) r[i + j] += p[i] * q[j];
  return r;
}

Design Butterworth(int N) {
  const double g = kPi / (2 * N);
  std::vector<double> c(N + 1);
  c[0] = 1.0;
  for (int k = 0; k < N; ++k) c[k + 1] = c[k] * std::cos(k * g) / std::sin((k + 1) * g);
  const double K = std::tan(kPi * 300.0 / 8000.0);
  std::vector<double> D(N + 1, 0.0);
  for (int k = 0; k <= N; ++k) {
    std::vector<double> term{c[k] * std::pow(K, k)};
    for (int i = 0; i < N - k; ++i) term = PolyMul(term, {1.0, -1.0});
    for (int i = 0; i < k; ++i) term = PolyMul(term, {1.0, 1.0});
    for (int i = 0; i <= N; ++i) D[i] += term[i];
  }
  Design d;
  for (int k = 1; k <= N; ++k) d.a.push_back(-D[k] / D[0]);
  // At z = -1 only the k = 0 term is left: |H| = 2^N / (2^N / D0) = D0.
  d.scale = 1.0 / D[0];
  return d;
}

double Amplitude(const std::vector<std::int16_t>& aSignal, size_t aFrom) {
  double sum = 0.0;
  for (size_t i = aFrom; i < aSignal.size(); ++i) sum += double(aSignal[i]) * aSignal[i];
  return std::sqrt(2.0 * sum / double(aSignal.size() - aFrom));
}

}  // namespace

TEST(HPF, CoefficientsMatchAnIndependentDesign) {
  for (int n = 2; n <= 10; ++n) {
    const Design d = Butterworth(n);
    const double* a = HPFFeedback(n);
    ASSERT_NE(a, nullptr);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(a[k], d.a[k], 0.6e-10) << "order " << n << " a" << k + 1;
    EXPECT_NEAR(HPFInputScale(n), d.scale, 1e-9) << n;
  }
  EXPECT_EQ(HPFFeedback(1), nullptr);
  EXPECT_EQ(HPFFeedback(11), nullptr);
  // The values the design must reproduce exactly.
  EXPECT_DOUBLE_EQ(HPFFeedback(2)[0], 1.6692031429);
  EXPECT_DOUBLE_EQ(HPFFeedback(2)[1], -0.7166338735);
  EXPECT_DOUBLE_EQ(HPFFeedback(3)[2], 0.6235385946);
  EXPECT_DOUBLE_EQ(HPFInputScale(2), 0.846459254252434);
  EXPECT_DOUBLE_EQ(HPFInputScale(10), 0.4698292982506835);
}

TEST(HPF, ResponseFollowsTheButterworthMagnitude) {
  const double K = std::tan(kPi * 300.0 / 8000.0);
  for (int n = 2; n <= 10; ++n) {
    for (double f : {150.0, 300.0, 450.0, 1000.0, 3000.0}) {
      THPFData d;
      HPFDataInit(d);
      HPFInit(d, n);
      const double amp = 12000.0;
      std::vector<std::int16_t> sig(16000);
      for (size_t i = 0; i < sig.size(); ++i)
        sig[i] = static_cast<std::int16_t>(std::lround(amp * std::sin(2 * kPi * f * double(i) / 8000.0)));
      // In blocks of 320 as the manager runs it: the history carries over.
      for (size_t i = 0; i < sig.size(); i += 320) HPFFilter(d, sig.data() + i, 320);
      const double w = std::tan(kPi * f / 8000.0);
      const double expected = amp / std::sqrt(1.0 + std::pow(K / w, 2.0 * n));
      EXPECT_NEAR(Amplitude(sig, 8000), expected, 2.0 + expected * 0.002) << "order " << n << " at " << f << " Hz";
    }
  }
}

TEST(HPF, DcFadesAndBlocksJoin) {
  for (int n = 2; n <= 10; ++n) {
    THPFData d;
    HPFInit(d, n);
    std::vector<std::int16_t> dc(8000, 10000);
    HPFFilter(d, dc.data(), 8000);
    EXPECT_EQ(dc[7999], 0) << n;
    EXPECT_GT(std::abs(dc[0]), 0) << n;

    // One call over 960 samples equals three calls of 320.
    std::vector<std::int16_t> a(960), b;
    for (int i = 0; i < 960; ++i) a[i] = static_cast<std::int16_t>((i * 7919) % 20000 - 10000);
    b = a;
    THPFData d1, d2;
    HPFInit(d1, n);
    HPFInit(d2, n);
    HPFFilter(d1, a.data(), 960);
    for (int i = 0; i < 960; i += 320) HPFFilter(d2, b.data() + i, 320);
    EXPECT_EQ(a, b) << n;
  }
}

TEST(HPF, OrderClampAndPassThrough) {
  THPFData d;
  HPFInit(d, 1);
  EXPECT_EQ(d.order, 2);
  HPFInit(d, 12);
  EXPECT_EQ(d.order, 10);
  HPFDataInit(d);
  EXPECT_EQ(d.order, 0);
  std::vector<std::int16_t> x{100, -200, 300};
  HPFFilter(d, x.data(), 3);  // order 0: unchanged
  EXPECT_EQ(x, (std::vector<std::int16_t>{100, -200, 300}));
}

TEST(HPF, OutputIsClippedToSymmetricRange) {
  // A full-scale step from -32768 to 32767 after the output settled
  // overshoots far beyond full scale through the filter.
  THPFData d;
  HPFInit(d, 2);
  std::vector<std::int16_t> x(1600);
  for (int i = 0; i < 1600; ++i) x[i] = (i / 400) % 2 ? 32767 : -32768;
  HPFFilter(d, x.data(), 1600);
  int lo = 0, hi = 0;
  for (auto v : x) {
    lo = std::min<int>(lo, v);
    hi = std::max<int>(hi, v);
  }
  EXPECT_EQ(hi, 32767);
  EXPECT_EQ(lo, -32767);
}

TEST(HPF, NumericFaultSilencesTheBlock) {
  THPFData d;
  HPFInit(d, 4);
  d.dbly[3] = std::nan("");
  std::vector<std::int16_t> x(320, 1234);
  HPFFilter(d, x.data(), 320);
  EXPECT_EQ(PeakAbsSample16(x.data(), 320), 0);
}
