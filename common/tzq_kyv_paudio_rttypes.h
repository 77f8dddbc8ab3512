// Enumerations shared by the audio engine and its stages.
#pragma once

#include <cstdint>

enum TKyvAudioMode : uint8_t {
  AMODE_STOP = 0,
  AMODE_CAPT_BACK = 1,  // background capture keeping only the newest second
  AMODE_CAPT = 2,       // capture for transmission
  AMODE_PLAY = 3,
};

// Converter choice per direction; the rows of the quality table.
enum TKyvAudioConvertQuality : uint8_t {
  acq_NO,
  acq_LOW,
  acq_MEDIUM,
  acq_HIGH,
  acq_SUPER,
  acq_GIGA,
};

enum TKyvResampleAlgorithm : uint8_t {
  resa_NONE,
  resa_RESAMPLE,    // libresample
  resa_SAMPLERATE,  // libsamplerate
};

// The requests the callers hand to the engine thread, in no particular order;
// the thread serves them in its own fixed order.
enum TKyvAudioWakeFlagTypes : uint8_t {
  awf_StartCapt,
  awf_StartCaptBack,
  awf_StartPlay,
  awf_StopCapt,
  awf_StopPlay,
};
constexpr int KyvAudioWakeFlagCount = 5;

struct TKyvAudioPASkippedBlocksInfo {
  int32_t SkippedWithLimit;
  int32_t SkippedWithOverflow;
};
