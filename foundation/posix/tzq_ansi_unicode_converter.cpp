/*
 * Converts between 8-bit text in a chosen charset and UTF-16, with one iconv descriptor for each
 * direction. SetCharsetName normalizes the name and opens both descriptors, or neither. Each
 * conversion holds f_Lock and uses the descriptors. Without descriptors, or with the name "BIN",
 * it falls back to the byte-for-unit mapping.
 */
#include "foundation/tzq_ansi_unicode_converter.h"

#include "foundation/tzq_types.h"
#include "foundation/posix/tzq_charset_bsd.h"

namespace {

// The value iconv_open returns on failure, used here to mean that no descriptor is open.
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);

}  // namespace

TAnsiUnicodeConverter::TAnsiUnicodeConverter()
    : f_ToCharset(kNoDescriptor), f_FromCharset(kNoDescriptor) {}

TAnsiUnicodeConverter::~TAnsiUnicodeConverter() { CloseDescriptors(); }

void TAnsiUnicodeConverter::CloseDescriptors() {
  if (f_ToCharset != kNoDescriptor) iconv_close(f_ToCharset);
  if (f_FromCharset != kNoDescriptor) iconv_close(f_FromCharset);
  // Resetting both handles keeps a later close from closing them twice.
  f_ToCharset = kNoDescriptor;
  f_FromCharset = kNoDescriptor;
}

std::u16string TAnsiUnicodeConverter::CharsetName() const {
  TTzqLockGuard lock(f_Lock);
  return AnsiToWideExtend(f_CharsetName);
}

void TAnsiUnicodeConverter::SetCharsetName(const std::u16string& aValue) {
  // Trimming and upper-casing make " utf-8" and "UTF-8" the same name, so the early return keeps
  // the open descriptors.
  std::string name = WideToAnsiTruncate(AsciiUpperCaseW(TrimUnicode(aValue)));
  TTzqLockGuard lock(f_Lock);
  if (name == f_CharsetName) return;
  f_CharsetName = name;
  // When the opens below throw, the new name is already stored and both descriptors are closed, so
  // conversions fall back.
  CloseDescriptors();
  f_Bin = name == "BIN";
  if (f_Bin || name.empty()) return;
  iconv_t to = iconv_open(name.c_str(), kIconvUnicodeName);
  iconv_t from = kNoDescriptor;
  if (to != kNoDescriptor) {
    from = iconv_open(kIconvUnicodeName, name.c_str());
    // Closing the first handle when the second fails keeps the pair all-or-nothing.
    if (from == kNoDescriptor) iconv_close(to);
  }
  if (to == kNoDescriptor || from == kNoDescriptor)
    throw EAnsiUnicodeConverterInvalidCharsetName(u"Invalid or unknown charset name: " + aValue);
  f_ToCharset = to;
  f_FromCharset = from;
}

// No charset list is kept on this platform: setting one does nothing, and the system list is null.
void TAnsiUnicodeConverter::SetCharsetsCodeList(const TCharsetList*) {}

std::unique_ptr<TCharsetList> CreateSystemCharsetList() { return nullptr; }

std::u16string TAnsiUnicodeConverter::AnsiToUnicode(const std::string& aAnsiString) const {
  return Decode(aAnsiString.data(), aAnsiString.size());
}

std::u16string TAnsiUnicodeConverter::AnsiBufToUnicode(const char* aBuf, int aLen) const {
  // A length of zero or less gives empty text without taking the lock.
  if (aLen <= 0) return std::u16string();
  return Decode(aBuf, static_cast<size_t>(aLen));
}

std::u16string TAnsiUnicodeConverter::Decode(const char* aBuf, size_t aCount) const {
  if (aCount == 0) return std::u16string();
  TTzqLockGuard lock(f_Lock);
  if (f_Bin || f_FromCharset == kNoDescriptor) return FallbackToUnicode(aBuf, aCount);
  // Bytes the charset rejects become U+FFFD; the rest of the line survives.
  return IconvBufToUnicodeReplacing(f_FromCharset, aBuf, aCount);
}

std::string TAnsiUnicodeConverter::UnicodeToAnsi(const std::u16string& aUnicodeString) const {
  if (aUnicodeString.empty()) return std::string();
  TTzqLockGuard lock(f_Lock);
  std::string out;
  if (f_Bin || f_ToCharset == kNoDescriptor || IconvFromUnicode(f_ToCharset, aUnicodeString, out) != 0)
    out = FallbackFromUnicode(aUnicodeString);
  return out;
}
