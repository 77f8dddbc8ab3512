// Construction of the engine: settings, queues, workers, event binding, the
// start of the threads, and the teardown in the reverse direction.
#include <chrono>
#include <thread>

#if defined(KYV_ASAN)
#include <sanitizer/lsan_interface.h>
#define KYV_MNGR_LSAN 1
#endif

#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "common/tzq_kyv_types.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_ticks.h"

#include "engine/tzq_kyv_cli_mngr_gate.h"

// ---------------------------------------------------------------- the real env

TKyvManagerRealEnv::TKyvManagerRealEnv() : f_Wait(1) {}
TKyvManagerRealEnv::~TKyvManagerRealEnv() = default;

TTzqTick32 TKyvManagerRealEnv::Ticks() { return GetTicks(); }
// Wait blocks on f_Wait until the timeout runs out or Interrupt sets the waiter's interrupt; the
// destructor calls Interrupt right after Terminate so that a thread waiting here can see the end.
TWaiterResult TKyvManagerRealEnv::Wait(TTzqTick32 aTimeout) { return f_Wait.WaitFor(aTimeout); }
void TKyvManagerRealEnv::Interrupt() { f_Wait.SetInterrupt(); }
void TKyvManagerRealEnv::Sleep(TTzqTick32 aMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(aMs));
}

// The bind callback is forwarded to Create so handlers can be attached to the new engine. The
// returned raw pointer is held by the manager and ended through Destroy in FreeWorkers, not
// through delete.
TKyvAudioPA* TKyvManagerRealEnv::CreateAudio(int32_t aAudioFlags, TKyvAudioRT* aAudioRT,
                                             TTzqPoolBuffers* aPool, const TKyvAudioParams* pParams,
                                             const std::function<void(TKyvAudioPA&)>& aBind) {
  return TKyvAudioPA::Create(aAudioFlags, aAudioRT, aPool, pParams, aBind, AudioIO);
}

// Each Create method here is a factory: a different TKyvManagerEnv passed to TKyvManager::Create
// can replace what gets built.
std::unique_ptr<TKyvSoundReader> TKyvManagerRealEnv::CreateSoundReader(
    TTzqPoolBuffers& aPool, bool aAudioFilesConvert, const TKyvSoundReaderSounds& aSounds) {
  return std::make_unique<TKyvSoundReader>(aPool, aAudioFilesConvert, aSounds);
}

std::unique_ptr<TKyvProtocol> TKyvManagerRealEnv::CreateProtocol(
    TTzqBufferPtr* aTxPtrs, TTzqPoolBuffers* aPool, TKyvQueueFlat* aFlat, TKyvProtoSettings aSettings,
    TKyvConnectionMaker* aMaker, int32_t aPreCapturedTime) {
  return std::make_unique<TKyvProtocol>(aTxPtrs, aPool, aFlat, std::move(aSettings), aMaker,
                                        aPreCapturedTime);
}

std::unique_ptr<TKyvDynamicPassword> TKyvManagerRealEnv::CreateDynamicPassword(
    TKyvConnectionMaker& aMaker) {
  return std::make_unique<TKyvDynamicPassword>(aMaker);
}

std::unique_ptr<TKyvSignaler> TKyvManagerRealEnv::CreateSignaler() {
  return std::make_unique<TKyvSignaler>(SerialCalls);
}

std::unique_ptr<TKyvCheckMain> TKyvManagerRealEnv::CreateChecker(const TKyvConfigLinker& aCfg,
                                                                 TKyvConnectionMaker& aMaker) {
  return std::make_unique<TKyvCheckMain>(aCfg, aMaker);
}

std::unique_ptr<TKyvConnectSounds> TKyvManagerRealEnv::CreateConnectSounds(const std::u16string& aFileName) {
  return std::make_unique<TKyvConnectSounds>(aFileName);
}

// AfterConstruction starts every worker through this method, so an env can decide how or whether
// threads start.
void TKyvManagerRealEnv::StartWorker(TThread& aWorker) { aWorker.Start(); }

// ---------------------------------------------------------------- creation

