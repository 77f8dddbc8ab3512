// The converter on Windows: a charset name selects a code page from the lent
// charset list; without one the system ANSI code page serves.
#include <windows.h>

#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_types.h"
#include "foundation/windows/tzq_mlang.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

// The first entry of the list with the name, letter case ignored.
const TCharsetListEntry* FindCharset(const TCharsetList& aList, const std::u16string& aName) {
  const std::u16string name = AsciiUpperCaseW(aName);
  for (const TCharsetListEntry& e : aList)
    if (AsciiUpperCaseW(e.Name) == name) return &e;
  return nullptr;
}

unsigned CodePageOf(int aCodePage) { return aCodePage == -1 ? CP_ACP : static_cast<unsigned>(aCodePage); }

}  // namespace

TAnsiUnicodeConverter::TAnsiUnicodeConverter() = default;

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() = default;

std::u16string TAnsiUnicodeConverter::CharsetName() const {
  TTzqLockGuard lock(f_Lock);
  return AnsiToWideExtend(f_CharsetName);
}

void TAnsiUnicodeConverter::SetCharsetName(const std::u16string& aValue) {
  std::u16string name = AsciiUpperCaseW(TrimUnicode(aValue));
  TTzqLockGuard lock(f_Lock);
  f_CharsetName.clear();
  f_CodePage = -1;
  if (name == u"BIN") {
    f_CharsetName = "BIN";
    f_Bin = true;
    return;
  }
  f_Bin = false;
  if (name.empty()) return;
  if (e_CharsetsCodeList == nullptr || e_CharsetsCodeList->empty())
    throw EAnsiUnicodeConverterEmptyCharsetList("Empty charset list");
  // A name the list lacks is no error: the system ANSI code page serves.
  if (const TCharsetListEntry* e = FindCharset(*e_CharsetsCodeList, name)) {
    f_CharsetName = WideToAnsiTruncate(name);
    f_CodePage = e->CodePage;
  }
}

void TAnsiUnicodeConverter::SetCharsetsCodeList(const TCharsetList* aList) {
  if (aList == nullptr || aList->empty())
    throw EAnsiUnicodeConverterEmptyCharsetList("Empty charset list");
  TTzqLockGuard lock(f_Lock);
  if (!f_CharsetName.empty() && f_CharsetName != "BIN") {
    const std::u16string name = AnsiToWideExtend(f_CharsetName);
    const TCharsetListEntry* e = FindCharset(*aList, name);
    if (e == nullptr)
      throw EAnsiUnicodeConverterInvalidCharsetName(u"Invalid or unknown charset name: " + name);
    f_CodePage = e->CodePage;
  }
  e_CharsetsCodeList = aList;
}

std::u16string TAnsiUnicodeConverter::AnsiToUnicode(const std::string& aAnsiString) const {
  return AnsiBufToUnicode(aAnsiString.data(), static_cast<int>(aAnsiString.size()));
}

std::u16string TAnsiUnicodeConverter::AnsiBufToUnicode(const char* aBuf, int aLen) const {
  if (aLen <= 0) return std::u16string();
  TTzqLockGuard lock(f_Lock);
  if (f_Bin) return AnsiToWideExtend(std::string(aBuf, static_cast<size_t>(aLen)));
  std::u16string out;
  CodePageToUnicode(CodePageOf(f_CodePage), aBuf, aLen, out);
  return out;
}

std::string TAnsiUnicodeConverter::UnicodeToAnsi(const std::u16string& aUnicodeString) const {
  if (aUnicodeString.empty()) return std::string();
  TTzqLockGuard lock(f_Lock);
  // In BIN mode the code page is -1: the text goes out in the system ANSI
  // code page, not as the low byte of each unit.
  std::string out;
  UnicodeToCodePage(CodePageOf(f_CodePage), aUnicodeString, out);
  return out;
}

std::unique_ptr<TCharsetList> CreateSystemCharsetList() {
  TLangInfoArray pages;
  EnumCodePages(pages);
  return std::make_unique<TCharsetList>(CodePagesToStringList(pages));
}
