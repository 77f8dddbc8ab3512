// The audio engine's caller side: construction and teardown, the mode
// table, the settings and the requests to the engine thread, and the play
// queue. The engine thread's loop and device are in tzq_kyv_paudio_device,
// its capture and playback passes in tzq_kyv_paudio_capt and _play.
#include "audio/tzq_kyv_paudio.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "audio/tzq_kyv_paudio_mode.h"
#include "common/tzq_kyv_config_values.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_waiter_utils.h"

#if defined(KYV_ASAN)
#include <sanitizer/lsan_interface.h>
#define KYV_PAUDIO_LSAN 1
#endif

namespace {

// Every factor stored or compared goes through ClampAudioFactor, so a setter given an out-of-range
// value compares the clamped value with the stored one and makes no request when they agree.
int32_t SanitizeFactor(int32_t aValue) { return ClampAudioFactor(aValue); }

// Rounds milliseconds to the nearest count of 40 ms blocks, halves upward: 19 ms gives 0, 20 ms
// gives 1, and 100 ms gives 120 / 40 = 3.
int32_t BlocksOfTime(int32_t aMs) { return (aMs + 20) / 40; }

// Names a request flag for the time-out error text; a value outside the five listed gives HW_?.
const char16_t* RequestName(TKyvAudioWakeFlagTypes aFlag) {
  switch (aFlag) {
    case awf_StartCapt: return u"HW_START_CAPT";
    case awf_StartCaptBack: return u"HW_START_CAPT_BACK";
    case awf_StartPlay: return u"HW_START_PLAY";
    case awf_StopCapt: return u"HW_STOP_CAPT";
    case awf_StopPlay: return u"HW_STOP_PLAY";
  }
  return u"HW_?";
}

}  // namespace

// Decimal digits of the value, widened to UTF-16 through AsciiToText, for the error texts built
// here.
std::u16string TKyvAudioPA::DecimalText(int64_t aValue) {
  return AsciiToText(std::to_string(aValue).c_str());
}

// ---------------------------------------------------------------------------
// Construction and destruction

TKyvAudioPA* TKyvAudioPA::Create(int32_t aAudioFlags, TKyvAudioRT* aAudioRT,
                                 TTzqPoolBuffers* aPool, const TKyvAudioParams* pParams,
                                 const std::function<void(TKyvAudioPA&)>& aOnBeforeStartThread,
                                 std::shared_ptr<TKyvAudioDeviceIO> aIO) {
  // Freed here when binding or starting fails; the caller owns it once the
  // thread runs (and frees it with Destroy).
  std::unique_ptr<TKyvAudioPA, TDeleter> engine(
      new TKyvAudioPA(aAudioFlags, aAudioRT, aPool, pParams, std::move(aIO)));
  // The hook runs before f_Started is set, so EventsForBinding still accepts it there; once Start
  // is called the thread reads f_Events without a lock.
  if (aOnBeforeStartThread) aOnBeforeStartThread(*engine);
  engine->f_Started.store(true);
  engine->Start();
  // Ownership passes to the caller only after Start returns; an exception from the constructor,
  // the hook or Start frees the engine through TDeleter, which can reach the private destructor.
  return engine.release();
}

// With no device seam given, TKyvAudioDeviceIOPa over aAudioRT is used; the settings below pass
// through the same clamping setters that callers use, before the thread exists.
TKyvAudioPA::TKyvAudioPA(int32_t aAudioFlags, TKyvAudioRT* aAudioRT, TTzqPoolBuffers* aPool,
                         const TKyvAudioParams* pParams, std::shared_ptr<TKyvAudioDeviceIO> aIO)
    : e_ART(aAudioRT),
      e_Pool(aPool),
      f_IO(aIO ? std::move(aIO) : std::make_shared<TKyvAudioDeviceIOPa>(aAudioRT)),
      f_Ptrs(cRingSlots, cRingFactor),
      f_DtmfFifo(8),
      f_AudioFlags(aAudioFlags) {
  for (int i = 0; i < KyvAudioWakeFlagCount; ++i) {
    f_Flags[i].store(false);
    f_FlagSeq[i].store(0);
  }
  std::memset(f_SCBuf8K, 0, sizeof f_SCBuf8K);
  std::memset(f_SCBuf, 0, sizeof f_SCBuf);
  std::memset(f_SCZero, 0, sizeof f_SCZero);
  std::memset(f_SCPtrs, 0, sizeof f_SCPtrs);
  SetMeterMode(pParams->MeterMode);
  // f_WWake is still null here (it is made on the next line), so SetThreadPriority only stores the
  // value.
  SetThreadPriority(pParams->ThreadPriority);
  f_WWake = std::make_unique<TWaiter2Socket>(0);
  f_WRet = std::make_unique<TWaiter2Socket>(0);
  // Keys the detector finds are routed to OnDtmfKey; debug text goes to OnDebug only when it is
  // bound.
  f_Dtmf.SetOnDTMFCodeDetected([this](char aCode, float) { OnDtmfKey(aCode); });
  f_Dtmf.SetOnDebug([this](const std::u16string& aText) {
    if (f_Events.OnDebug) f_Events.OnDebug(u"DTMF debug: " + aText);
  });
  StoreCaptParams(pParams);
  // The maximum capture time is clamped to 0..3000 ms before being rounded to blocks: 0 stays 0
  // blocks and 3000 ms gives 3020 / 40 = 75.
  const int32_t maxTime = std::clamp(pParams->CaptMaxTime, int32_t(0), int32_t(3000));
  f_CaptMaxTime_Blocks.store(maxTime < 1 ? 0 : BlocksOfTime(maxTime));
  StorePlayParams(pParams);
}

