// The transmit road: the carrier detector on the radio's COS line (or the
// emulated carrier), the TX request to the server, the approval, the end of
// a transmission with its courtesy sound, and the statistics text.
#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/tzq_kyv_cli_mngr.h"

std::u16string ProtocolStatisticText(TTzqTick32 aTicks, TTzqTick32 aSound, int32_t aLoops, int32_t aWaits) {
  const float pt = static_cast<float>(aTicks) / 1000.0f;
  const int64_t sound = static_cast<int32_t>(aSound);
  const float st = static_cast<float>(sound < 0 ? -sound : sound) / 1000.0f;
  // snprintf follows the C locale of this process: "." and no grouping.
  char buf[128];
  if (pt < 0.001f)
    std::snprintf(buf, sizeof buf, "LP=INF; WT=INF; PT=%0.3f; ST=%0.2f", pt, st);
  else
    std::snprintf(buf, sizeof buf, "LP=%0.1f; WT=%0.1f; PT=%0.3f; ST=%0.2f", aLoops / pt, aWaits / pt, pt, st);
  return AsciiToText(buf);
}

// ---------------------------------------------------------------- commands

void TKyvManager::TxStop() {
  const TKyvManagerState s = State();
  if (s == MGR_STATE_TX || s == MGR_STATE_TX_WAITS_FULL_FRAME)
    Wake(me_Cmd_TxStop);
  else if (s == MGR_STATE_TX_REQUESTED)
    Wake(me_Cmd_AbortTxRequest);
}

// The AGC and filter states are started afresh by each road before its
// first block, so only the engine is stopped here.
void TKyvManager::StopAudio() {
  if (f_Audio != nullptr) f_Audio->Stop_Audio();
}

// ---------------------------------------------------------------- helpers

void TKyvManager::AgcOff() {
  f_Audio_CaptAGC.Working = false;
  f_Audio_PlayAGC.Working = false;
}

// Background capture keeps the carrier detector fed; playback has to stop
// first. A dead card answers no request (each would hold the loop for its
// time-out): it goes back to background capture once it moves again.
void TKyvManager::CaptureBack() {
  if (f_Audio == nullptr) return;
  if (AudioIsDead()) {
    f_CaptureBackWhenAlive = true;
    return;
  }
  f_CaptureBackWhenAlive = false;
  if (f_Audio->Mode() == AMODE_PLAY) f_Audio->Stop_Audio();
  // The stop may be what found it dead.
  if (AudioIsDead()) {
    f_CaptureBackWhenAlive = true;
    return;
  }
  f_Audio->CaptStartBack();
}

void TKyvManager::StartSettling(TTzqTick32 aTicks) {
  f_SqlSettlingTime_WorkTicks = aTicks;
  f_SqlSettlingTime_StartTick = f_IterTick;
}

// ---------------------------------------------------------------- capture level

void TKyvManager::RoadCaptureLevel() {
  if (!Take(me_Evn_Audio_CaptMax)) {
    // A capture that stalls delivers no levels; a carrier that does not
    // come from the level (a COM or FILE line, the emulated carrier) is
    // read on the wait's time-out all the same, so that its fall still
    // ends a transmission while the card stands still.
    if (f_PassTimedOut && CarrierIsReadWithoutLevel()) DetectCarrier(0, true);
    return;
  }
  const int32_t max = Arg(&TSinkArgs::f_Audio_CaptMax);
  DetectCarrier(max & 0x00FFFFFF, false);
  if ((max & KyvSoundMaxFlag) != 0 && StateHas(msf_CaptureToTx)) ProcessCapturedBlocks();
  RaiseNotify(OnCaptMax);
}

