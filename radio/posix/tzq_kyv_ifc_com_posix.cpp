// The POSIX body of the COM device: the modem-control lines through the
// platform's serial layer.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"
#include "platform/freebsd/tzq_serial_bsd.h"
#include "radio/tzq_kyv_ifc_com.h"

namespace {

struct TKyvIfcWireCmdRec {
  const char16_t* N;
  int GetBit;  // modem-status bit read, 0 when the wire cannot be read
  int SetBit;  // modem-control bit written, 0 when the wire cannot be written
};

constexpr TKyvIfcWireCmdRec kWires[] = {
    {u"ST", TIOCM_ST, 0},    {u"SR", TIOCM_SR, 0},   {u"CTS", TIOCM_CTS, 0},
    {u"DCD", TIOCM_CD, 0},   {u"RING", TIOCM_RI, 0}, {u"DSR", TIOCM_DSR, 0},
    {u"LE", 0, TIOCM_LE},    {u"DTR", 0, TIOCM_DTR}, {u"RTS", 0, TIOCM_RTS},
};

bool ValidWire(int aIndex) { return aIndex >= 0 && aIndex < TKyvRadioIfcCom::kWireCount; }

}  // namespace

const int TKyvRadioIfcCom::kWireCount = static_cast<int>(sizeof kWires / sizeof kWires[0]);
const int TKyvRadioIfcCom::kPingWire = 2;  // CTS

TKyvRadioIfcCom::TKyvRadioIfcCom(const std::u16string& aDeviceNameCfg,
                                 const std::u16string& aDeviceName, TSerialCalls* aSerialCalls)
    : TKyvRadioIfc(aDeviceNameCfg, aDeviceName),
      f_Calls(aSerialCalls != nullptr ? aSerialCalls : &SystemSerialCalls()) {
  f_IfcType = rit_COM;
  f_IfcTypeName = u"COM";
}

TKyvRadioIfcCom::~TKyvRadioIfcCom() {
  if (IsActive()) DoClose();
}

std::int32_t TKyvRadioIfcCom::DoOpen() {
  int fd = -1;
  // The name is used as configured: device nodes have no "\\.\" rule.
  const std::int32_t code = f_Calls->OpenPort(ToSystemTextHook(DeviceNameCfg()), fd);
  if (code != 0) return code;
  f_FD = fd;
  DriveOutputsAfterOpen();
  return 0;
}

void TKyvRadioIfcCom::DriveOutputsAfterOpen() {
  // Only the wires that lines use: a wire no line uses keeps what the system
  // gave it (an interface may draw its supply from DTR).
  bool anyUsed = false;
  for (int i = 0; i < kWireCount; ++i) anyUsed = anyUsed || (kWires[i].SetBit != 0 && f_Used[i]);
  if (!anyUsed) return;
  int bits = 0;
  // A port that refuses its modem lines is reported by the first line access
  // (or ping), which also closes it again.
  if (f_Calls->GetModemLines(f_FD, bits) != 0) return;
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetBit == 0 || !f_Used[i]) continue;
    if (SavedOutValue(i) != f_InvertedModes[i])
      bits |= kWires[i].SetBit;
    else
      bits &= ~kWires[i].SetBit;
  }
  f_Calls->SetModemLines(f_FD, bits);
}

std::int32_t TKyvRadioIfcCom::DoClose() {
  std::int32_t code = 0;
  if (f_FD >= 0) {
    DriveOutputsOffBeforeClose();
    code = f_Calls->Close(f_FD);
  }
  f_FD = -1;
  return code;
}

void TKyvRadioIfcCom::DriveOutputsOffBeforeClose() {
  bool anyInverted = false;
  int bits = 0;
  const bool haveBits = f_Calls->GetModemLines(f_FD, bits) == 0;
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetBit == 0 || !f_Used[i]) continue;
    // Off is low on a NORMAL wire and high on an INVERTED one.
    if (f_InvertedModes[i]) {
      anyInverted = true;
      bits |= kWires[i].SetBit;
    } else {
      bits &= ~kWires[i].SetBit;
    }
  }
  // A port that refuses its lines now is gone: there is nothing to drive.
  if (haveBits) f_Calls->SetModemLines(f_FD, bits);
  // The system drops DTR and RTS at close while HUPCL is set, which would key
  // an INVERTED wire: such a port keeps its lines as just set.
  if (anyInverted) f_Calls->SetHangupOnClose(f_FD, false);
}

std::u16string TKyvRadioIfcCom::GetErrorText(std::int32_t aErrorCode) {
  if (aErrorCode == 0) return std::u16string();
  return FromSystemTextHook(SerialErrorText(aErrorCode));
}

std::int32_t TKyvRadioIfcCom::SetWireValue(int aWireIndex, bool aValue) {
  if (!ValidWire(aWireIndex) || kWires[aWireIndex].SetBit == 0) return EINVAL;
  if (f_FD < 0) return EBADF;
  int bits = 0;
  std::int32_t code = f_Calls->GetModemLines(f_FD, bits);
  if (code != 0) return code;
  if (aValue != f_InvertedModes[aWireIndex])
    bits |= kWires[aWireIndex].SetBit;
  else
    bits &= ~kWires[aWireIndex].SetBit;
  return f_Calls->SetModemLines(f_FD, bits);
}

std::int32_t TKyvRadioIfcCom::GetWireValue(int aWireIndex, int, bool& aValue) {
  if (!ValidWire(aWireIndex) || kWires[aWireIndex].GetBit == 0) return EINVAL;
  if (f_FD < 0) return EBADF;
  int bits = 0;
  const std::int32_t code = f_Calls->GetModemLines(f_FD, bits);
  if (code != 0) return code;
  aValue = ((bits & kWires[aWireIndex].GetBit) != 0) != f_InvertedModes[aWireIndex];
  return 0;
}

bool ComSamePort(const std::u16string& aName1, const std::u16string& aName2) {
  if (AsciiUpperCaseW(aName1) == AsciiUpperCaseW(aName2)) return true;
  struct stat s1, s2;
  if (stat(ToSystemTextHook(aName1).c_str(), &s1) != 0 || stat(ToSystemTextHook(aName2).c_str(), &s2) != 0)
    return false;
  // A device is its number, whichever node or link names it.
  if (S_ISCHR(s1.st_mode) && S_ISCHR(s2.st_mode)) return s1.st_rdev == s2.st_rdev;
  return s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino;
}

const char16_t* ComWireName(int aIndex) { return kWires[aIndex].N; }
bool ComWireCanRead(int aIndex) { return kWires[aIndex].GetBit != 0; }
bool ComWireCanWrite(int aIndex) { return kWires[aIndex].SetBit != 0; }
