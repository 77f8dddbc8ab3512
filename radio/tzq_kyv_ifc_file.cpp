#include "radio/tzq_kyv_ifc_file.h"

#include "foundation/tzq_fileutils.h"
#include "radio/tzq_kyv_ifc_fault.h"

TKyvRadioIfcFILE::TKyvRadioIfcFILE(const std::u16string& aDeviceNameCfg,
                                   const std::u16string& aDeviceName)
    : TKyvRadioIfc(aDeviceNameCfg, aDeviceName), f_FILE_NameS(MarkerFileName(aDeviceName)) {
  f_IfcType = rit_FILE;
  f_IfcTypeName = u"FILE";
}

TKyvRadioIfcFILE::~TKyvRadioIfcFILE() {
  if (IsActive()) DoClose();
  if (f_FILE_Locked) MarkerLockRelease(f_FILE_Lock);
  FaultOutputsRemove(f_FaultEntry);
}

std::int32_t TKyvRadioIfcFILE::CreateMarker() {
  try {
    // A marker needs no content: an existing regular file is the wanted
    // state as it is, whoever made it and whether or not this user may
    // write it (the radio side's user may have left it). What lies there is
    // judged without following a link that another user could have planted;
    // only a missing marker is made.
    RaiseCreateError(CheckOwnFileCode(f_FILE_NameS, 0), f_FILE_NameS);
    std::uint32_t attr = 0;
    if (GetAttrCode(f_FILE_NameS, attr) == 0 && IsNotDirAttr(attr)) return 0;
    TBlockFile f;
    f.Name = f_FILE_NameS;
    RaiseCreateError(OpenOwnFileCode(f_FILE_NameS, fmOpenWrite | ofCreate, SharedCreateMode, f.Fd),
                     f_FILE_NameS);
    CloseFileCode(f);
    return 0;
  } catch (const EFileException& e) {
    f_FILE_LastErrorText = e.Message();
    return -1;
  }
}

std::int32_t TKyvRadioIfcFILE::DeleteMarker() {
  try {
    const int code = DeleteFileCode(f_FILE_NameS);
    if (code != 0 && !IsMissingFileCode(code)) RaiseDeleteError(code, f_FILE_NameS);
    return 0;
  } catch (const EFileException& e) {
    f_FILE_LastErrorText = e.Message();
    return -1;
  }
}

bool TKyvRadioIfcFILE::TakeLock() {
  if (f_FILE_Locked) return true;
  int lock = -1;
  const int code = MarkerLockTake(f_FILE_NameS, lock);
  if (code == MarkerLockBusy) {
    f_FILE_LastErrorText = FileErrorText(MarkerLockBusy, f_FILE_NameS);
    return false;
  }
  // A lock that cannot be had (a folder this user may not write, a file
  // there that it may not remove) leaves the marker to be written as the
  // configuration asks, and is said.
  if (code != 0)
    SendInfo(u"WARNING: RADIO: the marker is not kept from other programs: " + FileErrorText(code, f_FILE_NameS));
  f_FILE_Locked = true;
  f_FILE_Lock = lock;
  return true;
}

std::int32_t TKyvRadioIfcFILE::DoOpen() {
  if (f_FILE_ModeAccess != wam_WRITE) return 0;
  if (!TakeLock()) return -1;
  if (f_FaultEntry < 0) f_FaultEntry = FaultOutputsAddMarker(f_FILE_NameS, f_FILE_ModeInverted);
  if (f_FILE_ModeInverted) return CreateMarker();
  return 0;
}

std::int32_t TKyvRadioIfcFILE::DoClose() {
  if (f_FILE_ModeAccess != wam_WRITE || !f_FILE_Locked) return 0;
  // The output is left off in its own sense: an INVERTED output is off while
  // the marker exists, so closing creates it rather than deleting it.
  const std::int32_t code = f_FILE_ModeInverted ? CreateMarker() : DeleteMarker();
  MarkerLockRelease(f_FILE_Lock);
  f_FILE_Locked = false;
  f_FILE_Lock = -1;
  return code;
}

std::int32_t TKyvRadioIfcFILE::DoPing() {
  bool value;
  return GetWireValue(0, 0, value);
}

void TKyvRadioIfcFILE::GetWiresList(TKyvIfcWires& aWiresList) {
  aWiresList.assign(1, TKyvIfcWireRecord{u"FILE", kWireCanRead | kWireCanWrite});
}

void TKyvRadioIfcFILE::GetWiresListShow(TKyvIfcWires& aWiresList) { GetWiresList(aWiresList); }

std::u16string TKyvRadioIfcFILE::GetErrorText(std::int32_t aErrorCode) {
  return aErrorCode == 0 ? std::u16string() : f_FILE_LastErrorText;
}

std::int32_t TKyvRadioIfcFILE::SetWireValue(int, bool aValue) {
  if (OutputsFrozenByFault()) {
    f_FILE_LastErrorText = u"the program is ending after a fault";
    return -1;
  }
  if (f_FILE_ModeAccess == wam_WRITE && !TakeLock()) return -1;
  return aValue == f_FILE_ModeInverted ? DeleteMarker() : CreateMarker();
}

std::int32_t TKyvRadioIfcFILE::GetWireValue(int, int, bool& aValue) {
  try {
    std::uint32_t attr = 0;
    const int code = GetAttrCode(f_FILE_NameS, attr);
    bool exists = false;
    if (code == 0)
      exists = IsNotDirAttr(attr);
    else if (IsMissingFileCode(code))
      exists = false;
    else
      RaiseGetAttrError(code, f_FILE_NameS);
    aValue = exists != f_FILE_ModeInverted;
    return 0;
  } catch (const EFileException& e) {
    f_FILE_LastErrorText = e.Message();
    aValue = false;
    return -1;
  }
}

TKyvWireInvertedMode TKyvRadioIfcFILE::GetWireInvertedMode(int) {
  return f_FILE_ModeInverted ? wim_INVERTED : wim_NORMAL;
}

TKyvWireAccessMode TKyvRadioIfcFILE::GetWireAccessMode(int) { return f_FILE_ModeAccess; }

std::u16string TKyvRadioIfcFILE::GetWireActualName(int) { return DeviceNameCfg(); }

TKyvIfcWireRegisterError TKyvRadioIfcFILE::RegisterWire(TKyvWireAccessMode aAccessMode,
                                                        const std::u16string&,
                                                        TKyvWireInvertedMode aWireInvertedMode,
                                                        const std::u16string&,
                                                        const std::u16string&, int& aIndex) {
  if (f_FILE_Used) return iwre_WireAlreadyUsed;
  f_FILE_ModeAccess = aAccessMode;
  f_FILE_ModeInverted = aWireInvertedMode == wim_INVERTED;
  f_FILE_Used = true;
  aIndex = 0;
  return iwre_OK;
}

bool TKyvRadioIfcFILE::OutputLeftOn(int aWireIndex) {
  if (!f_FILE_Used || f_FILE_ModeAccess != wam_WRITE) return false;
  bool on = false;
  return GetWireValue(aWireIndex, 0, on) != 0 || on;
}