// A reading without a level only reads where a level would; it resets
// nothing, since what a level would reset is reset by the next level.
//
// A dead card would send nothing: no new carrier is taken on it, and one
// that still stands when the card comes back is a new rise then.
void TKyvManager::DetectCarrier(int32_t aLevel, bool aWithoutLevel) {
  if (StateHas(msf_CarrierSuspended)) {
    if (!aWithoutLevel) ResetCarrierDetector();
  } else if (AudioIsDead() && !f_CarrierDetected.load()) {
    ResetCarrierDetector();
  } else if (f_Audio != nullptr && f_Audio->IsCaptOrCaptBack() && f_Sound_Mode.load() == msm_Normal) {
    if (f_RadioMode.load() && f_SqlSettlingTime_WorkTicks != 0) {
      if (f_IterTick - f_SqlSettlingTime_StartTick < f_SqlSettlingTime_WorkTicks) {
        if (!aWithoutLevel) ResetCarrierDetector();
      } else {
        f_SqlSettlingTime_WorkTicks = 0;
        CheckCos(aLevel);
      }
    } else {
      CheckCos(aLevel);
    }
  } else if (!aWithoutLevel) {
    ResetCarrierDetector();
  }
}

bool TKyvManager::CarrierIsReadWithoutLevel() {
  if (!f_RadioMode.load() || f_CarrierEmulationMode.load()) return true;
  TTzqLockGuard lock(f_SignalerLock);
  return f_Signaler->AssignedSignal(ist_COS) && f_Signaler->SignalInterfaceType(ist_COS) != rit_VOX;
}

bool TKyvManager::ReadCos(int32_t aLevel) {
  if (!f_RadioMode.load() || f_CarrierEmulationMode.load()) return f_CarrierEmulated.load();
  TTzqLockGuard lock(f_SignalerLock);
  return f_Signaler->GetSignal(ist_COS, aLevel, f_IterTick);
}

void TKyvManager::ResetCarrierDetector() {
  f_ResetCosDetectorOnTxRejectDelayStarted = false;
  f_CarrierDetected.store(false);
  f_CarrierPrev = false;
  f_CarrierCatchFlag = false;
  f_CarrierLostFlag = false;
  f_TxRequestError = tre_OK;
}

void TKyvManager::ConfirmCarrier() {
  f_CarrierCatchFlag = false;
  f_ResetCosDetectorOnTxRejectDelayStarted = false;
  f_CarrierDetected.store(true);
  SetForThisPass(me_Cmd_Carrier_Got);
  ClearForThisPass(me_Cmd_Hour);
  ClearForThisPass(me_Cmd_Informer);
}

void TKyvManager::LoseCarrier() {
  f_ResetCosDetectorOnTxRejectDelayStarted = false;
  f_CarrierDetected.store(false);
  SetForThisPass(me_Cmd_Carrier_Lost);
}

void TKyvManager::CheckCos(int32_t aLevel) {
  const bool c = ReadCos(aLevel);
  const bool radio = f_RadioMode.load();
  if (f_CarrierDetected.load() && f_ResetCosDetectorOnTxRejectEnabled.load() &&
      f_ResetCosDetectorOnTxRejectDelayStarted &&
      f_IterTick - f_ResetCosDetectorOnTxRejectDelayTick >= f_ResetCosDetectorOnTxRejectDelay.load()) {
    ConfirmCarrier();
    return;
  }
  if (c != f_CarrierPrev) {
    f_CarrierPrev = c;
    if (c) {
      f_CarrierLostFlag = false;
      if (f_CarrierDetected.load()) return;
      if (f_Audio != nullptr) {
        f_CaptureBackWhenAlive = false;
        try {
          f_Audio->CaptStart();
        } catch (const Exception& e) {
          throw Exception(u"_CheckCos: " + e.Message());
        }
      }
      if (!radio || f_CarrierCatchTime.load() == 0) {
        ConfirmCarrier();
      } else {
        f_CarrierCatchFlag = true;
        f_CarrierCatchTick = f_IterTick;
      }
    } else {
      f_CarrierCatchFlag = false;
      f_CarrierDroppedTick = f_IterTick;
      if (!f_CarrierDetected.load()) {
        CaptureBack();
        return;
      }
      if (radio && f_CarrierLostTime.load() > 0) {
        f_CarrierLostFlag = true;
        f_CarrierLostTick = f_IterTick;
      } else {
        LoseCarrier();
      }
    }
    return;
  }
  if (!c) {
    if (f_CarrierDetected.load() && f_CarrierLostFlag &&
        f_IterTick - f_CarrierLostTick >= f_CarrierLostTime.load()) {
      f_CarrierLostFlag = false;
      LoseCarrier();
    }
  } else if (!f_CarrierDetected.load() && f_CarrierCatchFlag &&
             f_IterTick - f_CarrierCatchTick >= f_CarrierCatchTime.load()) {
    ConfirmCarrier();
  }
}

