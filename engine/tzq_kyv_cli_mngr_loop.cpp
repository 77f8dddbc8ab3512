// The manager thread's body: one pass after another, each taking the pending
// wake events and handling them in one fixed order, then sleeping at most
// 130 ms when nothing new came in. The order matters: an earlier handler may
// set an event for a later one of the same pass.
#include <algorithm>
#include <exception>
#include <string>

#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_mngr.h"

void TKyvManager::Execute() {
  StartOfBody();
  while (!Terminated()) {
    bool failed = false;
    try {
      OnePass();
    } catch (const std::exception& e) {
      failed = true;
      ReportLoopError(ErrorText(e));
    } catch (...) {
      failed = true;
      ReportLoopError(u"unknown exception");
    }
    if (failed) {
      EndRoadsAfterError();
    } else {
      try {
        ReportRepeatsEnded();
      } catch (...) {
      }
    }
    // Events set for a handler whose turn had passed, and the rest of a pass
    // that an exception ended, are handled in the next pass.
    ReturnUnhandled();
    if (Terminated()) continue;
    try {
      WaitAfterPass(failed);
    } catch (const std::exception& e) {
      ReportLoopError(ErrorText(e));
    }
  }
  EndOfBody();
}

void TKyvManager::StartOfBody() {
  f_ThreadIsRunning.store(true);
  f_IterTick = f_Env->Ticks();
  f_Audio_LastAliveTick = f_IterTick;
  // Background capture delivers the levels that the carrier detector reads.
  if (f_Audio != nullptr) {
    try {
      f_Audio->CaptStartBack();
    } catch (const std::exception& e) {
      ReportLoopError(ErrorText(e));
    }
  }
}