std::unique_ptr<TKyvManager> TKyvManager::Create(
    int32_t aMngrFlags, TKyvAudioRT* aAudioRT, const TKyvConfigLinker* pConfigLinker,
    const std::u16string& aConfigFileFullName,
    const std::function<void(TKyvManager&)>& aOnBeforeStartThread,
    const std::u16string& aIdNoSoundListFileName, std::unique_ptr<TKyvManagerEnv> aEnv) {
  // With no env given, the real one is used.
  if (!aEnv) aEnv = std::make_unique<TKyvManagerRealEnv>();
  // The front end's handlers are bound before anything is built, so that no
  // event can ever meet an unbound handler. The object is then built in
  // place (its constructor frees what it made when a step fails).
  std::unique_ptr<TKyvManager> m(
      new TKyvManager(aMngrFlags, aAudioRT, pConfigLinker, aConfigFileFullName, std::move(aEnv)));
  // This must be stored before CreateNetworkWorkers, which copies it into the protocol settings.
  m->f_IdNoSoundListFileName = aIdNoSoundListFileName;
  // The optional callback runs after settings are read but before queues, pool or workers exist,
  // so it can only use what the constructor set up.
  if (aOnBeforeStartThread) aOnBeforeStartThread(*m);
  // The order matters. The pool made here is passed to every worker. CreateWorkers makes f_Flat,
  // f_Maker and f_Attr, which CreateNetworkWorkers hands to the protocol.
  m->CreateQueues();
  m->CreateWorkers();
  m->CreateNetworkWorkers();
  // Events are bound once every worker exists and before any worker thread is started in
  // AfterConstruction.
  m->BindWorkerEvents();
  // A failure from here on leaves threads running: the destructor of m
  // stops and joins them before it frees anything.
  m->AfterConstruction();
  return m;
}

// p_CL holds a copy of the given linker, or a default one when none is passed. Every section
// pointer in it is tested against null before use.
TKyvManager::TKyvManager(int32_t aMngrFlags, TKyvAudioRT* aAudioRT, const TKyvConfigLinker* pConfigLinker,
                         const std::u16string& aConfigFileFullName, std::unique_ptr<TKyvManagerEnv> aEnv)
    : f_Env(std::move(aEnv)),
      f_MngrFlags(aMngrFlags),
      e_AudioRT(aAudioRT),
      p_CL(pConfigLinker != nullptr ? *pConfigLinker : TKyvConfigLinker{}),
      f_ConfigFileName(aConfigFileFullName),
      f_AudioGate(std::make_shared<TAudioGate>()) {
  // The defaults must be filled first: ReadSettings and CreateWorkers fall back to f_DefaultAudio
  // when there is no Audio section.
  SetAudioDefaults(f_DefaultAudio);
  ReadSettings();
}