// The high-pass filter and AGC of one direction, in place. Capture and
// playback share one state of each: it starts afresh when the direction
// changes.
void TKyvManager::FilterBlocks(bool aCapture, void* const* aBlocks, int32_t aCount) {
  const bool hpf = aCapture ? f_Audio_CaptHPF_Enabled : f_Audio_PlayHPF_Enabled;
  bool& hpfWorking = aCapture ? f_Audio_CaptHPFWorking : f_Audio_PlayHPFWorking;
  bool& hpfOther = aCapture ? f_Audio_PlayHPFWorking : f_Audio_CaptHPFWorking;
  TKyvAGCParamsWork& agc = aCapture ? f_Audio_CaptAGC : f_Audio_PlayAGC;
  TKyvAGCParamsWork& agcOther = aCapture ? f_Audio_PlayAGC : f_Audio_CaptAGC;
  for (int32_t i = 0; i < aCount; ++i) {
    auto* samples = static_cast<int16_t*>(aBlocks[i]);
    if (hpf) {
      if (!hpfWorking) {
        HPFInit(f_HPF, aCapture ? f_Audio_CaptHPFOrder : f_Audio_PlayHPFOrder);
        hpfWorking = true;
        hpfOther = false;
      }
      HPFFilter(f_HPF, samples, KyvPCMBlockSamples);
    }
    if (agc.agcpw_Enabled) {
      if (!agc.Working) {
        AGCInit(f_AGC, TKyvAGCParams{agc.Level, agc.MaxGain, agc.Mode, agc.TimeConst, agc.Threshhold});
        agc.Working = true;
        agcOther.Working = false;
      }
      f_AGCData.DataPtr = samples;
      f_AGCData.SamplesCount = KyvPCMBlockSamples;
      AGCProcess(f_AGCData, f_AGC);
    }
  }
}

// Captured blocks go, filtered, into the ring that the protocol thread
// encodes from.
void TKyvManager::ProcessCapturedBlocks() {
  if (f_Audio == nullptr) return;
  void* blocks[64];
  const int32_t n = f_Audio->Ptrs().GetPointerArrayFromBuffer(blocks, 64);
  if (n <= 0) return;
  FilterBlocks(true, blocks, n);
  DropTxBacklog(n);
  const int32_t put = f_TxBuf->PutPointerArrayToBuffer(blocks, n);
  // A full transmit ring: the blocks go back to the pool, none is lost.
  if (put < n) f_Pool->ReturnBufferArrayToPool(blocks + put, n - put);
}

// The protocol thread sends in real time and catches up at once after a
// stall, so a paced device never gets far ahead of it. A capture that runs
// faster (a device without pacing) would fill the ring with up to 1,500
// blocks, more than the 750 of the pool that capture and receive share; the
// ring keeps the newest cTxBacklogBlocks instead and the oldest go back to
// the pool, counted, with one warning per transmission.
void TKyvManager::DropTxBacklog(int32_t aIncoming) {
  int32_t excess = f_TxBuf->CanGetCount() + aIncoming - cTxBacklogBlocks;
  int32_t dropped = 0;
  while (excess > 0) {
    void* old[64];
    const int32_t got = f_TxBuf->GetPointerArrayFromBuffer(old, std::min<int32_t>(excess, 64));
    if (got <= 0) break;
    f_Pool->ReturnBufferArrayToPool(old, got);
    dropped += got;
    excess -= got;
  }
  if (dropped == 0) return;
  f_TxDroppedBlocks.fetch_add(dropped);
  if (!f_TxDropWarned) {
    f_TxDropWarned = true;
    PostWarning(u"TX: the capture runs ahead of the sending; the oldest captured blocks are dropped");
  }
}

