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
#include <exception>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "audio/tzq_kyv_agc.h"
#include "audio/tzq_kyv_cli_net_sound_obj.h"
#include "audio/tzq_kyv_hpf.h"
#include "audio/tzq_kyv_paudio.h"
#include "audio/tzq_kyv_sound_reader.h"
#include "audio/tzq_kyv_sound_writer.h"
#include "connection/tzq_kyv_checkmain.h"
#include "connection/tzq_kyv_clq.h"
#include "common/tzq_kyv_config_values.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_dyn_pass.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_proto.h"
#include "connection/tzq_kyv_qflat.h"
#include "connection/tzq_kyv_message.h"
#include "audio/tzq_device_names.h"
#include "common/tzq_kyv_account.h"
#include "common/tzq_kyv_paudio_rttypes.h"
#include "common/tzq_kyv_setup_records.h"
#include "engine/tzq_kyv_cli_mngr_env.h"
#include "engine/tzq_kyv_cli_mngr_types.h"
#include "engine/tzq_kyv_cli_dtmf.h"
#include "engine/tzq_kyv_cli_scripts.h"
#include "engine/tzq_kyv_executor.h"
#include "foundation/tzq_buffer_ptr.h"
#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_pool_buffers.h"
#include "foundation/tzq_repeat_log.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_thread.h"
#include "radio/tzq_kyv_cli_signaler.h"

class TKyvAudioRT;
class TKyvServer;
class TKyvLoginInfo;
struct TKyvManagerTestAccess;

// The statistics of a transmission or reception as one log text.
std::u16string ProtocolStatisticText(TTzqTick32 aTicks, TTzqTick32 aSound, int32_t aLoops, int32_t aWaits);

class TKyvManager final : public TThread {
 public:
  static constexpr uint32_t cPoolBlockSize = 640;
  static constexpr uint32_t cPoolBlockCount = 750;
  static constexpr int32_t cFlatCapacity = 1500;
  static constexpr int32_t cTxBufCapacity = 1500;
  static constexpr TTzqTick32 cPassWait = 130;
  // How long a new static password must stand unchanged in the
  // configuration file, with the file itself, before it is taken.
  static constexpr TTzqTick32 cStaticPasswordSettleTicks = 2000;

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
  // The output lines that the stop could not lower (see
  // TKyvSignaler::OutputsLeftOn); read once the thread has ended.
  std::vector<std::u16string> OutputsLeftOn() const;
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

  // ---- txrx: transmit, receive and sound roads (any thread)
  // Asks for the transmitter as a carrier would.
  void TxRequest() { Wake(me_Cmd_TxRequest); }
  // Ends a transmission, or takes back a request not yet approved.
  void TxStop();
  // The emulated carrier, read instead of the radio's COS when radio mode
  // is off or carrier emulation is on.
  void CarrierOn() { f_CarrierEmulated.store(true); }
  void CarrierOff() { f_CarrierEmulated.store(false); }
  // Stops the audio engine; the roads bring it back to background capture.
  void StopAudio();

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

  // ---- program (console front end): the protocol's readers that the event
  // lines pull from.
  TKyvProtocol* Protocol() const { return f_Proto.get(); }
  bool GetClients(TKyvClientsArrayRef& aClients) { return f_CLQ != nullptr && f_CLQ->PullLastData(aClients); }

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
  // An error line that may come back pass after pass: the first one is
  // shown, then at most one a minute with the count.
  void ReportRepeated(const std::u16string& aLine);
  // A pass ran without error: repeats not shown yet are shown now.
  void ReportRepeatsEnded();
  static std::u16string ErrorText(const std::exception& aError);

  // ---- _loop (manager thread)
  void StartOfBody();
  void OnePass();
  void EndOfBody();
  // After a failed pass the whole wait runs, whatever comes in meanwhile.
  void WaitAfterPass(bool aPassFailed = false);
  void PushLines();
  void HandleReaderError();
  void HandleTxNotApproved();
  void HandleProtoInfo();
  void HandleProtoWarning();
  void HandleProtoError();
  void HandleBufferPoolUnderflows();
  void HandleRecorded();
  void AudioWatchdog();
  void KeepDeadCardOffTheAir();
  // The card stopped moving: the radio is unkeyed and what plays on the
  // card ends, but a reception runs on by the server's clock.
  void TakeCardOffTheAir();
  // A reception whose end came from the server waits for a drain that a
  // card standing still never gives: it ends at once.
  void EndReceptionThatCannotDrain();
  bool CardStandsStill() const;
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
  void RoadLinkLost();         // a reception or transmission that a lost link cut
  void RoadTxApproved();
  void RoadQueue();            // the play-command ring
  void RoadCarrier();          // TX-request abort, carrier got and lost
  void RoadTxRequestStop();    // TX request, TX stop
  void RoadHourInformerFiles();
  void RoadMuteMode();
  void RoadHourAndInformerScheduler();
  void RoadDtmfTimeout();
  void RoadDtmfReconnect();
  void PrepareCapture();

  // ---- _conn (manager thread)
  void HandleProxyConnectErrors();
  void HandleManagerErrors();
  void HandleGotDynamicPassword();
  void HandleConnectError();
  void HandleProtocolError();
  void HandleLoginAnswers();
  void HandleLoginAnswer(uint8_t aAnswer);
  void EndLinkSound();
  void HandleDisconnecting();
  void HandleServerTimeout();
  void HandlePeerDisconnectedAndDisconnected();
  void HandleMainServerOnlineAndInitiated();
  // The attempt whose login step is reported has ended, or its link has.
  bool LoginLinkGone() const EXCLUDES(f_Crit);
  void RaiseLoginStep(TKyvManagerWakeEvent aEvent, const TKyvEventNotify& aHandler);
  void HandleWorkMode();
  void StartConnectSoundOrTx();
  void ConnectionUpkeep();
  void StartReconnectPause();
  bool ReconnectPauseOver() const;
  TTzqTick32 TicksSince(TTzqTick32 aMark) const;
  void CountFailedAttempt();
  void ResetConnection();
  void DisconnectProtocol();
  void LeaveServer();
  void TimeoutConnection();
  void StartConnect();
  void StartDynamicPasswordRequest();
  TKyvBackupMode GetFactBackupMode() const;
  bool SelectServer(std::u16string& aAddress);
  bool DynamicPasswordsInUse() const { return f_DynamicPasswordMode != dpm_NO; }

