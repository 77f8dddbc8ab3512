// Radio interface model: a device with wires (modem lines of a serial port, an
// audio-level threshold, a marker file), the line that binds one radio signal
// to one wire, the pool in which lines share their devices, and the parser and
// builder of the radio interface configuration string
// TYPE:device[:wire[:mode[:option1[:option2]]]].
//
// Device operations answer with an integer code (0 = success) and never raise:
// a failing device reports through OnError, is closed, and is opened again at
// most every 3000 ms. Not thread-safe: one thread at a time uses a device, its
// lines and the pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/tzq_kyv_ifc_types.h"
#include "foundation/tzq_kyv_events.h"
#include "foundation/tzq_repeat_log.h"
#include "foundation/tzq_types.h"

class TSerialCalls;  // the calls under the COM device (platform layer)


// "UNKNOWN", "COM", "VOX", "FILE"; "PTT", "COS", "LIGHT", "STATIC"; "READ",
// "WRITE"; "NORMAL", "INVERTED". Values outside the enumerations give "".
std::u16string TKyvRadioIfcTypeName(TKyvRadioIfcType aType);
std::u16string KyvIfcSignalTypeName(TKyvIfcSignalType aSignal);
std::u16string KyvWireAccessModeName(TKyvWireAccessMode aMode);
std::u16string KyvWireInvertedModeName(TKyvWireInvertedMode aMode);
// The access each signal needs of its wire: COS reads, the others write.
TKyvWireAccessMode KyvSignalAccessMode(TKyvIfcSignalType aSignal);

using TKyvEventSignal = std::function<void(TKyvIfcSignalType aSignal, bool aValue)>;

constexpr std::uint8_t kWireCanRead = 1;
constexpr std::uint8_t kWireCanWrite = 2;

struct TKyvIfcWireRecord {
  std::u16string WireName;
  std::uint8_t RWFlag = 0;  // kWireCanRead | kWireCanWrite
};
using TKyvIfcWires = std::vector<TKyvIfcWireRecord>;

struct TKyvSignalInfo {
  TKyvRadioIfcType IfcType = rit_UNKNOWN;
  std::u16string DeviceName;
  std::u16string DeviceNameCfg;
  std::u16string WireName;
  TKyvWireInvertedMode WireInvertedMode = wim_NORMAL;
  bool Opened = false;
};

// The interval at which a failed device is tried again, in ms.
constexpr TTzqTick32 kRadioIfcReopenInterval = 3000;

class TKyvRadioIfcLine;

class TKyvRadioIfc {
 public:
  TKyvRadioIfc(const std::u16string& aDeviceNameCfg, const std::u16string& aDeviceName);
  // A derived device closes itself in its own destructor when it is opened
  // (the base cannot reach the derived DoClose any more).
  virtual ~TKyvRadioIfc();
  TKyvRadioIfc(const TKyvRadioIfc&) = delete;
  TKyvRadioIfc& operator=(const TKyvRadioIfc&) = delete;

  void Open(TTzqTick32 aTick);
  void Close();
  void CloseForReopen(TTzqTick32 aTick);
  void PingDeviceOK(TTzqTick32 aTick);
  void TryReopen(TTzqTick32 aTick);
  bool CheckOpen(TTzqTick32 aTick);

  void RegisterLine(TKyvRadioIfcLine* aLine);
  void UnRegisterLine(TKyvRadioIfcLine* aLine);

  // OnError when bound; otherwise raises Exception with the text (the
  // one-shot input check has no handler and lets the error end the command).
  void call_Error(const std::u16string& aError);
  // A device error found at aTick: like call_Error, but a report that repeats
  // the last one is written at most once a minute with its count, so that a
  // device retried every 3 s for days does not flood the log.
  void ReportError(const std::u16string& aError, TTzqTick32 aTick);
  void SendInfo(const std::u16string& aInfo);
  // Writes the repeats counted and not written yet, and the reopen of a
  // device whose last outage was only counted (the run stops, or the radio
  // mode goes off: no later pass would write them).
  void FlushReports();
  // Raises Exception "unknown error code" for a value outside the enumeration.
  static std::u16string WireRegisterErrorText(TKyvIfcWireRegisterError aWireError);

  TKyvRadioIfcType IfcType() const { return f_IfcType; }
  const std::u16string& IfcTypeName() const { return f_IfcTypeName; }
  const std::u16string& DeviceName() const { return f_DeviceName; }
  const std::u16string& DeviceNameCfg() const { return f_DeviceNameCfg; }
  TKyvRadioIfcStatus Status() const { return f_Status; }
  bool IsActive() const { return f_Status == ris_OPENED; }
  int LinesCount() const { return static_cast<int>(f_LinesList.size()); }
  std::int32_t LastErrorCode() const { return f_LastErrorCode; }
  const TKyvEventError& OnError() const { return f_OnError; }
  void SetOnError(TKyvEventError aHandler) { f_OnError = std::move(aHandler); }
  const TKyvEventInfo& OnInfo() const { return f_OnInfo; }
  void SetOnInfo(TKyvEventInfo aHandler) { f_OnInfo = std::move(aHandler); }

