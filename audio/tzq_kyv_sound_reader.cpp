/*
 * Runs a reader thread that turns one control sound, or a queue of external sound files, into pool
 * blocks of PCM samples queued in the pointer ring f_Ptrs. Other threads make requests through
 * ReadSound, StartReadFiles, ReadContinue and ReadStop, which set an atomic wake flag and
 * interrupt f_Wake. Execute takes those flags under f_RdrCrit in a fixed order, then reads at most
 * one block per pass while the reader is not paused, not asleep and the ring is below its high
 * mark. A configured sound file that cannot be used is reported and replaced by a built-in memory
 * stream. ReadStop blocks until the thread answers through f_Ret or a timeout ends the wait.
 */
#include "audio/tzq_kyv_sound_reader.h"

#include <cstring>

#include "common/tzq_kyv_blocks.h"
#include "audio/tzq_kyv_builtin_sounds.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_waiter_utils.h"
#include "foundation/tzq_types.h"

namespace {

// Longest wait of an idle pass on f_Wake before Execute looks at its flags again.
constexpr TTzqTick32 kIdleWait = 23000000;

// A pool block that goes back to the pool unless it was handed on.
class TPoolBlock {
 public:
  // The block is taken from the pool at construction; Release hands it to the caller, and from
  // then on the destructor returns nothing.
  explicit TPoolBlock(TTzqPoolBuffers& aPool) : f_Pool(aPool), f_Block(aPool.GetBufferFromPool()) {}
  ~TPoolBlock() {
    if (f_Block != nullptr) f_Pool.ReturnBufferToPool(f_Block);
  }
  void* Get() const { return f_Block; }
  void* Release() {
    void* b = f_Block;
    f_Block = nullptr;
    return b;
  }

 private:
  TTzqPoolBuffers& f_Pool;
  void* f_Block;
};

}  // namespace

TKyvSoundReader::TKyvSoundReader(TTzqPoolBuffers& aPool, bool aAudioFilesConvert,
                                 const TKyvSoundReaderSounds& aSounds)
    : p_AudioFilesConvert(aAudioFilesConvert),
      p_Sounds(aSounds),
      e_Pool(aPool),
      f_Wake(1),
      f_Ret(1),
      f_RdrPCM(8000),
      f_StmWake(KyvBuiltinSoundWake, sizeof KyvBuiltinSoundWake),
      f_StmOver(KyvBuiltinSoundOver, sizeof KyvBuiltinSoundOver),
      f_StmError(KyvBuiltinSoundError, sizeof KyvBuiltinSoundError),
      f_ExtFileList(32),
      f_OpenedFileList(32),
      f_Ptrs(kRingCapacity, kRingFactor) {
  // ReadOneBlock writes KyvPCMBlockSamples 16-bit samples into each pool block, so smaller blocks
  // are refused before the thread can run.
  if (aPool.Size() < sizeof(TKyvPCMBlock)) throw EKyvSoundReaderError(u"SoundReader: pool blocks are too small");
  // The ring's warnings run after its lock is released, so they may come in
  // any order with the consumer's takes: whether reading pauses is decided
  // from the ring's count (RingBusy), and the low mark only wakes the thread
  // to look again.
  f_Ptrs.SetOnUnderflowWarning([this] {
    // Once the thread is terminating, the low mark no longer wakes it.
    if (!Terminated()) f_Wake.SetInterrupt();
  });
}

// The thread is stopped and joined first, so it no longer touches the readers or the ring while
// they are closed and emptied; a destructor must not throw, so every failure is swallowed.
TKyvSoundReader::~TKyvSoundReader() {
  try {
    ForceAbortThread();
    WaitFor();
    std::lock_guard<std::recursive_mutex> lock(f_RdrCrit);
    CloseReaders();
    ReturnRingToPool();
  } catch (...) {
  }
}

// Terminate only sets the flag; the interrupt wakes a thread that sleeps in WaitFor so that it
// sees the flag.
void TKyvSoundReader::ForceAbortThread() {
  Terminate();
  f_Wake.SetInterrupt();
}

