/*
 * Implements the stateless text, byte and number helpers declared in the header. Templates in the
 * anonymous namespace hold each rule once (checked parsing, field splitting, right-aligned
 * formatting, builder growth), and the public functions only pick the unit type or the blank rule.
 * Positions given to or returned from callers are 1-based, with 0 meaning absent. The builder
 * functions keep TStringBldU's Capacity equal to the size of its Text.
 */
#include "foundation/tzq_types.h"

#include <algorithm>
#include <limits>

#include "foundation/tzq_sysutils.h"

namespace {

const std::uint8_t* Bytes(const void* aBuf) { return static_cast<const std::uint8_t*>(aBuf); }

// Example: -5 becomes 0u - 4294967291u, which is 5; -2147483648 becomes 2147483648u.
std::uint32_t AbsU32(std::int32_t aValue) {
  // Unsigned negation: the most negative value has no signed absolute value.
  return aValue < 0 ? 0u - static_cast<std::uint32_t>(aValue) : static_cast<std::uint32_t>(aValue);
}

// Two's complement reinterpretation without relying on implementation-defined
// narrowing.
std::int32_t U32ToI32(std::uint32_t aValue) {
  if (aValue <= static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()))
    return static_cast<std::int32_t>(aValue);
  // Values above INT32_MAX map to their two's complement meaning: 0xFFFFFFFF gives ~0 = 0, so -0 -
  // 1 = -1; 0x80000000 gives -2147483647 - 1 = -2147483648.
  return -static_cast<std::int32_t>(~aValue) - 1;
}

// The shared rule of the checked parsers. aBlankMin is the lowest unit that
// counts as a leading blank (1 for texts, 0 for raw buffers). The magnitude is
// accumulated unsigned, so the overflow test itself cannot overflow.
template <typename T, typename Unit>
bool TryParseSigned(const Unit* aBuf, size_t aLen, unsigned aBlankMin, T& aValue) {
  using U = typename std::make_unsigned<T>::type;
  const U limit = static_cast<U>(std::numeric_limits<T>::max()) / 10;  // 214748364 / 922337203685477580
  size_t i = 0;
  if (aLen == 0) return false;
  while (i < aLen) {
    const auto c = static_cast<std::make_unsigned_t<Unit>>(aBuf[i]);
    // Units from aBlankMin through 32 are skipped. For texts a zero unit is not a blank, so it
    // later fails the digit test; raw buffers also skip zero bytes.
    if (c < aBlankMin || c > 32) break;
    ++i;
  }
  // An input of nothing but blanks is rejected.
  if (i >= aLen) return false;
  bool negative = false;
  if (aBuf[i] == '+' || aBuf[i] == '-') {
    negative = aBuf[i] == '-';
    ++i;
    // A lone sign with no digits is rejected.
    if (i >= aLen) return false;
  }
  // INT32_MAX 2147483647 and INT64_MAX 9223372036854775807 both end in 7, and their minimums in 8,
  // so this last-digit rule holds for both types.
  const unsigned maxLastDigit = negative ? 8 : 7;
  U acc = 0;
  for (; i < aLen; ++i) {
    const auto c = static_cast<std::make_unsigned_t<Unit>>(aBuf[i]);
    // Any non-digit after the digits starts, trailing blanks included, fails the whole parse.
    if (c < '0' || c > '9') return false;
    const unsigned d = static_cast<unsigned>(c - '0');
    // For int32, an acc of 214748364 followed by 8 is rejected when positive but accepted when
    // negative, giving acc = 2147483648.
    if (acc > limit || (acc == limit && d > maxLastDigit)) return false;
    acc = static_cast<U>(acc * 10 + d);
  }
  // aValue is written only here, so every false return leaves it as it was. Taking acc - 1 avoids
  // casting 2147483648 to a signed type: 2147483647 is negated and then 1 is subtracted, giving
  // -2147483648.
  if (negative)
    aValue = acc == 0 ? T(0) : static_cast<T>(-static_cast<T>(acc - 1) - 1);
  else
    aValue = static_cast<T>(acc);
  return true;
}

