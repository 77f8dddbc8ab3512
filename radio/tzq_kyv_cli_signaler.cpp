/*
 * Owns the radio control lines: one slot per signal in an array indexed by the signal type, and a
 * growing list of STATIC lines. Every line is built by CreateRadioIfcLine against the one pool
 * this object owns, so lines naming the same device share a single device object and its open
 * state. Per-signal calls do nothing when the slot is empty. The descriptive getters instead raise
 * through AssignedSignalExc. The STATIC getters index the list directly, with no check.
 */
#include "radio/tzq_kyv_cli_signaler.h"

#include "foundation/tzq_sysutils.h"

namespace {
// Units 0..32 off both ends.
std::u16string TrimBlanks(const std::u16string& aText) {
  // The two cursors meet on an all-blank text, which then yields empty: u" \t" gives u"", and u"
  // PTT " gives u"PTT".
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= 32) ++b;
  while (e > b && aText[e - 1] <= 32) --e;
  return aText.substr(b, e - b);
}
}  // namespace

TKyvSignaler::TKyvSignaler(TSerialCalls* aSerialCalls)
    : f_IfcPool(std::make_unique<TKyvRadioIfcPool>(aSerialCalls)) {}

TKyvSignaler::~TKyvSignaler() {
  // Lines go first: each line's destructor unregisters from a device the pool owns, and the next
  // line's reset destroys those devices.
  UnregisterAll();
  f_IfcPool.reset();
}

bool TKyvSignaler::RegisterSignalInterface(TKyvIfcSignalType aSignal,
                                           const std::u16string& aConfigStr,
                                           std::u16string& Error) {
  std::unique_ptr<TKyvRadioIfcLine> line =
      CreateRadioIfcLine(aSignal, aConfigStr, *f_IfcPool, Error, OnDeviceError, OnDeviceInfo);
  // A failed build returns before the slot is touched, so the previous line for this signal stays
  // registered.
  if (!line) return false;
  // If the new line shares the old one's device, that device still has a registered line, so
  // dropping the old line here does not close it.
  UnRegisterSignalInterface(aSignal);
  // Only signal lines get the saved-signal handler; RegisterStaticInterfaces never binds it, so
  // FireSavedSignal on a STATIC line calls nothing.
  line->SetOnSetSavedSignal(OnSetSavedSignal);
  e_SignalLines[aSignal] = std::move(line);
  return true;
}

void TKyvSignaler::UnRegisterSignalInterface(TKyvIfcSignalType aSignal) {
  e_SignalLines[aSignal].reset();
}

// Empty or blank entries are dropped: u"a; ;b;" splits into u"a" and u"b". The trailing ';' leaves
// an empty last field, which is then dropped and the loop returns.
std::vector<std::u16string> SplitStaticList(const std::u16string& aConfigStr) {
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (;;) {
    const size_t p = aConfigStr.find(u';', start);
    std::u16string field =
        TrimBlanks(aConfigStr.substr(start, p == std::u16string::npos ? std::u16string::npos : p - start));
    if (!field.empty()) fields.push_back(std::move(field));
    if (p == std::u16string::npos) return fields;
    start = p + 1;
  }
}

void TKyvSignaler::RegisterStaticInterfaces(const std::u16string& aConfigStr,
                                            TKyvIfcErrorList& Errors) {
  // Only the error list is reset; lines built by earlier calls stay in e_StaticSignals.
  Errors.clear();
  for (const std::u16string& field : SplitStaticList(aConfigStr)) {
    std::u16string error;
    // A configuration syntax error raises out of this call, leaving earlier fields' lines appended
    // and their records in Errors.
    std::unique_ptr<TKyvRadioIfcLine> line =
        CreateRadioIfcLine(ist_STATIC, field, *f_IfcPool, error, OnDeviceError, OnDeviceInfo);
    // There is one record per non-empty field, in list order, so Errors[i] matches the i-th entry
    // even when some entries failed.
    Errors.push_back(TKyvIfcErrorRec{field, line ? std::u16string() : error});
    if (line) e_StaticSignals.push_back(std::move(line));
  }
}

