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

class TKyvRadioIfcCom : public TKyvRadioIfc {
 public:
  // The wires of the POSIX modem-control interface, in index order: ST, SR,
  // CTS, DCD, RING, DSR (inputs), LE, DTR, RTS (outputs).
  static constexpr int kWireCount = 9;
  static constexpr int kPingWire = 2;  // CTS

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

  int FD() const { return f_FD; }

 private:
  // Every output wire takes at once the value saved for it (off when none),
  // since the system raises DTR and RTS when it opens a port.
  void DriveOutputsAfterOpen();
  // Every output wire off in its own sense, whatever was asked of it, so
  // that closing the port (radio mode off, program exit) never keys a radio.
  void DriveOutputsOffBeforeClose();

  int f_FD = -1;
  std::array<bool, kWireCount> f_InvertedModes{};
  std::array<bool, kWireCount> f_Used{};  // never cleared: a wire serves one line for the device's life
  TSerialCalls* f_Calls;
};
