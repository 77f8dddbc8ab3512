/*
 * Implements the streams, the RIFF/WAVE parser and the PCM and GSM readers declared in the header.
 * TWaveFile::Open reads every chunk head, plus the fmt and fact contents, into a 128-byte buffer
 * and stops at the data chunk, leaving the stream at the first sample; the virtual CheckFormat
 * then lets each reader refuse formats it cannot read. After that, ReadBlocks pulls stream bytes
 * into a ring through Refill and takes only whole frames or 65-byte GSM blocks from it. The PCM
 * reader mixes each frame to one 16-bit sample and may pass the samples through libsamplerate,
 * keeping unread converted output in f_ConvertSR between calls. ExternalSoundCheck parses with a
 * plain TWaveFile to classify a stream.
 */
#include "audio/tzq_wave_file.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/tzq_libsamplerate.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"

namespace {

// Decimal text of a number, used in error messages.
std::u16string Dec(int64_t aValue) { return AsciiToText(std::to_string(aValue).c_str()); }

// Assembles the bytes explicitly, so the result is the same whatever the host's byte order.
uint16_t LeWord(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t LeDWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Saturates to -32767..32767, so -32768 also comes out as -32767.
int16_t Clamp16(int64_t aValue) {
  if (aValue > 32767) return 32767;
  if (aValue < -32767) return -32767;
  return static_cast<int16_t>(aValue);
}

}  // namespace

// ---- TMappedMemoryStream ------------------------------------------------

TMappedMemoryStream::TMappedMemoryStream(const void* aPtr, int64_t aSize)
    : f_Ptr(static_cast<const uint8_t*>(aPtr)), f_Size(aSize < 0 ? 0 : aSize) {}

// Returns 0 for a non-positive count or at or past the end; near the end the count shrinks, e.g.
// size 10, position 8, count 5 copies 2 bytes.
int32_t TMappedMemoryStream::Read(void* aBuffer, int32_t aCount) {
  if (aCount <= 0 || f_Position >= f_Size) return 0;
  const int64_t n = std::min<int64_t>(aCount, f_Size - f_Position);
  std::memcpy(aBuffer, f_Ptr + f_Position, static_cast<size_t>(n));
  f_Position += n;
  return static_cast<int32_t>(n);
}

// A result below 0 is clamped to 0; a position past the end is kept, and Read then returns 0
// there.
int64_t TMappedMemoryStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  int64_t base = 0;
  if (aOrigin == soCurrent) base = f_Position;
  if (aOrigin == soEnd) base = f_Size;
  const int64_t p = base + aOffset;
  f_Position = p < 0 ? 0 : p;
  return f_Position;
}

// ---- TKyvFileStream -------------------------------------------------------

TKyvFileStream::TKyvFileStream(const std::u16string& aFileName, uint16_t aMode, uint32_t aRights)
    : f_FileName(aFileName), f_Mode(aMode), f_Rights(aRights) {}

TKyvFileStream::~TKyvFileStream() { Close(); }

// Closing first means opening twice does not keep the earlier descriptor open.
void TKyvFileStream::Open() {
  Close();
  int rc;
  // A high byte of 0xFF is fmCreate; otherwise the low byte carries the access and sharing bits to
  // the file layer.
  if ((f_Mode & 0xFF00) == 0xFF00) {
    // A create always empties the file.
    f_File.CreateMode = static_cast<mode_t>(f_Rights);
    rc = AssignRewriteFileCode(f_File, f_FileName);
  } else {
    // An existing file: only a regular one, since a FIFO would block and a
    // device never ends.
    rc = AssignResetFileCode(f_File, f_Mode & 0xFF, f_FileName);
  }
  RaiseCreateError(rc, f_FileName);
}

void TKyvFileStream::Close() noexcept {
  if (f_File.Fd >= 0) CloseFileCode(f_File);
}

