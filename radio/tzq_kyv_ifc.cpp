/*
 * Names the radio enums and implements the device, line and pool classes that carry a signal to a
 * wire. A device opens on demand. After a failed open, ping or wire access it is closed for reopen
 * and tried again no sooner than kRadioIfcReopenInterval. Once reopened, it writes back each
 * line's saved output before announcing itself. Failures pass through f_ErrorLog, which limits
 * repeat logging, and they raise when no error handler is bound. A line registers with its device
 * in its constructor and unregisters in its destructor, and the device closes when its last line
 * goes. The pool keeps devices sorted by a case-folded "TYPE|name" key so that lines naming one
 * device share it. CreateRadioIfcLine parses the configuration, finds or creates the device, and
 * registers the wire.
 */
#include "radio/tzq_kyv_ifc.h"

#include "common/tzq_kyv_config_values.h"
#include "common/tzq_kyv_texts.h"

#include <algorithm>

#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_ticks.h"
#include "radio/tzq_kyv_ifc_com.h"
#include "radio/tzq_kyv_ifc_file.h"
#include "radio/tzq_kyv_ifc_vox.h"

namespace {


// Blanks and control characters (units 0..32) off both ends.
std::u16string TrimBlanks(const std::u16string& aText) {
  size_t b = 0, e = aText.size();
  while (b < e && aText[b] <= 32) ++b;
  while (e > b && aText[e - 1] <= 32) --e;
  return aText.substr(b, e - b);
}

// The message is the text followed by the quoted value, e.g. Invalid type: "XYZ".
[[noreturn]] void RaiseConfigError(const std::u16string& aText, const std::u16string& aValue) {
  throw Exception(aText + u": \"" + aValue + u"\"");
}


// Empty fields are kept, so positions stay fixed: u"FILE:m::INVERTED" gives four fields with an
// empty wire, and u"" gives one empty field.
std::vector<std::u16string> SplitColons(const std::u16string& aText) {
  std::vector<std::u16string> fields;
  size_t start = 0;
  for (;;) {
    size_t p = aText.find(u':', start);
    if (p == std::u16string::npos) {
      fields.push_back(aText.substr(start));
      return fields;
    }
    fields.push_back(aText.substr(start, p - start));
    start = p + 1;
  }
}

}  // namespace

std::u16string TKyvRadioIfcTypeName(TKyvRadioIfcType aType) {
  switch (aType) {
    case rit_UNKNOWN: return u"UNKNOWN";
    case rit_COM: return u"COM";
    case rit_VOX: return u"VOX";
    case rit_FILE: return u"FILE";
  }
  // A value outside the enum falls through to an empty name; the three name functions below do the
  // same.
  return std::u16string();
}

std::u16string KyvIfcSignalTypeName(TKyvIfcSignalType aSignal) {
  switch (aSignal) {
    case ist_PTT: return u"PTT";
    case ist_COS: return u"COS";
    case ist_LIGHT: return u"LIGHT";
    case ist_STATIC: return u"STATIC";
  }
  return std::u16string();
}

std::u16string KyvWireAccessModeName(TKyvWireAccessMode aMode) {
  switch (aMode) {
    case wam_READ: return u"READ";
    case wam_WRITE: return u"WRITE";
  }
  return std::u16string();
}

std::u16string KyvWireInvertedModeName(TKyvWireInvertedMode aMode) {
  switch (aMode) {
    case wim_NORMAL: return u"NORMAL";
    case wim_INVERTED: return u"INVERTED";
  }
  return std::u16string();
}

TKyvWireAccessMode KyvSignalAccessMode(TKyvIfcSignalType aSignal) {
  // COS is the only read signal; every other signal, STATIC included, writes its wire.
  return aSignal == ist_COS ? wam_READ : wam_WRITE;
}

// ---- TKyvRadioIfc ----------------------------------------------------------

TKyvRadioIfc::TKyvRadioIfc(const std::u16string& aDeviceNameCfg, const std::u16string& aDeviceName)
    : f_DeviceNameCfg(aDeviceNameCfg),
      f_DeviceName(aDeviceName),
      f_LastOpenTryTick(GetTicks() - kRadioIfcReopenInterval) {}

TKyvRadioIfc::~TKyvRadioIfc() = default;

