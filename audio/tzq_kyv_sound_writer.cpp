/*
 * Records audio to WAVE files on a writer thread. OpenWrite, DataWrite, CloseWrite and SetEnabled
 * queue heap command records in f_Queue and wake the thread. Execute pulls them one at a time, and
 * HandleCommand dispatches each one: open finishes any current file and starts a new one, data is
 * buffered, flushed and rolled over into a new file at the length limit, and close finishes the
 * file. Files are named from the clock and the direction, in dated folders. Their header sizes are
 * refreshed at each flush. A finished file fires OnRecorded and runs the optional script. Settings
 * are kept under f_Crit; the file state is used only along Execute's path and the destructor.
 */
#include "audio/tzq_kyv_sound_writer.h"

#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstring>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_script_exec.h"
#include "foundation/tzq_types.h"

namespace {

// Size of the flat header; sample data starts right after it.
constexpr int64_t kHeaderBytes = static_cast<int64_t>(sizeof(TWaveFileFlatHeader));

// Decimal text of a number, used for name counters and the script's duration.
std::u16string Dec(int64_t aValue) { return AsciiToText(std::to_string(aValue).c_str()); }

std::u16string Digits(int aValue, int aWidth) { return IntToDigitsStr(aValue, aWidth); }

}  // namespace

// ---- Queue ------------------------------------------------------------------

void TKyvSoundWriterQueue::TCmdDeleter::operator()(TKyvSoundWriterCommand* aCmd) const noexcept {
  // Runs as the unique_ptr deleter, so it must not throw.
  try {
    DisposeCmd(aCmd);
  } catch (...) {
  }
}

TKyvSoundWriterQueue::~TKyvSoundWriterQueue() { Clear(); }

void TKyvSoundWriterQueue::QCmdOpen(bool aServer, const std::u16string& aBandChannel,
                                    const std::u16string& aCountry, const std::u16string& aCityCityPart,
                                    const std::u16string& aCallsignOpname,
                                    const std::u16string& aDescription, const std::string& aClientID) {
  // Ownership of the record passes to the queue at PushData; a record that is pulled later is
  // freed through TCmdPtr's deleter.
  auto* c = new TKyvSoundWriterCommandOpen;
  c->Common = kswcc_Open;
  c->Server = aServer;
  c->BandChannel = aBandChannel;
  c->Description = aDescription;
  c->CallsignOpname = aCallsignOpname;
  c->CityCityPart = aCityCityPart;
  c->Country = aCountry;
  c->ClientID = aClientID;
  PushData(c);
}

void TKyvSoundWriterQueue::QCmdData(const void* aData, int32_t aLen) {
  auto* c = new TKyvSoundWriterCommandData;
  c->Common = kswcc_Data;
  // The record has room for five blocks; a caller that gives more loses the
  // rest rather than overrunning the record.
  c->Len = aLen <= 0 || aData == nullptr ? 0 : aLen > KyvSoundWriterMaxData ? KyvSoundWriterMaxData : aLen;
  if (c->Len > 0) std::memcpy(c->Data, aData, static_cast<size_t>(c->Len));
  PushData(c);
}

void TKyvSoundWriterQueue::QCmdClose() {
  auto* c = new TKyvSoundWriterCommand;
  c->Common = kswcc_Close;
  PushData(c);
}

TKyvSoundWriterQueue::TCmdPtr TKyvSoundWriterQueue::PullCmd() {
  void* p = nullptr;
  // An empty queue yields an empty pointer, which Execute takes as "nothing to do".
  if (!PullData(p)) return TCmdPtr();
  return TCmdPtr(static_cast<TKyvSoundWriterCommand*>(p));
}

void TKyvSoundWriterQueue::DisposeCmd(TKyvSoundWriterCommand* aCmd) {
  if (aCmd == nullptr) return;
  // Each record is deleted as the type named by Common, because the records are different derived
  // types. An unknown tag throws, and that record is not freed.
  switch (aCmd->Common) {
    case kswcc_Open:
      delete static_cast<TKyvSoundWriterCommandOpen*>(aCmd);
      return;
    case kswcc_Data:
      delete static_cast<TKyvSoundWriterCommandData*>(aCmd);
      return;
    case kswcc_Close:
      delete aCmd;
      return;
  }
  throw EKyvSoundWriterError(u"TKyvSoundWriterQueue.DeleteData: Unknown command");
}

