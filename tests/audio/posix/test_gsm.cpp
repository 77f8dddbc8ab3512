/*
 * Checks the GSM block processor against sox's gsm-full-rate WAV coding, byte for byte when
 * encoding and sample for sample when decoding, on synthesised signals. It then covers failures in
 * the per-half decode and the pass-through framing that carries 65-byte GSM blocks inside PCM
 * blocks. Each TGSM49Processor turns one 320-sample PCM block into one 65-byte block and back, and
 * keeps codec state between calls, so every comparison loop feeds blocks in stream order to a
 * single processor. FailingDecoder hooks the half-block decode to inject -1 results. The
 * pass-through tests go from the byte/sample mapping to the packet layout, its CRC and
 * TGsmPassExtractor, which finds packets in captured PCM and holds them until they are taken.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "audio/tzq_gsmprocessor.h"
#include "audio/tzq_kyv_gsm_pass_codec.h"
#include "tests/audio/audio_test_util.h"
#include "foundation/tzq_types.h"
#include "tests/support/kyv_test_raises.h"

using audio_test::TempDir;

namespace {

using audio_test::Sh;

// Parameterised by a sox synth effect string; setup needs sox and a usable temporary directory.
class GsmSox : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    KYV_REQUIRE_TOOL("sox");
    ASSERT_TRUE(dir.Ok());
  }
  TempDir dir;
};

// Same setup without a parameter, for the fixed all-zero input.
class GsmSoxSilence : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_TOOL("sox");
    ASSERT_TRUE(dir.Ok());
  }
  TempDir dir;
};

}  // namespace

// Signals of 0.92 s = 23 blocks: a pure tone, a sweep and noise.
INSTANTIATE_TEST_SUITE_P(Signals, GsmSox,
                         ::testing::Values("sine 1000", "sine 200-3500 vol 0.8", "whitenoise vol 0.3"));

TEST_P(GsmSox, EncoderMatchesSoxByteForByte) {
  const std::string raw = dir.File("x.raw"), wav = dir.File("x.wav");
  // The raw PCM is written first so the encoder under test and sox start from exactly the same
  // samples.
  Sh("sox -n -r 8000 -c 1 -b 16 -e signed -t raw " + raw + " synth 0.92 " + GetParam());
  // WaveData takes the data chunk of sox's WAV, which holds 65 bytes for every 320 input samples.
  Sh("sox -t raw -r 8000 -c 1 -b 16 -e signed " + raw + " -e gsm-full-rate " + wav);
  const auto pcm = audio_test::BytesToSamples(audio_test::ReadFile(raw));
  const std::string sox = audio_test::WaveData(audio_test::ReadFile(wav));
  ASSERT_EQ(pcm.size(), 23u * 320);
  // Only the first 23 blocks are compared, so a longer data chunk is accepted.
  ASSERT_GE(sox.size(), 23u * 65);

  TGSM49Processor p;
  for (int b = 0; b < 23; ++b) {
    TKyvPCMBlock in;
    // 640 bytes are one block of 320 16-bit samples; the offsets are b*320 in samples and b*65 in
    // bytes.
    std::memcpy(in.data(), pcm.data() + b * 320, 640);
    TKyvGSMBlock out;
    p.EncodeBlock49(in, out);
    ASSERT_EQ(std::memcmp(out.data(), sox.data() + b * 65, 65), 0) << "block " << b;
  }
}

TEST_P(GsmSox, DecoderMatchesSoxSampleForSample) {
  const std::string wav = dir.File("y.wav");
  // Here sox synthesises straight into GSM, and its own decode of that file, read from its
  // standard output, is the reference.
  Sh("sox -n -r 8000 -c 1 -e gsm-full-rate " + wav + " synth 0.92 " + GetParam());
  const std::string gsm = audio_test::WaveData(audio_test::ReadFile(wav));
  const auto ref = audio_test::BytesToSamples(Sh("sox " + wav + " -t raw -e signed -b 16 -"));
  ASSERT_GE(gsm.size(), 23u * 65);
  ASSERT_EQ(ref.size(), 23u * 320);

  TGSM49Processor p;
  for (int b = 0; b < 23; ++b) {
    TKyvGSMBlock in;
    std::memcpy(in.data(), gsm.data() + b * 65, 65);
    TKyvPCMBlock out;
    // DecodeBlock49 returns 0 on success; the failure tests below show a half's -1 coming back
    // through it.
    ASSERT_EQ(p.DecodeBlock49(in, out), 0);
    ASSERT_EQ(std::memcmp(out.data(), ref.data() + b * 320, 640), 0) << "block " << b;
  }
}

TEST_P(GsmSox, EncodingAndDecodingInterleavedOnOneProcessor) {
  // The protocol thread encodes and decodes with the same processor; the two
  // directions must not disturb each other's codec state.
  const std::string raw = dir.File("x.raw"), wav = dir.File("x.wav");
  Sh("sox -n -r 8000 -c 1 -b 16 -e signed -t raw " + raw + " synth 0.92 " + GetParam());
  Sh("sox -t raw -r 8000 -c 1 -b 16 -e signed " + raw + " -e gsm-full-rate " + wav);
  const auto pcm = audio_test::BytesToSamples(audio_test::ReadFile(raw));
  const std::string gsm = audio_test::WaveData(audio_test::ReadFile(wav));
  // The reference PCM is sox's decode of the very blocks it encoded, so both directions check
  // against one file.
  const auto ref = audio_test::BytesToSamples(Sh("sox " + wav + " -t raw -e signed -b 16 -"));
  ASSERT_EQ(ref.size(), 23u * 320);

  TGSM49Processor p;
  for (int b = 0; b < 23; ++b) {
    TKyvPCMBlock in;
    std::memcpy(in.data(), pcm.data() + b * 320, 640);
    TKyvGSMBlock enc;
    p.EncodeBlock49(in, enc);
    // EXPECT rather than ASSERT, so an encode mismatch still lets the decode of the same block
    // show whether it was disturbed.
    EXPECT_EQ(std::memcmp(enc.data(), gsm.data() + b * 65, 65), 0) << "block " << b;
    TKyvGSMBlock src;
    // The decoder gets sox's block, not the one just encoded, so a decode mismatch cannot be a
    // consequence of an encode mismatch.
    std::memcpy(src.data(), gsm.data() + b * 65, 65);
    TKyvPCMBlock dec;
    ASSERT_EQ(p.DecodeBlock49(src, dec), 0);
    EXPECT_EQ(std::memcmp(dec.data(), ref.data() + b * 320, 640), 0) << "block " << b;
  }
}

TEST(Gsm, SilenceDecodesToNearSilence) {
  // GSM 06.10 does not reproduce digital zero: its quantised residual leaves
  // a few LSB of hiss (sox's own decode of a silent file shows the same).
  TKyvPCMBlock zeros{};
  TKyvGSMBlock g;
  TGSM49Processor enc;
  enc.EncodeBlock49(zeros, g);
  TGSM49Processor dec;
  TKyvPCMBlock out;
  // Prefilled so a decode that left the block untouched cannot pass as silence.
  out.fill(1234);
  // The Exc variant has no return code; the failure test shows it raises EGSMProcessorDecodeError
  // instead.
  dec.DecodeBlock49Exc(g, out);
  EXPECT_LE(PeakAbsSample16(out.data(), 320), 32);
}

TEST_F(GsmSoxSilence, SilentBlockAsSoxCodesIt) {
  const std::string raw = dir.File("z.raw"), wav = dir.File("s.wav");
  // 1280 zero bytes are 640 samples, two blocks; 130 bytes are the two 65-byte blocks sox should
  // write for them.
  audio_test::WriteFile(raw, std::string(1280, '\0'));
  Sh("sox -t raw -r 8000 -c 1 -b 16 -e signed " + raw + " -e gsm-full-rate " + wav);
  const std::string gsm = audio_test::WaveData(audio_test::ReadFile(wav));
  const auto ref = audio_test::BytesToSamples(Sh("sox " + wav + " -t raw -e signed -b 16 -"));
  ASSERT_GE(gsm.size(), 130u);
  ASSERT_EQ(ref.size(), 640u);
  TGSM49Processor p;
  // Both blocks go through one processor in order, so the second comparison also covers state
  // carried over from the first.
  for (int b = 0; b < 2; ++b) {
    TKyvPCMBlock zeros{};
    TKyvGSMBlock g;
    p.EncodeBlock49(zeros, g);
    EXPECT_EQ(std::memcmp(g.data(), gsm.data() + 65 * b, 65), 0) << b;
    TKyvPCMBlock out;
    ASSERT_EQ(p.DecodeBlock49(g, out), 0);
    EXPECT_EQ(std::memcmp(out.data(), ref.data() + 320 * b, 640), 0) << b;
    EXPECT_LE(PeakAbsSample16(out.data(), 320), 32);
  }
}

TEST(Gsm, Encode8BitClearsTheLowByteOfTheSource) {
  TKyvPCMBlock a, b;
  // i*97-15000 runs from -15000 to 15943 across the block, with varied low bytes.
  for (int i = 0; i < 320; ++i) a[i] = static_cast<std::int16_t>(i * 97 - 15000);
  b = a;
  // b is a with the low 8 bits of every sample cleared.
  for (auto& s : b) s = static_cast<std::int16_t>(s & ~0xFF);
  TGSM49Processor p, q;
  // The flag is off on a new processor.
  EXPECT_FALSE(p.Encode8Bit());
  p.SetEncode8Bit(true);
  TKyvGSMBlock ga, gb;
  p.EncodeBlock49(a, ga);
  q.EncodeBlock49(b, gb);
  // The encode with the flag on masked a in place, so it now equals b.
  EXPECT_EQ(a, b);  // the source block itself was changed
  // With the flag on, the result equals a plain encode of the pre-masked block.
  EXPECT_EQ(ga, gb);
}

namespace {

// Fails the chosen half-block decodes with -1, as libgsm does for a frame it
// refuses.
class FailingDecoder : public TGSM49Processor {
 public:
  // Each block decode makes two DecodeHalf calls, so block k uses call indices 2k and 2k+1.
  std::vector<int> failAt;  // indices of half-block calls that fail
  int calls = 0;

 protected:
  int DecodeHalf(TGsmHandle aHandle, const std::uint8_t* aSource, std::int16_t* aTarget) override {
    // Post-increment, so the first call is index 0 and failing calls are counted too.
    const int n = calls++;
    for (int f : failAt)
      if (f == n) return -1;
    return TGSM49Processor::DecodeHalf(aHandle, aSource, aTarget);
  }
};

std::vector<TKyvGSMBlock> SomeBlocks(int aCount) {
  // Fixed seed: every call with the same count returns the same blocks.
  std::mt19937 rng(7);
  std::vector<TKyvGSMBlock> blocks(aCount);
  TGSM49Processor enc;
  for (int b = 0; b < aCount; ++b) {
    TKyvPCMBlock pcm;
    // Samples are spread over -8000..8000.
    for (auto& s : pcm) s = static_cast<std::int16_t>(static_cast<int>(rng() % 16001) - 8000);
    enc.EncodeBlock49(pcm, blocks[b]);
  }
  return blocks;
}

}  // namespace

TEST(Gsm, FailedFirstHalfStopsAndRaisesWithTheCode) {
  const auto blocks = SomeBlocks(1);
  FailingDecoder p;
  p.failAt = {0};
  TKyvPCMBlock out;
  out.fill(777);
  EXPECT_EQ(p.DecodeBlock49(blocks[0], out), -1);
  // A failed first half returns at once: the half starting at sample 160 is never decoded and
  // keeps its prefill.
  EXPECT_EQ(p.calls, 1);  // the second half was not decoded
  EXPECT_EQ(out[160], 777);

  FailingDecoder q;
  q.failAt = {0};
  // The Exc variant turns the same -1 into an exception whose text carries the code.
  EXPECT_EQ(KyvRaisedText<EGSMProcessorDecodeError>([&] { q.DecodeBlock49Exc(blocks[0], out); }),
            "GSM decode error: -1");
}

TEST(Gsm, HalvesStayInStepAfterAFailure) {
  // After a failed block the next ones decode as a fresh decoder decodes them,
  // whichever half failed.
  const auto blocks = SomeBlocks(4);
  // Call indices 2 and 3 are block 1's halves, after block 0 used 0 and 1.
  for (int failing : {2, 3}) {  // first or second half of block 1
    FailingDecoder p;
    p.failAt = {failing};
    TKyvPCMBlock out;
    EXPECT_EQ(p.DecodeBlock49(blocks[0], out), 0);
    EXPECT_EQ(p.DecodeBlock49(blocks[1], out), -1);
    // fresh has seen neither block 0 nor block 1, yet its output for blocks 2 and 3 must match, so
    // a failure must leave the next call decoding a first half.
    TGSM49Processor fresh;
    for (int b = 2; b < 4; ++b) {
      TKyvPCMBlock got, want;
      ASSERT_EQ(p.DecodeBlock49(blocks[b], got), 0);
      ASSERT_EQ(fresh.DecodeBlock49(blocks[b], want), 0);
      EXPECT_EQ(got, want) << "failing half " << failing << ", block " << b;
    }
  }
}

// ---- GSM pass-through framing

namespace {

TKyvGSMBlock PatternBlock(int aSeed) {
  TKyvGSMBlock g;
  // The extra term cancels the others at i == 3, so byte 3 is 10 for every seed; the other bytes
  // vary with i and the seed, wrapped to 8 bits by the cast.
  for (int i = 0; i < 65; ++i) g[i] = static_cast<std::uint8_t>(i * 37 + aSeed * 11 + (i == 3 ? 10 - 3 * 37 - aSeed * 11 : 0));
  return g;
}

}  // namespace

TEST(GsmPass, ByteSampleMapping) {
  std::uint8_t bytes[4] = {0, 255, 255, 0};
  std::int16_t s[4];
  GsmPassBytesToSamples(s, bytes, 4);
  // Even indices map byte b to b*32-8192 and odd ones to b*32+8192: byte 0 gives -8192 and 255
  // gives -32 at even places, while 255 gives 16352 and 0 gives 8192 at odd places.
  EXPECT_EQ(s[0], -8192);
  EXPECT_EQ(s[1], 255 * 32 + 8192);
  EXPECT_EQ(s[2], -32);
  EXPECT_EQ(s[3], 8192);
  // Every byte survives up to 15 either way at either parity.
  for (int k = 0; k < 2; ++k) {
    for (int b = 0; b < 256; ++b) {
      const std::uint8_t in = static_cast<std::uint8_t>(b);
      std::int16_t one[2];
      std::uint8_t pair[2] = {in, in};
      GsmPassBytesToSamples(one, pair, 2);
      for (int d = -15; d <= 15; ++d) {
        // 15 stays inside half of the 32-wide step between neighbouring bytes.
        std::int16_t moved = static_cast<std::int16_t>(one[k] + d);
        std::uint8_t back;
        // The two parities differ by 16384, which is 512 steps of 32, a multiple of 256, so one
        // back-conversion at index 0 recovers the byte from either parity's sample.
        GsmPassSamplesToBytes(&back, &moved, 1);
        ASSERT_EQ(back, in) << "parity " << k << " byte " << b << " moved " << d;
      }
    }
  }
  // Extreme samples are limited before the mapping.
  std::int16_t ext[2] = {-32768, 32767};
  std::uint8_t out[2];
  GsmPassSamplesToBytes(out, ext, 2);
  // The test expects -32768 to be limited to -32751 and 32767 to 32750, then rounded by moving 16
  // away from zero before dividing by 32.
  EXPECT_EQ(out[0], static_cast<std::uint8_t>((-32751 - 16) / 32));
  EXPECT_EQ(out[1], static_cast<std::uint8_t>((32750 + 16) / 32));
}

TEST(GsmPass, EncodeBlockLayout) {
  const TKyvGSMBlock g = PatternBlock(1);
  TKyvPCMBlock pcm;
  pcm.fill(99);
  GsmPassEncodeBlock(g, pcm);
  // Only samples 120..196 carry the packet, 77 samples of one byte each; the rest of the block is
  // zero.
  for (int i = 0; i < 120; ++i) ASSERT_EQ(pcm[i], 0) << i;
  for (int i = 197; i < 320; ++i) ASSERT_EQ(pcm[i], 0) << i;
  std::uint8_t packet[77];
  GsmPassSamplesToBytes(packet, pcm.data() + 120, 77);
  const std::uint8_t sig[8] = {0x0A, 0x00, 0xFE, 0x00, 0x87, 0x00, 0x12, 0x00};
  EXPECT_EQ(std::memcmp(packet, sig, 8), 0);
  // The 65-byte GSM block follows the 8 fixed leading bytes, which leaves bytes 73..76 for the
  // CRC.
  EXPECT_EQ(std::memcmp(packet + 8, g.data(), 65), 0);
}

TEST(GsmPass, CrcIsTheCommonCrc32ContinuedFromTheSeed) {
  // Needs python3, whose zlib.crc32 continues a CRC from the start value it is given.
  KYV_REQUIRE_TOOL("python3");
  TempDir dir;
  ASSERT_TRUE(dir.Ok());
  const TKyvGSMBlock g = PatternBlock(2);
  TKyvPCMBlock pcm;
  GsmPassEncodeBlock(g, pcm);
  std::uint8_t packet[77];
  GsmPassSamplesToBytes(packet, pcm.data() + 120, 77);
  audio_test::WriteFile(dir.File("p.bin"), std::string(reinterpret_cast<char*>(packet), 77));
  int st = 0;
  const std::string out = audio_test::Run(
      "python3 -c \"import zlib,sys; d=open(sys.argv[1],'rb').read(); "
      "print(zlib.crc32(d[:73], 0x71BC4C4D) == int.from_bytes(d[73:], 'little'))\" " + dir.File("p.bin"), st);
  // Python prints True when the CRC over bytes 0..72, continued from the seed, equals bytes 73..76
  // read little-endian.
  EXPECT_EQ(out, "True\n");
}

TEST(GsmPass, ExtractorFindsPacketsThroughNoise) {
  const TKyvGSMBlock g = PatternBlock(3);
  TKyvPCMBlock pcm;
  GsmPassEncodeBlock(g, pcm);
  struct Case {
    const char* name;
    int noise;          // +-noise on every sample
    int delta120;       // change of sample 120
    bool found;
  } cases[] = {{"clean", 0, 0, true},    {"noise 15", 15, 0, true}, {"first sample -16", 0, -16, false},
               {"first sample +16", 0, 16, true}};
  std::mt19937 rng(11);
  for (const auto& c : cases) {
    TKyvPCMBlock in = pcm;
    // Each sample gets its own offset in [-noise, noise] from the generator seeded 11; zero noise
    // leaves the block unchanged.
    for (auto& s : in) s = static_cast<std::int16_t>(s + (c.noise ? static_cast<int>(rng() % (2 * c.noise + 1)) - c.noise : 0));
    in[120] = static_cast<std::int16_t>(in[120] + c.delta120);
    TGsmPassExtractor x;
    // A new extractor always accepts a block.
    EXPECT_TRUE(x.CanPut());
    x.Put(in);
    const TKyvGSMBlock* got = x.GetGsm();
    if (c.found) {
      ASSERT_NE(got, nullptr) << c.name;
      EXPECT_EQ(*got, g) << c.name;
    } else {
      EXPECT_EQ(got, nullptr) << c.name;
    }
    // Taking a packet removes it, and the extractor can take the next block.
    EXPECT_EQ(x.GetGsm(), nullptr) << c.name;
    EXPECT_TRUE(x.CanPut()) << c.name;
  }
}

TEST(GsmPass, ConsecutiveAndSplitPackets) {
  TKyvPCMBlock a, b;
  GsmPassEncodeBlock(PatternBlock(4), a);
  GsmPassEncodeBlock(PatternBlock(5), b);
  TGsmPassExtractor x;
  x.Put(a);
  ASSERT_NE(x.GetGsm(), nullptr);
  // Each Put of a full packet yields one GetGsm result only.
  EXPECT_EQ(x.GetGsm(), nullptr);  // taken already: nothing left
  x.Put(b);
  const TKyvGSMBlock* g = x.GetGsm();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, PatternBlock(5));

  // A packet cut across two captured blocks is found after the second Put.
  std::vector<std::int16_t> stream(640, 0);
  std::copy(a.begin() + 120, a.begin() + 197, stream.begin() + 280);
  TKyvPCMBlock first, second;
  std::copy(stream.begin(), stream.begin() + 320, first.begin());
  std::copy(stream.begin() + 320, stream.end(), second.begin());
  TGsmPassExtractor y;
  y.Put(first);
  // Half a packet yields nothing yet, but it does not stop the next Put.
  EXPECT_EQ(y.GetGsm(), nullptr);
  EXPECT_TRUE(y.CanPut());
  y.Put(second);
  g = y.GetGsm();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(*g, PatternBlock(4));
}

TEST(GsmPass, OverflowWhenPacketsAreNotTaken) {
  TKyvPCMBlock a;
  GsmPassEncodeBlock(PatternBlock(6), a);
  TGsmPassExtractor x;
  x.Put(a);
  EXPECT_TRUE(x.CanPut());
  x.Put(a);
  // Two untaken packets fill the extractor, so a further block is refused.
  EXPECT_FALSE(x.CanPut());
  // The refused Put raises and drops neither stored packet.
  EXPECT_EQ(KyvRaisedText([&] { x.Put(a); }), "GSM extractor overflow");
  // Both packets are still there.
  EXPECT_NE(x.GetGsm(), nullptr);
  EXPECT_NE(x.GetGsm(), nullptr);
  EXPECT_EQ(x.GetGsm(), nullptr);
  // Reset empties the extractor, so it accepts blocks again.
  x.Reset();
  EXPECT_TRUE(x.CanPut());
}
