// The whole engine at its default configuration (44.1 kHz, quality HIGH,
// factor 2, no radio lines: the carrier comes from the front end, as a
// console user keys it) against the scripted test server on loopback, the
// audio engine on its fake stream in real time: idle and logged in,
// receiving one voice stream, transmitting one. The *FileLines rows run the
// same phases as a gateway is set up, with PTT, COS, LIGHT and a STATIC line
// on marker files, which the manager pings and pushes on every pass. Each
// iteration is one second of audio; its time is the CPU time the engine's
// threads spent in it (the process less the benchmark's main thread, which
// serves the engine's events as a front end would; process_per_s includes
// it; the server is another process).
//
// After every engine second, on the same machine, so that a change of its
// speed hits every figure alike:
// - raw_per_s: the raw library work that second of audio needs, one device
//   buffer every 80 ms as the engine gets them (libsamplerate both ways as
//   the engine sets it up, libgsm in the WAV49 form); raw_b2b_per_s is the
//   same work done back to back in a tight loop;
// - floor_per_s: the bare blocking and waking of the phase's threads per
//   device buffer, with no work in them.
// The counters are medians of the seconds, and the goal is
//   cpu_per_s <= 1.15 x raw_per_s + 0.0005 (0.05 % of a core);
// above_floor_per_s is cpu_per_s less the floor.
// peak_rss_mib is the process's peak resident size so far.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <gsm.h>
}

#include <dirent.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/connection/proto_test_util.h"
#include "tests/engine/mngr_e2e_util.h"

namespace {

double ProcessCpuS() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double ThreadCpuS() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}
double PeakRssMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_maxrss) / 1024.0;
}

// CPU seconds so far of each thread of the process, by thread id (the
// scheduler's nanosecond count, not the coarse clock ticks of stat).
std::map<int, std::pair<std::string, double>> ThreadTimes() {
  std::map<int, std::pair<std::string, double>> r;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string task = std::string("/proc/self/task/") + e->d_name;
      std::ifstream sched(task + "/schedstat"), comm(task + "/comm");
      double ns = 0;
      std::string name;
      if (!(sched >> ns)) continue;
      std::getline(comm, name);
      r[std::atoi(e->d_name)] = {name, ns / 1e9};
    }
    closedir(d);
  }
  return r;
}

// ---------------------------------------------------------------- raw work

constexpr int kDeviceRate = 44100;
constexpr int kFactor = 2;  // the default capture and play factor
// One device buffer: kFactor blocks of 40 ms.
constexpr std::chrono::milliseconds kBufferTime{40 * kFactor};
constexpr double kBuffersPerS = 1000.0 / (40 * kFactor);

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t h = v.size() / 2;
  return v.size() % 2 ? v[h] : (v[h - 1] + v[h]) / 2;
}
double Mean(const std::vector<double>& v) {
  return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / double(v.size());
}

enum Phase { Idle, Receiving, Transmitting };

// The raw library work of one device buffer (kFactor blocks of 40 ms) in a
// phase: libsamplerate as the engine sets it up, with the short/float
// conversions the engine makes, and libgsm in the WAV49 form, two frames a
// block. Idle converts the background capture; receiving decodes and
// converts for playback; transmitting converts the capture and encodes.
class RawBuffer {
 public:
  explicit RawBuffer(Phase aPhase) : f_Phase(aPhase) {
    int err = 0;
    f_Src = src_new(SRC_SINC_FASTEST, 1, &err);
    f_Gsm = gsm_create();
    int one = 1;
    gsm_option(f_Gsm, GSM_OPT_WAV49, &one);
    gsm_option(f_Gsm, GSM_OPT_FRAME_CHAIN, &one);
    const bool capture = aPhase != Receiving;
    f_In = capture ? kDevice : kLow;
    f_Out = capture ? kLow : kDevice;
    f_Ratio = capture ? 8000.0 / kDeviceRate : double(kDeviceRate) / 8000.0;
    f_S.resize(size_t(f_In));
    for (int i = 0; i < f_In; ++i) f_S[size_t(i)] = short(8000 * std::sin(i * 0.07));
    f_Fi.resize(size_t(f_In));
    f_Fo.resize(size_t(f_Out));
    f_So.resize(size_t(f_Out));
    f_Pcm.resize(320);
    for (int i = 0; i < 320; ++i) f_Pcm[size_t(i)] = gsm_signal(8000 * std::sin(i * 0.3));
    f_Block.assign(65, 0);
  }
  ~RawBuffer() {
    src_delete(f_Src);
    gsm_destroy(f_Gsm);
  }
  RawBuffer(const RawBuffer&) = delete;
  RawBuffer& operator=(const RawBuffer&) = delete;

