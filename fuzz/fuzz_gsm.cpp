// The GSM pass-through extractor on captured samples, and the WAV49 decoder
// on received blocks. Input: one byte picks the part, the rest are samples
// (two bytes each) or 65-byte GSM blocks.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "audio/tzq_gsmprocessor.h"
#include "audio/tzq_kyv_gsm_pass_codec.h"
#include "common/tzq_kyv_blocks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 1 << 18) return 0;
  const uint8_t pick = aData[0];
  const uint8_t* p = aData + 1;
  size_t left = aSize - 1;
  try {
    if (pick & 1) {
      // Captured blocks as the pass-through capture path puts them; every
      // packet found is taken out before the next block.
      TGsmPassExtractor ex;
      TKyvPCMBlock block{};
      const size_t bytes = sizeof(block);
      while (left > 0) {
        const size_t n = left < bytes ? left : bytes;
        block.fill(0);
        std::memcpy(block.data(), p, n);
        p += n;
        left -= n;
        ex.Put(block);
        while (const TKyvGSMBlock* g = ex.GetGsm()) (void)(*g)[0];
      }
    } else {
      TGSM49Processor dec;
      TKyvGSMBlock g{};
      TKyvPCMBlock pcm{};
      while (left > 0) {
        const size_t n = left < g.size() ? left : g.size();
        g.fill(0);
        std::memcpy(g.data(), p, n);
        p += n;
        left -= n;
        dec.DecodeBlock49(g, pcm);
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