// The queue's release callback, so failures are swallowed.
void TKyvSoundWriterQueue::FreeElement(void* aElement) {
  try {
    DisposeCmd(static_cast<TKyvSoundWriterCommand*>(aElement));
  } catch (...) {
  }
}

// ---- Clock ------------------------------------------------------------------

TKyvWriterTime KyvWriterLocalNow() {
  struct timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  const time_t secs = ts.tv_sec;
  struct tm local{};
  ::localtime_r(&secs, &local);
  TKyvWriterTime t;
  t.Year = local.tm_year + 1900;
  t.Month = local.tm_mon + 1;
  t.Day = local.tm_mday;
  t.Hour = local.tm_hour;
  t.Minute = local.tm_min;
  // A leap second of 60 is clamped to 59.
  t.Second = local.tm_sec > 59 ? 59 : local.tm_sec;
  // Milliseconds from the nanoseconds of the same reading, so from 0 to 999.
  t.MSec = static_cast<int>(ts.tv_nsec / 1000000);
  return t;
}

// ---- Recorder -----------------------------------------------------------------

TKyvSoundWriter::TKyvSoundWriter(const TKyvWriterCfgParams* aWriterCfgParams,
                                 const TKyvSystemParameters* aSystemParams)
    : f_ExeDir(aSystemParams != nullptr && !aSystemParams->ExeDir.empty() ? aSystemParams->ExeDir
                                                                           : GetExeDir()),
      f_SubDirMode(aWriterCfgParams != nullptr ? aWriterCfgParams->wrc_SubdirMode : kwsm_NONE),
      f_FileNameFormat(aWriterCfgParams != nullptr ? aWriterCfgParams->wrc_FileNameFormat : kwff_LONG),
      f_Direction(aWriterCfgParams != nullptr ? aWriterCfgParams->wrc_Direction : krd_BOTH),
      f_Enabled(aWriterCfgParams != nullptr && aWriterCfgParams->wrc_Enabled),
      f_Wake(1),
      f_Buf(new uint8_t[kBufSize]),
      f_Clock(&KyvWriterLocalNow) {
  // With no writer settings, the recorder starts disabled, with no subfolders, long names and both
  // directions.
  TTzqLockGuard l(f_Crit);
  if (aWriterCfgParams != nullptr) {
    f_WriteDir = aWriterCfgParams->wrc_Directory;
    f_Script = aWriterCfgParams->wrc_Script;
    f_MaxRecordTime = ClampMaxRecordTime(aWriterCfgParams->wrc_MaxRecordTime);
  } else {
    f_MaxRecordTime = ClampMaxRecordTime(0);
  }
  f_TempDir = GetTempDirectory();
  f_Bin.CreateExclusive = true;
}

TKyvSoundWriter::~TKyvSoundWriter() {
  try {
    ForceAbortThread();
    // Execute handles every queued command and finishes the open file before the join returns.
    WaitFor();
  } catch (...) {
  }
}

void TKyvSoundWriter::OpenWrite(bool aServer, const std::u16string& aBandChannel,
                                const std::u16string& aCountry, const std::u16string& aCityCityPart,
                                const std::u16string& aCallsignOpname,
                                const std::u16string& aDescription) {
  TTzqLockGuard l(f_Crit);
  // The details are kept even when recording is off or the direction is not admitted, so that
  // SetEnabled(true) can reopen with them. A status of 2 means server, 1 radio and 0 never opened.
  f_LastOpenBandChannel = aBandChannel;
  f_LastOpenDescription = aDescription;
  f_LastOpenCallsignOpName = aCallsignOpname;
  f_LastOpenCityCityPart = aCityCityPart;
  f_LastOpenCountry = aCountry;
  f_LastOpenStatus = aServer ? 2 : 1;
  if (!f_Enabled.load()) return;
  const bool admitted = f_Direction == krd_BOTH || (aServer ? f_Direction == krd_SERVER
                                                             : f_Direction == krd_RADIO);
  if (!admitted) return;
  f_Queue.QCmdOpen(aServer, aBandChannel, aCountry, aCityCityPart, aCallsignOpname, aDescription,
                   f_ClientID);
  f_Wake.SetInterrupt();
}

void TKyvSoundWriter::DataWrite(const void* aData, int32_t aLen) {
  // Data is queued only while recording is enabled; the thread also drops data when no file is
  // open.
  if (!f_Enabled.load()) return;
  f_Queue.QCmdData(aData, aLen);
  f_Wake.SetInterrupt();
}

