// Code pages, conversions and the converter of the Windows build, against the
// system's own code-page tables.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/kyv_test_raises.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_ticks.h"
#include "foundation/windows/tzq_mlang.h"

namespace {

constexpr unsigned kKoi8r = 20866;

std::string U8(const std::u16string& aText) { return Utf16ToUtf8Simple(aText); }

// What Windows makes of the text in the code page, without our code.
std::string InCodePage(unsigned aCodePage, const std::u16string& aText) {
  char buf[256];
  int n = ::WideCharToMultiByte(aCodePage, 0, reinterpret_cast<const wchar_t*>(aText.c_str()),
                                static_cast<int>(aText.size()), buf, sizeof buf, nullptr, nullptr);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

const TLangInfoArray& Pages() {
  static const TLangInfoArray pages = [] {
    TLangInfoArray p;
    EnumCodePages(p);
    return p;
  }();
  return pages;
}


}  // namespace

TEST(CodePages, TheBrowserListOfTheSystem) {
  const TLangInfoArray& pages = Pages();
  ASSERT_FALSE(pages.empty());
  int koi = FindCodePageByNumber(pages, kKoi8r);
  ASSERT_GE(koi, 0);
  EXPECT_EQ(U8(pages[static_cast<size_t>(koi)].li_Charset), "KOI8-R");
  for (const TLangInfo& li : pages) {
    EXPECT_EQ(li.li_Charset, AsciiUpperCaseW(li.li_Charset));
    EXPECT_LE(li.Description.size(), 64u);
  }

  TCharsetList list = CodePagesToStringList(pages);
  ASSERT_EQ(list.size(), pages.size() + 1);
  EXPECT_TRUE(list[0].Name.empty());
  EXPECT_EQ(list[0].CodePage, -1);
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(list[i + 1].Name, pages[i].li_Charset);
    EXPECT_EQ(list[i + 1].CodePage, static_cast<int>(pages[i].CodePage));
  }

  struct Case {
    const char16_t* Name;
    bool Found;
  } cases[] = {{u"koi8-r", true}, {u"KOI8-R", true}, {u" koi8-r", false}, {u"", false}, {u"no-such", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.Name));
    int i = FindCodePageByCharset(pages, c.Name);
    EXPECT_EQ(i >= 0, c.Found);
    if (c.Found) {
      EXPECT_EQ(pages[static_cast<size_t>(i)].CodePage, kKoi8r);
    }
  }
  EXPECT_EQ(FindCodePageByNumber(pages, 12345), -1);

  std::unique_ptr<TCharsetList> system = CreateSystemCharsetList();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->size(), list.size());
}

TEST(AnsiConverterWin, CharsetNamesAndTheirCodePages) {
  TCharsetList list = CodePagesToStringList(Pages());
  TAnsiUnicodeConverter c;
  // Before any list: a name is refused, no name is not.
  EXPECT_EQ(KyvRaisedText([&] { c.SetCharsetName(u"KOI8-R"); }), "Empty charset list");
  EXPECT_EQ(KyvRaisedText([&] { c.SetCharsetName(u""); }), "");
  EXPECT_EQ(KyvRaisedText([&] { c.SetCharsetsCodeList(nullptr); }), "Empty charset list");
  TCharsetList empty;
  EXPECT_EQ(KyvRaisedText([&] { c.SetCharsetsCodeList(&empty); }), "Empty charset list");

  c.SetCharsetsCodeList(&list);
  c.SetCharsetName(u" koi8-r ");
  EXPECT_EQ(U8(c.CharsetName()), "KOI8-R");
  EXPECT_EQ(c.AnsiToUnicode("\xC1\xC2"), u"\u0430\u0431");
  EXPECT_EQ(c.UnicodeToAnsi(u"\u0430\u0431"), "\xC1\xC2");
  EXPECT_EQ(c.AnsiBufToUnicode("\xC1\xC2", 1), u"\u0430");
  EXPECT_EQ(c.AnsiBufToUnicode("\xC1", 0), u"");

  // BIN: each byte is the unit of the same value; encoding goes through the
  // system ANSI code page, not the low byte.
  c.SetCharsetName(u"bin");
  EXPECT_EQ(U8(c.CharsetName()), "BIN");
  EXPECT_EQ(c.AnsiToUnicode("\xC0\xFF"), u"\u00C0\u00FF");
  EXPECT_EQ(c.UnicodeToAnsi(u"\u00E9"), InCodePage(CP_ACP, u"\u00E9"));
  EXPECT_EQ(c.UnicodeToAnsi(u"\u0430"), InCodePage(CP_ACP, u"\u0430"));

  // BIN, then a charset: the next bytes are that charset's.
  c.SetCharsetName(u"KOI8-R");
  EXPECT_EQ(c.AnsiToUnicode("\xC1"), u"\u0430");

  // A name the list lacks: no exception, no name, the system ANSI code page.
  c.SetCharsetName(u"no-such-charset");
  EXPECT_EQ(U8(c.CharsetName()), "");
  std::u16string acp;
  acp.resize(4);
  int n = ::MultiByteToWideChar(CP_ACP, 0, "\xE9", 1, reinterpret_cast<wchar_t*>(&acp[0]), 4);
  acp.resize(static_cast<size_t>(n));
  EXPECT_EQ(c.AnsiToUnicode("\xE9"), acp);
}