// The flag is stored before the interrupt, so a woken thread finds it. Execute takes flags with
// exchange, so repeated requests made before one pass count as one.
void TKyvSoundReader::SetFlagAndWake(TKyvSoundReaderWakeFlag aFlag) {
  f_WakeFlags[aFlag].store(true);
  f_Wake.SetInterrupt();
}

void TKyvSoundReader::ReadSound(TKyvControlSound aSound) {
  if (f_Status.load() != srs_Sleep) throw EKyvSoundReaderError(u"SoundReader: busy");
  // Stored before the flag is raised, so the thread reads this sound after it takes
  // srwf_ReadSound.
  f_Wanted_Sound.store(aSound);
  SetFlagAndWake(srwf_ReadSound);
}

// Only queues the name; StartReadFiles starts reading. Names queued while files play are picked up
// when the current file ends.
void TKyvSoundReader::RegisterFileToRead(const std::u16string& aFileName) { f_ExtFileList.PushData(aFileName); }

void TKyvSoundReader::StartReadFiles() {
  if (f_Status.load() != srs_Sleep) throw EKyvSoundReaderError(u"SoundReader: busy");
  SetFlagAndWake(srwf_ReadFiles);
}

void TKyvSoundReader::ReadContinue() { SetFlagAndWake(srwf_Continue); }

void TKyvSoundReader::ReadStop() {
  // Each call gets its own request number; the wait below ends only once the thread has answered
  // this number or a later one.
  const uint32_t request = f_StopRequested.fetch_add(1) + 1;
  // Whatever an earlier, unanswered stop left on the waiter goes first.
  f_Ret.Reset();
  f_WakeFlags[srwf_Stop].store(true);
  f_RdrPCM.TerminateRead();
  f_RdrGSM.TerminateRead();
  f_Wake.SetInterrupt();
  const TTzqTick32 start = GetTicks();
  // The signed difference survives wraparound: with answered 0xFFFFFFFF and request 0 the
  // difference is -1, so the wait goes on. When WaiterTimeLeft reaches 0 the call returns without
  // an answer.
  while (static_cast<int32_t>(f_StopAnswered.load() - request) < 0) {
    const TTzqTick32 left = WaiterTimeLeft(start, kStopAnswerTimeout);
    if (left == 0) break;
    f_Ret.WaitFor(left);
  }
}

int32_t TKyvSoundReader::GetDataArray(void** aPtrsArray, int32_t aCount) {
  // The pointers taken leave the ring; their blocks now belong to the caller.
  return f_Ptrs.GetPointerArrayFromBuffer(aPtrsArray, aCount);
}

bool TKyvSoundReader::GetOpenedFileName(std::u16string& aFileName) { return f_OpenedFileList.PullData(aFileName); }

void TKyvSoundReader::ClearData() {
  // The lock waits out a pass that is under way, because Execute holds f_RdrCrit through a whole
  // pass.
  std::lock_guard<std::recursive_mutex> lock(f_RdrCrit);
  ClearDataLocked();
}

void TKyvSoundReader::ClearDataLocked() {
  ReturnRingToPool();
  f_Status.store(srs_Sleep);
  // The ring was just emptied, so RingBusy starts again from the not-busy state.
  f_PtrsBusy.store(false);
  f_ExtFileList.Clear();
  f_OpenedFileList.Clear();
  CloseReaders();
}

bool TKyvSoundReader::SoundEnabled(TKyvControlSound aSound) const {
  // Settings have their own lock, so setters and getters never wait for a read pass that holds
  // f_RdrCrit.
  TTzqLockGuard lock(f_SettingsCrit);
  return p_Sounds.Enables[aSound];
}

void TKyvSoundReader::SetSoundEnabled(TKyvControlSound aSound, bool aEnabled) {
  TTzqLockGuard lock(f_SettingsCrit);
  p_Sounds.Enables[aSound] = aEnabled;
}

void TKyvSoundReader::SetSoundFileName(TKyvControlSound aSound, const std::u16string& aFileName) {
  TTzqLockGuard lock(f_SettingsCrit);
  p_Sounds.FileNames[aSound] = aFileName;
}