void TKyvRadioIfc::Open(TTzqTick32 aTick) {
  // A device that is already open is not reopened.
  if (f_Status == ris_OPENED) return;
  const std::int32_t code = DoOpen();
  f_LastErrorCode = code;
  if (code != 0) {
    // The try tick is stamped so TryReopen waits a full interval before the next attempt.
    f_LastOpenTryTick = aTick;
    f_Status = ris_CLOSED_FOR_REOPEN;
    // ReportError raises when no error handler is bound.
    ReportError(u"OPEN DEVICE: " + f_DeviceName + u": " + GetErrorText(code), aTick);
  } else {
    f_Status = ris_OPENED;
  }
}

void TKyvRadioIfc::Close() {
  // Pending reports are flushed while the device name and status still describe the device that
  // failed.
  FlushReports();
  if (f_Status == ris_OPENED) DoClose();
  // A plain close leaves status CLOSED, which TryReopen reopens at once with no interval.
  f_Status = ris_CLOSED;
}

void TKyvRadioIfc::CloseForReopen(TTzqTick32 aTick) {
  // DoClose runs whatever the status, so a device that is already down is closed again.
  DoClose();
  f_LastOpenTryTick = aTick;
  f_Status = ris_CLOSED_FOR_REOPEN;
}

void TKyvRadioIfc::TryReopen(TTzqTick32 aTick) {
  switch (f_Status) {
    case ris_OPENED:
      // While open, a reopen not yet announced is retried once a repeat-log interval has passed
      // since the last report.
      if (f_ReopenUnreported && TicksDiff(f_LastReportTick, aTick) >= TTzqRepeatLog::kDefaultInterval)
        AnnounceReopen(aTick);
      return;
    case ris_CLOSED:
      Open(aTick);
      return;
    case ris_CLOSED_FOR_REOPEN:
      // With an interval of N ticks, a failure stamped at T is retried first at T+N.
      if (TicksDiff(f_LastOpenTryTick, aTick) < kRadioIfcReopenInterval) return;
      Open(aTick);
      // The device is back only once every output carries what was last
      // asked of it: a marker that cannot be deleted yet leaves the radio
      // keyed, and is tried again on the next pass.
      if (f_Status != ris_OPENED || !RestoreSavedOutputs(aTick)) return;
      AnnounceReopen(aTick);
      {
        // A handler fired by a line may unregister lines: walk a copy.
        const std::vector<TKyvRadioIfcLine*> lines = f_LinesList;
        for (TKyvRadioIfcLine* line : lines) {
          // A line freed by an earlier handler is no longer in f_LinesList, so its possibly freed
          // pointer is never called.
          if (std::find(f_LinesList.begin(), f_LinesList.end(), line) != f_LinesList.end())
            line->FireSavedSignal();
        }
      }
      return;
  }
}

bool TKyvRadioIfc::RestoreSavedOutputs(TTzqTick32 aTick) {
  // Lines with no saved value, and read lines, write nothing and return 0 from WriteSavedValue.
  for (TKyvRadioIfcLine* line : f_LinesList) {
    const std::int32_t code = line->WriteSavedValue();
    if (code != 0) {
      // FailWire closes the device for reopen and reports the failure, so the whole restore is
      // retried after the next interval.
      line->FailWire(u"Setting value for wire ", code, aTick);
      return false;
    }
  }
  return true;
}

void TKyvRadioIfc::LogError(const std::u16string& aLine, TTzqTick32 aTick) {
  // The report tick is stamped here so that the interval checks in TryReopen and AnnounceReopen
  // measure from the last line actually logged.
  f_LastReportTick = aTick;
  f_OnError(aLine);
}

void TKyvRadioIfc::AnnounceReopen(TTzqTick32 aTick) {
  const std::u16string info = u"Device is successfully reopened: " + f_DeviceName;
  // With no error handler there is no error log to settle, so the info goes out directly.
  if (!f_OnError) {
    SendInfo(info);
    return;
  }
  const auto log = [this, aTick](const std::u16string& aLine) { LogError(aLine, aTick); };
  // Failures that were only counted are written out first, once an interval has passed since the
  // last report.
  if (!f_ErrorLog.FailureReported() && f_ErrorLog.Unreported() > 0 &&
      TicksDiff(f_LastReportTick, aTick) >= TTzqRepeatLog::kDefaultInterval)
    f_ErrorLog.Flush(aTick, log);
  if (f_ErrorLog.Success(aTick, log)) {
    f_ReopenUnreported = false;
    f_LastReportTick = aTick;
    SendInfo(info);
  } else {
    // The announcement stays pending while the log holds unreported entries, and the open branch
    // of TryReopen retries it.
    f_ReopenUnreported = f_ErrorLog.Unreported() > 0;
  }
}

