/*
 * Turns the AGC settings into a state, then steers the gain block by block: each block's level is
 * measured, and the gain is ramped across the block toward fpeak / level, capped at fmaxgain.
 * AGCInit must run before AGCProcess. Between calls the state carries the gain, the level that
 * last steered it and a count of blocks.
 */
#include "audio/tzq_kyv_agc.h"

#include <cmath>

#include "audio/tzq_math.h"
#include "foundation/tzq_sysutils.h"

// Settings out of range are clamped, not rejected: level 50..100, maximum gain 0..60 dB, time
// constant 5..500, threshold magnitude 20..72 dB.
void AGCInit(TKyvAGCState& aState, const TKyvAGCParams& aParams) {
  std::int32_t level = aParams.Level;
  if (level < 50) level = 50;
  if (level > 100) level = 100;
  float maxGain = aParams.MaxGain >= 0.0f ? aParams.MaxGain : 0.0f;  // NaN gives 0 too
  if (maxGain > 60.0f) maxGain = 60.0f;
  std::int32_t timeConst = aParams.TimeConst;
  if (timeConst < 5) timeConst = 5;
  if (timeConst > 500) timeConst = 500;
  float threshold = std::fabs(aParams.Threshhold);
  // The negated test also turns a NaN threshold into 20.
  if (!(threshold >= 20.0f)) threshold = 20.0f;
  if (threshold > 72.0f) threshold = 72.0f;

  aState.cliplevel = 32767;
  aState.fgain = 1.0f;
  // The level is a percentage of 32767, so a level of 80 gives fpeak 26213.6.
  aState.fpeak = static_cast<float>(level * 327.67);
  aState.fmaxgain = static_cast<float>(DbToLinear(maxGain));
  aState.fdivisor = static_cast<float>(timeConst * 3.684454148);
  aState.fmultimlicator = 1.0f - 1.0f / aState.fdivisor;
  aState.ithreashold = static_cast<std::int32_t>(std::nearbyint(32767.0 / DbToLinear(threshold)));
  aState.ffix = 1.0f;
  std::int32_t mode = aParams.Mode;
  // A measure from 8 to 15 becomes 7, and the flag bits are kept.
  if (mode & 8) mode = (mode & ~AGCModeMeasureMask) | 7;
  aState.Mode = mode;
  // Starting at 128 makes the first rise in fast mode use the divisor 16.
  aState.counter = 128;
}

namespace {

// The level of a block by the chosen measure, and the raw level before the
// measure's factors (for measure 0 the peak) that decides whether the block is
// loud enough to steer the gain at all.
void MeasureBlock(const std::int16_t* aSamples, int aCount, int aMeasure, float& aLevel, float& aRaw) {
  if (aMeasure == 0) {
    // Starting at 1 means an all-zero block measures 1, which stays below the raw limit of 8.
    float peak = 1.0f;
    for (int i = 0; i < aCount; ++i) {
      const float v = std::fabs(static_cast<float>(aSamples[i]));
      if (v > peak) peak = v;
    }
    aLevel = aRaw = peak;
    return;
  }
  float sumSq = 0.0f;
  float sumAbs = 0.0f;
  for (int i = 0; i < aCount; ++i) {
    const float v = aSamples[i];
    sumSq += v * v;
    sumAbs += std::fabs(v);
  }
  const float meanSq = sumSq / static_cast<float>(aCount);
  const float rms = meanSq > 0.0f ? std::sqrt(meanSq) : 0.0f;
  const float meanAbs = sumAbs / static_cast<float>(aCount);
  const float sqrt2 = 1.41421356f;
  switch (aMeasure) {
    case 1: aRaw = rms; aLevel = rms * sqrt2; break;
    case 2: aRaw = rms; aLevel = rms * 2.0f * sqrt2; break;
    case 3: aRaw = meanAbs + rms; aLevel = (meanAbs + rms) * sqrt2; break;
    case 4: aRaw = meanAbs + rms; aLevel = meanAbs + rms * sqrt2; break;
    case 5: aRaw = meanAbs + rms; aLevel = meanAbs + rms; break;
    case 6: aRaw = rms; aLevel = rms * 2.0f; break;
    default: aRaw = rms; aLevel = rms * 2.6f; break;  // 7
  }
}

inline std::int16_t ScaleSample(std::int16_t aSample, float aGain) {
  // Both bounds are ±32767, so -32768 is never produced.
  if (aSample == 0) return 0;
  float v = std::nearbyint(static_cast<float>(aSample) * aGain);
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32767.0f) v = -32767.0f;
  return static_cast<std::int16_t>(v);
}

}  // namespace

void AGCProcess(TKyvAGCData& aData, TKyvAGCState& aState) {
  const int n = aData.SamplesCount;
  if (n <= 0) return;
  const int measure = aState.Mode & AGCModeMeasureMask;
  if (measure > 7) throw Exception("Unknown AGC mode");
  std::int16_t* s = aData.DataPtr;

  float level = 0.0f;
  float raw = 0.0f;
  MeasureBlock(s, n, measure, level, raw);
  // A quieter block is left as it is and the state does not change, so silence neither raises the
  // gain nor advances the counter.
  if (raw < 8.0f) return;

  const float b = level < 1.0f ? 1.0f : level;
  const float g = aState.fgain;
  float target = aState.fpeak / b;
  if (target > aState.fmaxgain) target = aState.fmaxgain;
  const bool fast = (aState.Mode & AGCModeFlagFast) != 0;

  // When the current gain would take the block past the target, the new gain applies at once,
  // without a ramp. With fpeak 26213.6, b 10000 and g 3, the product 30000 is too high, so the
  // gain becomes 2.62136.
  if (g * b > aState.fpeak) {
    aState.fgain = target;
    aState.ffix = b;
    aState.counter = 0;
    for (int i = 0; i < n; ++i) s[i] = ScaleSample(s[i], target);
    return;
  }

  float endGain;
  // A level above the last steering level counts as a rise: the counter restarts and the gain
  // moves 1/d of the way toward the target.
  if (b > aState.ffix) {
    const float d = fast ? (aState.counter >= 128 ? 16.0f : 32.0f) : aState.fdivisor;
    endGain = g + (target - g) / d;
    aState.ffix = b;
    aState.counter = 0;
  } else {
    ++aState.counter;
    // After 64 blocks without a rise the divisor becomes 64, unless the Steady flag holds it.
    if (aState.counter < 64 || (aState.Mode & AGCModeFlagSteady)) {
      const float d = fast ? 128.0f : aState.fdivisor;
      endGain = g + (target - g) / d;
    } else {
      endGain = g + (target - g) / 64.0f;
    }
  }

  // The gain moves linearly from g and reaches endGain at the last sample, so no step appears
  // between blocks. With g 2, endGain 2.5 and n 160, each sample adds 0.003125.
  const float step = (endGain - g) / static_cast<float>(n);
  for (int i = 0; i < n; ++i) s[i] = ScaleSample(s[i], g + static_cast<float>(i + 1) * step);
  aState.fgain = endGain;
}