void TKyvManager::OnePass() {
  f_IterTick = f_Env->Ticks();
  RoadDtmfTimeout();
  TakePending();
  ApplyFilterSettings();
  if ((f_MngrFlags & mf_NO_HOURS) == 0) RoadHourAndInformerScheduler();
  PushLines();
  if (Take(me_Evn_Reader_Error)) HandleReaderError();
  RoadSoundStart();
  if (Take(me_Evn_Proto_TxDataWritten)) f_TxLastTick = f_IterTick;
  if (Take(me_Int_TxNotApproved)) HandleTxNotApproved();
  RoadCaptureLevel();
  RoadPlayLevel();
  RoadDtmf();
  RoadTxDataEnded();
  RoadSoundFeed();
  RoadTxRejected();
  RoadLinkLost();
  if (Take(me_Evn_Proto_Info)) HandleProtoInfo();
  if (Take(me_Evn_Proto_Warning)) HandleProtoWarning();
  if (Take(me_Evn_Proto_Error)) HandleProtoError();
  if (Take(me_Evn_Proto_ProxyConnecting)) {
    Raise(OnProxyConnecting, [this] {
      const TSinkArgs a = Args();
      OnProxyConnecting(a.f_Proto_ProxyConnecting_Type, a.f_Proto_ProxyConnecting_Address,
                        a.f_Proto_ProxyConnecting_Port);
    });
  }
  if (Take(me_Evn_Proto_ProxyConnected)) RaiseNotify(OnProxyConnected);
  HandleProxyConnectErrors();
  if (Take(me_Evn_Proto_Connecting)) {
    Raise(OnConnecting, [this] {
      const TSinkArgs a = Args();
      OnConnecting(a.f_Proto_Connecting_Address, a.f_Proto_Connecting_Port);
    });
  }
  if (Take(me_Evn_DynPass_ManagerConnecting)) {
    Raise(OnManagerConnecting, [this] {
      const TSinkArgs a = Args();
      OnManagerConnecting(a.f_OnManagerConnecting_Address, a.f_OnManagerConnecting_Port);
    });
  }
  if (Take(me_Evn_DynPass_ManagerConnected)) RaiseNotify(OnManagerConnected);
  HandleManagerErrors();
  if (Take(me_Evn_DynPass_StaticPasswordRequested)) {
    Raise(OnManagerStaticPassRequested,
          [this] { OnManagerStaticPassRequested(Arg(&TSinkArgs::f_OnManagerStaticPassRequested_Text)); });
  }
  if (Take(me_Evn_DynPass_StaticPasswordOK)) RaiseNotify(OnManagerStaticPass_OK);
  if (Take(me_Evn_DynPass_DynamicPasswordRequested)) {
    Raise(OnManagerDynamicPassRequested,
          [this] { OnManagerDynamicPassRequested(Arg(&TSinkArgs::f_OnManagerDynamicPassRequested_Text)); });
  }
  HandleGotDynamicPassword();
  if (Take(me_Evn_Proto_Connected)) {
    f_ClientsCount = 0;
    RaiseNotify(OnConnected);
  }
  if (Take(me_Evn_Proto_Handshaking)) {
    Raise(OnHandshaking, [this] {
      const TSinkArgs a = Args();
      OnHandshaking(a.f_OnHandshaking_ClientVersion, a.f_OnHandshaking_Debug);
    });
  }
  HandleConnectError();
  if (Take(me_Evn_Proto_Handshaked)) {
    Raise(OnHandshaked, [this] {
      const TSinkArgs a = Args();
      OnHandshaked(a.f_OnHandshaked_LastClientVersion, a.f_OnHandshaked_ServerVersion,
                   a.f_OnHandshaked_Debug);
    });
  }
  HandleProtocolError();
  HandleLoginAnswers();
  RoadTxAbortedByServer();
  if (Take(me_Evn_Proto_RxSkipTime))
    Raise(OnProtoRxSkipTime, [this] { OnProtoRxSkipTime(Arg(&TSinkArgs::f_OnProtoRxSkipTime_Time)); });
  RoadRxAbort();
  HandleDisconnecting();
  HandleServerTimeout();
  HandlePeerDisconnectedAndDisconnected();
  if (Take(me_Evn_Proto_Message)) RaiseNotify(OnMessage);
  HandleBufferPoolUnderflows();
  RoadTxApproved();
  if (Take(me_Evn_Proto_Keepalive)) RaiseNotify(OnKeepalive);
  RaiseLoginStep(me_Evn_Proto_Login1, OnLogin1);
  RaiseLoginStep(me_Evn_Proto_Logged1, OnLogged1);
  RaiseLoginStep(me_Evn_Proto_Login2, OnLogin2);
  RaiseLoginStep(me_Evn_Proto_Logged2, OnLogged2);
  RaiseLoginStep(me_Evn_Proto_Login3, OnLogin3);
  auto list = [this](TKyvManagerWakeEvent aEvent, const TKyvEventListTick& aHandler,
                     TTzqTick32 TSinkArgs::*aTick) {
    if (Take(aEvent)) Raise(aHandler, [&] { aHandler(Arg(aTick)); });
  };
  list(me_Evn_Proto_BlocksArray, OnBlocksArray, &TSinkArgs::f_BlocksArrayTick);
  list(me_Evn_Proto_MutesArray, OnMutesArray, &TSinkArgs::f_MutesArrayTick);
  list(me_Evn_Proto_AdminsArray, OnAdminsArray, &TSinkArgs::f_AdminsArrayTick);
  list(me_Evn_Proto_ModesArray, OnModesArray, &TSinkArgs::f_ModesArrayTick);
  list(me_Evn_Proto_RightsArray, OnRightsArray, &TSinkArgs::f_RightsArrayTick);
  list(me_Evn_Proto_NoticesArray, OnNoticesArray, &TSinkArgs::f_NoticesArrayTick);
  list(me_Evn_Proto_NetworksArray, OnNetworksArray, &TSinkArgs::f_NetworksArrayTick);
  RaiseLoginStep(me_Evn_Proto_Logged3, OnLogged3);
  if (Take(me_Evn_Proto_Marker)) RaiseNotify(OnMarker);
  if (Take(me_Evn_Checker_ServerVerify)) {
    Raise(OnServerVerify, [this] {
      const TSinkArgs a = Args();
      OnServerVerify(a.f_OnServerVerify_Type, a.f_OnServerVerify_Address, a.f_OnServerVerify_Port,
                     a.f_OnServerVerify_Result, a.f_OnServerVerify_Info);
    });
  }
  HandleMainServerOnlineAndInitiated();
  RoadQueue();
  if (Take(me_Evn_Recorder_Recorded)) HandleRecorded();
  RoadCarrier();
  if (Take(me_Cmd_RadioMode)) {
    bool open;
    {
      TTzqLockGuard lock(f_Crit);
      open = f_RadioMode_ToSet;
    }
    ApplyRadioMode(open);
  }
  RoadTxRequestStop();
  RoadDtmfReconnect();
  if (Take(me_Cmd_WorkMode)) HandleWorkMode();
  if (Take(me_Int_DtmfReset)) HandleDtmfReset();
  RoadHourInformerFiles();
  if (Take(me_Int_ShowInfo)) ShowInfo();
  if (Take(me_Cmd_ReopenLog)) RaiseNotify(OnReopenLog);
  if (Take(me_Evn_Audio_Alive)) f_Audio_LastAliveTick = f_IterTick;
  RoadMuteMode();
  if (f_Work.load()) ConnectionUpkeep();
  if ((f_MngrFlags & mf_NO_AUDIO) == 0) AudioWatchdog();
}

