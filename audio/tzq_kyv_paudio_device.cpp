// The audio engine thread: its loop, the requests it serves, and opening
// and closing the device.
#include "audio/tzq_kyv_paudio.h"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <memory>

#include "audio/tzq_kyv_paudio_os.h"
#include "audio/tzq_portaudio.h"
#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"

namespace {

bool RateSupported(int32_t aRate) {
  static constexpr int32_t kRates[] = {8000,  11025, 12000, 16000, 22050,
                                       24000, 32000, 36000, 44100, 48000};
  return std::find(std::begin(kRates), std::end(kRates), aRate) != std::end(kRates);
}

}  // namespace

void TKyvAudioPA::Execute() {
  f_ThreadIsStarted.store(true);
  while (!Terminated()) {
    try {
      LoopPass();
    } catch (const Exception& e) {
      EngineError(u"thread loop: " + e.Message());
    } catch (const std::exception& e) {
      EngineError(u"thread loop: " + AsciiToText(e.what()));
    }
  }
  try {
    AbortStreamClose();
  } catch (...) {
  }
  f_ThreadIsStopped.store(true);
  int expected = kOwnRunning;
  if (!f_Ownership.compare_exchange_strong(expected, kOwnExited)) {
    // Abandoned by Destroy: nobody will join this thread.
    pthread_detach(pthread_self());
  }
}

// An error text raised on the engine thread; without a handler it goes
// nowhere rather than ending the thread.
void TKyvAudioPA::EngineError(const std::u16string& aText) {
  try {
    CallError(aText);
  } catch (...) {
  }
}

void TKyvAudioPA::ApplyThreadPriority() {
  const int32_t wanted = f_ThreadPriority.load();
  if (wanted == f_PriorityApplied) return;
  f_PriorityApplied = wanted;
  SetAudioThreadPriority(wanted);
}

void TKyvAudioPA::LoopPass() {
  ApplyThreadPriority();
  ServeRequests();
  if (Terminated()) return;
  if (f_Handle.load() != nullptr) {
    switch (f_Mode.load()) {
      case AMODE_CAPT_BACK:
      case AMODE_CAPT: CapturePass(); break;
      case AMODE_PLAY: PlayPass(); break;
      case AMODE_STOP: AbortStreamClose(); break;
    }
    return;
  }
  for (int i = 0; i < KyvAudioWakeFlagCount; ++i)
    if (f_Flags[i].load()) return;
  while (!Terminated()) {
    const TWaiterResult r = f_WWake->WaitFor(250);
    if (r != wr_Timeout) break;
    NoteAlive();
    Raise(f_Events.OnAudioAlive);
  }
}

bool TKyvAudioPA::TakeFlag(TKyvAudioWakeFlagTypes aFlag, uint64_t& aSeq) {
  if (!f_Flags[aFlag].exchange(false)) return false;
  aSeq = f_FlagSeq[aFlag].load();
  return true;
}

void TKyvAudioPA::Answer(uint64_t aSeq) {
  if (aSeq > f_AnswerSeq.load()) f_AnswerSeq.store(aSeq);
  try {
    f_WRet->SetInterrupt();
  } catch (...) {
  }
}

void TKyvAudioPA::ServeRequests() {
  // Each request is answered even when serving it raised.
  struct Answerer {
    TKyvAudioPA* self;
    uint64_t seq;
    ~Answerer() { self->Answer(seq); }
  };
  uint64_t seq = 0;
  if (TakeFlag(awf_StopPlay, seq)) {
    Answerer a{this, seq};
    RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxPlayStopped);
    AbortStreamClose();
  }
  if (TakeFlag(awf_StopCapt, seq)) {
    Answerer a{this, seq};
    StopStreamClose();
    RaiseSoundMax(f_Events.OnCaptMax, 0);
  }
  if (TakeFlag(awf_StartCapt, seq)) {
    Answerer a{this, seq};
    OpenDevice(true, false);
  }
  if (TakeFlag(awf_StartCaptBack, seq)) {
    Answerer a{this, seq};
    OpenDevice(true, false);
  }
  if (TakeFlag(awf_StartPlay, seq)) {
    Answerer a{this, seq};
    RaiseSoundMax(f_Events.OnPlayMax, 0);
    OpenDevice(false, f_StartPlayMuted.load());
  }
}

