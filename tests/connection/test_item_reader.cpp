/*
 * Feeds byte streams to TKyvItemReader in pieces and checks which items it hands to a sink. Append
 * stores bytes. Parse reads a marker byte, asks the sink's BeginItem for a parse object (null for
 * an item that is the marker alone), feeds that object the item's bytes over as many parses as
 * they need, then calls EndItem. The items here note what they saw into one text, so a run's whole
 * result is a string to compare. Further tests cover the bound on held bytes, a time budget per
 * parse, a failing item and a client list read in pieces.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/tzq_kyv_item_reader.h"
#include "connection/tzq_kyv_proto_lists.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "tests/connection/kyv_lists_golden.h"
#include "tests/support/kyv_test_charsets.h"

using namespace std::string_literals;

namespace {

// Lines that a test's item writes down as they come.
class TNotedLines final : public TKyvItemLines {
 public:
  // Counted lines with aHead bytes before the count line, each line kept up to aLineMax bytes; it
  // writes into the sink's note by reference.
  TNotedLines(std::string& aNote, int32_t aHead, int32_t aLineMax)
      : TKyvItemLines(aHead, true, 0, aLineMax), f_Note(aNote) {}

 protected:
  // Notes the count line as "n<line>;" and returns it as the number of lines that follow. The text
  // "bad" throws, so a test can see an item fail.
  int32_t OnCount(const std::string& aLine) override {
    if (aLine == "bad") throw std::runtime_error("bad count");
    f_Note += "n" + aLine + ";";
    return std::stoi(aLine);
  }
  // Notes each line as "<index>=<line>;", index from 0, e.g. "0=first;".
  void OnLine(int32_t aIndex, const std::string& aLine) override {
    f_Note += std::to_string(aIndex) + "=" + aLine + ";";
  }

 private:
  std::string& f_Note;
};

// The test stream's markers: K alone, B three bytes, L two skipped bytes, a
// count line and that many lines (each kept up to 8 bytes), S one line
// kept up to 4000 bytes.
class TNotingSink final : public TKyvItemSink {
 public:
  std::string Note;
  int Items = 0;

  // Notes "[" and the marker before the item's body. The parse objects are members, so each stays
  // alive until the reader ends its item.
  TKyvItemParse* BeginItem(uint8_t aMarker) override {
    Note += "[" + std::string(1, static_cast<char>(aMarker));
    f_Marker = aMarker;
    switch (aMarker) {
      // No parse object: the item is the marker byte alone.
      case 'K': return nullptr;
      case 'B': f_Bytes = TKyvItemBytes(3); return &f_Bytes;
      case 'L': f_Lines = std::make_unique<TNotedLines>(Note, 2, 8); return f_Lines.get();
      case 'S':
        f_Single = std::make_unique<TSingle>(Note);
        return f_Single.get();
      // Any other marker throws out of Parse.
      default: throw std::runtime_error("unknown marker");
    }
  }

  // "]" is noted only here, so an item that fails partway leaves an open "[L" behind.
  void EndItem() override {
    if (f_Marker == 'B') Note += ":" + f_Bytes.Bytes();
    Note += "]";
    ++Items;
  }

 private:
  class TSingle final : public TKyvItemLines {
   public:
    // One line with no count line and no head, kept to 4000 bytes; it notes only the kept length,
    // e.g. ":4000" for a 5000-byte line.
    explicit TSingle(std::string& aNote) : TKyvItemLines(0, false, 1, 4000), f_Note(aNote) {}

   protected:
    void OnLine(int32_t, const std::string& aLine) override {
      f_Note += ":" + std::to_string(aLine.size());
    }

   private:
    std::string& f_Note;
  };

  uint8_t f_Marker = 0;
  TKyvItemBytes f_Bytes;
  std::unique_ptr<TNotedLines> f_Lines;
  std::unique_ptr<TSingle> f_Single;
};

// "Babc" gives [B:abc]. After "L", the two zero bytes are skipped and count 3 gives "first", an
// empty line, and "longer than eight" cut to 8 bytes. 5000 y give [S:4000]. In "L\r\n0\r\n", the
// skipped head is CR LF and the count is 0. "B\n\r\n" takes three raw bytes, line ends and all.
const std::string kStream = "K"s + "Babc" + "L\0\0"s + "3\r\nfirst\r\n\r\nlonger than eight\n"s + "KK" + "S" +
                            std::string(5000, 'y') + "\r\n" + "L\r\n0\r\n" + "B\n\r\n" + "K";
const std::string kNote =
    "[K][B:abc][Ln3;0=first;1=;2=longer t;][K][K][S:4000][Ln0;][B:\n\r\n][K]";

// Feeds aStream in pieces of aPiece bytes, parsing after each piece.
std::string NoteInPieces(const std::string& aStream, size_t aPiece) {
  // Every parse must stop only for lack of bytes, since the budget is never spent, and nothing may
  // be pending once the stream ends.
  TKyvItemReader reader;
  TNotingSink sink;
  for (size_t at = 0; at < aStream.size(); at += aPiece) {
    reader.Append(aStream.substr(at, aPiece));
    EXPECT_EQ(reader.Parse(sink, 1000000), TKyvItemReader::kpe_NeedBytes);
  }
  EXPECT_FALSE(reader.Pending());
  return sink.Note;
}

TEST(KyvItemReader, PiecesOfEverySizeGiveTheSameItems) {
  // Every piece size from 1 byte to the whole stream, so each item and each line end is cut at
  // every point.
  for (size_t piece = 1; piece <= kStream.size(); ++piece)
    ASSERT_EQ(NoteInPieces(kStream, piece), kNote) << "pieces of " << piece;
}

TEST(KyvItemReader, AnItemCutShortWaitsAndTellsItIsPending) {
  TKyvItemReader reader;
  TNotingSink sink;
  reader.Append("KL\0\0"s + "2\r\nx\r\n");
  EXPECT_EQ(reader.Parse(sink, 1000000), TKyvItemReader::kpe_NeedBytes);
  EXPECT_EQ(sink.Note, "[K][Ln2;0=x;");
  // The item is still open, yet the bytes it has already used are not held.
  EXPECT_TRUE(reader.Pending());
  EXPECT_EQ(reader.Held(), 0u);
  reader.Append("y\r\nK");
  reader.Parse(sink, 1000000);
  EXPECT_EQ(sink.Note, "[K][Ln2;0=x;1=y;][K]");
  EXPECT_FALSE(reader.Pending());
}

TEST(KyvItemReader, HoldsNoMoreThanItsBoundAndWhatALineKeeps) {
  const size_t bound = 16 * 1024;
  TKyvItemReader reader(bound);
  TNotingSink sink;
  // A flood of one-byte items: taken while there is room, each parse
  // empties what is held.
  const std::string flood(100000, 'K');
  size_t at = 0;
  while (at < flood.size()) {
    // Room only says whether more may be taken, so a 3000-byte piece can overrun the bound by less
    // than one piece; hence bound + 3000 below.
    while (reader.Room() > 0 && at < flood.size()) {
      reader.Append(flood.substr(at, 3000));
      at += 3000;
    }
    EXPECT_LT(reader.Held(), bound + 3000);
    reader.Parse(sink, 1000000);
    // One-byte items never wait, so each parse empties what is held.
    EXPECT_EQ(reader.Held(), 0u);
  }
  // Each of the 100000 K bytes is one item, the shorter last piece included.
  EXPECT_EQ(sink.Items, 100000);
  // A line without its end keeps its first bytes only, however long it runs.
  reader.Append("S");
  for (int i = 0; i < 1000; ++i) {
    reader.Append(std::string(1000, 'z'));
    // At most the 4000 kept bytes plus the new 1000 before a parse, and only the 4000 the line
    // keeps after it.
    ASSERT_LE(reader.Held(), 4000u + 1000u);
    reader.Parse(sink, 1000000);
    ASSERT_LE(reader.Held(), 4000u);
  }
  reader.Append("zz\nK");
  reader.Parse(sink, 1000000);
  // The last 11 characters: the long line noted at its kept 4000 bytes, then the K after it.
  EXPECT_EQ(sink.Note.substr(sink.Note.size() - 11), "[S:4000][K]");
}

// Several takes before a parse: the bytes after the end of the awaited line
// are kept whole, whatever comes after them.
TEST(KyvItemReader, BytesAfterTheAwaitedLineAreKeptAcrossTakes) {
  TKyvItemReader reader;
  TNotingSink sink;
  reader.Append("S" + std::string(5000, 'a'));
  // The first parse keeps 4000 of the 5000 a and drops the rest while it waits for the line's end.
  reader.Parse(sink, 1000000);
  reader.Append("a\nL\0\0"s + "2\r\n");
  reader.Append("one long line\r");
  // "one long line" is cut to "one long"; its CR and LF arrive in two takes.
  reader.Append("\ntwo\r\nK");
  reader.Parse(sink, 1000000);
  EXPECT_EQ(sink.Note, "[S:4000][Ln2;0=one long;1=two;][K]");
}

TEST(KyvItemReader, APassEndsWhenItsBudgetIsSpentAndTheNextGoesOn) {
  TKyvItemReader reader;
  TTzqTick32 now = 0;
  reader.Clock = [&now] { return now++; };
  TNotingSink sink;
  reader.Append(std::string(10, 'K'));
  // The clock moves one tick a reading: the start and one item per tick.
  EXPECT_EQ(reader.Parse(sink, 3), TKyvItemReader::kpe_Budget);
  EXPECT_EQ(sink.Items, 3);
  // The second pass again takes 3 items, for 6 in all; the last pass, with room to spare, takes
  // the 4 left and stops for lack of bytes.
  EXPECT_EQ(reader.Parse(sink, 3), TKyvItemReader::kpe_Budget);
  EXPECT_EQ(sink.Items, 6);
  EXPECT_EQ(reader.Parse(sink, 100), TKyvItemReader::kpe_NeedBytes);
  EXPECT_EQ(sink.Items, 10);
}

TEST(KyvItemReader, AFailingItemRaisesAndClearLeavesNothing) {
  TKyvItemReader reader;
  TNotingSink sink;
  reader.Append("L\0\0bad\r\nK"s);
  // OnCount throws on "bad"; the K behind it is still held.
  EXPECT_THROW(reader.Parse(sink, 1000000), std::runtime_error);
  // Drops the unread K and the open item.
  reader.Clear();
  EXPECT_FALSE(reader.Pending());
  reader.Append("K");
  reader.Parse(sink, 1000000);
  // "[L" with no "]": EndItem never ran for the failed item, and the K before Clear is gone.
  EXPECT_EQ(sink.Note, "[L[K]");
}

// A client list in pieces of every size reads as the whole list does.
TEST(KyvItemReader, AListInPiecesIsTheListReadWhole) {
  TAnsiUnicodeConverter conv;
  conv.SetCharsetsCodeList(KyvTestCharsetList());
  conv.SetCharsetName(u"ISO-8859-1");
  TKyvListBytesInput whole(kyv_lists_golden::kClientsTlv);
  // The list read whole with the same charset is the reference.
  const TKyvClientsArray expected = ReadClientListTlv(whole, conv);
  // Two copies of the list, each after a "T" marker.
  const std::string stream = "T" + kyv_lists_golden::kClientsTlv + "T" + kyv_lists_golden::kClientsTlv;

  struct TSink final : TKyvItemSink {
    const TAnsiUnicodeConverter& Conv;
    std::unique_ptr<TKyvListItem<TKyvClientsArray>> Item;
    std::vector<TKyvClientsArray> Lists;
    explicit TSink(const TAnsiUnicodeConverter& aConv) : Conv(aConv) {}
    // A fresh list item for each marker, whatever the marker byte.
    TKyvItemParse* BeginItem(uint8_t) override {
      Item = ClientListTlvItem(Conv);
      return Item.get();
    }
    // Moves the finished list out of the item.
    void EndItem() override { Lists.push_back(Item->TakeResult()); }
  };
  // Piece sizes from 1 byte up to the whole stream.
  for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(100), stream.size()}) {
    TKyvItemReader reader;
    TSink sink(conv);
    for (size_t at = 0; at < stream.size(); at += piece) {
      reader.Append(stream.substr(at, piece));
      reader.Parse(sink, 1000000);
    }
    ASSERT_EQ(sink.Lists.size(), 2u) << piece;
    for (const auto& list : sink.Lists) {
      ASSERT_EQ(list.size(), expected.size()) << piece;
      for (size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(list[i].cr_ClientID, expected[i].cr_ClientID);
        EXPECT_EQ(list[i].CallsignOpname, expected[i].CallsignOpname);
        EXPECT_EQ(list[i].Description, expected[i].Description);
      }
    }
  }
}

}  // namespace
