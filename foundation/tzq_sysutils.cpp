/*
 * Converts UTF-16 to UTF-8 by joining surrogate pairs into one code point, replacing lone
 * surrogates with U+FFFD, and encoding each point in one to four bytes. AsciiToText widens each
 * byte to one UTF-16 unit. Exception keeps its message in both forms.
 */
#include "foundation/tzq_sysutils.h"

#include <utility>

std::string Utf16ToUtf8Simple(const std::u16string& aText) {
  std::string out;
  // Each unit yields at least one byte, so this is the lower bound.
  out.reserve(aText.size());
  for (size_t i = 0; i < aText.size(); ++i) {
    char32_t c = aText[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < aText.size() && aText[i + 1] >= 0xDC00 &&
        aText[i + 1] <= 0xDFFF) {
      // Example: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600, encoded in four bytes.
      c = 0x10000 + ((c - 0xD800) << 10) + (aText[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string AsciiToText(const char* aText) {
  std::u16string out;
  // A null pointer yields an empty string.
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aText); p && *p; ++p)
    out += static_cast<char16_t>(*p);
  return out;
}

Exception::Exception(std::u16string aMessage)
    : f_Message(std::move(aMessage)), f_Utf8(Utf16ToUtf8Simple(f_Message)) {}

Exception::Exception(const char* aAsciiMessage) : Exception(AsciiToText(aAsciiMessage)) {}