void TKyvSignaler::UnregisterStaticInterfaces() {
  for (auto& line : e_StaticSignals) line.reset();
  e_StaticSignals.clear();
}

void TKyvSignaler::UnregisterAll() {
  UnRegisterSignalInterface(ist_PTT);
  UnRegisterSignalInterface(ist_COS);
  UnRegisterSignalInterface(ist_LIGHT);
  UnregisterStaticInterfaces();
}

bool TKyvSignaler::GetSignal(TKyvIfcSignalType aSignal, int aLevel, TTzqTick32 aTick) {
  TKyvRadioIfcLine* line = e_SignalLines[aSignal].get();
  if (line == nullptr) return false;
  bool value = false;
  // A device that is not open yields false with code 0, and a failed read has already been
  // reported by FailWire, so both read as an off signal.
  if (line->GetLineValue(aLevel, value, aTick) != 0) return false;
  return value;
}

void TKyvSignaler::SignalSetValue(TKyvIfcSignalType aSignal, bool aOn, TTzqTick32 aTick) {
  // The value is stored in the line even while the device is closed, and the device writes it back
  // when it reopens.
  if (TKyvRadioIfcLine* line = e_SignalLines[aSignal].get()) line->SetLineValue(aOn, aTick);
}

void TKyvSignaler::StaticSignalSetValue(bool aValue, TTzqTick32 aTick) {
  for (auto& line : e_StaticSignals) line->SetLineValue(aValue, aTick);
}

void TKyvSignaler::PushSignalValue(TKyvIfcSignalType aSignal) {
  // This acts only on write lines that already hold a value: it rewrites it and fires
  // OnSetSavedSignal.
  if (TKyvRadioIfcLine* line = e_SignalLines[aSignal].get()) line->DoSetSavedSignal();
}

void TKyvSignaler::PushStaticLines() {
  for (auto& line : e_StaticSignals) line->DoSetSavedSignal();
}

void TKyvSignaler::DownAll(TTzqTick32 aTick) {
  // COS is left alone because it is a read line.
  StaticSignalSetValue(false, aTick);
  SignalSetValue(ist_PTT, false, aTick);
  SignalSetValue(ist_LIGHT, false, aTick);
}

std::vector<std::u16string> TKyvSignaler::OutputsLeftOn() const {
  std::vector<std::u16string> r;
  auto check = [&r](const TKyvRadioIfcLine* aLine, const std::u16string& aName) {
    // The base device reports no output as left on, so entries come only from device types that
    // override OutputLeftOn.
    if (aLine == nullptr || !aLine->DeviceAssigned() || !aLine->Device()->OutputLeftOn(aLine->WireIdx())) return;
    r.push_back(aName + u": " + TKyvRadioIfcTypeName(aLine->IfcType()) + u":" + aLine->DeviceNameCfg() + u":" +
                aLine->WireName() + u":" + KyvWireInvertedModeName(aLine->WireInvertedMode()));
  };
  check(e_SignalLines[ist_PTT].get(), u"PTT");
  check(e_SignalLines[ist_LIGHT].get(), u"LIGHT");
  for (size_t i = 0; i < e_StaticSignals.size(); ++i)
    check(e_StaticSignals[i].get(), u"STATIC[" + AsciiToText(std::to_string(i + 1).c_str()) + u"]");
  return r;
}

void TKyvSignaler::SignalOpen(TKyvIfcSignalType aSignal, bool aOpen, TTzqTick32 aTick) {
  TKyvRadioIfcLine* line = e_SignalLines[aSignal].get();
  if (line == nullptr) return;
  // Closing goes to the whole device, so it also closes every other line that shares it.
  if (aOpen)
    line->OpenLine(aTick);
  else
    line->CloseLine(aTick);
}

void TKyvSignaler::StaticSignalOpen(bool aOpen, TTzqTick32 aTick) {
  for (auto& line : e_StaticSignals) {
    if (aOpen)
      line->OpenLine(aTick);
    else
      line->CloseLine(aTick);
  }
}