void TKyvRadioIfc::FlushReports() {
  // Nothing is done when no handler is bound, or when nothing is counted and no reopen is pending.
  if (!f_OnError || (f_ErrorLog.Unreported() == 0 && !f_ReopenUnreported)) return;
  // No tick is passed in, so the current one is read.
  const TTzqTick32 now = GetTicks();
  const auto log = [this, now](const std::u16string& aLine) { LogError(aLine, now); };
  f_ErrorLog.Flush(now, log);
  if (f_ReopenUnreported && f_Status == ris_OPENED && f_ErrorLog.Success(now, log))
    SendInfo(u"Device is successfully reopened: " + f_DeviceName);
  // The pending reopen is cleared whether or not it was announced, so a closed device never
  // announces it later.
  f_ReopenUnreported = false;
}

bool TKyvRadioIfc::CheckOpen(TTzqTick32 aTick) {
  TryReopen(aTick);
  return IsActive();
}

void TKyvRadioIfc::PingDeviceOK(TTzqTick32 aTick) {
  if (f_Status == ris_OPENED) {
    const std::int32_t code = DoPing();
    if (code == 0) {
      // An outage that was only counted is written once its interval is over.
      TryReopen(aTick);
    } else {
      // The text first (closing may change a device's last error), then the
      // port is closed for reopen before the report, which raises when no
      // handler is bound.
      const std::u16string text = GetErrorText(code);
      CloseForReopen(aTick);
      ReportError(text, aTick);
    }
  }
  // After a failed ping the try tick was just stamped, so this returns at once; a device already
  // waiting reopens here once its interval is over.
  if (f_Status == ris_CLOSED_FOR_REOPEN) TryReopen(aTick);
}

void TKyvRadioIfc::RegisterLine(TKyvRadioIfcLine* aLine) {
  if (aLine == nullptr) return;
  // Registering the same line twice is ignored.
  if (std::find(f_LinesList.begin(), f_LinesList.end(), aLine) != f_LinesList.end()) return;
  f_LinesList.push_back(aLine);
  const std::pair<int, TKyvIfcSignalType> served(aLine->WireIdx(), aLine->Signal());
  // Each (wire, signal) pair is kept once and never removed by UnRegisterLine, so WireServedSignal
  // also answers for lines that are gone.
  if (std::find(f_WireSignals.begin(), f_WireSignals.end(), served) == f_WireSignals.end())
    f_WireSignals.push_back(served);
  LineRegistered();
}

bool TKyvRadioIfc::WireServedSignal(int aWireIndex, TKyvIfcSignalType aSignal) const {
  return std::find(f_WireSignals.begin(), f_WireSignals.end(), std::make_pair(aWireIndex, aSignal)) !=
         f_WireSignals.end();
}

void TKyvRadioIfc::UnRegisterLine(TKyvRadioIfcLine* aLine) {
  auto it = std::find(f_LinesList.begin(), f_LinesList.end(), aLine);
  if (it != f_LinesList.end()) f_LinesList.erase(it);
  // Reports are flushed while the device still has its status, before the close below.
  if (f_LinesList.empty()) FlushReports();
  if (f_LinesList.empty() && f_Status == ris_OPENED) {
    DoClose();
    // This sets status CLOSED, not reopen, so a line registered later opens the device at once.
    f_Status = ris_CLOSED;
  }
}

void TKyvRadioIfc::call_Error(const std::u16string& aError) {
  if (f_OnError) {
    f_OnError(aError);
    return;
  }
  // With no handler bound the error becomes an exception, as in ReportError.
  throw Exception(aError);
}

void TKyvRadioIfc::ReportError(const std::u16string& aError, TTzqTick32 aTick) {
  if (!f_OnError) throw Exception(aError);
  f_ErrorLog.Failure(aError, aTick, [this, aTick](const std::u16string& aLine) { LogError(aLine, aTick); });
}

void TKyvRadioIfc::SendInfo(const std::u16string& aInfo) {
  if (f_OnInfo) f_OnInfo(aInfo);
}

std::u16string TKyvRadioIfc::WireRegisterErrorText(TKyvIfcWireRegisterError aWireError) {
  switch (aWireError) {
    case iwre_OK: return u"ok";
    case iwre_NotImplemented: return u"not implemented";
    case iwre_WireNotFound: return u"wire not found on device";
    case iwre_WireAlreadyUsed: return u"wire already used";
    case iwre_WireAccessInvalid: return u"invalid access to wire";
  }
  // A value outside the enum raises instead of yielding text.
  throw Exception("unknown error code");
}