void TKyvSoundWriter::CloseWrite() {
  // Queued even when recording is disabled; with no file open the thread finishes nothing.
  f_Queue.QCmdClose();
  f_Wake.SetInterrupt();
}

void TKyvSoundWriter::SetClientID(const std::string& aClientID) {
  TTzqLockGuard l(f_Crit);
  f_ClientID = aClientID;
}

std::string TKyvSoundWriter::ClientID() const {
  TTzqLockGuard l(f_Crit);
  return f_ClientID;
}

void TKyvSoundWriter::SetEnabled(bool aEnabled) {
  TTzqLockGuard l(f_Crit);
  if (f_Enabled.load() == aEnabled) return;
  f_Enabled.store(aEnabled);
  // Turning off queues a close. Turning on reopens with the last open's details and the current
  // ClientID, but only after an OpenWrite has been seen.
  if (!aEnabled) {
    f_Queue.QCmdClose();
    f_Wake.SetInterrupt();
    return;
  }
  if (f_LastOpenStatus == 0) return;
  f_Queue.QCmdOpen(f_LastOpenStatus == 2, f_LastOpenBandChannel, f_LastOpenCountry,
                   f_LastOpenCityCityPart, f_LastOpenCallsignOpName, f_LastOpenDescription,
                   f_ClientID);
  f_Wake.SetInterrupt();
}

void TKyvSoundWriter::ForceAbortThread() {
  // Disabling first means no later DataWrite or OpenWrite queues anything; the thread still
  // handles what is already queued before it ends.
  f_Enabled.store(false);
  Terminate();
  f_Wake.SetInterrupt();
}

std::u16string TKyvSoundWriter::Script() const {
  TTzqLockGuard l(f_Crit);
  return f_Script;
}

void TKyvSoundWriter::SetScript(const std::u16string& aScript) {
  TTzqLockGuard l(f_Crit);
  f_Script = aScript;
}

std::u16string TKyvSoundWriter::WriteDir() const {
  TTzqLockGuard l(f_Crit);
  return f_WriteDir;
}

void TKyvSoundWriter::SetWriteDir(const std::u16string& aDir) {
  TTzqLockGuard l(f_Crit);
  f_WriteDir = aDir;
}

int32_t TKyvSoundWriter::MaxRecordTime() const {
  TTzqLockGuard l(f_Crit);
  return f_MaxRecordTime;
}

void TKyvSoundWriter::SetMaxRecordTime(int32_t aSeconds) {
  TTzqLockGuard l(f_Crit);
  f_MaxRecordTime = ClampMaxRecordTime(aSeconds);
}

std::u16string TKyvSoundWriter::TempDir() const {
  TTzqLockGuard l(f_Crit);
  return f_TempDir;
}

void TKyvSoundWriter::SetTempDir(const std::u16string& aDir) {
  TTzqLockGuard l(f_Crit);
  f_TempDir = aDir;
}

void TKyvSoundWriter::Execute() {
  f_ThreadIsRunning.store(true);
  for (;;) {
    // Errors from one command finish the open file with what it holds and are reported; the loop
    // goes on with the next command.
    TKyvSoundWriterQueue::TCmdPtr cmd = f_Queue.PullCmd();
    if (cmd) {
      try {
        HandleCommand(*cmd);
      } catch (const Exception& e) {
        // Whatever failed, the file keeps what it holds.
        FinishFileQuietly();
        ReportError(e.Message());
      } catch (const std::exception& e) {
        FinishFileQuietly();
        ReportError(AsciiToText(e.what()));
      }
      continue;
    }
    // Every queued command is handled before the thread ends, so a stop
    // loses nothing that was handed over.
    if (Terminated()) break;
    try {
      f_Wake.WaitFor(kIdleWait);
    } catch (const Exception& e) {
      ReportError(e.Message());
    }
  }
  // Finishes a file left open when the thread ends.
  FinishFileQuietly();
}

void TKyvSoundWriter::HandleCommand(const TKyvSoundWriterCommand& aCmd) {
  switch (aCmd.Common) {
    case kswcc_Open: {
      const auto& open = static_cast<const TKyvSoundWriterCommandOpen&>(aCmd);
      // A failure to finish the last file must not cost the new recording.
      FinishFileQuietly();
      // StartFile calls FinishFile again, but the status is already idle, so that call does
      // nothing.
      StartFile(open.Server, open);
      return;
    }
    case kswcc_Data:
      HandleData(static_cast<const TKyvSoundWriterCommandData&>(aCmd));
      return;
    case kswcc_Close:
      // An error here reaches Execute, whose FinishFileQuietly then does nothing because the
      // status is already idle.
      FinishFile();
      return;
  }
  throw EKyvSoundWriterError(u"Unknown commdand");
}

