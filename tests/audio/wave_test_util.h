// WAVE files for the reader tests, made at test time by sox and by a small
// Python script (standard library wave and struct) that no reader code here
// shares anything with.
#pragma once

#include <string>
#include <vector>

#include "audio/tzq_wave_file.h"
#include "audio_test_util.h"
#include "tests/support/kyv_test_text.h"

namespace wave_test {

// make.py DIR SPEC... (Python starts slowly here, so one run makes many files)
//   KIND=NAME                          a crafted file, see the table below
//   pcm:BITS:CHANNELS:RATE:V1,V2,...=NAME  frames of 16-bit values, one value
//                                      per channel in order, scaled to the width
inline const char* kMakeScript = R"PY(
import struct, sys, wave

def chunk(cid, data):
    b = cid + struct.pack('<I', len(data)) + data
    if len(data) % 2:
        b += b'\0'
    return b

def fmt_chunk(fmt=1, ch=1, rate=8000, bits=16, align=None, extra=b'', size=None):
    if align is None:
        align = ch * bits // 8
    body = struct.pack('<HHIIHH', fmt, ch, rate, rate * align, align, bits) + extra
    if size is not None:
        body = body[:size]
    return chunk(b'fmt ', body)

def riff(*chunks):
    body = b'WAVE' + b''.join(chunks)
    return b'RIFF' + struct.pack('<I', len(body)) + body

def to_width(v, bits):
    if bits == 8:
        return struct.pack('<B', (v >> 8) + 128)
    if bits == 16:
        return struct.pack('<h', v)
    if bits == 24:
        return struct.pack('<i', v << 8)[:3]
    return struct.pack('<i', v << 16)

samples = struct.pack('<%dh' % 286, *range(-1000, 1000, 7))
data = chunk(b'data', samples)

def pcm(path, bits, ch, rate, vals):
    w = wave.open(path, 'wb')
    w.setnchannels(ch)
    w.setsampwidth(bits // 8)
    w.setframerate(rate)
    w.writeframes(b''.join(to_width(v, bits) for v in vals))
    w.close()

made = {
    'plain': lambda: riff(fmt_chunk(), data),
    'list_before': lambda: riff(fmt_chunk(), chunk(b'LIST', b'INFO' + b'\0' * (2 * 1024 * 1024)), data),
    'list_after': lambda: riff(fmt_chunk(), data, chunk(b'LIST', b'INFOISFT' + struct.pack('<I', 4) + b'kyv\0')),
    'odd_chunk': lambda: riff(fmt_chunk(), chunk(b'junk', b'abcde'), data),
    'odd_chunk_last': lambda: riff(chunk(b'junk', b'abc'), fmt_chunk(), chunk(b'junk', b'x'), data),
    'fact_pcm': lambda: riff(fmt_chunk(), chunk(b'fact', struct.pack('<I', 286)), data),
    'header_too_long': lambda: riff(fmt_chunk(extra=struct.pack('<H', 90) + b'\0' * 90), data),
    'heads_too_long': lambda: riff(fmt_chunk(), *[chunk(b'junk', b'') for _ in range(12)], data),
    'big_skip_ok': lambda: riff(fmt_chunk(), *[chunk(b'junk', b'\0' * 1000) for _ in range(10)], data),
    'top_bit': lambda: riff(fmt_chunk(), b'junk' + struct.pack('<I', 0x80000000), data),
    'no_fmt': lambda: riff(data),
    'no_data': lambda: riff(fmt_chunk()),
    'two_fmt': lambda: riff(fmt_chunk(), fmt_chunk(), data),
    'truncated': lambda: b'RIFF\x10\0\0\0WAV',
    'not_riff': lambda: b'RIFX' + riff(fmt_chunk(), data)[4:],
    'not_wave': lambda: b'RIFF\x10\0\0\0AVI ' + b'\0' * 16,
    'fmt_short': lambda: riff(fmt_chunk(size=14), data),
    'not_pcm': lambda: riff(fmt_chunk(fmt=3, bits=32), data),
    'extensible': lambda: riff(fmt_chunk(fmt=0xFFFE, extra=struct.pack('<HHI', 22, 16, 4) + b'\1\0\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71'), data),
    'extensible_float': lambda: riff(fmt_chunk(fmt=0xFFFE, bits=32, extra=struct.pack('<HHI', 22, 32, 4) + b'\3\0\0\0\0\0\x10\0\x80\0\0\xaa\0\x38\x9b\x71'), chunk(b'data', struct.pack('<286f', *[i / 300.0 for i in range(286)]))),
    'extensible_bare': lambda: riff(fmt_chunk(fmt=0xFFFE, extra=struct.pack('<H', 0)), data),
    'no_channels': lambda: riff(fmt_chunk(ch=0, align=2), data),
    'align0': lambda: riff(fmt_chunk(align=0), data),
    'align_small': lambda: riff(fmt_chunk(ch=2, align=2), data),
    'align_huge_44k': lambda: riff(fmt_chunk(rate=44100, align=65535), data),
    'align_huge_8k': lambda: riff(fmt_chunk(bits=8, align=65535), chunk(b'data', b'\x90' * 70000)),
    'align_4_mono16': lambda: riff(fmt_chunk(align=4), data),
    'rate_4000': lambda: riff(fmt_chunk(rate=4000), data),
    'rate_96000': lambda: riff(fmt_chunk(rate=96000), data),
    'rate_0': lambda: riff(fmt_chunk(rate=0), data),
    'text': lambda: b'This is a plain text file, not a sound.\n' * 4,
}
for spec in sys.argv[2:]:
    kind, name = spec.split('=')
    path = sys.argv[1] + '/' + name
    if kind.startswith('pcm:'):
        _, bits, ch, rate, vals = kind.split(':')
        pcm(path, int(bits), int(ch), int(rate), [int(x) for x in vals.split(',')])
    else:
        with open(path, 'wb') as f:
            f.write(made[kind]())
)PY";

class Maker {
 public:
  bool Ok() const { return f_Dir.Ok(); }
  std::string File(const std::string& aName) const { return f_Dir.File(aName); }

