// The POSIX body of the COM device: the modem-control lines through the
// platform's serial layer.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"
#include "platform/freebsd/tzq_serial_bsd.h"
#include "radio/tzq_kyv_ifc_com.h"
#include "radio/tzq_kyv_ifc_fault.h"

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
  if (f_HeldFD >= 0) f_Calls->Close(f_HeldFD);
  FaultOutputsRemove(f_FaultEntry);
}

bool TKyvRadioIfcCom::HangupSafe() const {
  bool inverted = false, normal = false, pttInverted = false, pttNormal = false;
  for (int i = 0; i < kWireCount; ++i) {
    const int bit = kWires[i].SetBit;
    if ((bit != TIOCM_DTR && bit != TIOCM_RTS) || !f_Used[i]) continue;
    (f_InvertedModes[i] ? inverted : normal) = true;
    if (WireServedSignal(i, ist_PTT)) (f_InvertedModes[i] ? pttInverted : pttNormal) = true;
  }
  return !inverted || (normal && pttNormal && !pttInverted);
}

void TKyvRadioIfcCom::LineRegistered() {
  if (f_FD < 0) return;
  const bool hangup = HangupSafe();
  if (f_Hangup != (hangup ? 1 : 0) && f_Calls->SetHangupOnClose(f_FD, hangup) == 0) f_Hangup = hangup ? 1 : 0;
  HoldForFault();
}

void TKyvRadioIfcCom::HoldForFault() {
  if (f_Calls != &SystemSerialCalls() || f_FD < 0) return;
  unsigned raise = 0, drop = 0;
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetBit == 0 || !f_Used[i]) continue;
    (f_InvertedModes[i] ? raise : drop) |= static_cast<unsigned>(kWires[i].SetBit);
  }
  f_FaultEntry = FaultOutputsSetPort(f_FaultEntry, f_FD, raise, drop, raise != 0);
}

std::int32_t TKyvRadioIfcCom::DoOpen() {
  int fd = -1;
  // The name is used as configured: device nodes have no "\\.\" rule. The
  // port gets HUPCL only where its drop keys nothing: a killed program
  // cannot lower its lines, and the system's close of its port makes that
  // drop.
  const bool hangup = HangupSafe();
  const std::int32_t code = f_Calls->OpenPort(ToSystemTextHook(DeviceNameCfg()), hangup, fd);
  // A port held open by a failed attempt goes once a newer descriptor holds
  // the port (its close is then not the last), or once it is the port's
  // old device.
  if (f_HeldFD >= 0 && (fd >= 0 || code == 0)) {
    f_Calls->Close(f_HeldFD);
    f_HeldFD = -1;
  }
  if (code != 0) {
    if (fd >= 0) HoldOrCloseRefusedPort(fd, hangup);
    return code;
  }
  f_FD = fd;
  f_Hangup = hangup ? 1 : 0;
  if (const int why = f_Calls->Unguarded(fd))
    SendInfo(u"WARNING: RADIO: the port is not kept from other programs: " + DeviceName() + u": " +
             GetErrorText(why));
  // The system raises DTR and RTS as it opens the port.
  for (int i = 0; i < kWireCount; ++i)
    if (kWires[i].SetBit == TIOCM_DTR || kWires[i].SetBit == TIOCM_RTS)
      f_State[i] = f_InvertedModes[i] ? ws_Off : ws_On;
  DriveOutputsAfterOpen();
  HoldForFault();
  return 0;
}

void TKyvRadioIfcCom::HoldOrCloseRefusedPort(int aFD, bool aHangup) {
  // The open raised DTR and RTS (as far as the system does), and the port
  // takes no write now. Closed with HUPCL, they drop: a NORMAL wire goes
  // off, an INVERTED one on. Where that drop keys an output, the port is
  // held open instead, with what the open left on its wires.
  const int hangupAtClose = f_Calls->HangupOnClose(aFD);
  const bool close = aHangup || hangupAtClose == 0;
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetBit != TIOCM_DTR && kWires[i].SetBit != TIOCM_RTS) continue;
    f_State[i] = close && hangupAtClose == 1 ? (f_InvertedModes[i] ? ws_On : ws_Off) : ws_Unsure;
  }
  if (close)
    f_Calls->Close(aFD);
  else
    f_HeldFD = aFD;
}