void TKyvSoundReader::SetConnectSoundExtraFileName(const std::u16string& aFileName) {
  TTzqLockGuard lock(f_SettingsCrit);
  f_ConnectSoundExtraFileName = aFileName;
}

std::u16string TKyvSoundReader::ConnectSoundExtraFileName() const {
  TTzqLockGuard lock(f_SettingsCrit);
  return f_ConnectSoundExtraFileName;
}

std::u16string TKyvSoundReader::GetSoundFileName(TKyvControlSound aSound) const {
  // f_FileOK starts false, so the name is empty until StartControlSound has used the configured
  // file for this sound and no read of it has failed since.
  if (!f_FileOK[aSound].load()) return {};
  std::u16string name;
  {
    TTzqLockGuard lock(f_SettingsCrit);
    // The extra connect name is used untrimmed; configured names are trimmed.
    if (aSound == csnd_Connect && !f_ConnectSoundExtraFileName.empty())
      name = f_ConnectSoundExtraFileName;
    else
      name = TrimUnicode(p_Sounds.FileNames[aSound]);
  }
  return name.empty() ? name : CalcControlSoundFullFileName(name);
}

std::u16string TKyvSoundReader::CalcControlSoundFullFileName(const std::u16string& aFileName) const {
  // A name for which PathRootKind gives 2 is used unchanged. Otherwise it is joined to the sounds
  // folder: an empty SoundsDir becomes "sounds", and a folder that is not kind 2 is placed under
  // the executable's folder, so "a.wav" with no SoundsDir gives <exe dir>/sounds/a.wav.
  if (PathRootKind(aFileName) == 2) return aFileName;
  std::u16string dir;
  {
    TTzqLockGuard lock(f_SettingsCrit);
    dir = TrimUnicode(p_Sounds.SoundsDir);
  }
  if (dir.empty()) dir = u"sounds";
  if (PathRootKind(dir) != 2) dir = IncludePathDelim(GetExeDir()) + dir;
  return IncludePathDelim(dir) + aFileName;
}

// ---- the reader thread ------------------------------------------------------

void TKyvSoundReader::Error(const std::u16string& aText) {
  // With no handler bound the message is dropped.
  if (f_OnError) f_OnError(aText);
}

void TKyvSoundReader::CloseReaders() {
  f_RdrPCM.Close();
  f_RdrGSM.Close();
  f_StmFile.Close();
  // With f_Rdr cleared ReadFromFile returns 0, and the next OpenReader needs f_Strm set again. The
  // built-in memory streams are not closed; they are rewound when next used.
  f_Rdr = nullptr;
  f_Strm = nullptr;
}

void TKyvSoundReader::ReturnRingToPool() { e_Pool.ReturnBuffers(f_Ptrs); }

// Like ClearDataLocked, but it also ends a pause, so reading after a stop starts unpaused.
void TKyvSoundReader::DoStop() {
  f_Status.store(srs_Sleep);
  f_ExtFileList.Clear();
  f_OpenedFileList.Clear();
  f_Paused.store(false);
  f_PtrsBusy.store(false);
  CloseReaders();
  ReturnRingToPool();
}

TMappedMemoryStream& TKyvSoundReader::BuiltinStream(TKyvControlSound aSound) {
  switch (aSound) {
    case csnd_NoConnection:
    case csnd_Reject:
    case csnd_Error:
      return f_StmError;
    case csnd_Connect:
    case csnd_RadioBOT:
    case csnd_ServerBOT:
      return f_StmWake;
    default:
      // Every sound not listed above plays the built-in over sound.
      return f_StmOver;
  }
}

