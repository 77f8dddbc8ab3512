// 8-bit text of the server, proxy and system-manager links in a charset chosen
// by name, and "BIN": every byte is the character of the same code.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "foundation/tzq_sync.h"
#include "foundation/tzq_sysutils.h"

#if !defined(_WIN32)
#include <iconv.h>
#endif

// The charset list: upper-case charset names with their code page; the first
// entry is the empty name with -1. Built on Windows from the code-page
// enumeration; the POSIX build has none (iconv knows the names itself).
struct TCharsetListEntry {
  std::u16string Name;
  int CodePage;
};
using TCharsetList = std::vector<TCharsetListEntry>;

// The charset list that the links lend to their converters: the code pages
// of the system on Windows; none (nullptr) on POSIX.
std::unique_ptr<TCharsetList> CreateSystemCharsetList();

class EAnsiUnicodeConverterError : public Exception {
 public:
  using Exception::Exception;
};

class EAnsiUnicodeConverterInvalidCharsetName : public EAnsiUnicodeConverterError {
 public:
  using EAnsiUnicodeConverterError::EAnsiUnicodeConverterError;
};

class EAnsiUnicodeConverterEmptyCharsetList : public EAnsiUnicodeConverterError {
 public:
  using EAnsiUnicodeConverterError::EAnsiUnicodeConverterError;
};

// Owned by one link, but a lock makes every call safe from any thread (the
// iconv descriptors it keeps are not).
class TAnsiUnicodeConverter {
 public:
  TAnsiUnicodeConverter();
  ~TAnsiUnicodeConverter();
  TAnsiUnicodeConverter(const TAnsiUnicodeConverter&) = delete;
  TAnsiUnicodeConverter& operator=(const TAnsiUnicodeConverter&) = delete;

  // "BIN", the name in force, or empty.
  std::u16string CharsetName() const;
  void SetCharsetName(const std::u16string& aValue);
  // The list is lent, not owned. The POSIX build ignores it.
  void SetCharsetsCodeList(const TCharsetList* aList);

  std::u16string AnsiToUnicode(const std::string& aAnsiString) const;
  std::u16string AnsiBufToUnicode(const char* aBuf, int aLen) const;
  std::string UnicodeToAnsi(const std::u16string& aUnicodeString) const;

 private:
  mutable TTzqMutex f_Lock;
  bool f_Bin GUARDED_BY(f_Lock) = false;
  std::string f_CharsetName GUARDED_BY(f_Lock);
#if defined(_WIN32)
  const TCharsetList* e_CharsetsCodeList GUARDED_BY(f_Lock) = nullptr;
  int f_CodePage GUARDED_BY(f_Lock) = -1;  // -1: CP_ACP
#else
  // Open together for a named charset other than "BIN".
  iconv_t f_ToCharset GUARDED_BY(f_Lock);
  iconv_t f_FromCharset GUARDED_BY(f_Lock);
  void CloseDescriptors() REQUIRES(f_Lock);
  std::u16string Decode(const char* aBuf, size_t aCount) const EXCLUDES(f_Lock);
#endif
};
