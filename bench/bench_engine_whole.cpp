// The whole engine at its default audio configuration (44.1 kHz, quality
// HIGH, factor 2) against the scripted test server on loopback, the audio
// engine on its fake stream in real time and the radio on FILE lines: idle
// and logged in, receiving one voice stream, transmitting one. Each
// iteration is one second of audio; its time is the CPU time the engine's
// threads spent in it (the process less the benchmark's main thread, which
// serves the engine's events as a front end would; process_per_s includes
// it; the server is another process).
//
// After every engine second the raw library work that second of audio needs
// is timed directly (libsamplerate both ways as the engine sets it up, in
// device buffers, libgsm in the WAV49 form), and the counters give the ratio
// of the means and the goal:
//   cpu_per_s <= 1.15 x raw_per_s + 0.0005 (0.05 % of a core)
// peak_rss_mib is the process's peak resident size so far.
#include <benchmark/benchmark.h>
#include <samplerate.h>
#include <sys/resource.h>
#include <time.h>

extern "C" {
#include <gsm.h>
}

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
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

// One second of 44.1 kHz <-> 8 kHz through libsamplerate in the pieces the
// engine converts (one device buffer: kFactor blocks of 40 ms), with the
// short/float conversions the engine makes. 25 buffers are two seconds.
double RawResampleS(bool aCapture) {
  int err = 0;
  SRC_STATE* st = src_new(SRC_SINC_FASTEST, 1, &err);
  const int device = kDeviceRate / 25 * kFactor, low = 320 * kFactor;
  const int in = aCapture ? device : low, out = aCapture ? low : device;
  std::vector<short> s(in);
  for (int i = 0; i < in; ++i) s[i] = short(8000 * std::sin(i * 0.07));
  std::vector<float> fi(in), fo(out);
  std::vector<short> so(out);
  const int buffers = 25 * 2 / kFactor;  // whole buffers in 2 s
  const double t0 = ThreadCpuS();
  for (int k = 0; k < buffers; ++k) {
    src_short_to_float_array(s.data(), fi.data(), in);
    SRC_DATA d{};
    d.data_in = fi.data();
    d.data_out = fo.data();
    d.input_frames = in;
    d.output_frames = out;
    d.src_ratio = aCapture ? 8000.0 / kDeviceRate : double(kDeviceRate) / 8000.0;
    src_process(st, &d);
    src_float_to_short_array(fo.data(), so.data(), int(d.output_frames_gen));
    benchmark::DoNotOptimize(so.data());
  }
  const double t = (ThreadCpuS() - t0) * 25.0 / (buffers * kFactor);
  src_delete(st);
  return t;
}

// One second of GSM: 25 blocks of 320 samples, two WAV49 frames each.
double RawGsmS(bool aEncode) {
  gsm g = gsm_create();
  int one = 1;
  gsm_option(g, GSM_OPT_WAV49, &one);
  gsm_option(g, GSM_OPT_FRAME_CHAIN, &one);
  std::vector<gsm_signal> pcm(320);
  for (int i = 0; i < 320; ++i) pcm[i] = gsm_signal(8000 * std::sin(i * 0.3));
  std::vector<gsm_byte> block(65);
  const double t0 = ThreadCpuS();
  for (int k = 0; k < 25; ++k) {
    if (aEncode) {
      gsm_encode(g, pcm.data(), block.data());
      gsm_encode(g, pcm.data() + 160, block.data() + 32);
    } else {
      gsm_decode(g, block.data(), pcm.data());
      gsm_decode(g, block.data() + 33, pcm.data() + 160);
    }
    benchmark::DoNotOptimize(block.data());
    benchmark::DoNotOptimize(pcm.data());
  }
  const double t = ThreadCpuS() - t0;
  gsm_destroy(g);
  return t;
}

enum Phase { Idle, Receiving, Transmitting };

// The raw work of one second of audio in a phase, averaged over some runs.
double RawPerS(Phase aPhase, int runs) {
  double t = 0;
  for (int i = 0; i < runs; ++i) {
    switch (aPhase) {
      case Idle: t += RawResampleS(true); break;  // background capture
      case Receiving: t += RawGsmS(false) + RawResampleS(false); break;
      case Transmitting: t += RawResampleS(true) + RawGsmS(true); break;
    }
  }
  return t / runs;
}

// ---------------------------------------------------------------- the engine

std::string Script(Phase aPhase) {
  std::string s =
      R"([{"op":"expect_login"},)"
      R"({"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"OK","ID":"42"}},)"
      R"({"op":"expect_line","text":"RX0"},)"
      R"({"op":"send","hex":"05320d0a4e6574300d0a4e6574310d0a"},)"
      R"({"op":"send","hex":"030000330d0a3c533e303c2f533e3c4f4e3e544b313c2f4f4e3e3c49443e373c2f49443e0d0a3c533e)"
      R"(303c2f533e3c4f4e3e544b323c2f4f4e3e3c49443e383c2f49443e0d0a3c533e303c2f533e3c4f4e3e41423143443c2f4f4e)"
      R"(3e3c49443e34323c2f49443e0d0a"},)";
  if (aPhase == Receiving) {
    // A voice frame of silent GSM blocks from client 7 every 200 ms.
    const std::string silent = std::string(
        "\x20\x48\x17\xd6\x84\x02\x80\x24\x49\x92\x24\x89\x02\x80\x24\x49\x92\x24\x89\x02\x80\x24\x49\x92\x24\x89"
        "\x02\x80\x24\x49\x92\x24\x09\x82\x74\x61\x4d\x28\x00\x48\x92\x24\x49\x92\x28\x00\x48\x92\x24\x49\x92\x28"
        "\x00\x48\x92\x24\x49\x92\x28\x00\x48\x92\x24\x49\x92",
        65);
    std::string frame = std::string("\x02\x00\x01", 3);
    for (int i = 0; i < 5; ++i) frame += silent;
    s += R"({"op":"wait","ms":500},{"op":"repeat","count":2000,"steps":[{"op":"send","hex":")" + kyvproto::Hex(frame) +
         R"("},{"op":"wait","ms":199}]},)";
  } else if (aPhase == Transmitting) {
    s += R"({"op":"expect","text":"TX0\r\n","timeout_ms":20000},{"op":"send","hex":"010001"},)";
  }
  return s + R"({"op":"hold","timeout_ms":600000}])";
}