TEST(AnsiConverterWin, ANewListMustHoldTheNameInForce) {
  TCharsetList list = CodePagesToStringList(Pages());
  TCharsetList without{{u"", -1}, {u"UTF-8", CP_UTF8}};
  TAnsiUnicodeConverter c;
  c.SetCharsetsCodeList(&list);
  c.SetCharsetName(u"koi8-r");
  EXPECT_EQ(KyvRaisedText([&] { c.SetCharsetsCodeList(&without); }), "Invalid or unknown charset name: KOI8-R");
  // The old list and code page stay.
  EXPECT_EQ(c.AnsiToUnicode("\xC1"), u"\u0430");
  c.SetCharsetName(u"koi8-r");
  EXPECT_EQ(U8(c.CharsetName()), "KOI8-R");
  // A list that has it takes its code page.
  TCharsetList other{{u"", -1}, {u"koi8-r", 1251}};
  c.SetCharsetsCodeList(&other);
  EXPECT_EQ(c.AnsiToUnicode("\xE0"), u"\u0430");  // 0xE0 is U+0430 in code page 1251
}

TEST(ConsoleTextWin, ConsoleCodePageByName) {
  EXPECT_EQ(UnicodeToConsole(u""), "");
  // At start the console takes the system's OEM code page.
  EXPECT_EQ(UnicodeToConsole(u"A\u00e9"), InCodePage(::GetOEMCP(), u"A\u00e9"));
  SetConsoleCharsetName(u"koi8-r");
  EXPECT_EQ(UnicodeToConsole(u"\u0430Z"), "\xC1Z");
  // An unknown name selects the calling thread's ANSI code page, silently.
  SetConsoleCharsetName(u"no-such-charset");
  EXPECT_EQ(UnicodeToConsole(u"A\u00e9"), InCodePage(CP_THREAD_ACP, u"A\u00e9"));
}

TEST(ConsoleTextWin, Utf8AndSystemAnsi) {
  EXPECT_EQ(Utf8BufToUnicode("\xC3\xA9\xF0\x9F\x98\x80", 6), u"\u00e9\U0001F600");
  EXPECT_EQ(Utf8BufToUnicode("a\xFF", 2), u"a\uFFFD");
  EXPECT_EQ(Utf8BufToUnicode("abc", 0), u"");
  EXPECT_EQ(Utf8BufToUnicode("abc", -1), u"");
  EXPECT_EQ(UnicodeToUtf8(u"\u00e9\U0001F600"), "\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(UnicodeToUtf8(std::u16string(1, char16_t(0xD800)) + u"x"), "\xEF\xBF\xBDx");
  EXPECT_EQ(UnicodeToSystemAnsi(u"Az\u00e9"), InCodePage(CP_ACP, u"Az\u00e9"));
  EXPECT_EQ(SystemAnsiToUnicode(UnicodeToSystemAnsi(u"Gateway 7")), u"Gateway 7");
  // System text is the program's own text: the hooks pass it unchanged,
  // and the bytes of a library go through the ANSI code page.
  EXPECT_EQ(ToSystemTextHook(u"\u0430\u00e9"), u"\u0430\u00e9");
  EXPECT_EQ(FromSystemTextHook(u"\u0430\u00e9"), u"\u0430\u00e9");
  EXPECT_EQ(FromSystemAnsiHook("Mic"), u"Mic");
  EXPECT_EQ(ToConsoleTextHook(u"x"), UnicodeToConsole(u"x"));
}

TEST(TicksWin, TheSystemTickCount) {
  TTzqTick32 a = GetTicks();
  ::Sleep(60);
  TTzqTick32 b = GetTicks();
  // The count moves in steps of up to about 16 ms; under Wine on a loaded
  // machine a sleep may also end early, so only the move itself is checked.
  EXPECT_GT(TicksDiff(a, b), 0u);
  EXPECT_LT(TicksDiff(a, b), 5000u);
  EXPECT_LT(TicksDiff(b, static_cast<TTzqTick32>(::GetTickCount())), 1000u);
}
