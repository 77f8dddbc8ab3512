/*
 * Tests for the POSIX charset layer, on non-Windows builds only. They cover the process-wide
 * system charset used by the console, system-ANSI and hook conversions, the UTF-8 helpers, and the
 * per-link TAnsiUnicodeConverter. SystemCharsetTest saves the system charset in SetUp and restores
 * it in TearDown, and its Use switches charset and checks that the upper-cased name took effect.
 * The same fixture texts and their byte forms in several charsets serve both the system functions
 * and the converter. The threaded tests give each of six threads its own failure slot, so no
 * counter is shared.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_charset.h"

#if !defined(_WIN32)
#include "foundation/posix/tzq_charset_bsd.h"

namespace {

// Expected bytes come from Python's codecs.
const std::u16string kRussian = u"Привет, мир! Ёё";
// Each Russian byte string has fifteen bytes, one per UTF-16 unit of kRussian, so the three
// single-byte charsets keep the text's length.
const std::string kRussianKoi8 = "\xF0\xD2\xC9\xD7\xC5\xD4\x2C\x20\xCD\xC9\xD2\x21\x20\xB3\xA3";
const std::string kRussianCp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2\x2C\x20\xEC\xE8\xF0\x21\x20\xA8\xB8";
const std::string kRussianCp866 = "\x8F\xE0\xA8\xA2\xA5\xE2\x2C\x20\xAC\xA8\xE0\x21\x20\xF0\xF1";
const std::u16string kWestern = u"déjà € Œ";
// Eight bytes for the eight characters of kWestern, the euro sign included.
const std::string kWesternLatin9 = "\x64\xE9\x6A\xE0\x20\xA4\x20\xBC";
// U+1F600 is a surrogate pair, so kMixed has 5 UTF-16 units, while UTF-8 takes 1+2+3+4 = 10 bytes,
// the length of kMixedUtf8.
const std::u16string kMixed = u"aé€\U0001F600";
const std::string kMixedUtf8 = "\x61\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

// One surrogate half per string: 0xD83D lies in the high range D800–DBFF and 0xDE00 in the low
// range DC00–DFFF, so neither has a partner.
const std::u16string kLoneHigh(1, char16_t(0xD83D));
const std::u16string kLoneLow(1, char16_t(0xDE00));

// The system charset is process-wide: every test that changes it puts the
// one it found back.
class SystemCharsetTest : public ::testing::Test {
 protected:
  // The name is saved as GetSystemCharset reports it; TearDown widens it one char per unit,
  // because SetConsoleCharsetName takes UTF-16.
  void SetUp() override { f_Saved = GetSystemCharset(); }
  void TearDown() override {
    SetConsoleCharsetName(std::u16string(f_Saved.begin(), f_Saved.end()));
  }
  // A failed ASSERT here ends only Use, not the calling test, so the case loop goes on with
  // whatever charset is in force.
  void Use(const char16_t* aName) {
    SetConsoleCharsetName(aName);
    std::string want;
    // ASCII a–z are shifted down by 32 to upper case, e.g. 'r' (114) becomes 'R' (82), so
    // u"koi8-r" is expected back as "KOI8-R".
    for (const char16_t* p = aName; *p; ++p) want += static_cast<char>(*p >= u'a' && *p <= u'z' ? *p - 32 : *p);
    ASSERT_EQ(GetSystemCharset(), want);
  }
  std::string f_Saved;
};

struct EncodeCase {
  const char16_t* charset;
  std::u16string text;
  std::string bytes;
};

// On POSIX the console and system ANSI share one charset, so each case expects the same bytes from
// both conversions.
TEST_F(SystemCharsetTest, ConsoleTextInTheSystemCharset) {
  const EncodeCase cases[] = {
      {u"KOI8-R", kRussian, kRussianKoi8},
      {u"CP1251", kRussian, kRussianCp1251},
      {u"CP866", kRussian, kRussianCp866},
      {u"ISO8859-15", kWestern, kWesternLatin9},
      {u"UTF-8", kMixed, kMixedUtf8},
      {u"UTF-8", u"", ""},
      // A character the charset lacks becomes one '?', a non-BMP one included.
      {u"KOI8-R", u"a€b", "a?b"},
      {u"KOI8-R", u"x\U0001F600y", "x?y"},
      {u"ISO8859-15", u"\U0001F600\U0001F600", "??"},
      // Unpaired surrogates cost one '?' each and leave the line intact.
      {u"KOI8-R", u"Ё" + kLoneHigh, "\xB3?"},
      {u"KOI8-R", kLoneLow + u"Ё", "?\xB3"},
      {u"UTF-8", u"é" + kLoneHigh + u"é", "\xC3\xA9?\xC3\xA9"},
      {u"UTF-8", u"é" + kLoneHigh, "\xC3\xA9?"},
  };
  for (const auto& c : cases) {
    Use(c.charset);
    // The trace shows the first three letters of the charset name, e.g. "KOI" or "CP8".
    EXPECT_EQ(UnicodeToConsole(c.text), c.bytes) << std::string(c.charset, c.charset + 3);
    EXPECT_EQ(UnicodeToSystemAnsi(c.text), c.bytes);
  }
}

// Bytes are decoded back to the text, and the text also goes out and back through the two system
// text hooks.
TEST_F(SystemCharsetTest, SystemTextRoundTrips) {
  const EncodeCase cases[] = {
      {u"KOI8-R", kRussian, kRussianKoi8},
      {u"CP1251", kRussian, kRussianCp1251},
      {u"CP866", kRussian, kRussianCp866},
      {u"ISO8859-15", kWestern, kWesternLatin9},
      {u"UTF-8", kMixed, kMixedUtf8},
  };
  for (const auto& c : cases) {
    Use(c.charset);
    EXPECT_EQ(SystemAnsiToUnicode(c.bytes), c.text);
    EXPECT_EQ(FromSystemTextHook(ToSystemTextHook(c.text)), c.text);
  }
  EXPECT_EQ(SystemAnsiToUnicode(""), u"");
}

// Once the input is not valid UTF-8, the whole string falls back to widening each byte to U+00xx,
// so even the valid pair in "\xC3\xA9\xFF" returns as two units instead of one.
TEST_F(SystemCharsetTest, InvalidSystemBytesAreWidened) {
  Use(u"UTF-8");
  // Not UTF-8 anywhere, in the middle, cut short at the end.
  EXPECT_EQ(SystemAnsiToUnicode("\xE9t\xE9"), u"\u00E9t\u00E9");
  EXPECT_EQ(SystemAnsiToUnicode("\xC3\xA9\xFF"), u"\u00C3\u00A9\u00FF");
  EXPECT_EQ(SystemAnsiToUnicode("a\xE2\x82"), u"a\u00E2\u0082");
}

// Only the two system text hooks convert; ToConsoleTextHook and FromSystemAnsiHook hand the bytes
// back unchanged, control byte and 0xFF included.
TEST_F(SystemCharsetTest, HooksOnPosix) {
  Use(u"KOI8-R");
  EXPECT_EQ(ToSystemTextHook(u"Ёж"), "\xB3\xD6");
  EXPECT_EQ(FromSystemTextHook("\xB3\xD6"), u"Ёж");
  // System text already is console bytes and what libraries return.
  const std::string raw = "\xB3\xD6\x01\xFF";
  EXPECT_EQ(ToConsoleTextHook(raw), raw);
  EXPECT_EQ(FromSystemAnsiHook(raw), raw);
}

// The name is upper-cased before use; a name iconv rejects and the empty name both keep the
// charset already in force.
TEST_F(SystemCharsetTest, SetConsoleCharsetName) {
  Use(u"UTF-8");
  SetConsoleCharsetName(u"koi8-r");
  EXPECT_EQ(GetSystemCharset(), "KOI8-R");
  EXPECT_EQ(UnicodeToConsole(u"Ё"), "\xB3");
  // iconv does not know it: nothing changes, nothing is reported.
  SetConsoleCharsetName(u"NO-SUCH-CHARSET-XYZ");
  EXPECT_EQ(GetSystemCharset(), "KOI8-R");
  SetConsoleCharsetName(u"");
  EXPECT_EQ(GetSystemCharset(), "KOI8-R");
  // Only the low byte of each unit counts: U+0155 narrows to 'U'.
  SetConsoleCharsetName(u"\u0155tf-8");
  EXPECT_EQ(GetSystemCharset(), "UTF-8");
}

// count bounds the bytes read: 0 and -1 both give an empty text, and 2 takes only "ab" of "abc".
TEST(Utf8Text, Decoding) {
  struct Case {
    std::string bytes;
    int count;
    std::u16string text;
  } cases[] = {
      {"\xC3\xA9", 2, u"\u00E9"},
      {kMixedUtf8, static_cast<int>(kMixedUtf8.size()), kMixed},
      // Not UTF-8: every byte is widened.
      {"\xE9", 1, u"\u00E9"},
      {"A\xC3", 2, u"A\u00C3"},
      {"\xED\xA0\x80", 3, u"\u00ED\u00A0\u0080"},
      {"abc", 0, u""},
      {"abc", -1, u""},
      {"abc", 2, u"ab"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8BufToUnicode(c.bytes.data(), c.count), c.text) << c.bytes;
  EXPECT_EQ(Utf8ToUnicode("\xC3\xA9\xF0\x9F\x98\x80"), u"é\U0001F600");
  // A lead byte with nothing after it is widened too.
  EXPECT_EQ(Utf8ToUnicode("\xC3"), u"\u00C3");
}

TEST(Utf8Text, Encoding) {
  EXPECT_EQ(UnicodeToUtf8(kMixed), kMixedUtf8);
  EXPECT_EQ(UnicodeToUtf8(u""), "");
  // An unpaired low surrogate becomes one '?' in UTF-8.
  EXPECT_EQ(UnicodeToUtf8(u"a" + kLoneLow + u"b"), "a?b");
  // The highest and lowest non-BMP code points survive the round trip.
  EXPECT_EQ(Utf8ToUnicode(UnicodeToUtf8(u"\U0010FFFF\U00010000")), u"\U0010FFFF\U00010000");
}

// The converter of the links.

TEST(AnsiUnicodeConverter, NewConverterMapsBytesOneToOne) {
  // A default converter has no name and maps bytes 0–255 to U+0000–U+00FF.
  TAnsiUnicodeConverter c;
  EXPECT_EQ(c.CharsetName(), u"");
  EXPECT_EQ(c.AnsiToUnicode("\xC0\xFF" "a"), u"\u00C0\u00FFa");
  EXPECT_EQ(c.UnicodeToAnsi(u"\u00E9Ё\U0001F600"), "\xE9???");
  EXPECT_EQ(c.AnsiToUnicode(""), u"");
  EXPECT_EQ(c.UnicodeToAnsi(u""), "");
}

// Names are trimmed, ideographic space U+3000 included, and upper-cased. Each charset is checked
// both ways and through AnsiBufToUnicode, whose zero or negative length gives an empty text.
TEST(AnsiUnicodeConverter, NamedCharsets) {
  const struct {
    const char16_t* written;
    const char16_t* name;
    std::u16string text;
    std::string bytes;
  } cases[] = {
      {u" koi8-r ", u"KOI8-R", kRussian, kRussianKoi8},
      {u"\tcp1251\u3000", u"CP1251", kRussian, kRussianCp1251},
      {u"Cp866", u"CP866", kRussian, kRussianCp866},
      {u"iso8859-15", u"ISO8859-15", kWestern, kWesternLatin9},
      {u"utf-8", u"UTF-8", kMixed, kMixedUtf8},
  };
  for (const auto& k : cases) {
    TAnsiUnicodeConverter c;
    c.SetCharsetName(k.written);
    EXPECT_EQ(c.CharsetName(), k.name);
    EXPECT_EQ(c.UnicodeToAnsi(k.text), k.bytes);
    EXPECT_EQ(c.AnsiToUnicode(k.bytes), k.text);
    EXPECT_EQ(c.AnsiBufToUnicode(k.bytes.data(), static_cast<int>(k.bytes.size())), k.text);
    EXPECT_EQ(c.AnsiBufToUnicode(k.bytes.data(), 0), u"");
    EXPECT_EQ(c.AnsiBufToUnicode(k.bytes.data(), -5), u"");
  }
}

TEST(AnsiUnicodeConverter, BinMode) {
  TAnsiUnicodeConverter c;
  c.SetCharsetName(u"bin");
  EXPECT_EQ(c.CharsetName(), u"BIN");
  EXPECT_EQ(c.AnsiToUnicode("\xC0\xFF"), u"\u00C0\u00FF");
  EXPECT_EQ(c.UnicodeToAnsi(u"\u00E9"), "\xE9");
  EXPECT_EQ(c.UnicodeToAnsi(u"Ё\U0001F600"), "???");
  // Leaving BIN for KOI8-R decodes the next bytes as KOI8-R.
  c.SetCharsetName(u"KOI8-R");
  EXPECT_EQ(c.AnsiToUnicode("\xC0\xFF"), u"юЪ");
  c.SetCharsetName(u"BIN");
  EXPECT_EQ(c.AnsiToUnicode("\xC0\xFF"), u"\u00C0\u00FF");
}

// A name of spaces trims to empty, and the converter goes back to one-to-one bytes.
TEST(AnsiUnicodeConverter, EmptyNameReturnsToBytes) {
  TAnsiUnicodeConverter c;
  c.SetCharsetName(u"KOI8-R");
  c.SetCharsetName(u"  ");
  EXPECT_EQ(c.CharsetName(), u"");
  EXPECT_EQ(c.AnsiToUnicode("\xC0"), u"\u00C0");
  EXPECT_EQ(c.UnicodeToAnsi(u"Ё"), "?");
}

// The exception text carries the name as written, two spaces included, while CharsetName keeps it
// trimmed and upper-cased.
TEST(AnsiUnicodeConverter, UnknownCharsetName) {
  TAnsiUnicodeConverter c;
  c.SetCharsetName(u"KOI8-R");
  try {
    c.SetCharsetName(u" no-such-charset ");
    FAIL() << "no exception";
  } catch (const EAnsiUnicodeConverterInvalidCharsetName& e) {
    EXPECT_EQ(e.Message(), u"Invalid or unknown charset name:  no-such-charset ");
    EXPECT_STREQ(e.what(), "Invalid or unknown charset name:  no-such-charset ");
  }
  // The name is in force but has no descriptors: bytes map one to one.
  EXPECT_EQ(c.CharsetName(), u"NO-SUCH-CHARSET");
  EXPECT_EQ(c.AnsiToUnicode("\xC0"), u"\u00C0");
  EXPECT_EQ(c.UnicodeToAnsi(u"\u00C0Ё"), "\xC0?");
  // The same name again changes nothing; a good name recovers.
  EXPECT_NO_THROW(c.SetCharsetName(u"no-such-charset"));
  c.SetCharsetName(u"koi8-r");
  EXPECT_EQ(c.AnsiToUnicode("\xC0"), u"ю");
  // The whole family is caught through the base classes.
  EXPECT_THROW(c.SetCharsetName(u"cp-1251-x"), EAnsiUnicodeConverterError);
  EXPECT_THROW(c.SetCharsetName(u"x-unknown"), Exception);
}

// Neither nullptr nor a filled TCharsetList, given before or after the name, changes the name or
// the conversion.
TEST(AnsiUnicodeConverter, CharsetListIsIgnored) {
  TAnsiUnicodeConverter c;
  TCharsetList list{{u"", -1}, {u"KOI8-R", 20866}};
  c.SetCharsetsCodeList(nullptr);
  c.SetCharsetsCodeList(&list);
  c.SetCharsetName(u"cp1251");
  c.SetCharsetsCodeList(&list);
  EXPECT_EQ(c.CharsetName(), u"CP1251");
  EXPECT_EQ(c.UnicodeToAnsi(u"Ё"), "\xA8");
}

TEST(AnsiUnicodeConverter, NonBmpAndInvalidInput) {
  TAnsiUnicodeConverter c;
  c.SetCharsetName(u"UTF-8");
  const std::u16string astral = u"\U0001F600\U00010000\U0010FFFF";
  EXPECT_EQ(c.AnsiToUnicode(c.UnicodeToAnsi(astral)), astral);
  // Rejected bytes become U+FFFD each; the rest of the line survives.
  EXPECT_EQ(c.AnsiToUnicode("a\xFF" "b\xC3\xA9"), u"a\uFFFDb\u00E9");
  EXPECT_EQ(c.AnsiToUnicode("a\xE2\x82"), u"a\uFFFD");
  // Unpaired surrogates become '?'.
  EXPECT_EQ(c.UnicodeToAnsi(u"a" + kLoneLow + u"b" + kLoneHigh), "a?b?");
  // A failed conversion leaves nothing behind for the next one.
  EXPECT_EQ(c.AnsiToUnicode("\xC3\xA9"), u"\u00E9");

  c.SetCharsetName(u"KOI8-R");
  // Under KOI8-R the emoji pair costs a single '?', not the two of the default mode.
  EXPECT_EQ(c.UnicodeToAnsi(u"Ж\U0001F600Ж"), "\xF6?\xF6");
}

// Two encodings in a row give identical bytes, so no shift state is carried from one call into the
// next.
TEST(AnsiUnicodeConverter, StatefulCharsetEndsInInitialShift) {
  TAnsiUnicodeConverter c;
  c.SetCharsetName(u"ISO-2022-JP");
  const std::string jp = "\x1B\x24\x42\x46\x7C\x4B\x5C\x1B\x28\x42";
  EXPECT_EQ(c.UnicodeToAnsi(u"日本"), jp);
  EXPECT_EQ(c.UnicodeToAnsi(u"日本"), jp);
  EXPECT_EQ(c.AnsiToUnicode(jp), u"日本");
}

// Thread 0 sets the same charset again, written in lower case, every 50 iterations while all six
// threads convert. Each thread counts its own mismatches in its own slot.
TEST(AnsiUnicodeConverterThreaded, OneConverterManyThreads) {
  TAnsiUnicodeConverter c;
  c.SetCharsetName(u"KOI8-R");
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 300; ++i) {
        if (c.UnicodeToAnsi(kRussian) != kRussianKoi8) ++failures[t];
        if (c.AnsiToUnicode(kRussianKoi8) != kRussian) ++failures[t];
        if (t == 0 && i % 50 == 0) c.SetCharsetName(u"koi8-r");
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

// Only the free functions run here, with no shared converter object; each thread again counts its
// own failures.
TEST(SystemCharsetThreaded, ConversionsOnManyThreads) {
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        if (UnicodeToUtf8(kMixed) != kMixedUtf8) ++failures[t];
        if (Utf8BufToUnicode(kMixedUtf8.data(), static_cast<int>(kMixedUtf8.size())) != kMixed) ++failures[t];
        if (SystemAnsiToUnicode(UnicodeToConsole(u"abc")) != u"abc") ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures) EXPECT_EQ(f, 0);
}

}  // namespace

#endif
