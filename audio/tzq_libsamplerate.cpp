#include "audio/tzq_libsamplerate.h"

#include <cmath>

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
      const int32_t v = static_cast<int32_t>(std::lrint(scaled));
      // Arithmetic shift: the sign stays.
      aTarget[i] = static_cast<int16_t>(v >> 16);
    }
  }
}
