#include "radio/tzq_kyv_ifc_file.h"

std::u16string MarkerFileName(const std::u16string& aDeviceName) {
  std::u16string name = aDeviceName;
  const size_t p = name.find(u';');
  if (p != std::u16string::npos) name[p] = u':';
  return name;
}
