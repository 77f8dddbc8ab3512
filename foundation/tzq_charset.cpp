#include "foundation/tzq_charset.h"

// The conversions themselves are platform bodies: the iconv ones live in
// foundation/posix/tzq_charset_bsd.cpp; the Windows code-page ones come with
// the Windows build.

#if defined(_WIN32)
std::u16string SystemTextUnchanged(const std::u16string& aText) { return aText; }
#else
std::string SystemTextUnchanged(const std::string& aText) { return aText; }
#endif
