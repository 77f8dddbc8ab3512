// FILE device: one wire whose state is the presence of a marker file. In
// normal mode an output is on, and an input reads true, while the file exists;
// in INVERTED mode while it is absent. The device takes one line only.
#pragma once

#include <cstdint>
#include <string>

#include "radio/tzq_kyv_ifc.h"

// The marker file that a FILE device field names. The configuration string
// splits at ':', so on Windows a drive letter is written with ';'
// (C;\radio\ptt.flag) and the first ';' becomes ':' again; on POSIX the
// field is the name.
std::u16string MarkerFileName(const std::u16string& aDeviceName);
// The lock of a marker that an output writes (from the body of posix/ or
// windows/), so that a second program of ours leaves alone the markers that
// a running one holds, as it leaves alone its port. 0 with aLock the lock;
// MarkerLockBusy, the system's error number for it, while another program
// holds it; another error number where the lock cannot be had (the marker
// is then written unlocked, and that said). This process's devices on one
// marker share it.
extern const int MarkerLockBusy;
int MarkerLockTake(const std::u16string& aMarker, int& aLock);
void MarkerLockRelease(int aLock);

class TKyvRadioIfcFILE : public TKyvRadioIfc {
 public:
  TKyvRadioIfcFILE(const std::u16string& aDeviceNameCfg, const std::u16string& aDeviceName);
  ~TKyvRadioIfcFILE() override;

  // An output takes its marker's lock (refused as busy, the marker untouched,
  // while another program holds it); an INVERTED output then creates the
  // file, so that it starts off.
  std::int32_t DoOpen() override;
  // An output is left off: the file deleted in normal mode, created in
  // INVERTED mode; then its lock goes. An output whose lock another program
  // holds touches nothing.
  std::int32_t DoClose() override;
  std::int32_t DoPing() override;
  void GetWiresList(TKyvIfcWires& aWiresList) override;
  void GetWiresListShow(TKyvIfcWires& aWiresList) override;
  // The file layer's message of the last failure (every failure is -1).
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
  // An output whose marker stands in its on state (present in normal mode,
  // absent in INVERTED mode); also when the marker cannot be looked at.
  bool OutputLeftOn(int aWireIndex) override;

  const std::u16string& FileName() const { return f_FILE_NameS; }

 private:
  // The marker's lock, taken where not yet held; false (the error text
  // set) while another program holds it.
  bool TakeLock();
  std::int32_t CreateMarker();
  std::int32_t DeleteMarker();

  // The marker's path as text: the file layer hands it to the system.
  std::u16string f_FILE_NameS;
  std::u16string f_FILE_LastErrorText;
  TKyvWireAccessMode f_FILE_ModeAccess = wam_READ;
  bool f_FILE_ModeInverted = false;
  bool f_FILE_Used = false;
  // An output's marker lock, from its open to its close.
  bool f_FILE_Locked = false;
  int f_FILE_Lock = -1;
  // The entry of the table that a fault of the program lowers: an output's
  // marker, from its first open on.
  int f_FaultEntry = -1;
};
