// RIFF/WAVE sound files: the streams the readers run on, the readers that
// turn a file into 16-bit mono samples (PCM with channel mixing and rate
// conversion, GSM 06.10 in the WAV49 packing), the format check that picks a
// reader, and the 44-byte header of the recordings.
#pragma once

#include <samplerate.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "audio/tzq_gsmprocessor.h"
#include "audio/tzq_libsamplerate.h"
#include "foundation/tzq_buffer_tus.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"

// ---- Streams ------------------------------------------------------------

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  TStream() = default;
  virtual ~TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  // Bytes read; fewer than asked only at the end of the stream.
  virtual int32_t Read(void* aBuffer, int32_t aCount) = 0;
  virtual int32_t Write(const void* aBuffer, int32_t aCount) = 0;
  // The new position from the start.
  virtual int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) = 0;

  int64_t Position() { return Seek(0, soCurrent); }
  void SetPosition(int64_t aPosition) { Seek(aPosition, soBeginning); }
};

// A fixed block of memory served as a read-only stream; the memory is not
// owned and must outlive the stream.
class TMappedMemoryStream : public TStream {
 public:
  TMappedMemoryStream(const void* aPtr, int64_t aSize);

  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void*, int32_t) override { return 0; }
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;
  int64_t Size() const { return f_Size; }

 private:
  const uint8_t* f_Ptr;
  int64_t f_Size;
  int64_t f_Position = 0;
};

// A file as a stream. Failures raise the file layer's EFileException.
class TKyvFileStream : public TStream {
 public:
  // Open modes: the access in the low two bits (fmOpenRead, fmOpenWrite,
  // fmOpenReadWrite of the file layer) and sharing bits, which mean nothing
  // on POSIX. A mode whose high byte is 0xFF creates (or empties) the file.
  static constexpr uint16_t fmCreate = 0xFF00;
  static constexpr uint16_t fmShareExclusive = 0x0010;
  static constexpr uint16_t fmShareDenyWrite = 0x0020;
  static constexpr uint16_t fmShareDenyNone = 0x0040;

  TKyvFileStream() = default;
  TKyvFileStream(const std::u16string& aFileName, uint16_t aMode, uint32_t aRights = DefaultCreateMode);
  ~TKyvFileStream() override;

  const std::u16string& FileName() const { return f_FileName; }
  void SetFileName(const std::u16string& aName) { f_FileName = aName; }
  uint16_t Mode() const { return f_Mode; }
  void SetMode(uint16_t aMode) { f_Mode = aMode; }
  uint32_t Rights() const { return f_Rights; }
  void SetRights(uint32_t aRights) { f_Rights = aRights; }
  bool IsOpen() const { return f_File.Fd >= 0; }

  // Closes a file still open first.
  void Open();
  void Close() noexcept;
  int32_t Read(void* aBuffer, int32_t aCount) override;
  int32_t Write(const void* aBuffer, int32_t aCount) override;
  int64_t Seek(int64_t aOffset, TSeekOrigin aOrigin) override;

 private:
  std::u16string f_FileName;
  uint16_t f_Mode = 0;
  uint32_t f_Rights = DefaultCreateMode;
  TBlockFile f_File;
};

// ---- Header records -------------------------------------------------------

#pragma pack(push, 1)
struct TWaveHeaderBasis {
  char ChunkID[4];
  uint32_t Size;
};
struct TWaveHeaderDescriptorPart {
  char DescSign2[4];
};
struct TWaveHeaderFormatPart {
  uint16_t AudioFormat;
  uint16_t NumChannels;
  uint32_t SampleRate;
  uint32_t ByteRate;
  uint16_t BlockAlign;
  uint16_t BitsPerSample;
};
struct TWaveHeaderFactPart {
  uint32_t F1;
};

// The header the recorder writes: PCM, 16-bit, mono, 8000 Hz.
struct TWaveFileFlatHeader {
  char RiffSign[4];
  uint32_t RiffSize;
  char WaveSign[4];
  char FmtSign[4];
  uint32_t FmtSize;
  TWaveHeaderFormatPart Fmt;
  char DataSign[4];
  uint32_t DataSize;
};
#pragma pack(pop)
static_assert(sizeof(TWaveHeaderFormatPart) == 16, "fmt contents are 16 bytes");
static_assert(sizeof(TWaveFileFlatHeader) == 44, "the recording header is 44 bytes");

// The header of a recording that holds aDataBytes bytes of samples (0 while
// the file is being written). Multi-byte fields are little-endian.
TWaveFileFlatHeader MakeWaveFileFlatHeader(uint32_t aDataBytes);

