/*
 * Carries a GSM block inside the samples of one PCM block and finds it again on the far side.
 * GsmPassEncodeBlock builds the packet from the signature, the block and a CRC over the first 73
 * bytes, and spreads its bytes over silence. TGsmPassExtractor converts each PCM block given to
 * Put back into bytes. GetGsm scans the pending bytes for a signature whose CRC checks, and keeps
 * any tail that may start a packet.
 */
#include "audio/tzq_kyv_gsm_pass_codec.h"

#include <cstring>

#include "foundation/tzq_checksums.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

namespace {

constexpr std::uint8_t kSignature[8] = {0x0A, 0x00, 0xFE, 0x00, 0x87, 0x00, 0x12, 0x00};
constexpr std::uint32_t kCrcSeed = 0x71BC4C4D;
constexpr int kCrcOffset = 73;


void PutLE32(std::uint8_t* aDest, std::uint32_t aValue) {
  for (int i = 0; i < 4; ++i) aDest[i] = static_cast<std::uint8_t>(aValue >> (8 * i));
}

std::uint32_t GetLE32(const std::uint8_t* aSrc) {
  return static_cast<std::uint32_t>(aSrc[0]) | static_cast<std::uint32_t>(aSrc[1]) << 8 |
         static_cast<std::uint32_t>(aSrc[2]) << 16 | static_cast<std::uint32_t>(aSrc[3]) << 24;
}

}  // namespace

void GsmPassBytesToSamples(std::int16_t* aSamples, const std::uint8_t* aBytes, int aCount) {
  for (int k = 0; k < aCount; ++k) {
    // 8192 is 256 * 32, so the & 0xFF on the way back removes the offset. Byte 128 becomes -4096
    // at an even k and 12288 at an odd one.
    const int v = aBytes[k] * 32;
    aSamples[k] = static_cast<std::int16_t>(k % 2 == 0 ? v - 8192 : v + 8192);
  }
}

void GsmPassSamplesToBytes(std::uint8_t* aBytes, const std::int16_t* aSamples, int aCount) {
  for (int k = 0; k < aCount; ++k) {
    int s = aSamples[k];
    if (s < -32751) s = -32751;
    if (s > 32750) s = 32750;
    // Adding 16 away from zero before truncating rounds to the nearest multiple of 32: -4096
    // becomes -4112, / 32 gives -128, and & 0xFF gives 128.
    s += s >= 0 ? 16 : -16;
    aBytes[k] = static_cast<std::uint8_t>((s / 32) & 0xFF);  // '/' truncates toward zero
  }
}

void GsmPassEncodeBlock(const TKyvGSMBlock& aGsm, TKyvPCMBlock& aPcm) {
  std::uint8_t packet[GsmPassPacketBytes];
  std::memcpy(packet, kSignature, sizeof kSignature);
  std::memcpy(packet + 8, aGsm.data(), aGsm.size());
  // The CRC covers the signature and the block, and is stored little-endian right after them.
  PutLE32(packet + kCrcOffset, CrcUpdate(kCrcSeed, packet, kCrcOffset));
  aPcm.fill(0);
  GsmPassBytesToSamples(aPcm.data() + GsmPassPacketFirstSample, packet, GsmPassPacketBytes);
}

void TGsmPassExtractor::Reset() {
  f_Busy = 0;
  f_CanPut = true;
}

void TGsmPassExtractor::Put(const TKyvPCMBlock& aPcmBlock) {
  // Put appends one whole block of bytes, so a buffer with at most one block pending must have
  // room for two.
  if (f_Busy > KyvPCMBlockSamples) throw Exception("GSM extractor overflow");
  GsmPassSamplesToBytes(f_Buf + f_Busy, aPcmBlock.data(), KyvPCMBlockSamples);
  f_Busy += KyvPCMBlockSamples;
  f_CanPut = f_Busy <= KyvPCMBlockSamples;
}

void TGsmPassExtractor::KeepFrom(int aPos) {
  std::memmove(f_Buf, f_Buf + aPos, static_cast<size_t>(f_Busy - aPos));
  f_Busy -= aPos;
  f_CanPut = f_Busy <= KyvPCMBlockSamples;
}

const TKyvGSMBlock* TGsmPassExtractor::GetGsm() {
  int from = 0;
  for (;;) {
    // The scan jumps from one FindLineFeed hit to the next and tests each hit as the start of a
    // packet.
    const std::uint8_t* lf = FindLineFeed(f_Buf + from, f_Busy - from);
    if (lf == nullptr) {
      // With no hit left, all pending bytes are dropped.
      f_Busy = 0;
      f_CanPut = true;
      return nullptr;
    }
    const int pos = static_cast<int>(lf - f_Buf);
    const int left = f_Busy - pos;
    // Fewer than 8 bytes may be a cut-off signature, so they are kept for the next Put.
    if (left < 8) {
      KeepFrom(pos);
      return nullptr;
    }
    if (std::memcmp(f_Buf + pos, kSignature, sizeof kSignature) == 0) {
      if (left < GsmPassPacketBytes) {
        KeepFrom(pos);
        return nullptr;
      }
      const std::uint8_t* p = f_Buf + pos;
      if (CrcUpdate(kCrcSeed, p, kCrcOffset) == GetLE32(p + kCrcOffset)) {
        std::memcpy(f_Gsm.data(), p + 8, f_Gsm.size());
        KeepFrom(pos + GsmPassPacketBytes);
        return &f_Gsm;
      }
    }
    // A signature mismatch or a bad CRC is passed over, and the scan moves on by one byte.
    from = pos + 1;
  }
}
