// CPU time of the engine thread per second of audio: the capture pass
// (conversion to 8000 Hz, meter, DTMF, pool blocks into the ring) and the
// playback pass (blocks from the ring, conversion to the device rate), over
// a fake stream that runs ten times faster than real time. The fake's sleep
// is not CPU time, so the figure is the engine's own work. Beside each pass,
// a raw row does the same conversion (libsamplerate at the same quality),
// meter and DTMF work directly on one thread; the summary after the run
// gives each pass as a ratio of its raw row. The test signal is made once,
// before anything is measured.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_meter.h"
#include "audio/tzq_kyv_paudio.h"
#include "audio/tzq_kyv_paudio_convert.h"
#include "audio/tzq_unaDTMF.h"
#include "bench/kyv_bench_ratio.h"
#include "bench/kyv_bench_raw_convert.h"
#include "tests/audio/kyv_fake_audio_io.h"

namespace {

int64_t ThreadCpuNs() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Notes the engine thread's CPU clock and the frames done at each call.
class MeteredIO : public TKyvFakeAudioIO {
 public:
  PaError ReadStream(PaStream* s, void* b, unsigned long n) override {
    Note(n);
    return TKyvFakeAudioIO::ReadStream(s, b, n);
  }
  PaError WriteStream(PaStream* s, const void* b, unsigned long n) override {
    Note(n);
    return TKyvFakeAudioIO::WriteStream(s, b, n);
  }
  std::atomic<int64_t> CpuNs{0};
  std::atomic<uint64_t> Frames{0};

 private:
  void Note(unsigned long n) {
    CpuNs.store(ThreadCpuNs());
    Frames.fetch_add(n);
  }
};

// One second of the capture signal at aRate; both tones fit it a whole
// number of times, so it repeats without a seam.
std::shared_ptr<const std::vector<int16_t>> CaptureSignal(int32_t aRate) {
  auto v = std::make_shared<std::vector<int16_t>>(static_cast<size_t>(aRate));
  for (int32_t n = 0; n < aRate; ++n) {
    const double t = static_cast<double>(n) / aRate;
    (*v)[static_cast<size_t>(n)] =
        static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * 1234 * t));
  }
  return v;
}

// The playback signal: 25 blocks of 40 ms at 8000 Hz.
std::vector<int16_t> PlaySignal() {
  std::vector<int16_t> v(25 * 320);
  for (size_t k = 0; k < v.size(); ++k) v[k] = static_cast<int16_t>(5000 * std::sin(static_cast<double>(k % 320) * 0.3));
  return v;
}

// The engine's settings below: 2 blocks (80 ms) per pass, quality HIGH.
constexpr int32_t kPassSamples8K = 2 * 320;
constexpr TKyvAudioConvertQuality kQuality = acq_HIGH;

TKyvAudioParams Params(int32_t aRate) {
  TKyvAudioParams p;
  p.ThreadPriority = 0;
  p.CaptDeviceName = p.PlayDeviceName = u"ALSA:fake";
  p.CaptSampleRate = p.PlaySampleRate = aRate;
  p.CaptQuality = p.PlayQuality = kQuality;
  p.CaptFactor = p.PlayFactor = 2;
  p.CaptDTMFEnabled = true;
  p.CaptDTMFSilenceThreshold = 800;
  p.CaptDTMFQualityThreshold = 25;
  p.CaptDTMFFactor = 1;
  p.PlayBufferLimitTime = -1;
  p.OutDelayConst = 1;
  p.OutDelayLatency = true;
  return p;
}

