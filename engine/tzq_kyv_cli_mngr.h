// The engine manager: the thread that joins the server connection, the
// audio engine and the radio lines, and owns every worker of the engine.
//
// How work reaches it:
//
//   worker thread          manager thread                      main thread
//   -------------          --------------                      -----------
//   worker event --> sink: store arguments, set wake flag
//                    under f_Crit, interrupt the wait
//                                |
//                    pass: copy-and-clear the pending flags
//                    into the working copy, then run the
//                    handlers in their fixed order
//                                |
//                    handler --> worker call (connect, play, ...)
//                            \-> front-end event --Synchronize--> handler of
//                                                                  the front end
//
// A handler may set a flag in the working copy for a later handler of the
// same pass. Whatever is still set in the working copy when the pass ends
// (a flag set for a handler whose turn had passed, or the rest of a pass that
// an exception ended) goes back to the pending flags, so no event is lost.
//
// The definitions are split by role: _states (flags and state words),
// _create (construction, workers, teardown), _sinks (worker events), _events
// (events to the front end), _loop (the pass and its handlers), _conn (the
// connection upkeep the loop needs to log in and stay logged in).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/tzq_kyv_cli_net_sound_obj.h"
#include "audio/tzq_kyv_paudio.h"
#include "audio/tzq_kyv_sound_reader.h"
#include "connection/tzq_kyv_checkmain.h"
#include "connection/tzq_kyv_clq.h"
#include "common/tzq_kyv_config_values.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_dyn_pass.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_proto.h"
#include "connection/tzq_kyv_qflat.h"
#include "common/tzq_kyv_setup_records.h"
#include "engine/tzq_kyv_cli_mngr_env.h"
#include "engine/tzq_kyv_cli_mngr_types.h"
#include "foundation/tzq_buffer_ptr.h"
#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_pool_buffers.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_thread.h"
#include "radio/tzq_kyv_cli_signaler.h"

class TKyvAudioRT;
class TKyvServer;
class TKyvLoginInfo;
struct TKyvManagerTestAccess;

class TKyvManager final : public TThread {
 public:
  static constexpr uint32_t cPoolBlockSize = 640;
  static constexpr uint32_t cPoolBlockCount = 750;
  static constexpr int32_t cFlatCapacity = 1500;
  static constexpr int32_t cTxBufCapacity = 1500;
  static constexpr TTzqTick32 cPassWait = 130;

  // Builds the engine and starts its threads. aOnBeforeStartThread runs
  // first, with the new manager, so that the front end binds its events
  // before any thread can raise one. A step that fails frees what was
  // built, stops what was started and raises. aEnv null: the real workers.
  static std::unique_ptr<TKyvManager> Create(
      int32_t aMngrFlags, TKyvAudioRT* aAudioRT, const TKyvConfigLinker* pConfigLinker,
      const std::u16string& aConfigFileFullName,
      const std::function<void(TKyvManager&)>& aOnBeforeStartThread,
      const std::u16string& aIdNoSoundListFileName, std::unique_ptr<TKyvManagerEnv> aEnv = nullptr);
  // Stops the thread if it still runs (serving Synchronize meanwhile when
  // called on the main thread), then frees every worker.
  ~TKyvManager() override;

  // ---- commands (any thread)
  void StartKyv() {}
  // Terminates the thread and ends its wait; returns at once.
  void SignalToAbort();
  bool IsAborted() const { return Terminated(); }
  void SignalToReopenLog() { Wake(me_Cmd_ReopenLog); }
  // True once the manager thread runs its body and every existing worker
  // reports its thread running.
  bool AllThreadsRunning() const;
  // Up to 100 tests 20 ms apart; then "Threads are not started in time".
  void WaitForAllThreadsAreStarted();

  bool GetInfo(std::u16string& aText);
  bool GetRecorded(std::u16string& aText);

  bool Work() const { return f_Work.load(); }
  void SetWork(bool aValue);
  bool RadioMode() const { return f_RadioMode.load(); }
  void SetRadioMode(bool aValue);
  // Opens or closes the radio lines on the caller's thread: before the
  // manager thread drives them, and after it has ended.
  void SetRadioModeWithoutThread(bool aOpen) { ApplyRadioMode(aOpen); }
  bool RegisterSignalInterface(TKyvIfcSignalType aSignal, const std::u16string& aConfigStr,
                               std::u16string& aError);
  void RegisterStaticInterfaces(const std::u16string& aConfigStr, TKyvIfcErrorList& aErrors);
  void UnregisterRadioLines();
  // The signaler is not thread-safe and the manager thread drives it every
  // pass: the front end reads or changes it only through this call.
  void WithSignaler(const std::function<void(TKyvSignaler&)>& aCall);