// Runs only after the thread was joined or never started (Destroy, or Create's failure path), so
// the stream and the queued blocks can be released here; exceptions are swallowed because a
// throwing destructor would end the process.
TKyvAudioPA::~TKyvAudioPA() {
  // The thread is joined (or never ran): the stream and the queued blocks
  // are ours.
  try {
    CloseHeldStream();
    e_Pool->ReturnBuffers(f_Ptrs);
  } catch (...) {
  }
}

bool TKyvAudioPA::Destroy() {
  const TTzqTick32 start = GetTicks();
  // Terminate plus an interrupt of the wake waiter get the thread out of its wait; then this side
  // polls every 50 ms until the thread reports stopped, the engine is dead, or DestroyWait ticks
  // pass.
  Terminate();
  try {
    f_WWake->SetInterrupt();
  } catch (...) {
  }
  while (!f_ThreadIsStopped.load() && !f_Dead.load() &&
         TicksDiff(start, GetTicks()) < f_IO->DestroyWait())
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // A thread that stopped while the engine is alive is joined and the engine freed, with no
  // OnDead.
  if (f_ThreadIsStopped.load() && !f_Dead.load()) {
    WaitFor();
    delete this;
    return false;
  }
  // From here the thread is late or the engine is dead: OnDead is raised and the queued blocks go
  // back to the pool while this side can still reach them.
  if (f_Events.OnDead) {
    try {
      f_Events.OnDead();
    } catch (...) {
    }
  }
  try {
    e_Pool->ReturnBuffers(f_Ptrs);
  } catch (...) {
  }
  // Swapping kOwnRunning for kOwnAbandoned races the thread's own claim as it leaves; when the
  // swap fails, the thread has already claimed the exit, so it is joined and freed below.
  int expected = kOwnRunning;
  if (f_Ownership.compare_exchange_strong(expected, kOwnAbandoned)) {
    // The thread may still be inside the audio library and come back to its
    // ring, waiters, detector and stream: none of it is freed. It detaches
    // itself if it ever leaves.
#ifdef KYV_PAUDIO_LSAN
    __lsan_ignore_object(this);
#endif
    return true;
  }
  // The thread has left its loop already: nothing can touch the engine now.
  WaitFor();
  delete this;
  return false;
}

// ---------------------------------------------------------------------------
// Caller side

TKyvAudioPAEvents& TKyvAudioPA::EventsForBinding() {
  // f_Started is set in Create just before Start, so binding succeeds only inside
  // aOnBeforeStartThread.
  if (f_Started.load()) throw Exception("audio engine events are bound before its thread starts");
  return f_Events;
}

void TKyvAudioPA::CallError(const std::u16string& aText) {
  if (f_Events.OnError)
    f_Events.OnError(aText);
  else
    throw Exception(aText);
}

void TKyvAudioPA::Raise(const TKyvEventNotify& aEvent) {
  if (aEvent) aEvent();
}

void TKyvAudioPA::RaiseSoundMax(const TKyvEventSoundMax& aEvent, int32_t aValue) {
  // The value is stored before the handler runs, so a handler that reads SoundMax sees this value.
  f_SoundMax.store(aValue);
  if (aEvent) aEvent();
}

void TKyvAudioPA::ReturnQueued() { e_Pool->ReturnBuffers(f_Ptrs); }

TTzqTick32 TKyvAudioPA::StopTimeout(int32_t aFactor) const {
  // Three device buffers of aFactor 40 ms blocks, plus the latency and the device's start
  // time-out: at factor 2 that is 240 ms + latency + StartTimeout.
  return static_cast<TTzqTick32>(3 * aFactor * 40) + f_LatencyTicks.load() + f_IO->StartTimeout();
}

bool TKyvAudioPA::Request(TKyvAudioWakeFlagTypes aFlag, TTzqTick32 aTimeout) {
  // Request numbers start at 1 and rise by one each time; the answer counter is compared with >=,
  // so an answer to this request or a later one ends the wait.
  const uint64_t seq = f_RequestSeq.fetch_add(1) + 1;
  // A stale interrupt from an earlier, late answer must not end this wait;
  // the numbers decide, the reset only saves a needless wake.
  f_WRet->Reset();
  // The number is stored before the flag, so a thread that sees the flag reads this request's
  // number.
  f_FlagSeq[aFlag].store(seq);
  f_Flags[aFlag].store(true);
  f_WWake->SetInterrupt();
  // An engine that left a request unanswered (or that the caller's watchdog
  // gave up) is stuck in its device: this request is served when it moves
  // again, and waiting for it would only hold the caller for its time-out
  // once more, stall after stall.
  if (f_Dead.load()) return false;
  const TTzqTick32 start = GetTicks();
  bool answered = false;
  // The answer number is checked before each wait and again after a time-out, so an answer that
  // lands between the check and the wait still counts.
  for (;;) {
    if (f_AnswerSeq.load() >= seq) {
      answered = true;
      break;
    }
    const TTzqTick32 left = WaiterTimeLeft(start, aTimeout);
    if (left == 0) break;
    if (f_WRet->WaitFor(left) == wr_Timeout) {
      answered = f_AnswerSeq.load() >= seq;
      break;
    }
  }
  // Each answered request clears the dead mark and each unanswered one sets it; the time-out text
  // goes to OnError only, never to Exception.
  SetDead(!answered);
  if (!answered) {
    ReturnQueued();
    const std::u16string text = std::u16string(RequestName(aFlag)) + u": timeout: " +
                                DecimalText(static_cast<int64_t>(aTimeout));
    if (f_Events.OnError) f_Events.OnError(text);
  }
  return answered;
}

