/*
 * Checks the single-threaded ring buffer against hand-traced cases and a std::deque model. Bytes
 * go in with PutToBuffer or InsertFill and leave with GetFromBuffer or Skip, and both sides wrap
 * around the end of the storage. PeekByte, ScanChar and CountChar read the stored bytes without
 * removing them, with offsets counted from the oldest byte. Requests that are too large raise an
 * exception from one family and leave the contents as they were.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "foundation/tzq_buffer_tus.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// Reads exactly n bytes into a string of that length, so a short read would raise rather than
// return fewer bytes.
std::string Get(TTzqBufferThreadUnSafe& b, int32_t n) {
  std::string out(size_t(n), '\0');
  b.GetFromBuffer(out.data(), n);
  return out;
}

void Put(TTzqBufferThreadUnSafe& b, const std::string& s) { b.PutToBuffer(s.data(), int32_t(s.size())); }

}  // namespace

TEST(BufferTus, CapacityIsAtLeastEightAndAMultipleOfEight) {
  // Capacity is at least 8 and rounds up to a multiple of 8: 9 becomes 16 and 17 becomes 24, while
  // 1000 is already a multiple and stays.
  struct Case { int32_t asked, capacity; } cases[] = {
      {-3, 8}, {0, 8}, {5, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}, {1000, 1000},
  };
  for (const auto& c : cases) {
    TTzqBufferThreadUnSafe b(c.asked);
    EXPECT_EQ(b.Capacity(), c.capacity) << c.asked;
    EXPECT_EQ(b.CanGetFromBuffer(), 0);
    EXPECT_EQ(b.CanPutToBuffer(), c.capacity);
  }
}

TEST(BufferTus, WritesAndReadsWrapInOrder) {
  TTzqBufferThreadUnSafe b(8);
  Put(b, "ABCDEF");
  EXPECT_EQ(Get(b, 4), "ABCD");
  Put(b, "GHIJK");  // wraps: 2 bytes at the end, 3 at the start
  EXPECT_EQ(b.CanGetFromBuffer(), 7);
  EXPECT_EQ(b.CanPutToBuffer(), 1);
  // Peeks, counts and scans see the stored bytes across the wrap.
  std::string peeked;
  // PeekByte offsets run from the oldest stored byte, so offset 0 is 'E' even though it sits near
  // the end of the storage.
  for (int32_t i = 0; i < 7; ++i) peeked += char(b.PeekByte(i));
  EXPECT_EQ(peeked, "EFGHIJK");
  EXPECT_EQ(Get(b, 7), "EFGHIJK");
  EXPECT_EQ(b.CanGetFromBuffer(), 0);
}

TEST(BufferTus, CountAndScanAcrossTheWrap) {
  TTzqBufferThreadUnSafe b(8);
  Put(b, "xxxxx\n");
  b.Skip(5);
  Put(b, "ab\ncd\n");  // stored: "\nab\ncd\n", wrapping after "\nab"
  EXPECT_EQ(b.CountChar('\n'), 3);
  // ScanChar gives the offset of the first match from the read position, or -1 when there is none;
  // 'c' sits at offset 4 in "\nab\ncd\n".
  EXPECT_EQ(b.ScanChar('\n'), 0);
  EXPECT_EQ(b.ScanChar('c'), 4);
  EXPECT_EQ(b.ScanChar('d'), 5);
  EXPECT_EQ(b.ScanChar('z'), -1);
  EXPECT_EQ(b.CountChar('z'), 0);
  b.Skip(1);
  // After one byte is skipped the stored text is "ab\ncd\n", so the first newline moves to offset
  // 2.
  EXPECT_EQ(b.ScanChar('\n'), 2);
  b.Clean();
  EXPECT_EQ(b.CanGetFromBuffer(), 0);
  EXPECT_EQ(b.ScanChar('\n'), -1);
  EXPECT_EQ(b.CountChar(0xFF), 0);  // the 0xFF filling is not data
}

TEST(BufferTus, FillAppendsCopiesOfOneByte) {
  TTzqBufferThreadUnSafe b(8);
  Put(b, "12345");
  b.Skip(4);
  // The read position is at 4 with one byte stored, so the six copies fill the slots from 5 to the
  // end and then from 0 on, leaving 7 of 8 slots used.
  b.InsertFill(6, '-');  // wraps
  EXPECT_EQ(Get(b, 7), "5------");
}

TEST(BufferTus, TooMuchIsRefusedAndChangesNothing) {
  TTzqBufferThreadUnSafe b(8);
  Put(b, "abcde");
  b.Skip(2);
  const std::u16string noSpace = u"Not enough free space in buffer";
  const std::u16string noData = u"Not enough data in buffer";
  // KyvRaised is compared with the exception's message text, so each check pins both the exception
  // type it is given and the message.
  EXPECT_EQ(KyvRaised<ETzqBufferNotEnoughtFreeSpace>([&] { Put(b, "123456"); }), noSpace);
  EXPECT_EQ(KyvRaised<ETzqBufferNotEnoughtFreeSpace>([&] { b.InsertFill(6, 'z'); }), noSpace);
  char sink[8];
  EXPECT_EQ(KyvRaised<ETzqBufferNotEnoughtData>([&] { b.GetFromBuffer(sink, 4); }), noData);
  EXPECT_EQ(KyvRaised<ETzqBufferNotEnoughtData>([&] { b.Skip(4); }), noData);
  EXPECT_EQ(KyvRaised<ETzqBufferInvalidOffset>([&] { b.PeekByte(-1); }), u"Invalid offset");
  EXPECT_EQ(KyvRaised<ETzqBufferNotEnoughtData>([&] { b.PeekByte(3); }), noData);
  // Three bytes were stored before the refusals and all three still come out, which shows that no
  // refused call moved a position.
  EXPECT_EQ(Get(b, 3), "cde");
  // The tree: callers catch the family.
  EXPECT_EQ(KyvRaised<ETzqBufferNotEnought>([&] { b.Skip(1); }), noData);
  EXPECT_EQ(KyvRaised<ETzqBufferException>([&] { b.PeekByte(-5); }), u"Invalid offset");
  EXPECT_EQ(KyvRaised<Exception>([&] { b.PeekByte(0); }), noData);
}

TEST(BufferTus, ZeroOrNegativeSizesDoNothing) {
  TTzqBufferThreadUnSafe b(8);
  Put(b, std::string(8, 'q'));  // full: a size check would throw
  char sink[1];
  for (int32_t n : {0, -1}) {
    b.PutToBuffer("zz", n);
    b.InsertFill(n, 'z');
    b.GetFromBuffer(sink, n);
    b.Skip(n);
    EXPECT_EQ(b.CanGetFromBuffer(), 8);
  }
  EXPECT_EQ(Get(b, 8), std::string(8, 'q'));
}

// Random puts, fills, gets and skips against a std::deque.
TEST(BufferTus, MatchesADeque) {
  std::mt19937 rng(11);
  TTzqBufferThreadUnSafe b(40);
  std::deque<uint8_t> model;
  uint8_t next = 0;
  for (int round = 0; round < 5000; ++round) {
    // Sizes run from 0 to 29 against a capacity of 40, so some puts and gets do not fit and are
    // skipped.
    int32_t n = int32_t(rng() % 30);
    int free = 40 - int(model.size());
    switch (rng() % 4) {
      case 0:
        // This continue applies to the for loop, so a round that does not fit also skips the
        // checks below it.
        if (n > free) continue;
        {
          std::vector<uint8_t> in(static_cast<size_t>(n));
          // next is a uint8_t and wraps after 255, so the same byte values come back and scans and
          // counts meet repeated bytes.
          for (auto& x : in) { x = next++; model.push_back(x); }
          b.PutToBuffer(in.data(), n);
        }
        break;
      case 1:
        if (n > free) continue;
        b.InsertFill(n, uint8_t(n));
        model.insert(model.end(), size_t(n), uint8_t(n));
        break;
      case 2:
        if (n > int(model.size())) continue;
        {
          std::vector<uint8_t> out(static_cast<size_t>(n));
          b.GetFromBuffer(out.data(), n);
          for (auto x : out) { ASSERT_EQ(x, model.front()); model.pop_front(); }
        }
        break;
      default:
        if (n > int(model.size())) continue;
        b.Skip(n);
        model.erase(model.begin(), model.begin() + n);
    }
    ASSERT_EQ(b.CanGetFromBuffer(), int32_t(model.size()));
    if (!model.empty()) {
      int32_t off = int32_t(rng() % model.size());
      ASSERT_EQ(b.PeekByte(off), model[size_t(off)]);
      uint8_t c = model[size_t(off)];
      // The offset is picked from the stored bytes, so c is always present; ScanChar must still
      // return its first occurrence, which can come before off.
      ASSERT_EQ(b.ScanChar(c), int32_t(std::find(model.begin(), model.end(), c) - model.begin()));
      ASSERT_EQ(b.CountChar(c), int32_t(std::count(model.begin(), model.end(), c)));
    }
  }
}
