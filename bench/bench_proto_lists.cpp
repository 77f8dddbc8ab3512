// Client-list change lines: one block of change lines read and applied to
// the current list, as the protocol thread does after the marker byte. One
// item is one change line. The rows grow the block to show how the cost of
// a line depends on the size of the block and of the list:
//   FrontInserts/n: n insertions at the front of an empty list (each one
//                   moves the whole list along);
//   Appends/n:      n insertions at the end;
//   Scattered/n:    on a list of 65,535 clients, n lines deleting, inserting,
//                   replacing and changing the status at pseudo-random places;
//   Status/n:       n status changes on a list of 65,535 clients;
//   Pieces/n:       the block of Appends/n as the item reader gets it from
//                   a server that sends it in 100-byte pieces, parsed after
//                   each piece (its cost per line stays that of Appends/n).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "connection/tzq_kyv_item_reader.h"
#include "connection/tzq_kyv_proto_lists.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "tests/connection/kyv_change_lines.h"

namespace {

using namespace kyv_change_lines;

TKyvClientsArray FullList(const TAnsiUnicodeConverter& aConv) {
  std::vector<std::string> lines;
  for (int i = 0; i < KyvListCountMax; ++i)
    lines.push_back(Hex4(uint32_t(i)) + "+" + ClientLine(std::to_string(i)));
  TKyvListBytesInput in(ChangeBlock(lines));
  return ReadClientListDelta(in, aConv, TKyvClientsArray());
}

void Run(benchmark::State& aState, const std::string& aBlock, const TKyvClientsArray& aCurrent,
         const TAnsiUnicodeConverter& aConv) {
  size_t size = 0;
  for (auto _ : aState) {
    TKyvListBytesInput in(aBlock);
    TKyvClientsArray r = ReadClientListDelta(in, aConv, aCurrent);
    size = r.size();
    benchmark::DoNotOptimize(r.data());
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
  aState.counters["clients"] = static_cast<double>(size);
}

void BM_ClientListDelta_FrontInserts(benchmark::State& aState) {
  TAnsiUnicodeConverter conv;
  std::vector<std::string> lines;
  for (int64_t i = 0; i < aState.range(0); ++i) lines.push_back("0000+" + ClientLine(std::to_string(i)));
  Run(aState, ChangeBlock(lines), TKyvClientsArray(), conv);
}

void BM_ClientListDelta_Appends(benchmark::State& aState) {
  TAnsiUnicodeConverter conv;
  std::vector<std::string> lines;
  for (int64_t i = 0; i < aState.range(0); ++i)
    lines.push_back(Hex4(uint32_t(i)) + "+" + ClientLine(std::to_string(i)));
  Run(aState, ChangeBlock(lines), TKyvClientsArray(), conv);
}

void BM_ClientListDelta_Scattered(benchmark::State& aState) {
  TAnsiUnicodeConverter conv;
  const TKyvClientsArray full = FullList(conv);
  uint32_t seed = 99;
  auto next = [&seed](uint32_t aBound) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % aBound;
  };
  std::vector<std::string> lines;
  size_t size = full.size();
  for (int64_t i = 0; i < aState.range(0); ++i) {
    const uint32_t at = next(static_cast<uint32_t>(size));
    switch (i % 4) {
      case 0: lines.push_back(Hex4(at) + "-1"); --size; break;
      case 1: lines.push_back(Hex4(at) + "+" + ClientLine("n" + std::to_string(i))); ++size; break;
      case 2: lines.push_back(Hex4(at) + "=22" + ClientLine("r" + std::to_string(i)).substr(2)); break;
      default: lines.push_back(Hex4(at) + "*2E"); break;
    }
  }
  Run(aState, ChangeBlock(lines), full, conv);
}

void BM_ClientListDelta_Status(benchmark::State& aState) {
  TAnsiUnicodeConverter conv;
  const TKyvClientsArray full = FullList(conv);
  std::vector<std::string> lines;
  for (int64_t i = 0; i < aState.range(0); ++i)
    lines.push_back(Hex4(uint32_t((i * 7919) % KyvListCountMax)) + "*2E");
  Run(aState, ChangeBlock(lines), full, conv);
}

void BM_ClientListDelta_Pieces(benchmark::State& aState) {
  TAnsiUnicodeConverter conv;
  std::vector<std::string> lines;
  for (int64_t i = 0; i < aState.range(0); ++i)
    lines.push_back(Hex4(uint32_t(i)) + "+" + ClientLine(std::to_string(i)));
  const std::string item = "\x84" + ChangeBlock(lines);
  const TKyvClientsArray none;
  struct TSink final : TKyvItemSink {
    const TAnsiUnicodeConverter& Conv;
    const TKyvClientsArray& Current;
    std::unique_ptr<TKyvListItem<TKyvClientsArray>> Item;
    size_t Size = 0;
    TSink(const TAnsiUnicodeConverter& aConv, const TKyvClientsArray& aCurrent)
        : Conv(aConv), Current(aCurrent) {}
    TKyvItemParse* BeginItem(uint8_t) override {
      Item = ClientListDeltaItem(Conv, Current);
      return Item.get();
    }
    void EndItem() override { Size = Item->TakeResult().size(); }
  } sink(conv, none);
  for (auto _ : aState) {
    TKyvItemReader reader;
    for (size_t at = 0; at < item.size(); at += 100) {
      reader.Append(item.data() + at, std::min<size_t>(100, item.size() - at));
      reader.Parse(sink, 1000);
    }
    benchmark::DoNotOptimize(sink.Size);
  }
  aState.SetItemsProcessed(aState.iterations() * aState.range(0));
  aState.counters["clients"] = static_cast<double>(sink.Size);
}

}  // namespace

BENCHMARK(BM_ClientListDelta_FrontInserts)->Arg(8000)->Arg(16000)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientListDelta_Appends)->Arg(8000)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientListDelta_Scattered)->Arg(8000)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientListDelta_Status)->Arg(65535)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClientListDelta_Pieces)->Arg(8000)->Arg(65535)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
