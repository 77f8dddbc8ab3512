// Fixtures of the manager tests: a fake clock and sleep behind the manager's
// seam (the workers are built but, unless asked, never started: the test
// raises their events itself, as their threads would), a front end that
// records every event as one line on the main thread, and access to the
// manager's inside.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_proto.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_thread.h"
#include "tests/support/kyv_test_text.h"

struct TKyvManagerTestAccess {
  static TKyvProtocol& Proto(TKyvManager& m) { return *m.f_Proto; }
  static TKyvDynamicPassword& DynPass(TKyvManager& m) { return *m.f_DynPass; }
  static TKyvCheckMain& Checker(TKyvManager& m) { return *m.f_Checker; }
  static TKyvSoundReader& Reader(TKyvManager& m) { return *m.f_SoundReader; }
  static TKyvQueueFlat& Flat(TKyvManager& m) { return *m.f_Flat; }
  static TTzqPoolBuffers& Pool(TKyvManager& m) { return *m.f_Pool; }
  static TKyvAudioPA* Audio(TKyvManager& m) { return m.f_Audio; }
  static void SetState(TKyvManager& m, TKyvManagerState s) { m.SetState(s); }
  static bool& CaptHPFWorking(TKyvManager& m) { return m.f_Audio_CaptHPFWorking; }
  static void Wake(TKyvManager& m, TKyvManagerWakeEvent e) { m.Wake(e); }
  // The sound reader's report that it started aSound.
  static void ReaderStarted(TKyvManager& m, TKyvControlSound aSound) {
    m.WakeWith(me_Evn_Reader_Service,
               [&](TKyvManager::TSinkArgs& a) { a.f_OnServiceSoundStart_ControlSound = aSound; });
  }
  static void ReaderError(TKyvManager& m, const std::u16string& t) { m.SinkReaderError(t); }
  static bool Pending(TKyvManager& m, TKyvManagerWakeEvent e) {
    TTzqLockGuard lock(m.f_Crit);
    return m.f_Flags1[e];
  }
  static void WaitAfterPass(TKyvManager& m) { m.WaitAfterPass(); }
  // Manager-thread steps; call them only while the manager thread is halted.
  static void SwitchServer(TKyvManager& m, const std::u16string& s, int32_t p, const std::u16string& n) {
    m.SwitchServer(s, p, n);
  }
  static void SelectServer(TKyvManager& m) {
    std::u16string a;
    m.SelectServer(a);
  }
  static bool ReconnectPause(TKyvManager& m) { return m.f_ReconnectPause; }
  static std::u16string NetworkAttr(TKyvManager& m) { return m.f_Attr->attr_NetworkName; }
  static TKyvAGCParamsWork CaptAGC(TKyvManager& m) { return m.f_Audio_CaptAGC; }
  static void PostWarning(TKyvManager& m, const std::u16string& t) { m.PostWarning(t); }
  // DTMF commands, hours and informer. Read and written while the manager
  // thread sits in its wait (or inside a Synchronize it raised).
  static bool DtmfReconnPending(TKyvManager& m) { return m.f_DtmfReconn; }
  static std::string DtmfReconnTarget(TKyvManager& m) {
    return kyvtest::U8(m.f_DtmfReconnServer) + ":" + std::to_string(m.f_DtmfReconnPort) + ":" +
           kyvtest::U8(m.f_DtmfReconnNetwork);
  }
  static void ApplyDtmfReconnect(TKyvManager& m) { m.ApplyDtmfReconnect(); }
  static TKyvSoundMode SoundMode(TKyvManager& m) { return m.f_Sound_Mode.load(); }
  static void SetSoundMode(TKyvManager& m, TKyvSoundMode aMode) { m.f_Sound_Mode.store(aMode); }
  static TTzqTick32 InformerLast(TKyvManager& m) { return m.f_Infrmr_Last; }
  static int32_t HourCurrInterval(TKyvManager& m) { return m.f_Hour_CurrInterval; }
  static bool HourIntervalKnown(TKyvManager& m) { return m.f_Hour_IntervalKnown.load(); }
  static TKyvSoundScripts& SoundScripts(TKyvManager& m) { return *m.f_SoundScripts; }
  static TKyvExecutorProcess& Executor(TKyvManager& m) { return *m.f_Executor; }
  static bool ContinueWithScriptSounds(TKyvManager& m, TKyvSoundScriptKind aKind) {
    return m.ContinueWithScriptSounds(aKind);
  }
  // txrx: the roads' timing values (the front end's properties).
  static void SetCarrierEmulation(TKyvManager& m, bool on) { m.f_CarrierEmulationMode.store(on); }
  static void SetCarrierTimes(TKyvManager& m, TTzqTick32 aCatch, TTzqTick32 aLost) {
    m.f_CarrierCatchTime.store(aCatch);
    m.f_CarrierLostTime.store(aLost);
  }
  static void SetSettling(TKyvManager& m, TTzqTick32 aOut, TTzqTick32 aIn) {
    m.f_SquelchSettlingTicks.store(aOut);
    m.f_SquelchSettlingTicksIn.store(aIn);
  }
  static void SetCtcssWake(TKyvManager& m, int32_t aMs) { m.f_CTCSS_WakeTime.store(aMs); }
  static void SetCourtesyDelay(TKyvManager& m, TTzqTick32 aMs) { m.f_CourtesyDelayTicks.store(aMs); }
  static void SetMuteMode(TKyvManager& m, TKyvMuteMode aMode) {
    {
      TTzqLockGuard lock(m.f_Crit);
      m.f_MuteMode_ToSet = aMode;
    }
    m.Wake(me_Cmd_MuteMode);
  }
  static bool CarrierDetected(TKyvManager& m) { return m.f_CarrierDetected.load(); }
  static void SetCarrierDetected(TKyvManager& m, bool on) { m.f_CarrierDetected.store(on); }
  // The transmit ring's fill (any thread: the ring has its own lock).
  static int32_t TxBufCount(TKyvManager& m) { return m.f_TxBuf->CanGetCount(); }
};
using MA = TKyvManagerTestAccess;