  void SetLoginInfo(TKyvLoginInfo* aValue);
  TKyvLoginInfo* LoginInfo() const;
  void SetServer(TKyvServer* aValue);
  TKyvServer* Server() const;
  void SetNetworkName(const std::u16string& aValue);

  TKyvManagerState State() const { return f_State.load(); }
  bool IsConnected() const { return (ManagerStateFlags(State()) & msf_LoggedIn) != 0; }
  int32_t SoundMax() const;
  int32_t BufferPoolCount() const { return f_Pool->CanGetBuffersFromPool(); }
  int32_t ServerReconnectCount() const { return f_ReconnectMaxCount.load(); }
  void SetServerReconnectCount(int32_t aValue);
  TTzqTick32 ServerReconnectInterval() const { return f_ReconnectInterval.load(); }
  void SetServerReconnectInterval(int32_t aValue);
  bool PttStatus() const { return f_PttStatus.load(); }
  bool LightStatus() const { return f_LightStatus.load(); }
  bool PttEnabled() const { return f_PttEnabled.load(); }
  void SetPttEnabled(bool aValue) { f_PttEnabled.store(aValue); }
  int32_t AudioDeadTimeout() const { return f_Audio_DeadTimeout.load(); }
  void SetAudioDeadTimeout(int32_t aSeconds);
  int32_t AudioDeadInterval() const { return f_Audio_DeadInterval.load(); }
  void SetAudioDeadInterval(int32_t aSeconds);
  std::string FactClientID() const;

  // The public fields of the front end.
  std::atomic<bool> SysmanOnce{false};
  // Called directly (no Synchronize) by whichever thread frees the audio
  // engine when it reports itself dead.
  TKyvEventNotify OnAudioDead;

  // ---- events to the front end: bound before the threads start (in
  // aOnBeforeStartThread), run on the main thread through Synchronize.
  TKyvEventReopenLog OnReopenLog;
  TKyvEventIfcInfo OnInfo;
  TKyvEventIfcRecorded OnRecorded;
  TKyvEventProxyConnecting OnProxyConnecting;
  TKyvEventNotify OnProxyConnected;
  TKyvEventProxyConnectError OnProxyConnectError;
  TKyvEventConnecting OnConnecting;
  TKyvEventNotify OnConnected;
  TKyvEventConnectError OnConnectError;
  TKyvEventNotify OnPeerDisconnected, OnDisconnecting, OnDisconnected;
  TKyvEventProtocolError OnServerProtocolError;
  TKyvEventServerAnswerWrong OnServerAnswerWrong;
  TKyvEventProtocolAnswerBlock OnServerAnswerBlock;
  TKyvEventProtocolAnswerError OnServerAnswerError;
  TKyvEventProtocolAnswerDupl OnServerAnswerDupl;
  TKyvEventHandshaking OnHandshaking;
  TKyvEventHandshaked OnHandshaked;
  TKyvEventNotify OnLogin1, OnLogged1, OnLogin2, OnLogged2, OnLogin3, OnLogged3;
  TKyvEventNotify OnProtocolInitiated, OnProtocolAccessInfo;
  TKyvEventNotify OnMarker, OnClientsArray, OnKeepalive, OnRxAborted, OnMessage;
  TKyvEventNotify OnRxBufferPoolUnderflow, OnAudioBufferPoolUnderflow, OnAudioHardwareTimeout;
  TKyvEventNotify OnServerTimeout, OnServerTimeoutHard;
  TKyvEventNotify OnManagerStart, OnManagerConnected, OnManagerStaticPass_OK;
  TKyvEventConnecting OnManagerConnecting;
  TKyvEventProtocolError OnManagerError;
  TKyvEventDynPassInvalidPassword OnManagerWrongStaticPassword;
  TKyvEventManagerRequest OnManagerStaticPassRequested, OnManagerDynamicPassRequested;
  TKyvEventGotDynamicPasswordAbort OnGotDynamicPassword;
  TKyvEventGotNewDynamicPassword OnGotNewDynamicPassword;
  TKyvEventBoolean OnBackupModeChanged;
  TKyvEventListTick OnBlocksArray, OnMutesArray, OnAdminsArray, OnRightsArray, OnModesArray,
      OnNoticesArray, OnNetworksArray;
  TKyvEventRxStart OnRxStart;
  TKyvEventStatistic OnRxStop, OnTxStopped, OnTxAbortedByServer;
  TKyvEventTicks OnProtoRxSkipTime;
  TKyvEventIfcWorkModeChanged OnWorkModeChanged;
  TKyvEventVerifyResult OnServerVerify;
  TKyvEventServiceSoundStart OnServiceSoundStart;
  TKyvEventNotify OnServiceSoundStop, OnExternalSoundStart, OnExternalSoundStop, OnExternalSoundAborted;
  TKyvEventReadDynPass OnReadDynPass;
  TKyvEventChangeServer OnChangeServer;
  TKyvEventNotify OnTxRequested, OnTxRejected, OnTxApproved, OnTxWaitsDataEnded, OnTxDataEnded;
  TKyvEventNotify OnPlayMax, OnCaptMax;
  TKyvEventNotify OnPttStatusChanged, OnLightStatusChanged;
  TKyvEventNotify OnCarrierOn, OnCarrierOff;
  // Bound by the front end, never raised by the engine.
  TKyvEventNotify OnRxWaitsPlayStop, OnPlayBufferIsEmpty, OnSilentBlockInserted, OnSkippedBlocksPlay;
  TKyvEventPlayedBlocks OnPlayedBlocks;