// Each section is optional. A missing section leaves its fields as they were, except the
// audio-dead timeout and interval, which are set to 0.
void TKyvManager::ReadSettings() {
  if (p_CL.Startup != nullptr) f_MuteMode = p_CL.Startup->MuteMode;
  if (p_CL.System != nullptr) {
    f_LogExec = p_CL.System->sys_LogExec;
    f_LogPtt = p_CL.System->sys_LogPtt;
    f_LogAudioErrors = p_CL.System->LogAudioErrors;
  }
  if (p_CL.Manager != nullptr) {
    SetManagerAddress(p_CL.Manager->mng_ManagerAddress);
    f_ManagerPort = p_CL.Manager->ManagerPort;
    f_DynamicPasswordMode = p_CL.Manager->DynPassMode;
    f_DynamicPasswordLatency = p_CL.Manager->DynPassLatency;
  }
  SetAudioDeadTimeout(p_CL.Audio != nullptr ? p_CL.Audio->aud_AudioDeadTimeout : 0);
  SetAudioDeadInterval(p_CL.Audio != nullptr ? p_CL.Audio->aud_AudioDeadInterval : 0);
  if (p_CL.Server != nullptr) {
    const TKyvServerParametersConn& c = p_CL.Server->Conn;
    SetServerReconnectCount(c.ReconnectCount);
    SetServerReconnectInterval(static_cast<int32_t>(c.ReconnectInterval));
    f_MainServerUseProxyFlag = c.MainServerUseProxyFlag;
    f_BackupServerUseProxyFlag = c.BackupServerUseProxyFlag;
    f_BackupServerMode = c.BackupServerMode;
    SetForcedBackupServerAddress(c.ForcedBackupServerAddress);
    f_ForcedBackupServerPort = c.ForcedBackupServerPort;
    SetForcedBackupServerNetwork(c.ForcedBackupServerNetwork);
    f_ForcedBackupServerUseProxyFlag = c.ForcedBackupServerProxyUseFlag;
    SetInvalidStaticPasswordScript(c.ser_InvalidStaticPasswordScript);
    SetInvalidStaticPasswordGuardTime(c.ser_InvalidStaticPasswordGuardTime);
    SetRxTxHookScript(p_CL.Server->Work.spw_RxTxHookScript);
  }
  // AGC and high-pass filter: in use as configured unless the engine flags
  // forbid them; their working states start off.
  const TKyvAudioParams& a = p_CL.Audio != nullptr ? *p_CL.Audio : f_DefaultAudio;
  // When mf_NO_AGC is set, false is passed as the enable argument for both capture and playback
  // AGC, whatever the config says.
  SanitizeAgcParams((f_MngrFlags & mf_NO_AGC) == 0, f_Audio_CaptAGC, a.CaptAGC);
  SanitizeAgcParams((f_MngrFlags & mf_NO_AGC) == 0, f_Audio_PlayAGC, a.PlayAGC_c);
  f_Audio_CaptAGC.Working = false;
  f_Audio_PlayAGC.Working = false;
  // For example, with mf_NO_HPF set both filters are disabled even if configured on, yet their
  // orders are still clamped and stored.
  f_Audio_CaptHPF_Enabled = (f_MngrFlags & mf_NO_HPF) == 0 && a.CaptHPFEnabled;
  f_Audio_CaptHPFOrder = ClampHpfOrder(a.CaptHPFOrder);
  f_Audio_PlayHPF_Enabled = (f_MngrFlags & mf_NO_HPF) == 0 && a.PlayHPFEnabled;
  f_Audio_PlayHPFOrder = ClampHpfOrder(a.PlayHPFOrder);
  f_CaptAfterApproval = a.CaptAfterApproval;
  f_PlayBufferLimitTime = ClampPlayBufferLimitTime(a.PlayBufferLimitTime);
  // The pending snapshot is written under f_Crit. It copies the sanitized AGC structs after
  // Working was cleared, so the snapshot starts with both off too.
  TTzqLockGuard lock(f_Crit);
  f_FiltersToSet = {f_Audio_CaptAGC, f_Audio_PlayAGC, f_Audio_CaptHPF_Enabled,
                    f_Audio_PlayHPF_Enabled, f_Audio_CaptHPFOrder, f_Audio_PlayHPFOrder};
  f_MuteMode_ToSet = f_MuteMode.load();
}

void TKyvManager::CreateQueues() {
  f_RadioMode.store(false);
  f_OnReaderError_Fifo = std::make_unique<TFifoStringThreadSafeU>(16);
  f_OnInfo_Fifo = std::make_unique<TFifoStringThreadSafeU>(16);
  f_OnRec_Fifo = std::make_unique<TFifoStringThreadSafeU>(8);
  // The pool must exist before CreateWorkers, which passes *f_Pool to the sound reader, the flat
  // queue and the audio engine.
  f_Pool = std::make_unique<TTzqPoolBuffers>(cPoolBlockSize, cPoolBlockCount);
}

