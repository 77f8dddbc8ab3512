// Sample helpers around the libresample converter (which works on floats at
// the scale of the 16-bit samples).
#pragma once

#include <cstdint>
#include <string>

std::u16string ResampleErrorText(int aCode);

void SmallIntToFloat(const int16_t* aSource, float* aTarget, int32_t aCount);

// Rounds to nearest (ties to even) and clips to -32767..32767.
void FloatToSmallIntClip(const float* aSource, int16_t* aTarget, int32_t aCount);