// The protocol as its (unstarted) thread would leave it.
struct TKyvProtoTestAccess {
  // The statistic of the last run, as at the end of a transmission.
  static void SetLastRunStat(TKyvProtocol& aProto, const TKyvProtocolStatistic& aStat) {
    TTzqLockGuard lock(aProto.f_StatLock);
    aProto.f_LastRunStat = aStat;
  }
  static bool RxWanted(TKyvProtocol& aProto) { return aProto.f_RxWanted.load(); }
};

namespace kyvmngr {

using kyvtest::U8;

// The account the connection tests log in with.
inline TKyvAccount TestAccount() {
  TKyvAccount a;
  SetAccountDefaults(a);
  a.acc_Callsign = u"AB1CD";
  a.EMailAddress = u"a@b.c";
  a.PasswordStatic = u"s3cret";
  a.CharsetName = u"ISO-8859-1";
  return a;
}

// The [Audio] record of an engine on the fake stream's devices.
inline TKyvAudioParams FakeAudioParams() {
  TKyvAudioParams p;
  p.CaptDeviceName = u"ALSA:fake";
  p.PlayDeviceName = u"ALSA:fake";
  p.CaptSampleRate = 8000;
  p.PlaySampleRate = 8000;
  p.CaptFactor = 1;
  p.PlayFactor = 1;
  p.PlayBufferLimitTime = -1;
  p.OutDelayConst = 1;
  p.OutDelayLatency = true;
  return p;
}

inline int ThreadCount() {
  // The thread checker starts a helper thread of its own with the first
  // thread a program makes: start and join one first, so that the count
  // compares only the program's threads.
  static const bool warmed = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)warmed;
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

// The manager's clock and wait on a test clock: a wait ends when the test
// has moved the clock past its time-out, or when it is interrupted.
class FakeEnv : public TKyvManagerRealEnv {
 public:
  TTzqTick32 Ticks() override {
    std::lock_guard<std::mutex> l(m);
    return now;
  }
  TWaiterResult Wait(TTzqTick32 aTimeout) override {
    std::unique_lock<std::mutex> l(m);
    ++waits;
    timeouts.push_back(aTimeout);
    waiting = true;
    cv.notify_all();
    waitStart = now;
    waitTimeout = aTimeout;
    cv.wait(l, [&] { return interrupted || now - waitStart >= waitTimeout; });
    waiting = false;
    lastEndWaits = waits;
    lastEndNow = now;
    if (onWaitEnd) {
      const std::function<void()> hook = onWaitEnd;
      l.unlock();
      hook();
      l.lock();
    }
    if (interrupted) {
      interrupted = false;
      return wr_Interrupt;
    }
    return wr_Timeout;
  }
  void Interrupt() override {
    std::lock_guard<std::mutex> l(m);
    interrupted = true;
    cv.notify_all();
  }
  void Sleep(TTzqTick32 aMs) override { Advance(aMs); }
  // The wall clock runs with the test clock once SetWallClock was called.
  TDateTime Now() override {
    std::lock_guard<std::mutex> l(m);
    if (!wallSet) return TKyvManagerRealEnv::Now();
    return wallAtStart + static_cast<double>(now - kStart) / 86400000.0;
  }
  // The wall time at the present test tick.
  void SetWallClock(TDateTime aNow) {
    std::lock_guard<std::mutex> l(m);
    wallSet = true;
    wallAtStart = aNow - static_cast<double>(now - kStart) / 86400000.0;
  }
  void StartWorker(TThread& aWorker) override {
    if (startWorkers) TKyvManagerRealEnv::StartWorker(aWorker);
  }
  std::unique_ptr<TKyvCheckMain> CreateChecker(const TKyvConfigLinker& aCfg,
                                               TKyvConnectionMaker& aMaker) override {
    if (failAt == "checker") throw Exception(u"no checker here");
    return TKyvManagerRealEnv::CreateChecker(aCfg, aMaker);
  }
  std::unique_ptr<TKyvProtocol> CreateProtocol(TTzqBufferPtr* aTxPtrs, TTzqPoolBuffers* aPool,
                                               TKyvQueueFlat* aFlat, TKyvProtoSettings aSettings,
                                               TKyvConnectionMaker* aMaker, int32_t aPre) override {
    if (failAt == "protocol") throw Exception(u"no protocol here");
    return TKyvManagerRealEnv::CreateProtocol(aTxPtrs, aPool, aFlat, std::move(aSettings), aMaker, aPre);
  }

