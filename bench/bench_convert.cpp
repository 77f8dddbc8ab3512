// Sample-rate conversion of one second of audio (25 blocks of 40 ms) at each
// quality and device rate, capture (device rate to 8000 Hz) and playback
// (back), each next to the same work done by calling the quality's library
// (libsamplerate or libresample) directly: the summary after the run gives
// the converter's time as a ratio of the library's. The test signal is made
// once, before the measured loops.
#include <benchmark/benchmark.h>
#include <libresample.h>
#include <samplerate.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/tzq_kyv_paudio_convert.h"
#include "bench/kyv_bench_ratio.h"

namespace {

constexpr int kBlocks = 25;
constexpr int kBlock8K = 320;

std::vector<int16_t> Tone(int aCount, int aRate) {
  std::vector<int16_t> v(aCount);
  for (int i = 0; i < aCount; ++i) v[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * i / aRate));
  return v;
}

int DeviceBlock(int aRate) { return kBlock8K * aRate / 8000; }

void Label(benchmark::State& st, int aRate, TKyvAudioConvertQuality aQ) {
  const TKyvConvertRow row = KyvConvertQualityRow(aQ);
  st.SetLabel(std::to_string(aRate) + " Hz quality " + std::to_string(int(aQ)) +
              (row.algorithm == resa_RESAMPLE ? " libresample" : " libsamplerate"));
}

void BM_Capture(benchmark::State& st) {
  const auto q = TKyvAudioConvertQuality(st.range(0));
  const int rate = int(st.range(1));
  const int devBlock = DeviceBlock(rate);
  TKyvAudioConverter c;
  c.Open(q, rate, true);
  const auto in = Tone(devBlock, rate);
  std::vector<int16_t> out(kBlock8K);
  for (auto _ : st)
    for (int b = 0; b < kBlocks; ++b) benchmark::DoNotOptimize(c.Capture(in.data(), devBlock, out.data(), kBlock8K));
  Label(st, rate, q);
}

void BM_Play(benchmark::State& st) {
  const auto q = TKyvAudioConvertQuality(st.range(0));
  const int rate = int(st.range(1));
  const int devBlock = DeviceBlock(rate);
  TKyvAudioConverter c;
  c.Open(q, rate, false);
  const auto in = Tone(kBlock8K, 8000);
  std::vector<int16_t> out(devBlock);
  for (auto _ : st)
    for (int b = 0; b < kBlocks; ++b) benchmark::DoNotOptimize(c.Play(in.data(), kBlock8K, out.data(), devBlock));
  Label(st, rate, q);
}

// One direction of one quality row with the row's library alone: samples to
// float, the library's conversion, float back to samples.
class RawConverter {
 public:
  RawConverter(TKyvAudioConvertQuality aQ, double aRatio) : f_Row(KyvConvertQualityRow(aQ)), f_Ratio(aRatio) {
    if (f_Row.algorithm == resa_RESAMPLE) {
      f_Resample = resample_open(f_Row.parameter, aRatio, aRatio);
    } else {
      int err = 0;
      f_Src = src_new(f_Row.parameter, 1, &err);
    }
  }
  ~RawConverter() {
    if (f_Resample) resample_close(f_Resample);
    if (f_Src) src_delete(f_Src);
  }
  void Run(const int16_t* aIn, int aInCount, int16_t* aOut, int aOutCount) {
    f_In.resize(size_t(aInCount));
    f_Out.resize(size_t(aOutCount));
    if (f_Resample) {
      for (int i = 0; i < aInCount; ++i) f_In[size_t(i)] = aIn[i];
      int used = 0;
      const int n = resample_process(f_Resample, f_Ratio, f_In.data(), aInCount, 0, &used, f_Out.data(), aOutCount);
      for (int i = 0; i < n; ++i)
        aOut[i] = int16_t(std::clamp(f_Out[size_t(i)], -32768.0f, 32767.0f));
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

void BM_CaptureRaw(benchmark::State& st) {
  const auto q = TKyvAudioConvertQuality(st.range(0));
  const int rate = int(st.range(1));
  const int devBlock = DeviceBlock(rate);
  RawConverter c(q, 8000.0 / rate);
  const auto in = Tone(devBlock, rate);
  std::vector<int16_t> out(kBlock8K);
  for (auto _ : st) {
    for (int b = 0; b < kBlocks; ++b) {
      c.Run(in.data(), devBlock, out.data(), kBlock8K);
      benchmark::DoNotOptimize(out.data());
    }
  }
  Label(st, rate, q);
}

void BM_PlayRaw(benchmark::State& st) {
  const auto q = TKyvAudioConvertQuality(st.range(0));
  const int rate = int(st.range(1));
  const int devBlock = DeviceBlock(rate);
  RawConverter c(q, rate / 8000.0);
  const auto in = Tone(kBlock8K, 8000);
  std::vector<int16_t> out(devBlock);
  for (auto _ : st) {
    for (int b = 0; b < kBlocks; ++b) {
      c.Run(in.data(), kBlock8K, out.data(), devBlock);
      benchmark::DoNotOptimize(out.data());
    }
  }
  Label(st, rate, q);
}

}  // namespace

int main(int argc, char** argv) {
  // Each project row runs right before its raw row.
  for (int rate : {48000, 44100})
    for (int q = acq_NO; q <= acq_GIGA; ++q) {
      benchmark::RegisterBenchmark("BM_Capture", BM_Capture)->Args({q, rate})->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_CaptureRaw", BM_CaptureRaw)->Args({q, rate})->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_Play", BM_Play)->Args({q, rate})->Unit(benchmark::kMicrosecond);
      benchmark::RegisterBenchmark("BM_PlayRaw", BM_PlayRaw)->Args({q, rate})->Unit(benchmark::kMicrosecond);
    }
  KyvRatioReporter r({{"BM_Capture", "BM_CaptureRaw"}, {"BM_Play", "BM_PlayRaw"}});
  return KyvBenchMain(argc, argv, r);
}
