// The code pages that the multi-language service of Windows lists for
// browser use, and the charset list built from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_sysutils.h"

struct TLangInfo {
  unsigned CodePage = 0;
  unsigned li_FamilyCodePage = 0;
  std::u16string Description;       // at most 64 units
  std::u16string li_Charset;        // web, else body, else header charset name; upper case
  std::u16string FixedWidthFont;    // at most 32 units
  std::u16string ProportionalFont;  // at most 32 units
  std::uint8_t GDICharset = 0;
};
using TLangInfoArray = std::vector<TLangInfo>;

// A failed call of the COM service; the message is the system's text for
// the result code.
class EOleSysError : public Exception {
 public:
  EOleSysError(std::u16string aMessage, long aErrorCode)
      : Exception(std::move(aMessage)), f_ErrorCode(aErrorCode) {}
  long ErrorCode() const { return f_ErrorCode; }

 private:
  long f_ErrorCode;
};

// Every code page in the order of the enumeration. Runs on the main thread,
// where the COM library was started; a failed call raises EOleSysError.
void EnumCodePages(TLangInfoArray& aInfo);
// The empty name with -1, then every entry's charset with its code page, in
// array order, duplicates kept.
TCharsetList CodePagesToStringList(const TLangInfoArray& aInfo);
// The first entry whose charset equals the ASCII upper case of aName (not
// trimmed); -1 when there is none or for an empty name.
int FindCodePageByCharset(const TLangInfoArray& aInfo, const std::u16string& aName);
// The first entry with the code page; -1 when there is none.
int FindCodePageByNumber(const TLangInfoArray& aInfo, unsigned aCodePage);