// The capture filters and AGC start afresh, the engine drops what it holds
// beyond the pre-captured time, and what it holds is moved to the transmit
// ring at once.
void TKyvManager::PrepareCapture() {
  f_Audio_CaptHPFWorking = false;
  f_Audio_CaptAGC.Working = false;
  if (f_Audio == nullptr) return;
  f_Audio->SkipExtraBlocks();
  ProcessCapturedBlocks();
}

// ---------------------------------------------------------------- carrier

void TKyvManager::StartTxOnCarrier() {
  if (StateHas(msf_TxMayRequest) && f_Initiated) {
    SetForThisPass(me_Cmd_TxRequest);
  } else {
    f_TxRequestError = tre_NoConnection;
    CaptureBack();
  }
}

// trq_Open starts a new request; trq_Withdrawn and trq_ApprovedWithoutCarrier
// record what happened, and the second of the two ends the request.
void TKyvManager::StepTxRequestEnd(TKyvTxRequestEnd aStep) {
  if (aStep == trq_Open) {
    f_TxRequestEnd = trq_Open;
  } else if (f_TxRequestEnd == trq_Open) {
    f_TxRequestEnd = aStep;
  } else if (f_TxRequestEnd != aStep && f_TxRequestEnd != trq_Ended) {
    f_TxRequestEnd = trq_Ended;
    SetState(MGR_STATE_CONNECTED);
  }
}

bool TKyvManager::RequestTxStop() {
  const TKyvManagerState s = State();
  if (s == MGR_STATE_TX || s == MGR_STATE_TX_WAITS_FULL_FRAME) {
    SetForThisPass(me_Cmd_TxStop);
    return true;
  }
  if (s == MGR_STATE_TX_REQUESTED) {
    SetState(MGR_STATE_CONNECTED);
    SetForThisPass(me_Cmd_AbortTxRequest);
    return true;
  }
  return false;
}

void TKyvManager::_tr_TxStop() {
  SetState(MGR_STATE_CONNECTED);
  f_Proto->TxStop();
  EndTxRx();
}

void TKyvManager::RoadCarrier() {
  if (Take(me_Cmd_AbortTxRequest)) {
    SetState(MGR_STATE_CONNECTED);
    f_Proto->TxStop();
    CaptureBack();
  }
  if (Take(me_Cmd_Carrier_Got)) {
    ClearForThisPass(me_Cmd_Hour);
    ClearForThisPass(me_Cmd_Informer);
    RaiseNotify(OnCarrierOn);
    StartTxOnCarrier();
  }
  if (Take(me_Cmd_Carrier_Lost)) {
    RaiseNotify(OnCarrierOff);
    switch (State()) {
      case MGR_STATE_TX:
      case MGR_STATE_TX_WAITS_FULL_FRAME:
        RequestTxStop();
        break;
      case MGR_STATE_TX_REQUESTED:
        // The request is taken back. Before the approval the protocol
        // refuses it, and the refusal ends the request with the reject
        // sound: the user learns that nothing went out. An approval that
        // came with the carrier already gone is answered by no refusal:
        // the request ends here, or at that approval when it comes later.
        f_Proto->TxStop();
        CaptureBack();
        StepTxRequestEnd(trq_Withdrawn);
        break;
      default: {
        TKyvControlSound sound = csnd_NoConnection;
        if (StateHas(msf_LoggedIn)) {
          switch (f_TxRequestError) {
            case tre_OK: sound = csnd_RadioEOT; break;
            case tre_NoConnection: sound = csnd_NoConnection; break;
            case tre_Error: sound = csnd_Error; break;
            case tre_Rejected: sound = csnd_Reject; break;
          }
        }
        if (!StartControlSound(sound)) ApplyDtmfReconnect();
        break;
      }
    }
  }
}