// Skips aIndex - 1 delimiters, then takes everything up to the next delimiter or the end of the
// line. For "a;b;c", index 2 gives "b" and index 4 fails. "a;" with index 2 gives an empty field
// and returns true. aField is cleared even when the call fails.
template <typename Str, typename Ch>
bool ExtractField(const Str& aLine, Ch aDelim, int aIndex, Str& aField) {
  aField.clear();
  if (aLine.empty() || aIndex < 1) return false;
  size_t start = 0;
  for (int n = 1; n < aIndex; ++n) {
    size_t p = aLine.find(aDelim, start);
    if (p == Str::npos) return false;
    start = p + 1;
  }
  size_t end = aLine.find(aDelim, start);
  aField = aLine.substr(start, end == Str::npos ? Str::npos : end - start);
  return true;
}

template <typename Str, typename Ch>
int FieldCount(const Str& aLine, Ch aDelim) {
  if (aLine.empty()) return 0;
  // Delimiters plus one, so "a;;" has 3 fields. This agrees with ExtractField, which finds an
  // empty last field after a trailing delimiter.
  return static_cast<int>(std::count(aLine.begin(), aLine.end(), aDelim)) + 1;
}

// A 1-based start: "abc" from 3 gives "c", from 4 gives "", and any value of 1 or less gives the
// whole string.
template <typename Str>
Str CopyFrom(const Str& aStr, int aFrom) {
  if (aFrom <= 1) return aStr;
  if (static_cast<size_t>(aFrom) > aStr.size()) return Str();
  return aStr.substr(static_cast<size_t>(aFrom) - 1);
}

// Writes the terminator at aSize - 1 and the digits leftwards, checking for room before each
// write. With aSize 4, the value -12 fills indexes 3..0 and sets aSize to 3. The value -123 fills
// the digits down to index 0 and then throws, because there is no room for '-'.
template <typename Ch>
Ch* IntToBufRightAligned(Ch* aBuf, std::int32_t aValue, int& aSize) {
  if (aSize < 2) throw Exception("Buffer too small");
  int pos = aSize - 1;
  aBuf[pos] = 0;
  std::uint32_t u = AbsU32(aValue);
  do {
    if (pos == 0) throw Exception("Buffer too small");
    aBuf[--pos] = static_cast<Ch>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (aValue < 0) {
    if (pos == 0) throw Exception("Buffer too small");
    aBuf[--pos] = '-';
  }
  aSize = aSize - 1 - pos;
  return aBuf + pos;
}

// Grows to half again the needed size, rounded up to a multiple of 64. A need of 1 gives 64, and a
// need of 100 gives (150 + 63) & ~63 = 192. The resize keeps the units already in use.
void StringBldUReserve(TStringBldU& aBld, int aNeeded) {
  if (aNeeded <= aBld.Capacity) return;
  aBld.Capacity = (aNeeded + aNeeded / 2 + 63) & ~63;
  aBld.Text.resize(static_cast<size_t>(aBld.Capacity));
}

}  // namespace

namespace tzq_detail {

const void* FindByteRaw(std::uint8_t aValue, const void* aBuf, int aCount) {
  if (aBuf == nullptr || aCount <= 0) return nullptr;
  return std::memchr(aBuf, aValue, static_cast<size_t>(aCount));
}

const void* FindBytesRaw(const void* aBuf, int aCount, const void* aPattern, int aPatternLen) {
  if (aBuf == nullptr || aPattern == nullptr || aPatternLen <= 0 || aCount < aPatternLen) return nullptr;
  const std::uint8_t* b = Bytes(aBuf);
  const std::uint8_t* p = Bytes(aPattern);
  // last is the final start position at which the whole pattern still fits: with a count of 5 and
  // a pattern length of 2 it is b + 3.
  const std::uint8_t* last = b + (aCount - aPatternLen);
  for (const std::uint8_t* s = b; s <= last; ++s) {
    // memchr jumps to the next candidate whose first byte matches, searching no further than last.
    // After a failed memcmp, ++s resumes the search just past that candidate.
    s = static_cast<const std::uint8_t*>(std::memchr(s, p[0], static_cast<size_t>(last - s) + 1));
    if (s == nullptr) return nullptr;
    if (std::memcmp(s, p, static_cast<size_t>(aPatternLen)) == 0) return s;
  }
  return nullptr;
}

}  // namespace tzq_detail

