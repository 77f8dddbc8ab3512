#include "radio/tzq_kyv_ifc_file.h"

std::u16string MarkerFileName(const std::u16string& aDeviceName) { return aDeviceName; }