// Looks the capture device up by its current name; the index (negative when none matched) is
// shared with the thread through f_DeviceIdx, and the returned count of listed devices decides
// which ReportCaptMissing message fits.
int32_t TKyvAudioPA::FindCapt() {
  int32_t count = 0;
  const int32_t idx = f_IO->FindDevice(true, CaptDeviceName(), count);
  f_DeviceIdx.store(idx);
  return count;
}

int32_t TKyvAudioPA::FindPlay() {
  int32_t count = 0;
  const int32_t idx = f_IO->FindDevice(false, PlayDeviceName(), count);
  f_DeviceIdx.store(idx);
  return count;
}

// Three cases: no devices at all, no name set, or a name that matches none. Only the last raises
// OnCaptDeviceNotFound, and only when CallError returned, which it does not when OnError is
// unbound.
void TKyvAudioPA::ReportCaptMissing(int32_t aListCount) {
  const std::u16string name = CaptDeviceName();
  if (aListCount <= 0) {
    CallError(u"No any available capture(input) audio devices in the system");
  } else if (name.empty()) {
    CallError(u"Capture(input) audio device not specified");
  } else {
    CallError(u"Capture(input) audio device not found: " + QuoteIfHasSpaces(name));
    if (f_Events.OnCaptDeviceNotFound) f_Events.OnCaptDeviceNotFound(name);
  }
}

// The same three cases as ReportCaptMissing, for the playback side.
void TKyvAudioPA::ReportPlayMissing(int32_t aListCount) {
  const std::u16string name = PlayDeviceName();
  if (aListCount <= 0) {
    CallError(u"No any available playback(output) audio devices in the system");
  } else if (name.empty()) {
    CallError(u"Playback(output) audio device not specified");
  } else {
    CallError(u"Playback(output) audio device not found: " + QuoteIfHasSpaces(name));
    if (f_Events.OnPlayDeviceNotFound) f_Events.OnPlayDeviceNotFound(name);
  }
}

void TKyvAudioPA::ModeError(const char16_t* aOperation, TKyvAudioMode aMode,
                            const char16_t* aMust) {
  CallError(std::u16string(aOperation) + u": mode is " + KyvAudioModeName(aMode) + u"; must be " +
            aMust);
}

void TKyvAudioPA::CaptStart() {
  switch (f_Mode.load()) {
    case AMODE_STOP: {
      const int32_t count = FindCapt();
      // The mode is set before the device check, so a missing device leaves the mode at CAPT with
      // a negative index; IsCapt then gives false and IsStop true.
      f_Mode.store(AMODE_CAPT);
      if (f_DeviceIdx.load() < 0)
        ReportCaptMissing(count);
      else
        Request(awf_StartCapt, f_IO->StartTimeout());
      break;
    }
    case AMODE_CAPT_BACK:
      // From CAPT_BACK only the mode changes: the interrupt wakes the thread to see it, with no
      // request and no time-out.
      f_Mode.store(AMODE_CAPT);
      f_WWake->SetInterrupt();
      break;
    case AMODE_CAPT:
      break;
    case AMODE_PLAY:
      ModeError(u"CaptStart", AMODE_PLAY, u"STOP or CAPT_BACK");
      break;
  }
}

void TKyvAudioPA::CaptStartBack() {
  switch (f_Mode.load()) {
    case AMODE_STOP: {
      // The queue is emptied before entering CAPT_BACK from STOP or CAPT, so that mode starts with
      // an empty ring; from PLAY it is emptied too, before the mode error.
      ReturnQueued();
      f_PlayBufferEmpty.store(true);
      const int32_t count = FindCapt();
      f_Mode.store(AMODE_CAPT_BACK);
      if (f_DeviceIdx.load() < 0)
        ReportCaptMissing(count);
      else
        Request(awf_StartCaptBack, f_IO->StartTimeout());
      break;
    }
    case AMODE_CAPT_BACK:
      break;
    case AMODE_CAPT:
      ReturnQueued();
      f_Mode.store(AMODE_CAPT_BACK);
      break;
    case AMODE_PLAY:
      ReturnQueued();
      ModeError(u"CaptStartBack", AMODE_PLAY, u"STOP or CAPT");
      break;
  }
}