bool SameBytes(const void* aBuf1, const void* aBuf2, int aCount) {
  // A count of zero or less compares equal without touching either pointer.
  if (aCount <= 0) return true;
  return std::memcmp(aBuf1, aBuf2, static_cast<size_t>(aCount)) == 0;
}

const char16_t* FindWideChar(const char16_t* aBuf, char16_t aUnit, int aCount) {
  if (aBuf == nullptr) return nullptr;
  for (int i = 0; i < aCount; ++i)
    if (aBuf[i] == aUnit) return aBuf + i;
  return nullptr;
}

int CountByte(const void* aBuf, int aCount, std::uint8_t aValue) {
  if (aBuf == nullptr) return 0;
  const std::uint8_t* b = Bytes(aBuf);
  int n = 0;
  for (int i = 0; i < aCount; ++i) n += b[i] == aValue;
  return n;
}

int CountWideChar(const char16_t* aBuf, int aCount, char16_t aUnit) {
  if (aBuf == nullptr) return 0;
  int n = 0;
  for (int i = 0; i < aCount; ++i) n += aBuf[i] == aUnit;
  return n;
}

int PeakAbsSample16(const std::int16_t* aSamples, int aCount) {
  int peak = 0;
  for (int i = 0; i < aCount; ++i) {
    int v = aSamples[i];  // int holds -(-32768)
    if (v < 0) v = -v;
    if (v > peak) peak = v;
  }
  return peak;
}

// Only the ASCII letters a..z and A..Z change; every other unit is copied unchanged. The same
// holds for the other two case mappers.
std::u16string AsciiUpperCaseW(const std::u16string& aText) {
  std::u16string r(aText);
  for (char16_t& c : r)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 32);
  return r;
}

std::u16string AsciiLowerCaseW(const std::u16string& aText) {
  std::u16string r(aText);
  for (char16_t& c : r)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
  return r;
}

std::string AsciiUpperCaseA(const std::string& aBytes) {
  std::string r(aBytes);
  for (char& c : r)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return r;
}

std::string WideToAnsiTruncate(const std::u16string& aText) {
  std::string r(aText.size(), '\0');
  // For an empty text the buffer form writes nothing, because its count is 0.
  WideToAnsiTruncateBuf(&r[0], aText.data(), static_cast<int>(aText.size()));
  return r;
}

std::u16string AnsiToWideExtend(const std::string& aBytes) {
  return AnsiBufToWideExtend(aBytes.data(), static_cast<int>(aBytes.size()));
}

std::u16string AnsiBufToWideExtend(const void* aBuf, int aCount) {
  if (aBuf == nullptr || aCount <= 0) return std::u16string();
  std::u16string r(static_cast<size_t>(aCount), u'\0');
  AnsiToWideExtendBuf(&r[0], aBuf, aCount);
  return r;
}

char16_t* AnsiToWideExtendBuf(char16_t* aDest, const void* aSrc, int aCount) {
  const std::uint8_t* s = Bytes(aSrc);
  // Bytes are read as unsigned, so 0xE9 becomes U+00E9 rather than a sign-extended value.
  for (int i = 0; i < aCount; ++i) aDest[i] = s[i];
  return aCount > 0 ? aDest + aCount : aDest;
}