// A non-positive count reads nothing and returns 0; otherwise done holds the bytes actually read,
// which is fewer than asked at the end of the file.
int32_t TKyvFileStream::Read(void* aBuffer, int32_t aCount) {
  if (f_File.Fd < 0) RaiseReadError(FileNotOpenCode(), f_FileName);
  size_t done = 0;
  if (aCount > 0) RaiseReadError(BlockReadCode(f_File, aBuffer, static_cast<size_t>(aCount), done), f_FileName);
  return static_cast<int32_t>(done);
}

// A non-positive count returns 0 without writing; otherwise the full count is reported once the
// write's code has passed through RaiseWriteError.
int32_t TKyvFileStream::Write(const void* aBuffer, int32_t aCount) {
  if (f_File.Fd < 0) RaiseWriteError(FileNotOpenCode(), f_FileName);
  if (aCount <= 0) return 0;
  RaiseWriteError(BlockWriteCode(f_File, aBuffer, static_cast<size_t>(aCount)), f_FileName);
  return aCount;
}

// soEnd is the fallback of the origin mapping, so any value other than soBeginning and soCurrent
// seeks from the end.
int64_t TKyvFileStream::Seek(int64_t aOffset, TSeekOrigin aOrigin) {
  if (f_File.Fd < 0) RaiseSeekError(FileNotOpenCode(), f_FileName);
  int64_t pos = 0;
  RaiseSeekError(SeekFileFromCode(f_File, aOffset,
                                  aOrigin == soBeginning ? fsFromBeginning
                                  : aOrigin == soCurrent ? fsFromCurrent
                                                         : fsFromEnd,
                                  pos),
                 f_FileName);
  return pos;
}

// ---- Recording header -----------------------------------------------------

TWaveFileFlatHeader MakeWaveFileFlatHeader(uint32_t aDataBytes) {
  TWaveFileFlatHeader h;
  std::memcpy(h.RiffSign, "RIFF", 4);
  // 36 is the 44-byte header less the 8 bytes of "RIFF" and this size field; e.g. one second of
  // samples, 16000 bytes, gives 16036.
  h.RiffSize = aDataBytes == 0 ? 0 : aDataBytes + 36;
  std::memcpy(h.WaveSign, "WAVE", 4);
  std::memcpy(h.FmtSign, "fmt ", 4);
  h.FmtSize = 16;
  h.Fmt.AudioFormat = WAVE_FORMAT_PCM;
  h.Fmt.NumChannels = 1;
  h.Fmt.SampleRate = 8000;
  // 8000 samples per second times 2 bytes per sample.
  h.Fmt.ByteRate = 16000;
  h.Fmt.BlockAlign = 2;
  h.Fmt.BitsPerSample = 16;
  std::memcpy(h.DataSign, "data", 4);
  h.DataSize = aDataBytes;
  return h;
}

// ---- TSoundReader / TWaveFile -----------------------------------------

void TSoundReader::Open(TStream* aStream) {
  // The flag is cleared so that a TerminateRead aimed at an earlier file does not cut short reads
  // of this one.
  e_Stream = aStream;
  f_ReadTerminated.store(false);
}

void TWaveFile::CheckOpened() const {
  if (!f_Opened) throw EWaveFileError(u"File is not opened");
}

uint16_t TWaveFile::FmtWord(uint32_t aOffset) const {
  // Fields beyond the chunk's size read as 0: e.g. BitsPerSample at offset 14 needs a fmt chunk of
  // at least 16 bytes, and every field reads 0 when there is no fmt chunk.
  if (f_HFmt.Contents < 0 || aOffset + 2 > f_HFmt.Size) return 0;
  return LeWord(f_Buf + f_HFmt.Contents + aOffset);
}

uint32_t TWaveFile::FmtDWord(uint32_t aOffset) const {
  if (f_HFmt.Contents < 0 || aOffset + 4 > f_HFmt.Size) return 0;
  return LeDWord(f_Buf + f_HFmt.Contents + aOffset);
}

int32_t TWaveFile::Channels() const {
  CheckOpened();
  return FmtWord(2);
}

int32_t TWaveFile::BytesPerChannelSample() const {
  CheckOpened();
  return BitsPerSample() / 8;
}

int32_t TWaveFile::SampleRate() const {
  CheckOpened();
  // A rate above INT32_MAX is capped rather than turned negative by the cast.
  return static_cast<int32_t>(std::min<uint32_t>(FmtDWord(4), INT32_MAX));
}

