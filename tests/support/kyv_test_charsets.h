// The charset list that the links lend their converters, built as the engine
// builds it: the system's code pages on Windows, none on POSIX (iconv knows
// the names itself). One list for the whole test program, never freed while
// a converter may still hold it.
#pragma once

#include <memory>

#include "foundation/tzq_ansi_unicode_converter.h"

inline const TCharsetList* KyvTestCharsetList() {
  static const std::unique_ptr<TCharsetList> list = CreateSystemCharsetList();
  return list.get();
}
