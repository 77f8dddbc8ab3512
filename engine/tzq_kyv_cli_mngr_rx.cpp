// The receive road: play commands from the protocol's ring, playback of the
// network voice with the transmit line keyed (unless muted), the mute modes,
// and the common end of a transmission or reception.
#include <algorithm>
#include <exception>
#include <string>

#include "engine/tzq_kyv_cli_mngr.h"

// ---------------------------------------------------------------- helpers

bool TKyvManager::IsMuted() const {
  switch (f_MuteMode) {
    case kmm_MuteAll: return true;
    case kmm_MuteNo: return false;
    case kmm_MuteServer: {
      const TKyvSoundMode m = f_Sound_Mode.load();
      return StateHas(msf_Receiving) || m == msm_RadioBOT || m == msm_RadioEOT;
    }
  }
  return false;
}

bool TKyvManager::IsPlaying() const { return f_Audio != nullptr && f_Audio->IsPlay(); }
bool TKyvManager::IsStillPlaying() const { return f_Audio != nullptr && f_Audio->IsPlayingSound(); }

void TKyvManager::RaiseStatistic(const TKyvEventStatistic& aHandler, const TKyvProtocolStatistic& aStat) {
  const TKyvProtocolStatistic s = aStat;
  Raise(aHandler, [&] { aHandler(s.TotalTicks, s.SoundTicks, s.Loops, s.Waits); });
}