void TKyvSoundWriter::HandleData(const TKyvSoundWriterCommandData& aCmd) {
  // Data arrives in chunks of at most kBufSize minus the bytes already used. Each time the buffer
  // reaches kFlushBytes it is written out. A failed write finishes the file with what it holds and
  // then throws, naming the file.
  if (f_Status.load() == ksws_Idle || aCmd.Len <= 0) return;
  const uint8_t* p = aCmd.Data;
  int32_t left = aCmd.Len;
  while (left > 0) {
    const int32_t take = std::min(left, kBufSize - f_BufUsed);
    std::memcpy(f_Buf.get() + f_BufUsed, p, static_cast<size_t>(take));
    f_BufUsed += take;
    p += take;
    left -= take;
    if (f_BufUsed >= kFlushBytes) {
      if (int rc = FlushBuf()) {
        const std::u16string name = f_RealFileNameU;
        FinishFileQuietly();
        RaiseWriteError(rc, name);
      }
    }
  }
  f_FileBytesCount += aCmd.Len;
  // Two bytes make one sample.
  f_SamplesCount += aCmd.Len / 2;
  // Rolls over into a new file: with MaxRecordTime 60, f_MaxRecordSamples is 480000, and the
  // record that crosses it stays in the old file. The details are copied because StartFile assigns
  // its argument to f_Current.
  if (f_SamplesCount >= f_MaxRecordSamples) {
    const TKyvSoundWriterCommandOpen details = f_Current;
    const bool server = f_Server;
    FinishFile();
    StartFile(server, details);
  }
}

std::u16string TKyvSoundWriter::RecordDirectory(const TKyvWriterTime& aTime) const {
  // An empty folder setting means "recorder", made full relative to the executable's folder and
  // ending in a delimiter. The mode then adds year, month and day folders, for example base +
  // YYYYMM + delimiter + DD + delimiter for kwsm_YYYYMM_DD.
  std::u16string base = WriteDir();
  if (base.empty()) base = u"recorder";
  base = IncludePathDelim(MakeFullPath(ExcludePathDelim(base), f_ExeDir));
  const std::u16string y = Digits(aTime.Year, 4), m = Digits(aTime.Month, 2), d = Digits(aTime.Day, 2);
  switch (f_SubDirMode) {
    case kwsm_NONE:
      return base;
    case kwsm_YYYY_MM_DD:
      return base + y + PathDelim + m + PathDelim + d + PathDelim;
    case kwsm_YYYYMM_DD:
      return base + y + m + PathDelim + d + PathDelim;
    case kwsm_YYYYMMDD:
      return base + y + m + d + PathDelim;
    case kwsm_YYYY_MMDD:
      return base + y + PathDelim + m + d + PathDelim;
  }
  throw EKyvSoundWriterError(u"Unknown subdir mode");
}

std::u16string TKyvSoundWriter::FileStamp(const TKyvWriterTime& aTime) const {
  // Fourteen digits, from year to second, plus three millisecond digits in the long format;
  // StartFile appends the S or R suffix.
  std::u16string s = Digits(aTime.Year, 4) + Digits(aTime.Month, 2) + Digits(aTime.Day, 2) +
                     Digits(aTime.Hour, 2) + Digits(aTime.Minute, 2) + Digits(aTime.Second, 2);
  if (f_FileNameFormat == kwff_LONG) s += Digits(aTime.MSec, 3);
  return s;
}

int TKyvSoundWriter::CreateRecordFileCode(TBlockFile& aFile, const std::u16string& aDir,
                                          const std::u16string& aBase, std::u16string& aName) {
  // Two recordings can start within the same second (short names) or the
  // same millisecond: the later one takes a counted name instead of
  // replacing the earlier one.
  aFile.CreateExclusive = true;
  aFile.CreateMode = SharedCreateMode;
  int rc = 0;
  // Tries base.wav, then base_1.wav and so on up to kMaxNameCounter. aName keeps the last name
  // tried, and the last code is returned.
  for (int n = 0; n <= kMaxNameCounter; ++n) {
    aName = aDir + aBase + (n == 0 ? std::u16string() : u"_" + Dec(n)) + u".wav";
    // Reached step by step through folder descriptors: a folder on the way
    // that another user could have replaced by a link is not followed.
    CloseFileCode(aFile);
    aFile.Name = aName;
    rc = OpenOwnFileCode(aName, fmOpenReadWrite | ofCreate | ofExclusive, aFile.CreateMode, aFile.Fd);
    // Any error other than a taken name stops the loop at once.
    if (!IsNameTakenCode(rc)) break;
  }
  return rc;
}

