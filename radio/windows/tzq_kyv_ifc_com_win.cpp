// The Windows body of the COM device: six wires of a serial port, read with
// one modem-status query each and written with one escape function each.
#include <windows.h>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"
#include "platform/windows/tzq_serial_win.h"
#include "radio/tzq_kyv_ifc_com.h"
#include "radio/tzq_kyv_ifc_fault.h"

namespace {

struct TKyvIfcWireCmdRec {
  const char16_t* N;
  DWORD GetBit;  // modem-status bit read, 0 when the wire cannot be read
  DWORD SetOn;   // escape functions of a wire that can be written, else 0
  DWORD SetOff;
};

constexpr TKyvIfcWireCmdRec kWires[] = {
    {u"CTS", MS_CTS_ON, 0, 0},  {u"DSR", MS_DSR_ON, 0, 0},   {u"RING", MS_RING_ON, 0, 0},
    {u"DCD", MS_RLSD_ON, 0, 0}, {u"DTR", 0, SETDTR, CLRDTR}, {u"RTS", 0, SETRTS, CLRRTS},
};

bool ValidWire(int aIndex) { return aIndex >= 0 && aIndex < TKyvRadioIfcCom::kWireCount; }

}  // namespace

const int TKyvRadioIfcCom::kWireCount = static_cast<int>(sizeof kWires / sizeof kWires[0]);
const int TKyvRadioIfcCom::kPingWire = 0;  // CTS

TKyvRadioIfcCom::TKyvRadioIfcCom(const std::u16string& aDeviceNameCfg,
                                 const std::u16string& aDeviceName, TSerialCalls* aSerialCalls)
    : TKyvRadioIfc(aDeviceNameCfg, aDeviceName),
      f_Calls(aSerialCalls != nullptr ? aSerialCalls : &SystemSerialCalls()) {
  f_IfcType = rit_COM;
  f_IfcTypeName = u"COM";
}

TKyvRadioIfcCom::~TKyvRadioIfcCom() {
  if (IsActive()) DoClose();
  FaultOutputsRemove(f_FaultEntry);
}

void TKyvRadioIfcCom::HoldForFault() {
  if (f_Calls != &SystemSerialCalls() || f_FD < 0) return;
  unsigned raise = 0, drop = 0;
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetOn == 0 || !f_Used[i]) continue;
    const unsigned bit = kWires[i].SetOn == SETDTR ? 1u : 2u;
    (f_InvertedModes[i] ? raise : drop) |= bit;
  }
  f_FaultEntry = FaultOutputsSetPort(f_FaultEntry, f_FD, raise, drop, false);
}

// Windows has no counterpart of HUPCL to set for the lines a port serves.
void TKyvRadioIfcCom::LineRegistered() {}

std::int32_t TKyvRadioIfcCom::DoOpen() {
  int handle = -1;
  // COM10 and above only open through the device namespace.
  const std::int32_t code = f_Calls->OpenPort(ComPortPathWin(DeviceNameCfg()), handle);
  if (code != 0) return code;
  f_FD = handle;
  // What the port's last settings gave the lines is not known.
  for (int i = 0; i < kWireCount; ++i)
    if (kWires[i].SetOn != 0) f_State[i] = ws_Unsure;
  DriveOutputsAfterOpen();
  HoldForFault();
  return 0;
}

void TKyvRadioIfcCom::DriveOutputsAfterOpen() {
  // Windows raises DTR (and may raise RTS) as it opens a port, as the port's
  // last settings say. A failure shows at the first line access (or ping),
  // which also closes the port again. Only the wires that lines use: a wire
  // no line uses keeps its state (an interface may draw its supply from DTR).
  if (OutputsFrozenByFault()) return;
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetOn == 0 || !f_Used[i]) continue;
    const bool on = SavedOutValue(i) != f_InvertedModes[i];
    NoteWrite(i, SavedOutValue(i), f_Calls->Escape(f_FD, on ? kWires[i].SetOn : kWires[i].SetOff) == 0);
  }
}

std::int32_t TKyvRadioIfcCom::DoClose() {
  std::int32_t code = 0;
  if (f_FD >= 0) {
    DriveOutputsOffBeforeClose();
    FaultOutputsRemove(f_FaultEntry);
    f_FaultEntry = -1;
    code = f_Calls->Close(f_FD);
  }
  f_FD = -1;
  return code;
}

void TKyvRadioIfcCom::DriveOutputsOffBeforeClose() {
  // Off is low on a NORMAL wire and high on an INVERTED one. Windows has no
  // counterpart of HUPCL: what the serial driver does with the lines once the
  // handle is closed is the driver's own, so a wire that could not be set off
  // is not known off.
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetOn == 0 || !f_Used[i]) continue;
    NoteWrite(i, false, f_Calls->Escape(f_FD, f_InvertedModes[i] ? kWires[i].SetOn : kWires[i].SetOff) == 0);
  }
}

std::u16string TKyvRadioIfcCom::GetErrorText(std::int32_t aErrorCode) {
  if (aErrorCode == 0) return std::u16string();
  return FromSystemTextHook(SerialErrorText(aErrorCode));
}

std::int32_t TKyvRadioIfcCom::SetWireValue(int aWireIndex, bool aValue) {
  if (!ValidWire(aWireIndex) || kWires[aWireIndex].SetOn == 0) return ERROR_INVALID_PARAMETER;
  if (f_FD < 0) return ERROR_INVALID_HANDLE;
  if (OutputsFrozenByFault()) return ERROR_OPERATION_ABORTED;
  const bool on = aValue != f_InvertedModes[aWireIndex];
  const std::int32_t code = f_Calls->Escape(f_FD, on ? kWires[aWireIndex].SetOn : kWires[aWireIndex].SetOff);
  NoteWrite(aWireIndex, aValue, code == 0);
  return code;
}

std::int32_t TKyvRadioIfcCom::GetWireValue(int aWireIndex, int, bool& aValue) {
  if (!ValidWire(aWireIndex) || kWires[aWireIndex].GetBit == 0) return ERROR_INVALID_PARAMETER;
  if (f_FD < 0) return ERROR_INVALID_HANDLE;
  std::uint32_t bits = 0;
  const std::int32_t code = f_Calls->GetModemStatus(f_FD, bits);
  if (code != 0) return code;
  aValue = ((bits & kWires[aWireIndex].GetBit) != 0) != f_InvertedModes[aWireIndex];
  return 0;
}

bool ComSamePort(const std::u16string& aName1, const std::u16string& aName2) {
  // COM10 and above are written with or without the device namespace.
  const auto bare = [](const std::u16string& aName) {
    const std::u16string prefix = u"\\\\.\\";
    return AsciiUpperCaseW(aName.compare(0, prefix.size(), prefix) == 0 ? aName.substr(prefix.size()) : aName);
  };
  return bare(aName1) == bare(aName2);
}

int ComPortMatch(const std::u16string& aName1, const std::u16string& aName2, int& aError) {
  // Port names are compared as text: there is nothing that could not be
  // looked at.
  aError = 0;
  return ComSamePort(aName1, aName2) ? 1 : 0;
}

const char16_t* ComWireName(int aIndex) { return kWires[aIndex].N; }
bool ComWireCanRead(int aIndex) { return kWires[aIndex].GetBit != 0; }
bool ComWireCanWrite(int aIndex) { return kWires[aIndex].SetOn != 0; }
