// One second of 8000 Hz audio through each stage. The GSM codec has its own
// benchmark beside raw libgsm (bench_gsm_wire).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "audio/tzq_kyv_agc.h"
#include "audio/tzq_kyv_hpf.h"
#include "audio/tzq_kyv_meter.h"
#include "audio/tzq_unaDTMF.h"

namespace {

// The integer term i*7919 % 2001 - 1000 stays within -1000..1000, so the peak is at most 10000 and
// never overflows int16; the samples are the same every run.
std::vector<std::int16_t> Speechish() {
  std::vector<std::int16_t> s(8000);
  for (int i = 0; i < 8000; ++i) {
    const double t = i / 8000.0;
    s[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 3000 * std::sin(2 * M_PI * 1234 * t) +
                                     (i * 7919 % 2001) - 1000);
  }
  return s;
}

void BM_HPF_1s(benchmark::State& st) {
  const auto src = Speechish();
  THPFData d;
  HPFInit(d, static_cast<int>(st.range(0)));
  std::vector<std::int16_t> buf;
  for (auto _ : st) {
    // The refill from src is timed too, so that each pass filters the same input rather than
    // already filtered audio.
    buf = src;
    // 25 blocks of 320 samples (40 ms) cover the 8000 samples exactly.
    for (int i = 0; i < 8000; i += 320) HPFFilter(d, buf.data() + i, 320);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_HPF_1s)->Arg(2)->Arg(5)->Arg(10);

void BM_AGC_1s(benchmark::State& st) {
  const auto src = Speechish();
  // Only the third field follows the argument, 0 or 7.
  TKyvAGCParams p{95, 30.0f, static_cast<std::int32_t>(st.range(0)), 50, 72.0f};
  TKyvAGCState s;
  AGCInit(s, p);
  std::vector<std::int16_t> buf;
  for (auto _ : st) {
    buf = src;
    for (int i = 0; i < 8000; i += 320) {
      TKyvAGCData d{buf.data() + i, 320};
      AGCProcess(d, s);
    }
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_AGC_1s)->Arg(0)->Arg(7);

void BM_Meter_1s(benchmark::State& st) {
  const auto src = Speechish();
  const int mode = static_cast<int>(st.range(0));
  for (auto _ : st) {
    int sum = 0;
    for (int i = 0; i < 8000; i += 320) sum += SoundMeterLevel(mode, src.data() + i, 320);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_Meter_1s)->Arg(0)->Arg(1);

void BM_DTMF_1s(benchmark::State& st) {
  const auto src = Speechish();
  // The decoder and keys persist across iterations; counting detections gives the callback an
  // effect.
  unaDspDTMFDecoder d;
  int keys = 0;
  d.SetOnDTMFCodeDetected([&keys](char, float) { ++keys; });
  for (auto _ : st) {
    // Reads src directly: no copy is needed.
    for (int i = 0; i < 8000; i += 320) d.Write(src.data() + i, 320);
  }
  benchmark::DoNotOptimize(keys);
}
BENCHMARK(BM_DTMF_1s);


}  // namespace

BENCHMARK_MAIN();
