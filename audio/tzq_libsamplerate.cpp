#include "audio/tzq_libsamplerate.h"

#include <cmath>
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define KYV_ROUND_SSE2 1
#endif

namespace {

// Rounds in the current rounding mode, as lrint does; where SSE2 is there,
// one instruction instead of a library call per sample (a second of
// playback at 48000 Hz is 48000 of them).
inline int32_t RoundToInt32(double aValue) {
#if defined(KYV_ROUND_SSE2)
  return _mm_cvtsd_si32(_mm_set_sd(aValue));
#else
  return static_cast<int32_t>(std::lrint(aValue));
#endif
}

}  // namespace

std::u16string SrcErrorText(int aCode) {
  const char* text = src_strerror(aCode);
  std::u16string r;
  if (text == nullptr) return r;
  for (; *text != 0; ++text) r.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return r;
}

void SrcDeleteAndNil(SRC_STATE*& aState) {
  if (aState != nullptr) src_delete(aState);
  aState = nullptr;
}

void SrcFloatToShortArray(const float* aSource, int16_t* aTarget, int32_t aCount) {
  for (int32_t i = 0; i < aCount; ++i) {
    const double scaled = static_cast<double>(aSource[i]) * 2147483648.0;
    if (scaled >= 2147483647.0) {
      aTarget[i] = 32767;
    } else if (scaled <= -2147483648.0) {
      aTarget[i] = -32768;
    } else {
      const int32_t v = RoundToInt32(scaled);
      // Arithmetic shift: the sign stays.
      aTarget[i] = static_cast<int16_t>(v >> 16);
    }
  }
}
