// The system manager's answers as the dynamic-password thread reads them:
// one line from the link (with the end-of-file rule of a password request or
// of a static-password request), trimmed and classified. Input: one byte for
// the request kind and read piece size, the rest is what the manager sends.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "connection/tzq_kyv_dyn_pass.h"
#include "foundation/tzq_types.h"
#include "fuzz/kyv_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 1 << 16) return 0;
  const uint8_t pick = aData[0];
  const bool dynamic = (pick & 1) != 0;
  kyvfuzz::MemoryConnection conn(std::string(reinterpret_cast<const char*>(aData + 1), aSize - 1),
                                 1 + (pick >> 1) * 67, dynamic);
  try {
    conn.Connect();
    const std::string line = conn.ReadLnAnsi(2048);
    if (line.size() > 2048) abort();  // the line limit holds
    const std::string answer = TrimAnsi(line);
    if (dynamic) {
      if (!answer.empty() && answer != "-" && !IsInvalidStaticPasswordAnswer(answer))
        AnsiToWideExtend(answer);
    } else {
      AnsiToWideExtend(answer);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
