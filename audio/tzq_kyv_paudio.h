// The audio engine: one thread that owns at most one blocking stream at a
// time (capture or playback, mono, 16-bit) and exchanges audio with the rest
// of the system as 40 ms pool blocks passed by pointer through its own ring.
//
// Callers (the manager thread) change the mode and settings; whatever needs
// the device is handed to the engine thread as a request flag, and the caller
// waits for the answer with a time-out. A request that is not answered in
// time marks the engine dead; the next read or write of the device that
// comes back, or the thread idling without a stream, marks it alive again.
// Meanwhile no request waits: each is left for the thread to serve when it
// moves, and the caller goes on at once.
#pragma once

#include <portaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/tzq_kyv_events.h"
#include "foundation/tzq_sync.h"
#include "common/tzq_kyv_audio_params.h"
#include "audio/tzq_kyv_paudio_convert.h"
#include "audio/tzq_kyv_paudio_io.h"
#include "common/tzq_kyv_paudio_rttypes.h"
#include "audio/tzq_unaDTMF.h"
#include "foundation/tzq_buffer_ptr.h"
#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_pool_buffers.h"
#include "foundation/tzq_repeat_log.h"
#include "foundation/tzq_thread.h"
#include "foundation/tzq_types.h"
#include "foundation/tzq_waiter2_socket.h"

class TKyvAudioRT;

using TKyvEventDtmfTone = std::function<void()>;
using TKyvEventSoundMax = std::function<void()>;
using TKyvEventAudioStopped = std::function<void()>;
using TKyvEventBufferPoolUnderflow = std::function<void()>;
using TKyvEventAudioDeviceNotFound = std::function<void(const std::u16string& aDeviceName)>;

// SoundMax: bits 0..23 the level, bit 24 a flag (capture for transmission with
// OnCaptMax; a play buffer empty for good with OnPlayMax), or a bare status.
constexpr int32_t KyvSoundMaxFlag = 0x01000000;
constexpr int32_t KyvSoundMaxPlayStopped = 0x04000000;  // stop, leading silence, reopening
constexpr int32_t KyvSoundMaxPlayReopenFailed = 0x05000000;
constexpr int32_t KyvSoundMaxPlayDraining = 0x20000000;
constexpr int32_t KyvSoundMaxPlayEnded = 0x21000000;

// Every event is bound before the engine thread starts (aOnBeforeStartThread
// of Create); a setter called later raises Exception, because the thread
// reads the handlers without a lock.
struct TKyvAudioPAEvents {
  TKyvEventError OnError;
  TKyvEventWarningText OnWarning;
  TKyvEventNotify OnAudioAlive;
  TKyvEventInfo OnInfo;  // a device that failed every read or write works again
  TKyvEventDebug OnDebug;
  TKyvEventDtmfTone OnDtmfTone;
  TKyvEventSoundMax OnPlayMax;
  TKyvEventSoundMax OnCaptMax;
  TKyvEventAudioStopped OnAudioStopped;  // never raised
  TKyvEventNotify OnPlayFactorChanged;
  TKyvEventBufferPoolUnderflow OnBufferPoolUnderflow;
  TKyvEventAudioDeviceNotFound OnCaptDeviceNotFound;
  TKyvEventAudioDeviceNotFound OnPlayDeviceNotFound;
  TKyvEventNotify OnDead;  // raised by Destroy, on the thread that frees the engine
};

class TKyvAudioPA : public TThread {
 public:
  static constexpr int32_t cRingSlots = 250;
  static constexpr int32_t cRingFactor = 4;
  static constexpr int32_t cMaxFactor = 5;
  static constexpr int32_t cMaxSamples8K = 1600;   // one device buffer of 200 ms at 8000 Hz
  static constexpr int32_t cMaxSamples48K = 9600;  // one device buffer of 200 ms at 48000 Hz
  static constexpr int32_t cKeepBlocks = 25;       // one second of captured audio
  // A capture read that took this long (ms), and half its audio's length,
  // waited for its device.
  static constexpr TTzqTick32 cPacedReadMs = 5;
  // The most audio that playback writes ahead of the clock to a device that
  // never makes a write wait.
  static constexpr int64_t cPlayLeadMaxMs = 500;
  // The span (ms) over which a capture device's rate is judged: reads that
  // stay ahead of the clock this long, with no read waiting for the device,
  // are reported; a device delivering in lumps up to this size is read as
  // it delivers.
  static constexpr int64_t cPaceWindowMs = 3000;

