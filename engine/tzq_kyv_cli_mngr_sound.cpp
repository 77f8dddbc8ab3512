// Sounds to the radio between transmissions: control sounds and sound files
// decoded by the sound reader, played with the transmit line keyed, and the
// end of a playback that returns the engine to background capture.
#include <algorithm>
#include <exception>

#include "engine/tzq_kyv_cli_mngr.h"

namespace {

bool IsFileMode(TKyvSoundMode aMode) {
  return (aMode >= msm_Hour && aMode <= msm_ExtFile) || aMode == msm_ConnExt;
}

// A reader that failed before it started its sound reports nothing more:
// after this long without its start the sound counts as ended.
constexpr TTzqTick32 cReaderFailGrace = 300;

}  // namespace

// A card that the watchdog declared dead (or that left a request
// unanswered) plays nothing: a sound on it would key the radio with nothing
// to end it, so it counts as off until the card reads or writes again.
bool TKyvManager::AudioIsDead() const { return f_Audio != nullptr && f_Audio->Dead(); }

bool TKyvManager::StartSound(TKyvSoundMode aMode, TKyvControlSound aSound) {
  f_ReaderEOF = false;
  f_Sound_Mode_Ack = false;
  if (f_SoundReader->SoundDisabled(aSound) || AudioIsDead()) return false;
  // A sound that still plays is cut by this one: its end line comes first.
  ReportSoundEnd(true);
  const TKyvSoundMode prev = f_Sound_Mode.load();
  try {
    f_SoundAsked = aSound;
    f_Sound_Mode.store(aMode);
    f_SoundReader->ReadStop();
    if (f_Audio != nullptr) {
      f_Audio->ClearBuf();
      f_Audio->SetPlayBufferLimitTime(0);
    }
    ClearForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
    f_SoundReader->ReadSound(aSound);
  } catch (...) {
    f_Sound_Mode.store(prev);
    throw;
  }
  return true;
}

// False when the sound does not play (disabled, or the card is dead, found
// so by this stop too): the engine goes back to background capture, now or
// once the card moves.
bool TKyvManager::StartServiceSound(TKyvControlSound aSound) {
  AgcOff();
  if (f_Audio != nullptr && !AudioIsDead()) f_Audio->Stop_Audio();
  if (StartSound(msm_Service, aSound)) return true;
  CaptureBack();
  return false;
}

bool TKyvManager::StartControlSound(TKyvControlSound aSound) {
  StartSettling(f_SquelchSettlingTicks.load());
  if (f_SoundReader->SoundDisabled(aSound) || AudioIsDead()) {
    CaptureBack();
    return false;
  }
  ClearForThisPass(me_Cmd_Hour);
  ClearForThisPass(me_Cmd_Informer);
  AgcOff();
  try {
    if (f_Audio != nullptr) f_Audio->Stop_Audio();
    if (AudioIsDead()) {
      CaptureBack();
      return false;
    }
    StartSettling(f_SquelchSettlingTicks.load());
    SetPtt(!IsMuted());
    SetLight(false);
    if (!StartServiceSound(aSound)) {
      SetPtt(false);
      return false;
    }
  } catch (...) {
    // The sound never started: nothing would lower the line again.
    SetPtt(false);
    throw;
  }
  return true;
}

void TKyvManager::StartExternalFiles(TKyvSoundMode aMode) {
  if (StateHas(msf_Busy) || f_SoundReader->ExtFilesCount() == 0) return;
  ReportSoundEnd(true);
  StartQueuedFiles(aMode);
}

// The files queued on the reader play in sound mode aMode. A script's files
// that follow the hour or the informer continue its sound: its start line
// stays open for them.
void TKyvManager::StartQueuedFiles(TKyvSoundMode aMode) {
  const TKyvSoundMode cut = f_Sound_Mode.load();
  if (cut == msm_Service || cut == msm_RadioEOT) f_SoundCutControlSound = true;
  f_ReaderEOF = false;
  f_Sound_Mode.store(aMode);
  f_Sound_Mode_Ack = false;
  f_SoundReader->StartReadFiles();
}

// The reader's first data: capture stops, the line is keyed, playback
// starts (with the tone-squelch lead when the line was down).
//
// A card that this stop of the capture finds dead is neither keyed nor asked
// to play: the sound is cut at the end of the pass, with its end line.
void TKyvManager::StartSoundPlayback() {
  const bool before = f_PttStatus.load();
  if (f_Audio != nullptr && f_Audio->IsCaptOrCaptBack()) f_Audio->CaptStop();
  if (AudioIsDead()) {
    f_CaptureBackWhenAlive = true;
    return;
  }
  SetPtt(!IsMuted());
  SetLight(false);
  if (f_Audio != nullptr && f_Audio->Mode() != AMODE_PLAY) {
    f_Audio->ClearBuf();
    const int32_t lead = f_RadioMode.load() && !before ? f_CTCSS_WakeTime.load() : 0;
    f_Audio->PlayStart(static_cast<TTzqTick32>(lead), 0, IsMuted());
  }
}

