#include "radio/tzq_kyv_ifc_file.h"

std::u16string MarkerFileName(const std::u16string& aDeviceName) {
  std::u16string name = aDeviceName;
  const size_t p = name.find(u';');
  if (p != std::u16string::npos) name[p] = u':';
  return name;
}

// Markers are not locked on this system: the outputs of a second program on
// the same markers are not refused.
int MarkerLockTake(const std::u16string&, int& aLock) {
  aLock = -1;
  return 0;
}

void MarkerLockRelease(int) {}
