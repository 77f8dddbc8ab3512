// The fixed-size audio blocks that travel between the sound card, the codec,
// the recorder and the network: 40 ms of 8000 Hz mono audio, and the 65 bytes
// of GSM 06.10 (two 20 ms frames in the WAV49 packing) that carry it.
#pragma once

#include <array>
#include <cstdint>

constexpr int KyvPCMBlockSamples = 320;
constexpr int KyvGSMBlockBytes = 65;

using TKyvPCMBlock = std::array<std::int16_t, KyvPCMBlockSamples>;
using PKyvPCMBlock = TKyvPCMBlock*;
using TKyvGSMBlock = std::array<std::uint8_t, KyvGSMBlockBytes>;
using PKyvGSMBlock = TKyvGSMBlock*;
using PPCM16Sample = std::int16_t*;

static_assert(sizeof(TKyvPCMBlock) == 640, "a PCM block is 640 bytes");
static_assert(sizeof(TKyvGSMBlock) == 65, "a GSM block is 65 bytes");
