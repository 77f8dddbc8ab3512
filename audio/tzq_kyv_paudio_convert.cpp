/*
 * Converts 16-bit mono audio between a device's sample rate and 8000 Hz, using either libresample
 * or libsamplerate as a quality row picks. Open chooses the library and ratio, and Close releases
 * it. Capture goes from device rate to 8000 Hz, while Play and Silence load 8000 Hz floats into
 * f_SR_8K and share ToDeviceRate. The two float arrays are scratch space whose roles swap with
 * direction: f_SR_48K holds device-rate samples whatever that rate is. Each conversion
 * right-aligns what the converter produced and puts zeros before it.
 */
#include "audio/tzq_kyv_paudio_convert.h"

#include <algorithm>
#include <cstring>

#include "audio/tzq_libresample.h"
#include "audio/tzq_libsamplerate.h"
#include "foundation/tzq_sysutils.h"
#include "platform/freebsd/audio-accessors/tzq_resample.h"

namespace {

// Gives libsamplerate's SRC_DATA view over the raw bytes that TSecretRabbitCodeData keeps;
// tzq_src_set_data and tzq_src_get_data fill and read the same struct.
SRC_DATA* AsSrcData(TSecretRabbitCodeData& aData) {
  return reinterpret_cast<SRC_DATA*>(aData.u.bytes);
}

// Keeps every count within the fixed float arrays: up to 1600 samples at 8000 Hz and 9600 at the
// device rate, so 200 ms at 48000 Hz fits exactly. A negative or larger count throws before
// anything is copied.
void CheckSizes(int32_t a8K, int32_t aDevice) {
  if (a8K < 0 || a8K > TKyvAudioConverter::cMaxSamples8K || aDevice < 0 ||
      aDevice > TKyvAudioConverter::cMaxSamples48K)
    throw Exception("converter buffer size out of range");
}

// A count of zero or below writes nothing, so a converter that filled the whole output leaves no
// zeroed gap.
void Zero(int16_t* aOut, int32_t aCount) {
  if (aCount > 0) std::memset(aOut, 0, sizeof(int16_t) * static_cast<size_t>(aCount));
}

}  // namespace

// Any value outside the six cases falls back to zero-order hold, the same as acq_NO.
TKyvConvertRow KyvConvertQualityRow(TKyvAudioConvertQuality aQuality) {
  switch (aQuality) {
    case acq_NO: return {resa_SAMPLERATE, SRC_ZERO_ORDER_HOLD};
    case acq_LOW: return {resa_SAMPLERATE, SRC_LINEAR};
    case acq_MEDIUM: return {resa_RESAMPLE, 0};
    case acq_HIGH: return {resa_SAMPLERATE, SRC_SINC_FASTEST};
    case acq_SUPER: return {resa_RESAMPLE, 1};
    case acq_GIGA: return {resa_SAMPLERATE, SRC_SINC_MEDIUM_QUALITY};
  }
  return {resa_SAMPLERATE, SRC_ZERO_ORDER_HOLD};
}

TKyvAudioConverter::TKyvAudioConverter() {
  std::memset(f_SR_8K, 0, sizeof f_SR_8K);
  std::memset(f_SR_48K, 0, sizeof f_SR_48K);
  std::memset(&f_SR_Data, 0, sizeof f_SR_Data);
}

TKyvAudioConverter::~TKyvAudioConverter() { Close(); }

void TKyvAudioConverter::Open(TKyvAudioConvertQuality aQuality, int32_t aDeviceRate,
                              bool aCapture) {
  // Closing first sets f_SR_A to resa_NONE, so the early return at 8000 Hz or a throw below leaves
  // the conversions answering "no converter open".
  Close();
  if (aDeviceRate == 8000) return;
  if (aDeviceRate <= 0) throw Exception("invalid device sample rate");
  const TKyvConvertRow row = KyvConvertQualityRow(aQuality);
  // Example: a 48000 Hz device gives 8000/48000 = 1/6 for capture and 48000/8000 = 6 for playback.
  const double ratio = aCapture ? 8000.0 / aDeviceRate : aDeviceRate / 8000.0;
  if (row.algorithm == resa_RESAMPLE) {
    void* handle = nullptr;
    const int code = tzq_resample_open(row.parameter, ratio, ratio, &handle);
    // The handle is owned before the code is checked, so the reset on failure closes whatever
    // handle was returned.
    f_RS_Handle.reset(handle);
    if (code != 0) {
      f_RS_Handle.reset();
      throw Exception(u"resample_open: " + ResampleErrorText(code));
    }
  } else {
    int error = 0;
    f_SR_State.reset(src_new(row.parameter, 1, &error));
    if (error != 0 || f_SR_State == nullptr) {
      f_SR_State.reset();
      throw Exception(u"SRC_new: " + SrcErrorText(error));
    }
  }
  // Reached only once a converter opened, so these describe the converter now in use.
  f_SR_Q = row.parameter;
  f_SR_K = ratio;
  f_SR_A = row.algorithm;
}

void TKyvAudioConverter::TResampleCloser::operator()(void* aHandle) const {
  tzq_resample_close(&aHandle);
}

void TKyvAudioConverter::Close() {
  f_RS_Handle.reset();
  f_SR_State.reset();
  f_SR_A = resa_NONE;
}

