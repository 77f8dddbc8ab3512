// Console and system text on Windows: everything goes through the code pages
// of the system.
#include <windows.h>

#include <atomic>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"
#include "foundation/windows/tzq_mlang.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

// The console code page: the system's OEM code page until the main program
// chooses another one by name. Written on the main thread before the worker
// threads exist; atomic so that a late change is still no data race.
std::atomic<unsigned>& ConsoleCodePage() {
  static std::atomic<unsigned> cp{::GetOEMCP()};
  return cp;
}

}  // namespace

bool CodePageToUnicode(unsigned aCodePage, const char* aBuf, int aCount, std::u16string& aOut) {
  aOut.clear();
  if (aCount <= 0) return true;
  int n = ::MultiByteToWideChar(aCodePage, 0, aBuf, aCount, nullptr, 0);
  if (n <= 0) return false;
  aOut.resize(static_cast<size_t>(n));
  n = ::MultiByteToWideChar(aCodePage, 0, aBuf, aCount, reinterpret_cast<wchar_t*>(&aOut[0]), n);
  if (n <= 0) {
    aOut.clear();
    return false;
  }
  aOut.resize(static_cast<size_t>(n));
  return true;
}

bool UnicodeToCodePage(unsigned aCodePage, const std::u16string& aText, std::string& aOut) {
  aOut.clear();
  if (aText.empty()) return true;
  const int len = static_cast<int>(aText.size());
  // The size is asked for first: a multi-byte console code page may need
  // more than one byte per unit.
  int n = ::WideCharToMultiByte(aCodePage, 0, WinText(aText), len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return false;
  aOut.resize(static_cast<size_t>(n));
  n = ::WideCharToMultiByte(aCodePage, 0, WinText(aText), len, &aOut[0], n, nullptr, nullptr);
  if (n <= 0) {
    aOut.clear();
    return false;
  }
  aOut.resize(static_cast<size_t>(n));
  return true;
}

std::u16string WinErrorText(unsigned long aCode) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, aCode, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::u16string text = n > 0 ? FromWinText(buf, n) : std::u16string();
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() && (text.back() == u'\n' || text.back() == u'\r' || text.back() == u' '))
    text.pop_back();
  return text;
}

std::string UnicodeToConsole(const std::u16string& aText) {
  std::string out;
  UnicodeToCodePage(ConsoleCodePage().load(), aText, out);
  return out;
}

std::string UnicodeToSystemAnsi(const std::u16string& aText) {
  std::string out;
  UnicodeToCodePage(CP_ACP, aText, out);
  return out;
}

std::u16string SystemAnsiToUnicode(const std::string& aAnsi) {
  std::u16string out;
  CodePageToUnicode(CP_ACP, aAnsi.data(), static_cast<int>(aAnsi.size()), out);
  return out;
}

std::u16string Utf8BufToUnicode(const char* aBuf, int aCount) {
  // Without MB_ERR_INVALID_CHARS an invalid sequence becomes U+FFFD.
  std::u16string out;
  CodePageToUnicode(CP_UTF8, aBuf, aCount, out);
  return out;
}

std::string UnicodeToUtf8(const std::u16string& aText) {
  // An unpaired surrogate becomes U+FFFD.
  std::string out;
  UnicodeToCodePage(CP_UTF8, aText, out);
  return out;
}

void SetConsoleCharsetName(const std::u16string& aName) {
  TLangInfoArray pages;
  EnumCodePages(pages);
  int i = FindCodePageByCharset(pages, aName);
  // An unknown name takes the calling thread's ANSI code page; no error.
  ConsoleCodePage().store(i >= 0 ? pages[static_cast<size_t>(i)].CodePage : CP_THREAD_ACP);
}

std::u16string SystemTextUnchanged(const std::u16string& aText) { return aText; }