// An idle manager wakes every 130 ms; the time-out is itself an event that
// refreshes the radio lines and drives the timers.
//
// A pass that failed is not followed by the next one at once: an error that
// comes back pass after pass (a connect step that cannot succeed, a handler
// that keeps throwing) would otherwise keep a core busy. Its wait runs
// whole; what comes in meanwhile waits for the next pass, only an end of
// the thread ends it early.
void TKyvManager::WaitAfterPass(bool aPassFailed) {
  TWaiterResult r = wr_Timeout;
  if (aPassFailed) {
    const TTzqTick32 start = f_Env->Ticks();
    for (TTzqTick32 spent = 0; spent < cPassWait && !Terminated(); spent = f_Env->Ticks() - start)
      f_Env->Wait(cPassWait - spent);
  } else {
    if (AnyPending()) return;
    r = f_Env->Wait(cPassWait);
  }
  // Only ever raised here, never cleared: a sink's flag that came in
  // meanwhile stays.
  TTzqLockGuard lock(f_Crit);
  if (r == wr_Timeout) MarkLocked(me_Evn_WaitTimeout);
  if (f_Flat->UsedCount() > 0) MarkLocked(me_Evn_Proto_Queue);
  if (f_Sound_Mode.load() != msm_Normal && f_SoundReader->CanGetBlocks() > 0) MarkLocked(me_Evn_Reader_Data);
}

void TKyvManager::EndOfBody() {
  auto guarded = [this](auto aStep) {
    try {
      aStep();
    } catch (const std::exception& e) {
      ReportLoopError(ErrorText(e));
    } catch (...) {
    }
  };
  if ((f_MngrFlags & mf_NO_ABORT_TEXT) == 0) guarded([this] { PushInfoAndShow(u"Aborting ..."); });
  // A running reception or transmission ends with its line and hook, as a
  // lost link ends it, so that a display or relay that the hook drives does
  // not stay in it. The audio engine is not asked: a stalled card would
  // hold the stop, and the workers end next anyway.
  guarded([this] { ReportRunEnds(); });
  // So does a sound that plays: the stop cuts it.
  guarded([this] { ReportSoundEnd(true); });
  // A transmission, reception or sound that still runs ends with its lines.
  guarded([this] {
    SetPtt(false);
    SetLight(false);
  });
  guarded([this] {
    TTzqLockGuard lock(f_SignalerLock);
    f_Signaler->DownAll(f_Env->Ticks());
  });
  AbortWorkers();
  // The recorder finished the file it was writing as it ended: its line
  // comes now, as a recording's end does in the loop.
  guarded([this] {
    if (OnRecorded && f_OnRec_Fifo->Count() > 0) RaiseNotify(OnRecorded);
  });
  guarded([this] {
    TTzqLockGuard lock(f_SignalerLock);
    f_Signaler->DownAll(f_Env->Ticks());
    // The devices are closed first: what a port's close leaves on its lines
    // counts too.
    f_Signaler->OpenAll(false, f_Env->Ticks());
    // A radio left keyed after the program has gone must not pass for a
    // clean stop: the lines that stay on are named, and the front end ends
    // with an error code.
    f_OutputsLeftOn = f_Signaler->OutputsLeftOn();
    for (const std::u16string& out : f_OutputsLeftOn) PostErrorInfo(u"RADIO: Output stays on after the stop: " + out);
    f_Signaler->UnregisterStaticInterfaces();
    f_Signaler->UnRegisterSignalInterface(ist_PTT);
    f_Signaler->UnRegisterSignalInterface(ist_COS);
    f_Signaler->UnRegisterSignalInterface(ist_LIGHT);
  });
  // Closing the lines writes what their devices only counted so far.
  guarded([this] {
    if (OnInfo && f_OnInfo_Fifo->Count() > 0) RaiseNotify(OnInfo);
  });
}