void TKyvAudioPA::CaptStop() {
  const TKyvAudioMode mode = f_Mode.load();
  switch (mode) {
    case AMODE_STOP:
      ReturnQueued();
      f_PlayBufferEmpty.store(true);
      break;
    case AMODE_CAPT_BACK:
    case AMODE_CAPT:
      ReturnQueued();
      f_PlayBufferEmpty.store(true);
      // Asked even when no stream shows: the engine thread may be reopening
      // the device after a read error right now, and only it knows.
      Request(awf_StopCapt, StopTimeout(f_CaptFactor.load()));
      // The mode becomes STOP only after the request is served or has timed out, and the ring is
      // emptied again for blocks queued while the stop was served.
      f_Mode.store(AMODE_STOP);
      ReturnQueued();
      break;
    case AMODE_PLAY:
      ReturnQueued();
      ModeError(u"CaptStop", AMODE_PLAY, u"CAPT or CAPT_BACK");
      break;
  }
}

void TKyvAudioPA::RequestStartPlayAndCheck() {
  Request(awf_StartPlay, f_IO->StartTimeout());
  // A null handle after the request means no stream is open (not opened, or the request timed
  // out): the queue is dropped and OnPlayMax gets KyvSoundMaxFlag, a play buffer empty for good;
  // otherwise the wake starts the thread on blocks already queued.
  if (f_Handle.load() == nullptr) {
    ReturnQueued();
    f_PlayBufferEmpty.store(true);
    RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxFlag);
  } else {
    f_WWake->SetInterrupt();
  }
}

void TKyvAudioPA::PlayStart(TTzqTick32 aSilenceTime, int32_t aPlayBuffer_LimitTime, bool aMuted) {
  const TKyvAudioMode mode = f_Mode.load();
  if (mode != AMODE_STOP) {
    f_PlayBufferEmpty.store(true);
    ModeError(u"PlayStart", mode, u"STOP");
    return;
  }
  f_PlayBufferEmpty.store(true);
  f_SkipBlocksCounter.store(0);
  const int32_t count = FindPlay();
  f_Mode.store(AMODE_PLAY);
  // Leading silence is rounded to whole device buffers of f_PlayFactor blocks: 500 ms at factor 2
  // gives (500 + 40) / 80 = 6 buffers.
  const int32_t silent = BlocksFactorPlaySCBlocks(aSilenceTime);
  f_StartSilentSCBlocks.store(silent);
  if (f_DeviceIdx.load() < 0) {
    ReportPlayMissing(count);
    return;
  }
  // The queue limit is widened by the blocks that leading silence spans, 6 buffers × factor 2 = 12
  // blocks in the example above.
  f_PlayBufferLimitCorrectionBlocks.store(silent * f_PlayFactor.load());
  SetPlayBufferLimitTime(aPlayBuffer_LimitTime);
  f_StartPlayMuted.store(aMuted);
  RequestStartPlayAndCheck();
}

void TKyvAudioPA::PlayStop() {
  const TKyvAudioMode mode = f_Mode.load();
  // The queue is dropped in every mode, even when the call turns out to be a mode error.
  ReturnQueued();
  f_PlayBufferEmpty.store(true);
  if (mode != AMODE_PLAY) {
    if (mode != AMODE_STOP) ModeError(u"PlayStop", mode, u"PLAY");
    return;
  }
  // Asked even when no stream shows: the engine thread may be reopening the
  // device after a write error right now, and only it knows.
  Request(awf_StopPlay, StopTimeout(f_PlayFactor.load()));
  f_Mode.store(AMODE_STOP);
  ReturnQueued();
}

void TKyvAudioPA::Stop_Audio() {
  // Stops whichever direction is running; in STOP it does nothing, so it can be called at any
  // time.
  switch (f_Mode.load()) {
    case AMODE_CAPT_BACK:
    case AMODE_CAPT: CaptStop(); break;
    case AMODE_PLAY: PlayStop(); break;
    case AMODE_STOP: break;
  }
}

template <typename Store>
void TKyvAudioPA::ChangeCaptSetting(Store aStore) {
  // Outside capture the setting is only stored. During capture the stream is stopped, the setting
  // is stored and the device looked up again, the saved mode is stored once more, and the same
  // capture mode is requested anew; a device no longer found is reported, with the mode kept and a
  // negative index.
  if (!IsCaptOrCaptBack()) {
    aStore();
    return;
  }
  const TKyvAudioMode mode = f_Mode.load();
  Request(awf_StopCapt, StopTimeout(f_CaptFactor.load()));
  aStore();
  const int32_t count = FindCapt();
  f_Mode.store(mode);
  if (f_DeviceIdx.load() < 0) {
    ReturnQueued();
    f_PlayBufferEmpty.store(true);
    ReportCaptMissing(count);
    f_WWake->SetInterrupt();
  } else if (mode == AMODE_CAPT_BACK) {
    Request(awf_StartCaptBack, f_IO->StartTimeout());
  } else {
    Request(awf_StartCapt, f_IO->StartTimeout());
  }
}

