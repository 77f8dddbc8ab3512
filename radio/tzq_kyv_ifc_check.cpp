#include "radio/tzq_kyv_ifc_check.h"

#include "foundation/tzq_types.h"
#include "radio/tzq_kyv_ifc_com.h"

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

void TKyvRadioIfcInputCheck::HoldOutputOff(const std::u16string& aConfigStr, const std::u16string& aLineName,
                                           TKyvIfcSignalType aSignal) {
  // Only a serial port has outputs beside its inputs; a FILE device is one
  // wire, and the check reads it.
  if (!f_Ifc || f_Ifc->IfcType() != rit_COM) return;
  TKyvRadioIfcType type;
  THeldOutput o;
  try {
    ParseRadioIfcConfig(aConfigStr, type, o.Device, o.Wire, o.Mode, o.Option1, o.Option2);
  } catch (const std::exception&) {
    return;
  }
  o.Cfg = aConfigStr;
  o.LineName = aLineName;
  o.Signal = aSignal;
  if (type == rit_COM) f_Outputs.push_back(o);
}

void TKyvRadioIfcInputCheck::HoldOutputsOfThisPort() {
  for (THeldOutput& o : f_Outputs) {
    if (o.Held) continue;
    int error = 0;
    const int match = ComPortMatch(f_Ifc->DeviceName(), o.Device, error);
    if (match == 0) continue;
    // Tried once: a wire the port refuses stays refused.
    o.Held = true;
    if (match < 0)
      f_Ifc->SendInfo(u"WARNING: RADIO: " + (o.LineName.empty() ? std::u16string(u"output") : o.LineName) +
                      u" \"" + o.Cfg + u"\" could not be identified (" + f_Ifc->GetErrorText(error) +
                      u"); held off on " + f_Ifc->DeviceName() + u" in case it is this port");
    int index = -1;
    if (f_Ifc->RegisterWire(wam_WRITE, o.Wire, o.Mode, o.Option1, o.Option2, index) == iwre_OK)
      f_HeldLines.push_back(std::make_unique<TKyvRadioIfcLine>(o.Signal, index, f_Ifc.get()));
  }
}

bool TKyvRadioIfcInputCheck::LowerNewHeldOutputs(TTzqTick32 aTick) {
  // The open already drove them off, unchecked; the write here is the one
  // that tells whether the port took it. From then on every reopen writes
  // them again, and a refusal closes the port for reopen.
  for (const auto& line : f_HeldLines) {
    if (!line->ValueSet() && line->SetLineValue(false, aTick) != 0) return false;
  }
  return f_Ifc->IsActive();
}

void TKyvRadioIfcInputCheck::Open(TTzqTick32 aTick) {
  if (!f_Ifc) return;
  HoldOutputsOfThisPort();
  f_Ifc->Open(aTick);
  LowerNewHeldOutputs(aTick);
}

void TKyvRadioIfcInputCheck::Close() {
  if (f_Ifc) f_Ifc->Close();
}

std::u16string TKyvRadioIfcInputCheck::Check(int aLevel, TTzqTick32 aTick) {
  if (!f_Ifc) return u"Device not specified";
  // A port that is closed may come back as another device, or as the one
  // whose name did not resolve before.
  if (!f_Ifc->IsActive()) HoldOutputsOfThisPort();
  if (!f_Ifc->CheckOpen(aTick) || !LowerNewHeldOutputs(aTick)) return u"Device not opened";
  std::u16string r;
  for (size_t i = 0; i < f_Lines.size(); ++i) {
    bool on = false;
    if (f_Lines[i]->GetLineValue(aLevel, on, aTick) != 0) return u"Device not opened";
    if (!r.empty()) r += u" ";
    r += on ? AsciiUpperCaseW(f_Names[i]) : AsciiLowerCaseW(f_Names[i]);
  }
  return r;
}
