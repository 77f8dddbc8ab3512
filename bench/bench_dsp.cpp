// One second of 8000 Hz audio through each stage, and one 40 ms GSM block
// through the processor and through libgsm directly.
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <cmath>
#include <vector>

#include "audio/tzq_gsmprocessor.h"
#include "audio/tzq_kyv_agc.h"
#include "audio/tzq_kyv_hpf.h"
#include "audio/tzq_kyv_meter.h"
#include "audio/tzq_unaDTMF.h"

namespace {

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
    buf = src;
    for (int i = 0; i < 8000; i += 320) HPFFilter(d, buf.data() + i, 320);
    benchmark::DoNotOptimize(buf.data());
  }
}
BENCHMARK(BM_HPF_1s)->Arg(2)->Arg(5)->Arg(10);

void BM_AGC_1s(benchmark::State& st) {
  const auto src = Speechish();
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
  unaDspDTMFDecoder d;
  int keys = 0;
  d.SetOnDTMFCodeDetected([&keys](char, float) { ++keys; });
  for (auto _ : st) {
    for (int i = 0; i < 8000; i += 320) d.Write(src.data() + i, 320);
  }
  benchmark::DoNotOptimize(keys);
}
BENCHMARK(BM_DTMF_1s);

TKyvPCMBlock Block() {
  const auto s = Speechish();
  TKyvPCMBlock b;
  std::copy(s.begin(), s.begin() + 320, b.begin());
  return b;
}

void BM_GSM_Encode_Processor(benchmark::State& st) {
  const TKyvPCMBlock src = Block();
  TGSM49Processor p;
  TKyvGSMBlock out;
  for (auto _ : st) {
    TKyvPCMBlock in = src;
    p.EncodeBlock49(in, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GSM_Encode_Processor);

gsm RawContext() {
  gsm h = gsm_create();
  int one = 1;
  gsm_option(h, GSM_OPT_WAV49, &one);
  gsm_option(h, GSM_OPT_FRAME_CHAIN, &one);
  return h;
}

void BM_GSM_Encode_RawLibgsm(benchmark::State& st) {
  const TKyvPCMBlock src = Block();
  gsm h = RawContext();
  TKyvGSMBlock out;
  for (auto _ : st) {
    TKyvPCMBlock in = src;
    gsm_encode(h, in.data(), out.data());
    gsm_encode(h, in.data() + 160, out.data() + 32);
    benchmark::DoNotOptimize(out.data());
  }
  gsm_destroy(h);
}
BENCHMARK(BM_GSM_Encode_RawLibgsm);

void BM_GSM_Decode_Processor(benchmark::State& st) {
  TKyvPCMBlock src = Block();
  TKyvGSMBlock g;
  TGSM49Processor enc, p;
  enc.EncodeBlock49(src, g);
  TKyvPCMBlock out;
  for (auto _ : st) {
    benchmark::DoNotOptimize(p.DecodeBlock49(g, out));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_GSM_Decode_Processor);

void BM_GSM_Decode_RawLibgsm(benchmark::State& st) {
  TKyvPCMBlock src = Block();
  TKyvGSMBlock g;
  TGSM49Processor enc;
  enc.EncodeBlock49(src, g);
  gsm h = RawContext();
  TKyvPCMBlock out;
  for (auto _ : st) {
    benchmark::DoNotOptimize(gsm_decode(h, g.data(), out.data()));
    benchmark::DoNotOptimize(gsm_decode(h, g.data() + 33, out.data() + 160));
  }
  gsm_destroy(h);
}
BENCHMARK(BM_GSM_Decode_RawLibgsm);

}  // namespace

BENCHMARK_MAIN();