template <typename Store>
void TKyvAudioPA::ChangePlaySetting(Store aStore) {
  if (f_Mode.load() != AMODE_PLAY) {
    aStore();
    return;
  }
  // The mute state is read before the stop and passed on as f_StartPlayMuted, so the reopened
  // stream keeps it; a device no longer found only drops the queue here, and nothing is reported.
  const bool muted = f_Muted.load();
  Request(awf_StopPlay, StopTimeout(f_PlayFactor.load()));
  aStore();
  FindPlay();
  f_Mode.store(AMODE_PLAY);
  if (f_DeviceIdx.load() < 0) {
    ReturnQueued();
    f_PlayBufferEmpty.store(true);
    return;
  }
  f_StartPlayMuted.store(muted);
  RequestStartPlayAndCheck();
}

void TKyvAudioPA::StoreCaptParams(const TKyvAudioParams* p) {
  {
    // The name is written under f_NamesLock, the lock that CaptDeviceName reads it under; the DTMF
    // values go through their clamping setters.
    TTzqLockGuard lock(f_NamesLock);
    f_CaptDeviceName = p->CaptDeviceName;
  }
  f_CaptSampleRate.store(p->CaptSampleRate);
  f_CaptQuality.store(p->CaptQuality);
  f_CaptFactor.store(SanitizeFactor(p->CaptFactor));
  SetCaptDTMFEnabled(p->CaptDTMFEnabled);
  SetCaptDtmfSilenceThreshold(p->CaptDTMFSilenceThreshold);
  SetCaptDtmfQualityThreshold(p->CaptDTMFQualityThreshold);
  SetCaptDtmfFactor(p->CaptDTMFFactor);
  SetPreCapturedTime(p->aud_CaptPreCapturedTime);
}

void TKyvAudioPA::StorePlayParams(const TKyvAudioParams* p) {
  {
    TTzqLockGuard lock(f_NamesLock);
    f_PlayDeviceName = p->PlayDeviceName;
  }
  f_PlaySampleRate.store(p->PlaySampleRate);
  f_PlayQuality.store(p->PlayQuality);
  f_PlayFactor.store(SanitizeFactor(p->PlayFactor));
  // The play-buffer limit time is clamped by ClampPlayBufferLimitTime before being rounded to
  // blocks.
  SetPlayBufferLimitTime(ClampPlayBufferLimitTime(p->PlayBufferLimitTime));
  f_OutDelayLatency.store(p->OutDelayLatency);
  f_OutDelayConst.store(p->OutDelayConst);
}

void TKyvAudioPA::CaptParams(const TKyvAudioParams* pParams) {
  // Only name, rate, quality and clamped factor are compared; when all four match, the DTMF and
  // pre-capture values in pParams are not stored either.
  if (pParams->CaptDeviceName == CaptDeviceName() &&
      pParams->CaptSampleRate == f_CaptSampleRate.load() &&
      pParams->CaptQuality == f_CaptQuality.load() &&
      SanitizeFactor(pParams->CaptFactor) == f_CaptFactor.load())
    return;
  ChangeCaptSetting([&] { StoreCaptParams(pParams); });
}

void TKyvAudioPA::PlayParams(const TKyvAudioParams* pParams) {
  // Only name, rate, quality and clamped factor are compared; when all four match, the
  // buffer-limit and output-delay values in pParams are not stored either.
  if (pParams->PlayDeviceName == PlayDeviceName() &&
      pParams->PlaySampleRate == f_PlaySampleRate.load() &&
      pParams->PlayQuality == f_PlayQuality.load() &&
      SanitizeFactor(pParams->PlayFactor) == f_PlayFactor.load())
    return;
  ChangePlaySetting([&] { StorePlayParams(pParams); });
}

// Queueing for playback.

void TKyvAudioPA::PlayPCMArray(void* const* aPointers, int32_t aCount) {
  // Every block handed in ends up either queued or back in the pool: out of mode, with no device,
  // or with a dead engine, the whole array is returned.
  if (aCount <= 0) return;
  const TKyvAudioMode mode = f_Mode.load();
  if (mode != AMODE_PLAY) {
    e_Pool->ReturnBufferArrayToPool(aPointers, aCount);
    ModeError(u"PlayPCMArray", mode, u"PLAY");
    return;
  }
  if (f_DeviceIdx.load() < 0 || f_Dead.load()) {
    e_Pool->ReturnBufferArrayToPool(aPointers, aCount);
    return;
  }
  const int32_t n = aCount;
  const int32_t limit = f_PlayBufferLimitBlocks.load();
  // Over the limit the array goes as a whole: the caller hands one received
  // frame at a time, and a fragment of a frame played between dropped ones
  // is only a chirp. Frames are dropped until the queue is back under the
  // limit, each one whole.
  if (limit > 0 && f_Ptrs.CanGetCount() + n > limit + f_PlayBufferLimitCorrectionBlocks.load() + 2) {
    e_Pool->ReturnBufferArrayToPool(aPointers, n);
    f_SkippedBlocksWithLimit.fetch_add(n);
    return;
  }
  // A ring short of room takes only a prefix; the rest goes back to the pool and counts as
  // overflow, not as a limit drop.
  const int32_t put = f_Ptrs.PutPointerArrayToBuffer(aPointers, n);
  if (put < n) {
    e_Pool->ReturnBufferArrayToPool(aPointers + put, n - put);
    f_SkippedBlocksWithOverflow.fetch_add(n - put);
  }
  if (put > 0) {
    f_PlayBufferEmpty.store(false);
    f_WWake->SetInterrupt();
  }
}