int32_t TWaveFile::AudioFormat() const {
  CheckOpened();
  return FmtWord(0);
}

int32_t TWaveFile::Align() const { return BlockAlign(); }

// Throws with the dynamic class name and the operation; being [[noreturn]], it lets the stubs
// below skip a return value.
void TWaveFile::NoImplementation(const char16_t* aOperation) const {
  throw EWaveFileError(std::u16string(ClassName()) + u"." + aOperation + u": no implementation");
}

// The plain parser can report a format but cannot deliver blocks; the readers override these.
int32_t TWaveFile::BytesPerBlock() const { NoImplementation(u"_get_BytesPerBlock"); }
int32_t TWaveFile::SamplesPerBlock() const { NoImplementation(u"_get_SamplesPerBlock"); }
int32_t TWaveFile::ReadBlocks(void*, int32_t) { NoImplementation(u"ReadBlocks"); }

const uint8_t* TWaveFile::Fact() const {
  return f_HFact.Contents < 0 ? nullptr : f_Buf + f_HFact.Contents;
}

// The bound is checked before reading, so the buffer cannot overflow; a short read means the
// header was cut off.
void TWaveFile::ReadHeaderBytes(int32_t aCount) {
  if (f_Len + aCount > kHeaderBufferSize)
    throw EWaveFileErrorHeaderIsTooLong(u"WAVE file header is too long");
  if (e_Stream->Read(f_Buf + f_Len, aCount) != aCount)
    throw EWaveFileErrorWaveCorrupted(u"WAVE file is corrupted");
  f_Len += aCount;
}

// The skipped bytes never enter the header buffer, so chunks other than fmt and fact cost nothing
// against the 128-byte limit.
void TWaveFile::SkipBytes(uint32_t aCount) {
  if (aCount > 0) e_Stream->Seek(aCount, soCurrent);
}

// A frame must hold one sample of every channel: an align of 0 would divide
// by zero and a smaller one would read past the frame.
void TWaveFile::CheckBlockAlign() const {
  const uint32_t align = BlockAlign();
  // e.g. 2 channels of 16 bits need 4 bytes, so an align of 2 is refused and an align of 6 is
  // allowed; the extra bytes are stepped over.
  const uint32_t need = static_cast<uint32_t>(FmtWord(2)) * (BitsPerSample() / 8u);
  if (align == 0 || align < need)
    throw EWaveFileErrorWaveCorrupted(u"Block align of wave file is incorrect: " + Dec(align));
}

