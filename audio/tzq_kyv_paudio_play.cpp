// The engine thread's playback pass: leading silence, queued blocks, the
// end of playback, and the recovery from a write error.
#include "audio/tzq_kyv_paudio.h"

#include <algorithm>
#include <cstring>

#include "audio/tzq_kyv_meter.h"
#include "audio/tzq_portaudio.h"
#include "foundation/tzq_ticks.h"

bool TKyvAudioPA::WriteSilence(bool aNoteTick, PaError& aResult) {
  PaStream* h = f_Handle.load();
  if (f_SCRate == 8000) {
    if (aNoteTick) f_LastPlayBlock = GetTicks();
    aResult = PlayWrite(h, f_SCZero, f_SCSamples8K);
    return true;
  }
  const std::u16string err = f_Conv.Silence(f_SCSamples8K, f_SCBuf, f_SCSamples);
  const bool failed = !err.empty();
  if (failed) EngineError(err);
  if (StopPlayPending()) return false;
  if (aNoteTick) f_LastPlayBlock = GetTicks();
  const int16_t* buf = (failed || f_Muted.load()) ? f_SCZero : f_SCBuf;
  aResult = PlayWrite(h, buf, f_SCSamples);
  return true;
}

void TKyvAudioPA::PlayPass() {
  PaError r = paNoError;
  if (f_WorkSilentSCBlocks >= 1) {
    const bool written = WriteSilence(true, r);
    if (Terminated() || !written || StopPlayPending()) return;
    if (r != paNoError && r != paOutputUnderflowed) f_WorkSilentSCBlocks = 0;
    if (WriteFailed(r)) return;
    --f_WorkSilentSCBlocks;
    RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxPlayStopped);
    return;
  }
  if (f_Ptrs.CanGetCount() <= 0) {
    const bool written = WriteSilence(false, r);
    if (Terminated() || !written) return;
    if (WriteFailed(r)) return;
    if (f_Ptrs.CanGetCount() < f_SCBlocks) {
      const TTzqTick32 elapsed = TicksDiff(f_LastPlayBlock, GetTicks());
      if (elapsed < f_DetectorTicks) {
        RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxPlayDraining);
      } else {
        f_PlayBufferEmpty.store(true);
        // Blocks queued since the look at the ring (their caller marked the
        // buffer not empty before this store) are still to play.
        if (f_Ptrs.CanGetCount() > 0) {
          f_PlayBufferEmpty.store(false);
          RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxPlayDraining);
        } else {
          RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxPlayEnded);
        }
      }
    } else {
      RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxPlayDraining);
    }
    return;
  }
  const int32_t want = std::min(f_Ptrs.CanGetCount(), f_SCBlocks);
  const int32_t got = f_Ptrs.GetPointerArrayFromBuffer(f_SCPtrs, want);
  int32_t total = got;
  if (got < f_SCBlocks) {
    const int32_t need = f_SCBlocks - got;
    const int32_t more = e_Pool->GetBufferArrayFromPool(f_SCPtrs + got, need);
    total += more;
    if (more < need) {
      e_Pool->ReturnBufferArrayToPool(f_SCPtrs, total);
      throw Exception("Buffer pool underflow");
    }
    for (int32_t i = got; i < total; ++i) std::memset(f_SCPtrs[i], 0, 640);
  }
  for (int32_t i = 0; i < total; ++i) std::memcpy(f_SCBuf8K + i * 320, f_SCPtrs[i], 640);
  e_Pool->ReturnBufferArrayToPool(f_SCPtrs, total);
  const int32_t level = SoundMeterLevel(f_MeterMode.load(), f_SCBuf8K, f_SCSamples8K);
  if (StopPlayPending()) return;
  PaStream* h = f_Handle.load();
  if (f_SCRate == 8000) {
    f_LastPlayBlock = GetTicks();
    r = PlayWrite(h, f_Muted.load() ? f_SCZero : f_SCBuf8K, f_SCSamples8K);
  } else {
    const std::u16string err = f_Conv.Play(f_SCBuf8K, f_SCSamples8K, f_SCBuf, f_SCSamples);
    const bool failed = !err.empty();
    if (failed) EngineError(err);
    if (StopPlayPending()) return;
    f_LastPlayBlock = GetTicks();
    r = PlayWrite(h, (failed || f_Muted.load()) ? f_SCZero : f_SCBuf, f_SCSamples);
  }
  if (Terminated()) return;
  if (WriteFailed(r)) return;
  RaiseSoundMax(f_Events.OnPlayMax, level);
}

