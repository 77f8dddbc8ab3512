// Base types and the small stateless text, byte and number helpers that every
// layer uses. Text is UTF-16 (std::u16string); byte strings are std::string.
// A buffer "count" of 0 or less always means an empty buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

// Milliseconds of the monotonic clock. The count wraps after 2^32 ms (about
// 49.7 days); intervals are always the unsigned difference of two ticks, so the
// wrap is harmless.
using TTzqTick32 = std::uint32_t;

// aTo - aFrom modulo 2^32.
inline TTzqTick32 TicksDiff(TTzqTick32 aFrom, TTzqTick32 aTo) {
  return static_cast<TTzqTick32>(aTo - aFrom);
}

// The mask that lists every entry of a directory.
constexpr char16_t AllFilesMask[] = u"*.*";

// A growing text buffer: Text is storage whose first Len units are in use;
// Capacity is Text's size. A default-built builder is empty.
struct TStringBldU {
  std::u16string Text;
  int Len = 0;
  int Capacity = 0;
};

namespace tzq_detail {
template <typename B>
constexpr bool IsByte = sizeof(B) == 1 && std::is_trivial<B>::value;

const void* FindByteRaw(std::uint8_t aValue, const void* aBuf, int aCount);
const void* FindBytesRaw(const void* aBuf, int aCount, const void* aPattern, int aPatternLen);

template <typename B>
B* Unconst(const void* aPtr) {
  return static_cast<B*>(const_cast<void*>(aPtr));
}
}  // namespace tzq_detail

// ---- Memory and buffer helpers. The pointer-returning ones accept any byte
// type (char, unsigned char, uint8_t, const or not) and return the same type.

template <typename B>
B* MoveBytesFwd(B* aDest, const void* aSrc, int aCount) {
  static_assert(tzq_detail::IsByte<B>, "byte buffer expected");
  if (aCount <= 0) return aDest;
  std::memmove(aDest, aSrc, static_cast<size_t>(aCount));
  return aDest + aCount;
}

bool SameBytes(const void* aBuf1, const void* aBuf2, int aCount);

template <typename B>
B* FindByte(std::uint8_t aValue, B* aBuf, int aCount) {
  static_assert(tzq_detail::IsByte<B>, "byte buffer expected");
  return tzq_detail::Unconst<B>(tzq_detail::FindByteRaw(aValue, aBuf, aCount));
}

template <typename B>
B* FindLineFeed(B* aBuf, int aCount) {
  return FindByte(10, aBuf, aCount);
}

// First position at which the whole pattern lies inside the buffer; null for
// an empty pattern.
template <typename B>
B* FindBytes(B* aBuf, int aCount, const void* aPattern, int aPatternLen) {
  static_assert(tzq_detail::IsByte<B>, "byte buffer expected");
  return tzq_detail::Unconst<B>(tzq_detail::FindBytesRaw(aBuf, aCount, aPattern, aPatternLen));
}

const char16_t* FindWideChar(const char16_t* aBuf, char16_t aUnit, int aCount);
inline char16_t* FindWideChar(char16_t* aBuf, char16_t aUnit, int aCount) {
  return const_cast<char16_t*>(FindWideChar(static_cast<const char16_t*>(aBuf), aUnit, aCount));
}

int CountByte(const void* aBuf, int aCount, std::uint8_t aValue);  // 0 for a null buffer
int CountWideChar(const char16_t* aBuf, int aCount, char16_t aUnit);

// Largest absolute sample value; 32768 for a sample of -32768.
int PeakAbsSample16(const std::int16_t* aSamples, int aCount);

// ---- ASCII case mapping, widening and narrowing.

std::u16string AsciiUpperCaseW(const std::u16string& aText);
std::u16string AsciiLowerCaseW(const std::u16string& aText);
std::string AsciiUpperCaseA(const std::string& aBytes);

std::string WideToAnsiTruncate(const std::u16string& aText);  // low byte of every unit

template <typename B>
B* WideToAnsiTruncateBuf(B* aDest, const char16_t* aSrc, int aCount) {
  static_assert(tzq_detail::IsByte<B>, "byte buffer expected");
  for (int i = 0; i < aCount; ++i) aDest[i] = static_cast<B>(aSrc[i] & 0xFF);
  return aCount > 0 ? aDest + aCount : aDest;
}

std::u16string AnsiToWideExtend(const std::string& aBytes);  // ISO 8859-1 mapping
std::u16string AnsiBufToWideExtend(const void* aBuf, int aCount);
char16_t* AnsiToWideExtendBuf(char16_t* aDest, const void* aSrc, int aCount);

// ---- Numbers.