void TKyvSoundReader::OpenReader(int32_t aFormat) {
  // Rewound because ExternalSoundCheck has already read the header. GSM 6.10 goes to the GSM
  // reader; every other format goes to the PCM reader.
  f_Strm->SetPosition(0);
  if (aFormat == WAVE_FORMAT_GSM610)
    f_Rdr = &f_RdrGSM;
  else
    f_Rdr = &f_RdrPCM;
  f_Rdr->Open(f_Strm);
  f_SamplesPerBlock = f_Rdr->SamplesPerBlock();
  // Integer division: if a block held 320 samples and a file block 160, two file blocks make one
  // block. A file block larger than the block, or a reader that reports no samples per block,
  // gives 0, which is refused below.
  f_FileBlocksPerKyvBlock = f_SamplesPerBlock > 0 ? KyvPCMBlockSamples / f_SamplesPerBlock : 0;
  if (f_FileBlocksPerKyvBlock < 1) {
    CloseReaders();
    throw EKyvSoundReaderError(u"SoundReader: invalid block size");
  }
}

static bool ReaderFormat(int32_t aFormat) {
  return aFormat == WAVE_FORMAT_PCM || aFormat == WAVE_FORMAT_EXTENSIBLE || aFormat == WAVE_FORMAT_GSM610;
}

// f_FileOK is set first and cleared on any failure with the configured file. If the built-in
// stream also fails, the exception leaves f_Status as Execute left it after ClearDataLocked, which
// is srs_Sleep.
void TKyvSoundReader::StartControlSound(TKyvControlSound aSound) {
  f_FileOK[aSound].store(true);
  CloseReaders();
  std::u16string name;
  {
    TTzqLockGuard lock(f_SettingsCrit);
    if (aSound == csnd_Connect && !f_ConnectSoundExtraFileName.empty())
      name = f_ConnectSoundExtraFileName;
    else
      name = TrimUnicode(p_Sounds.FileNames[aSound]);
  }
  int32_t format = 0;
  bool useFile = false;
  if (!name.empty()) {
    const std::u16string full = CalcControlSoundFullFileName(name);
    int32_t rate = 0;
    // A missing file keeps this result, and the text below is built from it.
    int32_t result = ExternalSoundNotFound;
    std::u16string failure;
    if (FileExists(full)) {
      try {
        f_StmFile.SetFileName(full);
        f_StmFile.SetMode(fmOpenRead | TKyvFileStream::fmShareDenyNone);
        f_StmFile.Open();
        result = ExternalSoundCheck(f_StmFile, p_AudioFilesConvert, rate);
      } catch (const Exception& e) {
        failure = u"file \"" + full + u"\": " + e.Message();
      }
    }
    if (failure.empty() && result >= 1 && ReaderFormat(result)) {
      f_Strm = &f_StmFile;
      format = result;
      try {
        OpenReader(format);
        useFile = true;
      } catch (const Exception& e) {
        failure = u"file \"" + full + u"\": " + e.Message();
      }
    } else if (failure.empty()) {
      // A positive result is a format the readers do not take; 0 is passed so that the text
      // reports an unsupported format rather than the code.
      failure = ExternalSoundResultText(result >= 1 ? 0 : result, full, rate);
    }
    if (!useFile) {
      CloseReaders();
      f_FileOK[aSound].store(false);
      Error(failure + u": use [" + u"INTERNAL" + u"]");
    }
  }
  if (!useFile) {
    TMappedMemoryStream& stm = BuiltinStream(aSound);
    stm.SetPosition(0);
    int32_t rate = 0;
    format = ExternalSoundCheck(stm, p_AudioFilesConvert, rate);
    if (!ReaderFormat(format)) {
      CloseReaders();
      throw EKyvSoundReaderError(u"SoundReader.ReadSound: unknown sound format");
    }
    f_Strm = &stm;
    OpenReader(format);
  }
  // Called only once a reader is open for the sound.
  if (f_OnService) f_OnService(aSound);
}