void TKyvManager::CreateWorkers() {
  TKyvSoundReaderSounds sounds;
  if (p_CL.Sounds != nullptr) {
    sounds.SoundsDir = p_CL.Sounds->SoundsDir;
    sounds.FileNames = p_CL.Sounds->FileNames;
    sounds.Enables = p_CL.Sounds->Enables;
  }
  // AudioFilesConvert defaults to true when there is no System section. Without a Sounds section
  // the reader gets an empty sound set.
  f_SoundReader = f_Env->CreateSoundReader(
      *f_Pool, p_CL.System != nullptr ? p_CL.System->AudioFilesConvert : true, sounds);
  f_CLQ = std::make_unique<TKyvClientListQueue>();
  f_Flat = std::make_unique<TKyvQueueFlat>(cFlatCapacity, f_Pool.get());
  // The system's code pages on Windows; POSIX has no such list: iconv knows
  // the names itself.
  if (std::unique_ptr<TCharsetList> list = CreateSystemCharsetList())
    f_CharsetsCodeList = std::move(*list);
  else
    f_CharsetsCodeList = {{u"", -1}};
  f_Attr = std::make_unique<TKyvLinkAttr>();
  if (p_CL.Server != nullptr) {
    const TKyvServerParametersConn& c = p_CL.Server->Conn;
    f_Attr->SetProtoListFormat(c.ser_ProtoListFormat);
    f_Attr->SetProtoSoundAck(c.ser_ProtoSoundAck);
    f_Attr->SetProtoUnicode(c.ser_ProtoUnicode);
    f_Attr->Setattr_ProtoShortFrames(c.ser_ProtoShortFrames);
    f_Attr->Setattr_ProtoCompressList(c.ser_ProtoCompressList);
    f_Attr->Setattr_ProtoSpeakerInfo(c.ser_ProtoSpeakerInfo);
  }
  // Both f_Attr and f_Maker keep a pointer to this member list, which outlives them because
  // FreeWorkers resets them before the manager's members go.
  f_Attr->SetCharsetsCodeList(&f_CharsetsCodeList);
  const TKyvInternetParameters inet = p_CL.Inet != nullptr ? *p_CL.Inet : TKyvInternetParameters{};
  f_Maker = std::make_unique<TKyvConnectionMaker>(
      inet.int_ProxyType, inet.int_ProxyAddress, inet.ProxyPort, inet.ProxyCharsetName, inet.ProxyUsername,
      inet.ProxyPassword, inet.int_ServerConnectTimeout, inet.int_ProxyConnectTimeout,
      inet.int_ServerActivityTimeout, inet.PreferIPv4, &f_CharsetsCodeList);
  // Maker warnings go to the info fifo with the prefix "WARNING: ".
  f_Maker->OnWarning = [this](const std::u16string& aText) { PushInfoAndWake(u"WARNING: " + aText); };
  // With mf_NO_AUDIO set no engine is made. f_Audio stays as it was, and later code tests it
  // against null.
  if ((f_MngrFlags & mf_NO_AUDIO) == 0) {
    // The engine's thread starts inside: its events are bound first.
    f_Audio = f_Env->CreateAudio((f_MngrFlags & mf_NO_DTMF) != 0 ? 1 : 0, e_AudioRT, f_Pool.get(),
                                 p_CL.Audio != nullptr ? p_CL.Audio : &f_DefaultAudio,
                                 [this](TKyvAudioPA& aAudio) { BindAudioEvents(aAudio); });
    // The gate's owner is set under the gate lock only once the engine exists. FreeWorkers clears
    // it under the same lock after Destroy.
    TTzqLockGuard lock(f_AudioGate->Lock);
    f_AudioGate->Owner = this;
  }
}

