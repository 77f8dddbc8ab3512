// The engine thread's capture pass: one device buffer read, measured,
// given to the DTMF detector and queued as pool blocks.
#include "audio/tzq_kyv_paudio.h"

#include <cstring>

#include "audio/tzq_kyv_meter.h"
#include "audio/tzq_portaudio.h"
#include "foundation/tzq_ticks.h"

void TKyvAudioPA::TrimQueued(int32_t aKeep) {
  const int32_t extra = f_Ptrs.CanGetCount() - aKeep;
  if (extra > 0) e_Pool->ReturnBuffersCount(f_Ptrs, extra);
}

void TKyvAudioPA::OnDtmfKey(char aCode) {
  // Runs inside the detector's Write, under f_DtmfLock: the key is raised
  // once the lock is released.
  if (f_PendingKeyCount < static_cast<int32_t>(sizeof f_PendingKeys))
    f_PendingKeys[f_PendingKeyCount++] = aCode;
}

void TKyvAudioPA::CapturePass() {
  const TKyvAudioMode mode = f_Mode.load();
  PaStream* h = f_Handle.load();
  TrimQueued(cKeepBlocks);
  PaError r;
  const TTzqTick32 readStart = f_IO->PaceTicks();
  if (f_SCRate == 8000)
    r = f_IO->ReadStream(h, f_SCBuf8K, static_cast<unsigned long>(f_SCSamples8K));
  else
    r = f_IO->ReadStream(h, f_SCBuf, static_cast<unsigned long>(f_SCSamples));
  const TTzqTick32 readEnd = f_IO->PaceTicks();
  if (Terminated()) return;
  if (r != paNoError && r != paInputOverflowed) {
    ReportRepeated(f_ReadLog, u"Pa_ReadStream: " + PaErrorText(r));
    AbortStreamClose();
    RaiseSoundMax(f_Events.OnCaptMax, 0);
    ReopenAfterError(true, false);
    return;
  }
  NoteWorking(f_ReadLog, u"Pa_ReadStream: works again");
  if (r == paInputOverflowed) CountOverflow(u"read overflowed (system too slow?)");
  if (f_SCRate != 8000) {
    const std::u16string err = f_Conv.Capture(f_SCBuf, f_SCSamples, f_SCBuf8K, f_SCSamples8K);
    if (!err.empty()) EngineError(err);
  }
  int32_t level = SoundMeterLevel(f_MeterMode.load(), f_SCBuf8K, f_SCSamples8K);
  if (f_CaptDtmfEnabled.load()) {
    f_PendingKeyCount = 0;
    const int32_t whole = f_SCSamples8K / 320 * 320;
    {
      TTzqLockGuard lock(f_DtmfLock);
      for (int32_t i = 0; i < whole; i += 320) f_Dtmf.Write(f_SCBuf8K + i, 320);
    }
    for (int32_t i = 0; i < f_PendingKeyCount; ++i) PutDtmfTone(f_PendingKeys[i]);
    f_PendingKeyCount = 0;
    if (whole != f_SCSamples8K && f_Events.OnWarning)
      f_Events.OnWarning(u"dtmf samples count: " + DecimalText(f_SCSamples8K - whole));
  }
  const int32_t got = e_Pool->GetBufferArrayFromPool(f_SCPtrs, f_SCBlocks);
  if (got < f_SCBlocks) Raise(f_Events.OnBufferPoolUnderflow);
  for (int32_t i = 0; i < got; ++i)
    std::memcpy(f_SCPtrs[i], f_SCBuf8K + i * 320, 640);
  if (got > 0) {
    const int32_t free = f_Ptrs.CanPutCount();
    if (free < got) e_Pool->ReturnBuffersCount(f_Ptrs, got - free);
    const int32_t put = f_Ptrs.PutPointerArrayToBuffer(f_SCPtrs, got);
    if (put < got) e_Pool->ReturnBufferArrayToPool(f_SCPtrs + put, got - put);
  }
  if (mode == AMODE_CAPT)
    level += KyvSoundMaxFlag;
  else
    TrimQueued(cKeepBlocks);
  RaiseSoundMax(f_Events.OnCaptMax, level);
  PaceCapture(readStart, readEnd);
}

void TKyvAudioPA::PaceCapture(TTzqTick32 aReadStart, TTzqTick32 aReadEnd) {
  const auto warn = [this](const std::u16string& aLine) {
    if (f_Events.OnWarning) f_Events.OnWarning(aLine);
  };
  // A read that waited for its data shows that the device keeps the pace:
  // the clock starts again there, so that a card whose clock runs a little
  // faster than ours is never held back.
  const bool waited = TicksDiff(aReadStart, aReadEnd) >= cPacedReadMs;
  f_CaptPaceWaitedMs = waited ? f_CaptPaceWaitedMs + f_SCTicks : 0;
  if (!f_CaptPaceSet || waited) {
    f_CaptPaceSet = true;
    f_CaptPaceTick = aReadEnd;
    f_CaptPaceAudioMs = 0;
    // Told once the device has made every read of a second wait: a device
    // that never waits may still be held up now and then by a busy system.
    if (f_CaptPaceWaitedMs >= 1000 && f_PaceLog.FailureReported() && f_PaceLog.Success(f_IO->Ticks(), warn) &&
        f_Events.OnInfo)
      f_Events.OnInfo(u"capture reads are paced by the device again");
    return;
  }
  f_CaptPaceAudioMs += f_SCTicks;
  const TTzqTick32 now = f_IO->PaceTicks();
  const int64_t lead = f_CaptPaceAudioMs - static_cast<int64_t>(TicksDiff(f_CaptPaceTick, now));
  if (lead < 0) {
    // Behind (this thread was held up): what the device kept meanwhile is
    // read at once, and the clock goes on from here.
    f_CaptPaceTick = now;
    f_CaptPaceAudioMs = 0;
    return;
  }
  // A card's reads may come in bursts of what its buffer held.
  const int64_t allowed = 2 * static_cast<int64_t>(f_SCTicks) + f_LatencyTicks.load();
  if (lead <= allowed) return;
  f_PaceLog.Failure(u"capture reads return faster than real time: paced to the device's rate", f_IO->Ticks(),
                    warn);
  // A request or the end of the thread cuts the wait short.
  f_WWake->WaitFor(static_cast<TTzqTick32>(lead - allowed));
}
