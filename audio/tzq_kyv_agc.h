// Automatic gain control of 16-bit blocks: the gain drops at once when a block
// would exceed the target level, follows the target smoothly with the time
// constant otherwise, and slows down after 64 blocks without a rise.
#pragma once

#include <cstdint>

#include "common/tzq_kyv_blocks.h"

// Settings after the configuration's sanitizers.
struct TKyvAGCParams {
  std::int32_t Level;       // per cent of full scale
  float MaxGain;            // dB
  std::int32_t Mode;        // low byte: measure 0..7; flags 0x100, 0x200
  std::int32_t TimeConst;
  float Threshhold;         // dB
};

constexpr std::int32_t AGCModeMeasureMask = 0x0F;
constexpr std::int32_t AGCModeFlagSteady = 0x100;  // never switch to the slow divisor 64
constexpr std::int32_t AGCModeFlagFast = 0x200;    // fixed divisors 32/16 (rise) and 128

struct TKyvAGCState {
  float fgain;            // current gain
  float fpeak;            // target level in sample units
  float fmaxgain;         // gain limit as a factor
  std::int32_t ithreashold;
  float ffix;             // last level that raised or set the gain
  float fdivisor;         // smoothing divisor
  float fmultimlicator;
  std::int32_t Mode;
  std::int32_t counter;   // blocks since the level last rose
  std::int32_t cliplevel;
};

struct TKyvAGCData {
  PPCM16Sample DataPtr;
  std::int32_t SamplesCount;
};

void AGCInit(TKyvAGCState& aState, const TKyvAGCParams& aParams);
// Raises Exception "Unknown AGC mode" for a measure above 7 (AGCInit never
// leaves one).
void AGCProcess(TKyvAGCData& aData, TKyvAGCState& aState);