  // Builds the engine, calls aOnBeforeStartThread (bind the events there)
  // and starts the thread. aIO is the device seam; nullptr uses PortAudio
  // over aAudioRT. aPool must outlive the engine (an abandoned engine keeps
  // using it until the process ends).
  static TKyvAudioPA* Create(int32_t aAudioFlags, TKyvAudioRT* aAudioRT, TTzqPoolBuffers* aPool,
                             const TKyvAudioParams* pParams,
                             const std::function<void(TKyvAudioPA&)>& aOnBeforeStartThread,
                             std::shared_ptr<TKyvAudioDeviceIO> aIO = nullptr);

  // Stops the thread and frees the engine. When the thread does not stop
  // within 2000 ms, or the engine is dead, raises OnDead, returns the queued
  // blocks to the pool and, while the thread still runs, abandons it: the
  // engine and everything it may still touch (the pool too) stay allocated
  // until the process ends. Returns true when the engine was abandoned,
  // false when it was freed.
  bool Destroy();

  // Caller-side operations.
  void CaptStart();
  void CaptStartBack();
  void CaptStop();
  void PlayStart(TTzqTick32 aSilenceTime, int32_t aPlayBuffer_LimitTime, bool aMuted);
  void PlayStop();
  void Stop_Audio();
  void CaptParams(const TKyvAudioParams* pParams);
  void PlayParams(const TKyvAudioParams* pParams);

  // Blocks handed in belong to the engine from then on: queued, or given
  // back to the pool. Under a play-buffer limit an array is one received
  // frame: queued whole or dropped whole.
  void PlayPCMArray(void* const* aPointers, int32_t aCount);
  void PlayPCMPointer(void* aPointer);
  void PlayPCMBuffer(TTzqBufferPtr& aBuffer);
  void ClearBuf();
  int32_t SkipAllBlocks(int32_t aBlocksCount);
  void SkipExtraBlocks();
  int32_t CanGetBlocks() const { return f_Ptrs.CanGetCount(); }
  int32_t CanPutBlocks() const { return f_Ptrs.CanPutCount(); }
  void GetSkippedBlocksInfo(TKyvAudioPASkippedBlocksInfo& aInfo);
  bool GetDtmfTone(char& aDtmf);
  void PutDtmfTone(char aDtmf);

  bool IsCapt() const;
  bool IsCaptBack() const;
  bool IsStop() const;
  bool IsCaptOrCaptBack() const;
  bool IsPlay() const;
  bool IsPlayingSound() const;
  void ForceAbortThread();

  int32_t BlocksFactorCapt(TTzqTick32 aTicks) const;
  int32_t BlocksFactorPlaySCBlocks(TTzqTick32 aTicks) const;
  TTzqTick32 BlocksFactorPlaySCTime(TTzqTick32 aTicks) const;
  TTzqTick32 BlocksTimeFactorCaptSC(int32_t aCount) const;
  TTzqTick32 BlocksTimeFactorPlaySC(int32_t aCount) const;

  // Raises OnError with the text, or Exception when it is unbound.
  void CallError(const std::u16string& aText);

  // Properties.
  int32_t ThreadPriority() const { return f_ThreadPriority.load(); }
  void SetThreadPriority(int32_t aValue);
  int32_t MeterMode() const { return f_MeterMode.load(); }
  void SetMeterMode(int32_t aValue);
  bool Dead() const { return f_Dead.load(); }
  void SetDead(bool aValue);
  bool Muted() const { return f_Muted.load(); }
  void SetMuted(bool aValue) { f_Muted.store(aValue); }
  bool ThreadIsStarted() const { return f_ThreadIsStarted.load(); }
  bool ThreadIsStopped() const { return f_ThreadIsStopped.load(); }
  TKyvAudioMode Mode() const { return f_Mode.load(); }

  std::u16string CaptDeviceName() const;
  void SetCaptDeviceName(const std::u16string& aValue);
  int32_t CaptSampleRate() const { return f_CaptSampleRate.load(); }
  void SetCaptSampleRate(int32_t aValue);
  int32_t CaptFactor() const { return f_CaptFactor.load(); }
  void SetCaptFactor(int32_t aValue);
  TKyvAudioConvertQuality CaptQuality() const { return f_CaptQuality.load(); }
  void SetCaptQuality(TKyvAudioConvertQuality aValue);
  std::u16string PlayDeviceName() const;
  void SetPlayDeviceName(const std::u16string& aValue);
  int32_t PlaySampleRate() const { return f_PlaySampleRate.load(); }
  void SetPlaySampleRate(int32_t aValue);
  int32_t PlayFactor() const { return f_PlayFactor.load(); }
  void SetPlayFactor(int32_t aValue);
  TKyvAudioConvertQuality PlayQuality() const { return f_PlayQuality.load(); }
  void SetPlayQuality(TKyvAudioConvertQuality aValue);

