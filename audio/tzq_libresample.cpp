/*
 * Converts 16-bit samples to and from floats at the same scale, and turns the resampler's error
 * codes into text.
 */
#include "audio/tzq_libresample.h"

#include <cmath>

#include "platform/freebsd/audio-accessors/tzq_resample.h"

std::u16string ResampleErrorText(int aCode) {
  const char* text = tzq_resample_error_str(aCode);
  std::u16string r;
  if (text == nullptr) return r;
  // Each byte becomes one char16_t of the same value, so only ASCII reads as written.
  for (; *text != 0; ++text) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return r;
}

void SmallIntToFloat(const int16_t* aSource, float* aTarget, int32_t aCount) {
  for (int32_t i = 0; i < aCount; ++i) aTarget[i] = static_cast<float>(aSource[i]);
}

void FloatToSmallIntClip(const float* aSource, int16_t* aTarget, int32_t aCount) {
  for (int32_t i = 0; i < aCount; ++i) {
    const float v = aSource[i];
    // Clips to ±32767, so -40000.0 gives -32767 and -32768 never comes out.
    if (v > 32767.0f) {
      aTarget[i] = 32767;
    } else if (v < -32767.0f) {
      aTarget[i] = -32767;
    } else {
      // The default rounding mode rounds ties to even.
      aTarget[i] = static_cast<int16_t>(std::lrintf(v));
    }
  }
}
