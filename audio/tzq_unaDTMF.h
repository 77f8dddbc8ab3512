// DTMF key detection over 8000 Hz 16-bit mono audio: eight Goertzel filters
// over frames of 200 samples taken every 100 samples, a score per frame and a
// small state machine that waits for the tone's level to peak, confirms the
// key over consecutive frames and then waits for the tone to end.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

using tDtmfd_md4 = double[4];
// Key character and its quality.
using tDTMFCodeDetectedEvent = std::function<void(char aCode, float aQuality)>;
using tDTMFDebug = std::function<void(const std::u16string& aText)>;

class unaDspDTMFDecoder {
 public:
  unaDspDTMFDecoder();

  // Raises "Invalid arguments" for a rate below 1, fewer than 8 bits or no
  // channel. The filters are always tuned for 8000 Hz; Write refuses other
  // formats.
  void setFormat(int aSamplingRate, int aBitsPerSample, int aNumChannels);
  void ResetDTMF();
  // Reports every recognised key once through onDTMFCodeDetected.
  void Write(const std::int16_t* aData, int aSamples);

  int Factor() const { return f_factor; }
  void SetFactor(int aValue) { f_factor = aValue; }
  int SilenceThreshold() const { return f_dtmfd_LVS; }
  void SetSilenceThreshold(int aValue) { f_dtmfd_LVS = aValue; }
  int QualityThreshold() const { return f_quality_i; }
  void SetQualityThreshold(int aValue);
  void SetOnDTMFCodeDetected(tDTMFCodeDetectedEvent aEvent) { f_onCode = std::move(aEvent); }
  void SetOnDebug(tDTMFDebug aEvent) { f_onDebug = std::move(aEvent); }

 private:
  // Measures of one frame.
  struct Frame {
    double T = 0.0;   // total tone level
    double L = 0.0, H = 0.0;
    double E = 0.0;   // signal energy measure
    double magL[4] = {0, 0, 0, 0};
    double magH[4] = {0, 0, 0, 0};
  };
  // The candidate frame: its level, quality and strongest tones (1..4).
  struct Candidate {
    double level = 0.0;
    float quality = 0.0f;
    int iL = 1, iH = 1;
    int KeyIndex() const { return (iH - 1) * 4 + (iL - 1); }
  };

  void _processDTMFBuf();
  void Run_G(const std::int16_t* aFrame, Frame& aOut) const;
  void Decod_DTMF(const Frame& aFrame);
  void Save(const Frame& aFrame);
  void EndTone();
  void ResetState();
  void Report();

  std::int32_t f_samplingRate = 0, f_bitNum = 0, f_numChannels = 0;
  std::int32_t f_NMX = 0;
  std::int32_t f_BMX = 0;
  std::int16_t f_MX[1000];
  std::int32_t f_NG = 200;
  tDtmfd_md4 f_KGL = {0, 0, 0, 0};
  tDtmfd_md4 f_KGH = {0, 0, 0, 0};
  std::int32_t f_factor = 1;
  std::int32_t f_factor_cnt = 1;
  std::int32_t f_dtmfd_LVS = 500;
  std::int32_t f_quality_i = 25;
  float f_quality_f = 2.5f;
  std::int32_t f_state = 0;
  std::int32_t f_last_dtmf = -1;
  tDTMFCodeDetectedEvent f_onCode;
  tDTMFDebug f_onDebug;
  Candidate f_cand;
};