// A start that comes after its sound was cut (by network voice, by another
// sound) neither keys the line again nor reports a sound that has gone: a
// control sound's start counts only for the control sound the current sound
// asked for, once; a file's start only while files play and a file it
// opened is there to report.
void TKyvManager::RoadSoundStart() {
  if (Take(me_Evn_Reader_Service)) {
    const TKyvControlSound sound = Arg(&TSinkArgs::f_OnServiceSoundStart_ControlSound);
    const TKyvSoundMode mode = f_Sound_Mode.load();
    if (mode != msm_Normal && !IsFileMode(mode) && sound == f_SoundAsked && f_SoundLine == ksl_None) {
      if (sound != csnd_ServerBOT && sound != csnd_ServerEOT) {
        f_Sound_Mode_Ack = true;
        StartSoundPlayback();
      }
      f_SoundLine = ksl_Service;
      Raise(OnServiceSoundStart, [&] { OnServiceSoundStart(sound); });
      SetForThisPass(me_Evn_Reader_Data);
    }
  }
  if (Take(me_Evn_Reader_File) && IsFileMode(f_Sound_Mode.load()) && f_SoundReader->OpenedFilesCount() > 0) {
    if (!f_Sound_Mode_Ack) {
      f_Sound_Mode_Ack = true;
      AgcOff();
      StartSoundPlayback();
    }
    f_SoundLine = ksl_External;
    RaiseNotify(OnExternalSoundStart);
    SetForThisPass(me_Evn_Reader_Data);
  }
}

void TKyvManager::ReportSoundEnd(bool aCut) {
  const TKyvSoundLine line = f_SoundLine;
  f_SoundLine = ksl_None;
  if (line == ksl_Service)
    RaiseNotify(OnServiceSoundStop);
  else if (line == ksl_External)
    RaiseNotify(aCut ? OnExternalSoundAborted : OnExternalSoundStop);
}

void TKyvManager::FeedSound() {
  void* blocks[64];
  for (;;) {
    const int32_t room = f_Audio != nullptr ? f_Audio->CanPutBlocks() : 64;
    const int32_t n = std::min<int32_t>(room, 64);
    if (n < 1) break;
    const int32_t got = f_SoundReader->GetDataArray(blocks, n);
    if (got < 1) break;
    ClearForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
    if (f_Audio != nullptr && f_Audio->Mode() == AMODE_PLAY)
      f_Audio->PlayPCMArray(blocks, got);
    else
      f_Pool->ReturnBufferArrayToPool(blocks, got);
  }
}

void TKyvManager::RoadSoundFeed() {
  // A reader that erred before its sound started (and sleeps again) will
  // never report the end: the sound ends here, with the line.
  if (f_ReaderFailed) {
    if (f_Sound_Mode.load() == msm_Normal || f_Sound_Mode_Ack || f_ReaderEOF) {
      f_ReaderFailed = false;
    } else if (f_IterTick - f_ReaderFailTick >= cReaderFailGrace) {
      f_ReaderFailed = false;
      if (f_SoundReader->Status() == srs_Sleep && f_SoundReader->CanGetBlocks() == 0)
        SetForThisPass(me_Evn_Reader_EOF);
    }
  }
  if (Take(me_Evn_Reader_Data) && f_Sound_Mode_Ack) FeedSound();
  if (Take(me_Evn_Reader_EOF)) {
    f_ReaderEOF = true;
    if (!f_Sound_Mode_Ack || f_Audio == nullptr) {
      ClearForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
      HandlePlayBufferEmpty();
    } else if (IsStillPlaying()) {
      ClearForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
    }
  }
  if (Take(me_Evn_Audio_PlayBufferIsEmpty)) HandlePlayBufferEmpty();
}