// ---------------------------------------------------------------- core handlers

// The lines are checked every pass; on a level event or the wait's time-out
// their last values are written again (a device that dropped a value gets
// it back within one pass).
void TKyvManager::PushLines() {
  const bool play = Peek(me_Evn_Audio_PlayMax);
  const bool capt = Peek(me_Evn_Audio_CaptMax);
  const bool timeout = Take(me_Evn_WaitTimeout);
  f_PassTimedOut = timeout;
  {
    TTzqLockGuard lock(f_SignalerLock);
    f_Signaler->PingAll(f_IterTick);
    if (play || capt || timeout) {
      f_Signaler->PingAll(f_IterTick);
      f_Signaler->PushStaticLines();
    }
    if (play || timeout) f_Signaler->PushSignalValue(ist_PTT);
    if (capt || timeout) f_Signaler->PushSignalValue(ist_LIGHT);
  }
  if (capt || play) f_Audio_LastAliveTick = f_IterTick;
}

void TKyvManager::HandleReaderError() {
  // The sound road judges whether the sound can still start.
  f_ReaderFailed = true;
  f_ReaderFailTick = f_IterTick;
  std::u16string text;
  if (!OnInfo) {
    f_OnReaderError_Fifo->Clear();
    return;
  }
  while (f_OnReaderError_Fifo->PullData(text)) f_OnInfo_Fifo->PushData(u"ERROR: READER: " + text);
  RaiseNotify(OnInfo);
}

// The protocol still waits for the server's approval: the capture is made
// ready here, on the thread that owns the filters and the transmit ring.
void TKyvManager::HandleTxNotApproved() {
  if (State() == MGR_STATE_TX_REQUESTED) PrepareCapture();
}

void TKyvManager::HandleProtoInfo() {
  if (!OnInfo) return;
  PushInfoAndShow(u"PROTO: " + Arg(&TSinkArgs::f_Proto_Info_Text));
}

void TKyvManager::HandleProtoWarning() {
  std::u16string text;
  while (f_Proto->GetWarning(text))
    if (OnInfo) f_OnInfo_Fifo->PushData(u"WARNING: PROTO: " + text);
  if (OnInfo && f_OnInfo_Fifo->Count() > 0) RaiseNotify(OnInfo);
}

// The sink has queued the error line.
void TKyvManager::HandleProtoError() {
  ShowInfo();
  if (State() != MGR_STATE_DISCONNECTED) {
    // An attempt whose login had not completed failed here; its pause
    // starts with the end of the link below.
    if (State() == MGR_STATE_CONNECTING) --f_ReconnectCounter;
    SetState(MGR_STATE_DISCONNECTING);
    f_Initiated = false;
  }
  DisconnectProtocol();
  SetForThisPass(me_Evn_Proto_PeerDisconnected);
}

void TKyvManager::HandleBufferPoolUnderflows() {
  if (Take(me_Evn_Proto_BufferPoolUnderflow)) {
    f_Proto->ClearTxBuf();
    RaiseNotify(OnRxBufferPoolUnderflow);
  }
  if (Take(me_Evn_Audio_BufferPoolUnderflow)) {
    if (f_Audio != nullptr) f_Audio->ClearBuf();
    RaiseNotify(OnAudioBufferPoolUnderflow);
  }
}

void TKyvManager::HandleRecorded() {
  if (OnRecorded)
    RaiseNotify(OnRecorded);
  else
    f_OnRec_Fifo->Clear();
}

