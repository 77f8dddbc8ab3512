// Sample-rate conversion of one second of audio (25 blocks of 40 ms) at each
// quality and device rate, capture (device rate to 8000 Hz) and playback
// (back), each next to the same work done by calling the quality's library
// (libsamplerate or libresample) directly: the summary after the run gives
// the converter's time as a ratio of the library's. The test signal is made
// once, before the measured loops.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio/tzq_kyv_paudio_convert.h"
#include "bench/kyv_bench_ratio.h"
#include "bench/kyv_bench_raw_convert.h"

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

void BM_CaptureRaw(benchmark::State& st) {
  const auto q = TKyvAudioConvertQuality(st.range(0));
  const int rate = int(st.range(1));
  const int devBlock = DeviceBlock(rate);
  KyvRawConverter c(q, 8000.0 / rate);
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
  KyvRawConverter c(q, rate / 8000.0);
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
