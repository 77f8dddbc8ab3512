// The device of the checkinput command: the input wires of one radio
// interface, read on each capture level. A failing device is reported and
// reopened as in the run, and the outputs that the configuration binds to the
// same port, under whatever name, are held off while the check runs and after
// it ends, so that a test of the inputs never keys the transmitter.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "radio/tzq_kyv_ifc.h"

class TKyvRadioIfcInputCheck {
 public:
  explicit TKyvRadioIfcInputCheck(std::unique_ptr<TKyvRadioIfc> aIfc);
  ~TKyvRadioIfcInputCheck();
  TKyvRadioIfcInputCheck(const TKyvRadioIfcInputCheck&) = delete;
  TKyvRadioIfcInputCheck& operator=(const TKyvRadioIfcInputCheck&) = delete;

  // One wire to read; anything but iwre_OK leaves it out.
  TKyvIfcWireRegisterError AddInputWire(const std::u16string& aWireName, TKyvWireInvertedMode aMode,
                                        const std::u16string& aOption1, const std::u16string& aOption2);
  // Every readable wire of the device, NORMAL.
  void AddAllInputWires();
  // An output of the configuration (PTT, LIGHT or one STATIC entry): when it
  // names a wire of this serial port, that wire is held at its off level
  // from the open on and left there at the close. The port is the same when
  // its name reaches the same device (a link such as /dev/serial/by-id/...
  // and the kernel's name), which is judged at each open, so that an adapter
  // plugged in during the check is held too. A held wire is written as an
  // output line of the run is: a port that does not take the off level is
  // reported and closed again. Other strings, and strings that do not parse,
  // change nothing (the run reports those). A name that this user cannot
  // follow (a link in a folder only another user may enter) may be this
  // port: its wire is held off here too, and a warning through the device's
  // OnInfo names the output (aLineName, e.g. "PTT") as not identified.
  // aSignal: what the output carries, which decides, where NORMAL and
  // INVERTED outputs share the port, whether its close may drop DTR and RTS.
  void HoldOutputOff(const std::u16string& aConfigStr, const std::u16string& aLineName = std::u16string(),
                     TKyvIfcSignalType aSignal = ist_PTT);

  void Open(TTzqTick32 aTick);
  void Close();
  // "Device not opened" while the device is closed (it is retried every
  // 3000 ms); otherwise the wire names, upper case when on, lower case when
  // off, separated by blanks. A failed read, or a held output that does not
  // take its off level, is reported through the device's OnError
  // (repeat-limited; without a handler it raises) and closes it for reopen.
  std::u16string Check(int aLevel, TTzqTick32 aTick);

  TKyvRadioIfc* Ifc() const { return f_Ifc.get(); }

 private:
  struct THeldOutput {
    std::u16string Device, Wire, Option1, Option2;
    TKyvWireInvertedMode Mode = wim_NORMAL;
    std::u16string Cfg, LineName;
    TKyvIfcSignalType Signal = ist_PTT;
    bool Held = false;
  };
  // Registers the outputs that name the port as it is now; no I/O.
  void HoldOutputsOfThisPort();
  // Writes the off level to each held output that has not had it yet; false
  // when one failed (reported, the port closed for reopen).
  bool LowerNewHeldOutputs(TTzqTick32 aTick);

  std::unique_ptr<TKyvRadioIfc> f_Ifc;
  std::vector<THeldOutput> f_Outputs;
  // After the device: the lines unregister from it before it goes.
  std::vector<std::unique_ptr<TKyvRadioIfcLine>> f_Lines;
  std::vector<std::u16string> f_Names;
  std::vector<std::unique_ptr<TKyvRadioIfcLine>> f_HeldLines;
};
