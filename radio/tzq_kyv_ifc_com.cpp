/*
 * Shared COM-device code for both systems, built on the system's wire table (ComWireName,
 * ComWireCanRead, ComWireCanWrite). RegisterWire marks a wire used and records its inverted sense.
 * NoteWrite records what writes left on each wire, and OutputLeftOn judges from that record. A
 * ping reads the ping wire through the system's GetWireValue.
 */
#include "radio/tzq_kyv_ifc_com.h"

#include "foundation/tzq_types.h"

std::u16string ComPortPathWin(const std::u16string& aDeviceName) {
  if (aDeviceName.size() > 3 && AsciiUpperCaseW(aDeviceName.substr(0, 3)) == u"COM") {
    std::int32_t n;
    // "COM12" gives "\\.\COM12"; "COM9", "COM" and "COMX" come back unchanged.
    if (TryStrToIntW(aDeviceName.substr(3), n) && n > 9) return u"\\\\.\\" + aDeviceName;
  }
  return aDeviceName;
}

// --- what both systems' bodies share: the wire table's use --------------------

namespace {

bool ValidWire(int aIndex) { return aIndex >= 0 && aIndex < TKyvRadioIfcCom::kWireCount; }

}  // namespace

std::int32_t TKyvRadioIfcCom::DoPing() {
  bool value;
  // Level 0 is passed; the value read is dropped and only the code counts.
  return GetWireValue(kPingWire, 0, value);
}

void TKyvRadioIfcCom::GetWiresList(TKyvIfcWires& aWiresList) {
  aWiresList.clear();
  for (int i = 0; i < kWireCount; ++i) {
    TKyvIfcWireRecord r;
    r.WireName = ComWireName(i);
    r.RWFlag = static_cast<std::uint8_t>((ComWireCanRead(i) ? kWireCanRead : 0) |
                                         (ComWireCanWrite(i) ? kWireCanWrite : 0));
    aWiresList.push_back(r);
  }
}

void TKyvRadioIfcCom::NoteWrite(int aWireIndex, bool aValue, bool aTaken) {
  // A refused write keeps the previous state, so an Unsure wire stays Unsure.
  if (aTaken) f_State[aWireIndex] = aValue ? ws_On : ws_Off;
}

bool TKyvRadioIfcCom::OutputLeftOn(int aWireIndex) {
  // True for a used output wire in state On or Unsure; an index out of range gives false.
  return ValidWire(aWireIndex) && ComWireCanWrite(aWireIndex) && f_Used[aWireIndex] &&
         f_State[aWireIndex] != ws_Off && f_State[aWireIndex] != ws_OnAtClose;
}

void TKyvRadioIfcCom::GetWiresListShow(TKyvIfcWires& aWiresList) { GetWiresList(aWiresList); }

TKyvWireInvertedMode TKyvRadioIfcCom::GetWireInvertedMode(int aWireIndex) {
  return ValidWire(aWireIndex) && f_InvertedModes[aWireIndex] ? wim_INVERTED : wim_NORMAL;
}

TKyvWireAccessMode TKyvRadioIfcCom::GetWireAccessMode(int aWireIndex) {
  return ValidWire(aWireIndex) && ComWireCanWrite(aWireIndex) ? wam_WRITE : wam_READ;
}

std::u16string TKyvRadioIfcCom::GetWireActualName(int aWireIndex) {
  return ValidWire(aWireIndex) ? std::u16string(ComWireName(aWireIndex)) : std::u16string();
}

TKyvIfcWireRegisterError TKyvRadioIfcCom::RegisterWire(TKyvWireAccessMode aAccessMode,
                                                       const std::u16string& aWireName,
                                                       TKyvWireInvertedMode aWireInvertedMode,
                                                       const std::u16string&,
                                                       const std::u16string&, int& aIndex) {
  const std::u16string name = AsciiUpperCaseW(aWireName);
  int i = 0;
  while (i < kWireCount && name != ComWireName(i)) ++i;
  if (i == kWireCount) return iwre_WireNotFound;
  if (f_Used[i]) return iwre_WireAlreadyUsed;
  // Checked after the use test, so a used wire gives iwre_WireAlreadyUsed whatever the access
  // asked.
  if (aAccessMode == wam_WRITE ? !ComWireCanWrite(i) : !ComWireCanRead(i)) return iwre_WireAccessInvalid;
  f_InvertedModes[i] = aWireInvertedMode == wim_INVERTED;
  f_Used[i] = true;
  // On an open port the fault entry is renewed, so that it takes in the wire just marked used.
  if (f_FD >= 0) HoldForFault();
  aIndex = i;
  return iwre_OK;
}