// Keeps only the lowest aWidth digits of the absolute value: -1234 with width 3 gives "234", and 7
// with width 3 gives "007".
char16_t* IntToWideDigits(char16_t* aDest, std::int32_t aValue, int aWidth) {
  if (aWidth <= 0) return aDest;
  std::uint32_t u = AbsU32(aValue);
  for (int i = aWidth - 1; i >= 0; --i) {
    aDest[i] = static_cast<char16_t>(u'0' + u % 10);
    u /= 10;
  }
  return aDest + aWidth;
}

std::u16string IntToDigitsStr(std::int32_t aValue, int aWidth) {
  if (aWidth <= 0) return std::u16string();
  std::u16string r(static_cast<size_t>(aWidth), u'0');
  IntToWideDigits(&r[0], aValue, aWidth);
  return r;
}

char* IntToAnsiBuf(char* aBuf, std::int32_t aValue, int& aSize) {
  return IntToBufRightAligned(aBuf, aValue, aSize);
}

// Same size test as the byte form: writing right to left past the start of a
// short buffer would corrupt whatever lies before it.
char16_t* IntToWideBuf(std::int32_t aValue, char16_t* aBuf, int& aSize) {
  return IntToBufRightAligned(aBuf, aValue, aSize);
}

const char* DigitsToInt(const char* aBytes, int aCount, std::int32_t& aValue) {
  // Throws on the first non-digit, so aValue is left unchanged. A count of zero gives 0 and
  // returns aBytes.
  std::uint32_t acc = 0;  // wraps modulo 2^32 instead of overflowing a signed int
  for (int i = 0; i < aCount; ++i) {
    const char c = aBytes[i];
    if (c < '0' || c > '9') throw EConvertError("Not digit character");
    acc = acc * 10u + static_cast<std::uint32_t>(c - '0');
  }
  // "4294967295" gives acc 0xFFFFFFFF, which is stored as -1.
  aValue = U32ToI32(acc);
  return aCount > 0 ? aBytes + aCount : aBytes;
}

bool TryStrToIntW(const std::u16string& aText, std::int32_t& aValue) {
  return TryParseSigned(aText.data(), aText.size(), 1, aValue);
}

bool TryAnsiStrToInt(const std::string& aBytes, std::int32_t& aValue) {
  return TryParseSigned(aBytes.data(), aBytes.size(), 1, aValue);
}

bool TryPAnsiCharToInt(const char* aBytes, std::int32_t& aValue) {
  if (aBytes == nullptr) return false;
  // strlen stops the parse at the first zero byte.
  return TryParseSigned(aBytes, std::strlen(aBytes), 1, aValue);
}

bool TryAnsiBufToInt(const void* aBuf, int aCount, std::int32_t& aValue) {
  if (aBuf == nullptr || aCount <= 0) return false;
  // With aBlankMin 0, leading zero bytes count as blanks, so a buffer holding two zero bytes
  // followed by "42" parses as 42.
  return TryParseSigned(static_cast<const char*>(aBuf), static_cast<size_t>(aCount), 0, aValue);
}

bool TryStrToInt64W(const std::u16string& aText, std::int64_t& aValue) {
  return TryParseSigned(aText.data(), aText.size(), 1, aValue);
}

bool TryAnsiStrToInt64(const std::string& aBytes, std::int64_t& aValue) {
  return TryParseSigned(aBytes.data(), aBytes.size(), 1, aValue);
}

namespace {
// Compares as unsigned, so bytes of 0x80 and above are never blanks, even where char is signed.
bool IsLowByte(char c) { return static_cast<unsigned char>(c) <= 32; }
}  // namespace

std::string TrimAnsi(const std::string& aBytes) { return TrimLeftAnsi(TrimRightAnsi(aBytes)); }

std::string TrimLeftAnsi(const std::string& aBytes) {
  size_t i = 0;
  while (i < aBytes.size() && IsLowByte(aBytes[i])) ++i;
  return aBytes.substr(i);
}