// The engine of the end-to-end tests at the default audio configuration.
struct Rig {
  explicit Rig(Phase aPhase)
      : srv(KyvTestPeer::TestServer(Script(aPhase))), e(0, srv.Port(), dir.Path(), [](kyvmngr::Engine& en) {
          SetAudioDefaults(en.setup.Audio);
          en.setup.Audio.CaptDeviceName = en.setup.Audio.PlayDeviceName = u"ALSA:fake";
          en.onBind = [&en](TKyvManager& mm) {
            mm.OnTxApproved = [&en] { en.front.Add("TxApproved"); };
            mm.OnRxStart = [&en](const TKyvClientRec&) { en.front.Add("RxStart"); };
          };
        }) {
    // The radio on FILE lines, as a front end in radio mode sets it up: the
    // manager pings and pushes them every pass.
    const std::string d = dir.Path();
    std::u16string err;
    for (auto [signal, name] : {std::pair{ist_PTT, "/ptt"}, {ist_COS, "/cos"}, {ist_LIGHT, "/light"}})
      lines &= e.m->RegisterSignalInterface(signal, u"FILE:" + AsciiToText((d + name).c_str()), err);
    TKyvIfcErrorList errors;
    e.m->RegisterStaticInterfaces(u"FILE:" + AsciiToText((d + "/static").c_str()), errors);
    for (const auto& er : errors) lines &= er.Error.empty();
    e.m->SetRadioModeWithoutThread(true);
    e.m->SetLoginInfo(&e.login);
    e.m->SetServer(&e.server);
    e.m->SetNetworkName(u"Net1");
    e.m->SetWork(true);
  }
  ~Rig() {
    e.m->SignalToAbort();
    e.m->WaitFor();
  }
  bool Until(const std::string& aLine, int aMs) {
    return e.front.PumpUntil([&] { return e.front.Has(aLine); }, aMs);
  }

  KyvTestTempDir dir;
  KyvTestPeer srv;
  kyvmngr::Engine e;
  bool lines = true;
};

void RunPhase(benchmark::State& st, Phase aPhase) {
  Rig r(aPhase);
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
    // The radio raises its carrier line.
    kyvmngr::Touch(r.dir.Path() + "/cos");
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
  double sum = 0;
  int n = 0;
  const auto before = ThreadTimes();
  const auto wall0 = std::chrono::steady_clock::now();
  double procSum = 0, rawSum = 0;
  for (auto _ : st) {
    const double c0 = ProcessCpuS(), m0 = ThreadCpuS();
    r.e.front.Pump(1000);
    const double proc = ProcessCpuS() - c0;
    // The engine's threads: the benchmark's own main thread (which serves
    // the engine's events as the front end would) is left out.
    const double cpu = proc - (ThreadCpuS() - m0);
    st.SetIterationTime(cpu);
    sum += cpu;
    procSum += proc;
    // The raw work timed after every engine second rather than once before
    // the phase: a change of the machine's load then hits both figures alike.
    rawSum += RawPerS(aPhase, 5);
    ++n;
  }
  const double perS = n > 0 ? sum / n : 0;
  const double raw = n > 0 ? rawSum / n : 0;
  st.counters["process_per_s"] = n > 0 ? procSum / n : 0;
  // Where the time went, per thread, per second of the run (which includes
  // the raw rows' time between the engine's seconds).
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
  for (const auto& [tid, v] : ThreadTimes()) {
    const auto b = before.find(tid);
    const double used = v.second - (b != before.end() ? b->second.second : 0.0);
    if (wall > 0 && used > 0)
      std::fprintf(stderr, "  %-16s %7.2f ms/s\n", tid == getpid() ? "main (front end)" : v.first.c_str(),
                   1000.0 * used / wall);
  }
  st.counters["cpu_per_s"] = perS;
  st.counters["raw_per_s"] = raw;
  st.counters["ratio"] = raw > 0 ? perS / raw : 0;
  st.counters["goal_per_s"] = 1.15 * raw + 0.0005;
  st.counters["within_goal"] = perS <= 1.15 * raw + 0.0005 ? 1 : 0;
  st.counters["peak_rss_mib"] = PeakRssMiB();
  if (aPhase == Transmitting) unlink((r.dir.Path() + "/cos").c_str());
}

void BM_EngineIdle(benchmark::State& st) { RunPhase(st, Idle); }
void BM_EngineReceiving(benchmark::State& st) { RunPhase(st, Receiving); }
void BM_EngineTransmitting(benchmark::State& st) { RunPhase(st, Transmitting); }

}  // namespace

BENCHMARK(BM_EngineIdle)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineReceiving)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineTransmitting)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