void TWaveFile::Open(TStream* aStream) {
  // A second Open without Close is refused, so the chunk positions of an open file are never
  // overwritten.
  if (f_Opened) throw EWaveFileError(u"already opened");
  TSoundReader::Open(aStream);
  std::memset(f_Buf, 0, sizeof f_Buf);
  f_Len = 0;
  // Resetting marks every chunk absent (-1), which the checks below rely on.
  f_HDesc = f_HFmt = f_HFact = f_HData = TWaveHeaderChunk();

  ReadHeaderBytes(8);
  if (std::memcmp(f_Buf, "RIFF", 4) != 0) throw EWaveFileErrorNotRiff(u"File is not RIFF");
  f_HDesc.Basis = 0;
  f_HDesc.Size = LeDWord(f_Buf + 4);
  // The form type sits at offset 8, right after the RIFF size.
  ReadHeaderBytes(4);
  if (std::memcmp(f_Buf + 8, "WAVE", 4) != 0) throw EWaveFileErrorNotWave(u"File is not WAVE");
  f_HDesc.Contents = 8;

  for (;;) {
    // Each chunk head is stored at the current end of the buffer, and head keeps where it starts.
    const int32_t head = f_Len;
    ReadHeaderBytes(8);
    const uint32_t size = LeDWord(f_Buf + head + 4);
    const char* id = reinterpret_cast<const char*>(f_Buf + head);
    const bool isFmt = std::memcmp(id, "fmt ", 4) == 0;
    const bool isFact = std::memcmp(id, "fact", 4) == 0;
    // The data chunk's contents are not read, so the stream stays at the first sample.
    if (std::memcmp(id, "data", 4) == 0) {
      f_HData.Basis = head;
      f_HData.Size = size;
      break;
    }
    // A second fmt chunk is refused rather than replacing the first.
    if (isFmt && f_HFmt.Basis >= 0) throw EWaveFileErrorWaveCorrupted(u"WAVE file is corrupted");
    // Sizes with the top bit set are refused because they would turn negative when cast to int32_t
    // for reading.
    if ((size & 0x80000000u) != 0) throw EWaveFileErrorHeaderIsTooLong(u"WAVE file header is too long");
    if (isFmt || isFact) {
      // e.g. after RIFF (12 bytes) and a fmt head (8), f_Len is 20; a 16-byte fmt brings it to 36,
      // while a 120-byte one would need 140 bytes and is refused.
      if (size + static_cast<uint32_t>(f_Len) > kHeaderBufferSize)
        throw EWaveFileErrorHeaderIsTooLong(u"WAVE file header is too long");
      TWaveHeaderChunk& c = isFmt ? f_HFmt : f_HFact;
      c.Basis = head;
      c.Contents = f_Len;
      c.Size = size;
      ReadHeaderBytes(static_cast<int32_t>(size));
    } else {
      SkipBytes(size);
    }
    // A chunk of odd size is followed by one pad byte.
    if ((size & 1) != 0) SkipBytes(1);
  }
  if (f_HFmt.Basis < 0 || f_HData.Basis < 0) throw EWaveFileErrorWaveCorrupted(u"WAVE file is corrupted");
  // f_Opened is set only after both checks pass, so any throw leaves the reader closed.
  CheckFormat();
  CheckBlockAlign();
  f_Opened = true;
}

// ---- TWaveFilePcm ---------------------------------------------------------

TWaveFilePcm::TWaveFilePcm(int32_t aSampleRateToConvert)
    : f_PcmBuffer(new uint8_t[kReadBufferSize]),
      f_ConvertCH(new int16_t[kConvertMinByteSize / 2]),
      f_ConvertIn(new float[kConvertSamples]),
      f_ConvertSR(new float[kConvertSamples]),
      f_Ring(2 * kReadBufferSize),
      f_SampleRateToConvert(aSampleRateToConvert) {}

TWaveFilePcm::~TWaveFilePcm() { FreeConverter(); }

void TWaveFilePcm::FreeConverter() noexcept { f_SRC_State.reset(); }

// The extensible form names its real format in a sub-format GUID; only
// integer PCM is read here (32-bit float samples read as integers are loud
// noise).
bool TWaveFilePcm::ExtensibleIsIntegerPcm() const {
  static constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
  // The sub-format at offset 24 exists only when the chunk is at least 40 bytes and its extension
  // size at offset 16 is at least 22.
  if (f_HFmt.Size < 40 || FmtWord(16) < 22) return false;
  return std::memcmp(f_Buf + f_HFmt.Contents + 24, kPcmSubFormat, sizeof kPcmSubFormat) == 0;
}

void TWaveFilePcm::CheckFormat() {
  // The basic fields need 16 bytes; shorter chunks would read 0 for bits and align.
  if (f_HFmt.Size < 16) throw EWaveFileErrorWaveCorrupted(u"Header of wave file is corrupted");
  const uint16_t fmt = FmtWord(0);
  if (fmt != WAVE_FORMAT_PCM && fmt != WAVE_FORMAT_EXTENSIBLE) throw EWaveFileErrorNotWave(u"Not PCM wave");
  if (fmt == WAVE_FORMAT_EXTENSIBLE && !ExtensibleIsIntegerPcm()) throw EWaveFileErrorNotWave(u"Not PCM wave");
  if (FmtWord(2) == 0) throw EWaveFileErrorWaveCorrupted(u"Wave file has no channels");
}