  // Runs the script once for every spec ("KIND=NAME", see the script).
  void MakeMany(const std::vector<std::string>& aSpecs) {
    if (!f_ScriptWritten) {
      audio_test::WriteFile(File("make.py"), kMakeScript);
      f_ScriptWritten = true;
    }
    std::string cmd = "python3 " + File("make.py") + " " + File("");
    for (const std::string& s : aSpecs) cmd += " '" + s + "'";
    int st = 0;
    const std::string out = audio_test::Run(cmd + " 2>&1", st);
    EXPECT_EQ(st, 0) << out;
  }
  // One crafted file; its path.
  std::string Make(const std::string& aKind) {
    MakeMany({aKind + "=" + aKind + ".wav"});
    return File(aKind + ".wav");
  }

  // sox -n FORMAT FILE EFFECTS: a file made by sox's synth.
  std::string Sox(const std::string& aName, const std::string& aFormat, const std::string& aEffects) {
    const std::string path = File(aName);
    int st = 0;
    const std::string out = audio_test::Run("sox -n " + aFormat + " " + path + " " + aEffects + " 2>&1", st);
    EXPECT_EQ(st, 0) << aFormat << " " << aEffects << ": " << out;
    return path;
  }

  // sox's own decode of a file to 16-bit mono samples at its own rate.
  std::vector<std::int16_t> SoxDecode(const std::string& aPath) {
    int st = 0;
    const std::string raw = audio_test::Run("sox " + aPath + " -t raw -e signed -b 16 - 2>/dev/null", st);
    EXPECT_EQ(st, 0);
    return audio_test::BytesToSamples(raw);
  }

 private:
  audio_test::TempDir f_Dir;
  bool f_ScriptWritten = false;
};

using kyvtest::U;

// All samples of a reader, read in steps of aStep blocks.
inline std::vector<std::int16_t> ReadAll(TSoundReader& aReader, int32_t aBytesPerBlockOut, int32_t aStep) {
  std::vector<std::int16_t> all;
  std::vector<std::int16_t> buf(static_cast<size_t>(aStep * aBytesPerBlockOut / 2));
  for (int guard = 0; guard < 1000000; ++guard) {
    const int32_t n = aReader.ReadBlocks(buf.data(), aStep);
    all.insert(all.end(), buf.begin(), buf.begin() + n * aBytesPerBlockOut / 2);
    if (n < aStep) break;
  }
  return all;
}

}  // namespace wave_test