void Measure(benchmark::State& st, MeteredIO& io, int32_t aRate, const std::function<void()>& aFeed) {
  for (auto _ : st) {
    const uint64_t f0 = io.Frames.load();
    const int64_t c0 = io.CpuNs.load();
    while (io.Frames.load() < f0 + static_cast<uint64_t>(aRate)) {
      aFeed();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    st.SetIterationTime(static_cast<double>(io.CpuNs.load() - c0) / 1e9);
  }
  st.counters["audio_s_per_iter"] = 1;
}

void BM_CapturePass(benchmark::State& st) {
  const int32_t rate = static_cast<int32_t>(st.range(0));
  auto io = std::make_shared<MeteredIO>();
  io->Speed = 10;
  auto signal = CaptureSignal(rate);
  io->Source = [signal](uint64_t n) { return (*signal)[n % signal->size()]; };
  TTzqPoolBuffers pool(640, 400);
  TKyvAudioParams p = Params(rate);
  TKyvAudioPA* e = TKyvAudioPA::Create(0, nullptr, &pool, &p, [](TKyvAudioPA& a) {
    auto& ev = a.EventsForBinding();
    ev.OnError = [](const std::u16string&) {};
    ev.OnAudioAlive = [] {};
    ev.OnPlayMax = [] {};
    ev.OnCaptMax = [] {};
    ev.OnDtmfTone = [] {};
  }, io);
  e->CaptStartBack();
  Measure(st, *io, rate, [] {});
  e->CaptStop();
  e->Destroy();
}

void BM_PlaybackPass(benchmark::State& st) {
  const int32_t rate = static_cast<int32_t>(st.range(0));
  auto io = std::make_shared<MeteredIO>();
  io->Speed = 10;
  io->WrittenCap = 0;
  TTzqPoolBuffers pool(640, 400);
  TKyvAudioParams p = Params(rate);
  TKyvAudioPA* e = TKyvAudioPA::Create(0, nullptr, &pool, &p, [](TKyvAudioPA& a) {
    auto& ev = a.EventsForBinding();
    ev.OnError = [](const std::u16string&) {};
    ev.OnAudioAlive = [] {};
    ev.OnPlayMax = [] {};
    ev.OnCaptMax = [] {};
  }, io);
  e->PlayStart(0, 0, false);
  const std::vector<int16_t> signal = PlaySignal();
  std::vector<void*> b(25);
  auto feed = [&] {
    if (e->CanGetBlocks() >= 25) return;
    const int32_t n = pool.GetBufferArrayFromPool(b.data(), 25);
    for (int32_t i = 0; i < n; ++i)
      std::memcpy(b[static_cast<size_t>(i)], signal.data() + 320 * i, 640);
    e->PlayPCMArray(b.data(), n);
  };
  feed();
  Measure(st, *io, rate, feed);
  e->PlayStop();
  e->Destroy();
}
// The capture pass's signal work for one second, done directly: the
// device's samples converted to 8000 Hz, the meter, the DTMF detector, the
// blocks copied out.
void BM_CapturePassRaw(benchmark::State& st) {
  const int32_t rate = static_cast<int32_t>(st.range(0));
  const auto signal = CaptureSignal(rate);
  const int32_t passDevice = kPassSamples8K * rate / 8000;
  KyvRawConverter src(kQuality, 8000.0 / rate);
  unaDspDTMFDecoder dtmf;
  dtmf.SetSilenceThreshold(800);
  dtmf.SetQualityThreshold(25);
  dtmf.SetFactor(1);
  int keys = 0;
  dtmf.SetOnDTMFCodeDetected([&keys](char, float) { ++keys; });
  std::vector<int16_t> buf8k(kPassSamples8K), out(kPassSamples8K);
  for (auto _ : st) {
    const int64_t c0 = ThreadCpuNs();
    int32_t level = 0;
    for (int32_t pos = 0; pos + passDevice <= rate; pos += passDevice) {
      const int16_t* in = signal->data() + pos;
      if (rate != 8000)
        src.Run(in, passDevice, buf8k.data(), kPassSamples8K);
      else
        std::memcpy(buf8k.data(), in, sizeof(int16_t) * kPassSamples8K);
      level += SoundMeterLevel(0, buf8k.data(), kPassSamples8K);
      for (int32_t i = 0; i < kPassSamples8K; i += 320) dtmf.Write(buf8k.data() + i, 320);
      std::memcpy(out.data(), buf8k.data(), sizeof(int16_t) * kPassSamples8K);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(level);
    st.SetIterationTime(static_cast<double>(ThreadCpuNs() - c0) / 1e9);
  }
  benchmark::DoNotOptimize(keys);
  st.counters["audio_s_per_iter"] = 1;
}

// The playback pass's signal work for one second, done directly: the
// blocks copied in, the meter, the conversion to the device rate.
void BM_PlaybackPassRaw(benchmark::State& st) {
  const int32_t rate = static_cast<int32_t>(st.range(0));
  const std::vector<int16_t> signal = PlaySignal();
  const int32_t passDevice = kPassSamples8K * rate / 8000;
  KyvRawConverter src(kQuality, rate / 8000.0);
  std::vector<int16_t> buf8k(kPassSamples8K), out(static_cast<size_t>(passDevice));
  for (auto _ : st) {
    const int64_t c0 = ThreadCpuNs();
    int32_t level = 0;
    for (size_t pos = 0; pos + kPassSamples8K <= signal.size(); pos += kPassSamples8K) {
      std::memcpy(buf8k.data(), signal.data() + pos, sizeof(int16_t) * kPassSamples8K);
      level += SoundMeterLevel(0, buf8k.data(), kPassSamples8K);
      if (rate != 8000) src.Run(buf8k.data(), kPassSamples8K, out.data(), passDevice);
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(level);
    st.SetIterationTime(static_cast<double>(ThreadCpuNs() - c0) / 1e9);
  }
  st.counters["audio_s_per_iter"] = 1;
}

}  // namespace

int main(int argc, char** argv) {
  // Each pass runs right before its raw row.
  for (int rate : {48000, 8000}) {
    benchmark::RegisterBenchmark("BM_CapturePass", BM_CapturePass)
        ->Arg(rate)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_CapturePassRaw", BM_CapturePassRaw)
        ->Arg(rate)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlaybackPass", BM_PlaybackPass)
        ->Arg(rate)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_PlaybackPassRaw", BM_PlaybackPassRaw)
        ->Arg(rate)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
  }
  KyvRatioReporter r({{"BM_CapturePass", "BM_CapturePassRaw"}, {"BM_PlaybackPass", "BM_PlaybackPassRaw"}});
  r.UseManualTime("BM_CapturePass");
  r.UseManualTime("BM_PlaybackPass");
  return KyvBenchMain(argc, argv, r);
}