// Any failure after the base parse closes the reader again and rethrows, so a half-set reader
// never stays open.
void TWaveFilePcm::Open(TStream* aStream) {
  TWaveFile::Open(aStream);
  try {
    f_Align = BlockAlign();
    f_BytesPerSample = BitsPerSample() / 8;
    f_Channels = FmtWord(2);
    // The largest multiple of the frame size that fits the read buffer, e.g. an align of 6 gives
    // 65532, so each read holds whole frames.
    f_MaxReadByteSize = kReadBufferSize / f_Align * f_Align;
    f_Ring.Clean();
    f_Eof = false;
    f_SRC_Offset = 0;
    f_SRC_Count = 0;
    f_ConvertMinByteSize = kConvertMinByteSize;
    FreeConverter();
    const int32_t rate = SampleRate();
    if (f_SampleRateToConvert > 0 && rate != f_SampleRateToConvert) {
      if (rate == 0) throw EWaveFileErrorWaveCorrupted(u"Sample rate of wave file is 0");
      int err = 0;
      // One channel, because channels are mixed to mono before conversion.
      f_SRC_State.reset(src_new(SRC_SINC_FASTEST, 1, &err));
      if (f_SRC_State == nullptr) throw EWaveFileError(SrcErrorText(err));
      // Output samples per input sample, e.g. 8000 from 44100 gives about 0.181.
      f_SRC_K = static_cast<double>(f_SampleRateToConvert) / rate;
      // When upsampling, the input per step shrinks in proportion: 8000 to 16000 with an align of
      // 2 gives 8192 - 4 = 8188 bytes.
      if (rate < f_SampleRateToConvert)
        f_ConvertMinByteSize = static_cast<int32_t>(static_cast<int64_t>(rate) * 16384 / f_SampleRateToConvert -
                                                    2 * f_Align);
    }
    // Rounded down to a multiple of 4 and never above 16384.
    f_ConvertMinByteSize = std::min(f_ConvertMinByteSize / 4 * 4, kConvertMinByteSize);
    // Each conversion step takes at least one whole frame, or reading would
    // never advance.
    if (f_SRC_State != nullptr) {
      int32_t frames = f_ConvertMinByteSize / f_Align;
      // When upsampling, one step may take only lround(4096 / K) - 1 frames so that its output
      // fits the 4096-sample f_ConvertSR; e.g. K = 2 gives 2047. ReadBlocks applies the same
      // bounds.
      if (f_SRC_K > 1) frames = std::min<int32_t>(frames, static_cast<int32_t>(std::lround(4096 / f_SRC_K)) - 1);
      if (frames < 1)
        throw EWaveFileErrorWaveCorrupted(u"Block align of wave file is too large: " + Dec(f_Align));
    }
  } catch (...) {
    Close();
    throw;
  }
}

// Buffered bytes and pending converted samples are dropped, so a reopen starts from empty.
void TWaveFilePcm::Close() {
  TWaveFile::Close();
  f_Ring.Clean();
  FreeConverter();
  f_SRC_Count = 0;
  f_SRC_Offset = 0;
}

void TWaveFilePcm::Refill() {
  // Reading only while a full read fits means PutToBuffer never gets more than the ring's free
  // space; the ring of twice the read size holds up to two reads.
  while (!f_Eof && f_Ring.CanPutToBuffer() >= f_MaxReadByteSize) {
    const int32_t n = e_Stream->Read(f_PcmBuffer.get(), f_MaxReadByteSize);
    if (n <= 0) {
      f_Eof = true;
      break;
    }
    f_Ring.PutToBuffer(f_PcmBuffer.get(), n);
  }
}