  void Run() {
    if (f_Phase == Receiving)
      for (int b = 0; b < kFactor; ++b) {
        gsm_decode(f_Gsm, f_Block.data(), f_Pcm.data());
        gsm_decode(f_Gsm, f_Block.data() + 33, f_Pcm.data() + 160);
        benchmark::DoNotOptimize(f_Pcm.data());
      }
    src_short_to_float_array(f_S.data(), f_Fi.data(), f_In);
    SRC_DATA d{};
    d.data_in = f_Fi.data();
    d.data_out = f_Fo.data();
    d.input_frames = f_In;
    d.output_frames = f_Out;
    d.src_ratio = f_Ratio;
    src_process(f_Src, &d);
    src_float_to_short_array(f_Fo.data(), f_So.data(), int(d.output_frames_gen));
    benchmark::DoNotOptimize(f_So.data());
    if (f_Phase == Transmitting)
      for (int b = 0; b < kFactor; ++b) {
        gsm_encode(f_Gsm, f_Pcm.data(), f_Block.data());
        gsm_encode(f_Gsm, f_Pcm.data() + 160, f_Block.data() + 32);
        benchmark::DoNotOptimize(f_Block.data());
      }
  }

  static constexpr int kDevice = kDeviceRate / 25 * kFactor, kLow = 320 * kFactor;

 private:
  Phase f_Phase;
  SRC_STATE* f_Src = nullptr;
  gsm f_Gsm = nullptr;
  int f_In = 0, f_Out = 0;
  double f_Ratio = 1;
  std::vector<short> f_S, f_So;
  std::vector<float> f_Fi, f_Fo;
  std::vector<gsm_signal> f_Pcm;
  std::vector<gsm_byte> f_Block;
};

// The raw work of one second of audio back to back: two seconds of buffers
// in a row, as a tight loop does them with everything in the caches.
double RawBackToBackPerS(Phase aPhase) {
  RawBuffer w(aPhase);
  const int buffers = int(2 * kBuffersPerS);
  const double t0 = ThreadCpuS();
  for (int k = 0; k < buffers; ++k) w.Run();
  return (ThreadCpuS() - t0) / 2.0;
}

// The raw work of one second of audio at the device's pace: one buffer every
// 80 ms for a second, as the engine gets them, only the library calls timed.
// Between two buffers the machine runs other work, so the library meets its
// tables and state as cold as the engine does.
double RawPacedPerS(Phase aPhase) {
  RawBuffer w(aPhase);
  const int buffers = int(kBuffersPerS);
  const auto start = std::chrono::steady_clock::now();
  double t = 0;
  for (int k = 1; k <= buffers; ++k) {
    std::this_thread::sleep_until(start + kBufferTime * k);
    const double t0 = ThreadCpuS();
    w.Run();
    t += ThreadCpuS() - t0;
  }
  return t * kBuffersPerS / buffers;
}

// ---------------------------------------------------------------- the floor

// The wakes a phase of the engine makes at the least, with no work in them.
// One thread waits for each 80 ms device buffer as the audio thread does and
// then wakes the next, which waits on an epoll set with the manager's 130 ms
// limit and drains its pipe, as every capture level wakes the manager; while
// transmitting the manager wakes the protocol thread in turn with the
// captured blocks. Their CPU per second is what blocking and waking costs on
// this machine: no engine that waits for its device and wakes its threads
// per buffer goes under it. (Receiving also wakes the protocol thread for
// every network frame; that is left out, so its floor is low.)
double FloorPerS(double aSeconds, int aWaiters) {
  struct Link {
    int p[2] = {-1, -1};
    int ep = -1;
    double cpu = 0;
  };
  std::vector<Link> links(static_cast<size_t>(aWaiters));
  for (Link& l : links) {
    if (pipe2(l.p, O_NONBLOCK | O_CLOEXEC) != 0) return 0;
    l.ep = epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    epoll_ctl(l.ep, EPOLL_CTL_ADD, l.p[0], &ev);
  }
  std::atomic<bool> stop{false};
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < links.size(); ++i)
    waiters.emplace_back([&, i] {
      Link& l = links[i];
      const double t0 = ThreadCpuS();
      while (!stop.load()) {
        epoll_event e;
        if (epoll_wait(l.ep, &e, 1, 130) > 0) {
          char buf[64];
          while (read(l.p[0], buf, sizeof buf) > 0) {
          }
          if (i + 1 < links.size()) (void)!write(links[i + 1].p[1], "A", 1);
        }
      }
      l.cpu = ThreadCpuS() - t0;
    });
  double device = 0;
  std::thread d([&] {
    const double t0 = ThreadCpuS();
    const auto start = std::chrono::steady_clock::now();
    const int buffers = int(aSeconds * kBuffersPerS);
    for (int i = 1; i <= buffers; ++i) {
      std::this_thread::sleep_until(start + kBufferTime * i);
      if (write(links[0].p[1], "A", 1) < 0) break;
    }
    device = ThreadCpuS() - t0;
    stop.store(true);
    for (Link& l : links) (void)!write(l.p[1], "A", 1);
  });
  d.join();
  double total = device;
  for (size_t i = 0; i < links.size(); ++i) {
    waiters[i].join();
    total += links[i].cpu;
    close(links[i].ep);
    close(links[i].p[0]);
    close(links[i].p[1]);
  }
  return total / aSeconds;
}

