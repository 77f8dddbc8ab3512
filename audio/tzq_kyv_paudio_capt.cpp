// The engine thread's capture pass: one device buffer read, measured,
// given to the DTMF detector and queued as pool blocks.
#include "audio/tzq_kyv_paudio.h"

#include <algorithm>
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
    // A device that opens again and fails its first read at once, every
    // time, is tried at the pace of its audio, not in a spin (a request or
    // the end of the thread cuts the wait short).
    if (ReopenAfterError(true, false) && f_Handle.load() != nullptr) f_WWake->WaitFor(f_SCTicks);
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
  const TTzqTick32 now = f_IO->PaceTicks();
  const TTzqTick32 took = TicksDiff(aReadStart, aReadEnd);
  const int64_t audio = f_SCTicks;
  if (!f_CaptPaceSet) {
    f_CaptPaceSet = true;
    f_CaptPaceTick = now;
    f_CaptPaceLeadMs = 0;
    f_CaptPaceRunMs = 0;
    f_CaptPaceRunAhead = false;
    f_CaptPaceWaitTick = now;
    f_CaptPaceHeldTick = now;
    return;
  }
  if (took >= cPacedReadMs && 2 * static_cast<int64_t>(took) >= audio) {
    // The device had less than this read's audio when it began: what it
    // gave before was all it had, so the reads were not ahead of it. A
    // backlog may wait only from a read that took longer than its audio (this
    // thread was held up inside it) and from the time since it returned. The
    // clock starts again here, so that a card whose clock runs a little
    // faster than ours is never held back.
    f_CaptPaceLeadMs = std::min<int64_t>(0, audio - static_cast<int64_t>(took)) -
                       static_cast<int64_t>(TicksDiff(aReadEnd, now));
    // Reads since the last wait that went ahead of the clock, ended so by
    // the device, are the lump in which it hands its audio over: reads that
    // far ahead keep its pace. (A backlog read after a hold-up never went
    // ahead.)
    if (f_CaptPaceRunAhead && f_CaptPaceRunMs <= cPaceWindowMs)
      f_CaptPaceLumpMs = std::max(f_CaptPaceLumpMs, f_CaptPaceRunMs);
    f_CaptPaceRunMs = 0;
    f_CaptPaceRunAhead = false;
    f_CaptPaceWaitTick = now;
    if (f_CaptPaceAhead && TicksDiff(f_CaptPaceHeldTick, now) >= cPaceWindowMs) ReportPace(false);
  } else {
    f_CaptPaceLeadMs += audio - static_cast<int64_t>(TicksDiff(f_CaptPaceTick, now));
    f_CaptPaceRunMs += audio;
  }
  f_CaptPaceTick = now;
  // Behind (this thread was held up, or the device's clock is slower than
  // ours): what the device kept meanwhile is read at once. A window's worth
  // at most, so that a device that never waits is not read in one burst
  // after a long hold-up.
  f_CaptPaceLeadMs = std::max<int64_t>(f_CaptPaceLeadMs, -cPaceWindowMs);
  // A card's reads may come in bursts of what its buffer held, and a
  // device's in its lumps.
  const int64_t burst = 2 * audio + f_LatencyTicks.load();
  if (f_CaptPaceLeadMs > burst) f_CaptPaceRunAhead = true;
  const int64_t allowed = burst + f_CaptPaceLumpMs;
  if (f_CaptPaceLeadMs <= allowed) return;
  f_CaptPaceHeldTick = now;
  if (!f_CaptPaceAhead && TicksDiff(f_CaptPaceWaitTick, now) >= cPaceWindowMs) ReportPace(true);
  // A request or the end of the thread cuts the wait short.
  f_WWake->WaitFor(static_cast<TTzqTick32>(f_CaptPaceLeadMs - allowed));
}

void TKyvAudioPA::ReportPace(bool aAhead) {
  // One line as the reads go ahead of the clock, one as the device paces
  // them again; a device that flips between the two is told once a minute.
  const auto warn = [this](const std::u16string& aLine) {
    if (f_Events.OnWarning) f_Events.OnWarning(aLine);
  };
  f_CaptPaceAhead = aAhead;
  if (aAhead)
    f_PaceLog.Failure(u"capture reads return faster than real time: paced to the device's rate", f_IO->Ticks(),
                      warn);
  else if (f_PaceLog.Success(f_IO->Ticks(), warn) && f_Events.OnInfo)
    f_Events.OnInfo(u"capture reads are paced by the device again");
}