// The lines fall even when the audio engine fails to stop.
void TKyvManager::EndTxRxKeepQueue() {
  const bool playing = IsPlaying();
  std::exception_ptr failure;
  try {
    if (playing && !AudioIsDead()) {
      AgcOff();
      f_Audio->Stop_Audio();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  SetPtt(false);
  SetLight(false);
  if (playing) StartSettling(f_SquelchSettlingTicksIn.load());
  if (failure) std::rethrow_exception(failure);
  CaptureBack();
}

void TKyvManager::EndTxRx() {
  std::exception_ptr failure;
  try {
    EndTxRxKeepQueue();
  } catch (...) {
    failure = std::current_exception();
  }
  f_Flat->Clear();
  if (failure) std::rethrow_exception(failure);
}

void TKyvManager::AddRxStopStatistic(const TKyvProtocolStatistic& aStat) {
  f_OnRxStop_Statistics.TotalTicks += aStat.TotalTicks;
  f_OnRxStop_Statistics.SoundTicks += aStat.SoundTicks;
  f_OnRxStop_Statistics.Loops += aStat.Loops;
  f_OnRxStop_Statistics.Waits += aStat.Waits;
}

void TKyvManager::ReportRxStop() { ReportRxEnd(false); }

// One end per reported start, whichever way the reception ends (its stop,
// an abort, a lost or left link, the program's stop): an end that comes
// after the first reports nothing.
void TKyvManager::ReportRxEnd(bool aAborted) {
  if (!f_RxStartReported) return;
  f_Last_ClientID.clear();
  f_RxStartReported = false;
  if (aAborted)
    RaiseNotify(OnRxAborted);
  else
    RaiseStatistic(OnRxStop, f_OnRxStop_Statistics);
  RunRxHookScript(false, f_OnRxStart_Rec);
  if (!aAborted) NoteChannelActivity(f_OnRxStop_Statistics);
  f_OnRxStop_Statistics = TKyvProtocolStatistic{};
}

void TKyvManager::EnableRx() { f_Proto->RxEnable(); }

void TKyvManager::DrainClientLists() {
  int32_t n = 0;
  for (TKyvQueueFlatCmd* c = f_Flat->PeekCommand(n); c != nullptr && c->CommandCode == QCMD_CLIENTSLIST;
       c = f_Flat->PeekCommand(n)) {
    TKyvQueueFlatCmd cmds[16];
    const int32_t got = f_Flat->GetCommands(cmds, std::min<int32_t>(n, 16));
    if (got <= 0) break;
    for (int32_t i = 0; i < got; ++i) {
      const TKyvClientsArrayRef& list = cmds[i].List.Clients;
      f_ClientsCount = list ? static_cast<int32_t>(list->size()) : 0;
      if (OnClientsArray && list) f_CLQ->PushData(list);
    }
  }
  if (f_CLQ->Count() > 0) {
    if (OnClientsArray)
      RaiseNotify(OnClientsArray);
    else
      f_CLQ->Clear();
  }
}

// Whatever a failed pass left running ends with the lines down: a reception
// or sound whose step failed would otherwise keep the transmitter keyed.
void TKyvManager::EndRoadsAfterError() {
  try {
    const bool rx = StateHas(msf_Receiving);
    if (!rx && f_Sound_Mode.load() == msm_Normal && !f_PttStatus.load()) return;
    CutSound();
    if (rx) {
      SetState(MGR_STATE_CONNECTED);
      ReportRxStop();
    }
    EndTxRx();
  } catch (...) {
    SetPtt(false);
    SetLight(false);
  }
}

// ---------------------------------------------------------------- the queue

void TKyvManager::RoadQueue() {
  if (!Take(me_Evn_Proto_Queue)) return;
  DrainClientLists();
  // Without a login the link that queued these has ended (a step before in
  // this pass may have ended it): its voice starts no reception.
  if (!StateHas(msf_LoggedIn)) {
    f_Flat->Clear();
    return;
  }
  for (;;) {
    if (StateHas(msf_QueueHeld)) break;
    const TKyvSoundMode m = f_Sound_Mode.load();
    if (m != msm_Normal && !(m >= msm_Hour && m <= msm_ExtFile)) break;
    if (!ProcessQueue()) break;
  }
}

bool TKyvManager::ProcessQueue() {
  bool handled = false;
  for (;;) {
    int32_t n = 0;
    TKyvQueueFlatCmd* c = f_Flat->PeekCommand(n);
    if (c == nullptr) return handled;
    switch (c->CommandCode) {
      case QCMD_CLIENTSLIST:
        DrainClientLists();
        continue;
      case QCMD_NONE:
        f_Flat->SkipCommands(n);
        return true;
      case QCMD_PLAY_START:
        f_Flat->GetCommand(f_LastQCmd);
        QueuePlayStart();
        return true;
      case QCMD_PLAY_STOP: {
        f_Flat->GetCommand(f_LastQCmd);
        AddRxStopStatistic(f_LastQCmd.RxStop);
        QueuePlayStop();
        if (f_Flat->PlayStartCnt() == 0) return true;
        handled = true;
        continue;
      }
      case QCMD_PLAY_DATA:
        QueuePlayData(n);
        return true;
      default:
        throw Exception(u"unknown queue cmd");
    }
  }
}

void TKyvManager::QueuePlayStart() {
  f_SqlSettlingTime_WorkTicks = 0;
  // The next talker of a running reception follows the voice still queued
  // for the device; only a new reception starts from an empty ring.
  if (f_Audio != nullptr && !StateHas(msf_Receiving)) f_Audio->ClearBuf();
  if (f_Sound_Mode.load() != msm_Normal) {
    f_SoundReader->ReadStop();
    if (f_Audio != nullptr) f_Audio->ClearBuf();
    f_Sound_Mode.store(msm_Normal);
    f_Sound_Mode_Ack = false;
    ReportSoundEnd(true);
  }
  if (StateHas(msf_Receiving)) {
    SetState(MGR_STATE_RX);
    ResetCarrierDetector();
    StartNetworkPlayback(false, f_PttStatus.load(), IsMuted());
    return;
  }
  f_RxStartTick = f_IterTick;
  f_RxOffTheAir = false;
  AgcOff();
  // The stop of the capture is the first request of the reception: a card
  // that has just stalled is found dead by it, and nothing more is asked of
  // it.
  if (!AudioIsDead() && f_Audio != nullptr) f_Audio->Stop_Audio();
  if (AudioIsDead()) {
    // Nothing would play on a dead card, and it answers no request: the
    // reception runs (its lines, hook and recording) unheard, the radio
    // unkeyed, the card left as it is.
    SetState(MGR_STATE_RX);
    ResetCarrierDetector();
    SetLight(false);
    StartNetworkPlayback(false, f_PttStatus.load(), IsMuted());
    f_RxOffTheAir = true;
    return;
  }
  SetState(MGR_STATE_RX);
  ResetCarrierDetector();
  // With a begin sound the voice waits in the ring until the sound ends.
  if (StartSound(msm_RadioBOT, csnd_RadioBOT)) return;
  const bool before = f_PttStatus.load();
  SetPtt(!IsMuted());
  SetLight(false);
  StartNetworkPlayback(true, before, IsMuted());
}

void TKyvManager::StartNetworkPlayback(bool aStart, bool aPttBefore, bool aMuted) {
  PlayNetworkAudio(aStart, aPttBefore, aMuted);
  CopyClientRec(f_OnRxStart_Rec, f_LastQCmd.RxStart);
  // A reception is reported at its start whether or not its talker is
  // known (without a client list or speaker information the server names
  // nobody), and again only when the talker changes under it.
  if (!f_RxStartReported || f_OnRxStart_Rec.cr_ClientID != f_Last_ClientID) {
    f_Last_ClientID = f_OnRxStart_Rec.cr_ClientID;
    f_OnRxStop_Statistics = TKyvProtocolStatistic{};
    const TKyvClientRec rec = f_OnRxStart_Rec;
    f_RxStartReported = true;
    RunRxHookScript(true, rec);
    Raise(OnRxStart, [&] { OnRxStart(rec); });
  }
}

void TKyvManager::PlayNetworkAudio(bool aStart, bool aPttBefore, bool aMuted) {
  f_Sound_Mode.store(msm_Normal);
  if (f_Audio_PlayHPF_Enabled) {
    HPFInit(f_HPF, f_Audio_PlayHPFOrder);
    f_Audio_PlayHPFWorking = true;
    f_Audio_CaptHPFWorking = false;
  }
  if (f_Audio_PlayAGC.agcpw_Enabled) {
    const TKyvAGCParamsWork& a = f_Audio_PlayAGC;
    AGCInit(f_AGC, TKyvAGCParams{a.Level, a.MaxGain, a.Mode, a.TimeConst, a.Threshhold});
    f_Audio_PlayAGC.Working = true;
    f_Audio_CaptAGC.Working = false;
  } else {
    f_Audio_PlayAGC.Working = false;
  }
  const int32_t limit = f_PlayBufferLimitTime + static_cast<int32_t>(f_IterTick - f_RxStartTick);
  if (f_Audio != nullptr) {
    if (aStart) {
      const int32_t lead = f_RadioMode.load() && !aPttBefore ? f_CTCSS_WakeTime.load() : 0;
      f_Audio->PlayStart(static_cast<TTzqTick32>(lead), limit, aMuted);
    } else {
      f_Audio->SetPlayBufferLimitTime(limit);
    }
  }
}

// The card moves again under a running reception that it stopped playing
// (it stalled, or the reception began while it counted as dead): the rest
// plays as a reception that began now would, keyed with the wake lead; its
// start was reported already, and no begin sound cuts into the voice.
void TKyvManager::ResumeNetworkPlayback() {
  f_RxOffTheAir = false;
  f_CaptureBackWhenAlive = false;
  f_RxStartTick = f_IterTick;
  AgcOff();
  f_Audio->Stop_Audio();
  if (AudioIsDead()) {
    // Stalled again before it played: off the air until it moves.
    f_RxOffTheAir = true;
    return;
  }
  const bool before = f_PttStatus.load();
  SetPtt(!IsMuted());
  SetLight(false);
  PlayNetworkAudio(true, before, IsMuted());
}

void TKyvManager::QueuePlayData(int32_t aCount) {
  if (!StateHas(msf_Receiving)) {
    // Not receiving: the blocks go back to the pool.
    while (aCount > 0) {
      const int32_t k = std::min<int32_t>(aCount, 64);
      f_Flat->SkipCommands(k);
      aCount -= k;
    }
    return;
  }
  int32_t want = std::min<int32_t>(aCount, 64);
  TKyvQueueFlatCmd* cmds[64];
  const int32_t seen = f_Flat->PeekCommands(cmds, want);
  void* blocks[64];
  for (int32_t i = 0; i < seen; ++i) {
    if (cmds[i]->CommandCode != QCMD_PLAY_DATA) {
      const TKyvQueueCommandType code = cmds[i]->CommandCode;
      const std::u16string name = code < KyvQueueCommandNames.size()
                                      ? std::u16string(KyvQueueCommandNames[code])
                                      : std::u16string(u"UNKNOWN");
      throw Exception(u"Got " + name + u" queue command instead of " + u"PLAY_DATA");
    }
  }
  if (seen < want) throw Exception(u"Got unsynchonous command queue");
  // Whole frames only: a frame that the batch would cut waits for the next
  // batch (the ring holds every frame whole).
  for (int32_t i = 0; i < want; ++i)
    if (cmds[i]->RxData.FrameBlocks > 0 && i > 0 && i + cmds[i]->RxData.FrameBlocks > want) {
      want = i;
      break;
    }
  // Taken out of the ring one by one: the blocks are ours from here on.
  int32_t n = 0;
  int32_t starts[64];
  int32_t frames = 0;
  for (int32_t i = 0; i < want; ++i) {
    TKyvQueueFlatCmd c;
    if (!f_Flat->GetCommand(c)) break;
    if (c.RxData.FrameBlocks > 0 || n == 0) starts[frames++] = n;
    blocks[n++] = c.RxData.Data;
  }
  if (f_RxOffTheAir && f_Audio != nullptr && !AudioIsDead() && f_Sound_Mode.load() == msm_Normal) {
    try {
      ResumeNetworkPlayback();
    } catch (...) {
      f_Pool->ReturnBufferArrayToPool(blocks, n);
      throw;
    }
  }
  FilterBlocks(false, blocks, n);
  if (f_Audio == nullptr || f_Audio->Mode() != AMODE_PLAY) {
    f_Pool->ReturnBufferArrayToPool(blocks, n);
    return;
  }
  // Frame by frame: over the play-buffer limit the audio engine drops a
  // whole frame, so the listener never hears a fragment of one.
  for (int32_t k = 0; k < frames; ++k) {
    const int32_t end = k + 1 < frames ? starts[k + 1] : n;
    f_Audio->PlayPCMArray(blocks + starts[k], end - starts[k]);
  }
}

void TKyvManager::QueuePlayStop() {
  if (f_Flat->PlayStartCnt() > 0) return;  // the next talker goes on
  if (IsStillPlaying()) {
    SetState(MGR_STATE_RX_WAITS_PLAY_STOP);
    return;
  }
  if (f_SoundReader->SoundEnabled(csnd_RadioEOT) && !AudioIsDead()) {
    ReportRxStop();
    StartSound(msm_RadioEOT, csnd_RadioEOT);
  } else {
    _tr_PlayStop();
    // No end sound will end and apply a reconnect that waits for it.
    ApplyDtmfReconnect();
  }
}

void TKyvManager::RoadRxAbort() {
  if (!Take(me_Evn_Proto_RxAbort)) return;
  for (;;) {
    int32_t n = 0;
    TKyvQueueFlatCmd* c = f_Flat->PeekCommand(n);
    if (c == nullptr) break;
    const TKyvQueueCommandType code = c->CommandCode;
    if (code == QCMD_NONE || code == QCMD_PLAY_DATA) {
      f_Flat->SkipCommands(n);
      continue;
    }
    if (code == QCMD_CLIENTSLIST) {
      DrainClientLists();
      continue;
    }
    if (code == QCMD_PLAY_STOP) ProcessQueue();
    // A play start is left for the queue step.
    break;
  }
  if (f_Flat->UsedCount() > 0) SetForThisPass(me_Evn_Proto_Queue);
  ReportRxEnd(true);
}

// The link dropped, or the server fell silent, under a reception or a
// transmission: each ends here as its own end ends it, before the handlers
// of the loss reset the connection (and with it our own ID, which the
// transmission's hook passes). A reception that an abort or its end sound
// already reported is not reported again.
void TKyvManager::RoadLinkLost() {
  const bool lost = Peek(me_Evn_Proto_Disconnecting) || Peek(me_Evn_Proto_ServerTimeout) ||
                    Peek(me_Evn_Proto_PeerDisconnected) || Peek(me_Evn_Proto_Disconnected);
  // A protocol error takes the link down too, and its handler leaves the
  // transmit states at once. A reception is ended by what follows the
  // error: the loss of the link, or the abort of one that is taken down.
  if (lost || Peek(me_Evn_Proto_Error)) {
    const TKyvManagerState s = State();
    if (s == MGR_STATE_TX || s == MGR_STATE_TX_WAITS_FULL_FRAME) EndTxOnLinkLoss();
  }
  if (lost && f_RxStartReported && !Peek(me_Evn_Proto_RxAbort)) EndRxOnLinkLoss();
}

void TKyvManager::EndRxOnLinkLoss() {
  ReportRxEndOnLinkLoss();
  if (f_Sound_Mode.load() == msm_Normal) EndTxRx();
}

// The state and the report of that end, without the audio engine. The
// stops that the ring still holds for this reception add their statistics;
// voice that has not played goes back to the pool.
void TKyvManager::ReportRxEndOnLinkLoss() {
  for (;;) {
    int32_t n = 0;
    TKyvQueueFlatCmd* c = f_Flat->PeekCommand(n);
    if (c == nullptr || c->CommandCode == QCMD_PLAY_START) break;
    if (c->CommandCode == QCMD_CLIENTSLIST) {
      DrainClientLists();
    } else if (c->CommandCode == QCMD_PLAY_STOP) {
      f_Flat->GetCommand(f_LastQCmd);
      AddRxStopStatistic(f_LastQCmd.RxStop);
    } else {
      f_Flat->SkipCommands(n);
    }
  }
  // A link that the client leaves itself still carries the reception: its
  // stop is not queued yet, and its statistic is counted up to now.
  TKyvProtocolStatistic running;
  if (f_Proto->GetRunningStatistic(running)) AddRxStopStatistic(running);
  if (StateHas(msf_Receiving)) SetState(MGR_STATE_CONNECTED);
  ReportRxStop();
}

// What the state and the reported start tell runs: a client that leaves
// the link or a program that stops ends it as a lost link would.
bool TKyvManager::ReportRunEnds() {
  const TKyvManagerState s = State();
  const bool tx = s == MGR_STATE_TX || s == MGR_STATE_TX_WAITS_FULL_FRAME;
  if (tx) ReportTxEndOnLinkLoss();
  const bool rx = f_RxStartReported;
  if (rx) ReportRxEndOnLinkLoss();
  return tx || rx;
}

void TKyvManager::RoadMuteMode() {
  if (!Take(me_Cmd_MuteMode)) return;
  TKyvMuteMode mode;
  {
    TTzqLockGuard lock(f_Crit);
    mode = f_MuteMode_ToSet;
  }
  if (mode == f_MuteMode) return;
  f_MuteMode = mode;
  switch (mode) {
    case kmm_MuteNo:
      if (IsStillPlaying()) SetPtt(true);
      if (f_Audio != nullptr) f_Audio->SetMuted(false);
      break;
    case kmm_MuteServer:
      if (IsStillPlaying()) {
        if (IsMuted()) {
          if (f_Audio != nullptr) f_Audio->SetMuted(true);
          SetPtt(false);
        } else {
          SetPtt(true);
          if (f_Audio != nullptr) f_Audio->SetMuted(false);
        }
      }
      break;
    case kmm_MuteAll:
      if (f_Audio != nullptr) f_Audio->SetMuted(true);
      SetPtt(false);
      SetLight(false);
      break;
  }
}