// ---------------------------------------------------------------- the engine

std::string Script(Phase aPhase) {
  std::string steps;
  if (aPhase == Receiving) {
    // A voice frame of silent GSM blocks from client 7 every 200 ms.
    const std::string frame = kyvproto::Voice(1, kyvproto::SilentBlocks(5));
    steps = R"({"op":"wait","ms":500},{"op":"repeat","count":2000,"steps":[{"op":"send","hex":")" +
            kyvproto::Hex(frame) + R"("},{"op":"wait","ms":199}]},)";
  } else if (aPhase == Transmitting) {
    steps = kyvmngr::Expect("TX0\\r\\n", 20000) + kyvmngr::Send(std::string("\x01\x00\x01", 3));
  }
  return kyvmngr::Script(steps, kyvproto::Hold(600000));
}

// The engine of the end-to-end tests at the default audio configuration.
struct Rig {
  Rig(Phase aPhase, bool aFileLines)
      : fileLines(aFileLines),
        srv(KyvTestPeer::TestServer(Script(aPhase))), e(0, srv.Port(), dir.Path(), [](kyvmngr::Engine& en) {
          SetAudioDefaults(en.setup.Audio);
          en.setup.Audio.CaptDeviceName = en.setup.Audio.PlayDeviceName = u"ALSA:fake";
          en.onBind = [&en](TKyvManager& mm) {
            mm.OnTxApproved = [&en] { en.front.Add("TxApproved"); };
            mm.OnRxStart = [&en](const TKyvClientRec&) { en.front.Add("RxStart"); };
          };
        }) {
    if (aFileLines) {
      // The radio on FILE lines: the manager pings and pushes them every pass.
      const std::string d = dir.Path();
      std::u16string err;
      for (auto [signal, name] : {std::pair{ist_PTT, "/ptt"}, {ist_COS, "/cos"}, {ist_LIGHT, "/light"}})
        lines &= e.m->RegisterSignalInterface(signal, u"FILE:" + AsciiToText((d + name).c_str()), err);
      TKyvIfcErrorList errors;
      e.m->RegisterStaticInterfaces(u"FILE:" + AsciiToText((d + "/static").c_str()), errors);
      for (const auto& er : errors) lines &= er.Error.empty();
    } else {
      // No lines are configured: the console front end's carrier keys.
      e.m->SetCarrierEmulationMode(true);
    }
    // The console front end opens the radio mode in either case.
    e.SwitchOn();
    e.m->SetWork(true);
  }
  ~Rig() {
    e.m->SignalToAbort();
    e.m->WaitFor();
  }
  bool Until(const std::string& aLine, int aMs) {
    return e.front.PumpUntil([&] { return e.front.Has(aLine); }, aMs);
  }

  // The radio's carrier rises or falls.
  void Carrier(bool aOn) {
    if (!fileLines)
      aOn ? e.m->CarrierOn() : e.m->CarrierOff();
    else if (aOn)
      kyvmngr::Touch(dir.Path() + "/cos");
    else
      unlink((dir.Path() + "/cos").c_str());
  }

  bool fileLines;
  KyvTestTempDir dir;
  KyvTestPeer srv;
  kyvmngr::Engine e;
  bool lines = true;
};