  bool CaptDTMFEnabled() const { return f_CaptDtmfEnabled.load(); }
  void SetCaptDTMFEnabled(bool aValue);
  int32_t CaptDtmfSilenceThreshold() const;
  void SetCaptDtmfSilenceThreshold(int32_t aValue);
  int32_t CaptDtmfQualityThreshold() const;
  void SetCaptDtmfQualityThreshold(int32_t aValue);
  int32_t CaptDtmfFactor() const;
  void SetCaptDtmfFactor(int32_t aValue);

  TTzqTick32 PreCapturedTime() const { return static_cast<TTzqTick32>(f_PreCapturedBlocks.load() * 40); }
  void SetPreCapturedTime(int32_t aValue);
  TTzqTick32 CaptMaxTime() const { return static_cast<TTzqTick32>(f_CaptMaxTime_Blocks.load() * 40); }
  void SetCaptMaxTime(TTzqTick32 aValue);
  void SetPlayBufferLimitTime(int32_t aValue);
  bool OutDelayLatency() const { return f_OutDelayLatency.load(); }
  void SetOutDelayLatency(bool aValue) { f_OutDelayLatency.store(aValue); }
  int32_t OutDelayConst() const { return f_OutDelayConst.load(); }
  void SetOutDelayConst(int32_t aValue) { f_OutDelayConst.store(aValue); }

  int32_t SoundMax() const { return f_SoundMax.load(); }
  TTzqBufferPtr& Ptrs() { return f_Ptrs; }
  TTzqTick32 LatencyTicks() const { return f_LatencyTicks.load(); }

  TTzqEventBufferWarning OnWarnOverflow() const { return f_Ptrs.OnOverflowWarning(); }
  void SetOnWarnOverflow(TTzqEventBufferWarning a) { f_Ptrs.SetOnOverflowWarning(std::move(a)); }
  TTzqEventBufferWarning OnWarnUnderflow() const { return f_Ptrs.OnUnderflowWarning(); }
  void SetOnWarnUnderflow(TTzqEventBufferWarning a) { f_Ptrs.SetOnUnderflowWarning(std::move(a)); }

  const TKyvAudioPAEvents& Events() const { return f_Events; }
  // Raises Exception once the thread has started.
  TKyvAudioPAEvents& EventsForBinding();

 protected:
  void Execute() override;

 private:
  TKyvAudioPA(int32_t aAudioFlags, TKyvAudioRT* aAudioRT, TTzqPoolBuffers* aPool,
              const TKyvAudioParams* pParams, std::shared_ptr<TKyvAudioDeviceIO> aIO);
  ~TKyvAudioPA() override;
  struct TDeleter {
    void operator()(TKyvAudioPA* aEngine) const { delete aEngine; }
  };

  static std::u16string DecimalText(int64_t aValue);

  // Caller side.
  void ReturnQueued();
  bool Request(TKyvAudioWakeFlagTypes aFlag, TTzqTick32 aTimeout);
  TTzqTick32 StopTimeout(int32_t aFactor) const;
  int32_t FindCapt();
  int32_t FindPlay();
  void ReportCaptMissing(int32_t aListCount);
  void ReportPlayMissing(int32_t aListCount);
  void ModeError(const char16_t* aOperation, TKyvAudioMode aMode, const char16_t* aMust);
  void RequestStartPlayAndCheck();
  void StoreCaptParams(const TKyvAudioParams* pParams);
  void StorePlayParams(const TKyvAudioParams* pParams);
  template <typename Store>
  void ChangeCaptSetting(Store aStore);
  template <typename Store>
  void ChangePlaySetting(Store aStore);
  void RaiseSoundMax(const TKyvEventSoundMax& aEvent, int32_t aValue);
  void Raise(const TKyvEventNotify& aEvent);