  // ---- txrx: transmit road (_tx)
  bool ReadCos(int32_t aLevel);
  void CheckCos(int32_t aLevel);
  void DetectCarrier(int32_t aLevel, bool aWithoutLevel);
  bool AudioIsDead() const;
  bool CarrierIsReadWithoutLevel();
  void ResetCarrierDetector();
  void ConfirmCarrier();
  void LoseCarrier();
  void FilterBlocks(bool aCapture, void* const* aBlocks, int32_t aCount);
  void ProcessCapturedBlocks();
  void TakeFactClientID();
  void StartTxOnCarrier();
  void StepTxRequestEnd(TKyvTxRequestEnd aStep);
  bool RequestTxStop();
  void _tr_TxStop();
  void EndTxOnLinkLoss();
  void ReportTxEndOnLinkLoss();
  // The end line and TXSTOP hook, with the statistic in f_OnTxStop_Statistic.
  void ReportTxEnd(const TKyvEventStatistic& aHandler);
  void CaptureBack();
  void AgcOff();
  void StartSettling(TTzqTick32 aTicks);
  // ---- txrx: receive road (_rx)
  bool IsMuted() const;
  bool IsPlaying() const;
  bool IsStillPlaying() const;
  void EndTxRxKeepQueue();
  void ReportRxStop();
  void ReportRxEnd(bool aAborted);
  void EnableRx();
  void DrainClientLists();
  bool ProcessQueue();
  void QueuePlayStart();
  void QueuePlayData(int32_t aCount);
  void QueuePlayStop();
  void StartNetworkPlayback(bool aStart, bool aPttBefore, bool aMuted);
  void PlayNetworkAudio(bool aStart, bool aPttBefore, bool aMuted);
  // A running reception that the card stopped playing: keyed and played
  // again from its next voice once the card moves.
  void ResumeNetworkPlayback();
  void RaiseStatistic(const TKyvEventStatistic& aHandler, const TKyvProtocolStatistic& aStat);
  void AddRxStopStatistic(const TKyvProtocolStatistic& aStat);
  void EndRxOnLinkLoss();
  void ReportRxEndOnLinkLoss();
  // Ends a running transmission or reception with its report, as a lost
  // link does, without the audio engine; whether one ran.
  bool ReportRunEnds();
  // Whatever road a failed pass left running ends: no line stays keyed.
  void EndRoadsAfterError();
  // ---- txrx: sounds to the radio (_sound)
  bool StartSound(TKyvSoundMode aMode, TKyvControlSound aSound);
  bool StartServiceSound(TKyvControlSound aSound);
  bool StartControlSound(TKyvControlSound aSound);
  void StartExternalFiles(TKyvSoundMode aMode);
  void StartSoundPlayback();
  void FeedSound();
  void HandlePlayBufferEmpty();
  void EndSound();
  void _tr_PlayStop();
  // Ends the sound that plays without waiting for its drain, with its end
  // line and what its end would have done next; true when one played.
  // aAborted: the cut external sound's line says it was aborted.
  bool CutSound(bool aAborted = false);
  // The end line owed to the start line of the current sound, of that
  // line's kind; aCut: something else ended it before it played out.
  void ReportSoundEnd(bool aCut);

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
  // Error lines of the manager thread that may repeat (manager thread only).
  TTzqRepeatLog f_ErrorLog;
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
  std::vector<std::u16string> f_OutputsLeftOn GUARDED_BY(f_SignalerLock);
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
    int32_t f_Audio_Max = 0;  // the last level or status of either direction
    // Each road reads its own direction's last word: a capture level that
    // came after a playback status must not read as the playback's end.
    int32_t f_Audio_CaptMax = 0;
    int32_t f_Audio_PlayMax = 0;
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
  // One argument alone: the level of every capture and play pass is read
  // without copying the texts of the other events.
  template <class T>
  T Arg(T TSinkArgs::*aField) const EXCLUDES(f_Crit) {
    TTzqLockGuard lock(f_Crit);
    return f_Args.*aField;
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
  // Read by the front end's MuteMode property.
  std::atomic<TKyvMuteMode> f_MuteMode{kmm_MuteNo};
  std::atomic<TKyvManagerState> f_State{MGR_STATE_ABORTING};
  bool f_Initiated = false;
  TTzqTick32 f_TxLastTick = 0;
  std::atomic<bool> f_RadioMode{false};
  TTzqTick32 f_IterTick = 0;
  TKyvTxRequestError f_TxRequestError = tre_OK;
  std::atomic<bool> f_Work{false};
  int32_t f_ClientsCount = 0;
  TKyvPasswordCycle f_PasswordCycle = dpc_Static;
  // Per cycle: 0 ERROR, 1 BLOCK, 2 WRONG, or cPassNotTried: not offered
  // since the last verdict or the start of the round.
  static constexpr uint8_t cPassNotTried = 0xFF;
  std::array<uint8_t, 3> f_PassAnswers{cPassNotTried, cPassNotTried, cPassNotTried};
  std::atomic<bool> f_ThreadIsRunning{false};
  std::atomic<bool> f_PttStatus{false}, f_LightStatus{false};
  std::atomic<bool> f_PttEnabled{true};

  // Settings read at creation ([System], [Manager], [Audio], [Server]); the
  // front end may change them through the properties while the engine runs.
  std::atomic<bool> f_LogExec{true}, f_LogPtt{false};
  bool f_LogAudioErrors = false;
  std::u16string f_ManagerAddress GUARDED_BY(f_Crit);
  std::atomic<int32_t> f_ManagerPort{0};
  std::atomic<TKyvDynamicPasswordMode> f_DynamicPasswordMode{dpm_NO};
  std::atomic<int32_t> f_DynamicPasswordLatency{0};
  std::atomic<int32_t> f_DynamicPasswordInterval{0};
  std::atomic<int32_t> f_Audio_DeadTimeout{5}, f_Audio_DeadInterval{25};
  std::atomic<TTzqTick32> f_Audio_DeadTimeoutTicks{5000}, f_Audio_DeadIntervalTicks{25000};
  TTzqTick32 f_Audio_LastAliveTick = 0;
  bool f_Audio_DeadInterval_Flag = false;
  TTzqTick32 f_Audio_DeadDeclaredTick = 0;  // start of the quiet interval
  bool f_Audio_DeadSeen = false;            // the card was dead at the last look
  std::atomic<int32_t> f_ReconnectMaxCount{2};
  std::atomic<TTzqTick32> f_ReconnectInterval{1000};
  int32_t f_ReconnectCounter = 0;
  bool f_ReconnectPause = false;
  TTzqTick32 f_ReconnectPauseTick = 0;
  TKyvUseProxyFlag f_MainServerUseProxyFlag = kupf_DEFAULT, f_BackupServerUseProxyFlag = kupf_DEFAULT;
  std::atomic<TKyvBackupServerMode> f_BackupServerMode{bsm_YES};
  std::u16string f_ForcedBackupServerAddress GUARDED_BY(f_Crit);
  std::atomic<int32_t> f_ForcedBackupServerPort{0};
  std::u16string f_ForcedBackupServetNetwork GUARDED_BY(f_Crit);
  std::atomic<TKyvUseProxyFlag> f_ForcedBackupServerUseProxyFlag{kupf_DEFAULT};
  std::u16string f_InvalidStaticPasswordScript GUARDED_BY(f_Crit);
  std::atomic<int32_t> f_InvalidStaticPasswordGuardTime_Minutes{20};
  std::u16string f_RxTxHookScript GUARDED_BY(f_Crit);
  // Read by the front end once a one-shot request has ended.
  std::atomic<TKyvDynamicPasswordAbortMode> f_DynPassAbortMode{dpam_No};
  // Capture and playback AGC and high-pass filter as the roads use them.
  TKyvAGCParamsWork f_Audio_CaptAGC{}, f_Audio_PlayAGC{};
  bool f_Audio_CaptHPF_Enabled = false, f_Audio_CaptHPFWorking = false;
  int32_t f_Audio_CaptHPFOrder = 5;
  bool f_Audio_PlayHPF_Enabled = false, f_Audio_PlayHPFWorking = false;
  int32_t f_Audio_PlayHPFOrder = 5;
  // ---- conn: connection control, password cycle, commands and properties
 public:
  // One-shot requests to the system manager (the register and dynpass
  // commands); their outcome ends the engine instead of a reconnect.
  void GetNewStaticPassword(const TKyvAccount& aAccount);
  void GetNewDynamicPassword(const TKyvAccount& aAccount, const std::u16string& aServerAddressForDynamicPass,
                             int32_t aServerPortForDynamicPass);
  // Any thread. Sent only while logged in; otherwise dropped. True when the
  // message went to the protocol thread.
  bool SendMessage(std::unique_ptr<TKyvMessage> aMessage);
  bool SendMessageSimple(const std::string& aClientID, const std::u16string& aText);
  // Stops the thread and waits for its end (serving Synchronize meanwhile
  // when called on the main thread).
  void FatalAbort();

  void AudioDevicesNamesRefresh();
  void AudioDevicesNamesListIn(TDeviceNamesList& aNames) const;
  void AudioDevicesNamesListOut(TDeviceNamesList& aNames) const;
  void AdminMuteClient(const std::string& aClientID) { f_Proto->AdminMuteClient(aClientID); }
  void AdminUnmuteClient(const std::string& aClientID) { f_Proto->AdminUnmuteClient(aClientID); }
  void AdminBlockClient(const std::string& aClientID) { f_Proto->AdminBlockClient(aClientID); }
  void AdminUnblockClient(const std::string& aClientID) { f_Proto->AdminUnblockClient(aClientID); }
  void OwnerMakeAdmin(const std::string& aClientID) { f_Proto->OwnerMakeAdmin(aClientID); }
  void OwnerDeleteAdmin(const std::string& aClientID) { f_Proto->OwnerDeleteAdmin(aClientID); }
  void AccessAddEmail(const std::u16string& aEMail) { f_Proto->AccessAddEMail(aEMail); }
  void AccessDeleteEmail(const std::u16string& aEMail) { f_Proto->AccessDeleteEMail(aEMail); }
  void AccessMarkEmail(const std::u16string& aEMail) { f_Proto->AccessMarkEMail(aEMail); }
  void AccessUnmarkEmail(const std::u16string& aEMail) { f_Proto->AccessUnmarkEMail(aEMail); }
  void AccessInfoToSet(const std::u16string& aText) { f_Proto->AccessInfoToSet(aText); }
  void SendUnknownCommand() { f_Proto->SendUnknownCommand(); }
  void UnregisterStaticInterfaces();
  void UnRegisterSignalInterface(TKyvIfcSignalType aSignal);
  std::unique_ptr<TKyvMessage> GetMessage() { return f_Proto->GetMessage(); }
  bool GetMarker(uint8_t& aMarker) { return f_Proto->GetMarker(aMarker); }
  bool GetOpenedFileName(std::u16string& aName) { return f_SoundReader->GetOpenedFileName(aName); }
  void GetControlSoundFileName(TKyvControlSound aSound, std::u16string& aName) const {
    aName = f_SoundReader->GetSoundFileName(aSound);
  }
  void GetSkippedBlocksInfo(TKyvAudioPASkippedBlocksInfo& aInfo);
  // "Empty external file name"; "File does not exist: "%s"".
  void RegisterExternalFile(const std::u16string& aFileName);
  void PlayExternalFiles() { Wake(me_Cmd_Play_External_File); }
  // A whole direction: the AGC and filter properties, then the engine.
  void CaptParams(const TKyvAudioParams& aParams);
  void PlayParams(const TKyvAudioParams& aParams);
  void SetInternetParams(const TKyvInternetParameters& aInternet);

  // Forwarded to the protocol thread and the link.
  TKyvVisibleStatus VisibleStatus() const { return f_Proto->VisibleStatus(); }
  void SetVisibleStatus(TKyvVisibleStatus aValue) { f_Proto->SetVisibleStatus(aValue); }
  bool DisableAck() const { return f_Proto->DisableAck(); }
  void SetDisableAck(bool aValue) { f_Proto->SetDisableAck(aValue); }
  int32_t ClientVersion() const { return f_Proto->ClientVersion(); }
  void SetClientVersion(int32_t aValue) { f_Proto->SetClientVersion(aValue); }
  void SetDisconnectAfterConnect(bool aValue) { f_Proto->SetDisconnectAfterConnect(aValue); }
  void SetDisconnectAfterConnectStr(bool aValue) { f_Proto->SetDisconnectAfterConnectStr(aValue); }
  void SetDisconnectAfterReceiveHandshakeAnswer(bool aValue) {
    f_Proto->SetDisconnectAfterReceiveHandshakeAnswer(aValue);
  }
  std::u16string NetworkName() const { return f_Proto->NetworkName(); }
  int32_t ProtocolExtFlagsWork() const { return f_Proto->ProtoExtFlagsWork(); }
  std::u16string AccessInfo() const { return f_Proto->AccessInfo(); }
  std::u16string FactConnectedAddress() const;
  std::u16string FactConnectedIP() const { return f_Proto->ServerIP(); }
  int32_t FactConnectedPort() const;
  TKyvClientPrivilege Privilege() const { return f_Proto->Privilege(); }
  void SetAccessListEnabled(bool aValue);
  void SetAccessMarkedEnabled(bool aValue);
  TKyvBlockMuteArray BlocksArray() const { return f_Proto->BlocksArray(); }
  TKyvBlockMuteArray MutesArray() const { return f_Proto->MutesArray(); }
  TKyvAdminsArray AdminsArray() const { return f_Proto->AdminsArray(); }
  TKyvRightsArray RightsArray() const { return f_Proto->RightsArray(); }
  TKyvModesArray ModesArray() const { return f_Proto->ModesArray(); }
  TKyvNetworksArray NetworksArray() const { return f_Proto->NetworksArray(); }
  TKyvNoticesArray NoticesArray() const { return f_Proto->NoticesArray(); }
  TKyvBackupMode FactBackupMode() const { return GetFactBackupMode(); }

  // Forwarded to the connection maker (time-outs in seconds).
  TKyvProxyType ProxyType() const { return f_Maker->ProxyType(); }
  void SetProxyType(TKyvProxyType aValue) { f_Maker->SetProxyType(aValue); }
  std::u16string ProxyAddress() const { return f_Maker->ProxyAddress(); }
  void SetProxyAddress(const std::u16string& aValue) { f_Maker->SetProxyAddress(aValue); }
  int32_t ProxyPort() const { return f_Maker->ProxyPort(); }
  void SetProxyPort(int32_t aValue) { f_Maker->SetProxyPort(aValue); }
  std::u16string ProxyCharsetName() const { return f_Maker->ProxyCharsetName(); }
  void SetProxyCharsetName(const std::u16string& aValue) { f_Maker->SetProxyCharsetName(aValue); }
  std::u16string ProxyUsername() const { return f_Maker->ProxyUsername(); }
  void SetProxyUsername(const std::u16string& aValue) { f_Maker->SetProxyUsername(aValue); }
  std::u16string ProxyPassword() const { return f_Maker->ProxyPassword(); }
  void SetProxyPassword(const std::u16string& aValue) { f_Maker->SetProxyPassword(aValue); }
  int32_t ProxyConnectTimeout() const { return static_cast<int32_t>(f_Maker->ProxyConnectTimeoutTicks() / 1000); }
  void SetProxyConnectTimeout(int32_t aSeconds);
  int32_t ServerConnectTimeout() const { return static_cast<int32_t>(f_Maker->ServerConnectTimeoutTicks() / 1000); }
  void SetServerConnectTimeout(int32_t aSeconds);
  int32_t ServerActivityTimeout() const { return f_Maker->ServerActivityTimeout(); }
  void SetServerActivityTimeout(int32_t aSeconds) { f_Maker->SetServerActivityTimeout(aSeconds); }
  bool ServerPreferIPv4() const { return f_Maker->PreferIPv4(); }
  void SetServerPreferIPv4(bool aValue) { f_Maker->SetPreferIPv4(aValue); }
  const TCharsetList& CharsetsCodeList() const { return f_CharsetsCodeList; }

  // Forwarded to the audio engine: only the DTMF ones are safe without one
  // (they read -1 and ignore writes).
  TKyvAudioConvertQuality CaptQuality() const { return f_Audio->CaptQuality(); }
  void SetCaptQuality(TKyvAudioConvertQuality aValue) { f_Audio->SetCaptQuality(aValue); }
  TKyvAudioConvertQuality PlayQuality() const { return f_Audio->PlayQuality(); }
  void SetPlayQuality(TKyvAudioConvertQuality aValue) { f_Audio->SetPlayQuality(aValue); }
  int32_t CaptFactor() const { return f_Audio->CaptFactor(); }
  void SetCaptFactor(int32_t aValue) { f_Audio->SetCaptFactor(aValue); }
  int32_t PlayFactor() const { return f_Audio->PlayFactor(); }
  void SetPlayFactor(int32_t aValue) { f_Audio->SetPlayFactor(aValue); }
  int32_t CaptSampleRate() const { return f_Audio->CaptSampleRate(); }
  void SetCaptSampleRate(int32_t aValue) { f_Audio->SetCaptSampleRate(aValue); }
  int32_t PlaySampleRate() const { return f_Audio->PlaySampleRate(); }
  void SetPlaySampleRate(int32_t aValue) { f_Audio->SetPlaySampleRate(aValue); }
  // The high rate is 44100 Hz, the low one 8000 Hz.
  bool CaptMode48K() const { return CaptSampleRate() == cDefaultSampleRate; }
  void SetCaptMode48K(bool aValue) { SetCaptSampleRate(aValue ? cDefaultSampleRate : 8000); }
  bool PlayMode48K() const { return PlaySampleRate() == cDefaultSampleRate; }
  void SetPlayMode48K(bool aValue) { SetPlaySampleRate(aValue ? cDefaultSampleRate : 8000); }
  static constexpr int32_t cDefaultSampleRate = 44100;
  int32_t DefaultSampleRate() const { return cDefaultSampleRate; }
  bool CaptDTMFEnabled() const { return f_Audio->CaptDTMFEnabled(); }
  void SetCaptDTMFEnabled(bool aValue) { f_Audio->SetCaptDTMFEnabled(aValue); }
  int32_t CaptDtmfSilenceThreshold() const;
  void SetCaptDtmfSilenceThreshold(int32_t aValue);
  int32_t CaptDtmfQualityThreshold() const;
  void SetCaptDtmfQualityThreshold(int32_t aValue);
  int32_t CaptDtmfFactor() const;
  void SetCaptDtmfFactor(int32_t aValue);
  int32_t AudioMeterMode() const { return f_Audio->MeterMode(); }
  void SetAudioMeterMode(int32_t aValue) { f_Audio->SetMeterMode(aValue); }
  std::u16string CaptDeviceName() const { return f_Audio->CaptDeviceName(); }
  void SetCaptDeviceName(const std::u16string& aValue) { f_Audio->SetCaptDeviceName(aValue); }
  std::u16string PlayDeviceName() const { return f_Audio->PlayDeviceName(); }
  void SetPlayDeviceName(const std::u16string& aValue) { f_Audio->SetPlayDeviceName(aValue); }
  bool Capt8Bit() const { return false; }
  void SetCapt8Bit(bool) {}
  int32_t CheckServerInterval() const { return f_Checker->CheckInterval(); }
  void SetCheckServerInterval(int32_t aSeconds) { f_Checker->SetCheckInterval(aSeconds); }

  // The manager's own settings.
  TKyvMuteMode MuteMode() const { return f_MuteMode.load(); }
  void SetMuteMode(TKyvMuteMode aValue);
  TKyvBackupServerMode BackupServerMode() const { return f_BackupServerMode.load(); }
  void SetBackupServerMode(TKyvBackupServerMode aValue) { f_BackupServerMode.store(aValue); }
  std::u16string ForcedBackupServerAddress() const;
  void SetForcedBackupServerAddress(const std::u16string& aValue);
  int32_t ForcedBackupServerPort() const { return f_ForcedBackupServerPort.load(); }
  void SetForcedBackupServerPort(int32_t aValue) { f_ForcedBackupServerPort.store(aValue); }
  std::u16string ForcedBackupServerNetwork() const;
  void SetForcedBackupServerNetwork(const std::u16string& aValue);
  TKyvUseProxyFlag ForcedBackupServerUseProxyFlag() const { return f_ForcedBackupServerUseProxyFlag.load(); }
  void SetForcedBackupServerUseProxyFlag(TKyvUseProxyFlag aValue) { f_ForcedBackupServerUseProxyFlag.store(aValue); }
  std::u16string ManagerAddress() const;
  void SetManagerAddress(const std::u16string& aValue);
  int32_t ManagerPort() const { return f_ManagerPort.load(); }
  void SetManagerPort(int32_t aValue) { f_ManagerPort.store(aValue); }
  int32_t ManagerLatency() const { return f_DynamicPasswordLatency.load(); }
  void SetManagerLatency(int32_t aValue) { f_DynamicPasswordLatency.store(aValue); }
  TKyvDynamicPasswordMode DynamicPasswordMode() const { return f_DynamicPasswordMode.load(); }
  void SetDynamicPasswordMode(TKyvDynamicPasswordMode aValue) { f_DynamicPasswordMode.store(aValue); }
  int32_t DynamicPasswordInterval() const { return f_DynamicPasswordInterval.load(); }
  void SetDynamicPasswordInterval(int32_t aValue) { f_DynamicPasswordInterval.store(aValue); }
  std::u16string InvalidStaticPasswordScript() const;
  void SetInvalidStaticPasswordScript(const std::u16string& aValue);
  int32_t InvalidStaticPasswordGuardTime() const { return f_InvalidStaticPasswordGuardTime_Minutes.load(); }
  void SetInvalidStaticPasswordGuardTime(int32_t aMinutes);
  TTzqTick32 InvalidStaticPasswordGuardTimeTicks() const { return f_InvalidStaticPasswordGuardTime_Ticks.load(); }
  std::u16string RxTxHookScript() const;
  void SetRxTxHookScript(const std::u16string& aValue);
  bool LogExec() const { return f_LogExec.load(); }
  void SetLogExec(bool aValue) { f_LogExec.store(aValue); }
  bool LogPtt() const { return f_LogPtt.load(); }
  void SetLogPtt(bool aValue) { f_LogPtt.store(aValue); }
  std::u16string FactClientIDU() const;
  std::u16string FactClientIDW() const;
  std::u16string StaticPassEMail() const;
  TKyvDynamicPasswordAbortMode DynPassAbortMode() const { return f_DynPassAbortMode.load(); }

  // AGC and high-pass filter. The front end's values wait under the lock
  // until the manager thread, which owns the working copies, takes them at
  // the start of its next pass; reading gives the newest value asked for.
  static constexpr int32_t AGCLevelMin = 50, AGCLevelMax = 100;
  static constexpr float AGCMaxGainMin = 0.0f, AGCMaxGainMax = 60.0f;
  bool CaptAGCEnabled() const;
  void SetCaptAGCEnabled(bool aValue);
  bool PlayAGCEnabled() const;
  void SetPlayAGCEnabled(bool aValue);
  int32_t CaptAGCLevel() const;
  void SetCaptAGCLevel(int32_t aValue);
  int32_t PlayAGCLevel() const;
  void SetPlayAGCLevel(int32_t aValue);
  float CaptAGCMaxGain() const;
  void SetCaptAGCMaxGain(float aValue);
  float PlayAGCMaxGain() const;
  void SetPlayAGCMaxGain(float aValue);
  bool CaptHPFEnabled() const;
  void SetCaptHPFEnabled(bool aValue);
  bool PlayHPFEnabled() const;
  void SetPlayHPFEnabled(bool aValue);
  int32_t CaptHPFOrder() const;
  void SetCaptHPFOrder(int32_t aValue);
  int32_t PlayHPFOrder() const;
  void SetPlayHPFOrder(int32_t aValue);

 private:
  // Used by the DTMF commands: the next login goes to this server.
  void SwitchServer(const std::u16string& aServer, int32_t aPort, const std::u16string& aNetworkName);
  void HandleLoginAnswerDupl();
  void RunInvalidPasswordScript();
  // A password the server has just refused is not offered again at once.
  bool RefusedAgain(const std::u16string& aPassword) const;
  // A dynamic password the server refused since the last login.
  bool Stale(const std::u16string& aPassword) const;
  // The system manager is asked for the login at most once a reconnect
  // interval, whatever the server and the manager answer.
  bool DynamicPasswordRequestAllowed() const;
  // After the server refused the static password, the next login waits the
  // guard time, unless a new static password turns up in the configuration
  // file meanwhile.
  void StartStaticPasswordGuard();
  bool StaticPasswordGuardHolds();
  void ApplyFilterSettings();
  struct TFilterSettings {
    TKyvAGCParamsWork Capt{}, Play{};
    bool CaptHPF = false, PlayHPF = false;
    int32_t CaptHPFOrder = 5, PlayHPFOrder = 5;
  };
  template <class F>
  bool ChangeFilters(F aChange);

  TFilterSettings f_FiltersToSet GUARDED_BY(f_Crit);
  bool f_FiltersChanged GUARDED_BY(f_Crit) = false;
  std::u16string f_StaticPass_EMail GUARDED_BY(f_Crit);
  std::u16string f_OnChangeServer_Server;
  int32_t f_OnChangeServer_Port = 0;
  std::u16string f_OnChangeServer_NetworkName;
  // The dynamic passwords the server refused in the last verdict, until a
  // login succeeds or a reconnect pause has passed.
  std::vector<std::u16string> f_RefusedDynPasses;
  // The dynamic passwords the server refused in the last verdict that
  // refused any, kept over the pause until a login succeeds: the round after
  // the pause asks the system manager for a fresh one instead.
  std::vector<std::u16string> f_StaleDynPasses;
  // A request to the system manager for the login started within the last
  // reconnect interval, and when.
  bool f_DynPassAsked = false;
  TTzqTick32 f_DynPassAskedTick = 0;
  // The static password the server refused (empty: no guard), when, and when
  // the configuration file was last looked at for a new one.
  std::u16string f_RefusedStaticPassword;
  TTzqTick32 f_RefusedStaticPasswordTick = 0;
  TTzqTick32 f_StaticPasswordLookTick = 0;
  TTzqTick32 f_StaticPasswordGuardTicks = 0;
  // A new static password seen in the configuration file and the file's
  // stamp then (empty: none), until a look a moment later finds both again.
  std::u16string f_NewStaticPassword;
  TFileStamp f_NewStaticPasswordStamp;
  std::atomic<TTzqTick32> f_InvalidStaticPasswordGuardTime_Ticks{20 * 60000};

  // ---- periph: DTMF commands, hour announcements and informer, the
  // recorder, the executor and the manager's event scripts (_dtmf, _hours,
  // _periph).
 public:
  // Any thread.
  void SetDtmfCommandsText(const std::u16string& aText) EXCLUDES(f_Crit);
  TKyvCLIDtmfCommands DtmfCommands() const EXCLUDES(f_Crit);
  int32_t DtmfCommandTimeout() const { return f_DtmfCommandTimeout.load(); }
  void SetDtmfCommandTimeout(int32_t aSeconds);
  void PlayCurrentHour() EXCLUDES(f_Crit);
  void PlayTheHour(int32_t aHour, int32_t aMinute) EXCLUDES(f_Crit);
  // "10_15" for a quarter past ten; "10_00" in test mode.
  static std::u16string HourFileName(int32_t aHour, int32_t aMinute, bool aDebug);
  TKyvSoundWriter* Writer() const { return f_Writer.get(); }

 private:
  // _dtmf (manager thread)
  void HandleDtmfTone(char aTone);
  void RunDtmfExec(const TKyvCLIDtmfCommand& aCommand);
  // Drops the entry in progress; a TX request ends it too.
  void EndDtmfEntry();
  // Runs when a control sound or an end-of-transmission sound ends, and
  // after a lost carrier without a sound: the pending network or server
  // change is made then.
  void ApplyDtmfReconnect();
  // Leaves the server and comes back to the new target after the reconnect
  // pause. Stands in for the connection control's server switch.

  // _hours (manager thread unless said)
  void ReadHourSettings();
  TDateTime HourCorrectedNow();  // any thread
  TTzqTick32 HourWakeLeadTicks();  // any thread
  int32_t CurrentHourInterval();
  void NoteChannelActivity(const TKyvProtocolStatistic& aStatistic);
  void HandleHourCommand();
  void HandleInformerCommand();
  bool ChooseInformerFile(std::u16string& aName);
  // Starts the files queued in the reader as the sound of aMode; nothing
  // while busy or with no file queued.
  void StartQueuedFiles(TKyvSoundMode aMode);
  // For the drained playback of an hour, informer or connect sound: queues
  // the files its script named and starts them (true), or drops the
  // script's output (false: the ordinary sound ends as usual).
  bool ContinueWithScriptSounds(TKyvSoundScriptKind aKind);

  // _periph
  void CreatePeriphWorkers();
  void BindPeriphEvents();
  void StartPeriphWorkers();
  bool PeriphThreadsRunning() const;
  void AbortPeriphWorkers();
  void FreePeriphWorkers() noexcept;
  void PostScript(const TKyvScriptReport& aReport);
  void PostSoundScriptStart(TKyvSoundScriptKind aKind, const std::u16string& aExtra = std::u16string());
  void RunRxHookScript(bool aStart, const TKyvClientRec& aTalker);
  void RunTxHookScript(bool aStart);
  void StartConnectSoundScript();

  std::unique_ptr<TKyvSoundWriter> f_Writer;
  std::unique_ptr<TKyvExecutorProcess> f_Executor;
  std::unique_ptr<TKyvSoundScripts> f_SoundScripts;

  TKyvCLIDtmfCommands f_DtmfCommands GUARDED_BY(f_Crit);
  std::atomic<int32_t> f_DtmfCommandTimeout{15};
  std::atomic<TTzqTick32> f_DtmfCommandTimeoutTicks{15000};
  bool f_LogDtmfTones = false, f_LogDtmfCommands = false;
  bool f_DtmfEntryActive = false;
  TTzqTick32 f_DtmfEntryTick = 0;
  std::string f_DtmfEntryDigits;
  bool f_DtmfReconn = false;
  TKyvCLIDtmfCommandCode f_DtmfReconnCmd = kcdc_Reset;
  std::u16string f_DtmfReconnServer;
  int32_t f_DtmfReconnPort = 0;
  std::u16string f_DtmfReconnNetwork;

  std::u16string f_ExeDir;
  std::atomic<bool> f_Hour_Enabled{false};
  bool f_Hour_Debug = false;
  std::u16string f_Hour_Dir;
  std::atomic<int32_t> f_Hour_IntervalMinutes{60}, f_Hour_IntervalSeconds{3600};
  int32_t f_Hour_CurrInterval = -1;
  std::atomic<bool> f_Hour_IntervalKnown{false};  // false: the manager thread recomputes the interval
  int32_t f_Hour_GuardTime = 120;
  std::u16string f_Hour_FileName GUARDED_BY(f_Crit);
  std::atomic<int32_t> f_Hour_Correction{0};
  bool f_Hour_ExtEnabled = false;
  std::u16string f_Hour_ExtDir, f_Hour_ExtScript, f_Hour_ExtTempDir;
  bool f_Hour_ExtKeepEnabled = true;
  int32_t f_Hour_ExtKeepTime = 180;
  TKyvInformerWorkParams f_Infrmr;
  TTzqTick32 f_Infrmr_Last = 0, f_Infrmr_LastSilence = 0;
  int32_t f_Infrmr_LastIdx = -1;
  uint32_t f_Infrmr_LastCRC = 0;
  std::mt19937 f_Infrmr_Random;  // seeded once, at creation

  // ---- properties of the roads, hours and DTMF (any thread; clamped)
 public:
  int32_t CTCSSWakeTime() const { return f_CTCSS_WakeTime.load(); }
  void SetCTCSSWakeTime(int32_t aMs);
  int32_t CourtesyDelay() const { return static_cast<int32_t>(f_CourtesyDelayTicks.load()); }
  void SetCourtesyDelay(int32_t aMs);
  int32_t SquelchSettlingTime() const { return static_cast<int32_t>(f_SquelchSettlingTicks.load()); }
  void SetSquelchSettlingTime(int32_t aMs);
  int32_t SquelchSettlingTimeIn() const { return static_cast<int32_t>(f_SquelchSettlingTicksIn.load()); }
  void SetSquelchSettlingTimeIn(int32_t aMs);
  int32_t SkipShortTime() const { return f_SkipShortTicks.load(); }
  void SetSkipShortTime(int32_t aMs);
  TTzqTick32 CarrierCatchTime() const { return f_CarrierCatchTime.load(); }
  void SetCarrierCatchTime(TTzqTick32 aMs);
  TTzqTick32 CarrierLostTime() const { return f_CarrierLostTime.load(); }
  void SetCarrierLostTime(TTzqTick32 aMs);
  bool CarrierEmulationMode() const { return f_CarrierEmulationMode.load(); }
  void SetCarrierEmulationMode(bool aValue) { f_CarrierEmulationMode.store(aValue); }
  bool CarrierDetected() const { return f_CarrierDetected.load(); }
  bool ResetCosDetectorOnTxRejectEnabled() const { return f_ResetCosDetectorOnTxRejectEnabled.load(); }
  void SetResetCosDetectorOnTxRejectEnabled(bool aValue) { f_ResetCosDetectorOnTxRejectEnabled.store(aValue); }
  TTzqTick32 ResetCosDetectorOnTxRejectDelay() const { return f_ResetCosDetectorOnTxRejectDelay.load(); }
  void SetResetCosDetectorOnTxRejectDelay(TTzqTick32 aMs) { f_ResetCosDetectorOnTxRejectDelay.store(aMs); }
  bool HourEnabled() const { return f_Hour_Enabled.load(); }
  void SetHourEnabled(bool aValue);
  int32_t HourCorrection() const { return f_Hour_Correction.load(); }
  void SetHourCorrection(int32_t aMs);
  int32_t HourInterval() const { return f_Hour_IntervalMinutes.load(); }
  void SetHourInterval(int32_t aMinutes);
  // As if the audio engine had decoded the key (when an engine exists).
  void PutDtmfChar(char aKey);

 private:
  std::atomic<int32_t> f_SkipShortTicks{0}, f_SkipShortBlocks{0};

  // ---- txrx: roads' state (manager thread unless atomic). The timing
  // values are the front end's properties; their setters clamp them.
  std::atomic<bool> f_CarrierEmulationMode{false}, f_CarrierEmulated{false};
  std::atomic<TTzqTick32> f_CarrierCatchTime{0}, f_CarrierLostTime{0};
  TTzqTick32 f_CarrierCatchTick = 0, f_CarrierLostTick = 0, f_CarrierDroppedTick = 0;
  bool f_CarrierCatchFlag = false, f_CarrierLostFlag = false;
  bool f_CarrierPrev = false;
  std::atomic<bool> f_CarrierDetected{false};
  std::atomic<bool> f_ResetCosDetectorOnTxRejectEnabled{false};
  std::atomic<TTzqTick32> f_ResetCosDetectorOnTxRejectDelay{500};
  bool f_ResetCosDetectorOnTxRejectDelayStarted = false;
  TTzqTick32 f_ResetCosDetectorOnTxRejectDelayTick = 0;
  // How far the pending TX request has come to its end; changed only by
  // StepTxRequestEnd.
  TKyvTxRequestEnd f_TxRequestEnd = trq_Open;
  std::atomic<TTzqTick32> f_CourtesyDelayTicks{0};
  std::atomic<TTzqTick32> f_SquelchSettlingTicks{1}, f_SquelchSettlingTicksIn{1};
  TTzqTick32 f_SqlSettlingTime_WorkTicks = 0, f_SqlSettlingTime_StartTick = 0;
  std::atomic<int32_t> f_CTCSS_WakeTime{0};
  bool f_CaptAfterApproval = false;
  int32_t f_PlayBufferLimitTime = 1200;  // [Audio], clamped
  TKyvProtocolStatistic f_OnTxStop_Statistic{};
  TKyvAGCState f_AGC{};
  TKyvAGCData f_AGCData{};
  THPFData f_HPF{};
  TKyvQueueFlatCmd f_LastQCmd;
  TKyvClientRec f_OnRxStart_Rec;
  std::string f_Last_ClientID;
  // A reception was reported with OnRxStart and its end not yet.
  bool f_RxStartReported = false;
  TKyvProtocolStatistic f_OnRxStop_Statistics{};
  TTzqTick32 f_RxStartTick = 0;
  bool f_ReaderEOF = false;
  bool f_ReaderFailed = false;  // a reader error came in, not yet judged
  // The files playing cut a control sound: they end in its place.
  bool f_SoundCutControlSound = false;
  // The kind of start line the current sound reported and whose end line
  // is still owed. The line's kind, not the sound mode of the moment,
  // names its end: the mode may have moved on to the sound that cut it.
  enum TKyvSoundLine : uint8_t { ksl_None, ksl_Service, ksl_External };
  TKyvSoundLine f_SoundLine = ksl_None;
  // The control sound the current sound asked the reader for: a start of
  // another one comes from a sound that was cut before its start was seen.
  TKyvControlSound f_SoundAsked = csnd_Courtesy;
  TTzqTick32 f_ReaderFailTick = 0;
  bool f_PassTimedOut = false;  // this pass follows a wait that timed out
  bool f_PlayStalled = false;  // the device reports a stopped playback
  // The running reception lost its card (taken off the air, or begun on a
  // dead one): it plays again from its next voice once the card moves.
  bool f_RxOffTheAir = false;
  // A dead card was left as it was; background capture once it moves.
  bool f_CaptureBackWhenAlive = false;
  TTzqTick32 f_PlayStalledTick = 0;

  // ---- the transmit ring's bound, and DtmfReset
 public:
  // Blocks the transmit ring may hold (3 s of audio) before the oldest are
  // dropped: a paced capture never gets this far ahead of the sending.
  static constexpr int32_t cTxBacklogBlocks = 75;
  // Captured blocks dropped so far because the capture ran ahead (any thread).
  int64_t TxDroppedBlocks() const { return f_TxDroppedBlocks.load(); }
  // Back to the configured network: the manager thread sets the link's
  // network name and leaves the server; the reconnect finds that network.
  void DtmfReset() EXCLUDES(f_Crit);

 private:
  void DropTxBacklog(int32_t aIncoming);
  void HandleDtmfReset();
  std::atomic<int64_t> f_TxDroppedBlocks{0};
  bool f_TxDropWarned = false;
};
