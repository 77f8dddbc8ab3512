// Sample-rate conversion for one second of audio (25 blocks of 40 ms) at each
// quality, capture (device rate to 8000 Hz) and playback (back), next to the
// same work done by calling libsamplerate directly.
#include <benchmark/benchmark.h>
#include <samplerate.h>

#include <cmath>
#include <vector>

#include "audio/tzq_kyv_paudio_convert.h"

namespace {

constexpr int kBlocks = 25;
constexpr int kBlock8K = 320;

std::vector<int16_t> Tone(int aCount, int aRate) {
  std::vector<int16_t> v(aCount);
  for (int i = 0; i < aCount; ++i) v[i] = int16_t(8000 * std::sin(2 * M_PI * 1000.0 * i / aRate));
  return v;
}

void BM_Capture(benchmark::State& st) {
  const auto q = TKyvAudioConvertQuality(st.range(0));
  const int rate = int(st.range(1));
  const int devBlock = kBlock8K * rate / 8000;
  TKyvAudioConverter c;
  c.Open(q, rate, true);
  const auto in = Tone(devBlock, rate);
  std::vector<int16_t> out(kBlock8K);
  for (auto _ : st)
    for (int b = 0; b < kBlocks; ++b) benchmark::DoNotOptimize(c.Capture(in.data(), devBlock, out.data(), kBlock8K));
  st.SetLabel(std::to_string(rate) + " Hz quality " + std::to_string(int(q)));
}

void BM_Play(benchmark::State& st) {
  const auto q = TKyvAudioConvertQuality(st.range(0));
  const int rate = int(st.range(1));
  const int devBlock = kBlock8K * rate / 8000;
  TKyvAudioConverter c;
  c.Open(q, rate, false);
  const auto in = Tone(kBlock8K, 8000);
  std::vector<int16_t> out(devBlock);
  for (auto _ : st)
    for (int b = 0; b < kBlocks; ++b) benchmark::DoNotOptimize(c.Play(in.data(), kBlock8K, out.data(), devBlock));
  st.SetLabel(std::to_string(rate) + " Hz quality " + std::to_string(int(q)));
}

// The capture path of one quality row done with libsamplerate alone.
void BM_CaptureLibsamplerateDirect(benchmark::State& st) {
  const auto row = KyvConvertQualityRow(TKyvAudioConvertQuality(st.range(0)));
  const int rate = int(st.range(1));
  if (row.algorithm != resa_SAMPLERATE) {
    st.SkipWithError("not a libsamplerate row");
    return;
  }
  const int devBlock = kBlock8K * rate / 8000;
  int err = 0;
  SRC_STATE* s = src_new(row.parameter, 1, &err);
  const auto in = Tone(devBlock, rate);
  std::vector<float> fin(devBlock), fout(kBlock8K);
  std::vector<int16_t> out(kBlock8K);
  SRC_DATA d{};
  d.src_ratio = 8000.0 / rate;
  for (auto _ : st) {
    for (int b = 0; b < kBlocks; ++b) {
      src_short_to_float_array(in.data(), fin.data(), devBlock);
      d.data_in = fin.data();
      d.input_frames = devBlock;
      d.data_out = fout.data();
      d.output_frames = kBlock8K;
      src_process(s, &d);
      src_float_to_short_array(fout.data(), out.data(), kBlock8K);
      benchmark::DoNotOptimize(out.data());
    }
  }
  src_delete(s);
}

void Qualities(benchmark::internal::Benchmark* b) {
  for (int rate : {48000, 44100})
    for (int q = acq_LOW; q <= acq_GIGA; ++q) b->Args({q, rate});
}

}  // namespace

BENCHMARK(BM_Capture)->Apply(Qualities)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Play)->Apply(Qualities)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CaptureLibsamplerateDirect)->Apply(Qualities)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
