// One direction of one conversion quality row done with the row's library
// alone (libsamplerate or libresample), as the project's converter calls it:
// samples to float, the library's conversion, float back to samples. The raw
// rows of the conversion and audio-engine benchmarks.
#pragma once

#include <libresample.h>
#include <samplerate.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "audio/tzq_kyv_paudio_convert.h"

class KyvRawConverter {
 public:
  KyvRawConverter(TKyvAudioConvertQuality aQ, double aRatio)
      : f_Row(KyvConvertQualityRow(aQ)), f_Ratio(aRatio) {
    if (f_Row.algorithm == resa_RESAMPLE) {
      f_Resample = resample_open(f_Row.parameter, aRatio, aRatio);
    } else {
      int err = 0;
      f_Src = src_new(f_Row.parameter, 1, &err);
    }
  }
  ~KyvRawConverter() {
    if (f_Resample) resample_close(f_Resample);
    if (f_Src) src_delete(f_Src);
  }
  KyvRawConverter(const KyvRawConverter&) = delete;
  KyvRawConverter& operator=(const KyvRawConverter&) = delete;

  void Run(const int16_t* aIn, int aInCount, int16_t* aOut, int aOutCount) {
    f_In.resize(size_t(aInCount));
    f_Out.resize(size_t(aOutCount));
    if (f_Resample) {
      for (int i = 0; i < aInCount; ++i) f_In[size_t(i)] = aIn[i];
      int used = 0;
      const int n = resample_process(f_Resample, f_Ratio, f_In.data(), aInCount, 0, &used, f_Out.data(), aOutCount);
      for (int i = 0; i < n; ++i) aOut[i] = int16_t(std::clamp(f_Out[size_t(i)], -32768.0f, 32767.0f));
    } else {
      src_short_to_float_array(aIn, f_In.data(), aInCount);
      SRC_DATA d{};
      d.src_ratio = f_Ratio;
      d.data_in = f_In.data();
      d.input_frames = aInCount;
      d.data_out = f_Out.data();
      d.output_frames = aOutCount;
      src_process(f_Src, &d);
      src_float_to_short_array(f_Out.data(), aOut, int(d.output_frames_gen));
    }
  }

 private:
  TKyvConvertRow f_Row;
  double f_Ratio;
  void* f_Resample = nullptr;
  SRC_STATE* f_Src = nullptr;
  std::vector<float> f_In, f_Out;
};