// Reads frames from f_PcmBuffer, stepping by the block align and reading only the first sample
// width times channels bytes of each frame.
int32_t TWaveFilePcm::FramesToMono(int32_t aFrames, int16_t* aTarget) const {
  const uint8_t* p = f_PcmBuffer.get();
  const int32_t ch = f_Channels;
  switch (f_BytesPerSample) {
    case 1:
      for (int32_t i = 0; i < aFrames; ++i, p += f_Align) {
        if (ch == 1) {
          // 8-bit samples are unsigned around 128: 128 gives 0, 255 gives 32512, 0 gives -32768.
          aTarget[i] = static_cast<int16_t>(p[0] * 256 - 32768);
        } else {
          int64_t sum = 0;
          for (int32_t c = 0; c < ch; ++c) sum += p[c] * 256 - 32768;
          aTarget[i] = Clamp16(sum / ch);
        }
      }
      return aFrames;
    case 2:
      for (int32_t i = 0; i < aFrames; ++i, p += f_Align) {
        if (ch == 1) {
          aTarget[i] = static_cast<int16_t>(LeWord(p));
        } else {
          int64_t sum = 0;
          for (int32_t c = 0; c < ch; ++c) sum += static_cast<int16_t>(LeWord(p + 2 * c));
          aTarget[i] = Clamp16(sum / ch);
        }
      }
      return aFrames;
    case 3:
      for (int32_t i = 0; i < aFrames; ++i, p += f_Align) {
        int64_t sum = 0;
        for (int32_t c = 0; c < ch; ++c) {
          const uint8_t* s = p + 3 * c;
          int32_t v = s[0] | s[1] << 8 | s[2] << 16;
          // Sign extension from bit 23, e.g. 0xFFFFFF becomes -1; dividing by 256 then keeps the
          // top 16 bits.
          if ((v & 0x800000) != 0) v -= 0x1000000;
          sum += v;
        }
        aTarget[i] = Clamp16(sum / ch / 256);
      }
      return aFrames;
    case 4:
      for (int32_t i = 0; i < aFrames; ++i, p += f_Align) {
        int64_t sum = 0;
        for (int32_t c = 0; c < ch; ++c) sum += static_cast<int32_t>(LeDWord(p + 4 * c));
        // Dividing by 65536 keeps the top 16 bits of each 32-bit sample.
        aTarget[i] = Clamp16(sum / ch / 65536);
      }
      return aFrames;
    default:
      return 0;
  }
}

// Each pass either hands out pending converted samples or takes whole frames from the ring; it
// returns early on TerminateRead or when less than one frame is left.
int32_t TWaveFilePcm::ReadBlocks(void* aBuffer, int32_t aBlocks) {
  CheckOpened();
  auto* out = static_cast<int16_t*>(aBuffer);
  int32_t done = 0;
  while (done < aBlocks && !f_ReadTerminated.load()) {
    if (f_SRC_Count > 0) {
      const int32_t n = std::min(aBlocks - done, f_SRC_Count);
      SrcFloatToShortArray(f_ConvertSR.get() + f_SRC_Offset, out + done, n);
      done += n;
      f_SRC_Offset += n;
      f_SRC_Count -= n;
      continue;
    }
    Refill();
    int32_t frames = f_Ring.CanGetFromBuffer() / f_Align;
    if (frames == 0) break;
    if (f_SRC_State == nullptr) {
      frames = std::min(frames, aBlocks - done);
      // Mono 16-bit frames go from the ring straight into the caller's buffer, without
      // FramesToMono.
      if (f_Channels == 1 && f_BytesPerSample == 2) {
        if (f_Align != 2) throw EWaveFileError(u"Align must be 2");
        f_Ring.GetFromBuffer(out + done, frames * 2);
        done += frames;
      } else {
        // Other layouts pass through f_PcmBuffer, so one pass is limited to its size.
        frames = std::min(frames, f_MaxReadByteSize / f_Align);
        f_Ring.GetFromBuffer(f_PcmBuffer.get(), frames * f_Align);
        done += FramesToMono(frames, out + done);
      }
      continue;
    }
    // Each conversion step is bounded by f_ConvertMinByteSize, by the upsampling bound set up in
    // Open and by the 4096-sample converter buffers.
    frames = std::min(frames, f_ConvertMinByteSize / f_Align);
    if (f_SRC_K > 1) frames = std::min<int32_t>(frames, static_cast<int32_t>(std::lround(4096 / f_SRC_K)) - 1);
    frames = std::min(frames, kConvertSamples);
    f_Ring.GetFromBuffer(f_PcmBuffer.get(), frames * f_Align);
    const int32_t made = FramesToMono(frames, f_ConvertCH.get());
    if (made == 0) continue;
    src_short_to_float_array(f_ConvertCH.get(), f_ConvertIn.get(), made);
    f_SRC_Data.data_in = f_ConvertIn.get();
    f_SRC_Data.data_out = f_ConvertSR.get();
    f_SRC_Data.input_frames = made;
    f_SRC_Data.output_frames = kConvertSamples;
    f_SRC_Data.end_of_input = 0;
    f_SRC_Data.src_ratio = f_SRC_K;
    const int err = src_process(f_SRC_State.get(), &f_SRC_Data);
    if (err != 0) throw EWaveFileError(SrcErrorText(err));
    // Frames taken from the ring cannot be put back, so the converter must consume all of them.
    if (f_SRC_Data.input_frames_used != made)
      throw EWaveFileError(u"input count does not match used count: " + Dec(made) + u" <> " +
                           Dec(f_SRC_Data.input_frames_used));
    // The output becomes pending from offset 0 and is handed out by the first branch on later
    // passes; a count of 0 just leads to another read.
    f_SRC_Count = static_cast<int32_t>(f_SRC_Data.output_frames_gen);
    f_SRC_Offset = 0;
  }
  return done;
}

