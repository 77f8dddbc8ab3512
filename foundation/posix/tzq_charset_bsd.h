// The POSIX charset layer: one system charset serves the console, the log file
// and the operating system; every conversion goes through iconv. Conversions
// open their own descriptor per call, so any thread may convert at any time.
#pragma once

#include <iconv.h>

#include <string>

// The UTF-16 side of every descriptor. "UTF-16LE" rather than UCS-2 names, so
// that characters outside the first plane survive as surrogate pairs.
extern const char* const kIconvUnicodeName;

// The system charset from LANG, else LANGUAGE, else MM_CHARSET: the part after
// the first '.', or the whole value without '.'; "UTF-8" when all are empty.
// The name is taken as it is, even when iconv does not know it.
std::string SystemCharsetFromEnvironment();
// The system charset in force (read from the environment on first use).
std::string GetSystemCharset();

// Conversions that cannot fail: units below U+0100 become their byte, others
// '?'; every byte becomes the unit of the same value.
std::string FallbackFromUnicode(const std::u16string& aText);
std::u16string FallbackToUnicode(const char* aBuf, size_t aCount);

// 0, or the error number; on error the result holds the fallback conversion
// (UnicodeToCharset, CharsetToUnicode when the descriptor cannot be opened)
// or is not a valid text (CharsetToUnicode for bytes the charset rejects).
int UnicodeToCharset(const std::u16string& aText, std::string& aOut, const std::string& aCharset);
int CharsetToUnicode(const std::string& aBytes, std::u16string& aOut, const std::string& aCharset);
int CharsetBufToUnicode(const char* aBuf, int aCount, std::u16string& aOut,
                        const std::string& aCharset);

// With a descriptor from kIconvUnicodeName. A character the charset cannot
// take becomes '?'. Returns 0, or -1 with aOut unchanged.
int IconvFromUnicode(iconv_t aCd, const std::u16string& aText, std::string& aOut);
// With a descriptor to kIconvUnicodeName. Returns 0, or the error number
// (EILSEQ, EINVAL) for bytes that are not text of the charset.
int IconvToUnicode(iconv_t aCd, const std::string& aBytes, std::u16string& aOut);
int IconvBufToUnicode(iconv_t aCd, const char* aBuf, int aCount, std::u16string& aOut);
// The same, but every byte the charset rejects becomes U+FFFD and the
// conversion goes on; never fails.
std::u16string IconvBufToUnicodeReplacing(iconv_t aCd, const char* aBuf, size_t aCount);

// UTF-8 to text; bytes that are not UTF-8 take the fallback.
std::u16string Utf8ToUnicode(const std::string& aUtf8);

int GetEnvironmentCount();
// Entry aIndex (from 1) as NAME=value; empty beyond the last.
std::string GetEnvironmentEntry(int aIndex);
// Looks a variable up ignoring ASCII letter case; the first match wins.
// aFoundName, when given, gets that entry's name as it is written ("" for none).
std::string GetEnvVar(const std::string& aName, std::string* aFoundName = nullptr);
