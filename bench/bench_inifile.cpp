// The configuration file with many keys: the cost per key must not grow with
// the size of the file. One item is one key. The rows:
//   Load_OneSection/n: a file of one section with n keys read into memory;
//   Load_Sections/n:   a file of n sections of one key each;
//   Save/n:            one key written to a loaded file of n keys and saved
//                      (the save re-reads the file under its lock, applies
//                      the write and writes the whole file);
//   Read/n:            every one of the n keys read back, in other letter
//                      case than the file's.
// Linear in the size: the rate of items drops once the model outgrows the
// processor's caches (from about 65,536 keys) and then stays flat; a cost
// that grew with the file (each key compared with every key before it, as
// the reader once did) falls from row to row without end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_inifile.h"

namespace {

// A folder of its own for the benchmark's files, removed at the end.
class TBenchDir {
 public:
  TBenchDir() {
    char tmpl[] = "/tmp/kyvbench-ini-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) f_Dir = tmpl;
  }
  ~TBenchDir() {
    std::error_code ec;
    if (!f_Dir.empty()) std::filesystem::remove_all(f_Dir, ec);
  }
  std::string File() const { return f_Dir + "/big.ini"; }

 private:
  std::string f_Dir;
};

std::u16string U(const std::string& aText) {
  return Utf8BufToUnicode(aText.data(), static_cast<int>(aText.size()));
}

std::string KeyName(int64_t i) { return "Key" + std::to_string(i); }

void WriteFile(const std::string& aName, int64_t aKeys, bool aOneSection) {
  std::FILE* f = std::fopen(aName.c_str(), "wb");
  if (f == nullptr) return;
  if (aOneSection) std::fputs("[Bulk]\n", f);
  for (int64_t i = 0; i < aKeys; ++i) {
    if (!aOneSection) std::fprintf(f, "[Section%lld]\n", static_cast<long long>(i));
    std::fprintf(f, "%s=value %lld\n", KeyName(i).c_str(), static_cast<long long>(i));
  }
  std::fclose(f);
}

void Load(benchmark::State& aState, bool aOneSection) {
  TBenchDir dir;
  WriteFile(dir.File(), aState.range(0), aOneSection);
  const std::u16string name = U(dir.File());
  for (auto _ : aState) {
    TIniFileUTF8 ini(name, true);
    benchmark::DoNotOptimize(ini.Exists());
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

void BM_IniLoad_OneSection(benchmark::State& aState) { Load(aState, true); }
void BM_IniLoad_Sections(benchmark::State& aState) { Load(aState, false); }

void BM_IniSave(benchmark::State& aState) {
  TBenchDir dir;
  WriteFile(dir.File(), aState.range(0), true);
  const std::u16string name = U(dir.File());
  int round = 0;
  for (auto _ : aState) {
    aState.PauseTiming();
    TIniFileUTF8 ini(name, true);
    aState.ResumeTiming();
    ini.WriteString(u"Bulk", u"Key0", U(std::to_string(++round)));
    ini.Save();
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

void BM_IniRead(benchmark::State& aState) {
  TBenchDir dir;
  WriteFile(dir.File(), aState.range(0), true);
  TIniFileUTF8 ini(U(dir.File()), true);
  std::vector<std::u16string> keys;
  for (int64_t i = 0; i < aState.range(0); ++i) keys.push_back(U("KEY" + std::to_string(i)));
  for (auto _ : aState)
    for (const std::u16string& k : keys) benchmark::DoNotOptimize(ini.ReadStringOriginal(u"bulk", k, u""));
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
}

}  // namespace

BENCHMARK(BM_IniLoad_OneSection)->RangeMultiplier(4)->Range(10000, 640000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IniLoad_Sections)->RangeMultiplier(4)->Range(10000, 640000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IniSave)->RangeMultiplier(4)->Range(10000, 640000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IniRead)->RangeMultiplier(4)->Range(10000, 640000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