 protected:
  void Execute() override;

 private:
  friend struct TKyvManagerTestAccess;

  TKyvManager(int32_t aMngrFlags, TKyvAudioRT* aAudioRT, const TKyvConfigLinker* pConfigLinker,
              const std::u16string& aConfigFileFullName, std::unique_ptr<TKyvManagerEnv> aEnv);

  // ---- _states
  // The rule for every raise from another thread: store the arguments
  // first, set the flag under f_Crit, then interrupt the wait.
  void Wake(TKyvManagerWakeEvent aEvent) EXCLUDES(f_Crit);
  // Stores the event's arguments and raises it, in one locked step.
  template <class F>
  void WakeWith(TKyvManagerWakeEvent aEvent, F aStore) EXCLUDES(f_Crit) {
    {
      TTzqLockGuard lock(f_Crit);
      aStore(f_Args);
      MarkLocked(aEvent);
    }
    f_Env->Interrupt();
  }
  // Sets the pending flag without interrupting the wait.
  void Mark(TKyvManagerWakeEvent aEvent) EXCLUDES(f_Crit);
  void MarkLocked(TKyvManagerWakeEvent aEvent) REQUIRES(f_Crit) { f_Flags1[aEvent] = true; }
  // Copies the pending flags into the working copy and clears them.
  void TakePending() EXCLUDES(f_Crit);
  // Gives what the pass left in the working copy back to the pending flags.
  void ReturnUnhandled() EXCLUDES(f_Crit);
  bool AnyPending() const EXCLUDES(f_Crit);
  // Working copy, manager thread only.
  bool Take(TKyvManagerWakeEvent aEvent) {
    const bool r = f_Flags2[aEvent];
    f_Flags2[aEvent] = false;
    return r;
  }
  bool Peek(TKyvManagerWakeEvent aEvent) const { return f_Flags2[aEvent]; }
  void SetForThisPass(TKyvManagerWakeEvent aEvent) { f_Flags2[aEvent] = true; }
  void ClearForThisPass(TKyvManagerWakeEvent aEvent) { f_Flags2[aEvent] = false; }
  uint32_t StateFlags() const { return ManagerStateFlags(State()); }
  bool StateHas(uint32_t aBits) const { return (StateFlags() & aBits) != 0; }
  void SetState(TKyvManagerState aState) { f_State.store(aState); }

  // ---- _create
  void ReadSettings();
  void CreateQueues();
  void CreateWorkers();
  void CreateNetworkWorkers();
  void BindWorkerEvents();
  void BindAudioEvents(TKyvAudioPA& aAudio);
  void BindProtocolEvents();
  void AfterConstruction();
  void AbortWorkers();
  void FreeWorkers() noexcept;

  // ---- _sinks (worker threads)
  void PostErrorInfo(const std::u16string& aText);
  void PostInfo(const std::u16string& aText);
  void PushInfoAndWake(const std::u16string& aText);
  void SinkProtoClientsArray();
  void SinkReaderError(const std::u16string& aText);
  void SinkAudioWarnOverflow();
  void SinkAudioWarnUnderflow();
  void SinkAudioDead();

