// Sample-rate conversion between the device rate and the system's 8000 Hz.
// One converter per open stream; its filter state runs on from buffer to
// buffer (nothing is flushed between buffers).
#pragma once

#include <samplerate.h>

#include <cstdint>
#include <memory>
#include <string>

#include "audio/tzq_libsamplerate.h"

#include "common/tzq_kyv_paudio_rttypes.h"
#include "platform/freebsd/audio-accessors/tzq_src_accessors.h"

struct TKyvConvertRow {
  TKyvResampleAlgorithm algorithm;
  int32_t parameter;  // libsamplerate converter type, or libresample high quality (1) / low (0)
};

TKyvConvertRow KyvConvertQualityRow(TKyvAudioConvertQuality aQuality);

class TKyvAudioConverter {
 public:
  static constexpr int32_t cMaxSamples8K = 1600;   // 200 ms at 8000 Hz
  static constexpr int32_t cMaxSamples48K = 9600;  // 200 ms at 48000 Hz

  TKyvAudioConverter();
  ~TKyvAudioConverter();
  TKyvAudioConverter(const TKyvAudioConverter&) = delete;
  TKyvAudioConverter& operator=(const TKyvAudioConverter&) = delete;

  // Closes any open converter, then opens the one of aQuality for capture
  // (device rate to 8000 Hz) or playback (8000 Hz to device rate). At 8000 Hz
  // nothing is opened. Raises Exception "resample_open: ..." / "SRC_new: ...".
  void Open(TKyvAudioConvertQuality aQuality, int32_t aDeviceRate, bool aCapture);
  void Close();

  // The three conversions return an empty text on success. A converter error
  // leaves silence in the output and returns the text to report; a frame count
  // the converter should never give raises Exception. Whatever part of the
  // output the converter did not fill (its delay at the start) is zeros.
  std::u16string Capture(const int16_t* aIn, int32_t aInSamples, int16_t* aOut8K,
                         int32_t aOutSamples8K);
  std::u16string Play(const int16_t* aIn8K, int32_t aInSamples8K, int16_t* aOut,
                      int32_t aOutSamples);
  // Silence at the device rate, passed through the converter so that its
  // state stays continuous.
  std::u16string Silence(int32_t aSamples8K, int16_t* aOut, int32_t aOutSamples);

  TKyvResampleAlgorithm Algorithm() const { return f_SR_A; }
  int32_t Parameter() const { return f_SR_Q; }
  double Ratio() const { return f_SR_K; }

 private:
  std::u16string ToDeviceRate(int32_t aSamples8K, int16_t* aOut, int32_t aOutSamples,
                              const char16_t* aResampleError, const char16_t* aSrcError,
                              const char16_t* aCountError);

  float f_SR_8K[cMaxSamples8K];
  float f_SR_48K[cMaxSamples48K];
  struct TResampleCloser {
    void operator()(void* aHandle) const;
  };

  TSrcState f_SR_State;
  TSecretRabbitCodeData f_SR_Data;
  std::unique_ptr<void, TResampleCloser> f_RS_Handle;
  double f_SR_K = 0.0;
  int32_t f_SR_Q = 0;
  TKyvResampleAlgorithm f_SR_A = resa_NONE;
};