  // Sets onWaitEnd while the manager thread may be waking up.
  void SetOnWaitEnd(std::function<void()> aHook) {
    std::lock_guard<std::mutex> l(m);
    onWaitEnd = std::move(aHook);
  }
  void Advance(TTzqTick32 aMs) {
    std::lock_guard<std::mutex> l(m);
    now += aMs;
    cv.notify_all();
  }
  int Waits() {
    std::lock_guard<std::mutex> l(m);
    return waits;
  }
  bool Waiting() {
    std::lock_guard<std::mutex> l(m);
    return waiting;
  }
  // True once a pass has run on the clock at aTick or later: a wait ended
  // at that time, and the thread waits again in a later one.
  bool PassedAt(TTzqTick32 aTick) {
    std::lock_guard<std::mutex> l(m);
    return waiting && lastEndWaits > 0 && waits > lastEndWaits &&
           static_cast<int32_t>(lastEndNow - aTick) >= 0;
  }
  // The number of waits while the waiting thread is held in one that only
  // an interrupt or the clock can end (no interrupt pending, its time not
  // yet reached); -1 while it runs a pass or is about to.
  int IdleWaits() {
    std::lock_guard<std::mutex> l(m);
    return waiting && !interrupted && now - waitStart < waitTimeout ? waits : -1;
  }
  std::vector<TTzqTick32> Timeouts() {
    std::lock_guard<std::mutex> l(m);
    return timeouts;
  }