std::string TrimRightAnsi(const std::string& aBytes) {
  size_t n = aBytes.size();
  while (n > 0 && IsLowByte(aBytes[n - 1])) --n;
  return aBytes.substr(0, n);
}

std::u16string TrimLeftW(const std::u16string& aText) {
  size_t i = 0;
  while (i < aText.size() && aText[i] <= 32) ++i;
  return aText.substr(i);
}

// Tab through carriage return, space, next line (U+0085), no-break space and ideographic space.
bool IsUnicodeSpace(char16_t aUnit) {
  return (aUnit >= 9 && aUnit <= 13) || aUnit == 32 || aUnit == 0x85 || aUnit == 0xA0 || aUnit == 0x3000;
}

bool IsUnicodeWhiteSpace(char16_t aUnit) {
  return IsUnicodeSpace(aUnit) || aUnit == 0x1680 || (aUnit >= 0x2000 && aUnit <= 0x200A) || aUnit == 0x2028 ||
         aUnit == 0x2029 || aUnit == 0x202F || aUnit == 0x205F;
}

// Trims only IsUnicodeSpace units, so U+2000..U+200A stay. Unlike TrimLeftW, it also leaves units
// 0..8 in place.
std::u16string TrimUnicode(const std::u16string& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && IsUnicodeSpace(aText[b])) ++b;
  while (e > b && IsUnicodeSpace(aText[e - 1])) --e;
  return aText.substr(b, e - b);
}

int PosCharW(char16_t aUnit, const std::u16string& aText) {
  size_t p = aText.find(aUnit);
  return p == std::u16string::npos ? 0 : static_cast<int>(p) + 1;
}

int PosStrW(const std::u16string& aPattern, const std::u16string& aText) {
  // An empty pattern gives 0 here, whereas find would report a match at position 1.
  if (aPattern.empty() || aText.empty()) return 0;
  size_t p = aText.find(aPattern);
  return p == std::u16string::npos ? 0 : static_cast<int>(p) + 1;
}

// A count of zero or less gives false.
bool BufHasNonZero(const void* aBuf, int aCount) {
  const std::uint8_t* b = Bytes(aBuf);
  for (int i = 0; i < aCount; ++i)
    if (b[i] != 0) return true;
  return false;
}

bool TryTextToBool(const std::u16string& aText, bool& aValue) {
  std::int64_t n;
  // The number test comes first and its parser skips leading blanks, so " 1" is true while " yes"
  // matches no word. "2" gives true and "-0" gives false.
  if (TryStrToInt64W(aText, n)) {
    aValue = n != 0;
    return true;
  }
  const std::u16string u = AsciiUpperCaseW(aText);
  for (const char16_t* w : {u"TRUE", u"YES", u"ON", u"T", u"Y"})
    if (u == w) {
      aValue = true;
      return true;
    }
  for (const char16_t* w : {u"FALSE", u"NO", u"OFF", u"F", u"N"})
    if (u == w) {
      aValue = false;
      return true;
    }
  return false;
}

std::u16string EscapeControlChars(const std::u16string& aText) {
  static const char16_t kHex[] = u"0123456789ABCDEF";
  std::u16string r;
  r.reserve(aText.size());
  for (char16_t c : aText) {
    if (c < 32 || c == u'\\') {
      r += u'\\';
      r += u'x';
      // Four hex digits per unit, highest first: a tab becomes \x0009 and a backslash becomes
      // \x005C.
      for (int shift = 12; shift >= 0; shift -= 4) r += kHex[(c >> shift) & 0xF];
    } else {
      r += c;
    }
  }
  return r;
}