// The server's ID of this client, as the protocol learned it.
void TKyvManager::TakeFactClientID() {
  const std::string id = f_Proto->FactClientID();
  const std::u16string idW = f_Proto->FactClientIDW();
  TTzqLockGuard lock(f_Crit);
  f_FactClientID = id;
  f_FactClientIDU = idW;
  f_FactClientIDW = idW;
}

// ---------------------------------------------------------------- TX request and stop

void TKyvManager::RoadTxRequestStop() {
  if (Take(me_Cmd_TxRequest)) {
    if (!StateHas(msf_LoggedIn)) {
      f_TxRequestError = tre_NoConnection;
    } else if (!StateHas(msf_TxMayRequest)) {
      f_TxRequestError = tre_Rejected;
    } else {
      f_TxRequestError = tre_Error;
      StepTxRequestEnd(trq_Open);
      EndDtmfEntry();
      f_TxDropWarned = false;
      PrepareCapture();
      f_Proto->TxRequest();
      SetState(MGR_STATE_TX_REQUESTED);
      RaiseNotify(OnTxRequested);
    }
  }
  if (Take(me_Cmd_TxStop) && State() == MGR_STATE_TX) {
    f_Proto->TxWaitForEndOfTxData();
    CaptureBack();
    SetState(MGR_STATE_TX_WAITS_FULL_FRAME);
    RaiseNotify(OnTxWaitsDataEnded);
  }
}

void TKyvManager::RoadTxApproved() {
  if (!Take(me_Evn_Proto_TxApproved)) return;
  // The grant of a link that has ended (a step before in this pass may have
  // ended it) starts nothing.
  if (!StateHas(msf_LoggedIn)) return;
  bool empty;
  {
    TTzqLockGuard lock(f_Crit);
    empty = f_FactClientID.empty();
  }
  if (empty) TakeFactClientID();
  f_TxRequestError = tre_OK;
  if (f_CarrierDetected.load()) {
    if (State() == MGR_STATE_TX_REQUESTED) {
      SetState(MGR_STATE_TX);
      SetPtt(false);
      SetLight(true);
      if (f_Audio != nullptr) {
        if (f_CaptAfterApproval) f_Audio->ClearBuf();
        f_Audio->CaptStart();
      }
      RunTxHookScript(true);
      // Only a transmission that starts here is reported started: an
      // approval that comes after the request ended (taken back, aborted by
      // the server, the link gone) starts nothing that would be ended.
      RaiseNotify(OnTxApproved);
    }
  } else {
    // The carrier fell before the approval came: nothing starts, and the
    // protocol, now transmitting, refuses nothing. The carrier's loss ends
    // the request: it was handled before, or comes later in this pass.
    if (State() == MGR_STATE_TX_REQUESTED) StepTxRequestEnd(trq_ApprovedWithoutCarrier);
    CaptureBack();
  }
}

void TKyvManager::RoadTxDataEnded() {
  if (!Take(me_Evn_Proto_TxDataEnded)) return;
  RaiseNotify(OnTxDataEnded);
  if (State() != MGR_STATE_TX_WAITS_FULL_FRAME || f_Sound_Mode.load() != msm_Normal) return;
  SetState(MGR_STATE_CONNECTED);
  TKyvControlSound sound;
  if (f_TxRequestError != tre_OK)
    sound = csnd_Error;
  else if (f_ClientsCount > 1)
    sound = csnd_Courtesy;
  else
    sound = f_SoundReader->SoundEnabled(csnd_CourtesyEmptyNet) ? csnd_CourtesyEmptyNet : csnd_Courtesy;
  f_Proto->TxStop();
  SetLight(false);
  StartSettling(f_SquelchSettlingTicks.load());
  // The end is reported before the card is asked anything: a card that
  // stalled under the transmission would hold the report for its time-out.
  f_Proto->GetStatistic(f_OnTxStop_Statistic);
  ReportTxEnd(OnTxStopped);
  bool played = false;
  if (f_SoundReader->SoundEnabled(sound) && !AudioIsDead()) {
    AgcOff();
    if (f_Audio != nullptr) f_Audio->Stop_Audio();
    if (!AudioIsDead()) {
      const TTzqTick32 delay = f_CourtesyDelayTicks.load();
      const TTzqTick32 since = f_Env->Ticks() - f_CarrierDroppedTick;
      if (delay > 0 && since < delay) {
        f_Env->Sleep(std::min<TTzqTick32>(delay - since, 2000));
        f_IterTick = f_Env->Ticks();
      }
      played = StartServiceSound(sound);
    }
  }
  if (!played) {
    CaptureBack();
    // No courtesy sound will end and apply a reconnect that waits for it.
    ApplyDtmfReconnect();
  }
}