  // Engine thread.
  void LoopPass();
  void ServeRequests();
  bool TakeFlag(TKyvAudioWakeFlagTypes aFlag, uint64_t& aSeq);
  void Answer(uint64_t aSeq);
  void OpenDevice(bool aCapture, bool aMuted);
  void StopStreamClose();
  void AbortStreamClose();
  // Aborts and closes the stream held, if any, and closes the converter; the
  // queued blocks stay.
  void CloseHeldStream();
  // The mode is still the direction's (a capture mode, or PLAY) and no
  // request waits: a reopen after a device error serves nobody otherwise.
  bool StillWanted(bool aCapture) const;
  // Finds and opens the device again after a read or write error, when it is
  // still wanted; true when it is (whether or not it opened).
  bool ReopenAfterError(bool aCapture, bool aMuted);
  // A read or write failure through its repeat log, and the first success
  // after failures that were reported (OnInfo with aInfo).
  void ReportRepeated(TTzqRepeatLog& aLog, const std::u16string& aText);
  void NoteWorking(TTzqRepeatLog& aLog, const char16_t* aInfo);
  void NoteAlive();
  void CapturePass();
  void PlayPass();
  // Writes one device buffer of silence; false when a stop request came in
  // while converting (nothing written).
  bool WriteSilence(bool aNoteTick, PaError& aResult);
  // One write of the device buffer, then held back by PacePlay.
  PaError PlayWrite(PaStream* aStream, const int16_t* aBuffer, int32_t aFrames);
  // After a playback write that began at aWriteStart and returned at
  // aWriteEnd: holds the loop back when the device takes audio faster than
  // real time.
  void PacePlay(TTzqTick32 aWriteStart, TTzqTick32 aWriteEnd, PaError aResult);
  // True when aResult is a write error (the recovery has run).
  bool WriteFailed(PaError aResult);
  void WriteErrorRecovery(PaError aCode);
  void CountOverflow(const char16_t* aWarning);
  // After a capture read that began at aReadStart and returned at aReadEnd:
  // holds the loop back when the device gives audio faster than real time.
  void PaceCapture(TTzqTick32 aReadStart, TTzqTick32 aReadEnd);
  void ReportPace(bool aAhead);
  void TrimQueued(int32_t aKeep);
  void ApplyThreadPriority();
  void EngineError(const std::u16string& aText);
  bool StopPlayPending() const { return f_Flags[awf_StopPlay].load(); }
  void OnDtmfKey(char aCode);

  TKyvAudioRT* const e_ART;
  TTzqPoolBuffers* const e_Pool;
  std::shared_ptr<TKyvAudioDeviceIO> f_IO;
  TTzqBufferPtr f_Ptrs;

  // Engine thread only (sizes below written by OpenDevice).
  TKyvAudioConverter f_Conv;
  int16_t f_SCBuf8K[cMaxSamples8K];
  int16_t f_SCBuf[cMaxSamples48K];
  int16_t f_SCZero[cMaxSamples48K];
  void* f_SCPtrs[cMaxFactor];
  TTzqTick32 f_SCTicks = 0;
  int32_t f_SCSamplesPerBlock = 0;
  int32_t f_SCBlocks = 1;
  int32_t f_SCBytes = 0;
  int32_t f_SCSamples = 0;
  int32_t f_SCSamples8K = 0;
  int32_t f_SCBytes8K = 0;
  int32_t f_SCRate = 8000;
  int32_t f_WorkSilentSCBlocks = 0;
  int32_t f_OverflowedCounter = 0;
  TTzqTick32 f_LastPlayBlock = 0;
  TTzqTick32 f_DetectorTicks = 0;
  PaStreamParameters f_Params{};
  int32_t f_PriorityApplied = -1;
  char f_PendingKeys[64];  // keys found by one Write, raised after the detector's lock
  int32_t f_PendingKeyCount = 0;
  // A device that fails every read or write is reopened over and over: its
  // error is reported once a minute with a count.
  TTzqRepeatLog f_ReadLog;
  TTzqRepeatLog f_WriteLog;
  // The capture's clock. A device that never makes a read wait (a null
  // device, a pipe that lost its writer) would otherwise be read as fast as
  // the processor goes. The lead is the audio read beyond the time passed,
  // counted from the last read that waited for the device (which had nothing
  // more to give then); negative while a backlog may wait in the device.
  bool f_CaptPaceSet = false;  // false until the first read of a stream
  TTzqTick32 f_CaptPaceTick = 0;   // when the lead was last brought up to date
  int64_t f_CaptPaceLeadMs = 0;
  int64_t f_CaptPaceRunMs = 0;     // audio of the reads since the last one that waited
  bool f_CaptPaceRunAhead = false;  // and they went ahead of the clock beyond a card's burst
  int64_t f_CaptPaceLumpMs = 0;    // the largest run the device ended by itself: its lump (kept from stream to stream)
  TTzqTick32 f_CaptPaceWaitTick = 0;  // the last read that waited (or the stream's first)
  TTzqTick32 f_CaptPaceHeldTick = 0;  // the last read held back (or the stream's first)
  bool f_CaptPaceAhead = false;       // reported as ahead of the clock
  TTzqRepeatLog f_PaceLog;
  // The playback's clock. A device that never makes a write wait (a null
  // device, a file) would otherwise be written as fast as the processor
  // goes. The lead is the audio written beyond the time passed; a write
  // that waited for the device (its buffer was full) shows the device
  // pacing, and a failed or underflowed one that it holds nothing more.
  // Kept from stream to stream, so that a device reopened after every
  // failed write is paced too.
  bool f_PlayPaceSet = false;
  TTzqTick32 f_PlayPaceTick = 0;
  int64_t f_PlayPaceLeadMs = 0;