  // ---- _events (manager thread)
  template <class H, class C>
  void Raise(const H& aHandler, C aTrampoline) {
    if (aHandler) TThread::Synchronize([&] { aTrampoline(); });
  }
  void RaiseNotify(const TKyvEventNotify& aHandler) {
    Raise(aHandler, [&] { aHandler(); });
  }
  void ShowInfo();
  void PushInfoAndShow(const std::u16string& aText);
  void PostWarning(const std::u16string& aText);
  void RaiseBackupModeChanged(bool aMode);
  void RaiseReadDynPass();
  void ReportLoopError(const std::u16string& aText);

  // ---- _loop (manager thread)
  void StartOfBody();
  void OnePass();
  void EndOfBody();
  void WaitAfterPass();
  void PushLines();
  void HandleReaderError();
  void HandleTxNotApproved();
  void HandleProtoInfo();
  void HandleProtoWarning();
  void HandleProtoError();
  void HandleBufferPoolUnderflows();
  void HandleRecorded();
  void AudioWatchdog();
  void ApplyRadioMode(bool aOpen);
  void SetPtt(bool aValue);
  void SetLight(bool aValue);
  void EndTxRx();

  // Hooks the roads fill: each runs in its fixed place of the pass and
  // takes its own events. The core keeps them minimal.
  void RoadSoundStart();       // reader service and file start
  void RoadCaptureLevel();     // carrier detection, captured blocks
  void RoadPlayLevel();        // playback level
  void RoadDtmf();             // DTMF tones
  void RoadTxDataEnded();      // end of a transmission
  void RoadSoundFeed();        // reader data, reader end, drained playback
  void RoadTxRejected();
  void RoadTxAbortedByServer();
  void RoadRxAbort();
  void RoadTxApproved();
  void RoadQueue();            // the play-command ring
  void RoadCarrier();          // TX-request abort, carrier got and lost
  void RoadTxRequestStop();    // TX request, TX stop
  void RoadHourInformerFiles();
  void RoadMuteMode();
  void RoadHourAndInformerScheduler();
  void RoadDtmfTimeout();
  void PrepareCapture();

  // ---- _conn (manager thread)
  void HandleProxyConnectErrors();
  void HandleManagerErrors();
  void HandleGotDynamicPassword();
  void HandleConnectError();
  void HandleProtocolError();
  void HandleLoginAnswers();
  void HandleLoginAnswer(uint8_t aAnswer);
  void HandleDisconnecting();
  void HandleServerTimeout();
  void HandlePeerDisconnectedAndDisconnected();
  void HandleMainServerOnlineAndInitiated();
  void HandleWorkMode();
  void ConnectionUpkeep();
  void StartReconnectPause();
  void ResetConnection();
  void DisconnectProtocol();
  void LeaveServer();
  void TimeoutConnection();
  void StartConnect();
  void StartDynamicPasswordRequest();
  TKyvBackupMode GetFactBackupMode() const;
  bool SelectServer(std::u16string& aAddress);
  bool DynamicPasswordsInUse() const { return f_DynamicPasswordMode != dpm_NO; }

  // ---- owned and lent objects
  const std::unique_ptr<TKyvManagerEnv> f_Env;
  const int32_t f_MngrFlags;
  TKyvAudioRT* const e_AudioRT;
  const TKyvConfigLinker p_CL;  // the records stay the front end's
  const std::u16string f_ConfigFileName;
  std::u16string f_IdNoSoundListFileName;
  TKyvAudioParams f_DefaultAudio;  // the audio engine's record when the linker has none

