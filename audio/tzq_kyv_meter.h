// The sound level the audio engine reports for every device buffer.
#pragma once

#include <cstdint>

// round(2 * RMS), at most 32767; 0 for an empty or silent block.
int PcmBlockLevel(const std::int16_t* aSamples, int aCount);

// Bit 0 of the meter mode chooses PcmBlockLevel, clear chooses the peak
// (PeakAbsSample16); the other bits are not the meter's business.
int SoundMeterLevel(int aMeterMode, const std::int16_t* aSamples, int aCount);
