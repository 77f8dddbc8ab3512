// The configuration loader on a whole configuration file: every section
// read into the setup records, with the clamps and path resolution it does.
// Input: the file.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "engine/tzq_kyv_cli_setup.h"
#include "fuzz/kyv_fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize > 1 << 16) return 0;
  auto& dir = kyvfuzz::ScratchDir::Get();
  dir.Clear();
  const std::u16string name = dir.Write("kyv.cfg", aData, aSize);
  try {
    TKyvSetupData setup;
    LoadSetupData(name, setup, dir.Name(""), u"/opt/kyv");
  } catch (const std::exception&) {
  }
  return 0;
}