void TKyvRadioIfc::GetWiresList(TKyvIfcWires& aWiresList) { aWiresList.clear(); }

// By default no wire is known to stand at its on level.
bool TKyvRadioIfc::OutputLeftOn(int) { return false; }

void TKyvRadioIfc::GetWiresListShow(TKyvIfcWires& aWiresList) { aWiresList.clear(); }

bool TKyvRadioIfc::SavedOutValue(int aWireIndex) const {
  for (const TKyvRadioIfcLine* line : f_LinesList) {
    // The value comes from the first line on that wire that has one set; it is false when no such
    // line exists.
    if (line->WireIdx() == aWireIndex && line->ValueSet()) return line->OutValue();
  }
  return false;
}

// ---- TKyvRadioIfcLine ------------------------------------------------------

TKyvRadioIfcLine::TKyvRadioIfcLine(TKyvIfcSignalType aSignal, int aWireIdx, TKyvRadioIfc* aDevice)
    : TKyvRadioIfcLineBase(aSignal), e_Device(aDevice), f_WireIdx(aWireIdx) {
  // A null device is allowed: the line then reads false, and its writes are only stored.
  if (e_Device != nullptr) e_Device->RegisterLine(this);
}

TKyvRadioIfcLine::~TKyvRadioIfcLine() {
  if (e_Device == nullptr) return;
  // Unregistration may flush reports through the error handler, and an exception leaving a
  // destructor would terminate, so it is swallowed.
  try {
    e_Device->UnRegisterLine(this);
  } catch (...) {
  }
}

std::int32_t TKyvRadioIfcLine::OpenLine(TTzqTick32 aTick) {
  // No device, or a device that is open after CheckOpen, counts as success.
  if (e_Device == nullptr || e_Device->CheckOpen(aTick)) return 0;
  return e_Device->LastErrorCode();
}

std::int32_t TKyvRadioIfcLine::CloseLine(TTzqTick32) {
  // This closes the shared device for every line on it, not only this one.
  if (e_Device != nullptr) e_Device->Close();
  return 0;
}

void TKyvRadioIfcLine::PingLine(TTzqTick32 aTick) {
  if (e_Device != nullptr) e_Device->PingDeviceOK(aTick);
}

void TKyvRadioIfcLine::FailWire(const char16_t* aWhat, std::int32_t aCode, TTzqTick32 aTick) {
  // Text and wire name are taken before the close, which may change the device's last error.
  const std::u16string text = e_Device->GetErrorText(aCode);
  const std::u16string name = e_Device->GetWireActualName(f_WireIdx);
  e_Device->CloseForReopen(aTick);
  e_Device->ReportError(aWhat + name + u": " + text, aTick);
}

std::int32_t TKyvRadioIfcLine::SetLineValue(bool aValue, TTzqTick32 aTick) {
  // The value is recorded before any device access, so a closed device gets it from
  // RestoreSavedOutputs on reopen.
  f_OutValue = aValue;
  f_Set = true;
  // A device that is not open makes this return 0, so a stored but unwritten value is not an error
  // here.
  if (e_Device == nullptr || !e_Device->CheckOpen(aTick)) return 0;
  const std::int32_t code = e_Device->SetWireValue(f_WireIdx, f_OutValue);
  if (code == 0) return 0;
  FailWire(u"Setting value for wire ", code, aTick);
  return code;
}

std::int32_t TKyvRadioIfcLine::GetLineValue(int aLevel, bool& aValue, TTzqTick32 aTick) {
  if (e_Device == nullptr || !e_Device->CheckOpen(aTick)) {
    // Callers cannot tell a closed device from an off line: both give false with code 0.
    aValue = false;
    return 0;
  }
  const std::int32_t code = e_Device->GetWireValue(f_WireIdx, aLevel, aValue);
  if (code == 0) return 0;
  aValue = false;
  FailWire(u"Getting value for wire ", code, aTick);
  return code;
}

bool TKyvRadioIfcLine::WritesSavedValue() const {
  // Only write wires that have been given a value have anything to restore or fire.
  return e_Device != nullptr && f_Set && e_Device->GetWireAccessMode(f_WireIdx) == wam_WRITE;
}