void TKyvManager::HandlePlayBufferEmpty() {
  switch (f_Sound_Mode.load()) {
    case msm_Normal:
      if (State() != MGR_STATE_RX_WAITS_PLAY_STOP) return;
      if (f_Flat->PlayStartCnt() > 0) {
        SetForThisPass(me_Evn_Proto_Queue);
        SetState(MGR_STATE_RX);
        return;
      }
      SetState(MGR_STATE_CONNECTED);
      ReportRxStop();
      if (!StartSound(msm_RadioEOT, csnd_RadioEOT)) {
        EndSound();
        // No end sound will end and apply a reconnect that waits for it.
        ApplyDtmfReconnect();
      }
      return;
    case msm_RadioBOT:
      if (!f_ReaderEOF) return;
      ReportSoundEnd(false);
      f_Sound_Mode_Ack = false;
      f_ReaderEOF = false;
      StartNetworkPlayback(!IsPlaying(), f_PttStatus.load(), IsMuted());
      SetForThisPass(me_Evn_Proto_Queue);
      return;
    case msm_Conn:
      if (!f_ReaderEOF) return;
      if (ContinueWithScriptSounds(kssk_Connect)) return;
      EndSound();
      EnableRx();
      return;
    case msm_Hour:
    case msm_Annon:
      if (!f_ReaderEOF) return;
      if (ContinueWithScriptSounds(f_Sound_Mode.load() == msm_Hour ? kssk_Hours : kssk_Informer)) return;
      EndSound();
      return;
    case msm_ConnExt:
      if (f_ReaderEOF) EndSound();
      EnableRx();
      return;
    default:
      if (f_ReaderEOF) EndSound();
      return;
  }
}

void TKyvManager::EndSound() {
  const TKyvSoundMode mode = f_Sound_Mode.load();
  if (f_Flat->PlayStartCnt() == 0) {
    // Also when the playback never started or already stopped: the line
    // the sound keyed comes down.
    _tr_PlayStop();
    f_Sound_Mode.store(msm_Normal);
    f_Sound_Mode_Ack = false;
    return;
  }
  if (mode != msm_Normal && mode != msm_RadioBOT) {
    ReportSoundEnd(false);
    f_Sound_Mode.store(msm_Normal);
    f_Sound_Mode_Ack = false;
    f_ReaderEOF = false;
  }
  if (!ProcessQueue()) throw Exception(u"No commands{1}");
}

void TKyvManager::_tr_PlayStop() {
  AgcOff();
  std::exception_ptr failure;
  try {
    if (f_Audio != nullptr && f_Audio->Mode() == AMODE_PLAY && !AudioIsDead()) f_Audio->PlayStop();
  } catch (...) {
    failure = std::current_exception();
  }
  SetPtt(false);
  SetLight(false);
  const TKyvSoundMode mode = f_Sound_Mode.load();
  if (mode == msm_Normal) {
    if (StateHas(msf_Receiving)) ReportRxStop();
  } else if (mode != msm_RadioBOT) {
    ClearForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
    f_Sound_Mode.store(msm_Normal);
    f_ReaderEOF = false;
    ReportSoundEnd(false);
    // A DTMF change waits for the end of a control sound; the files that
    // cut one end in its place, or reception would stay off for good.
    if (mode == msm_Service || mode == msm_RadioEOT || (IsFileMode(mode) && f_SoundCutControlSound))
      ApplyDtmfReconnect();
  }
  f_SoundCutControlSound = false;
  f_Sound_Mode_Ack = false;
  StartSettling(f_SquelchSettlingTicksIn.load());
  if (StateHas(msf_Receiving)) SetState(MGR_STATE_CONNECTED);
  if (failure) std::rethrow_exception(failure);
  CaptureBack();
}

// A sound cut short (its card stopped, or a failed pass) still ends with its
// line, and what its end would have done next is done: the reception its
// begin sound held back is reported and runs on, the connect sound's end
// lets the network's voice in, a reconnect waiting for a control sound
// goes ahead. The lines and the audio engine are the caller's.
bool TKyvManager::CutSound(bool aAborted) {
  const TKyvSoundMode mode = f_Sound_Mode.load();
  if (mode == msm_Normal) return false;
  const bool cutControlSound = f_SoundCutControlSound;
  f_Sound_Mode.store(msm_Normal);
  f_Sound_Mode_Ack = false;
  f_ReaderEOF = false;
  f_SoundCutControlSound = false;
  ClearForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
  f_SoundReader->ReadStop();
  ReportSoundEnd(aAborted);
  switch (mode) {
    case msm_RadioBOT:
      if (StateHas(msf_Receiving)) {
        StartNetworkPlayback(false, f_PttStatus.load(), IsMuted());
        SetForThisPass(me_Evn_Proto_Queue);
      }
      break;
    case msm_RadioEOT:
      // The reception was reported ended before its end sound.
      if (StateHas(msf_Receiving)) SetState(MGR_STATE_CONNECTED);
      ApplyDtmfReconnect();
      break;
    case msm_Service:
      ApplyDtmfReconnect();
      break;
    case msm_Conn:
    case msm_ConnExt:
      EnableRx();
      break;
    default:
      if (IsFileMode(mode) && cutControlSound) ApplyDtmfReconnect();
      break;
  }
  return true;
}