  std::unique_ptr<TFifoStringThreadSafeU> f_OnReaderError_Fifo;
  std::unique_ptr<TFifoStringThreadSafeU> f_OnInfo_Fifo;
  std::unique_ptr<TFifoStringThreadSafeU> f_OnRec_Fifo;
  std::unique_ptr<TTzqPoolBuffers> f_Pool;
  std::unique_ptr<TKyvSoundReader> f_SoundReader;
  std::unique_ptr<TKyvClientListQueue> f_CLQ;
  std::unique_ptr<TKyvQueueFlat> f_Flat;
  TCharsetList f_CharsetsCodeList;
  std::unique_ptr<TKyvLinkAttr> f_Attr;
  std::unique_ptr<TKyvConnectionMaker> f_Maker;
  TKyvAudioPA* f_Audio = nullptr;  // freed with Destroy
  std::unique_ptr<TTzqBufferPtr> f_TxBuf;
  std::unique_ptr<TKyvProtocol> f_Proto;
  std::unique_ptr<TKyvDynamicPassword> f_DynPass;
  mutable TTzqMutex f_SignalerLock ACQUIRED_BEFORE(f_Crit);
  std::unique_ptr<TKyvSignaler> f_Signaler PT_GUARDED_BY(f_SignalerLock);
  std::unique_ptr<TKyvCheckMain> f_Checker;
  // The recorder joins here once it exists: made after the checker, handed
  // to the protocol (f_Proto->SetWriter) and bound to the recorder sinks.
  std::unique_ptr<TKyvConnectSounds> f_ConnSounds;
  // The audio engine's sinks reach the manager through this gate, which the
  // teardown closes: an engine abandoned on a hung device may still call them.
  struct TAudioGate;
  std::shared_ptr<TAudioGate> f_AudioGate;
  std::atomic<bool> f_AudioAbandoned{false};

  // ---- pending wake flags and the arguments the sinks store with them
  mutable TTzqMutex f_Crit;
  TKyvManagerWakeFlags f_Flags1 GUARDED_BY(f_Crit){};
  TKyvManagerWakeFlags f_Flags2{};  // manager thread only

  struct TSinkArgs {
    std::u16string f_Proto_Info_Text;
    TKyvProxyType f_Proto_ProxyConnecting_Type = KYV_PROXY_TYPE_NONE;
    std::u16string f_Proto_ProxyConnecting_Address;
    int32_t f_Proto_ProxyConnecting_Port = 0;
    TKyvProxyType f_OnProxyConnectError_ProxyType = KYV_PROXY_TYPE_NONE;
    std::u16string f_OnProxyConnectError_ErrorText;
    std::u16string f_Proto_Connecting_Address;
    int32_t f_Proto_Connecting_Port = 0;
    std::u16string f_OnConnectError_Error;
    int32_t f_OnServerProtocolError_HaltCode = 0;
    std::u16string f_OnServerProtocolError_Error;
    std::u16string f_OnServerProtocolError_Debug;
    std::u16string f_OnServerAnswer_KyvMessage;
    std::u16string f_OnServerAnswerWrong_WrongPassword;
    int32_t f_OnHandshaking_ClientVersion = 0;
    std::u16string f_OnHandshaking_Debug;
    int32_t f_OnHandshaked_LastClientVersion = 0;
    int32_t f_OnHandshaked_ServerVersion = 0;
    std::u16string f_OnHandshaked_Debug;
    TTzqTick32 f_BlocksArrayTick = 0, f_MutesArrayTick = 0, f_AdminsArrayTick = 0,
               f_RightsArrayTick = 0, f_ModesArrayTick = 0, f_NoticesArrayTick = 0,
               f_NetworksArrayTick = 0;
    TTzqTick32 f_OnProtoRxSkipTime_Time = 0;
    std::u16string f_OnManagerConnecting_Address;
    int32_t f_OnManagerConnecting_Port = 0;
    int32_t f_OnManagerError_HaltCode = 0;
    std::u16string f_OnManagerError_Error;
    std::u16string f_OnManagerError_Debug;
    std::u16string f_OnManagerWrongStaticPassword_Password;
    std::u16string f_OnManagerStaticPassRequested_Text;
    std::u16string f_OnManagerDynamicPassRequested_Text;
    std::u16string f_OnGotDynamicPassword_NewPassword;
    int32_t f_Audio_Max = 0;
    bool f_ReaderEOF = false;
    TKyvControlSound f_OnServiceSoundStart_ControlSound = csnd_Courtesy;
    TKyvCheckedServerType f_OnServerVerify_Type = kcst_MAIN;
    std::u16string f_OnServerVerify_Address;
    int32_t f_OnServerVerify_Port = 0;
    bool f_OnServerVerify_Result = false;
    std::u16string f_OnServerVerify_Info;
  };
  TSinkArgs f_Args GUARDED_BY(f_Crit);
  // A copy of the arguments, taken by the manager thread or a trampoline.
  TSinkArgs Args() const EXCLUDES(f_Crit) {
    TTzqLockGuard lock(f_Crit);
    return f_Args;
  }