// ---- TWaveFileGsm -----------------------------------------------------------

TWaveFileGsm::TWaveFileGsm()
    : f_GsmBuffer(new uint8_t[kGsmBufferSize]), f_FileRing(2 * kGsmBufferSize), f_GsmProc(new TGSM49Processor) {}

TWaveFileGsm::~TWaveFileGsm() = default;

// Read from the fmt contents; CheckFormat holds it to 320.
int32_t TWaveFileGsm::SamplesPerBlock() const { return FmtWord(18); }

void TWaveFileGsm::CheckFormat() {
  // ReadLoop uses fixed 65-byte blocks and 640-byte output, so every field below must match
  // exactly.
  if (f_HFmt.Size != 20) throw EWaveGsmFileErrorCorrupted(u"Header of wave gsm 610 file is corrupted");
  if (FmtWord(0) != WAVE_FORMAT_GSM610) throw EWaveGsmFileErrorNotGSM(u"Not GSM format");
  if (FmtWord(2) != 1) throw EWaveGsmFileErrorInvalidChannelsNumber(u"Not mono sound");
  if (FmtDWord(4) != 8000) throw EWaveGsmFileErrorInvalidSampleRate(u"Sample rate is not 8000 Hz");
  if (FmtWord(12) != 65) throw EWaveGsmFileErrorNotGSM(u"Not GSM format");
  if (FmtWord(16) != 2 || FmtWord(18) != 320)
    throw EWaveGsmFileErrorCorrupted(u"Unknown format of header of wave gsm 610 file");
  if (f_HFact.Contents < 0 || f_HFact.Size != 4)
    throw EWaveGsmFileErrorNoFactChunk(u"No \"fact\" chunk in wave");
}

void TWaveFileGsm::Open(TStream* aStream) {
  TWaveFile::Open(aStream);
  f_FileRing.Clean();
  // A new file also gets a new decoder, created on the next line.
  f_EOF = false;
  // A file is decoded from a fresh decoder state, as any other decoder of
  // the file starts it.
  f_GsmProc.reset(new TGSM49Processor);
}

void TWaveFileGsm::Close() {
  TWaveFile::Close();
  f_FileRing.Clean();
}

void TWaveFileGsm::Refill() {
  // Reads only while a whole buffer fits in the ring, which is twice its size.
  while (!f_EOF && f_FileRing.CanPutToBuffer() >= kGsmBufferSize) {
    const int32_t n = e_Stream->Read(f_GsmBuffer.get(), kGsmBufferSize);
    if (n <= 0) {
      f_EOF = true;
      break;
    }
    f_FileRing.PutToBuffer(f_GsmBuffer.get(), n);
  }
}

