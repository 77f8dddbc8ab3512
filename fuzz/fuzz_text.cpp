// The text conversions of outside bytes: a server's charsets both ways,
// UTF-8, the system and console texts, Punycode and host names, and the
// device-name escapes of the configuration.
// Input: one byte picks the conversion, the rest is the text.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "common/tzq_kyv_config_values.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_types.h"

namespace {

// Pairs bytes into UTF-16 units, low byte first, and drops an odd trailing byte; the bytes 0x41
// 0x00 give u"A".
std::u16string Units(const std::string& aBytes) {
  std::u16string u;
  for (size_t i = 0; i + 1 < aBytes.size(); i += 2)
    u += static_cast<char16_t>(uint8_t(aBytes[i]) | uint8_t(aBytes[i + 1]) << 8);
  return u;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 1 << 14) return 0;
  static const char16_t* names[] = {u"BIN", u"ISO-8859-1", u"UTF-8", u"WINDOWS-1251", u"KOI8-R",
                                    u"CP866", u"SHIFT_JIS", u"UTF-16LE"};
  // Built once on the first run and never freed, so the converters serve every later run without
  // being set up again.
  static std::vector<TAnsiUnicodeConverter>* convs = [] {
    auto* v = new std::vector<TAnsiUnicodeConverter>(8);
    for (size_t i = 0; i < v->size(); ++i) (*v)[i].SetCharsetName(names[i]);
    return v;
  }();
  const uint8_t pick = aData[0];
  const std::string bytes(reinterpret_cast<const char*>(aData + 1), aSize - 1);
  try {
    // pick % 6 picks the conversion; in case 0, the bits from bit 3 up pick the converter. For
    // example, pick 0x18 gives 24 % 6 = 0 and (24 >> 3) % 8 = 3, the fourth charset name.
    switch (pick % 6) {
      case 0: {
        const TAnsiUnicodeConverter& c = (*convs)[(pick >> 3) % convs->size()];
        const std::u16string wide = c.AnsiToUnicode(bytes);
        c.UnicodeToAnsi(wide);
        c.AnsiBufToUnicode(bytes.data(), static_cast<int>(bytes.size()));
        c.UnicodeToAnsi(Units(bytes));
        break;
      }
      case 1: {
        const std::u16string wide = Utf8BufToUnicode(bytes.data(), static_cast<int>(bytes.size()));
        // Well-formed UTF-16 survives the way through UTF-8.
        bool surrogate = false;
        // The round trip is checked only when the decoded text has no unit in the surrogate range,
        // paired or lone.
        for (char16_t u : wide) surrogate = surrogate || (u >= 0xD800 && u <= 0xDFFF);
        const std::string back = UnicodeToUtf8(wide);
        if (!surrogate && Utf8BufToUnicode(back.data(), static_cast<int>(back.size())) != wide) abort();
        UnicodeToUtf8(Units(bytes));
        break;
      }
      case 2: {
        SystemAnsiToUnicode(bytes);
        UnicodeToSystemAnsi(Units(bytes));
        UnicodeToConsole(Units(bytes));
        AnsiToWideExtend(bytes);
        break;
      }
      case 3: {
        uint32_t out[1024];
        uint32_t n = 1024;
        // n goes in as the room in out and comes back as the count decoded; a count above that
        // room aborts.
        if (PunycodeDecode(bytes.data(), static_cast<uint32_t>(bytes.size()), n, out) == pc_Success) {
          if (n > 1024) abort();
          char enc[8192];
          uint32_t m = sizeof enc;
          if (PunycodeEncode(out, n, m, enc) == pc_Success && m > sizeof enc) abort();
        }
        std::vector<uint32_t> cps;
        // Four bytes make one code point, low byte first; the third byte is masked to five bits
        // and the fourth is ignored, so values stay below 0x200000. For example, 41 00 00 FF gives
        // 0x41.
        for (size_t i = 0; i + 3 < bytes.size(); i += 4)
          cps.push_back(uint32_t(uint8_t(bytes[i])) | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                        uint32_t(uint8_t(bytes[i + 2]) & 0x1F) << 16);
        char enc[4096];
        uint32_t m = sizeof enc;
        PunycodeEncode(cps.data(), static_cast<uint32_t>(cps.size()), m, enc);
        break;
      }
      case 4: {
        const std::u16string host = HostFromAscii(bytes);
        HostToAscii(host);
        HostToAscii(Units(bytes));
        ShortenIPv6Any(host);
        JoinHostPort(host, u"5200");
        break;
      }
      case 5: {
        // The bytes are decoded as UTF-8 first, so the escape, quoting and filter routines get
        // wide text.
        const std::u16string wide = Utf8BufToUnicode(bytes.data(), static_cast<int>(bytes.size()));
        DecodeDeviceNameEscapes(wide);
        QuoteIfHasSpaces(wide);
        FilterMarkerTexts(wide);
        TrimUnicode(wide);
        break;
      }
    }
  } catch (const std::exception&) {
  }
  return 0;
}