// Pulls names until one opens, reporting and skipping each unusable file. A stream that fails to
// open after a successful probe throws instead, which ends the pass. Returns false once the queue
// is empty, and the readers closed at the start stay closed.
bool TKyvSoundReader::OpenNextFile() {
  CloseReaders();
  std::u16string name;
  while (f_ExtFileList.PullData(name)) {
    TBlockFile probe;
    // The probe only checks that the file can be opened, so that the system error text can be
    // reported; it is closed right away.
    if (int rc = AssignResetFileCode(probe, fmOpenRead | fmShareDenyNone, name)) {
      Error(u"external file \"" + name + u"\": " + SysErrorText(rc));
      continue;
    }
    CloseFileCode(probe);
    try {
      f_StmFile.SetFileName(name);
      f_StmFile.SetMode(fmOpenRead | TKyvFileStream::fmShareDenyNone);
      f_StmFile.Open();
    } catch (const Exception& e) {
      throw EKyvSoundReaderError(u"TKyvSoundReader.next_file: TKyvStream.Create: " + e.Message());
    }
    int32_t rate = 0;
    int32_t result;
    try {
      result = ExternalSoundCheck(f_StmFile, p_AudioFilesConvert, rate);
    } catch (const Exception& e) {
      f_StmFile.Close();
      Error(u"file \"" + name + u"\": " + e.Message());
      continue;
    }
    if (!ReaderFormat(result)) {
      f_StmFile.Close();
      // Only these result codes get the specific text; any other failing code gets the generic
      // message.
      if (result == -1 || result == -2 || result == -4 || result == -5 || result == -6)
        Error(ExternalSoundResultText(result, name, rate));
      else
        Error(u"external file \"" + name + u"\": unknown format{1}");
      continue;
    }
    f_Strm = &f_StmFile;
    try {
      OpenReader(result);
    } catch (const Exception& e) {
      // A header the format check let through but the reader refuses (a
      // broken block align, say): skipped like any other unusable file.
      CloseReaders();
      Error(u"file \"" + name + u"\": " + e.Message());
      continue;
    }
    f_Status.store(srs_File);
    // The name is queued only when a handler is bound, so without OnFile OpenedFilesCount stays 0.
    if (f_OnFile) {
      f_OpenedFileList.PushData(name);
      f_OnFile();
    }
    return true;
  }
  return false;
}

bool TKyvSoundReader::RingBusy() {
  // Hysteresis between the two marks: once the count reaches the overflow mark reading pauses, and
  // it stays paused until the count falls to the underflow mark or below. Counts in between keep
  // the last state.
  const int32_t queued = f_Ptrs.CanGetCount();
  if (f_PtrsBusy.load()) {
    if (queued <= f_Ptrs.ThresholdUnderflow()) f_PtrsBusy.store(false);
  } else if (queued >= f_Ptrs.ThresholdOverflow()) {
    f_PtrsBusy.store(true);
  }
  return f_PtrsBusy.load();
}

void TKyvSoundReader::EndOfData() {
  // A last OnData is fired only if blocks are still queued. The ring is left for the consumer to
  // drain.
  if (f_Ptrs.CanGetCount() > 0 && f_OnData) f_OnData();
  if (f_OnEOF) f_OnEOF();
  f_Status.store(srs_Sleep);
  CloseReaders();
}

int32_t TKyvSoundReader::ReadFromFile(int16_t* aSamples) {
  if (f_Rdr == nullptr) return 0;
  try {
    // The return value counts file blocks, not samples; ReadOneBlock multiplies it by
    // f_SamplesPerBlock.
    return f_Rdr->ReadBlocks(aSamples, f_FileBlocksPerKyvBlock);
  } catch (const Exception& e) {
    // A file that cannot be read on (an I/O error, a layout the reader
    // refuses) ends here like a file at its end, so that the sound ends
    // normally or the next queued file plays.
    const std::u16string name = f_Strm == &f_StmFile ? f_StmFile.FileName() : u"INTERNAL";
    // A failing control sound clears its f_FileOK, so GetSoundFileName then returns empty.
    if (f_Status.load() == srs_Sound) f_FileOK[f_Wanted_Sound.load()].store(false);
    Error(u"file \"" + name + u"\": " + e.Message());
    return 0;
  }
}

