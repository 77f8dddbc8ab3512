/*
 * Builds a table of the code pages that the COM MLang service lists for browser use, and searches
 * that table. EnumCodePages fills a TLangInfoArray through IMultiLanguage2 and raises EOleSysError
 * on COM failure. CodePagesToStringList and the two Find functions only read that array. COM is
 * started for the apartment by a static object in this unit.
 */
#include "foundation/windows/tzq_mlang.h"

#include <objbase.h>
#include <windows.h>

#include <mlang.h>

#include "foundation/tzq_types.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

// mingw's import libraries lack these two identifiers of the service.
const CLSID kClsidCMultiLanguage = {
    0x275C23E2, 0x3747, 0x11D0, {0x9F, 0xEA, 0x00, 0xAA, 0x00, 0x3F, 0x86, 0x46}};
const IID kIidIMultiLanguage2 = {
    0xDCCFC164, 0x2B38, 0x11D2, {0xB7, 0xEC, 0x00, 0xC0, 0x4F, 0x8F, 0x5D, 0x9A}};

// The COM library lives from the start of the program to its end, on the
// main thread: this unit's static object is built and destroyed there.
struct TComLibrary {
  bool started;
  // SUCCEEDED also accepts S_FALSE (already started on this thread), which still needs a matching
  // CoUninitialize.
  TComLibrary() : started(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~TComLibrary() {
    if (started) ::CoUninitialize();
  }
};
TComLibrary gComLibrary;

[[noreturn]] void RaiseOle(HRESULT aResult) {
  std::u16string text = WinErrorText(static_cast<unsigned long>(aResult));
  // Used when the system has no message for the code; a failing HRESULT prints as a negative
  // decimal.
  if (text.empty()) text = u"COM error " + AsciiToText(std::to_string(aResult).c_str());
  throw EOleSysError(text, static_cast<long>(aResult));
}

// Stops at the first NUL or after aMax characters, so a full buffer without a terminator is never
// read past its end.
std::u16string Field(const wchar_t* aText, size_t aMax) {
  size_t n = 0;
  while (n < aMax && aText[n] != 0) ++n;
  return FromWinText(aText, n);
}

// Releases the held interface when it leaves scope, including when RaiseOle throws after the
// pointer was set.
template <typename T>
struct TComRelease {
  T* p = nullptr;
  ~TComRelease() {
    if (p != nullptr) p->Release();
  }
};

}  // namespace

void EnumCodePages(TLangInfoArray& aInfo) {
  // Cleared first, so a throw from either COM call leaves the array empty.
  aInfo.clear();
  TComRelease<IMultiLanguage2> ml;
  HRESULT hr = ::CoCreateInstance(kClsidCMultiLanguage, nullptr, CLSCTX_INPROC_SERVER,
                                  kIidIMultiLanguage2, reinterpret_cast<void**>(&ml.p));
  if (FAILED(hr)) RaiseOle(hr);
  TComRelease<IEnumCodePage> en;
  hr = ml.p->EnumCodePages(MIMECONTF_BROWSER, ::GetUserDefaultUILanguage(), &en.p);
  if (FAILED(hr)) RaiseOle(hr);
  MIMECPINFO cp;
  ULONG got = 0;
  // Next ends the loop on S_FALSE or on any error; errors here are not raised.
  while (en.p->Next(1, &cp, &got) == S_OK && got == 1) {
    TLangInfo li;
    li.CodePage = cp.uiCodePage;
    li.li_FamilyCodePage = cp.uiFamilyCodePage;
    li.Description = Field(cp.wszDescription, 64);
    std::u16string charset = Field(cp.wszWebCharset, 50);
    // Falls back from web to body to header charset; upper-casing lets FindCodePageByCharset match
    // regardless of ASCII case.
    if (charset.empty()) charset = Field(cp.wszBodyCharset, 50);
    if (charset.empty()) charset = Field(cp.wszHeaderCharset, 50);
    li.li_Charset = AsciiUpperCaseW(charset);
    li.FixedWidthFont = Field(cp.wszFixedWidthFont, 32);
    li.ProportionalFont = Field(cp.wszProportionalFont, 32);
    li.GDICharset = cp.bGDICharset;
    aInfo.push_back(std::move(li));
  }
}

TCharsetList CodePagesToStringList(const TLangInfoArray& aInfo) {
  TCharsetList list;
  list.reserve(aInfo.size() + 1);
  // The leading entry (empty name, -1) means "no code page", so list index i+1 matches aInfo[i].
  list.push_back({std::u16string(), -1});
  for (const TLangInfo& li : aInfo) list.push_back({li.li_Charset, static_cast<int>(li.CodePage)});
  return list;
}

int FindCodePageByCharset(const TLangInfoArray& aInfo, const std::u16string& aName) {
  // An empty name returns -1 instead of matching entries whose charset is empty.
  if (aName.empty()) return -1;
  std::u16string name = AsciiUpperCaseW(aName);
  for (size_t i = 0; i < aInfo.size(); ++i)
    if (aInfo[i].li_Charset == name) return static_cast<int>(i);
  return -1;
}

int FindCodePageByNumber(const TLangInfoArray& aInfo, unsigned aCodePage) {
  for (size_t i = 0; i < aInfo.size(); ++i)
    if (aInfo[i].CodePage == aCodePage) return static_cast<int>(i);
  return -1;
}
