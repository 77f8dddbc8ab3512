/*
 * Splits received bytes into items. A marker byte picks a parse object through the sink, and that
 * object asks for byte counts, skips or lines until it is whole. Bytes sit in f_Bytes from the
 * read point f_Pos, and Append adds to them. Parse hands out whole items until the bytes or the
 * time budget run out. A cut-off item resumes on the next call, because f_InItem and f_Parse
 * persist between calls.
 */
#include "connection/tzq_kyv_item_reader.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "foundation/tzq_ticks.h"

// ---------------------------------------------------------------- parses

TKyvItemNeed TKyvItemBytes::Need() const {
  // For example, f_Want 10 with 4 bytes held asks for 6 more; the default need comes once all are
  // held.
  if (static_cast<int32_t>(f_Bytes.size()) >= f_Want) return {};
  return {TKyvItemNeed::kin_Bytes, f_Want - static_cast<int32_t>(f_Bytes.size())};
}

void TKyvItemBytes::Take(const char* aData, size_t aCount) { f_Bytes.append(aData, aCount); }

TKyvItemLines::TKyvItemLines(int32_t aHead, bool aCounted, int32_t aLines, int32_t aLineMax)
    : f_Head(aHead), f_CountDue(aCounted), f_Lines(aCounted ? 0 : aLines), f_LineMax(aLineMax) {}

TKyvItemNeed TKyvItemLines::Need() const {
  // Needs come in order: the f_Head header bytes are skipped, then the count line if one is due,
  // then lines until f_Done reaches f_Lines.
  if (f_Head > 0) return {TKyvItemNeed::kin_Skip, f_Head};
  if (f_CountDue || f_Done < f_Lines) return {TKyvItemNeed::kin_Line, f_LineMax};
  return {};
}

void TKyvItemLines::Take(const char* aData, size_t aCount) {
  if (f_Head > 0) {
    f_Head = 0;
    return;
  }
  const std::string line(aData, aCount);
  if (f_CountDue) {
    f_Lines = OnCount(line);
    f_CountDue = false;
    return;
  }
  // Counted first: a line whose handling raises is not handed on again.
  OnLine(f_Done++, line);
}

// ---------------------------------------------------------------- reader

TKyvItemReader::TKyvItemReader(size_t aHoldMax)
    : f_HoldMax(std::max<size_t>(aHoldMax, 2 * std::max(cKyvItemFixedMax, cKyvItemLineMax))) {}

void TKyvItemReader::Clear() {
  f_Bytes.clear();
  f_Bytes.shrink_to_fit();
  f_Pos = 0;
  f_LineScanned = f_LineMax = 0;
  f_InItem = false;
  f_Parse = nullptr;
}

void TKyvItemReader::Compact() {
  if (f_Pos == 0) return;
  if (f_Pos == f_Bytes.size()) {
    f_Bytes.clear();
    f_Pos = 0;
  } else if (f_Pos >= f_Bytes.size() / 2) {
    f_Bytes.erase(0, f_Pos);
    f_Pos = 0;
  }
}

void TKyvItemReader::Append(const char* aData, size_t aCount) {
  if (aCount == 0) return;
  Compact();
  // f_LineMax is nonzero only after LineEnd found no line end. Bytes past the line's limit are
  // then dropped: a limit of 100 with 80 held keeps 20 bytes of a 50-byte chunk.
  if (f_LineMax > 0) {
    if (std::memchr(aData, '\n', aCount)) {
      // The awaited line ends here: what follows it is the next reads'.
      f_LineMax = 0;
    } else {
      // The awaited line goes on: only what it keeps is held.
      const size_t kept = f_Bytes.size() - f_Pos;
      if (kept >= f_LineMax) return;
      aCount = std::min(aCount, f_LineMax - kept);
    }
  }
  f_Bytes.append(aData, aCount);
}

bool TKyvItemReader::LineEnd(size_t aMax, size_t& aLen) {
  const size_t held = Held();
  const char* from = f_Bytes.data() + f_Pos;
  // Only bytes not scanned on an earlier call are searched, so a long line arriving in pieces is
  // scanned once.
  if (f_LineScanned < held) {
    const void* lf = std::memchr(from + f_LineScanned, '\n', held - f_LineScanned);
    if (lf) {
      aLen = static_cast<size_t>(static_cast<const char*>(lf) - from);
      f_LineScanned = f_LineMax = 0;
      return true;
    }
  }
  if (held > aMax) f_Bytes.resize(f_Pos + aMax);
  f_LineScanned = Held();
  f_LineMax = aMax;
  return false;
}

bool TKyvItemReader::Feed() {
  for (;;) {
    const TKyvItemNeed need = f_Parse->Need();
    switch (need.Kind) {
      case TKyvItemNeed::kin_Whole:
        return true;
      case TKyvItemNeed::kin_Bytes:
      case TKyvItemNeed::kin_Skip: {
        if (need.Count <= 0 || need.Count > cKyvItemFixedMax)
          throw std::logic_error("item read outside the reader's bound");
        const size_t n = static_cast<size_t>(need.Count);
        if (Held() < n) return false;
        f_Parse->Take(need.Kind == TKyvItemNeed::kin_Skip ? nullptr : f_Bytes.data() + f_Pos, n);
        f_Pos += n;
        break;
      }
      case TKyvItemNeed::kin_Line: {
        if (need.Count <= 0 || need.Count > cKyvItemLineMax)
          throw std::logic_error("item line outside the reader's bound");
        size_t len = 0;
        if (!LineEnd(static_cast<size_t>(need.Count), len)) return false;
        size_t keep = std::min(len, static_cast<size_t>(need.Count));
        const char* line = f_Bytes.data() + f_Pos;
        // The CR of a CR LF ending is dropped, and the line gets at most need.Count bytes. f_Pos
        // moves past the LF, so any longer remainder is skipped with it.
        if (keep > 0 && line[keep - 1] == '\r') --keep;
        f_Parse->Take(line, keep);
        f_Pos += len + 1;
        break;
      }
    }
  }
}

TKyvItemReader::TParseEnd TKyvItemReader::Parse(TKyvItemSink& aSink, TTzqTick32 aBudgetTicks) {
  const TTzqTick32 start = Clock ? Clock() : GetTicks();
  for (;;) {
    if (!f_InItem) {
      if (Held() == 0) break;
      const uint8_t marker = static_cast<uint8_t>(f_Bytes[f_Pos]);
      // The sink may return no parse for a marker; that item is the marker byte alone and ends at
      // once.
      TKyvItemParse* parse = aSink.BeginItem(marker);
      ++f_Pos;
      f_Parse = parse;
      f_InItem = true;
    }
    if (f_Parse && !Feed()) break;
    f_InItem = false;
    f_Parse = nullptr;
    aSink.EndItem();
    // The budget is checked only between whole items, so one item can run past it.
    if (TicksDiff(start, Clock ? Clock() : GetTicks()) >= aBudgetTicks) return kpe_Budget;
  }
  Compact();
  return kpe_NeedBytes;
}