// A device that stops reporting levels is marked dead; then a quiet
// interval, counted from that declaration, passes before the watchdog looks
// again. (Counted from the last level instead, it would never end once the
// card came back, and every later stall would go unseen.)
//
// The interval holds back only the report (the FATAL line and its script).
// A card that stops moving inside it is taken off the air all the same:
// otherwise a radio keyed for a reception or a sound would stay keyed until
// the interval is over plus the time-out.
void TKyvManager::AudioWatchdog() {
  if (f_Audio == nullptr) return;
  // A card that moves again counts from then, whether or not its first
  // level has come in yet.
  const bool dead = AudioIsDead();
  if (f_Audio_DeadSeen && !dead) f_Audio_LastAliveTick = f_IterTick;
  f_Audio_DeadSeen = dead;
  if (f_Audio_DeadInterval_Flag && f_IterTick - f_Audio_DeadDeclaredTick >= f_Audio_DeadIntervalTicks.load()) {
    f_Audio_LastAliveTick = f_IterTick;
    f_Audio_DeadInterval_Flag = false;
  }
  if (f_IterTick - f_Audio_LastAliveTick >= f_Audio_DeadTimeoutTicks.load()) {
    if (!f_Audio_DeadInterval_Flag) {
      f_Audio->SetDead(true);
      f_Audio_DeadInterval_Flag = true;
      f_Audio_DeadDeclaredTick = f_IterTick;
      f_Audio_LastAliveTick = f_IterTick;
      RaiseNotify(OnAudioHardwareTimeout);
      TakeCardOffTheAir();
    } else if (!dead) {
      f_Audio->SetDead(true);
      TakeCardOffTheAir();
    }
  }
  f_Audio_DeadSeen = AudioIsDead();
  EndReceptionThatCannotDrain();
  KeepDeadCardOffTheAir();
}

// A dead device never drains: what it played ends here, the radio unkeyed
// first. A dead engine is left as it is (it answers no request, and each
// would hold the loop for its time-out) until it moves again. A reception is
// the server's: it runs on unheard, its voice going back to the pool, until
// the server ends it, and plays again from its next voice once the card
// moves; its lines, hook and recording keep to the server's clock.
void TKyvManager::TakeCardOffTheAir() {
  const bool rx = StateHas(msf_Receiving);
  if (!rx && f_Sound_Mode.load() == msm_Normal && !f_PttStatus.load()) return;
  try {
    SetPtt(false);
    CutSound();
    if (State() == MGR_STATE_RX_WAITS_PLAY_STOP) {
      // The server ended it already; the drain it waits for will not come.
      SetState(MGR_STATE_CONNECTED);
      ReportRxStop();
      ApplyDtmfReconnect();
    }
    f_RxOffTheAir = StateHas(msf_Receiving);
    EndTxRxKeepQueue();
  } catch (...) {
    SetPtt(false);
    SetLight(false);
    throw;
  }
}

// A moving card reports a level for every buffer it reads or plays: one
// silent this long stands still, and what it has queued will not drain soon.
namespace {
constexpr TTzqTick32 cStillCardTicks = 1500;
}

bool TKyvManager::CardStandsStill() const {
  return f_IterTick - f_Audio_LastAliveTick >= std::min(cStillCardTicks, f_Audio_DeadTimeoutTicks.load());
}

void TKyvManager::EndReceptionThatCannotDrain() {
  if (State() != MGR_STATE_RX_WAITS_PLAY_STOP || f_Sound_Mode.load() != msm_Normal) return;
  if (!CardStandsStill()) return;
  SetPtt(false);
  SetState(MGR_STATE_CONNECTED);
  ReportRxStop();
  _tr_PlayStop();
  ApplyDtmfReconnect();
}

