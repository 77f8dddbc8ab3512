// Butterworth high-pass filter with its corner at 300 Hz for 8000 Hz audio,
// orders 2 to 10, in direct form I. The record keeps the history between
// blocks, so consecutive blocks are filtered as one signal.
#pragma once

#include <cstdint>

constexpr int HPFOrderMin = 2;
constexpr int HPFOrderMax = 10;

struct THPFData {
  double dbl[11];   // input history, oldest first
  double dbly[11];  // output history, oldest first
  std::int32_t order;
};

void HPFDataInit(THPFData& aData);
void HPFDataDone(THPFData& aData);
// Clears the history and sets the order, clamped to 2..10.
void HPFInit(THPFData& aData, int aOrder);
// Filters in place. An order outside 2..10 leaves the samples unchanged; a
// numeric fault inside the filter silences the samples instead of passing
// garbage on.
void HPFFilter(THPFData& aData, std::int16_t* aSamples, int aCount);

// The design constants, exposed for checks: the input scale (1 / gain at
// 4000 Hz) and the feedback coefficients a_1..a_N of the given order.
double HPFInputScale(int aOrder);
const double* HPFFeedback(int aOrder);