void TKyvSoundWriter::StartFile(bool aServer, const TKyvSoundWriterCommandOpen& aDetails) {
  FinishFile();
  f_Current = aDetails;
  f_Server = aServer;
  f_SuffixU = aServer ? u"S" : u"R";
  const TKyvWriterTime now = f_Clock();
  const std::u16string dir = RecordDirectory(now);
  ForceDirectoriesChecked(dir);
  f_FileBytesCount = 0;
  f_SamplesCount = 0;
  f_BufUsed = 0;
  // On failure the status is still idle, so later data is dropped until the next open.
  if (int rc = CreateRecordFileCode(f_Bin, dir, FileStamp(now) + f_SuffixU, f_RealFileNameU))
    RaiseCreateError(rc, f_RealFileNameU);
  // A header with no data; the sizes are filled in at each flush and when the file is finished.
  const TWaveFileFlatHeader header = MakeWaveFileFlatHeader(0);
  if (int rc = BlockWriteCode(f_Bin, &header, sizeof header)) {
    // Not even a header: no recording, and no file that is not one.
    CloseFileCode(f_Bin);
    DeleteFileCode(f_RealFileNameU);
    RaiseWriteError(rc, f_RealFileNameU);
  }
  // Read once per file, so a changed MaxRecordTime applies from the next file. At 8000 samples a
  // second, 60 s gives 480000 samples.
  f_MaxRecordSamples = static_cast<int64_t>(MaxRecordTime()) * 8000;
  // Set last, so a failure anywhere above leaves the recorder idle.
  f_Status.store(aServer ? ksws_Server : ksws_Radio);
}

int TKyvSoundWriter::FlushBuf() {
  if (f_BufUsed == 0) return 0;
  const int rc = BlockWriteCode(f_Bin, f_Buf.get(), static_cast<size_t>(f_BufUsed));
  // The buffer is emptied even when the write fails, so those bytes are lost; the caller reports
  // the code.
  f_BufUsed = 0;
  if (rc != 0) return rc;
  return UpdateHeaderSizes();
}

// The sizes in the header follow the data as it reaches the file, so that a
// recording cut by a crash or a power loss is still a WAVE file that holds
// what was written, not one that reads as empty. Writing resumes at the end.
int TKyvSoundWriter::UpdateHeaderSizes() {
  int64_t size = 0;
  if (int rc = FileSizeCode(f_Bin, size)) return rc;
  int64_t data = size - kHeaderBytes;
  if (data < 0) data = 0;
  // An odd trailing byte is left out: a file holding header plus 1001 bytes is described as
  // holding 1000. The cap keeps the RIFF size, which is data plus 36, within 32 bits.
  data -= data % 2;
  const int64_t maxData = static_cast<int64_t>(UINT32_MAX) - 36;
  const TWaveFileFlatHeader header = MakeWaveFileFlatHeader(static_cast<uint32_t>(std::min(data, maxData)));
  if (int rc = SeekFileCode(f_Bin, 0)) return rc;
  if (int rc = BlockWriteCode(f_Bin, &header, sizeof header)) return rc;
  // Seeking back to the old end makes the next write append.
  return SeekFileCode(f_Bin, size);
}

int TKyvSoundWriter::WriteHeader(int64_t& aDataBytes) {
  // The sizes come from what the file holds, not from what was meant to go
  // in: after a failed write (a full disk) the file still describes itself.
  int64_t size = 0;
  if (int rc = FileSizeCode(f_Bin, size)) return rc;
  int64_t data = size - kHeaderBytes;
  if (data < 0) data = 0;
  if (data % 2 != 0) {
    --data;
    // The odd byte is cut off the file itself, so that the finished file holds only whole samples.
    if (int rc = TruncateFileCode(f_Bin, kHeaderBytes + data)) return rc;
  }
  uint64_t links = 1;
  if (int rc = FileLinkCountCode(f_Bin, links)) return rc;
  const int64_t maxData = static_cast<int64_t>(UINT32_MAX) - 36;
  TWaveFileFlatHeader header = MakeWaveFileFlatHeader(static_cast<uint32_t>(std::min(data, maxData)));
  header.RiffSize = header.DataSize + 36;  // also for a finished file without samples
  if (int rc = SeekFileCode(f_Bin, 0)) return rc;
  if (int rc = BlockWriteCode(f_Bin, &header, sizeof header)) return rc;
  aDataBytes = data;
  // The file was unlinked while it was written (its folder removed): the
  // data lives only in the open file, so it is written out anew.
  if (links == 0) return RescueUnlinked(data);
  return 0;
}

