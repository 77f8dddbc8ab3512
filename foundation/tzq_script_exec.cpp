// The part of starting scripts that is the same on every system; the
// starting itself is in the body of posix/ or windows/.
#include "foundation/tzq_script_exec.h"

std::u16string QuoteExecArg(const std::u16string& aText) {
  if (aText.empty()) return u"\"\"";
  if (aText.find(u' ') != std::u16string::npos) return u"\"" + aText + u"\"";
  return aText;
}