// Absolute value as exactly aWidth digits: leading zeros, higher digits dropped.
template <typename B>
B* IntToAnsiDigits(B* aDest, std::int32_t aValue, int aWidth) {
  static_assert(tzq_detail::IsByte<B>, "byte buffer expected");
  if (aWidth <= 0) return aDest;
  std::uint32_t u = aValue < 0 ? 0u - static_cast<std::uint32_t>(aValue) : static_cast<std::uint32_t>(aValue);
  for (int i = aWidth - 1; i >= 0; --i) {
    aDest[i] = static_cast<B>('0' + u % 10);
    u /= 10;
  }
  return aDest + aWidth;
}
char16_t* IntToWideDigits(char16_t* aDest, std::int32_t aValue, int aWidth);
std::u16string IntToDigitsStr(std::int32_t aValue, int aWidth);

// Decimal text right-aligned before a terminating zero at aBuf[aSize - 1].
// In: aSize is the buffer size; out: the number of characters written. Returns
// the first character. Raises Exception "Buffer too small" when it does not fit.
char* IntToAnsiBuf(char* aBuf, std::int32_t aValue, int& aSize);
char16_t* IntToWideBuf(std::int32_t aValue, char16_t* aBuf, int& aSize);

// Every one of the aCount bytes must be '0'..'9' (else EConvertError "Not digit
// character"); the value wraps modulo 2^32 like the 32-bit fields it reads.
// Returns the pointer past the aCount bytes.
const char* DigitsToInt(const char* aBytes, int aCount, std::int32_t& aValue);
inline const std::uint8_t* DigitsToInt(const std::uint8_t* aBytes, int aCount, std::int32_t& aValue) {
  return reinterpret_cast<const std::uint8_t*>(
      DigitsToInt(reinterpret_cast<const char*>(aBytes), aCount, aValue));
}

// Checked signed parses: leading blanks, one optional sign, then only digits.
// false on anything else or on overflow; the value is then left unchanged.
bool TryStrToIntW(const std::u16string& aText, std::int32_t& aValue);
bool TryAnsiStrToInt(const std::string& aBytes, std::int32_t& aValue);
bool TryPAnsiCharToInt(const char* aBytes, std::int32_t& aValue);
bool TryAnsiBufToInt(const void* aBuf, int aCount, std::int32_t& aValue);
bool TryStrToInt64W(const std::u16string& aText, std::int64_t& aValue);
bool TryAnsiStrToInt64(const std::string& aBytes, std::int64_t& aValue);

// ---- Trims, tests and conversions of text.

std::string TrimAnsi(const std::string& aBytes);       // bytes 0..32 at both ends
std::string TrimLeftAnsi(const std::string& aBytes);
std::string TrimRightAnsi(const std::string& aBytes);
std::u16string TrimLeftW(const std::u16string& aText);  // units 0..32 at the start
std::u16string TrimUnicode(const std::u16string& aText);
bool IsUnicodeSpace(char16_t aUnit);
// Every character of Unicode's White_Space property (IsUnicodeSpace's and
// the other spaces and separators: U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F): what shows as nothing but space.
bool IsUnicodeWhiteSpace(char16_t aUnit);

int PosCharW(char16_t aUnit, const std::u16string& aText);                   // 1-based, 0 absent
int PosStrW(const std::u16string& aPattern, const std::u16string& aText);   // 1-based, 0 absent/empty

bool BufHasNonZero(const void* aBuf, int aCount);

// Numbers (non-zero is true) or the words TRUE/YES/ON/T/Y, FALSE/NO/OFF/F/N in
// any ASCII case; the text is not trimmed. false leaves aValue unchanged.
bool TryTextToBool(const std::u16string& aText, bool& aValue);

// Units below 32 and '\' become \xHHHH (upper-case hex).
std::u16string EscapeControlChars(const std::u16string& aText);

// UTF-8 of the server's list lines. Decoding stops at the first malformed
// sequence and keeps what came before; code points above U+FFFF become a
// surrogate pair.
std::u16string Utf8BufToUnicodeW(const void* aBuf, int aCount);

// ---- Fields of delimited lines (numbered from 1; an empty line has none).

bool ExtractFieldA(const std::string& aLine, char aDelim, int aIndex, std::string& aField);
bool ExtractFieldW(const std::u16string& aLine, char16_t aDelim, int aIndex, std::u16string& aField);
int FieldCountA(const std::string& aLine, char aDelim);
int FieldCountW(const std::u16string& aLine, char16_t aDelim);
std::string RightStrA(const std::string& aBytes, int aCount);
std::string CopyFromA(const std::string& aBytes, int aFrom);        // aFrom is 1-based
std::u16string CopyFromW(const std::u16string& aText, int aFrom);

// ---- String builder.

void StringBldUAddChar(TStringBldU& aBld, char16_t aUnit);
void StringBldUAddStr(TStringBldU& aBld, const std::u16string& aText);
std::u16string StringBldUToStr(const TStringBldU& aBld);