PaError TKyvAudioPA::PlayWrite(PaStream* aStream, const int16_t* aBuffer, int32_t aFrames) {
  const TTzqTick32 start = f_IO->PaceTicks();
  const PaError r = f_IO->WriteStream(aStream, aBuffer, static_cast<unsigned long>(aFrames));
  PacePlay(start, f_IO->PaceTicks(), r);
  return r;
}

void TKyvAudioPA::PacePlay(TTzqTick32 aWriteStart, TTzqTick32 aWriteEnd, PaError aResult) {
  const int64_t audio = f_SCTicks;
  const int64_t latency = f_LatencyTicks.load();
  if (!f_PlayPaceSet) {
    f_PlayPaceSet = true;
    f_PlayPaceTick = aWriteStart;
    f_PlayPaceLeadMs = 0;
  }
  const TTzqTick32 now = f_IO->PaceTicks();
  f_PlayPaceLeadMs = std::max<int64_t>(0, f_PlayPaceLeadMs - static_cast<int64_t>(TicksDiff(f_PlayPaceTick, now)));
  f_PlayPaceTick = now;
  const TTzqTick32 took = TicksDiff(aWriteStart, aWriteEnd);
  if (aResult == paOutputUnderflowed) {
    // The device ran dry: what it holds is this write alone.
    f_PlayPaceLeadMs = audio;
    return;
  }
  // A failed write counts as one that went through: a device that fails at
  // once, every time, is reopened at the pace of its audio, not in a spin.
  f_PlayPaceLeadMs += audio;
  // A card takes its buffer at once and then one write per buffer played:
  // a write that waited for it finds it full, ahead of the clock by no more
  // than its buffer, whatever its clock and ours make of the time.
  if (aResult == paNoError && took >= cPacedReadMs && 2 * static_cast<int64_t>(took) >= audio)
    f_PlayPaceLeadMs = std::min<int64_t>(f_PlayPaceLeadMs, latency + audio);
  // Held back only well past what a card or a catching-up stream holds, so
  // that a device that paces itself, late after a stall or on a loaded
  // machine, is never held back on top of its own pace.
  const int64_t allowed = std::max<int64_t>(2 * audio + latency, cPlayLeadMaxMs);
  if (f_PlayPaceLeadMs <= allowed) return;
  // A request or the end of the thread cuts the wait short.
  f_WWake->WaitFor(static_cast<TTzqTick32>(f_PlayPaceLeadMs - allowed));
}

bool TKyvAudioPA::WriteFailed(PaError aResult) {
  if (aResult != paNoError && aResult != paOutputUnderflowed) {
    WriteErrorRecovery(aResult);
    return true;
  }
  NoteWorking(f_WriteLog, u"Pa_WriteStream: works again");
  if (aResult == paOutputUnderflowed) CountOverflow(u"write underflowed (system too slow?)");
  return false;
}

void TKyvAudioPA::WriteErrorRecovery(PaError aCode) {
  ReportRepeated(f_WriteLog, u"Pa_WriteStream: " + PaErrorText(aCode));
  const bool muted = f_Muted.load();
  AbortStreamClose();
  RaiseSoundMax(f_Events.OnPlayMax, KyvSoundMaxPlayStopped);
  if (!ReopenAfterError(false, muted)) return;
  int32_t status = KyvSoundMaxPlayStopped;
  if (f_Handle.load() == nullptr) {
    ReturnQueued();
    f_PlayBufferEmpty.store(true);
    status += KyvSoundMaxFlag;
  }
  RaiseSoundMax(f_Events.OnPlayMax, status);
}
