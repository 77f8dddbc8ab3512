/*
 * Butterworth high-pass filtering of 16-bit blocks at orders 2 to 10, as difference equations with
 * a fixed table of coefficients for each order. HPFInit picks the order and clears the history.
 * HPFFilter then dispatches to the template for that order, which keeps the last N inputs and
 * outputs in THPFData, so that consecutive blocks are filtered as one stream.
 */
#include "audio/tzq_kyv_hpf.h"

#include <cmath>
#include <cstring>

namespace {

// Bilinear transform with pre-warping of the analogue Butterworth high-pass,
// corner 300 Hz at 8000 Hz. Feedback a_1..a_N for y[n-1]..y[n-N], rounded to
// 10 decimals; the scale is 1 / |H(z = -1)|.
constexpr double kScale[11] = {0, 0, 0.846459254252434, 0.7896456856649838, 0.7344079982365748,
                               0.6822662296175633, 0.6334827027899587, 0.5880085369266783,
                               0.5456962271698993, 0.5063657376272361, 0.4698292982506835};

constexpr double kA2[] = {1.6692031429, -0.7166338735};
constexpr double kA3[] = {2.5298071437, -2.1638197464, 0.6235385946};
constexpr double kA4[] = {3.3849727283, -4.3370618174, 2.4891382938, -0.5393551283};
constexpr double kA5[] = {4.2380254154, -7.2343877545, 6.2124935034, -2.6821254658, 0.4654872078};
constexpr double kA6[] = {5.0900433244, -10.8550364252, 12.4083795123, -8.0151654582, 2.7729679274,
                          -0.4013003348};
constexpr double kA7[] = {5.9414773609,  -15.1986646127, 21.6912256573, -18.6476272458,
                          9.6540770674,  -2.7862667558,  0.3457540396};
constexpr double kA8[] = {6.7925493799,  -20.2650962730, 34.6753158909, -37.2107924000,
                          25.6394142260, -11.0754467361, 2.7418349049,  -0.2977843725};
constexpr double kA9[] = {7.6433813308,  -26.0542320435, 51.9748657704, -66.8580068057, 57.5022986183,
                          -33.0618887119, 12.2526762614, -2.6555018617, 0.2564062602};
constexpr double kA10[] = {8.4940458520,   -32.5660116438, 74.2040555114,  -111.2646525431,
                           114.7024954772, -82.3226284417, 40.6121844054,  -13.1785686734,
                           2.5398193660,   -0.2207395696};

// Indexed by the order; entries 0 and 1 are null, like the zeros in kScale.
constexpr const double* kFeedback[11] = {nullptr, nullptr, kA2, kA3, kA4, kA5,
                                         kA6,     kA7,     kA8, kA9, kA10};

// Signed binomial coefficients (-1)^k C(N, k) of the numerator (1 - z^-1)^N.
template <int N>
struct Numerator {
  double c[N + 1];
  // For N = 3, v runs 1, 3, 3, 1 with alternating signs, which gives 1, -3, 3, -1.
  constexpr Numerator() : c() {
    double v = 1.0;
    for (int k = 0; k <= N; ++k) {
      c[k] = (k % 2 ? -v : v);
      v = v * (N - k) / (k + 1);
    }
  }
};

// Thrown when the sum stops being finite; HPFFilter catches it.
struct NumericFault {};

// History index N is the newest value, N - k is k steps back. The loops have
// constant bounds, so the compiler unrolls them per order.
template <int N, const double* A>
void FilterOrder(THPFData& aData, std::int16_t* aSamples, int aCount) {
  static constexpr Numerator<N> num{};
  constexpr double scale = kScale[N];
  double* x = aData.dbl;
  double* y = aData.dbly;
  for (int i = 0; i < aCount; ++i) {
    // Both histories move one step back before the new sample enters at index N.
    for (int k = 0; k < N; ++k) {
      x[k] = x[k + 1];
      y[k] = y[k + 1];
    }
    x[N] = aSamples[i] * scale;
    double acc = 0.0;
    for (int k = 0; k <= N; ++k) acc += num.c[k] * x[N - k];
    for (int k = 1; k <= N; ++k) acc += A[k - 1] * y[N - k];
    // The check comes before y[N] is written, so a non-finite value never enters the feedback
    // history.
    if (!std::isfinite(acc)) throw NumericFault{};
    // The history keeps the value before rounding and clamping, so clipping at the output does not
    // feed back into the filter.
    y[N] = acc;
    double out = std::nearbyint(acc);
    if (out > 32767.0) out = 32767.0;
    if (out < -32767.0) out = -32767.0;
    aSamples[i] = static_cast<std::int16_t>(out);
  }
}

}  // namespace

void HPFDataInit(THPFData& aData) { std::memset(&aData, 0, sizeof aData); }

void HPFDataDone(THPFData& aData) { std::memset(&aData, 0, sizeof aData); }

void HPFInit(THPFData& aData, int aOrder) {
  // Clearing the history here means that no state from an earlier order carries over.
  std::memset(&aData, 0, sizeof aData);
  if (aOrder < HPFOrderMin) aOrder = HPFOrderMin;
  if (aOrder > HPFOrderMax) aOrder = HPFOrderMax;
  aData.order = aOrder;
}

void HPFFilter(THPFData& aData, std::int16_t* aSamples, int aCount) {
  if (aCount <= 0 || aSamples == nullptr) return;
  try {
    switch (aData.order) {
      case 2: FilterOrder<2, kA2>(aData, aSamples, aCount); break;
      case 3: FilterOrder<3, kA3>(aData, aSamples, aCount); break;
      case 4: FilterOrder<4, kA4>(aData, aSamples, aCount); break;
      case 5: FilterOrder<5, kA5>(aData, aSamples, aCount); break;
      case 6: FilterOrder<6, kA6>(aData, aSamples, aCount); break;
      case 7: FilterOrder<7, kA7>(aData, aSamples, aCount); break;
      case 8: FilterOrder<8, kA8>(aData, aSamples, aCount); break;
      case 9: FilterOrder<9, kA9>(aData, aSamples, aCount); break;
      case 10: FilterOrder<10, kA10>(aData, aSamples, aCount); break;
      // Any other order passes the samples through unchanged; order 0, as HPFDataInit leaves it,
      // is one such case.
      default: break;
    }
  } catch (...) {
    // On a fault the whole block is zeroed, including samples already filtered; the history is not
    // touched.
    std::memset(aSamples, 0, sizeof(std::int16_t) * static_cast<size_t>(aCount));
  }
}

double HPFInputScale(int aOrder) {
  // Outside the valid orders these return 0 and nullptr, without reading the tables.
  return aOrder >= HPFOrderMin && aOrder <= HPFOrderMax ? kScale[aOrder] : 0.0;
}

const double* HPFFeedback(int aOrder) {
  return aOrder >= HPFOrderMin && aOrder <= HPFOrderMax ? kFeedback[aOrder] : nullptr;
}