int TKyvSoundWriter::RescueUnlinked(int64_t aDataBytes) {
  // Recreates the folder and writes a copy under the same base name, counted if that name is
  // taken. Header and data are copied from the open file, which FinishFile closes afterwards. Any
  // failure deletes the copy. On success the copy's name is what OnRecorded and the script
  // receive.
  const std::u16string dir = IncludePathDelim(ExtractFileDir(f_RealFileNameU));
  std::u16string base = ExtractFileName(f_RealFileNameU);
  if (base.size() > 4) base.resize(base.size() - 4);  // ".wav"
  if (int rc = ForceDirectoriesCode(dir)) return rc;
  TBlockFile copy;
  std::u16string name;
  int rc = CreateRecordFileCode(copy, dir, base, name);
  if (rc != 0) return rc;
  rc = SeekFileCode(f_Bin, 0);
  if (rc == 0)
    rc = CopyFileDataCode(f_Bin, copy, f_Buf.get(), kBufSize, static_cast<uint64_t>(kHeaderBytes + aDataBytes));
  const int closeRc = CloseFileCode(copy);
  if (rc == 0) rc = closeRc;
  if (rc != 0) {
    DeleteFileCode(name);
    return rc;
  }
  f_RealFileNameU = name;
  return 0;
}

void TKyvSoundWriter::FinishFile() {
  if (f_Status.load() == ksws_Idle) return;
  // Set first, so that after any throw below a second FinishFile, for example the quiet one in
  // Execute, does nothing.
  f_Status.store(ksws_Idle);
  const int flushRc = FlushBuf();
  int64_t dataBytes = 0;
  int headerRc = WriteHeader(dataBytes);
  const int closeRc = CloseFileCode(f_Bin);
  if (headerRc == 0) headerRc = closeRc;
  const std::u16string name = f_RealFileNameU;
  // A header or close failure throws before OnRecorded and the script run. A flush failure is
  // raised only after them, because the file still describes what it holds.
  if (headerRc != 0) RaiseWriteError(headerRc, name);
  if (f_OnRecorded) f_OnRecorded(name);
  RunScript(name, dataBytes);
  // The file is complete with what reached the disk; the lost rest is
  // reported.
  if (flushRc != 0) RaiseWriteError(flushRc, name);
}

// Failures are reported through OnError instead of thrown, and even a failing report is swallowed.
void TKyvSoundWriter::FinishFileQuietly() noexcept {
  try {
    FinishFile();
  } catch (const Exception& e) {
    try {
      ReportError(e.Message());
    } catch (...) {
    }
  } catch (...) {
  }
}

void TKyvSoundWriter::RunScript(const std::u16string& aFileName, int64_t aDataBytes) {
  const std::u16string script = Script();
  if (script.empty()) return;
  const std::u16string full = MakeFullPath(script, f_ExeDir);
  // Duration in milliseconds at 8000 samples a second: 16000 bytes make 8000 samples, which gives
  // 1000.
  const std::u16string ms = Dec(aDataBytes / 2 / 8);
  const std::vector<std::u16string> args{aFileName,
                                         f_SuffixU,
                                         f_Current.BandChannel,
                                         f_Current.Description,
                                         f_Current.CallsignOpname,
                                         f_Current.CityCityPart,
                                         f_Current.Country,
                                         AnsiToWideExtend(f_Current.ClientID),
                                         ms};
  std::u16string line = QuoteExecArg(full);
  // The line is built for messages only: every argument but the last is quoted, and the duration
  // is added bare. ExecScript itself receives the argument vector.
  for (size_t i = 0; i + 1 < args.size(); ++i) line += u" " + QuoteExecArg(args[i]);
  line += u" " + ms;
  if (ExecScript(full, args) != 0) {
    const int code = errno;  // why the script could not be started
    ReportError(u"EXEC: " + FormatExecuteErrorText(code, line));
  } else if (f_OnExec) {
    f_OnExec(line);
  }
}

void TKyvSoundWriter::ReportError(const std::u16string& aText) const {
  // With no handler bound the message is dropped.
  if (f_OnError) f_OnError(aText);
}