void TKyvAudioPA::PlayPCMPointer(void* aPointer) {
  const TKyvAudioMode mode = f_Mode.load();
  if (mode != AMODE_PLAY) {
    e_Pool->ReturnBufferToPool(aPointer);
    ModeError(u"PlayPCM", mode, u"PLAY");
    return;
  }
  if (f_DeviceIdx.load() < 0 || f_Dead.load()) {
    e_Pool->ReturnBufferToPool(aPointer);
    return;
  }
  // Single blocks are dropped in runs: once the queue would pass limit + correction + 2, this
  // block and the next four are dropped whatever the queue does meanwhile, and the check starts
  // again after them.
  const int32_t limit = f_PlayBufferLimitBlocks.load();
  if (limit > 0) {
    if (f_SkipBlocksCounter.load() <= 0 &&
        f_Ptrs.CanGetCount() + 1 > limit + f_PlayBufferLimitCorrectionBlocks.load() + 2)
      f_SkipBlocksCounter.store(5);
    if (f_SkipBlocksCounter.load() > 0) {
      f_SkipBlocksCounter.fetch_sub(1);
      f_SkippedBlocksWithLimit.fetch_add(1);
      e_Pool->ReturnBufferToPool(aPointer);
      return;
    }
  }
  if (f_Ptrs.PutPointerArrayToBuffer(&aPointer, 1) != 1) {
    e_Pool->ReturnBufferToPool(aPointer);
    f_SkippedBlocksWithOverflow.fetch_add(1);
    return;
  }
  f_PlayBufferEmpty.store(false);
  f_WWake->SetInterrupt();
}

void TKyvAudioPA::PlayPCMBuffer(TTzqBufferPtr& aBuffer) {
  const TKyvAudioMode mode = f_Mode.load();
  if (mode != AMODE_PLAY) {
    e_Pool->ReturnBuffers(aBuffer);
    ModeError(u"PlayPCMBuffer", mode, u"PLAY");
    return;
  }
  if (f_DeviceIdx.load() < 0 || f_Dead.load()) {
    e_Pool->ReturnBuffers(aBuffer);
    return;
  }
  // At most limit + correction minus what is queued may move, clamped to 0..offered. What stays in
  // aBuffer counts as limit drops up to the number beyond the limit, and as overflow for the rest.
  // Example: limit 10, correction 0, 7 queued, 5 offered: 3 may move; if the ring takes only 2,
  // then 3 stay, 2 count as limit drops and 1 as overflow.
  const int32_t offered = aBuffer.CanGetCount();
  int32_t byLimit = offered;
  const int32_t limit = f_PlayBufferLimitBlocks.load();
  if (limit > 0) {
    const int32_t allowed = limit + f_PlayBufferLimitCorrectionBlocks.load();
    byLimit = std::clamp(allowed - f_Ptrs.CanGetCount(), int32_t(0), offered);
  }
  const int32_t moved = byLimit > 0 ? f_Ptrs.PutCountFromOtherBuffer(aBuffer, byLimit) : 0;
  const int32_t beyondLimit = offered - byLimit;
  const int32_t left = aBuffer.CanGetCount();
  if (left > 0) {
    e_Pool->ReturnBuffers(aBuffer);
    f_SkippedBlocksWithLimit.fetch_add(std::min(beyondLimit, left));
    f_SkippedBlocksWithOverflow.fetch_add(std::max(left - beyondLimit, int32_t(0)));
  }
  if (moved > 0) {
    f_PlayBufferEmpty.store(false);
    f_WWake->SetInterrupt();
  }
}

void TKyvAudioPA::ClearBuf() {
  ReturnQueued();
  f_PlayBufferEmpty.store(true);
}

int32_t TKyvAudioPA::SkipAllBlocks(int32_t aBlocksCount) {
  if (aBlocksCount <= 0) return 0;
  // Hands the count to ReturnBuffersCount and returns its result; zero or a negative count does
  // nothing.
  return e_Pool->ReturnBuffersCount(f_Ptrs, aBlocksCount);
}

void TKyvAudioPA::SkipExtraBlocks() {
  // Trims the ring down to the pre-captured block count: with 5 kept and 12 queued, 7 go back to
  // the pool.
  const int32_t keep = std::max(f_PreCapturedBlocks.load(), int32_t(0));
  const int32_t extra = f_Ptrs.CanGetCount() - keep;
  if (extra > 0) e_Pool->ReturnBuffersCount(f_Ptrs, extra);
}

void TKyvAudioPA::GetSkippedBlocksInfo(TKyvAudioPASkippedBlocksInfo& aInfo) {
  // exchange reads and clears each counter in one step, so a block dropped between two calls is
  // reported once.
  aInfo.SkippedWithLimit = f_SkippedBlocksWithLimit.exchange(0);
  aInfo.SkippedWithOverflow = f_SkippedBlocksWithOverflow.exchange(0);
}