  virtual std::int32_t DoOpen() = 0;
  virtual std::int32_t DoClose() = 0;
  virtual std::int32_t DoPing() = 0;
  virtual void GetWiresList(TKyvIfcWires& aWiresList);
  virtual void GetWiresListShow(TKyvIfcWires& aWiresList);
  virtual std::u16string GetErrorText(std::int32_t aErrorCode) = 0;
  virtual std::int32_t SetWireValue(int aWireIndex, bool aValue) = 0;
  virtual std::int32_t GetWireValue(int aWireIndex, int aLevel, bool& aValue) = 0;
  virtual TKyvWireInvertedMode GetWireInvertedMode(int aWireIndex) = 0;
  virtual TKyvWireAccessMode GetWireAccessMode(int aWireIndex) = 0;
  virtual std::u16string GetWireActualName(int aWireIndex) = 0;
  virtual TKyvIfcWireRegisterError RegisterWire(TKyvWireAccessMode aAccessMode,
                                                const std::u16string& aWireName,
                                                TKyvWireInvertedMode aWireInvertedMode,
                                                const std::u16string& aWireOption1,
                                                const std::u16string& aWireOption2,
                                                int& aIndex) = 0;
  // Whether an output wire may stand at its on level now, opened or not: a
  // write that failed leaves it there, or leaves it unknown. False here, for
  // a device without outputs.
  virtual bool OutputLeftOn(int aWireIndex);

 protected:
  // The value an output wire is to carry right after an open: the last value
  // asked of a line bound to it, off when none was asked.
  bool SavedOutValue(int aWireIndex) const;
  // Whether a line of aSignal was ever bound to the wire (kept after the line
  // is gone, as the device's close comes after its last line went).
  bool WireServedSignal(int aWireIndex, TKyvIfcSignalType aSignal) const;
  // A line was bound to the device (its wire and signal are known by now).
  virtual void LineRegistered() {}

  TKyvRadioIfcType f_IfcType = rit_UNKNOWN;
  std::u16string f_IfcTypeName;

 private:
  std::u16string f_DeviceNameCfg;
  std::u16string f_DeviceName;
  TKyvRadioIfcStatus f_Status = ris_CLOSED;
  std::int32_t f_LastErrorCode = 0;
  TKyvEventError f_OnError;
  TKyvEventInfo f_OnInfo;
  // Writes every line's wanted output again after a reopen; false (the
  // failure reported, the device closed for reopen) when one does not hold.
  bool RestoreSavedOutputs(TTzqTick32 aTick);
  // The device works again: "Device is successfully reopened" once the
  // outage has been written. An outage that was only counted (it came
  // within the interval of the last line) is written, with its reopen, once
  // the interval has passed, so that a device that fails and recovers every
  // few seconds writes two lines a minute, and still every outage shows.
  void AnnounceReopen(TTzqTick32 aTick);
  void LogError(const std::u16string& aLine, TTzqTick32 aTick);

  TTzqTick32 f_LastOpenTryTick;
  TTzqRepeatLog f_ErrorLog;
  TTzqTick32 f_LastReportTick = 0;  // the last error or reopen line written
  bool f_ReopenUnreported = false;  // reopened after an outage that was only counted
  std::vector<TKyvRadioIfcLine*> f_LinesList;  // not owned, in order of registration
  std::vector<std::pair<int, TKyvIfcSignalType>> f_WireSignals;  // every wire and signal ever bound
};

class TKyvRadioIfcLineBase {
 public:
  explicit TKyvRadioIfcLineBase(TKyvIfcSignalType aSignal) : f_Signal(aSignal) {}
  virtual ~TKyvRadioIfcLineBase() = default;
  TKyvRadioIfcLineBase(const TKyvRadioIfcLineBase&) = delete;
  TKyvRadioIfcLineBase& operator=(const TKyvRadioIfcLineBase&) = delete;

  virtual void DoSetSavedSignal() = 0;

  TKyvIfcSignalType Signal() const { return f_Signal; }
  const TKyvEventSignal& OnSetSavedSignal() const { return f_OnSetSavedSignal; }
  void SetOnSetSavedSignal(TKyvEventSignal aHandler) { f_OnSetSavedSignal = std::move(aHandler); }

 protected:
  TKyvIfcSignalType f_Signal;
  TKyvEventSignal f_OnSetSavedSignal;
};

class TKyvRadioIfcLine : public TKyvRadioIfcLineBase {
 public:
  // Registers itself with the device (which may be null).
  TKyvRadioIfcLine(TKyvIfcSignalType aSignal, int aWireIdx, TKyvRadioIfc* aDevice);
  ~TKyvRadioIfcLine() override;

