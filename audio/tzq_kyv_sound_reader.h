// The control-sound reader thread: turns one control sound, or a queue of
// external sound files, into 40 ms PCM blocks of the shared pool and queues
// them in a pointer ring for the manager to play. Reading runs ahead of
// playing until the ring's high mark pauses it; the low mark resumes it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "foundation/tzq_sync.h"
#include "foundation/tzq_kyv_events.h"
#include "common/tzq_kyv_control_sound.h"
#include "audio/tzq_wave_file.h"
#include "foundation/tzq_buffer_ptr.h"
#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_pool_buffers.h"
#include "foundation/tzq_thread.h"
#include "foundation/tzq_waiter2_socket.h"

class EKyvSoundReaderError : public Exception {
 public:
  using Exception::Exception;
};

using TKyvEventExternalSoundStart = std::function<void()>;
using TKyvEventServiceSoundStart = std::function<void(TKyvControlSound aControlSound)>;

enum TKyvSoundReaderWakeFlag : uint8_t { srwf_ReadSound, srwf_ReadFiles, srwf_Continue, srwf_Stop };
constexpr int KyvSoundReaderWakeFlagCount = 4;

enum TKyvSoundReaderStatus : uint8_t { srs_Sleep, srs_Sound, srs_File };

// The [Sounds] settings the reader uses, indexed by TKyvControlSound.
struct TKyvSoundReaderSounds {
  std::u16string SoundsDir;
  std::array<std::u16string, KyvControlSoundCount> FileNames;
  std::array<bool, KyvControlSoundCount> Enables{};
};

class TKyvSoundReader : public TThread {
 public:
  static constexpr int32_t kRingCapacity = 75;
  static constexpr int32_t kRingFactor = 4;
  static constexpr TTzqTick32 kStopAnswerTimeout = 1000;

  // The pool's blocks must hold 640 bytes. aAudioFilesConvert is [System]
  // AudioFilesConvert. The reader keeps its own copy of the [Sounds]
  // settings. Bind the events, then Start.
  TKyvSoundReader(TTzqPoolBuffers& aPool, bool aAudioFilesConvert, const TKyvSoundReaderSounds& aSounds);
  ~TKyvSoundReader() override;

  bool ThreadIsRunning() const { return f_ThreadIsRunning.load(); }
  TKyvSoundReaderStatus Status() const { return f_Status.load(); }

  // Requests of the manager thread.
  void ForceAbortThread();
  // Raises "SoundReader: busy" unless the reader sleeps.
  void ReadSound(TKyvControlSound aSound);
  void RegisterFileToRead(const std::u16string& aFileName);
  uint32_t ExtFilesCount() const { return f_ExtFileList.Count(); }
  void StartReadFiles();
  // Any thread (the audio engine's ring warnings pause and resume reading).
  void ReadPause() { f_Paused.store(true); }
  void ReadContinue();
  // Stops reading, empties the queues and waits up to 1000 ms for the
  // thread to confirm.
  void ReadStop();
  int32_t CanGetBlocks() const { return f_Ptrs.CanGetCount(); }
  // The output ring itself: tests step in between its warnings through it.
  TTzqBufferPtr& Ptrs() { return f_Ptrs; }
  // The caller returns the blocks to the pool once played.
  int32_t GetDataArray(void** aPtrsArray, int32_t aCount);
  bool GetOpenedFileName(std::u16string& aFileName);
  // Opened files whose names nobody has taken yet: none after a stop.
  uint32_t OpenedFilesCount() const { return f_OpenedFileList.Count(); }
  void ClearData();

  bool SoundEnabled(TKyvControlSound aSound) const;
  bool SoundDisabled(TKyvControlSound aSound) const { return !SoundEnabled(aSound); }
  void SetSoundEnabled(TKyvControlSound aSound, bool aEnabled);
  void SetSoundFileName(TKyvControlSound aSound, const std::u16string& aFileName);
  // The full path of the configured file, only when its last use succeeded.
  std::u16string GetSoundFileName(TKyvControlSound aSound) const;
  std::u16string CalcControlSoundFullFileName(const std::u16string& aFileName) const;

  // The connect sound chosen for the current server; set before asking for
  // csnd_Connect. Empty uses the configured connect sound.
  void SetConnectSoundExtraFileName(const std::u16string& aFileName);
  std::u16string ConnectSoundExtraFileName() const;

