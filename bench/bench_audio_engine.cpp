// CPU time of the engine thread per second of audio: the capture pass
// (conversion to 8000 Hz, meter, DTMF, pool blocks into the ring) and the
// playback pass (blocks from the ring, conversion to the device rate), over
// a fake stream that runs ten times faster than real time. The fake's sleep
// is not CPU time, so the figure is the engine's own work.
#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_paudio.h"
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

TKyvAudioParams Params(int32_t aRate) {
  TKyvAudioParams p;
  p.ThreadPriority = 0;
  p.CaptDeviceName = p.PlayDeviceName = u"ALSA:fake";
  p.CaptSampleRate = p.PlaySampleRate = aRate;
  p.CaptQuality = p.PlayQuality = acq_HIGH;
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
  io->Source = [rate](uint64_t n) {
    const double t = static_cast<double>(n) / rate;
    return static_cast<int16_t>(6000 * std::sin(2 * M_PI * 440 * t) + 2000 * std::sin(2 * M_PI * 1234 * t));
  };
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
BENCHMARK(BM_CapturePass)->Arg(48000)->Arg(8000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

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
  std::vector<void*> b(25);
  auto feed = [&] {
    if (e->CanGetBlocks() >= 25) return;
    const int32_t n = pool.GetBufferArrayFromPool(b.data(), 25);
    for (int32_t i = 0; i < n; ++i) {
      auto* s = static_cast<int16_t*>(b[static_cast<size_t>(i)]);
      for (int k = 0; k < 320; ++k) s[k] = static_cast<int16_t>(5000 * std::sin(k * 0.3));
    }
    e->PlayPCMArray(b.data(), n);
  };
  feed();
  Measure(st, *io, rate, feed);
  e->PlayStop();
  e->Destroy();
}
BENCHMARK(BM_PlaybackPass)->Arg(48000)->Arg(8000)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