bool TKyvSoundReader::ReadOneBlock() {
  // If the block is not handed to the ring, TPoolBlock returns it to the pool on every exit,
  // including throws.
  TPoolBlock block(e_Pool);
  auto* samples = static_cast<int16_t*>(block.Get());
  for (;;) {
    const int32_t got = ReadFromFile(samples);
    // Checked after the read because ReadStop may end a read early. Returning true makes Execute
    // loop at once without waiting, and the next pass takes the stop flag.
    if (f_WakeFlags[srwf_Stop].load()) return true;
    if (Terminated()) return false;
    if (got > 0) {
      const int32_t filled = got * f_SamplesPerBlock;
      // Zero-fills a short last read: if one of two 160-sample file blocks arrives, 160 samples
      // are kept and the rest of the block is zeroed.
      if (filled < KyvPCMBlockSamples)
        std::memset(samples + filled, 0, sizeof(int16_t) * static_cast<size_t>(KyvPCMBlockSamples - filled));
      f_Ptrs.PutPointerToBuffer(block.Get());
      block.Release();
      if (f_OnData) f_OnData();
      return true;
    }
    switch (f_Status.load()) {
      case srs_Sound:
        EndOfData();
        return false;
      case srs_File:
        // The same pool block is reused for the next file.
        if (OpenNextFile()) continue;
        EndOfData();
        return false;
      default:
        throw EKyvSoundReaderError(u"invalid algorithm");
    }
  }
}

// Each pass, under f_RdrCrit, handles in this order: continue, stop, a sound request, a files
// request, then one read. Only after the lock is released does it wait. A failing pass is reported
// and also waits. After the loop, readers and ring are released and every pending stop is
// answered.
void TKyvSoundReader::Execute() {
  f_ThreadIsRunning.store(true);
  while (!Terminated()) {
    try {
      bool readOn = false;
      {
        std::lock_guard<std::recursive_mutex> lock(f_RdrCrit);
        if (TakeFlag(srwf_Continue)) f_Paused.store(false);
        if (TakeFlag(srwf_Stop)) {
          DoStop();
          // Answers every stop requested up to now, including ones made during DoStop.
          f_StopAnswered.store(f_StopRequested.load());
          f_Ret.SetInterrupt();
          if (Terminated()) break;
        }
        if (TakeFlag(srwf_ReadSound)) {
          // A sound request drops a pending files request and everything queued before it.
          f_WakeFlags[srwf_ReadFiles].store(false);
          ClearDataLocked();
          StartControlSound(f_Wanted_Sound.load());
          f_Status.store(srs_Sound);
        }
        if (TakeFlag(srwf_ReadFiles)) {
          // A files request while files already play leaves the current file; its queue is read
          // when that file ends. An empty queue fires OnEOF at once.
          if (f_Status.load() != srs_File && !OpenNextFile()) EndOfData();
          if (Terminated()) break;
        }
        if (!f_Paused.load() && f_Status.load() != srs_Sleep && !RingBusy()) readOn = ReadOneBlock();
      }
      if (Terminated()) break;
      // A block was read, so the next pass starts at once; reading goes on until the ring is busy,
      // a pause comes or the data ends.
      if (readOn) continue;
      // A stop raised during the pass is handled at once, without waiting.
      if (!f_WakeFlags[srwf_Stop].load()) f_Wake.WaitFor(kIdleWait);
    } catch (const std::exception& e) {
      const auto* ex = dynamic_cast<const Exception*>(&e);
      // Exceptions of the library's own type give their message; any other exception gives its
      // what() text, converted.
      Error(u"Execute: " + (ex != nullptr ? ex->Message() : FromSystemTextHook(FromSystemAnsiHook(e.what()))));
      // A failing pass (no free pool block, say) waits for the next wake
      // instead of spinning.
      if (!Terminated() && !f_WakeFlags[srwf_Stop].load()) {
        try {
          f_Wake.WaitFor(kIdleWait);
        } catch (...) {
        }
      }
    }
  }
  try {
    std::lock_guard<std::recursive_mutex> lock(f_RdrCrit);
    CloseReaders();
    ReturnRingToPool();
  } catch (...) {
  }
  // A ReadStop still waiting gets its answer at once.
  f_StopAnswered.store(f_StopRequested.load());
  try {
    f_Ret.SetInterrupt();
  } catch (...) {
  }
  f_ThreadIsRunning.store(false);
}