std::u16string TKyvAudioConverter::Capture(const int16_t* aIn, int32_t aInSamples,
                                           int16_t* aOut8K, int32_t aOutSamples8K) {
  CheckSizes(aOutSamples8K, aInSamples);
  // The libresample path turns device samples into floats in f_SR_48K and takes the 8000 Hz result
  // from f_SR_8K. A call that leaves any input unused throws.
  if (f_SR_A == resa_RESAMPLE) {
    SmallIntToFloat(aIn, f_SR_48K, aInSamples);
    int used = 0;
    int error = 0;
    const int n = tzq_resample_process(f_RS_Handle.get(), f_SR_K, f_SR_48K, aInSamples, 0, &used,
                                       f_SR_8K, aOutSamples8K, &error);
    if (error != 0) {
      Zero(aOut8K, aOutSamples8K);
      return u"CAPT: resample_process: " + ResampleErrorText(error);
    }
    if (n > aOutSamples8K) throw Exception("CAPT: resample_process: wrong output frames count");
    if (used != aInSamples) throw Exception("CAPT: resample_process: wrong input frames count");
    // The output is right-aligned. Asked for 160 samples and given 150, the first 10 are zero and
    // the 150 converted samples follow, so the newest audio ends the buffer.
    Zero(aOut8K, aOutSamples8K - n);
    FloatToSmallIntClip(f_SR_8K, aOut8K + (aOutSamples8K - n), n);
    return std::u16string();
  }
  if (f_SR_A == resa_SAMPLERATE) {
    src_short_to_float_array(aIn, f_SR_48K, aInSamples);
    tzq_src_set_data(&f_SR_Data, f_SR_K, f_SR_48K, f_SR_8K, aInSamples, aOutSamples8K, 0);
    const int code = src_process(f_SR_State.get(), AsSrcData(f_SR_Data));
    if (code != 0) {
      Zero(aOut8K, aOutSamples8K);
      return u"CAPT: SRC_process2: " + SrcErrorText(code);
    }
    // Only the generated frames are this buffer's audio: the rest of f_SR_8K
    // still holds an earlier buffer (a sinc converter's first call delivers
    // fewer frames than asked).
    int32_t used = 0;
    int32_t gen = 0;
    tzq_src_get_data(&f_SR_Data, &used, &gen);
    // Clamped so that any reported count outside 0..aOutSamples8K cannot index outside aOut8K.
    gen = std::clamp(gen, int32_t(0), aOutSamples8K);
    Zero(aOut8K, aOutSamples8K - gen);
    SrcFloatToShortArray(f_SR_8K, aOut8K + (aOutSamples8K - gen), gen);
    return std::u16string();
  }
  // Reached with no converter open, as after Open at 8000 Hz or a failed Open; the caller gets
  // silence and a text to report.
  Zero(aOut8K, aOutSamples8K);
  return u"CAPT: no converter open";
}

std::u16string TKyvAudioConverter::Play(const int16_t* aIn8K, int32_t aInSamples8K,
                                        int16_t* aOut, int32_t aOutSamples) {
  CheckSizes(aInSamples8K, aOutSamples);
  if (f_SR_A == resa_RESAMPLE) {
    SmallIntToFloat(aIn8K, f_SR_8K, aInSamples8K);
  } else if (f_SR_A == resa_SAMPLERATE) {
    src_short_to_float_array(aIn8K, f_SR_8K, aInSamples8K);
  }
  return ToDeviceRate(aInSamples8K, aOut, aOutSamples, u"PLAY: resample_process: ",
                      u"PLAY: SRC_process3: ", u"PLAY: resample_process: wrong output frames count");
}

std::u16string TKyvAudioConverter::Silence(int32_t aSamples8K, int16_t* aOut,
                                           int32_t aOutSamples) {
  CheckSizes(aSamples8K, aOutSamples);
  // Zeros fed through the converter advance its filter state just as real audio would.
  std::fill(f_SR_8K, f_SR_8K + aSamples8K, 0.0f);
  return ToDeviceRate(aSamples8K, aOut, aOutSamples, u"resample_process1: ", u"SRC_process1: ",
                      u"resample_process: wrong var frames count");
}

// f_SR_8K holds aSamples8K input values already.
std::u16string TKyvAudioConverter::ToDeviceRate(int32_t aSamples8K, int16_t* aOut,
                                                int32_t aOutSamples,
                                                const char16_t* aResampleError,
                                                const char16_t* aSrcError,
                                                const char16_t* aCountError) {
  // Uses the same right-aligned layout as Capture, reading f_SR_8K and writing device-rate floats
  // into f_SR_48K. Unlike Capture, this path does not check for unused input.
  if (f_SR_A == resa_RESAMPLE) {
    int used = 0;
    int error = 0;
    const int n = tzq_resample_process(f_RS_Handle.get(), f_SR_K, f_SR_8K, aSamples8K, 0, &used,
                                       f_SR_48K, aOutSamples, &error);
    if (error != 0) {
      Zero(aOut, aOutSamples);
      return aResampleError + ResampleErrorText(error);
    }
    if (n > aOutSamples) throw Exception(std::u16string(aCountError));
    Zero(aOut, aOutSamples - n);
    FloatToSmallIntClip(f_SR_48K, aOut + (aOutSamples - n), n);
    return std::u16string();
  }
  if (f_SR_A == resa_SAMPLERATE) {
    tzq_src_set_data(&f_SR_Data, f_SR_K, f_SR_8K, f_SR_48K, aSamples8K, aOutSamples, 0);
    const int code = src_process(f_SR_State.get(), AsSrcData(f_SR_Data));
    if (code != 0) {
      Zero(aOut, aOutSamples);
      return aSrcError + SrcErrorText(code);
    }
    int32_t used = 0;
    int32_t gen = 0;
    tzq_src_get_data(&f_SR_Data, &used, &gen);
    gen = std::clamp(gen, int32_t(0), aOutSamples);
    Zero(aOut, aOutSamples - gen);
    SrcFloatToShortArray(f_SR_48K, aOut + (aOutSamples - gen), gen);
    return std::u16string();
  }
  Zero(aOut, aOutSamples);
  return u"no converter open";
}