// Shared by decoded and raw reads: output blocks are 640 bytes when decoding and 65 raw; only
// whole 65-byte blocks leave the ring.
int32_t TWaveFileGsm::ReadLoop(uint8_t* aBuffer, int32_t aBlocks, bool aDecode) {
  CheckOpened();
  int32_t done = 0;
  while (done < aBlocks && !f_ReadTerminated.load()) {
    Refill();
    int32_t blocks = f_FileRing.CanGetFromBuffer() / 65;
    if (blocks == 0) break;
    // The batch is capped at kGsmBufferBlocks because f_GsmBuffer holds 252 blocks.
    blocks = std::min({blocks, aBlocks - done, kGsmBufferBlocks});
    f_FileRing.GetFromBuffer(f_GsmBuffer.get(), blocks * 65);
    for (int32_t b = 0; b < blocks; ++b) {
      // Termination is checked per block; the rest of this batch, already taken from the ring, is
      // not delivered.
      if (f_ReadTerminated.load()) return done;
      const uint8_t* src = f_GsmBuffer.get() + b * 65;
      if (!aDecode) {
        std::memcpy(aBuffer + done * 65, src, 65);
        ++done;
        continue;
      }
      TKyvGSMBlock gsm;
      TKyvPCMBlock pcm;
      std::memcpy(gsm.data(), src, 65);
      // A block that fails to decode is skipped: it is not counted and the callback is not fired.
      if (f_GsmProc->DecodeBlock49(gsm, pcm) != 0) continue;
      std::memcpy(aBuffer + done * 640, pcm.data(), 640);
      ++done;
      // The callback gets the block's raw 65 bytes after its samples have been stored.
      if (f_OnGSM49Block) f_OnGSM49Block(src);
    }
  }
  return done;
}

int32_t TWaveFileGsm::ReadBlocks(void* aBuffer, int32_t aBlocks) {
  return ReadLoop(static_cast<uint8_t*>(aBuffer), aBlocks, true);
}

int32_t TWaveFileGsm::ReadBlocksGSMRaw(void* aBuffer, int32_t aBlocks) {
  return ReadLoop(static_cast<uint8_t*>(aBuffer), aBlocks, false);
}

// ---- Format check -------------------------------------------------------

namespace {
// Restores the stream position on scope exit; its destructor swallows errors so that none escapes
// a destructor.
class TPositionKeeper {
 public:
  explicit TPositionKeeper(TStream& aStream) : f_Stream(aStream), f_Position(aStream.Position()) {}
  ~TPositionKeeper() {
    try {
      f_Stream.SetPosition(f_Position);
    } catch (...) {
    }
  }

 private:
  TStream& f_Stream;
  int64_t f_Position;
};
}  // namespace

// A plain TWaveFile is used because its CheckFormat accepts any format, so every AudioFormat can
// be reported; only parse errors become 0.
int32_t ExternalSoundCheck(TStream& aStream, bool aAllowConvert, int32_t& aSampleRate) {
  TPositionKeeper keep(aStream);
  TWaveFile wave;
  try {
    wave.Open(&aStream);
  } catch (const EWaveFileError&) {
    return 0;
  }
  aSampleRate = wave.SampleRate();
  if (aAllowConvert) {
    if (aSampleRate < 8000) return -4;
    if (aSampleRate > 48000) return -5;
    // e.g. 44100 Hz asks for a ratio of 8000 / 44100, about 0.181.
    if (src_is_valid_ratio(8000.0 / aSampleRate) == 0) return -6;
  } else if (aSampleRate != 8000) {
    return -1;
  }
  if (wave.Channels() == 0) return -2;
  return wave.AudioFormat();
}

// Results without a message of their own, including real format numbers, read "unknown audio
// format".
std::u16string ExternalSoundResultText(int32_t aResult, const std::u16string& aFileName,
                                       int32_t aSampleRate) {
  std::u16string t = u"external file \"" + aFileName + u"\"";
  switch (aResult) {
    case -1:
      return t + u": sample rate is not 8000 hz";
    case -2:
      return t + u": not mono";
    case -3:
      return t + u": not found";
    case -4:
      return t + u": sample rate is less 8000 hz";
    case -5:
      return t + u": sample rate is more 48000 hz";
    case -6:
      return t + u": sample rate is incorrect: " + Dec(aSampleRate);
    default:
      return t + u": unknown audio format";
  }
}