void TKyvRadioIfcCom::DriveOutputsAfterOpen() {
  // Only the wires that lines use: a wire no line uses keeps what the system
  // gave it (an interface may draw its supply from DTR).
  bool anyUsed = false;
  for (int i = 0; i < kWireCount; ++i) anyUsed = anyUsed || (kWires[i].SetBit != 0 && f_Used[i]);
  if (!anyUsed || OutputsFrozenByFault()) return;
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
  const bool taken = f_Calls->SetModemLines(f_FD, bits) == 0;
  for (int i = 0; i < kWireCount; ++i)
    if (kWires[i].SetBit != 0 && f_Used[i]) NoteWrite(i, SavedOutValue(i), taken);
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
  int bits = 0;
  const bool haveBits = f_Calls->GetModemLines(f_FD, bits) == 0;
  for (int i = 0; i < kWireCount; ++i) {
    if (kWires[i].SetBit == 0 || !f_Used[i]) continue;
    // Off is low on a NORMAL wire and high on an INVERTED one.
    if (f_InvertedModes[i]) {
      bits |= kWires[i].SetBit;
    } else {
      bits &= ~kWires[i].SetBit;
    }
  }
  const bool taken = haveBits && f_Calls->SetModemLines(f_FD, bits) == 0;
  for (int i = 0; i < kWireCount; ++i)
    if (kWires[i].SetBit != 0 && f_Used[i]) NoteWrite(i, false, taken);
  // The system drops DTR and RTS at close while HUPCL is set. The port ends
  // with the HUPCL that its open gives it (HangupSafe: the PTT's wire
  // decides), whatever its wires stand at now: the next program to open the
  // port, any program, raises DTR and RTS, and only that HUPCL makes its
  // close take back a raise that keys the PTT. An INVERTED LIGHT or STATIC
  // beside a NORMAL PTT goes on at that drop: the lesser evil.
  const int hangup = HangupSafe() ? 1 : 0;
  if (f_Hangup != hangup && f_Calls->SetHangupOnClose(f_FD, hangup == 1) == 0) f_Hangup = hangup;
  if (f_Hangup == 0) return;
  // What the drop does (or may do, where the port's HUPCL is not known): a
  // NORMAL wire the port would not lower is left to a port that refuses its
  // lines, so it is not known off; an INVERTED wire goes on, as the end
  // meant to leave it where the port took every off level.
  for (int i = 0; i < kWireCount; ++i) {
    const int bit = kWires[i].SetBit;
    if ((bit != TIOCM_DTR && bit != TIOCM_RTS) || !f_Used[i]) continue;
    if (f_InvertedModes[i])
      f_State[i] = f_Hangup != 1 ? ws_Unsure : taken && f_State[i] == ws_Off ? ws_OnAtClose : ws_On;
    else if (f_State[i] != ws_Off)
      f_State[i] = ws_Unsure;
  }
}

std::u16string TKyvRadioIfcCom::GetErrorText(std::int32_t aErrorCode) {
  if (aErrorCode == 0) return std::u16string();
  return FromSystemTextHook(SerialErrorText(aErrorCode));
}

std::int32_t TKyvRadioIfcCom::SetWireValue(int aWireIndex, bool aValue) {
  if (!ValidWire(aWireIndex) || kWires[aWireIndex].SetBit == 0) return EINVAL;
  if (f_FD < 0) return EBADF;
  if (OutputsFrozenByFault()) return EIO;
  int bits = 0;
  std::int32_t code = f_Calls->GetModemLines(f_FD, bits);
  if (code == 0) {
    if (aValue != f_InvertedModes[aWireIndex])
      bits |= kWires[aWireIndex].SetBit;
    else
      bits &= ~kWires[aWireIndex].SetBit;
    code = f_Calls->SetModemLines(f_FD, bits);
  }
  NoteWrite(aWireIndex, aValue, code == 0);
  return code;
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

int ComPortMatch(const std::u16string& aName1, const std::u16string& aName2, int& aError) {
  aError = 0;
  if (AsciiUpperCaseW(aName1) == AsciiUpperCaseW(aName2)) return 1;
  struct stat s1, s2;
  if (stat(ToSystemTextHook(aName1).c_str(), &s1) != 0) return 0;
  if (stat(ToSystemTextHook(aName2).c_str(), &s2) != 0) {
    // A name that leads nowhere is no name of a port that is there; one
    // that this user may not follow may well be.
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    aError = errno;
    return -1;
  }
  // A device is its number, whichever node or link names it.
  if (S_ISCHR(s1.st_mode) && S_ISCHR(s2.st_mode)) return s1.st_rdev == s2.st_rdev ? 1 : 0;
  return s1.st_dev == s2.st_dev && s1.st_ino == s2.st_ino ? 1 : 0;
}

bool ComSamePort(const std::u16string& aName1, const std::u16string& aName2) {
  int error = 0;
  return ComPortMatch(aName1, aName2, error) == 1;
}

const char16_t* ComWireName(int aIndex) { return kWires[aIndex].N; }
bool ComWireCanRead(int aIndex) { return kWires[aIndex].GetBit != 0; }
bool ComWireCanWrite(int aIndex) { return kWires[aIndex].SetBit != 0; }
