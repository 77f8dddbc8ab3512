// The reader of the server's item stream: it holds the bytes that have
// arrived and not been parsed, and hands them to the parse of the item they
// belong to one read at a time, so that the protocol thread never waits
// inside an item and never parses a byte twice.
//
// The stream is items one after another, each a marker byte and the payload
// that the marker defines; a payload is fixed reads (bytes, or bytes
// skipped) and lines, each read asked for by the item's parse (its Need)
// once the read before it is done.
//
// Invariants of TKyvItemReader:
// - What it holds: the bytes taken from the link and not handed to a parse
//   yet, in arrival order, and the parse of the item that is open (its
//   marker was read, its payload is not whole). Nothing else of the stream.
// - What bounds it: it takes bytes only while it holds fewer than its bound
//   (Room() > 0); one take adds at most what the link's own buffer holds.
//   Every read an item may ask for (a fixed read up to cKyvItemFixedMax
//   bytes, a line kept up to its length limit) fits below the bound, so a
//   reader at its bound always holds a whole read: it never stops taking
//   bytes while it waits for more. A line that runs past its limit keeps
//   only its first bytes; the rest is dropped as it comes.
// - When it parses: Parse hands the held bytes on at once, read by read,
//   item after item; each byte is looked at once (a line's search for its
//   end goes on where the last search stopped). It stops when the bytes run
//   out (inside an item or between items: the caller waits for the link) or
//   when its time budget is spent (the caller runs its time rules and calls
//   again at once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/tzq_types.h"

// The next read of an item's payload.
struct TKyvItemNeed {
  enum TKind : uint8_t {
    kin_Whole,  // the payload is whole
    kin_Bytes,  // Count bytes
    kin_Skip,   // Count bytes that are dropped
    kin_Line,   // one line, ended by a line feed, of which Count bytes are kept
  };
  TKind Kind = kin_Whole;
  int32_t Count = 0;
};

// The largest fixed read an item may ask for.
inline constexpr int32_t cKyvItemFixedMax = 4096;
// The longest line an item may keep.
inline constexpr int32_t cKyvItemLineMax = 4096;

// The parse of one item's payload, fed a read at a time.
class TKyvItemParse {
 public:
  virtual ~TKyvItemParse() = default;
  virtual TKyvItemNeed Need() const = 0;
  // The read that Need asked for: the bytes (nullptr for a skip), or the
  // line without its line feed, cut at its limit, and without one carriage
  // return that ends what is kept.
  virtual void Take(const char* aData, size_t aCount) = 0;
};

// Fixed bytes: whole once aCount bytes came.
class TKyvItemBytes final : public TKyvItemParse {
 public:
  explicit TKyvItemBytes(int32_t aCount = 0) : f_Want(aCount) {}
  TKyvItemNeed Need() const override;
  void Take(const char* aData, size_t aCount) override;
  const std::string& Bytes() const { return f_Bytes; }

 private:
  int32_t f_Want;
  std::string f_Bytes;
};

// Lines: aHead bytes skipped, then a count line when aCounted, then the
// lines that OnCount gives (aLines without a count line).
class TKyvItemLines : public TKyvItemParse {
 public:
  TKyvItemLines(int32_t aHead, bool aCounted, int32_t aLines, int32_t aLineMax);
  TKyvItemNeed Need() const override;
  void Take(const char* aData, size_t aCount) override;

 protected:
  // The count line: how many lines follow (raises on a bad count).
  virtual int32_t OnCount(const std::string& aLine) { (void)aLine; return 0; }
  // Line aIndex (from 0) of those that follow the count line.
  virtual void OnLine(int32_t aIndex, const std::string& aLine) = 0;

 private:
  int32_t f_Head;
  bool f_CountDue;
  int32_t f_Lines;
  int32_t f_Done = 0;
  int32_t f_LineMax;
};

// What the stream's items mean: the protocol's side of the reader.
class TKyvItemSink {
 public:
  virtual ~TKyvItemSink() = default;
  // An item opens with its marker byte: the parse of its payload, owned by
  // the sink and kept until EndItem; nullptr when the marker is the item.
  virtual TKyvItemParse* BeginItem(uint8_t aMarker) = 0;
  // The item is whole: act on it.
  virtual void EndItem() = 0;
};

class TKyvItemReader {
 public:
  static constexpr size_t cHoldMaxDefault = 64 * 1024;
  explicit TKyvItemReader(size_t aHoldMax = cHoldMaxDefault);

  // How many more bytes may be taken now; 0: leave them to the link.
  size_t Room() const { return Held() < f_HoldMax ? f_HoldMax - Held() : 0; }
  // Bytes held and not handed on yet.
  size_t Held() const { return f_Bytes.size() - f_Pos; }
  // Whether an item has begun and is not whole, or bytes wait.
  bool Pending() const { return f_InItem || Held() > 0; }
  // Takes bytes that arrived (also past Room(): the caller checks it first).
  void Append(const char* aData, size_t aCount);
  void Append(const std::string& aBytes) { Append(aBytes.data(), aBytes.size()); }

  enum TParseEnd : uint8_t {
    kpe_NeedBytes,  // the held bytes are parsed: wait for more
    kpe_Budget,     // the budget is spent: call again after the time rules
  };
  // Parses the held bytes item after item (above). An exception of the sink
  // or of a parse leaves the reader as it was before that read; the caller
  // clears it when the link ends.
  TParseEnd Parse(TKyvItemSink& aSink, TTzqTick32 aBudgetTicks);

  // Forgets the held bytes and the open item.
  void Clear();

  // The millisecond clock of the budget; tests may replace it.
  std::function<TTzqTick32()> Clock;

 private:
  // Hands the open item's parse what it needs; true when it is whole.
  bool Feed();
  // Whether the line the parse waits for has its end among the held bytes;
  // when not, cuts what is held of it to aMax bytes.
  bool LineEnd(size_t aMax, size_t& aLen);
  void Compact();

  const size_t f_HoldMax;
  std::string f_Bytes;
  size_t f_Pos = 0;
  // Of the awaited line, this many bytes from f_Pos were searched for its
  // end; f_LineMax: its limit (0: no line awaited).
  size_t f_LineScanned = 0;
  size_t f_LineMax = 0;
  bool f_InItem = false;
  TKyvItemParse* f_Parse = nullptr;
};
