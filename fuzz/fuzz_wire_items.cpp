// The wire items of server lines: tags, hex lengths and hex numbers, the
// number and port texts, and the text limits applied to what is sent back.
// Input: one byte picks the parser, the rest is its text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) return 0;
  static TAnsiUnicodeConverter latin;
  static bool once = [] {
    latin.SetCharsetName(u"ISO-8859-1");
    return true;
  }();
  (void)once;
  const uint8_t pick = aData[0];
  const std::string text(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  try {
    switch (pick % 6) {
      case 0: {
        // A tag anywhere in the line; its value lies inside the line.
        static const char* names[] = {"SV", "AL", "SEF", "MT", "MTU", "NT", "ID", "", "IP"};
        std::string v;
        if (ExtractTag(names[(pick >> 3) % 9], text, v) && v.size() > text.size()) abort();
        break;
      }
      case 1: {
        // Length-prefixed items one after another, as the list lines hold them.
        const char* cur = text.data();
        const char* end = text.data() + text.size();
        while (cur < end) {
          const char* before = cur;
          uint32_t len = 0;
          if (!ParseHexLength(cur, end, len)) {
            if (cur != before) abort();  // a failure leaves the cursor
            break;
          }
          if (cur < before || len > static_cast<uint32_t>(end - cur)) abort();
          cur += len;
        }
        break;
      }
      case 2: {
        uint32_t v = 0;
        HexToIntAnsi(text.data(), static_cast<int>(text.size()), v);
        break;
      }
      case 3: {
        int32_t port = 0, n = 0;
        ParsePortAnsi(text, port);
        TryAnsiStrToInt(text, n);
        break;
      }
      case 4: {
        // Round trip of a length-prefixed item.
        const std::string item = MakeHexLenPrefixed(text);
        const char* cur = item.data();
        uint32_t len = 0;
        if (!ParseHexLength(cur, item.data() + item.size(), len) || len != text.size() ||
            std::string(cur, len) != text)
          abort();
        break;
      }
      case 5: {
        const std::u16string wide = Utf8BufToUnicode(text.data(), static_cast<int>(text.size()));
        const int limit = pick >> 3;
        const std::string cut = UnicodeToAnsiLimited(latin, limit, wide);
        if (static_cast<int>(cut.size()) > limit) abort();
        TrimTruncate(wide, limit);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
