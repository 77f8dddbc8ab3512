/*
 * VOX device whose one read-only wire compares a given audio level with a threshold parsed from
 * the configured device field. The constructor sets validity, DoOpen turns an invalid threshold
 * into error 2, and writes and non-read registrations are refused.
 */
#include "radio/tzq_kyv_ifc_vox.h"

#include "foundation/tzq_fileutils.h"

TKyvRadioIfcVOX::TKyvRadioIfcVOX(const std::u16string& aDeviceNameCfg,
                                 const std::u16string& aDeviceName)
    : TKyvRadioIfc(aDeviceNameCfg, aDeviceName) {
  f_IfcType = rit_VOX;
  f_IfcTypeName = u"VOX";
  std::int32_t level;
  // Text that is not an integer leaves the device invalid with threshold 0; a negative number such
  // as -1 is stored but makes the device invalid.
  if (TryStrToIntW(aDeviceNameCfg, level)) {
    f_Level = level;
    f_Valid = level >= 0;
  }
}

TKyvRadioIfcVOX::~TKyvRadioIfcVOX() {
  if (IsActive()) DoClose();
}

std::int32_t TKyvRadioIfcVOX::DoOpen() { return f_Valid ? 0 : 2; }

std::int32_t TKyvRadioIfcVOX::DoClose() { return 0; }

std::int32_t TKyvRadioIfcVOX::DoPing() { return 0; }

void TKyvRadioIfcVOX::GetWiresList(TKyvIfcWires& aWiresList) {
  aWiresList.assign(1, TKyvIfcWireRecord{u"VOX", kWireCanRead});
}

void TKyvRadioIfcVOX::GetWiresListShow(TKyvIfcWires& aWiresList) { GetWiresList(aWiresList); }

std::u16string TKyvRadioIfcVOX::GetErrorText(std::int32_t aErrorCode) {
  return SysErrorText(aErrorCode);
}

// Every write fails with 5, and GetErrorText takes that code's text from SysErrorText.
std::int32_t TKyvRadioIfcVOX::SetWireValue(int, bool) { return 5; }

std::int32_t TKyvRadioIfcVOX::GetWireValue(int, int aLevel, bool& aValue) {
  // With threshold 30, level 30 reads true and level 29 reads false; an invalid device reads false
  // at any level.
  aValue = f_Valid && aLevel >= f_Level;
  return 0;
}

TKyvWireInvertedMode TKyvRadioIfcVOX::GetWireInvertedMode(int) { return wim_NORMAL; }

TKyvWireAccessMode TKyvRadioIfcVOX::GetWireAccessMode(int) { return wam_READ; }

std::u16string TKyvRadioIfcVOX::GetWireActualName(int) { return u"VOX"; }

TKyvIfcWireRegisterError TKyvRadioIfcVOX::RegisterWire(TKyvWireAccessMode aAccessMode,
                                                       const std::u16string&, TKyvWireInvertedMode,
                                                       const std::u16string&,
                                                       const std::u16string&, int& aIndex) {
  if (aAccessMode != wam_READ) return iwre_WireAccessInvalid;
  aIndex = 0;
  return iwre_OK;
}