std::int32_t TKyvRadioIfcLine::WriteSavedValue() {
  return WritesSavedValue() ? e_Device->SetWireValue(f_WireIdx, f_OutValue) : 0;
}

void TKyvRadioIfcLine::FireSavedSignal() {
  if (WritesSavedValue() && f_OnSetSavedSignal) f_OnSetSavedSignal(f_Signal, f_OutValue);
}

void TKyvRadioIfcLine::DoSetSavedSignal() {
  if (!WritesSavedValue()) return;
  // The write's result is ignored, and the handler fires even if the write failed.
  WriteSavedValue();
  FireSavedSignal();
}

void TKyvRadioIfcLine::GetSignalInfo(TKyvSignalInfo& aInfo) const {
  aInfo.IfcType = IfcType();
  aInfo.DeviceName = DeviceName();
  aInfo.DeviceNameCfg = DeviceNameCfg();
  aInfo.WireName = WireName();
  aInfo.WireInvertedMode = WireInvertedMode();
  aInfo.Opened = IsActive();
}

bool TKyvRadioIfcLine::IsActive() const { return e_Device != nullptr && e_Device->IsActive(); }

TKyvWireInvertedMode TKyvRadioIfcLine::WireInvertedMode() const {
  return e_Device != nullptr ? e_Device->GetWireInvertedMode(f_WireIdx) : wim_NORMAL;
}

TKyvRadioIfcType TKyvRadioIfcLine::IfcType() const {
  return e_Device != nullptr ? e_Device->IfcType() : rit_UNKNOWN;
}

std::u16string TKyvRadioIfcLine::DeviceName() const {
  return e_Device != nullptr ? e_Device->DeviceName() : std::u16string();
}

std::u16string TKyvRadioIfcLine::DeviceNameCfg() const {
  return e_Device != nullptr ? e_Device->DeviceNameCfg() : std::u16string();
}

std::u16string TKyvRadioIfcLine::WireName() const {
  return e_Device != nullptr ? e_Device->GetWireActualName(f_WireIdx) : std::u16string();
}

// ---- TKyvRadioIfcPool ------------------------------------------------------

TKyvRadioIfcPool::TKyvRadioIfcPool(TSerialCalls* aSerialCalls) : f_SerialCalls(aSerialCalls) {}

TKyvRadioIfcPool::~TKyvRadioIfcPool() { Clear(); }

std::u16string TKyvRadioIfcPool::KeyOf(TKyvRadioIfcType aType, const std::u16string& aDeviceName) {
  // Keys are case-folded for ASCII: rit_FILE with u"ptt" gives u"FILE|PTT", the same as u"Ptt".
  return AsciiUpperCaseW(TKyvRadioIfcTypeName(aType) + u"|" + aDeviceName);
}

TKyvRadioIfc* TKyvRadioIfcPool::FindInterface(TKyvRadioIfcType aRadioIfcType,
                                              const std::u16string& aWorkDeviceName) const {
  const std::u16string key = KeyOf(aRadioIfcType, aWorkDeviceName);
  // The binary search relies on RegisterInterface inserting at the sorted position.
  auto it = std::lower_bound(f_DeviceList.begin(), f_DeviceList.end(), key,
                             [](const auto& aEntry, const std::u16string& aKey) { return aEntry.first < aKey; });
  if (it == f_DeviceList.end() || it->first != key) return nullptr;
  return it->second.get();
}

TKyvRadioIfc* TKyvRadioIfcPool::RegisterInterface(std::unique_ptr<TKyvRadioIfc> aRadioIfc) {
  const std::u16string key = KeyOf(aRadioIfc->IfcType(), aRadioIfc->DeviceName());
  auto it = std::lower_bound(f_DeviceList.begin(), f_DeviceList.end(), key,
                             [](const auto& aEntry, const std::u16string& aKey) { return aEntry.first < aKey; });
  // The same type and name differing only in ASCII case count as a duplicate.
  if (it != f_DeviceList.end() && it->first == key)
    throw Exception(u"Duplicate radio interface: " + aRadioIfc->IfcTypeName() + u"|" +
                    aRadioIfc->DeviceName());
  TKyvRadioIfc* device = aRadioIfc.get();
  // Inserting at the lower bound keeps f_DeviceList sorted for FindInterface.
  f_DeviceList.emplace(it, key, std::move(aRadioIfc));
  return device;
}

void TKyvRadioIfcPool::Clear() {
  // Each device closes itself in its destructor.
  for (auto& entry : f_DeviceList) entry.second.reset();
  f_DeviceList.clear();
}

