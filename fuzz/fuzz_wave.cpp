// The WAVE reader as the control-sound reader drives it: the format check
// picks a reader, which opens the file and reads it to its end in 40 ms
// blocks (PCM with channel mixing and rate conversion, or GSM in the WAV49
// packing). Input: the file.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "audio/tzq_wave_file.h"
#include "common/tzq_kyv_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > 1 << 20) return 0;
  TMappedMemoryStream stm(aData, static_cast<int64_t>(aSize));
  try {
    int32_t rate = 0;
    const int32_t format = ExternalSoundCheck(stm, true, rate);
    if (stm.Position() != 0) abort();  // the check restores the position
    if (format != WAVE_FORMAT_PCM && format != WAVE_FORMAT_EXTENSIBLE && format != WAVE_FORMAT_GSM610)
      return 0;
    TWaveFilePcm pcm(8000);
    TWaveFileGsm gsm;
    TWaveFile& reader = format == WAVE_FORMAT_GSM610 ? static_cast<TWaveFile&>(gsm) : pcm;
    stm.SetPosition(0);
    reader.Open(&stm);
    const int32_t perBlock = reader.SamplesPerBlock();
    if (perBlock <= 0 || KyvPCMBlockSamples / perBlock < 1) return 0;
    TKyvPCMBlock block;
    // At most what the file could hold even after an 8-fold rate increase.
    for (size_t i = 0; i < aSize / 64 + 16; ++i)
      if (reader.ReadBlocks(block.data(), KyvPCMBlockSamples / perBlock) <= 0) break;
    reader.Close();
  } catch (const std::exception&) {
  }
  return 0;
}