  // Events run on the reader thread; bind them before Start.
  void SetOnFile(TKyvEventExternalSoundStart a) { f_OnFile = std::move(a); }
  void SetOnData(TKyvEventNotify a) { f_OnData = std::move(a); }
  void SetOnEOF(TKyvEventNotify a) { f_OnEOF = std::move(a); }
  void SetOnError(TKyvEventError a) { f_OnError = std::move(a); }
  void SetOnDebug(TKyvEventDebug a) { f_OnDebug = std::move(a); }
  void SetOnService(TKyvEventServiceSoundStart a) { f_OnService = std::move(a); }

 protected:
  void Execute() override;

 private:
  bool TakeFlag(TKyvSoundReaderWakeFlag aFlag) { return f_WakeFlags[aFlag].exchange(false); }
  void SetFlagAndWake(TKyvSoundReaderWakeFlag aFlag);
  // REQUIRES f_RdrCrit held (all below).
  void ClearDataLocked();
  void CloseReaders();
  void ReturnRingToPool();
  void DoStop();
  void StartControlSound(TKyvControlSound aSound);
  bool OpenNextFile();
  void OpenReader(int32_t aFormat);
  void EndOfData();
  // Reads one block into the ring; false when the data ended or no block was
  // read, so that the thread waits.
  bool ReadOneBlock();
  // Reader blocks into aSamples; 0 at the end of the data and after a read
  // error, which is reported.
  int32_t ReadFromFile(int16_t* aSamples);
  // Reading pauses when the ring reaches its high mark and goes on once it
  // is down to the low mark. Reader thread only.
  bool RingBusy();
  void Error(const std::u16string& aText);
  TMappedMemoryStream& BuiltinStream(TKyvControlSound aSound);

  const bool p_AudioFilesConvert;
  mutable TTzqMutex f_SettingsCrit;
  TKyvSoundReaderSounds p_Sounds GUARDED_BY(f_SettingsCrit);
  TTzqPoolBuffers& e_Pool;
  TWaiter2Socket f_Wake;
  TWaiter2Socket f_Ret;  // owned by the thread that calls ReadStop

  // The readers and streams belong to the reader thread; ClearData from
  // another thread takes f_RdrCrit, which the thread holds through a pass.
  std::recursive_mutex f_RdrCrit;
  TStream* f_Strm = nullptr;
  TKyvFileStream f_StmFile;
  TSoundReader* f_Rdr = nullptr;
  TWaveFilePcm f_RdrPCM;
  TWaveFileGsm f_RdrGSM;
  TMappedMemoryStream f_StmWake;
  TMappedMemoryStream f_StmOver;
  TMappedMemoryStream f_StmError;

  TFifoStringThreadSafeU f_ExtFileList;
  TFifoStringThreadSafeU f_OpenedFileList;
  TTzqBufferPtr f_Ptrs;
  int32_t f_SamplesPerBlock = 0;
  int32_t f_FileBlocksPerKyvBlock = 0;

  TKyvEventExternalSoundStart f_OnFile;
  TKyvEventNotify f_OnData;
  TKyvEventNotify f_OnEOF;
  TKyvEventError f_OnError;
  TKyvEventDebug f_OnDebug;
  TKyvEventServiceSoundStart f_OnService;

  std::array<std::atomic<bool>, KyvSoundReaderWakeFlagCount> f_WakeFlags{};
  std::atomic<bool> f_Paused{false};
  std::atomic<TKyvSoundReaderStatus> f_Status{srs_Sleep};
  std::atomic<TKyvControlSound> f_Wanted_Sound{csnd_Courtesy};
  std::array<std::atomic<bool>, KyvControlSoundCount> f_FileOK{};
  std::atomic<bool> f_ThreadIsRunning{false};
  std::atomic<bool> f_PtrsBusy{false};  // kept by RingBusy; cleared when the ring is emptied
  // Each ReadStop counts a request; the thread answers with the count it
  // served, so an answer that comes late cannot end a later ReadStop early.
  std::atomic<uint32_t> f_StopRequested{0};
  std::atomic<uint32_t> f_StopAnswered{0};
  std::u16string f_ConnectSoundExtraFileName GUARDED_BY(f_SettingsCrit);
};