// ---- Configuration string and builder --------------------------------------

void ParseRadioIfcConfig(const std::u16string& aText, TKyvRadioIfcType& aType,
                         std::u16string& aDevice, std::u16string& aWire,
                         TKyvWireInvertedMode& aMode, std::u16string& aOption1,
                         std::u16string& aOption2) {
  const std::vector<std::u16string> f = SplitColons(aText);
  // Type and device are required: u"FILE" alone raises, while u"FILE:m" gives wire u"" and mode
  // NORMAL.
  if (f.size() < 2) RaiseConfigError(TextInvalidRadioIfcConfiguration(), aText);
  const std::u16string typeText = TrimBlanks(f[0]);
  if (!ParseRadioIfcTypeName(typeText, aType)) RaiseConfigError(TextInvalidRadioIfcType(), typeText);
  aDevice = TrimBlanks(f[1]);
  aWire = f.size() > 2 ? TrimBlanks(f[2]) : std::u16string();
  aMode = wim_NORMAL;
  if (f.size() > 3) {
    const std::u16string modeText = TrimBlanks(f[3]);
    // A blank mode field means NORMAL, and any other unparsed text raises.
    if (!modeText.empty() && !ParseWireInvertedMode(modeText, aMode))
      RaiseConfigError(TextInvalidWireMode(), modeText);
  }
  // The two options are passed on untrimmed, and any fields after the sixth are ignored.
  aOption1 = f.size() > 4 ? f[4] : std::u16string();
  aOption2 = f.size() > 5 ? f[5] : std::u16string();
}

std::unique_ptr<TKyvRadioIfc> CreateRadioIfc(TKyvRadioIfcType aRadioIfcType,
                                             const std::u16string& aDeviceNameCfg,
                                             const std::u16string& aDeviceName,
                                             TSerialCalls* aSerialCalls) {
  switch (aRadioIfcType) {
    case rit_UNKNOWN: return nullptr;
    case rit_COM: return std::make_unique<TKyvRadioIfcCom>(aDeviceNameCfg, aDeviceName, aSerialCalls);
    case rit_VOX: return std::make_unique<TKyvRadioIfcVOX>(aDeviceNameCfg, aDeviceName);
    case rit_FILE: return std::make_unique<TKyvRadioIfcFILE>(aDeviceNameCfg, aDeviceName);
  }
  throw Exception(u"Radio interface type \"" + TKyvRadioIfcTypeName(aRadioIfcType) +
                  u"\" is not implemented");
}

std::unique_ptr<TKyvRadioIfcLine> CreateRadioIfcLine(TKyvIfcSignalType aSignal,
                                                     const std::u16string& aConfigStr,
                                                     TKyvRadioIfcPool& aPool,
                                                     std::u16string& aError,
                                                     const TKyvEventError& aOnError,
                                                     const TKyvEventInfo& aOnInfo) {
  const TKyvWireAccessMode access = KyvSignalAccessMode(aSignal);
  TKyvRadioIfcType type;
  std::u16string device, wire, option1, option2;
  TKyvWireInvertedMode mode;
  ParseRadioIfcConfig(aConfigStr, type, device, wire, mode, option1, option2);

  TKyvRadioIfc* ifc = aPool.FindInterface(type, device);
  if (ifc == nullptr) {
    // The configured name is used both as the configured and as the actual device name.
    std::unique_ptr<TKyvRadioIfc> made = CreateRadioIfc(type, device, device, aPool.SerialCalls());
    made->SetOnInfo(aOnInfo);
    // Handlers are bound only when the device is created, so a later line on the same device keeps
    // the first line's handlers.
    made->SetOnError(aOnError);
    ifc = aPool.RegisterInterface(std::move(made));
  }
  int index = 0;
  const TKyvIfcWireRegisterError err = ifc->RegisterWire(access, wire, mode, option1, option2, index);
  if (err != iwre_OK) {
    // For a wire already in use this reads, e.g., WRITE: wire "FILE:m:w:NORMAL": wire already
    // used. A device created above stays in the pool.
    aError = KyvWireAccessModeName(access) + u": wire \"" + TKyvRadioIfcTypeName(type) + u":" +
             device + u":" + wire + u":" + KyvWireInvertedModeName(mode) + u"\": " +
             TKyvRadioIfc::WireRegisterErrorText(err);
    return nullptr;
  }
  return std::make_unique<TKyvRadioIfcLine>(aSignal, index, ifc);
}