  // Shared between the callers and the engine thread.
  std::atomic<int32_t> f_SoundMax{0};
  std::atomic<int32_t> f_StartSilentSCBlocks{0};
  std::atomic<int32_t> f_PlayBufferLimitCorrectionBlocks{0};
  std::atomic<int32_t> f_PlayBufferLimitBlocks{0};
  std::atomic<int32_t> f_SkippedBlocksWithLimit{0};
  std::atomic<int32_t> f_SkippedBlocksWithOverflow{0};
  std::atomic<int32_t> f_SkipBlocksCounter{0};
  std::atomic<int32_t> f_PreCapturedBlocks{0};
  std::unique_ptr<TWaiter2Socket> f_WWake;
  std::unique_ptr<TWaiter2Socket> f_WRet;
  std::atomic<int32_t> f_MeterMode{0};
  mutable TTzqMutex f_DtmfLock;  // the detector: written by callers, run by the thread
  unaDspDTMFDecoder f_Dtmf GUARDED_BY(f_DtmfLock);
  TFifoThreadSafe f_DtmfFifo;
  std::atomic<TTzqTick32> f_LatencyTicks{0};
  std::atomic<PaStream*> f_Handle{nullptr};  // written by the engine thread only (and the destructor)
  std::atomic<int32_t> f_DeviceIdx{-1};
  mutable TTzqMutex f_NamesLock;
  std::u16string f_CaptDeviceName GUARDED_BY(f_NamesLock);
  std::u16string f_PlayDeviceName GUARDED_BY(f_NamesLock);
  TKyvAudioPAEvents f_Events;       // bound before the thread starts, then read-only
  std::atomic<bool> f_CaptDtmfEnabled{false};
  std::atomic<int32_t> f_CaptFactor{2};
  std::atomic<int32_t> f_PlayFactor{2};
  // Requests: the caller numbers each one before setting its flag; the
  // engine answers with the number it served, so that a late answer to a
  // request that timed out cannot end a later request's wait.
  std::atomic<bool> f_Flags[KyvAudioWakeFlagCount];
  std::atomic<uint64_t> f_FlagSeq[KyvAudioWakeFlagCount];
  std::atomic<uint64_t> f_RequestSeq{0};  // caller side
  std::atomic<uint64_t> f_AnswerSeq{0};   // written by the engine thread
  std::atomic<bool> f_PlayBufferEmpty{true};
  std::atomic<int32_t> f_CaptSampleRate{8000};
  std::atomic<int32_t> f_PlaySampleRate{8000};
  std::atomic<TKyvAudioConvertQuality> f_CaptQuality{acq_NO};
  std::atomic<TKyvAudioConvertQuality> f_PlayQuality{acq_NO};
  std::atomic<int32_t> f_CaptMaxTime_Blocks{0};
  std::atomic<bool> f_OutDelayLatency{false};
  std::atomic<int32_t> f_OutDelayConst{0};
  const int32_t f_AudioFlags;
  std::atomic<TKyvAudioMode> f_Mode{AMODE_STOP};
  std::atomic<bool> f_ThreadIsStarted{false};
  std::atomic<bool> f_ThreadIsStopped{false};
  std::atomic<bool> f_Muted{false};
  std::atomic<bool> f_StartPlayMuted{false};
  std::atomic<bool> f_Dead{false};
  std::atomic<int32_t> f_ThreadPriority{0};
  std::atomic<bool> f_Started{false};  // Start() was called: events are fixed
  // Who frees the engine: Destroy claims it for abandoning, or the thread
  // claims it as it leaves; whichever comes second knows the other's choice.
  enum : int { kOwnRunning = 0, kOwnAbandoned = 1, kOwnExited = 2 };
  std::atomic<int> f_Ownership{kOwnRunning};
};
