// One 40 ms block through TGSM49Processor and through the same two libgsm
// calls made directly, in one run; the summary after the run gives the
// processor's time as a ratio of libgsm's. The blocks cycle through one second of a speech-like
// signal so that the codec does realistic work.
#include <benchmark/benchmark.h>
#include <gsm.h>

#include <cmath>
#include <vector>

#include "audio/tzq_gsmprocessor.h"
#include "bench/kyv_bench_ratio.h"

namespace {

constexpr int kBlocks = 25;

std::vector<TKyvPCMBlock> Signal() {
  std::vector<TKyvPCMBlock> blocks(kBlocks);
  for (int i = 0; i < kBlocks * KyvPCMBlockSamples; ++i) {
    const double t = i / 8000.0;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    blocks[i / KyvPCMBlockSamples][i % KyvPCMBlockSamples] = static_cast<std::int16_t>(
        env * (7000 * std::sin(2 * M_PI * 310 * t) + 2500 * std::sin(2 * M_PI * 1870 * t)) +
        (i * 7919 % 1201) - 600);
  }
  return blocks;
}

std::vector<TKyvGSMBlock> Encoded(const std::vector<TKyvPCMBlock>& aPcm) {
  TGSM49Processor enc;
  std::vector<TKyvGSMBlock> out(aPcm.size());
  for (size_t i = 0; i < aPcm.size(); ++i) {
    TKyvPCMBlock b = aPcm[i];
    enc.EncodeBlock49(b, out[i]);
  }
  return out;
}

gsm RawContext() {
  gsm h = gsm_create();
  int one = 1;
  gsm_option(h, GSM_OPT_WAV49, &one);
  gsm_option(h, GSM_OPT_FRAME_CHAIN, &one);
  return h;
}

void BM_Encode_Processor(benchmark::State& st) {
  const auto pcm = Signal();
  TGSM49Processor p;
  TKyvGSMBlock out;
  size_t i = 0;
  for (auto _ : st) {
    TKyvPCMBlock in = pcm[i];
    p.EncodeBlock49(in, out);
    benchmark::DoNotOptimize(out.data());
    i = i + 1 == pcm.size() ? 0 : i + 1;
  }
}

void BM_Encode_RawLibgsm(benchmark::State& st) {
  const auto pcm = Signal();
  gsm h = RawContext();
  TKyvGSMBlock out;
  size_t i = 0;
  for (auto _ : st) {
    TKyvPCMBlock in = pcm[i];
    gsm_encode(h, in.data(), out.data());
    gsm_encode(h, in.data() + 160, out.data() + 32);
    benchmark::DoNotOptimize(out.data());
    i = i + 1 == pcm.size() ? 0 : i + 1;
  }
  gsm_destroy(h);
}

void BM_Decode_Processor(benchmark::State& st) {
  const auto gsmBlocks = Encoded(Signal());
  TGSM49Processor p;
  TKyvPCMBlock out;
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(p.DecodeBlock49(gsmBlocks[i], out));
    benchmark::DoNotOptimize(out.data());
    i = i + 1 == gsmBlocks.size() ? 0 : i + 1;
  }
}

void BM_Decode_RawLibgsm(benchmark::State& st) {
  auto gsmBlocks = Encoded(Signal());
  gsm h = RawContext();
  TKyvPCMBlock out;
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(gsm_decode(h, gsmBlocks[i].data(), out.data()));
    benchmark::DoNotOptimize(gsm_decode(h, gsmBlocks[i].data() + 33, out.data() + 160));
    i = i + 1 == gsmBlocks.size() ? 0 : i + 1;
  }
  gsm_destroy(h);
}

// Interleaved registration: each pair runs back to back.
BENCHMARK(BM_Encode_Processor);
BENCHMARK(BM_Encode_RawLibgsm);
BENCHMARK(BM_Decode_Processor);
BENCHMARK(BM_Decode_RawLibgsm);

}  // namespace

int main(int argc, char** argv) {
  KyvRatioReporter r({{"BM_Encode_Processor", "BM_Encode_RawLibgsm"}, {"BM_Decode_Processor", "BM_Decode_RawLibgsm"}});
  return KyvBenchMain(argc, argv, r);
}
