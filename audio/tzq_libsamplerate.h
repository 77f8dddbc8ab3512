// Helpers around the libsamplerate converter (floats at full scale 1.0).
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <string>

std::u16string SrcErrorText(int aCode);

void SrcDeleteAndNil(SRC_STATE*& aState);

// Float (full scale 1.0) to 16 bits: scaled to 32 bits, rounded, then the
// upper half taken with its sign. Written by hand because the library's own
// conversion rounds at 16 bits instead, which differs by one step.
void SrcFloatToShortArray(const float* aSource, int16_t* aTarget, int32_t aCount);
