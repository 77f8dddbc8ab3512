/*
 * Computes the level reported for a block of 16-bit samples: twice the RMS, rounded and capped at
 * 32767, or the peak absolute sample, whichever bit 0 of the meter mode selects.
 */
#include "audio/tzq_kyv_meter.h"

#include <cmath>

#include "foundation/tzq_types.h"

int PcmBlockLevel(const std::int16_t* aSamples, int aCount) {
  if (aCount <= 0) return 0;
  double sum = 0.0;
  for (int i = 0; i < aCount; ++i) {
    const double v = aSamples[i];
    sum += v * v;
  }
  if (sum < 0.0001) return 0;
  // nearbyint keeps the default rounding: halves go to the even neighbour.
  const double level = std::nearbyint(2.0 * std::sqrt(sum / aCount));
  return level > 32767.0 ? 32767 : static_cast<int>(level);
}

int SoundMeterLevel(int aMeterMode, const std::int16_t* aSamples, int aCount) {
  return (aMeterMode & 1) ? PcmBlockLevel(aSamples, aCount) : PeakAbsSample16(aSamples, aCount);
}
