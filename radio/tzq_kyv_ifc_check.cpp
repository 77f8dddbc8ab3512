#include "radio/tzq_kyv_ifc_check.h"

#include "foundation/tzq_types.h"

TKyvRadioIfcInputCheck::TKyvRadioIfcInputCheck(std::unique_ptr<TKyvRadioIfc> aIfc) : f_Ifc(std::move(aIfc)) {}

TKyvRadioIfcInputCheck::~TKyvRadioIfcInputCheck() {
  try {
    Close();
  } catch (...) {
  }
}

TKyvIfcWireRegisterError TKyvRadioIfcInputCheck::AddInputWire(const std::u16string& aWireName,
                                                              TKyvWireInvertedMode aMode,
                                                              const std::u16string& aOption1,
                                                              const std::u16string& aOption2) {
  if (!f_Ifc) return iwre_NotImplemented;
  int index = -1;
  const TKyvIfcWireRegisterError e = f_Ifc->RegisterWire(wam_READ, aWireName, aMode, aOption1, aOption2, index);
  if (e != iwre_OK) return e;
  f_Lines.push_back(std::make_unique<TKyvRadioIfcLine>(ist_COS, index, f_Ifc.get()));
  f_Names.push_back(aWireName);
  return iwre_OK;
}

void TKyvRadioIfcInputCheck::AddAllInputWires() {
  if (!f_Ifc) return;
  TKyvIfcWires wires;
  f_Ifc->GetWiresList(wires);
  for (const TKyvIfcWireRecord& w : wires) {
    if ((w.RWFlag & kWireCanRead) != 0) AddInputWire(w.WireName, wim_NORMAL, u"", u"");
  }
}

void TKyvRadioIfcInputCheck::HoldOutputOff(const std::u16string& aConfigStr) {
  // Only a serial port has outputs beside its inputs; a FILE device is one
  // wire, and the check reads it.
  if (!f_Ifc || f_Ifc->IfcType() != rit_COM) return;
  TKyvRadioIfcType type;
  std::u16string device, wire, option1, option2;
  TKyvWireInvertedMode mode;
  try {
    ParseRadioIfcConfig(aConfigStr, type, device, wire, mode, option1, option2);
  } catch (const std::exception&) {
    return;
  }
  // The same device as the run would share it: type and name without regard
  // to letter case.
  if (type != rit_COM || AsciiUpperCaseW(device) != AsciiUpperCaseW(f_Ifc->DeviceName())) return;
  int index = -1;
  // Registered for writing and never set: the port drives it off at the open
  // and leaves it off at the close (an INVERTED one keeps its lines there).
  f_Ifc->RegisterWire(wam_WRITE, wire, mode, option1, option2, index);
}

void TKyvRadioIfcInputCheck::Open(TTzqTick32 aTick) {
  if (f_Ifc) f_Ifc->Open(aTick);
}

void TKyvRadioIfcInputCheck::Close() {
  if (f_Ifc) f_Ifc->Close();
}

std::u16string TKyvRadioIfcInputCheck::Check(int aLevel, TTzqTick32 aTick) {
  if (!f_Ifc) return u"Device not specified";
  if (!f_Ifc->CheckOpen(aTick)) return u"Device not opened";
  std::u16string r;
  for (size_t i = 0; i < f_Lines.size(); ++i) {
    bool on = false;
    if (f_Lines[i]->GetLineValue(aLevel, on, aTick) != 0) return u"Device not opened";
    if (!r.empty()) r += u" ";
    r += on ? AsciiUpperCaseW(f_Names[i]) : AsciiLowerCaseW(f_Names[i]);
  }
  return r;
}
