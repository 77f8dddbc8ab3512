/*
 * Checks the free functions of the types unit against tables of inputs and expected results. The
 * areas covered are number parsers in several input forms, number writers into fixed buffers, byte
 * and wide-unit searches, ASCII case mapping with Latin-1 widening and narrowing, trims, UTF-8
 * decoding, delimited fields, a growing UTF-16 builder and tick arithmetic. Each table row runs
 * through every form of a function at once, so the forms must agree. Outputs are preset to a
 * sentinel, which shows that a failed call leaves them untouched.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::U;

}  // namespace

// ---- Parsers

struct ParseCase {
  const char* text;
  bool ok;
  // Used only when ok is true; for failing rows the output must still hold its sentinel, so this
  // value is ignored.
  std::int64_t value;
};

TEST(TypesParse, Int32Table) {
  // Leading bytes up to 32 are skipped, as the tab and 0x01 row shows, but trailing ones are not.
  // A lone sign fails. 2147483648 fails while -2147483648 passes, so the negative limit is one
  // larger than the positive one.
  const ParseCase cases[] = {
      {" 42", true, 42},
      {"42 ", false, 0},
      {"+", false, 0},
      {"-", false, 0},
      {"-x", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"\t\x01-7", true, -7},
      {"+0", true, 0},
      {"-0", true, 0},
      {"007", true, 7},
      {"+ 5", false, 0},
      {"5x", false, 0},
      {"--5", false, 0},
      {"2147483647", true, 2147483647},
      {"2147483648", false, 0},
      {"-2147483648", true, -2147483647LL - 1},
      {"-2147483649", false, 0},
      {"00000000002147483647", true, 2147483647},
      {"99999999999", false, 0},
      {"4294967296", false, 0},  // would wrap to 0 in 32-bit accumulation
  };
  for (const auto& c : cases) {
    // 12345 is the sentinel: a parser that returns false must leave its output holding it.
    std::int32_t w = 12345, a = 12345, p = 12345, b = 12345;
    const std::string bytes(c.text);
    // The same row goes through the UTF-16, std::string, NUL-terminated and pointer-plus-length
    // forms.
    EXPECT_EQ(TryStrToIntW(U(c.text), w), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(TryAnsiStrToInt(bytes, a), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(TryPAnsiCharToInt(c.text, p), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(TryAnsiBufToInt(bytes.data(), static_cast<int>(bytes.size()), b), c.ok) << '"' << c.text << '"';
    // The cast is exact for every ok row, since each of those values fits in 32 bits.
    const std::int32_t expect = c.ok ? static_cast<std::int32_t>(c.value) : 12345;
    EXPECT_EQ(w, expect) << '"' << c.text << '"';
    EXPECT_EQ(a, expect) << '"' << c.text << '"';
    EXPECT_EQ(p, expect) << '"' << c.text << '"';
    EXPECT_EQ(b, expect) << '"' << c.text << '"';
  }
}

TEST(TypesParse, Int64Table) {
  // The 32-bit limits now parse, and the failures sit at the 64-bit edges. 18446744073709551616 is
  // 2^64 and must be reported as overflow rather than accepted.
  const ParseCase cases[] = {
      {" 42", true, 42},
      {"42 ", false, 0},
      {"+", false, 0},
      {"", false, 0},
      {"2147483648", true, 2147483648LL},
      {"-2147483649", true, -2147483649LL},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min()},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},  // would wrap to 0 in 64-bit accumulation
      {"99999999999999999999", false, 0},
  };
  for (const auto& c : cases) {
    std::int64_t w = 12345, a = 12345;
    EXPECT_EQ(TryStrToInt64W(U(c.text), w), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(TryAnsiStrToInt64(c.text, a), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(w, c.ok ? c.value : 12345) << '"' << c.text << '"';
    EXPECT_EQ(a, c.ok ? c.value : 12345) << '"' << c.text << '"';
  }
}

TEST(TypesParse, BlankAndEndRulesDifferPerForm) {
  std::int32_t v = 0;
  // NUL is a blank only for the raw buffer form.
  const char nulLead[] = {'\0', ' ', '1', '2'};
  // The leading NUL is skipped with the space, so the parse starts at '1' and reads 12.
  EXPECT_TRUE(TryAnsiBufToInt(nulLead, 4, v));
  EXPECT_EQ(v, 12);
  // The std::string and UTF-16 forms see the same four units but reject the leading NUL.
  EXPECT_FALSE(TryAnsiStrToInt(std::string(nulLead, 4), v));
  EXPECT_FALSE(TryStrToIntW(std::u16string(u"\0 12", 4), v));
  // The end of the buffer ends the number, whatever follows it in memory.
  EXPECT_TRUE(TryAnsiBufToInt("123456", 3, v));
  EXPECT_EQ(v, 123);
  // A zero length leaves no digits and fails, as an empty string does; a null pointer fails for
  // both pointer forms.
  EXPECT_FALSE(TryAnsiBufToInt("123", 0, v));
  EXPECT_FALSE(TryAnsiBufToInt(nullptr, 3, v));
  EXPECT_FALSE(TryPAnsiCharToInt(nullptr, v));
  // A unit that merely has a digit as its low byte is not a digit.
  EXPECT_FALSE(TryStrToIntW(std::u16string(1, char16_t(0x0131)), v));
}

TEST(TypesParse, DigitsToInt) {
  std::int32_t v = 0;
  const char* s = "0420xyz";
  // Returns the pointer just past the consumed digits; the leading zero is a digit, so "0420"
  // gives 420.
  EXPECT_EQ(DigitsToInt(s, 4, v), s + 4);
  EXPECT_EQ(v, 420);
  // A zero count consumes nothing and still sets the value to 0.
  EXPECT_EQ(DigitsToInt(s, 0, v), s);
  EXPECT_EQ(v, 0);
  // The fifth character is 'x': every character in the count must be a digit, and a non-digit
  // throws EConvertError with this text instead of ending the number.
  EXPECT_EQ(KyvRaised([&] { DigitsToInt(s, 5, v); }), u"Not digit character");
  EXPECT_THROW(DigitsToInt("-1", 2, v), EConvertError);
  // Ten digits exceed 32 bits: the value wraps instead of overflowing.
  DigitsToInt("4294967295", 10, v);
  // 4294967295 is 2^32 − 1, whose 32-bit pattern reads as −1.
  EXPECT_EQ(v, -1);
  DigitsToInt("9999999999", 10, v);
  // 9999999999 − 2·2^32 = 1410065407, the value left after wrapping twice.
  EXPECT_EQ(v, static_cast<std::int32_t>(9999999999LL - 2 * 4294967296LL));
  const std::uint8_t bytes[] = {'1', '2'};
  // The unsigned-byte overload returns a pointer of its own type.
  EXPECT_EQ(DigitsToInt(bytes, 2, v), bytes + 2);
  EXPECT_EQ(v, 12);
}

TEST(TypesParse, TextToBool) {
  // Words match without regard to case (TRUE, On, Y), and any integer is accepted, nonzero meaning
  // true (2, -1). A leading blank is allowed only before a number: " 0" passes, " yes" fails. An
  // overflowing number fails.
  struct Case { const char16_t* text; bool ok; bool value; } cases[] = {
      {u"yes", true, true},   {u"2", true, true},     {u"0", true, false},   {u" yes", false, false},
      {u"TRUE", true, true},  {u"On", true, true},    {u"t", true, true},    {u"Y", true, true},
      {u"false", true, false}, {u"no", true, false},  {u"OFF", true, false}, {u"f", true, false},
      {u"n", true, false},    {u"-1", true, true},    {u" 0", true, false},  {u"yes ", false, false},
      {u"", false, false},    {u"maybe", false, false}, {u"99999999999999999999", false, false},
  };
  for (const auto& c : cases) {
    // Each row runs from both starting values, so a failure is seen to leave v as it was,
    // whichever value that was.
    for (bool initial : {false, true}) {
      bool v = initial;
      EXPECT_EQ(TryTextToBool(c.text, v), c.ok) << Utf16ToUtf8Simple(c.text);
      EXPECT_EQ(v, c.ok ? c.value : initial) << Utf16ToUtf8Simple(c.text);
    }
  }
}

// ---- Number writers

TEST(TypesNumbers, IntToAnsiBuf) {
  // size is the whole buffer including the terminating zero; every row has room for the digits,
  // the sign and that zero.
  struct Case { std::int32_t value; int size; const char* text; } cases[] = {
      {-2147483647 - 1, 12, "-2147483648"},
      {7, 2, "7"},
      {-7, 3, "-7"},
      {0, 2, "0"},
      {2147483647, 11, "2147483647"},
      {123, 20, "123"},
  };
  for (const auto& c : cases) {
    // The '#' fill shows that the writer places the text at the end and writes the terminator
    // itself.
    std::vector<char> buf(static_cast<size_t>(c.size), '#');
    int size = c.size;
    // size goes in as the buffer length and comes back as the text length; the returned pointer is
    // the first character.
    char* first = IntToAnsiBuf(buf.data(), c.value, size);
    EXPECT_EQ(std::string(first), c.text);
    EXPECT_EQ(size, static_cast<int>(std::string(c.text).size()));
    EXPECT_EQ(first + size, buf.data() + c.size - 1);  // right-aligned before the zero
  }
  // Each row is one unit short: the text plus its zero needs one more than given, e.g. -7 needs 3
  // and 10 needs 3.
  struct Bad { std::int32_t value; int size; } bad[] = {
      {-2147483647 - 1, 11}, {7, 1}, {7, 0}, {-7, 2}, {10, 2}, {2147483647, 10},
  };
  for (const auto& b : bad) {
    // One spare byte in front of the passed buffer catches any write before its start; it starts
    // at zero and must stay zero.
    std::vector<char> buf(static_cast<size_t>(b.size) + 1);
    int size = b.size;
    EXPECT_EQ(KyvRaised([&] { IntToAnsiBuf(buf.data() + 1, b.value, size); }), u"Buffer too small")
        << b.value << " " << b.size;
    EXPECT_EQ(buf[0], '\0') << "wrote before the buffer";
  }
}

TEST(TypesNumbers, IntToWideBufHasTheSameSizeTest) {
  char16_t buf[12];
  int size = 12;
  // 12 units are exactly filled (11 characters plus the zero), so the first character lands at the
  // buffer start.
  char16_t* first = IntToWideBuf(-2147483647 - 1, buf, size);
  EXPECT_EQ(std::u16string(first), u"-2147483648");
  EXPECT_EQ(size, 11);
  EXPECT_EQ(first, buf);
  size = 3;
  first = IntToWideBuf(-7, buf, size);
  EXPECT_EQ(std::u16string(first), u"-7");
  EXPECT_EQ(size, 2);

  // A short buffer used to be written past its start.
  struct Bad { std::int32_t value; int size; } bad[] = {{-2147483647 - 1, 11}, {7, 1}, {-7, 2}, {12345, 5}};
  for (const auto& b : bad) {
    // The guard unit 'G' before the passed buffer must survive the refused call.
    std::vector<char16_t> guard(static_cast<size_t>(b.size) + 1, u'G');
    int s = b.size;
    EXPECT_EQ(KyvRaised([&] { IntToWideBuf(b.value, guard.data() + 1, s); }), u"Buffer too small");
    EXPECT_EQ(guard[0], u'G');
  }
}

TEST(TypesNumbers, FixedWidthDigits) {
  // The sign is dropped and the last width digits are kept, padded with zeros on the left: -7 at
  // width 3 gives 007, and 12345 keeps 345. A width of zero or below writes nothing. The minimum
  // int32 yields its full magnitude 2147483648.
  struct Case { std::int32_t value; int width; const char* text; } cases[] = {
      {7, 3, "007"},    {-7, 3, "007"},  {12345, 3, "345"}, {0, 1, "0"},
      {5, 0, ""},       {5, -2, ""},     {-2147483647 - 1, 10, "2147483648"},
      {-2147483647 - 1, 12, "002147483648"},
  };
  for (const auto& c : cases) {
    char abuf[16] = {};
    char16_t wbuf[16] = {};
    // Both writers return a pointer past the last digit; the zero-filled buffers supply the
    // terminator.
    EXPECT_EQ(IntToAnsiDigits(abuf, c.value, c.width), abuf + std::string(c.text).size());
    EXPECT_EQ(std::string(abuf), c.text);
    EXPECT_EQ(IntToWideDigits(wbuf, c.value, c.width), wbuf + std::string(c.text).size());
    EXPECT_EQ(std::u16string(wbuf), U(c.text));
    EXPECT_EQ(IntToDigitsStr(c.value, c.width), U(c.text));
  }
}

// ---- Buffers

TEST(TypesBuffers, FindAndCount) {
  const std::string s = "ab\ncab\n";
  const char* p = s.data();
  // The length bounds the search: 'c' at offset 3 is found within 7 bytes but not within 3, and
  // zero or negative lengths find nothing.
  EXPECT_EQ(FindByte('c', p, 7), p + 3);
  EXPECT_EQ(FindByte('z', p, 7), nullptr);
  EXPECT_EQ(FindByte('c', p, 3), nullptr);
  EXPECT_EQ(FindByte('a', p, 0), nullptr);
  EXPECT_EQ(FindByte('a', p, -1), nullptr);
  EXPECT_EQ(FindLineFeed(p, 7), p + 2);
  // Only offsets 0 and 1 are scanned, so the line feed at offset 2 is missed.
  EXPECT_EQ(FindLineFeed(p, 2), nullptr);
  EXPECT_EQ(FindBytes(p, 7, "ab", 2), p);
  EXPECT_EQ(FindBytes(p + 1, 6, "ab", 2), p + 4);
  EXPECT_EQ(FindBytes(p, 7, "b\n", 2), p + 1);
  // The whole match fits in 5 bytes, since "ab\n" at offset 0 ends at 3.
  EXPECT_EQ(FindBytes(p, 5, "ab\n", 3), p);
  EXPECT_EQ(FindBytes(p + 1, 5, "ab\n", 3), nullptr);  // pattern would stick out of the buffer
  // An empty pattern finds nothing rather than matching at the start.
  EXPECT_EQ(FindBytes(p, 7, "", 0), nullptr);
  EXPECT_EQ(FindBytes(p, 1, "ab", 2), nullptr);
  EXPECT_EQ(CountByte(p, 7, '\n'), 2);
  // A null buffer counts zero instead of being read.
  EXPECT_EQ(CountByte(nullptr, 7, '\n'), 0);
  EXPECT_EQ(CountByte(p, 0, 'a'), 0);

  std::uint8_t u[] = {1, 2, 3};
  std::uint8_t* found = FindByte(3, u, 3);  // non-const in, non-const out
  ASSERT_EQ(found, u + 2);
  *found = 9;
  EXPECT_EQ(u[2], 9);

  const char16_t w[] = u"x\u3000yx";
  EXPECT_EQ(FindWideChar(w, u'\u3000', 4), w + 1);
  EXPECT_EQ(FindWideChar(w, u'z', 4), nullptr);
  // w holds 'x', U+3000, 'y', 'x'; two units cover only 'x' and U+3000, so 'y' is not reached.
  EXPECT_EQ(FindWideChar(w, u'y', 2), nullptr);
  EXPECT_EQ(CountWideChar(w, 4, u'x'), 2);
  EXPECT_EQ(CountWideChar(w, 0, u'x'), 0);
}

TEST(TypesBuffers, MoveCompareSilence) {
  char dst[8] = {};
  // Returns the end of the copied bytes; a zero or negative count copies nothing and returns dst.
  EXPECT_EQ(MoveBytesFwd(dst, "abc", 3), dst + 3);
  EXPECT_EQ(std::string(dst), "abc");
  EXPECT_EQ(MoveBytesFwd(dst, "zzz", 0), dst);
  EXPECT_EQ(MoveBytesFwd(dst, "zzz", -5), dst);
  // Only the first n bytes are compared, and counts of 0 and -1 compare as equal.
  EXPECT_TRUE(SameBytes("abc", "abd", 2));
  EXPECT_FALSE(SameBytes("abc", "abd", 3));
  EXPECT_TRUE(SameBytes("a", "b", 0));
  EXPECT_TRUE(SameBytes("a", "b", -1));
  const std::uint8_t silent[4] = {0, 0, 0, 0}, noisy[4] = {0, 0, 0, 1};
  EXPECT_FALSE(BufHasNonZero(silent, 4));
  EXPECT_TRUE(BufHasNonZero(noisy, 4));
  // The nonzero byte sits at index 3, outside a 3-byte scan.
  EXPECT_FALSE(BufHasNonZero(noisy, 3));
  EXPECT_FALSE(BufHasNonZero(noisy, 0));
}

TEST(TypesBuffers, PeakAbsSample16) {
  const std::int16_t minOnly[] = {-32768};
  // The peak comes back wider than int16, so −32768 reports 32768 rather than a negative value.
  EXPECT_EQ(PeakAbsSample16(minOnly, 1), 32768);
  const std::int16_t mixed[] = {3, -100, 99, 32767};
  // Only the first n samples count; 32767 lies past the first three.
  EXPECT_EQ(PeakAbsSample16(mixed, 3), 100);
  EXPECT_EQ(PeakAbsSample16(mixed, 4), 32767);
  EXPECT_EQ(PeakAbsSample16(mixed, 0), 0);
  EXPECT_EQ(PeakAbsSample16(mixed, -3), 0);
}

// ---- ASCII mapping, widening, narrowing

TEST(TypesText, AsciiCaseAndLatin1) {
  // Only a–z and A–Z change; é, É and the bordering characters {, `, @ and [ stay, so the range
  // ends are exact.
  EXPECT_EQ(AsciiUpperCaseW(u"ab\u00e9z{`@Z"), u"AB\u00e9Z{`@Z");
  EXPECT_EQ(AsciiLowerCaseW(u"AB\u00c9Z[@a"), u"ab\u00c9z[@a");
  EXPECT_EQ(AsciiUpperCaseA("az\xe9!"), "AZ\xe9!");
  // Narrowing keeps each unit's low byte: é gives 0xE9, U+0141 gives 0x41, and U+3000 gives 0x00.
  EXPECT_EQ(WideToAnsiTruncate(u"A\u00e9\u0141\u3000"), std::string("A\xe9\x41\x00", 4));
  // Widening maps each byte to the unit of the same value, treating bytes as unsigned, so 0xFF
  // becomes U+00FF.
  EXPECT_EQ(AnsiToWideExtend(std::string("A\xe9\xff\x00", 4)), std::u16string(u"A\u00e9\u00ff\0", 4));
  EXPECT_EQ(AnsiBufToWideExtend("\x80x", 2), u"\u0080x");
  EXPECT_EQ(AnsiBufToWideExtend("x", 0), u"");
  char16_t wbuf[4] = {};
  EXPECT_EQ(AnsiToWideExtendBuf(wbuf, "\xfe\x01", 2), wbuf + 2);
  EXPECT_EQ(std::u16string(wbuf), u"\u00fe\u0001");
  std::uint8_t abuf[3] = {};
  EXPECT_EQ(WideToAnsiTruncateBuf(abuf, u"\u01ff\u0020", 2), abuf + 2);
  EXPECT_EQ(abuf[0], 0xFF);
  EXPECT_EQ(abuf[1], 0x20);
}

TEST(TypesText, Trims) {
  // a holds NUL, tab, space, "x y", 0x01, space; the ANSI trims drop units 0 through 32 at each
  // end, so the 0x01 goes too.
  const std::string a = std::string("\0\t x y\x01 ", 8);
  EXPECT_EQ(TrimAnsi(a), "x y");
  EXPECT_EQ(TrimLeftAnsi(a), "x y\x01 ");
  EXPECT_EQ(TrimRightAnsi(a), std::string("\0\t x y", 6));
  EXPECT_EQ(TrimAnsi("   "), "");
  EXPECT_EQ(TrimAnsi("\xa0x\xa0"), "\xa0x\xa0");  // only 0..32
  // The same 0..32 rule applies to the wide left trim, so the no-break space stays.
  EXPECT_EQ(TrimLeftW(std::u16string(u"\0 \u00a0x ", 5)), u"\u00a0x ");
  // TrimUnicode follows IsUnicodeSpace instead: U+0085, U+00A0, U+3000, \v and \f are trimmed,
  // while 0x01 and U+2003 are kept.
  EXPECT_EQ(TrimUnicode(u"\u3000\t"), u"");
  EXPECT_EQ(TrimUnicode(u"\u0085\u00a0 \r\nx y\u3000\v\f"), u"x y");
  EXPECT_EQ(TrimUnicode(u"\u0001x\u2003"), u"\u0001x\u2003");
}

TEST(TypesText, UnicodeSpace) {
  // The spaces are tab through CR, space, U+0085, U+00A0 and U+3000; the second loop probes the
  // units beside each of them and other candidates such as U+2000 and U+FEFF.
  for (char16_t c : {9, 10, 11, 12, 13, 32, 0x85, 0xA0, 0x3000}) EXPECT_TRUE(IsUnicodeSpace(c)) << int(c);
  for (char16_t c : {0, 8, 14, 31, 33, 0x84, 0x86, 0x9F, 0xA1, 0x2000, 0x2FFF, 0x3001, 0xFEFF})
    EXPECT_FALSE(IsUnicodeSpace(c)) << int(c);
}

TEST(TypesText, Positions) {
  // Positions are 1-based and give the first match; 0 means not found, also for an empty needle or
  // an empty text.
  EXPECT_EQ(PosCharW(u'b', u"abcb"), 2);
  EXPECT_EQ(PosCharW(u'z', u"abc"), 0);
  EXPECT_EQ(PosCharW(u'a', u""), 0);
  EXPECT_EQ(PosStrW(u"cb", u"abcb"), 3);
  EXPECT_EQ(PosStrW(u"abcbx", u"abcb"), 0);
  EXPECT_EQ(PosStrW(u"", u"abc"), 0);
  EXPECT_EQ(PosStrW(u"a", u""), 0);
  EXPECT_EQ(PosStrW(u"abcb", u"abcb"), 1);
}

TEST(TypesText, EscapeControlChars) {
  // Units below 32 and the backslash itself become \x plus four uppercase hex digits; space, ~ and
  // é pass through.
  EXPECT_EQ(EscapeControlChars(u"a\tb"), u"a\\x0009b");
  EXPECT_EQ(EscapeControlChars(u"\\"), u"\\x005C");
  EXPECT_EQ(EscapeControlChars(std::u16string(u"\0\x1f ~\u00e9", 5)), u"\\x0000\\x001F ~\u00e9");
  EXPECT_EQ(EscapeControlChars(u""), u"");
}

struct Utf8Case {
  std::vector<std::uint8_t> bytes;
  std::u16string text;
};

TEST(TypesText, Utf8BufToUnicodeW) {
  // Decoding stops at a malformed or cut-off sequence and keeps what came before it. A four-byte
  // lead above U+10FFFF gives U+FFFD and decoding goes on, as the 0xF4 0x90 row followed by 'A'
  // shows.
  const Utf8Case cases[] = {
      {{0x41, 0xC3, 0xA9, 0x42}, u"A\u00e9B"},
      {{0x41, 0xC3, 0x42}, u"A"},                          // missing continuation
      {{0x41, 0xC3}, u"A"},                                // end inside a sequence
      {{0x41, 0xE2, 0x82}, u"A"},
      {{0x41, 0x80, 0x42}, u"A"},                          // stray continuation as a lead byte
      {{0x41, 0xF8, 0x88, 0x80, 0x80, 0x80}, u"A"},        // five-byte lead
      {{0xE2, 0x82, 0xAC, 0x7F}, u"\u20ac\u007f"},
      {{0x00, 0x41}, std::u16string(u"\0A", 2)},
      {{0xC0, 0x80}, std::u16string(1, u'\0')},            // overlong forms are not checked
      {{0xED, 0xA0, 0x80}, std::u16string(1, char16_t(0xD800))},  // nor surrogate values
      // Four-byte sequences become surrogate pairs instead of losing bits.
      {{0xF0, 0x9F, 0x98, 0x80}, u"\U0001F600"},
      {{0x61, 0xF0, 0x90, 0x80, 0x80, 0x62}, u"a\U00010000b"},
      {{0xF4, 0x8F, 0xBF, 0xBF}, u"\U0010FFFF"},
      {{0xF0, 0x9F, 0x98, 0x80, 0xF0, 0x9F, 0x98, 0x81, 0xF0, 0x9F, 0x98}, u"\U0001F600\U0001F601"},
      {{0xF4, 0x90, 0x80, 0x80, 0x41}, u"\uFFFDA"},         // above U+10FFFF
      {{0xF7, 0xBF, 0xBF, 0xBF}, u"\uFFFD"},
  };
  for (const auto& c : cases) {
    const std::u16string got = Utf8BufToUnicodeW(c.bytes.data(), static_cast<int>(c.bytes.size()));
    EXPECT_EQ(got, c.text) << "case of " << c.bytes.size() << " bytes starting " << int(c.bytes[0]);
  }
  // A zero length and a null pointer both give an empty result.
  EXPECT_EQ(Utf8BufToUnicodeW("abc", 0), u"");
  EXPECT_EQ(Utf8BufToUnicodeW(nullptr, 3), u"");
}

TEST(TypesText, Utf8ManySupplementaryCharacters) {
  // Twice as many units as lead bytes: the result must grow, not be cut to the lead count.
  std::string bytes;
  std::u16string expect;
  // 100 characters make 400 bytes, 100 lead bytes and 200 UTF-16 units.
  for (int i = 0; i < 100; ++i) {
    bytes += "\xF0\x9F\x98\x80";
    expect += u"\U0001F600";
  }
  EXPECT_EQ(Utf8BufToUnicodeW(bytes.data(), static_cast<int>(bytes.size())), expect);
}

// ---- Fields

TEST(TypesFields, ExtractAndCount) {
  // Fields are 1-based, and consecutive delimiters give an empty field; "," has two empty fields
  // and "" has none. A failing index clears the output, replacing "junk" with empty.
  struct Case { const char* line; int index; bool ok; const char* field; } cases[] = {
      {"a,,b", 1, true, "a"},  {"a,,b", 2, true, ""},  {"a,,b", 3, true, "b"}, {"a,,b", 4, false, ""},
      {"a,,b", 0, false, ""},  {"a,,b", -1, false, ""}, {"", 1, false, ""},    {",", 1, true, ""},
      {",", 2, true, ""},      {",", 3, false, ""},     {"abc", 1, true, "abc"}, {"x,yz", 2, true, "yz"},
  };
  for (const auto& c : cases) {
    std::string fa = "junk";
    std::u16string fw = u"junk";
    EXPECT_EQ(ExtractFieldA(c.line, ',', c.index, fa), c.ok) << c.line << " " << c.index;
    EXPECT_EQ(fa, c.field) << c.line << " " << c.index;
    EXPECT_EQ(ExtractFieldW(U(c.line), u',', c.index, fw), c.ok) << c.line << " " << c.index;
    EXPECT_EQ(fw, U(c.field)) << c.line << " " << c.index;
  }
  // The count is the number of delimiters plus one, except that an empty line counts 0.
  struct Count { const char* line; int n; } counts[] = {{"a,,b", 3}, {",", 2}, {"", 0}, {"abc", 1}, {",,,", 4}};
  for (const auto& c : counts) {
    EXPECT_EQ(FieldCountA(c.line, ','), c.n) << c.line;
    EXPECT_EQ(FieldCountW(U(c.line), u','), c.n) << c.line;
  }
}

TEST(TypesFields, RightAndCopyFrom) {
  // n of zero or below gives empty; n beyond the length gives the whole string.
  EXPECT_EQ(RightStrA("abcdef", 2), "ef");
  EXPECT_EQ(RightStrA("abcdef", 0), "");
  EXPECT_EQ(RightStrA("abcdef", -3), "");
  EXPECT_EQ(RightStrA("abc", 10), "abc");
  // The start is 1-based: starts of 1 or below give the whole string, and a start past the end
  // gives empty.
  struct Case { int from; const char* result; } cases[] = {
      {-1, "abcd"}, {0, "abcd"}, {1, "abcd"}, {2, "bcd"}, {4, "d"}, {5, ""}, {100, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CopyFromA("abcd", c.from), c.result) << c.from;
    EXPECT_EQ(CopyFromW(u"abcd", c.from), U(c.result)) << c.from;
  }
}

// ---- Builder and constants

TEST(TypesBuilder, GrowsInBlocksOf64) {
  // Len counts the units in use; Text is sized to Capacity, which starts at 0.
  TStringBldU b;
  EXPECT_EQ(b.Len, 0);
  EXPECT_EQ(b.Capacity, 0);
  EXPECT_EQ(StringBldUToStr(b), u"");
  // An empty append reserves nothing.
  StringBldUAddStr(b, u"");
  EXPECT_EQ(b.Capacity, 0);
  StringBldUAddChar(b, u'x');
  // The growth rule is needed + needed/2 + 63 with the low 6 bits cleared: 1 + 0 + 63 = 64.
  EXPECT_EQ(b.Capacity, 64);
  EXPECT_EQ(b.Text.size(), 64u);
  StringBldUAddStr(b, std::u16string(63, u'y'));
  EXPECT_EQ(b.Capacity, 64);  // exactly full
  StringBldUAddChar(b, u'z');
  EXPECT_EQ(b.Capacity, 128);  // 65 + 32 + 63 = 160, low 6 bits cleared
  StringBldUAddStr(b, std::u16string(200, u'\u3000'));
  EXPECT_EQ(b.Len, 265);
  // 265 + 132 + 63 = 460, which clears to 448.
  EXPECT_EQ(b.Capacity, (265 + 132 + 63) & ~63);
  // The result holds only the Len units, not the unused capacity behind them.
  EXPECT_EQ(StringBldUToStr(b), u"x" + std::u16string(63, u'y') + u"z" + std::u16string(200, u'\u3000'));
}

TEST(TypesConstants, TicksAndMask) {
  EXPECT_EQ(std::u16string(AllFilesMask), u"*.*");
  static_assert(sizeof(TTzqTick32) == 4 && !std::numeric_limits<TTzqTick32>::is_signed, "");
  // The difference is aTo − aFrom modulo 2^32: from 4294967000 across the wrap to 200 is 296 + 200
  // = 496.
  EXPECT_EQ(TicksDiff(4294967000u, 200u), 496u);
  EXPECT_EQ(TicksDiff(100u, 50u), 4294967246u);  // aTo before aFrom is a huge interval, not negative
}