std::u16string Utf8BufToUnicodeW(const void* aBuf, int aCount) {
  std::u16string r;
  if (aBuf == nullptr || aCount <= 0) return r;
  const std::uint8_t* b = Bytes(aBuf);
  // One unit per non-continuation byte is the usual size; a supplementary
  // character needs two units for its one lead byte, so the result grows by
  // appending and its length is what was actually decoded.
  int lead = 0;
  for (int i = 0; i < aCount; ++i) lead += (b[i] & 0xC0) != 0x80;
  r.reserve(static_cast<size_t>(lead));
  int i = 0;
  while (i < aCount) {
    const std::uint8_t c = b[i++];
    if (c < 0x80) {
      r += static_cast<char16_t>(c);
      continue;
    }
    char32_t cp;
    int more;
    if (c >= 0xC0 && c <= 0xDF) {
      cp = c & 0x1F;
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      cp = c & 0x0F;
      more = 2;
    } else if (c >= 0xF0 && c <= 0xF7) {
      cp = c & 0x07;
      more = 3;
    } else {
      // A continuation byte where a lead byte is expected, or any byte from F8 to FF, ends
      // decoding here.
      break;
    }
    bool ok = true;
    for (int k = 0; k < more; ++k) {
      // A sequence that is cut short or lacks a continuation byte also ends decoding, and its
      // partial character is dropped.
      if (i >= aCount || (b[i] & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      cp = (cp << 6) | (b[i++] & 0x3F);
    }
    if (!ok) break;
    if (cp < 0x10000) {
      r += static_cast<char16_t>(cp);
    } else if (cp <= 0x10FFFF) {
      // Example: U+1F600 becomes 0xF600 after the subtraction, which gives the pair D83D DE00.
      cp -= 0x10000;
      r += static_cast<char16_t>(0xD800 + (cp >> 10));
      r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      r += u'\uFFFD';  // F4 90.. to F7: beyond Unicode, no UTF-16 form
    }
  }
  return r;
}

bool ExtractFieldA(const std::string& aLine, char aDelim, int aIndex, std::string& aField) {
  return ExtractField(aLine, aDelim, aIndex, aField);
}

bool ExtractFieldW(const std::u16string& aLine, char16_t aDelim, int aIndex, std::u16string& aField) {
  return ExtractField(aLine, aDelim, aIndex, aField);
}

int FieldCountA(const std::string& aLine, char aDelim) { return FieldCount(aLine, aDelim); }

int FieldCountW(const std::u16string& aLine, char16_t aDelim) { return FieldCount(aLine, aDelim); }

std::string RightStrA(const std::string& aBytes, int aCount) {
  if (aCount < 1) return std::string();
  // A count at or above the length returns the whole string.
  if (static_cast<size_t>(aCount) >= aBytes.size()) return aBytes;
  return aBytes.substr(aBytes.size() - static_cast<size_t>(aCount));
}

std::string CopyFromA(const std::string& aBytes, int aFrom) { return CopyFrom(aBytes, aFrom); }

std::u16string CopyFromW(const std::u16string& aText, int aFrom) { return CopyFrom(aText, aFrom); }

void StringBldUAddChar(TStringBldU& aBld, char16_t aUnit) {
  StringBldUReserve(aBld, aBld.Len + 1);
  // The reserve call guarantees that Text has an element at index Len.
  aBld.Text[static_cast<size_t>(aBld.Len)] = aUnit;
  ++aBld.Len;
}

void StringBldUAddStr(TStringBldU& aBld, const std::u16string& aText) {
  // An empty text returns before the reserve call, so the builder never grows for it.
  if (aText.empty()) return;
  const int n = static_cast<int>(aText.size());
  StringBldUReserve(aBld, aBld.Len + n);
  aText.copy(&aBld.Text[static_cast<size_t>(aBld.Len)], aText.size());
  aBld.Len += n;
}

std::u16string StringBldUToStr(const TStringBldU& aBld) {
  // Only the first Len units are returned; the spare capacity stays behind.
  return aBld.Text.substr(0, static_cast<size_t>(aBld.Len));
}
