#include "radio/tzq_kyv_ifc_com.h"

#include "foundation/tzq_types.h"

std::u16string ComPortPathWin(const std::u16string& aDeviceName) {
  if (aDeviceName.size() > 3 && AsciiUpperCaseW(aDeviceName.substr(0, 3)) == u"COM") {
    std::int32_t n;
    if (TryStrToIntW(aDeviceName.substr(3), n) && n > 9) return u"\\\\.\\" + aDeviceName;
  }
  return aDeviceName;
}