void TKyvManager::CreateNetworkWorkers() {
  f_TxBuf = std::make_unique<TTzqBufferPtr>(cTxBufCapacity, 4);
  TKyvProtoSettings ps;
  if (p_CL.Server != nullptr) {
    ps.RxAlignEnabled = p_CL.Server->Work.RxAlignEnabled;
    ps.RxAlignTime = p_CL.Server->Work.RxAlignTime;
    ps.Zadrot = p_CL.Server->Conn.ser_Zadrot;
  }
  // HasVisibleStatus is true only when a Startup section exists.
  if (p_CL.Startup != nullptr) {
    ps.HasVisibleStatus = true;
    ps.VisibleStatus = p_CL.Startup->VisibleStatus;
  }
  if (p_CL.Audio != nullptr) ps.GsmPassMode = p_CL.Audio->aud_GsmPassMode;
  ps.IdNoSoundListFileName = f_IdNoSoundListFileName;
  // The protocol gets raw pointers to the TX buffer, pool, flat queue and maker. FreeWorkers
  // resets f_Proto before any of them.
  f_Proto = f_Env->CreateProtocol(f_TxBuf.get(), f_Pool.get(), f_Flat.get(), std::move(ps), f_Maker.get(),
                                  p_CL.Audio != nullptr ? p_CL.Audio->aud_CaptPreCapturedTime : 0);
  f_Proto->SetAttr(f_Attr.get());
  SysmanOnce.store(false);
  // The dynamic password worker holds the maker by reference and is freed before it.
  f_DynPass = f_Env->CreateDynamicPassword(*f_Maker);
  {
    // The signaler is created and its handlers set under f_SignalerLock. Saved-signal notices are
    // ignored.
    TTzqLockGuard lock(f_SignalerLock);
    f_Signaler = f_Env->CreateSignaler();
    f_Signaler->OnDeviceInfo = [this](const std::u16string& aText) { PushInfoAndWake(u"RADIO: " + aText); };
    f_Signaler->OnDeviceError = [this](const std::u16string& aText) { PostErrorInfo(u"RADIO: " + aText); };
    f_Signaler->OnSetSavedSignal = [](TKyvIfcSignalType, bool) {};
  }
  f_Checker = f_Env->CreateChecker(p_CL, *f_Maker);
  // The recorder (handed to the protocol), the executor, the DTMF and hour
  // settings.
  CreatePeriphWorkers();
  std::u16string soundCfg;
  if (p_CL.Sounds != nullptr && !p_CL.Sounds->ConnectSoundCfgFileName.empty()) {
    // Trailing slashes are trimmed but a lone "/" is kept: "/a/b//" becomes "/a/b". With no
    // configured name, an empty string is passed on.
    soundCfg = MakeFullPath(p_CL.Sounds->ConnectSoundCfgFileName,
                            p_CL.System != nullptr ? p_CL.System->ExeDir : std::u16string());
    while (soundCfg.size() > 1 && soundCfg.back() == u'/') soundCfg.pop_back();
  }
  f_ConnSounds = f_Env->CreateConnectSounds(soundCfg);
  ResetConnection();
}

// ---------------------------------------------------------------- threads

void TKyvManager::AfterConstruction() {
  // Worker threads start in this order, with the manager's own thread last. The audio engine's
  // thread was already started inside CreateAudio.
  f_Env->StartWorker(*f_SoundReader);
  f_Env->StartWorker(*f_Proto);
  f_Env->StartWorker(*f_DynPass);
  f_Env->StartWorker(*f_Checker);
  StartPeriphWorkers();
  Start();
}

// The audio thread counts only when an engine exists. Every other worker must report running, and
// so must the manager's own flag.
bool TKyvManager::AllThreadsRunning() const {
  if (!f_ThreadIsRunning.load()) return false;
  if (f_Audio != nullptr && !f_Audio->ThreadIsStarted()) return false;
  return f_Checker->ThreadIsRunning() && f_SoundReader->ThreadIsRunning() &&
         f_DynPass->ThreadIsRunnig() && f_Proto->ThreadIsRunning() && PeriphThreadsRunning();
}