  std::int32_t OpenLine(TTzqTick32 aTick);
  std::int32_t CloseLine(TTzqTick32 aTick);
  void PingLine(TTzqTick32 aTick);
  // The value is stored first, so a device that is closed now receives it
  // when it is opened again.
  std::int32_t SetLineValue(bool aValue, TTzqTick32 aTick);
  std::int32_t GetLineValue(int aLevel, bool& aValue, TTzqTick32 aTick);
  void DoSetSavedSignal() override;
  // The write of DoSetSavedSignal without the event: 0 when the line is an
  // output with a value asked and the device took it, or has nothing to
  // write; otherwise the device's code.
  std::int32_t WriteSavedValue();
  // OnSetSavedSignal with the saved value, for an output with a value asked.
  void FireSavedSignal();
  // Closes the device for reopen and reports aWhat + wire name + ": " + text.
  void FailWire(const char16_t* aWhat, std::int32_t aCode, TTzqTick32 aTick);
  void GetSignalInfo(TKyvSignalInfo& aInfo) const;
  bool IsActive() const;

  bool OutValue() const { return f_OutValue; }
  bool ValueSet() const { return f_Set; }
  int WireIdx() const { return f_WireIdx; }
  TKyvRadioIfc* Device() const { return e_Device; }
  bool DeviceAssigned() const { return e_Device != nullptr; }
  TKyvWireInvertedMode WireInvertedMode() const;
  TKyvRadioIfcType IfcType() const;
  std::u16string DeviceName() const;
  std::u16string DeviceNameCfg() const;
  std::u16string WireName() const;

 private:
  bool WritesSavedValue() const;

  TKyvRadioIfc* e_Device;
  int f_WireIdx;
  bool f_OutValue = false;
  bool f_Set = false;
};

// Owns the devices, keyed by type name, '|' and device name, without regard
// to ASCII letter case.
class TKyvRadioIfcPool {
 public:
  // aSerialCalls: the calls under every COM device the pool's builder makes;
  // null means the system's.
  explicit TKyvRadioIfcPool(TSerialCalls* aSerialCalls = nullptr);
  ~TKyvRadioIfcPool();
  TKyvRadioIfcPool(const TKyvRadioIfcPool&) = delete;
  TKyvRadioIfcPool& operator=(const TKyvRadioIfcPool&) = delete;

  TKyvRadioIfc* FindInterface(TKyvRadioIfcType aRadioIfcType,
                              const std::u16string& aWorkDeviceName) const;
  // Takes the device; a second device under the same key raises Exception.
  TKyvRadioIfc* RegisterInterface(std::unique_ptr<TKyvRadioIfc> aRadioIfc);
  // Frees every device (each closes itself when opened).
  void Clear();
  int Count() const { return static_cast<int>(f_DeviceList.size()); }
  TSerialCalls* SerialCalls() const { return f_SerialCalls; }

 private:
  static std::u16string KeyOf(TKyvRadioIfcType aType, const std::u16string& aDeviceName);

  std::vector<std::pair<std::u16string, std::unique_ptr<TKyvRadioIfc>>> f_DeviceList;  // sorted by key
  TSerialCalls* f_SerialCalls;
};

// Raises Exception "Invalid radio interface configuration: "...""
// (fewer than two fields), "Invalid radio interface type: "..."" or
// "Invalid wire mode: "..."".
void ParseRadioIfcConfig(const std::u16string& aText, TKyvRadioIfcType& aType,
                         std::u16string& aDevice, std::u16string& aWire,
                         TKyvWireInvertedMode& aMode, std::u16string& aOption1,
                         std::u16string& aOption2);

// Null for rit_UNKNOWN; raises Exception "Radio interface type "%s" is not
// implemented" for a value outside the enumeration.
std::unique_ptr<TKyvRadioIfc> CreateRadioIfc(TKyvRadioIfcType aRadioIfcType,
                                             const std::u16string& aDeviceNameCfg,
                                             const std::u16string& aDeviceName,
                                             TSerialCalls* aSerialCalls = nullptr);

// Builds a line for aSignal on the device that the pool holds under the
// string's type and device (made, with the two handlers, when missing). The
// device is not opened here. A wire the device refuses gives null and the
// registration error in aError (left untouched otherwise); configuration
// syntax errors raise as ParseRadioIfcConfig does.
std::unique_ptr<TKyvRadioIfcLine> CreateRadioIfcLine(TKyvIfcSignalType aSignal,
                                                     const std::u16string& aConfigStr,
                                                     TKyvRadioIfcPool& aPool,
                                                     std::u16string& aError,
                                                     const TKyvEventError& aOnError,
                                                     const TKyvEventInfo& aOnInfo);
