// The owner of every radio control line: PTT (written), COS (read), LIGHT
// (written) and any number of STATIC outputs, with the pool in which they
// share their devices. Not thread-safe: one thread at a time.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "radio/tzq_kyv_ifc.h"

struct TKyvIfcErrorRec {
  std::u16string Cfg;
  std::u16string Error;  // empty when the line was built
};
using TKyvIfcErrorList = std::vector<TKyvIfcErrorRec>;

// The entries of a STATIC list: split at every ';', trimmed, empty ones left out.
std::vector<std::u16string> SplitStaticList(const std::u16string& aConfigStr);

class TKyvSignaler {
 public:
  // aSerialCalls: the calls under the COM devices; null means the system's.
  explicit TKyvSignaler(TSerialCalls* aSerialCalls = nullptr);
  ~TKyvSignaler();
  TKyvSignaler(const TKyvSignaler&) = delete;
  TKyvSignaler& operator=(const TKyvSignaler&) = delete;

  // The new line is built before the old one is freed, so registering a
  // signal again on the wire it holds fails ("wire already used") and keeps
  // the old line. Configuration syntax errors raise.
  bool RegisterSignalInterface(TKyvIfcSignalType aSignal, const std::u16string& aConfigStr,
                               std::u16string& Error);
  void UnRegisterSignalInterface(TKyvIfcSignalType aSignal);
  // ';'-separated list; the lines are appended to those already present.
  void RegisterStaticInterfaces(const std::u16string& aConfigStr, TKyvIfcErrorList& Errors);
  void UnregisterStaticInterfaces();
  void UnregisterAll();

  bool GetSignal(TKyvIfcSignalType aSignal, int aLevel, TTzqTick32 aTick);
  void SignalSetValue(TKyvIfcSignalType aSignal, bool aOn, TTzqTick32 aTick);
  void StaticSignalSetValue(bool aValue, TTzqTick32 aTick);
  void PushSignalValue(TKyvIfcSignalType aSignal);
  void PushStaticLines();
  // Every STATIC line, then PTT, then LIGHT off.
  void DownAll(TTzqTick32 aTick);
  // The output lines whose wire is known to stand at its on level (a marker
  // that could not be deleted), PTT, LIGHT, then STATIC[n] (from 1), each as
  // "PTT: FILE:<device>:<wire>:NORMAL".
  std::vector<std::u16string> OutputsLeftOn() const;

  void SignalOpen(TKyvIfcSignalType aSignal, bool aOpen, TTzqTick32 aTick);
  void StaticSignalOpen(bool aOpen, TTzqTick32 aTick);
  // LIGHT, PTT, COS, then the STATIC lines.
  void OpenAll(bool aOpen, TTzqTick32 aTick);
  void PingSignal(TKyvIfcSignalType aSignal, TTzqTick32 aTick);
  void PingStaticInterfaces(TTzqTick32 aTick);
  // PTT, COS, LIGHT, then the STATIC lines; a shared device once per line.
  void PingAll(TTzqTick32 aTick);

  bool AssignedSignal(TKyvIfcSignalType aSignal) const;
  // Raises Exception "signal "PTT" not assigned" (and so on).
  void AssignedSignalExc(TKyvIfcSignalType aSignal) const;
  std::u16string SignalDeviceName(TKyvIfcSignalType aSignal) const;
  std::u16string SignalDeviceNameCfg(TKyvIfcSignalType aSignal) const;
  std::u16string SignalWireName(TKyvIfcSignalType aSignal) const;
  TKyvRadioIfcType SignalInterfaceType(TKyvIfcSignalType aSignal) const;
  TKyvWireInvertedMode SignalInvertedMode(TKyvIfcSignalType aSignal) const;
  bool SignalIsOpened(TKyvIfcSignalType aSignal) const;

  // REQUIRES: 0 <= aIndex < GetStaticSignalsCount().
  int GetStaticSignalsCount() const { return static_cast<int>(e_StaticSignals.size()); }
  std::u16string StaticSignalDeviceNameCfg(int aIndex) const;
  std::u16string StaticSignalWireName(int aIndex) const;
  TKyvRadioIfcType StaticSignalInterfaceType(int aIndex) const;
  TKyvWireInvertedMode StaticSignalInvertedMode(int aIndex) const;
  bool StaticSignalIsOpened(int aIndex) const;

  // REQUIRES: the signal has a line (AssignedSignal).
  void SignalInfo(TKyvIfcSignalType aSignal, TKyvSignalInfo& aInfo) const;
  void StaticSignalInfo(int aIndex, TKyvSignalInfo& aInfo) const;

  TKyvRadioIfcPool& Pool() { return *f_IfcPool; }
  TKyvRadioIfcLine* SignalLine(TKyvIfcSignalType aSignal) const { return e_SignalLines[aSignal].get(); }
  TKyvRadioIfcLine* StaticLine(int aIndex) const { return e_StaticSignals[aIndex].get(); }

  TKyvEventInfo OnDeviceInfo;
  TKyvEventError OnDeviceError;
  TKyvEventSignal OnSetSavedSignal;

 private:
  std::unique_ptr<TKyvRadioIfcPool> f_IfcPool;
  // Indexed by signal; the STATIC entry stays empty.
  std::array<std::unique_ptr<TKyvRadioIfcLine>, 4> e_SignalLines;
  std::vector<std::unique_ptr<TKyvRadioIfcLine>> e_StaticSignals;
};