void TKyvManager::WaitForAllThreadsAreStarted() {
  // Polls up to 100 times, 20 ms apart, so about 2 s before it throws.
  for (int i = 0; i < 100; ++i) {
    if (AllThreadsRunning()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw Exception(u"Threads are not started in time");
}

// Each worker is ended and waited for; one that fails does not keep the
// others running. The audio engine is only told to end here: its Destroy
// waits for it with a bound, so a hung device cannot hang the teardown.
void TKyvManager::AbortWorkers() {
  // A null worker is skipped. Any exception from abort or wait is swallowed so the next worker is
  // still stopped.
  auto abort = [](auto* aWorker) {
    if (aWorker == nullptr) return;
    try {
      aWorker->ForceAbortThread();
      aWorker->WaitFor();
    } catch (...) {
    }
  };
  abort(f_SoundReader.get());
  if (f_Audio != nullptr) {
    try {
      f_Audio->ForceAbortThread();
    } catch (...) {
    }
  }
  AbortPeriphWorkers();
  abort(f_DynPass.get());
  abort(f_Checker.get());
  abort(f_Proto.get());
  try {
    // The flat queue is cleared only after the protocol, which was given f_Flat, has been stopped.
    if (f_Flat) f_Flat->Clear();
  } catch (...) {
  }
}

// ---------------------------------------------------------------- teardown

TKyvManager::~TKyvManager() {
  // Exceptions from ending the manager's thread are swallowed so FreeWorkers still runs.
  try {
    Terminate();
    f_Env->Interrupt();
    WaitFor();
  } catch (...) {
  }
  FreeWorkers();
}

// Each step is guarded so a throwing reset cannot skip the rest. Users of a shared object are
// freed before that object.
void TKyvManager::FreeWorkers() noexcept {
  auto guarded = [](auto aStep) {
    try {
      aStep();
    } catch (...) {
    }
  };
  // The threads have ended: the signaler's lock is taken for form only.
  {
    TTzqLockGuard lock(f_SignalerLock);
    try {
      // Signals are brought down with the current tick before their users are freed.
      if (f_Signaler) f_Signaler->DownAll(f_Env->Ticks());
    } catch (...) {
    }
  }
  // Connect sounds, dynamic password, protocol and checker all go before f_Maker, f_TxBuf, f_Attr
  // and f_Flat, which they were given.
  guarded([&] { f_ConnSounds.reset(); });
  guarded([&] { f_DynPass.reset(); });
  guarded([&] { f_Proto.reset(); });
  guarded([&] { f_Checker.reset(); });
  FreePeriphWorkers();
  {
    TTzqLockGuard lock(f_SignalerLock);
    try {
      if (f_Signaler) {
        // The PTT, COS and LIGHT interfaces and the static ones are unregistered only after the
        // peripheral workers are freed.
        f_Signaler->UnregisterStaticInterfaces();
        f_Signaler->UnRegisterSignalInterface(ist_PTT);
        f_Signaler->UnRegisterSignalInterface(ist_COS);
        f_Signaler->UnRegisterSignalInterface(ist_LIGHT);
      }
    } catch (...) {
    }
  }
  // The sound reader holds the pool by reference, so it is freed before the pool's fate is
  // decided.
  guarded([&] { f_SoundReader.reset(); });
  if (f_Audio != nullptr) {
    // f_Audio is cleared before Destroy, so the pointer is never used again even if Destroy
    // throws.
    TKyvAudioPA* a = f_Audio;
    f_Audio = nullptr;
    // A dead engine whose thread had already ended is freed after all: the
    // pool is kept only while an abandoned thread may still use it.
    bool abandoned = true;
    // If Destroy throws, abandoned stays true and the pool is kept. If Destroy returns false, the
    // pool is freed at the end. When no engine exists, f_AudioAbandoned is not touched here.
    guarded([&] { abandoned = a->Destroy(); });
    f_AudioAbandoned.store(abandoned);
  }
  {
    TTzqLockGuard lock(f_AudioGate->Lock);
    // Clearing the owner under the gate lock lets any holder of the shared gate see that the
    // manager is gone.
    f_AudioGate->Owner = nullptr;
  }
  guarded([&] { f_TxBuf.reset(); });
  {
    TTzqLockGuard lock(f_SignalerLock);
    f_Signaler.reset();
  }
  guarded([&] { f_Maker.reset(); });
  guarded([&] { f_Attr.reset(); });
  // The flat queue is emptied before it is freed, while the pool its blocks come from still
  // exists.
  guarded([&] {
    if (f_Flat) f_Flat->Clear();
    f_Flat.reset();
  });
  guarded([&] { f_CLQ.reset(); });
  // An abandoned audio engine keeps using the pool until the process ends.
  if (f_AudioAbandoned.load()) {
    // The pool is released on purpose and never freed while an abandoned engine may still be
    // writing into it.
    TTzqPoolBuffers* kept = f_Pool.release();
#ifdef KYV_MNGR_LSAN
    // Defined only in ASAN builds, this keeps the leak checker from reporting the kept pool.
    __lsan_ignore_object(kept);
#else
    (void)kept;
#endif
  } else
    f_Pool.reset();
  // The fifos go last: the maker and signaler callbacks that pushed into them are already gone.
  guarded([&] { f_OnRec_Fifo.reset(); });
  guarded([&] { f_OnInfo_Fifo.reset(); });
  guarded([&] { f_OnReaderError_Fifo.reset(); });
}