bool TKyvAudioPA::GetDtmfTone(char& aDtmf) {
  void* p = nullptr;
  if (!f_DtmfFifo.PullData(p)) return false;
  // Keys travel through the pointer FIFO as the pointer's integer value; this cast narrows the
  // value back to the char that PutDtmfTone stored.
  aDtmf = static_cast<char>(reinterpret_cast<uintptr_t>(p));
  return true;
}

void TKyvAudioPA::PutDtmfTone(char aDtmf) {
  // Without an OnDtmfTone handler the key is not queued, so the FIFO does not fill with keys
  // nobody pulls.
  if (!f_Events.OnDtmfTone) return;
  // Widening through unsigned char keeps a negative char from being sign-extended into the pointer
  // value.
  f_DtmfFifo.PushData(reinterpret_cast<void*>(static_cast<uintptr_t>(static_cast<unsigned char>(aDtmf))));
  f_Events.OnDtmfTone();
}

// A mode without a found device counts as stopped: IsStop is true whenever the index is negative,
// while IsCaptOrCaptBack looks at the mode alone, and ChangeCaptSetting relies on that to look a
// lost capture device up again.
bool TKyvAudioPA::IsCapt() const {
  return f_Mode.load() == AMODE_CAPT && f_DeviceIdx.load() >= 0;
}
bool TKyvAudioPA::IsCaptBack() const {
  return f_Mode.load() == AMODE_CAPT_BACK && f_DeviceIdx.load() >= 0;
}
bool TKyvAudioPA::IsStop() const {
  return f_Mode.load() == AMODE_STOP || f_DeviceIdx.load() < 0;
}
bool TKyvAudioPA::IsCaptOrCaptBack() const {
  const TKyvAudioMode m = f_Mode.load();
  return m == AMODE_CAPT || m == AMODE_CAPT_BACK;
}
bool TKyvAudioPA::IsPlay() const {
  return f_Mode.load() == AMODE_PLAY && f_DeviceIdx.load() >= 0;
}
bool TKyvAudioPA::IsPlayingSound() const {
  // Counts as playing while blocks are queued or f_PlayBufferEmpty is false; that flag is cleared
  // when blocks are queued and set whenever the queue is dropped here.
  return IsPlay() && (f_Ptrs.CanGetCount() > 0 || !f_PlayBufferEmpty.load());
}

void TKyvAudioPA::ForceAbortThread() {
  // Asks the thread to end and wakes it, without waiting for it and without freeing anything.
  Terminate();
  f_WWake->SetInterrupt();
}

// Rounds ticks to whole device buffers of factor × 40 ms, computed in 64 bits: 100 ms at factor 2
// gives (100 + 40) / 80 = 1.
int32_t TKyvAudioPA::BlocksFactorCapt(TTzqTick32 aTicks) const {
  const int64_t f = f_CaptFactor.load();
  return static_cast<int32_t>((static_cast<int64_t>(aTicks) + f * 20) / (f * 40));
}
int32_t TKyvAudioPA::BlocksFactorPlaySCBlocks(TTzqTick32 aTicks) const {
  const int64_t f = f_PlayFactor.load();
  return static_cast<int32_t>((static_cast<int64_t>(aTicks) + f * 20) / (f * 40));
}
TTzqTick32 TKyvAudioPA::BlocksFactorPlaySCTime(TTzqTick32 aTicks) const {
  return BlocksTimeFactorPlaySC(BlocksFactorPlaySCBlocks(aTicks));
}
// The reverse conversion, device buffers to milliseconds as count × factor × 40: 6 buffers at
// factor 2 give 480 ms.
TTzqTick32 TKyvAudioPA::BlocksTimeFactorCaptSC(int32_t aCount) const {
  return static_cast<TTzqTick32>(aCount * f_CaptFactor.load() * 40);
}
TTzqTick32 TKyvAudioPA::BlocksTimeFactorPlaySC(int32_t aCount) const {
  return static_cast<TTzqTick32>(aCount * f_PlayFactor.load() * 40);
}

// Properties.

void TKyvAudioPA::SetThreadPriority(int32_t aValue) {
  f_ThreadPriority.store(ClampThreadPriority(aValue));
  // The interrupt wakes the thread so the new priority can be applied; inside the constructor
  // f_WWake is still null and only the value is stored.
  if (f_WWake) f_WWake->SetInterrupt();
}

void TKyvAudioPA::SetMeterMode(int32_t aValue) { f_MeterMode.store(ClampMeterMode(aValue)); }

void TKyvAudioPA::SetDead(bool aValue) {
  // exchange separates a change from alive to dead from a repeat, so the queue is returned once
  // per change; setting the engine alive returns nothing.
  const bool was = f_Dead.exchange(aValue);
  if (aValue && !was) ReturnQueued();
}

std::u16string TKyvAudioPA::CaptDeviceName() const {
  TTzqLockGuard lock(f_NamesLock);
  return f_CaptDeviceName;
}

std::u16string TKyvAudioPA::PlayDeviceName() const {
  TTzqLockGuard lock(f_NamesLock);
  return f_PlayDeviceName;
}

void TKyvAudioPA::SetCaptDeviceName(const std::u16string& aValue) {
  if (aValue == CaptDeviceName()) return;
  ChangeCaptSetting([&] {
    TTzqLockGuard lock(f_NamesLock);
    f_CaptDeviceName = aValue;
  });
}