// Where a chunk lies in the reader's header buffer: the chunk head at Basis,
// the contents that were read at Contents (-1 each when absent).
struct TWaveHeaderChunk {
  int32_t Basis = -1;
  int32_t Contents = -1;
  uint32_t Size = 0;
};
using TWaveHeaderDescriptor = TWaveHeaderChunk;
using TWaveHeaderFormat = TWaveHeaderChunk;
using TWaveHeaderFact = TWaveHeaderChunk;
using TWaveHeaderData = TWaveHeaderChunk;

// ---- Exceptions ------------------------------------------------------------

class EWaveFileError : public Exception {
 public:
  using Exception::Exception;
};
class EWaveFileErrorNotRiff : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveFileErrorNotWave : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveFileErrorWaveCorrupted : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveFileErrorHeaderIsTooLong : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveGsmFileError : public EWaveFileError {
 public:
  using EWaveFileError::EWaveFileError;
};
class EWaveGsmFileErrorCorrupted : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorNotGSM : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorInvalidChannelsNumber : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorInvalidSampleRate : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};
class EWaveGsmFileErrorNoFactChunk : public EWaveGsmFileError {
 public:
  using EWaveGsmFileError::EWaveGsmFileError;
};

// ---- Readers ---------------------------------------------------------------

constexpr uint16_t WAVE_FORMAT_PCM = 1;
constexpr uint16_t WAVE_FORMAT_GSM610 = 49;
constexpr uint16_t WAVE_FORMAT_EXTENSIBLE = 0xFFFE;

// A reader delivers 16-bit mono samples in blocks whose size the reader
// defines. It belongs to one thread, except TerminateRead, which any thread
// may call to end a long read early.
class TSoundReader {
 public:
  TSoundReader() = default;
  virtual ~TSoundReader() = default;
  TSoundReader(const TSoundReader&) = delete;
  TSoundReader& operator=(const TSoundReader&) = delete;

  virtual int32_t Channels() const = 0;
  virtual int32_t BytesPerChannelSample() const = 0;
  virtual int32_t BytesPerBlock() const = 0;
  virtual int32_t SampleRate() const = 0;
  virtual int32_t SamplesPerBlock() const = 0;
  virtual int32_t AudioFormat() const = 0;
  virtual int32_t Align() const = 0;
  virtual void CheckFormat() = 0;
  // The stream is not owned and must outlive the open file.
  virtual void Open(TStream* aStream);
  virtual void Close() = 0;
  // Blocks written to aBuffer; fewer than asked only at the end of the data
  // or after TerminateRead.
  virtual int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) = 0;

  void TerminateRead() { f_ReadTerminated.store(true); }
  bool ReadTerminated() const { return f_ReadTerminated.load(); }

 protected:
  TStream* e_Stream = nullptr;
  std::atomic<bool> f_ReadTerminated{false};
};

// The RIFF parser. The header (every chunk head and the fmt and fact
// contents) must fit 128 bytes; the contents of other chunks before the data
// are skipped. The data runs to the end of the stream: its size is not used.
class TWaveFile : public TSoundReader {
 public:
  static constexpr int32_t kHeaderBufferSize = 128;

  TWaveFile() = default;

  int32_t Channels() const override;
  int32_t BytesPerChannelSample() const override;
  int32_t BytesPerBlock() const override;
  int32_t SampleRate() const override;
  int32_t SamplesPerBlock() const override;
  int32_t AudioFormat() const override;
  int32_t Align() const override;
  void CheckFormat() override {}
  void Open(TStream* aStream) override;
  void Close() override { f_Opened = false; }
  int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) override;

  bool Opened() const { return f_Opened; }
  // The fact chunk's contents, or nullptr when the file has none.
  const uint8_t* Fact() const;
  uint32_t FactSize() const { return f_HFact.Size; }
  uint32_t FmtSize() const { return f_HFmt.Size; }
  uint16_t BlockAlign() const { return FmtWord(12); }
  uint16_t BitsPerSample() const { return FmtWord(14); }

 protected:
  virtual const char16_t* ClassName() const { return u"TWaveFile"; }
  // A little-endian word of the fmt contents; 0 past the chunk's size.
  uint16_t FmtWord(uint32_t aOffset) const;
  uint32_t FmtDWord(uint32_t aOffset) const;
  void CheckOpened() const;

  uint8_t f_Buf[kHeaderBufferSize] = {};
  int32_t f_Len = 0;
  TWaveHeaderDescriptor f_HDesc;
  TWaveHeaderFormat f_HFmt;
  TWaveHeaderFact f_HFact;
  TWaveHeaderData f_HData;
  bool f_Opened = false;

 private:
  // Reads aCount bytes into the header buffer at f_Len.
  void ReadHeaderBytes(int32_t aCount);
  void SkipBytes(uint32_t aCount);
  [[noreturn]] void NoImplementation(const char16_t* aOperation) const;
  void CheckBlockAlign() const;
};