// The card is dead, whether the watchdog said so or a request went
// unanswered, until it reads or writes again. A transmission from it carries
// nothing: it ends as on the carrier's fall (in the next pass), so that the
// network's room is freed. A reception goes on unheard, with the radio
// unkeyed, and a sound ends: nothing would play on it.
void TKyvManager::KeepDeadCardOffTheAir() {
  const TKyvManagerState s = State();
  const bool tx = s == MGR_STATE_TX_REQUESTED || s == MGR_STATE_TX || s == MGR_STATE_TX_WAITS_FULL_FRAME;
  if (!AudioIsDead()) {
    // Back, and nothing uses it: the carrier detector needs its levels.
    if (f_CaptureBackWhenAlive && !tx && !StateHas(msf_Receiving) && f_Sound_Mode.load() == msm_Normal) CaptureBack();
    return;
  }
  if (f_CarrierDetected.load() && (s == MGR_STATE_TX_REQUESTED || s == MGR_STATE_TX)) LoseCarrier();
  if ((f_PttStatus.load() || f_Sound_Mode.load() != msm_Normal) && CardStandsStill()) TakeCardOffTheAir();
}

// On the caller's thread before and after the manager thread drives the
// lines, on the manager thread in between; the signaler's lock keeps the two
// apart.
void TKyvManager::ApplyRadioMode(bool aOpen) {
  if (aOpen == f_RadioMode.load()) return;
  TTzqLockGuard lock(f_SignalerLock);
  const TTzqTick32 tick = f_Env->Ticks();
  if (!aOpen) f_Signaler->DownAll(tick);
  f_Signaler->OpenAll(aOpen, tick);
  if (aOpen) {
    f_Signaler->StaticSignalSetValue(true, tick);
    f_Signaler->SignalSetValue(ist_PTT, f_PttEnabled.load() && f_PttStatus.load(), tick);
    f_Signaler->SignalSetValue(ist_LIGHT, false, tick);
  }
  f_RadioMode.store(aOpen);
  // The wake lead moves the hour clock in radio mode only.
  f_Hour_IntervalKnown.store(false);
}

// A dead card plays nothing: keyed for it, the radio would send silence
// until something noticed. It is keyed again once the card moves and its
// road starts playing on it.
void TKyvManager::SetPtt(bool aValue) {
  if (aValue && AudioIsDead()) aValue = false;
  if (aValue == f_PttStatus.load()) return;
  f_PttStatus.store(aValue);
  RaiseNotify(OnPttStatusChanged);
  if (f_RadioMode.load()) {
    TTzqLockGuard lock(f_SignalerLock);
    f_Signaler->SignalSetValue(ist_PTT, aValue && f_PttEnabled.load(), f_IterTick);
  }
}

void TKyvManager::SetLight(bool aValue) {
  if (aValue == f_LightStatus.load()) return;
  f_LightStatus.store(aValue);
  RaiseNotify(OnLightStatusChanged);
  TTzqLockGuard lock(f_SignalerLock);
  f_Signaler->SignalSetValue(ist_LIGHT, aValue, f_IterTick);
}

// ---------------------------------------------------------------- road hooks
//
// The transmit, receive, sound, DTMF and hour roads fill these. Each takes
// its own events in its place of the pass; until a road exists its hook
// does the part every road relies on.


void TKyvManager::RoadPlayLevel() {
  if (!Take(me_Evn_Audio_PlayMax)) return;
  const int32_t max = Arg(&TSinkArgs::f_Audio_PlayMax);
  // The word is the engine's state when it was raised, not now: an end
  // reported while nothing was queued yet (a stream opened a moment before
  // its sound's first blocks came) arrives after they were queued. Only an
  // engine that has played out all it was given has ended (or a dead one,
  // which plays nothing); otherwise a fresh end follows the real drain.
  if ((max & KyvSoundMaxFlag) != 0 && (!IsStillPlaying() || AudioIsDead()))
    SetForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
  // A device that keeps failing its writes is reopened again and again and
  // never drains: after the audio time-out of that, what plays ends.
  if ((max & ~int32_t(0x01FFFFFF)) == KyvSoundMaxPlayStopped && IsPlaying()) {
    if (!f_PlayStalled) {
      f_PlayStalled = true;
      f_PlayStalledTick = f_IterTick;
    } else if (f_IterTick - f_PlayStalledTick >= f_Audio_DeadTimeoutTicks.load()) {
      f_PlayStalled = false;
      PostErrorInfo(u"AUDIO: playback does not proceed; ended");
      TakeCardOffTheAir();
      // Playing it again would fail again: the reception runs on unheard.
      f_RxOffTheAir = false;
    }
  } else {
    f_PlayStalled = false;
  }
  RaiseNotify(OnPlayMax);
}

