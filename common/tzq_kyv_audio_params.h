// The [Audio] settings as the configuration gives them. The audio engine
// takes this record through the configuration linker; the engine reads it and
// writes some settings back into it while other threads read it.
#pragma once

#include <cstdint>
#include <string>

#include "common/tzq_kyv_paudio_rttypes.h"
#include "foundation/tzq_atomic_field.h"


// AGC settings as configured. Enabled is tri-state: -1 unset, 0, 1. Enabled,
// Level and MaxGain are written back by the engine while the record is shared.
struct TKyvAGCParamsCfg {
  TTzqAtomicField<int32_t> Enabled{0};
  TTzqAtomicField<int32_t> Level{0};
  TTzqAtomicField<float> MaxGain{0.0f};
  int32_t Mode = 0;
  int32_t TimeConst = 0;
  float Threshhold = 0.0f;
};

struct TKyvAudioParams {
  int32_t ThreadPriority = 0;
  int32_t MeterMode = 0;
  std::u16string CaptDeviceName;
  int32_t CaptSampleRate = 0;
  TKyvAudioConvertQuality CaptQuality = acq_NO;
  int32_t CaptFactor = 0;
  int32_t CaptMaxTime = 0;
  int32_t aud_CaptPreCapturedTime = 0;
  bool CaptAfterApproval = false;
  TKyvAGCParamsCfg CaptAGC;
  TTzqAtomicField<bool> CaptHPFEnabled{false};  // written back by the engine
  int32_t CaptHPFOrder = 0;
  bool CaptDTMFEnabled = false;
  int32_t CaptDTMFSilenceThreshold = 0;
  int32_t CaptDTMFQualityThreshold = 0;
  int32_t CaptDTMFFactor = 0;
  std::u16string PlayDeviceName;
  int32_t PlaySampleRate = 0;
  TKyvAudioConvertQuality PlayQuality = acq_NO;
  int32_t PlayFactor = 0;
  TKyvAGCParamsCfg PlayAGC_c;
  bool PlayHPFEnabled = false;
  int32_t PlayHPFOrder = 0;
  int32_t OutDelayConst = 0;
  bool OutDelayLatency = false;
  int32_t PlayBufferLimitTime = 0;
  std::u16string aud_AudioDeadScript;
  int32_t aud_AudioDeadTimeout = 0;
  int32_t aud_AudioDeadInterval = 0;
  bool aud_GsmPassMode = false;
};
