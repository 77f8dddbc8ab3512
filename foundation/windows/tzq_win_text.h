// Text at the Windows API: the program's UTF-16 text is the system's wide
// text, so it is handed over as it is; 8-bit text goes through a code page.
#pragma once

#include <windows.h>

#include <string>

inline const wchar_t* WinText(const std::u16string& aText) {
  return reinterpret_cast<const wchar_t*>(aText.c_str());
}

inline std::u16string FromWinText(const wchar_t* aText, size_t aCount) {
  return std::u16string(reinterpret_cast<const char16_t*>(aText), aCount);
}

inline std::u16string FromWinText(const wchar_t* aText) {
  return aText != nullptr ? FromWinText(aText, wcslen(aText)) : std::u16string();
}

// Bytes in the code page to text; false when Windows refuses the conversion
// (aOut is then empty).
bool CodePageToUnicode(unsigned aCodePage, const char* aBuf, int aCount, std::u16string& aOut);
// Text to bytes in the code page, without a default character; false when
// Windows refuses the conversion (aOut is then empty).
bool UnicodeToCodePage(unsigned aCodePage, const std::u16string& aText, std::string& aOut);

// The system's message text for a Windows or Winsock error code, without the
// line end that the system puts after it.
std::u16string WinErrorText(unsigned long aCode);
