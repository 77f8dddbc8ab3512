// Short names for the text conversions of test literals and messages:
//   U("caf\xe9")          bytes as ISO 8859-1 (each byte one character) to UTF-16
//   A(u"caf\u00e9")       UTF-16 to bytes, each character cut to its low byte
//   U8(u"\u4e2d")         UTF-16 to UTF-8 (a lone surrogate becomes U+FFFD)
//   FromU8("\xe4\xb8\xad") UTF-8 to UTF-16
// They are the foundation's own converters, which its tests check against
// literal bytes. Take them with `using kyvtest::U8;` and so on.
#pragma once

#include <string>

#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

namespace kyvtest {

inline std::u16string U(const std::string& aBytes) { return AnsiToWideExtend(aBytes); }
inline std::string A(const std::u16string& aText) { return WideToAnsiTruncate(aText); }
inline std::string U8(const std::u16string& aText) { return Utf16ToUtf8Simple(aText); }
inline std::u16string FromU8(const std::string& aUtf8) {
  return Utf8BufToUnicodeW(aUtf8.data(), static_cast<int>(aUtf8.size()));
}

}  // namespace kyvtest
