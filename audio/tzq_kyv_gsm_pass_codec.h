// GSM pass-through framing: a GSM block travels unchanged over the local
// audio path as the samples of one PCM block. Each packet byte becomes one
// sample, spaced so that the byte survives a change of up to 15 either way;
// the receiving side finds packets again by their signature and CRC.
#pragma once

#include <cstdint>

#include "common/tzq_kyv_blocks.h"

constexpr int GsmPassPacketBytes = 77;  // two signature words, the block, CRC-32
constexpr int GsmPassPacketFirstSample = 120;

// The k-th byte b becomes b * 32 - 8192 for even k, b * 32 + 8192 for odd k.
void GsmPassBytesToSamples(std::int16_t* aSamples, const std::uint8_t* aBytes, int aCount);
void GsmPassSamplesToBytes(std::uint8_t* aBytes, const std::int16_t* aSamples, int aCount);
// Silence with the packet of the GSM block at samples 120..196.
void GsmPassEncodeBlock(const TKyvGSMBlock& aGsm, TKyvPCMBlock& aPcm);

class TGsmPassExtractor {
 public:
  TGsmPassExtractor() { Reset(); }

  void Reset();
  // Raises Exception "GSM extractor overflow" when more than one block's worth
  // of bytes is still pending (two blocks put without taking packets out).
  void Put(const TKyvPCMBlock& aPcmBlock);
  // The next packet's GSM block, or nullptr when the pending bytes hold no
  // further whole packet. The pointer is valid until the next call.
  const TKyvGSMBlock* GetGsm();
  bool CanPut() const { return f_CanPut; }

 private:
  void KeepFrom(int aPos);

  TKyvGSMBlock f_Gsm{};
  std::uint8_t f_Buf[1024];
  std::int32_t f_Busy = 0;
  bool f_CanPut = true;
};
