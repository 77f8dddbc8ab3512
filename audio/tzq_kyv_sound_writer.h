// The recorder thread: writes what the client hears from the network and
// what it transmits into WAVE files (16-bit mono PCM at 8000 Hz), one file
// per transmission in dated directories, cut into several files when one
// runs past the maximum record time. After each file it reports the file and
// may start a script for it. The feeding threads only queue commands; the
// recorder thread alone touches the files.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "audio/tzq_wave_file.h"
#include "common/tzq_kyv_config_values.h"
#include "common/tzq_kyv_setup_records.h"
#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_kyv_events.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_thread.h"
#include "foundation/tzq_waiter2_socket.h"

// What the recorder offers the protocol thread: one recording per reception
// or transmission. The recorder queues and returns at once.
class TKyvProtoSoundWriter {
 public:
  virtual ~TKyvProtoSoundWriter() = default;
  virtual void OpenWrite(bool aServer, const std::u16string& aBandChannel,
                         const std::u16string& aCountry, const std::u16string& aCityCityPart,
                         const std::u16string& aCallsignOpname,
                         const std::u16string& aDescription) = 0;
  virtual void DataWrite(const void* aData, int32_t aLen) = 0;
  virtual void CloseWrite() = 0;
  // Set by the feeding thread before OpenWrite.
  virtual void SetClientID(const std::string& aClientID) = 0;
};

enum TKyvSoundWriterCommandCode : uint8_t { kswcc_Open, kswcc_Data, kswcc_Close };
// Radio: transmitted audio (file suffix "R"); Server: received audio ("S").
enum TKyvSoundWriterStatus : uint8_t { ksws_Idle, ksws_Radio, ksws_Server };

using TKyvEventRecorded = std::function<void(const std::u16string& aFileName)>;

// Queue commands: each separately allocated, the code first.
struct TKyvSoundWriterCommand {
  TKyvSoundWriterCommandCode Common;
};

struct TKyvSoundWriterCommandOpen : TKyvSoundWriterCommand {
  bool Server = false;
  std::u16string BandChannel;
  std::u16string Description;
  std::u16string CallsignOpname;
  std::u16string CityCityPart;
  std::u16string Country;
  // The speaker's client ID as it was when the open was queued.
  std::string ClientID;
};

// Five 40 ms blocks at most.
constexpr int32_t KyvSoundWriterMaxData = 3200;

struct TKyvSoundWriterCommandData : TKyvSoundWriterCommand {
  int32_t Len = 0;
  uint8_t Data[KyvSoundWriterMaxData];
};

class EKyvSoundWriterError : public Exception {
 public:
  using Exception::Exception;
};

class TKyvSoundWriterQueue : public TFifoThreadSafe {
 public:
  struct TCmdDeleter {
    void operator()(TKyvSoundWriterCommand* aCmd) const noexcept;
  };
  using TCmdPtr = std::unique_ptr<TKyvSoundWriterCommand, TCmdDeleter>;

  TKyvSoundWriterQueue() : TFifoThreadSafe(128) {}
  ~TKyvSoundWriterQueue() override;

  void QCmdOpen(bool aServer, const std::u16string& aBandChannel, const std::u16string& aCountry,
                const std::u16string& aCityCityPart, const std::u16string& aCallsignOpname,
                const std::u16string& aDescription, const std::string& aClientID);
  // A length of 0 or less is stored as 0; one above the record's room is
  // cut to it.
  void QCmdData(const void* aData, int32_t aLen);
  void QCmdClose();
  // The next command, or an empty pointer.
  TCmdPtr PullCmd();
  // Raises "TKyvSoundWriterQueue.DeleteData: Unknown command" for a code
  // that names no command (the command is then not freed).
  static void DisposeCmd(TKyvSoundWriterCommand* aCmd);

 protected:
  void FreeElement(void* aElement) override;
};

// The moment a recording starts, as the local clock shows it.
struct TKyvWriterTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0, MSec = 0;
};
using TKyvWriterClock = std::function<TKyvWriterTime()>;
TKyvWriterTime KyvWriterLocalNow();

class TKyvSoundWriter : public TThread, public TKyvProtoSoundWriter {
 public:
  // Either record may be nil: the built-in defaults then hold. Bind the
  // events, then Start.
  TKyvSoundWriter(const TKyvWriterCfgParams* aWriterCfgParams, const TKyvSystemParameters* aSystemParams);
  ~TKyvSoundWriter() override;

  // Feeding threads.
  void OpenWrite(bool aServer, const std::u16string& aBandChannel, const std::u16string& aCountry,
                 const std::u16string& aCityCityPart, const std::u16string& aCallsignOpname,
                 const std::u16string& aDescription) override;
  void DataWrite(const void* aData, int32_t aLen) override;
  void CloseWrite() override;
  void SetClientID(const std::string& aClientID) override;
  std::string ClientID() const;

  bool Enabled() const { return f_Enabled.load(); }
  // Off closes the current file; on reopens one for the direction of the
  // last OpenWrite, with its details.
  void SetEnabled(bool aEnabled);
  void ForceAbortThread();