  bool startWorkers = false;
  std::string failAt;
  // Runs on the waiting thread as a wait ends, before it returns.
  std::function<void()> onWaitEnd;

 private:
  std::mutex m;
  std::condition_variable cv;
  static constexpr TTzqTick32 kStart = 1000000;
  TTzqTick32 now = kStart;
  bool wallSet = false;
  TDateTime wallAtStart = 0;
  bool interrupted = false;
  bool waiting = false;
  TTzqTick32 waitStart = 0;
  TTzqTick32 waitTimeout = 0;
  int waits = 0;
  int lastEndWaits = 0;
  TTzqTick32 lastEndNow = 0;
  std::vector<TTzqTick32> timeouts;
};

// The front end: every event becomes one line, written on the main thread
// (the manager raises its events there through Synchronize).
class TestFront {
 public:
  void Bind(TKyvManager& m) {
    e_M = &m;
    m.OnInfo = [this] {
      std::u16string t;
      while (e_M->GetInfo(t)) Add("Info: " + U8(t));
    };
    auto note = [this](const char* aName) { return [this, aName] { Add(aName); }; };
    auto text = [this](const char* aName) {
      return [this, aName](const std::u16string& t) { Add(std::string(aName) + ": " + U8(t)); };
    };
    m.OnConnected = note("Connected");
    m.OnConnecting = [this](const std::u16string& a, int32_t p) {
      Add("Connecting: " + U8(a) + ":" + std::to_string(p));
    };
    m.OnProxyConnecting = [this](TKyvProxyType t, const std::u16string& a, int32_t p) {
      Add("ProxyConnecting: " + std::to_string(t) + " " + U8(a) + ":" + std::to_string(p));
    };
    m.OnProxyConnectError = [this](TKyvProxyType t, const std::u16string& e) {
      Add("ProxyConnectError: " + std::to_string(t) + " " + U8(e));
    };
    m.OnConnectError = text("ConnectError");
    m.OnHandshaking = [this](int32_t v, const std::u16string& d) {
      Add("Handshaking: " + std::to_string(v) + " " + U8(d));
    };
    m.OnHandshaked = [this](int32_t l, int32_t s, const std::u16string& d) {
      Add("Handshaked: " + std::to_string(l) + " " + std::to_string(s) + " " + U8(d));
    };
    m.OnProtocolInitiated = note("ProtocolInitiated");
    m.OnDisconnected = note("Disconnected");
    m.OnPeerDisconnected = note("PeerDisconnected");
    m.OnDisconnecting = note("Disconnecting");
    m.OnMarker = note("Marker");
    m.OnMessage = note("Message");
    m.OnKeepalive = note("Keepalive");
    m.OnLogged3 = note("Logged3");
    m.OnServerAnswerError = text("AnswerError");
    m.OnServerProtocolError = [this](int32_t c, const std::u16string& t, const std::u16string& d) {
      Add("ServerProtocolError: " + std::to_string(c) + " " + U8(t) + " | " + U8(d));
    };
    m.OnManagerWrongStaticPassword = text("ManagerWrongStaticPassword");
    m.OnManagerError = [this](int32_t c, const std::u16string& t, const std::u16string& d) {
      Add("ManagerError: " + std::to_string(c) + " " + U8(t) + " | " + U8(d));
    };
    m.OnBlocksArray = [this](TTzqTick32 t) { Add("BlocksArray: " + std::to_string(t)); };
    m.OnNetworksArray = [this](TTzqTick32 t) { Add("NetworksArray: " + std::to_string(t)); };
    m.OnProtoRxSkipTime = [this](TTzqTick32 t) { Add("RxSkipTime: " + std::to_string(t)); };
    m.OnServerVerify = [this](TKyvCheckedServerType t, const std::u16string& a, int32_t p, bool r,
                              const std::u16string& i) {
      Add("ServerVerify: " + std::to_string(t) + " " + U8(a) + ":" + std::to_string(p) + " " +
          (r ? "online" : "offline") + " " + U8(i));
    };
    m.OnWorkModeChanged = [this](bool w) { Add(w ? "Started" : "Stopped"); };
    m.OnRxBufferPoolUnderflow = note("RxBufferPoolUnderflow");
    m.OnReopenLog = note("ReopenLog");
  }