void TKyvManager::RoadTxRejected() {
  if (!Take(me_Evn_Proto_TxRejected)) return;
  if (State() != MGR_STATE_TX_REQUESTED) return;
  SetState(MGR_STATE_CONNECTED);
  f_TxRequestError = tre_Rejected;
  if (f_ResetCosDetectorOnTxRejectEnabled.load()) {
    if (f_ResetCosDetectorOnTxRejectDelay.load() > 0) {
      f_ResetCosDetectorOnTxRejectDelayStarted = true;
      f_ResetCosDetectorOnTxRejectDelayTick = f_IterTick;
    } else {
      ResetCarrierDetector();
    }
  }
  RaiseNotify(OnTxRejected);
  StartControlSound(csnd_Reject);
  if (f_Sound_Mode.load() == msm_Normal) CaptureBack();
}

// The link is gone under our transmission: it ends as the carrier's end
// ends it, with the lines down and no courtesy sound (the network heard
// nothing for it to follow).
void TKyvManager::EndTxOnLinkLoss() {
  ReportTxEndOnLinkLoss();
  if (f_Sound_Mode.load() == msm_Normal) EndTxRx();
}

// The state and the report of that end, without the audio engine: the
// report comes even where the audio is not asked (at the program's stop).
// A link that the client leaves itself still carries the transmission: its
// statistic is counted up to now.
void TKyvManager::ReportTxEndOnLinkLoss() {
  SetState(MGR_STATE_CONNECTED);
  f_TxRequestError = tre_NoConnection;
  f_Proto->GetRunningStatistic(f_OnTxStop_Statistic);
  SetLight(false);
  ReportTxEnd(OnTxStopped);
}

// The end line and hook of a transmission, with the statistic taken. One
// end per transmission, whichever comes first (its data's end, the server's
// abort, the loss of the link, the program's stop): each of them reports
// only in a transmit state, and leaves it.
void TKyvManager::ReportTxEnd(const TKyvEventStatistic& aHandler) {
  RaiseStatistic(aHandler, f_OnTxStop_Statistic);
  RunTxHookScript(false);
  NoteChannelActivity(f_OnTxStop_Statistic);
}

// The server took the channel for another talker: that reception is
// already queued behind us and must survive the end of our transmission.
void TKyvManager::RoadTxAbortedByServer() {
  if (!Take(me_Evn_Proto_TxAbortedByServer)) return;
  if (f_Flat->UsedCount() > 0) SetForThisPass(me_Evn_Proto_Queue);
  // The room's voice that the server sends right behind our last frame
  // reaches the protocol as an abort of the transmission whose data has
  // just ended: found ended already (its end reported, the courtesy sound
  // perhaps playing, which holds that voice back until it ends), it ends
  // nothing more.
  if (!StateHas(msf_TxAbortToConnected)) return;
  f_TxRequestError = tre_Rejected;
  SetState(MGR_STATE_CONNECTED);
  f_Proto->GetStatistic(f_OnTxStop_Statistic);
  if (f_Sound_Mode.load() == msm_Normal) EndTxRxKeepQueue();
  ReportTxEnd(OnTxAbortedByServer);
}
