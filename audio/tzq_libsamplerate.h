// Helpers around the libsamplerate converter (floats at full scale 1.0).
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <memory>
#include <string>

std::u16string SrcErrorText(int aCode);

void SrcDeleteAndNil(SRC_STATE*& aState);

// An owned converter: src_delete when it goes.
struct TSrcStateDeleter {
  void operator()(SRC_STATE* aState) const { src_delete(aState); }
};
using TSrcState = std::unique_ptr<SRC_STATE, TSrcStateDeleter>;

// Float (full scale 1.0) to 16 bits: scaled to 32 bits, rounded, then the
// upper half taken with its sign. Written by hand because the library's own
// conversion rounds at 16 bits instead, which differs by one step.
void SrcFloatToShortArray(const float* aSource, int16_t* aTarget, int32_t aCount);