// PCM reader: every frame becomes one 16-bit mono sample (channels averaged),
// converted to f_SampleRateToConvert when the file has another rate. Here a
// block is one output sample.
class TWaveFilePcm : public TWaveFile {
 public:
  // 0 delivers the file's own rate.
  explicit TWaveFilePcm(int32_t aSampleRateToConvert);
  ~TWaveFilePcm() override;

  int32_t BytesPerBlock() const override { return Align(); }
  int32_t SamplesPerBlock() const override { return 1; }
  void CheckFormat() override;
  void Open(TStream* aStream) override;
  void Close() override;
  int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) override;

  int32_t SampleRateToConvert() const { return f_SampleRateToConvert; }
  bool Converting() const { return f_SRC_State != nullptr; }

  static constexpr int32_t kReadBufferSize = 65536;
  static constexpr int32_t kConvertSamples = 4096;
  static constexpr int32_t kConvertMinByteSize = 16384;

 protected:
  const char16_t* ClassName() const override { return u"TWaveFilePcm"; }

 private:
  void Refill();
  bool ExtensibleIsIntegerPcm() const;
  // Frames of f_PcmBuffer to mono samples; the count made (0 for a sample
  // width the reader cannot read).
  int32_t FramesToMono(int32_t aFrames, int16_t* aTarget) const;
  void FreeConverter() noexcept;

  double f_SRC_K = 1.0;
  std::unique_ptr<uint8_t[]> f_PcmBuffer;
  TSrcState f_SRC_State;
  std::unique_ptr<int16_t[]> f_ConvertCH;   // mono samples before conversion
  std::unique_ptr<float[]> f_ConvertIn;     // the same as floats
  std::unique_ptr<float[]> f_ConvertSR;     // converted samples
  TTzqBufferThreadUnSafe f_Ring;
  int32_t f_Align = 0;
  int32_t f_BytesPerSample = 0;
  int32_t f_Channels = 0;
  int32_t f_MaxReadByteSize = 0;
  bool f_Eof = false;
  int32_t f_SampleRateToConvert;
  SRC_DATA f_SRC_Data{};
  int32_t f_ConvertMinByteSize = kConvertMinByteSize;
  int32_t f_SRC_Offset = 0;
  int32_t f_SRC_Count = 0;
};

// Fired with each 65-byte block that decoded.
using TGSMReaderOnGSM49Block = std::function<void(const void* aAddress)>;

// GSM 06.10 reader (format 49, mono, 8000 Hz). A block is one GSM block of
// 320 samples, delivered as 640 bytes.
class TWaveFileGsm : public TWaveFile {
 public:
  TWaveFileGsm();
  ~TWaveFileGsm() override;

  int32_t BytesPerChannelSample() const override { return 2; }
  int32_t BytesPerBlock() const override { return 640; }
  int32_t SamplesPerBlock() const override;
  int32_t Align() const override { return 640; }
  void CheckFormat() override;
  void Open(TStream* aStream) override;
  void Close() override;
  int32_t ReadBlocks(void* aBuffer, int32_t aBlocks) override;
  // Raw 65-byte blocks copied to aBuffer without decoding.
  int32_t ReadBlocksGSMRaw(void* aBuffer, int32_t aBlocks);

  const TGSMReaderOnGSM49Block& OnGSM49Block() const { return f_OnGSM49Block; }
  void SetOnGSM49Block(TGSMReaderOnGSM49Block aHandler) { f_OnGSM49Block = std::move(aHandler); }

  static constexpr int32_t kGsmBufferBlocks = 252;
  static constexpr int32_t kGsmBufferSize = kGsmBufferBlocks * 65;  // 16380

 protected:
  const char16_t* ClassName() const override { return u"TWaveFileGsm"; }

 private:
  void Refill();
  int32_t ReadLoop(uint8_t* aBuffer, int32_t aBlocks, bool aDecode);

  std::unique_ptr<uint8_t[]> f_GsmBuffer;
  bool f_EOF = false;
  TTzqBufferThreadUnSafe f_FileRing;
  std::unique_ptr<TGSM49Processor> f_GsmProc;
  TGSMReaderOnGSM49Block f_OnGSM49Block;
};

// ---- Format check ------------------------------------------------------

// The file's AudioFormat (1 or 0xFFFE: PCM reader; 49: GSM reader; another
// value: no reader), 0 for a stream that is not a usable WAVE file, or a
// refusal: -1 rate not 8000 (no conversion), -2 no channels, -4 rate below
// 8000, -5 rate above 48000, -6 a ratio the converter refuses. The stream's
// position is restored; errors of the stream itself pass on.
int32_t ExternalSoundCheck(TStream& aStream, bool aAllowConvert, int32_t& aSampleRate);

// The file could not be found; set by callers of ExternalSoundCheck.
constexpr int32_t ExternalSoundNotFound = -3;

// "external file "<name>"" and the ending for an ExternalSoundCheck result.
std::u16string ExternalSoundResultText(int32_t aResult, const std::u16string& aFileName,
                                       int32_t aSampleRate);