  // Written by the front end, read by the manager thread.
  bool f_RadioMode_ToSet GUARDED_BY(f_Crit) = false;
  bool f_WorkCmd GUARDED_BY(f_Crit) = false;
  TKyvMuteMode f_MuteMode_ToSet GUARDED_BY(f_Crit) = kmm_MuteNo;
  TKyvLoginInfo* e_LoginInfo GUARDED_BY(f_Crit) = nullptr;
  TKyvServer* e_Server GUARDED_BY(f_Crit) = nullptr;
  std::u16string f_ConfigNetworkName GUARDED_BY(f_Crit);
  // Written by the manager thread, read by the front end.
  std::string f_FactClientID GUARDED_BY(f_Crit);
  std::u16string f_FactClientIDU GUARDED_BY(f_Crit);
  std::u16string f_FactClientIDW GUARDED_BY(f_Crit);

  // ---- the engine's state (manager thread unless atomic)
  // Read by the audio engine's ring warnings on the engine thread.
  std::atomic<TKyvSoundMode> f_Sound_Mode{msm_Normal};
  bool f_Sound_Mode_Ack = false;
  TKyvMuteMode f_MuteMode = kmm_MuteNo;
  std::atomic<TKyvManagerState> f_State{MGR_STATE_ABORTING};
  bool f_Initiated = false;
  TTzqTick32 f_TxLastTick = 0;
  std::atomic<bool> f_RadioMode{false};
  TTzqTick32 f_IterTick = 0;
  TKyvTxRequestError f_TxRequestError = tre_OK;
  std::atomic<bool> f_Work{false};
  int32_t f_ClientsCount = 0;
  TKyvPasswordCycle f_PasswordCycle = dpc_Static;
  std::array<uint8_t, 3> f_PassAnswers{};  // per cycle: 0 ERROR, 1 BLOCK, 2 WRONG
  std::atomic<bool> f_ThreadIsRunning{false};
  std::atomic<bool> f_PttStatus{false}, f_LightStatus{false};
  std::atomic<bool> f_PttEnabled{true};

  // Settings read at creation ([System], [Manager], [Audio], [Server]).
  bool f_LogExec = true, f_LogPtt = false, f_LogAudioErrors = false;
  std::u16string f_ManagerAddress;
  int32_t f_ManagerPort = 0;
  TKyvDynamicPasswordMode f_DynamicPasswordMode = dpm_NO;
  int32_t f_DynamicPasswordLatency = 0;
  int32_t f_DynamicPasswordInterval = 0;
  std::atomic<int32_t> f_Audio_DeadTimeout{5}, f_Audio_DeadInterval{25};
  std::atomic<TTzqTick32> f_Audio_DeadTimeoutTicks{5000}, f_Audio_DeadIntervalTicks{25000};
  TTzqTick32 f_Audio_LastAliveTick = 0;
  bool f_Audio_DeadInterval_Flag = false;
  std::atomic<int32_t> f_ReconnectMaxCount{2};
  std::atomic<TTzqTick32> f_ReconnectInterval{1000};
  int32_t f_ReconnectCounter = 0;
  bool f_ReconnectPause = false;
  TTzqTick32 f_ReconnectPauseTick = 0;
  TKyvUseProxyFlag f_MainServerUseProxyFlag = kupf_DEFAULT, f_BackupServerUseProxyFlag = kupf_DEFAULT;
  TKyvBackupServerMode f_BackupServerMode = bsm_YES;
  std::u16string f_ForcedBackupServerAddress;
  int32_t f_ForcedBackupServerPort = 0;
  std::u16string f_ForcedBackupServetNetwork;
  TKyvUseProxyFlag f_ForcedBackupServerUseProxyFlag = kupf_DEFAULT;
  std::u16string f_InvalidStaticPasswordScript;
  int32_t f_InvalidStaticPasswordGuardTime_Minutes = 20;
  std::u16string f_RxTxHookScript;
  TKyvDynamicPasswordAbortMode f_DynPassAbortMode = dpam_No;
  // Capture and playback AGC and high-pass filter as the roads use them.
  TKyvAGCParamsWork f_Audio_CaptAGC{}, f_Audio_PlayAGC{};
  bool f_Audio_CaptHPF_Enabled = false, f_Audio_CaptHPFWorking = false;
  int32_t f_Audio_CaptHPFOrder = 5;
  bool f_Audio_PlayHPF_Enabled = false, f_Audio_PlayHPFWorking = false;
  int32_t f_Audio_PlayHPFOrder = 5;
};