void TKyvAudioPA::OpenDevice(bool aCapture, bool aMuted) {
  // A stream still held is closed, never overwritten: one opened by a reopen
  // after a device error while the caller stopped and started again would
  // otherwise stay open (the card busy) until the program ends.
  CloseHeldStream();
  const int32_t idx = f_DeviceIdx.load();
  if (idx < 0) return;
  f_SkippedBlocksWithLimit.store(0);
  f_SkippedBlocksWithOverflow.store(0);
  f_OverflowedCounter = 0;
  f_Muted.store(aMuted);
  {
    TTzqLockGuard lock(f_DtmfLock);
    f_Dtmf.ResetDTMF();
  }
  try {
    double latency = f_IO->DeviceLatency(idx, aCapture);
    if (!(latency >= 0)) latency = 0;
    f_LatencyTicks.store(static_cast<TTzqTick32>(std::lround(latency * 1000)));
    Pa_tzq_PopulateStreamParameters(&f_Params, idx, 1, paInt16, latency, nullptr);
    const int32_t rate = aCapture ? f_CaptSampleRate.load() : f_PlaySampleRate.load();
    // The buffers hold five blocks at most, whatever a setter let through.
    const int32_t blocks =
        std::clamp(aCapture ? f_CaptFactor.load() : f_PlayFactor.load(), int32_t(1), cMaxFactor);
    if (!RateSupported(rate))
      throw EPortAudioException(PaErrorText(paInvalidSampleRate) + u": " + DecimalText(rate));
    f_SCRate = rate;
    f_SCBlocks = blocks;
    f_SCSamplesPerBlock = rate / 25;
    f_SCSamples8K = blocks * 320;
    f_SCBytes8K = blocks * 640;
    f_SCSamples = f_SCSamplesPerBlock * blocks;
    f_SCBytes = f_SCSamples * 2;
    f_SCTicks = static_cast<TTzqTick32>(blocks * 40);
    PaStream* stream = nullptr;
    f_IO->OpenStream(stream, aCapture ? &f_Params : nullptr, aCapture ? nullptr : &f_Params, rate,
                     static_cast<unsigned long>(f_SCSamples), paClipOff | paDitherOff);
    // Until it runs, a failure closes the stream again, with its converter.
    const auto closeUnstarted = [this](PaStream* aStream) {
      f_Conv.Close();
      f_IO->CloseStream(aStream);
    };
    std::unique_ptr<PaStream, decltype(closeUnstarted)> opened(stream, closeUnstarted);
    latency = f_IO->StreamLatency(stream, aCapture);
    if (!(latency >= 0)) latency = 0;
    f_LatencyTicks.store(static_cast<TTzqTick32>(std::lround(latency * 1000)));
    f_DetectorTicks = 0;
    if (!aCapture) {
      if (f_OutDelayLatency.load()) f_DetectorTicks += f_LatencyTicks.load();
      const int32_t extra = f_OutDelayConst.load();
      if (extra > 1) f_DetectorTicks += static_cast<TTzqTick32>(extra);
    }
    f_Conv.Close();
    if (rate != 8000) f_Conv.Open(aCapture ? f_CaptQuality.load() : f_PlayQuality.load(), rate, aCapture);
    f_IO->StartStream(stream);
    f_Handle.store(opened.release());
    if (aCapture) {
      f_WorkSilentSCBlocks = 0;
      f_CaptPaceSet = false;
    } else {
      f_WorkSilentSCBlocks = f_StartSilentSCBlocks.load();
      f_PlayBufferEmpty.store(f_WorkSilentSCBlocks <= 0);
    }
  } catch (const Exception& e) {
    f_DeviceIdx.store(-1);
    EngineError((aCapture ? u"CAPT: " : u"PLAY: ") + e.Message());
  }
}

void TKyvAudioPA::StopStreamClose() {
  ReturnQueued();
  f_PlayBufferEmpty.store(true);
  PaStream* h = f_Handle.exchange(nullptr);
  if (h != nullptr) {
    const PaError stop = f_IO->StopStream(h);
    const PaError close = f_IO->CloseStream(h);
    f_Conv.Close();
    if (stop != paNoError) EngineError(u"Pa_StopStream: " + PaErrorText(stop));
    if (close != paNoError) EngineError(u"Pa_CloseStream: " + PaErrorText(close));
    return;
  }
  f_Conv.Close();
}

void TKyvAudioPA::AbortStreamClose() {
  ReturnQueued();
  f_PlayBufferEmpty.store(true);
  CloseHeldStream();
}

void TKyvAudioPA::CloseHeldStream() {
  PaStream* h = f_Handle.exchange(nullptr);
  if (h != nullptr) {
    f_IO->AbortStream(h);
    f_IO->CloseStream(h);
  }
  f_Conv.Close();
}

bool TKyvAudioPA::StillWanted(bool aCapture) const {
  const TKyvAudioMode m = f_Mode.load();
  if (aCapture ? (m != AMODE_CAPT && m != AMODE_CAPT_BACK) : m != AMODE_PLAY) return false;
  for (const std::atomic<bool>& flag : f_Flags)
    if (flag.load()) return false;
  return true;
}

bool TKyvAudioPA::ReopenAfterError(bool aCapture, bool aMuted) {
  if (!StillWanted(aCapture)) return false;
  if (aCapture)
    FindCapt();
  else
    FindPlay();
  OpenDevice(aCapture, aMuted);
  // The device is given up: failures only counted so far are told now.
  if (f_Handle.load() == nullptr)
    (aCapture ? f_ReadLog : f_WriteLog)
        .Flush(f_IO->Ticks(), [this](const std::u16string& aLine) { EngineError(aLine); });
  // A stop (or another start) asked while the device reopened is served in
  // the next pass: the stream is not kept for it.
  if (!StillWanted(aCapture)) {
    CloseHeldStream();
    return false;
  }
  return true;
}

void TKyvAudioPA::ReportRepeated(TTzqRepeatLog& aLog, const std::u16string& aText) {
  aLog.Failure(aText, f_IO->Ticks(), [this](const std::u16string& aLine) { EngineError(aLine); });
}

// An engine given up for dead (a request unanswered, or the manager's
// watchdog) whose thread moves again is alive, without waiting for a request
// to prove it: its device read or wrote, or it idles without a stream and
// would answer the next request at once.
void TKyvAudioPA::NoteAlive() {
  if (f_Dead.load()) f_Dead.store(false);
}

void TKyvAudioPA::NoteWorking(TTzqRepeatLog& aLog, const char16_t* aInfo) {
  NoteAlive();
  if (!aLog.FailureReported()) return;
  if (aLog.Success(f_IO->Ticks(), [this](const std::u16string& aLine) { EngineError(aLine); }) &&
      f_Events.OnInfo)
    f_Events.OnInfo(aInfo);
}

void TKyvAudioPA::CountOverflow(const char16_t* aWarning) {
  if (++f_OverflowedCounter >= 2) {
    f_OverflowedCounter = 0;
    if (f_Events.OnWarning) f_Events.OnWarning(aWarning);
  }
}