  void Add(const std::string& aLine) { lines.push_back(aLine); }

  // Serves Synchronize until aPred holds or aMs pass.
  template <class P>
  bool PumpUntil(P aPred, int aMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (!aPred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      CheckSynchronize(5);
    }
    return true;
  }
  void Pump(int aMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (std::chrono::steady_clock::now() < end) CheckSynchronize(5);
  }
  int Count(const std::string& aPrefix) const {
    int n = 0;
    for (const auto& l : lines)
      if (l.compare(0, aPrefix.size(), aPrefix) == 0) ++n;
    return n;
  }
  bool Has(const std::string& aPrefix) const { return Count(aPrefix) > 0; }

  std::vector<std::string> lines;

 private:
  TKyvManager* e_M = nullptr;
};

// A manager on the fake env, without audio, its workers idle.
struct FakeRig {
  explicit FakeRig(int32_t aFlags = mf_NO_AUDIO, std::function<void(TKyvManager&)> aBind = nullptr,
                   const TKyvConfigLinker* aLinker = nullptr,
                   std::shared_ptr<TKyvAudioDeviceIO> aAudioIO = nullptr) {
    auto e = std::make_unique<FakeEnv>();
    e->AudioIO = std::move(aAudioIO);
    env = e.get();
    m = TKyvManager::Create(aFlags, nullptr, aLinker != nullptr ? aLinker : &linker, u"/tmp/kyv.ini",
                            [this, aBind](TKyvManager& mm) {
                              front.Bind(mm);
                              if (aBind) aBind(mm);
                            },
                            u"", std::move(e));
  }
  ~FakeRig() { Stop(); }

  // Runs aRaise (as a worker thread would), then serves the front end until
  // the manager has handled it and sits in its wait again. It waits for
  // the manager to sit idle in its wait first: raised while a pass still
  // runs (the first pass of a slow thread start), the next wait would count
  // as the handling one before the pass that handles it.
  template <class F>
  bool Fire(F aRaise) {
    const int w = IdleWaits();
    if (w < 0) return false;
    aRaise();
    return WaitForWaits(w + 1);
  }
  // Serves the front end until the manager sits idle in its wait; returns
  // the number of its waits then, or -1 when it never does.
  int IdleWaits() {
    int w = -1;
    front.PumpUntil([&] { return (w = env->IdleWaits()) >= 0; }, 20000);
    return w;
  }
  // Once the manager sits idle, moves the clock on by aMs (at least one
  // pass wait, 130 ms) and serves the front end until a pass has run at the
  // new time and ended. A pass that something else woke meanwhile does not
  // count.
  bool Step(TTzqTick32 aMs) {
    if (IdleWaits() < 0) return false;
    const TTzqTick32 at = env->Ticks() + aMs;
    env->Advance(aMs);
    return front.PumpUntil([&] { return env->PassedAt(at); }, 20000);
  }
  bool WaitForWaits(int aN) {
    return front.PumpUntil([&] { return env->Waits() >= aN && env->Waiting(); }, 20000);
  }
  // Ends the manager thread; the object stays.
  void Halt() {
    m->SignalToAbort();
    m->WaitFor();
  }
  void Stop() {
    if (!m) return;
    m->SignalToAbort();
    m->WaitFor();
    m.reset();
  }

  TKyvConfigLinker linker;
  FakeEnv* env = nullptr;
  TestFront front;
  std::unique_ptr<TKyvManager> m;
};

}  // namespace kyvmngr