void TKyvSignaler::OpenAll(bool aOpen, TTzqTick32 aTick) {
  SignalOpen(ist_LIGHT, aOpen, aTick);
  SignalOpen(ist_PTT, aOpen, aTick);
  SignalOpen(ist_COS, aOpen, aTick);
  StaticSignalOpen(aOpen, aTick);
}

void TKyvSignaler::PingSignal(TKyvIfcSignalType aSignal, TTzqTick32 aTick) {
  if (TKyvRadioIfcLine* line = e_SignalLines[aSignal].get()) line->PingLine(aTick);
}

void TKyvSignaler::PingStaticInterfaces(TTzqTick32 aTick) {
  for (auto& line : e_StaticSignals) line->PingLine(aTick);
}

void TKyvSignaler::PingAll(TTzqTick32 aTick) {
  PingSignal(ist_PTT, aTick);
  PingSignal(ist_COS, aTick);
  PingSignal(ist_LIGHT, aTick);
  PingStaticInterfaces(aTick);
}

bool TKyvSignaler::AssignedSignal(TKyvIfcSignalType aSignal) const {
  const TKyvRadioIfcLine* line = e_SignalLines[aSignal].get();
  return line != nullptr && line->DeviceAssigned();
}

void TKyvSignaler::AssignedSignalExc(TKyvIfcSignalType aSignal) const {
  // Every Signal* getter below calls this first, so an empty slot raises instead of being
  // dereferenced.
  if (!AssignedSignal(aSignal))
    throw Exception(u"signal \"" + KyvIfcSignalTypeName(aSignal) + u"\" not assigned");
}

std::u16string TKyvSignaler::SignalDeviceName(TKyvIfcSignalType aSignal) const {
  AssignedSignalExc(aSignal);
  return e_SignalLines[aSignal]->DeviceName();
}

std::u16string TKyvSignaler::SignalDeviceNameCfg(TKyvIfcSignalType aSignal) const {
  AssignedSignalExc(aSignal);
  return e_SignalLines[aSignal]->DeviceNameCfg();
}

std::u16string TKyvSignaler::SignalWireName(TKyvIfcSignalType aSignal) const {
  AssignedSignalExc(aSignal);
  return e_SignalLines[aSignal]->WireName();
}

TKyvRadioIfcType TKyvSignaler::SignalInterfaceType(TKyvIfcSignalType aSignal) const {
  AssignedSignalExc(aSignal);
  return e_SignalLines[aSignal]->IfcType();
}

TKyvWireInvertedMode TKyvSignaler::SignalInvertedMode(TKyvIfcSignalType aSignal) const {
  AssignedSignalExc(aSignal);
  return e_SignalLines[aSignal]->WireInvertedMode();
}

bool TKyvSignaler::SignalIsOpened(TKyvIfcSignalType aSignal) const {
  AssignedSignalExc(aSignal);
  return e_SignalLines[aSignal]->IsActive();
}

std::u16string TKyvSignaler::StaticSignalDeviceNameCfg(int aIndex) const {
  return e_StaticSignals[aIndex]->DeviceNameCfg();
}

std::u16string TKyvSignaler::StaticSignalWireName(int aIndex) const {
  return e_StaticSignals[aIndex]->WireName();
}

TKyvRadioIfcType TKyvSignaler::StaticSignalInterfaceType(int aIndex) const {
  return e_StaticSignals[aIndex]->IfcType();
}

TKyvWireInvertedMode TKyvSignaler::StaticSignalInvertedMode(int aIndex) const {
  return e_StaticSignals[aIndex]->WireInvertedMode();
}

bool TKyvSignaler::StaticSignalIsOpened(int aIndex) const { return e_StaticSignals[aIndex]->IsActive(); }

void TKyvSignaler::SignalInfo(TKyvIfcSignalType aSignal, TKyvSignalInfo& aInfo) const {
  e_SignalLines[aSignal]->GetSignalInfo(aInfo);
}

void TKyvSignaler::StaticSignalInfo(int aIndex, TKyvSignalInfo& aInfo) const {
  e_StaticSignals[aIndex]->GetSignalInfo(aInfo);
}
