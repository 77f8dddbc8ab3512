// COM device: the modem-control lines of a serial port as wires. Only the
// lines are used; the port's data, speed and framing do not matter.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "radio/tzq_kyv_ifc.h"

class TSerialCalls;

// The path under which Windows opens a port: "\\.\" before COM10 and above
// (a name whose first three characters are COM in any case and whose rest
// reads as a whole number above 9); every other name unchanged.
std::u16string ComPortPathWin(const std::u16string& aDeviceName);

// Whether two device names reach the same serial port (from the body of
// posix/ or windows/): the same name without regard to ASCII letter case;
// on POSIX also two names of one device node (a link such as
// /dev/serial/by-id/... and the kernel's /dev/ttyUSB0, or a second node of
// the same device), as they stand now; on Windows also a name with and
// without the "\\.\" prefix.
bool ComSamePort(const std::u16string& aName1, const std::u16string& aName2);
// The same judgement where a name may not be looked at: 1 the same port, 0
// another (or a name that leads nowhere now), -1 unknown: the name of
// aName2 could not be looked at (a folder on its way that this user may not
// enter), with the system's error in aError.
int ComPortMatch(const std::u16string& aName1, const std::u16string& aName2, int& aError);

// The wires of this system's serial ports (from the body of posix/ or
// windows/), 0 <= aIndex < TKyvRadioIfcCom::kWireCount: the name, and whether
// the wire can be read or written.
const char16_t* ComWireName(int aIndex);
bool ComWireCanRead(int aIndex);
bool ComWireCanWrite(int aIndex);

class TKyvRadioIfcCom : public TKyvRadioIfc {
 public:
  // The wires of the system's modem lines, in index order. POSIX: ST, SR,
  // CTS, DCD, RING, DSR (inputs), LE, DTR, RTS (outputs). Windows: CTS, DSR,
  // RING, DCD (inputs), DTR, RTS (outputs).
  static const int kWireCount;
  static constexpr int kMaxWires = 9;
  // The wire a ping reads: CTS.
  static const int kPingWire;

  // aSerialCalls: null means the system's calls.
  TKyvRadioIfcCom(const std::u16string& aDeviceNameCfg, const std::u16string& aDeviceName,
                  TSerialCalls* aSerialCalls = nullptr);
  ~TKyvRadioIfcCom() override;

  std::int32_t DoOpen() override;
  std::int32_t DoClose() override;
  std::int32_t DoPing() override;
  void GetWiresList(TKyvIfcWires& aWiresList) override;
  void GetWiresListShow(TKyvIfcWires& aWiresList) override;
  std::u16string GetErrorText(std::int32_t aErrorCode) override;
  std::int32_t SetWireValue(int aWireIndex, bool aValue) override;
  std::int32_t GetWireValue(int aWireIndex, int aLevel, bool& aValue) override;
  TKyvWireInvertedMode GetWireInvertedMode(int aWireIndex) override;
  TKyvWireAccessMode GetWireAccessMode(int aWireIndex) override;
  std::u16string GetWireActualName(int aWireIndex) override;
  TKyvIfcWireRegisterError RegisterWire(TKyvWireAccessMode aAccessMode,
                                        const std::u16string& aWireName,
                                        TKyvWireInvertedMode aWireInvertedMode,
                                        const std::u16string& aWireOption1,
                                        const std::u16string& aWireOption2,
                                        int& aIndex) override;

  // An output wire whose off level is not known to hold: a write of it that
  // failed, or a close that could only leave it to the system (see
  // DriveOutputsOffBeforeClose), or its on level written last, or a port
  // that never took its settings. Not an INVERTED wire that the port's
  // hang-up on close turns on after a close that lowered every wire.
  bool OutputLeftOn(int aWireIndex) override;

  // The open port: a descriptor on POSIX, a handle on Windows; -1 when none.
  int FD() const { return f_FD; }

 private:
  // Every output wire that a line uses takes at once the value saved for it
  // (off when none), since the system raises DTR and RTS when it opens a
  // port; the others are left as they are.
  void DriveOutputsAfterOpen();
  // Every output wire off in its own sense, whatever was asked of it, so
  // that closing the port (radio mode off, program exit) never keys a radio,
  // and the port's HUPCL as HangupSafe gives it, so that the next program's
  // open and close of the port does not key the PTT either.
  void DriveOutputsOffBeforeClose();
  // POSIX: whether the port may have HUPCL, by the output wires that lines
  // use: its drop of DTR and RTS at the last close (also the system's close
  // of a killed program's port) must not key an output. So a port with an
  // INVERTED output has none, unless the PTT is on a NORMAL wire of it (the
  // drop then lowers the PTT, which counts most) and on no INVERTED one.
  bool HangupSafe() const;
  // POSIX: a port that opened but refused its settings (aHangup: what the
  // open asked for): closed, or held where its close would key an output.
  void HoldOrCloseRefusedPort(int aFD, bool aHangup);
  // POSIX: the port's HUPCL set as HangupSafe says (a line registered on the
  // open port may change it).
  void LineRegistered() override;
  // What a wire's level is known to be, in its own sense. ws_OnAtClose: an
  // INVERTED wire that the close left off and the drop of the port's
  // HUPCL, kept for the NORMAL PTT beside it, turns on: the end of a port
  // that took every write, not an output left on.
  enum TWireState : unsigned char { ws_Off, ws_On, ws_Unsure, ws_OnAtClose };
  // The known state after a write of aValue to the wire: taken, or not
  // (the wire keeps what it had).
  void NoteWrite(int aWireIndex, bool aValue, bool aTaken);
  // The entry of the table that a fault of the program lowers: the port's
  // output wires while it is open (only a port of the system's own calls).
  void HoldForFault();

  int f_FD = -1;
  // POSIX: a port that opened but refused its settings, held open so that
  // its close does not drop DTR and RTS (see TSerialCalls::OpenPort); -1
  // when none. The next open replaces it.
  int f_HeldFD = -1;
  // POSIX: the port's HUPCL: 1 set, 0 not, -1 not known.
  int f_Hangup = -1;
  // Nothing is known of a wire before the port took its settings: the
  // system, a previous program or the port's own failure set its level.
  std::array<TWireState, kMaxWires> f_State = UnsureStates();
  static std::array<TWireState, kMaxWires> UnsureStates() {
    std::array<TWireState, kMaxWires> states;
    states.fill(ws_Unsure);
    return states;
  }
  int f_FaultEntry = -1;
  std::array<bool, kMaxWires> f_InvertedModes{};
  std::array<bool, kMaxWires> f_Used{};  // never cleared: a wire serves one line for the device's life
  TSerialCalls* f_Calls;
};