  bool ThreadIsRunning() const { return f_ThreadIsRunning.load(); }
  TKyvSoundWriterStatus Status() const { return f_Status.load(); }

  // Settings; the recorder thread reads them when it starts a file.
  std::u16string Script() const;
  void SetScript(const std::u16string& aScript);
  std::u16string WriteDir() const;
  void SetWriteDir(const std::u16string& aDir);
  int32_t MaxRecordTime() const;
  // Through ClampMaxRecordTime; takes effect with the next file.
  void SetMaxRecordTime(int32_t aSeconds);
  std::u16string TempDir() const;
  void SetTempDir(const std::u16string& aDir);

  // Events run on the recorder thread; bind them before Start.
  void SetOnError(TKyvEventError a) { f_OnError = std::move(a); }
  void SetOnRecorded(TKyvEventRecorded a) { f_OnRecorded = std::move(a); }
  void SetOnExec(TKyvEventText a) { f_OnExec = std::move(a); }
  // The clock that names the files; before Start.
  void SetClock(TKyvWriterClock aClock) { f_Clock = std::move(aClock); }

  static constexpr int32_t kBufSize = 32768;
  // The buffer goes to the file once it holds a second of audio (or more):
  // a recording cut short loses at most about that much.
  static constexpr int32_t kFlushBytes = 16000;
  static constexpr TTzqTick32 kIdleWait = 80000000;
  // Files of one second (short names) or one millisecond (long names) get
  // "_1", "_2" ... after the suffix; this many tries at most.
  static constexpr int kMaxNameCounter = 999;

 protected:
  void Execute() override;

 private:
  // Recorder thread only (all below).
  void HandleCommand(const TKyvSoundWriterCommand& aCmd);
  void HandleData(const TKyvSoundWriterCommandData& aCmd);
  void StartFile(bool aServer, const TKyvSoundWriterCommandOpen& aDetails);
  void FinishFile();
  void FinishFileQuietly() noexcept;
  std::u16string RecordDirectory(const TKyvWriterTime& aTime) const;
  std::u16string FileStamp(const TKyvWriterTime& aTime) const;
  // Creates the file exclusively under aBase + ".wav" or the first free
  // counted name; 0 and the path taken, or the error.
  int CreateRecordFileCode(TBlockFile& aFile, const std::u16string& aDir, const std::u16string& aBase,
                           std::u16string& aName);
  // Writes the buffer, then the header's sizes for what the file holds.
  int FlushBuf();
  int UpdateHeaderSizes();
  // Writes the header for the whole samples the file holds; 0 or an error.
  int WriteHeader(int64_t& aDataBytes);
  int RescueUnlinked(int64_t aDataBytes);
  void RunScript(const std::u16string& aFileName, int64_t aDataBytes);
  void ReportError(const std::u16string& aText) const;

  // Settings written from outside, read by the recorder thread.
  mutable TTzqMutex f_Crit;
  std::u16string f_Script GUARDED_BY(f_Crit);
  std::u16string f_WriteDir GUARDED_BY(f_Crit);
  std::u16string f_TempDir GUARDED_BY(f_Crit);
  int32_t f_MaxRecordTime GUARDED_BY(f_Crit) = 3600;
  std::string f_ClientID GUARDED_BY(f_Crit);
  // The details of the last OpenWrite, kept also when nothing was queued.
  uint8_t f_LastOpenStatus GUARDED_BY(f_Crit) = 0;  // 0 none, 1 radio, 2 server
  std::u16string f_LastOpenBandChannel GUARDED_BY(f_Crit);
  std::u16string f_LastOpenDescription GUARDED_BY(f_Crit);
  std::u16string f_LastOpenCallsignOpName GUARDED_BY(f_Crit);
  std::u16string f_LastOpenCityCityPart GUARDED_BY(f_Crit);
  std::u16string f_LastOpenCountry GUARDED_BY(f_Crit);

  const std::u16string f_ExeDir;
  const TKyvWriterSubdirMode f_SubDirMode;
  const TKyvWriterFileNameFormat f_FileNameFormat;
  const TKyvRecorderDirection f_Direction;
  std::atomic<bool> f_Enabled;
  std::atomic<bool> f_ThreadIsRunning{false};
  std::atomic<TKyvSoundWriterStatus> f_Status{ksws_Idle};

  TWaiter2Socket f_Wake;
  TKyvSoundWriterQueue f_Queue;

  // The current recording (recorder thread only).
  TKyvSoundWriterCommandOpen f_Current;  // its speaker and client ID
  bool f_Server = false;
  std::u16string f_SuffixU;
  std::u16string f_RealFileNameU;
  TBlockFile f_Bin;
  std::unique_ptr<uint8_t[]> f_Buf;
  int32_t f_BufUsed = 0;
  int64_t f_FileBytesCount = 0;
  int64_t f_SamplesCount = 0;
  int64_t f_MaxRecordSamples = 0;

  TKyvWriterClock f_Clock;
  TKyvEventError f_OnError;
  TKyvEventRecorded f_OnRecorded;
  TKyvEventText f_OnExec;
};