void RunPhase(benchmark::State& st, Phase aPhase, bool aFileLines) {
  Rig r(aPhase, aFileLines);
  if (!r.lines) {
    st.SkipWithError("radio lines");
    return;
  }
  {
    std::lock_guard<std::mutex> lock(r.e.io->m);  // the engine's thread reads them
    r.e.io->WrittenCap = 0;
    // The tone computed once, here, and copied by the fake device: a sin()
    // or a call per sample on the device thread would count as the engine's.
    auto tone = std::make_shared<std::vector<int16_t>>(kDeviceRate);
    for (size_t i = 0; i < tone->size(); ++i) (*tone)[i] = int16_t(6000 * std::sin(double(i) * 0.1425));
    r.e.io->SourceTable = tone;
  }
  if (!r.Until("ProtocolInitiated", 15000)) {
    st.SkipWithError("no login");
    return;
  }
  if (aPhase == Transmitting) {
    r.Carrier(true);
    if (!r.Until("TxApproved", 10000)) {
      st.SkipWithError("no approval");
      return;
    }
  }
  if (aPhase == Receiving && !r.Until("RxStart", 10000)) {
    st.SkipWithError("no voice");
    return;
  }
  r.e.front.Pump(1000);  // settle
  std::vector<double> cpus, raws, rawsB2B, floors;
  double procSum = 0;
  std::map<int, std::pair<std::string, double>> perThread;  // CPU in the engine's seconds
  for (auto _ : st) {
    const auto before = ThreadTimes();
    const double c0 = ProcessCpuS(), m0 = ThreadCpuS();
    r.e.front.Pump(1000);
    const double proc = ProcessCpuS() - c0;
    // The engine's threads: the benchmark's own main thread (which serves
    // the engine's events as the front end would) is left out.
    const double cpu = proc - (ThreadCpuS() - m0);
    for (const auto& [tid, v] : ThreadTimes()) {
      const auto b = before.find(tid);
      perThread[tid].first = v.first;
      perThread[tid].second += v.second - (b != before.end() ? b->second.second : 0.0);
    }
    st.SetIterationTime(cpu);
    cpus.push_back(cpu);
    procSum += proc;
    // The raw work and the floor timed after every engine second rather
    // than once before the phase: a change of the machine's load then hits
    // all figures alike.
    raws.push_back(RawPacedPerS(aPhase));
    rawsB2B.push_back(RawBackToBackPerS(aPhase));
    floors.push_back(FloorPerS(1.0, aPhase == Transmitting ? 2 : 1));
  }
  const size_t n = cpus.size();
  if (n == 0) return;
  // Where the time went, per thread (by thread id, in the order the threads
  // were made), per second of the engine's run.
  for (const auto& [tid, v] : perThread)
    if (v.second > 0)
      std::fprintf(stderr, "  %-8d %-16s %7.2f ms/s\n", tid, tid == getpid() ? "main (front end)" : v.first.c_str(),
                   1000.0 * v.second / double(n));
  // Medians: now and then a second costs the audio and manager threads
  // several times the usual with the same number of wakes (the scheduler's
  // counts of time slices show it), with no other load on the machine; a
  // mean of a few seconds carries such a second into the figures.
  // cpu_mean_per_s shows the mean.
  const double cpu = Median(cpus), raw = Median(raws), floor = Median(floors);
  const double goal = 1.15 * raw + 0.0005;
  st.counters["cpu_per_s"] = cpu;
  st.counters["cpu_mean_per_s"] = Mean(cpus);
  st.counters["process_per_s"] = procSum / double(n);
  st.counters["raw_per_s"] = raw;
  st.counters["raw_b2b_per_s"] = Median(rawsB2B);
  st.counters["ratio"] = raw > 0 ? cpu / raw : 0;
  st.counters["goal_per_s"] = goal;
  st.counters["within_goal"] = cpu <= goal ? 1 : 0;
  // The blocking and waking alone, timed in the same run: the engine's CPU
  // above it, set against the goal, is what its own work costs.
  st.counters["floor_per_s"] = floor;
  st.counters["above_floor_per_s"] = cpu - floor;
  st.counters["above_floor_within_goal"] = cpu - floor <= goal ? 1 : 0;
  st.counters["peak_rss_mib"] = PeakRssMiB();
  if (aPhase == Transmitting) r.Carrier(false);
}

void BM_EngineIdle(benchmark::State& st) { RunPhase(st, Idle, false); }
void BM_EngineReceiving(benchmark::State& st) { RunPhase(st, Receiving, false); }
void BM_EngineTransmitting(benchmark::State& st) { RunPhase(st, Transmitting, false); }
void BM_EngineIdleFileLines(benchmark::State& st) { RunPhase(st, Idle, true); }
void BM_EngineReceivingFileLines(benchmark::State& st) { RunPhase(st, Receiving, true); }
void BM_EngineTransmittingFileLines(benchmark::State& st) { RunPhase(st, Transmitting, true); }

}  // namespace

BENCHMARK(BM_EngineIdle)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineReceiving)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTransmitting)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineIdleFileLines)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineReceivingFileLines)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTransmittingFileLines)->UseManualTime()->Iterations(9)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