void TKyvAudioPA::SetCaptSampleRate(int32_t aValue) {
  if (aValue == f_CaptSampleRate.load()) return;
  ChangeCaptSetting([&] { f_CaptSampleRate.store(aValue); });
}

void TKyvAudioPA::SetCaptFactor(int32_t aValue) {
  const int32_t v = SanitizeFactor(aValue);
  if (v == f_CaptFactor.load()) return;
  ChangeCaptSetting([&] { f_CaptFactor.store(v); });
}

void TKyvAudioPA::SetCaptQuality(TKyvAudioConvertQuality aValue) {
  if (aValue == f_CaptQuality.load()) return;
  // At a capture rate of 8000 Hz the quality is stored with no restart; at any other rate it goes
  // through a capture restart.
  if (f_CaptSampleRate.load() == 8000)
    f_CaptQuality.store(aValue);
  else
    ChangeCaptSetting([&] { f_CaptQuality.store(aValue); });
}

void TKyvAudioPA::SetPlayDeviceName(const std::u16string& aValue) {
  if (aValue == PlayDeviceName()) return;
  ChangePlaySetting([&] {
    TTzqLockGuard lock(f_NamesLock);
    f_PlayDeviceName = aValue;
  });
}

void TKyvAudioPA::SetPlaySampleRate(int32_t aValue) {
  if (aValue == f_PlaySampleRate.load()) return;
  ChangePlaySetting([&] { f_PlaySampleRate.store(aValue); });
}

void TKyvAudioPA::SetPlayFactor(int32_t aValue) {
  const int32_t v = SanitizeFactor(aValue);
  if (v == f_PlayFactor.load()) return;
  ChangePlaySetting([&] { f_PlayFactor.store(v); });
  // OnPlayFactorChanged is raised after the restart, and only when the clamped factor differs from
  // the stored one.
  Raise(f_Events.OnPlayFactorChanged);
}

void TKyvAudioPA::SetPlayQuality(TKyvAudioConvertQuality aValue) {
  if (aValue == f_PlayQuality.load()) return;
  if (f_PlaySampleRate.load() == 8000)
    f_PlayQuality.store(aValue);
  else
    ChangePlaySetting([&] { f_PlayQuality.store(aValue); });
}

void TKyvAudioPA::SetCaptDTMFEnabled(bool aValue) {
  // Bit 0 of the audio flags forces detection off whatever is asked; the detector and the key FIFO
  // are reset only when the stored value actually changes.
  const bool v = (f_AudioFlags & 1) != 0 ? false : aValue;
  if (f_CaptDtmfEnabled.exchange(v) == v) return;
  {
    TTzqLockGuard lock(f_DtmfLock);
    f_Dtmf.ResetDTMF();
  }
  f_DtmfFifo.Clear();
}

int32_t TKyvAudioPA::CaptDtmfSilenceThreshold() const {
  TTzqLockGuard lock(f_DtmfLock);
  return f_Dtmf.SilenceThreshold();
}
void TKyvAudioPA::SetCaptDtmfSilenceThreshold(int32_t aValue) {
  // Each detector setting is clamped and written under f_DtmfLock, the lock under which the
  // detector is run.
  TTzqLockGuard lock(f_DtmfLock);
  f_Dtmf.SetSilenceThreshold(ClampDtmfSilenceThreshold(aValue));
}
int32_t TKyvAudioPA::CaptDtmfQualityThreshold() const {
  TTzqLockGuard lock(f_DtmfLock);
  return f_Dtmf.QualityThreshold();
}
void TKyvAudioPA::SetCaptDtmfQualityThreshold(int32_t aValue) {
  TTzqLockGuard lock(f_DtmfLock);
  f_Dtmf.SetQualityThreshold(ClampDtmfQualityThreshold(aValue));
}
int32_t TKyvAudioPA::CaptDtmfFactor() const {
  TTzqLockGuard lock(f_DtmfLock);
  return f_Dtmf.Factor();
}
void TKyvAudioPA::SetCaptDtmfFactor(int32_t aValue) {
  TTzqLockGuard lock(f_DtmfLock);
  f_Dtmf.SetFactor(ClampDtmfFactor(aValue));
}

void TKyvAudioPA::SetPreCapturedTime(int32_t aValue) {
  // Clamped to 0..1000 ms, then rounded to blocks: 1000 ms gives 1020 / 40 = 25, the same as
  // cKeepBlocks.
  f_PreCapturedBlocks.store(BlocksOfTime(std::clamp(aValue, int32_t(0), int32_t(1000))));
}

void TKyvAudioPA::SetCaptMaxTime(TTzqTick32 aValue) {
  // Rounded to the nearest block in 64 bits; 0 stays 0, and 10 ms also rounds to 0 blocks.
  f_CaptMaxTime_Blocks.store(aValue == 0 ? 0 : static_cast<int32_t>((int64_t(aValue) + 20) / 40));
}

void TKyvAudioPA::SetPlayBufferLimitTime(int32_t aValue) {
  // A result of 0 turns the play-buffer limit off, since the PlayPCM paths apply it only when the
  // limit is above 0.
  f_PlayBufferLimitBlocks.store(BlocksOfTime(aValue));
}
