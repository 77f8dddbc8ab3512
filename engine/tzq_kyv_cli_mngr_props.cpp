// The manager's public face beyond the core: commands and settings that are
// passed through to a worker, and the manager's own settings with their
// clamps. They run on the caller's thread (the front end's main thread).
// Settings the manager thread reads are atomics or sit under f_Crit; the AGC
// and filter settings wait under f_Crit until the next pass takes them, since
// their working copies belong to the manager thread.
#include "audio/tzq_kyv_paudio_rt.h"
#include "common/tzq_kyv_config_values.h"
#include "common/tzq_kyv_types.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_fileutils.h"

// ---------------------------------------------------------------- commands

// The thread runs from construction on; WaitFor returns at once once it has
// been joined.
void TKyvManager::FatalAbort() {
  // The abort signal goes first so that the manager thread is already on its way out when the wait
  // starts. Calling WaitFor alone would wait on a thread that nobody has told to stop.
  SignalToAbort();
  WaitFor();
}

// Without an audio runtime nothing is refreshed and no error is raised.
void TKyvManager::AudioDevicesNamesRefresh() {
  if (e_AudioRT != nullptr) e_AudioRT->RefreshDevicesNamesList();
}

void TKyvManager::AudioDevicesNamesListIn(TDeviceNamesList& aNames) const {
  // The list is cleared first, so a caller with no audio runtime gets an empty list rather than
  // whatever the list held before.
  aNames.clear();
  if (e_AudioRT != nullptr) e_AudioRT->DevicesNamesListIn(aNames);
}

void TKyvManager::AudioDevicesNamesListOut(TDeviceNamesList& aNames) const {
  aNames.clear();
  if (e_AudioRT != nullptr) e_AudioRT->DevicesNamesListOut(aNames);
}

void TKyvManager::UnregisterStaticInterfaces() {
  // The signaler has its own lock, f_SignalerLock, which is separate from f_Crit, so these calls
  // do not wait on the settings lock.
  TTzqLockGuard lock(f_SignalerLock);
  f_Signaler->UnregisterStaticInterfaces();
}

void TKyvManager::UnRegisterSignalInterface(TKyvIfcSignalType aSignal) {
  TTzqLockGuard lock(f_SignalerLock);
  f_Signaler->UnRegisterSignalInterface(aSignal);
}

void TKyvManager::GetSkippedBlocksInfo(TKyvAudioPASkippedBlocksInfo& aInfo) {
  // The info is reset to its default first, so with no audio engine the caller gets default values
  // instead of stale ones.
  aInfo = TKyvAudioPASkippedBlocksInfo{};
  if (f_Audio != nullptr) f_Audio->GetSkippedBlocksInfo(aInfo);
}

void TKyvManager::RegisterExternalFile(const std::u16string& aFileName) {
  // Both checks run on the caller's thread and throw before the sound reader sees the name. An
  // empty name and a missing file give different messages.
  if (aFileName.empty()) throw Exception(u"Empty external file name");
  if (!FileExists(aFileName)) throw Exception(u"File does not exist: \"" + aFileName + u"\"");
  f_SoundReader->RegisterFileToRead(aFileName);
}

void TKyvManager::CaptParams(const TKyvAudioParams& aParams) {
  // Each setter clamps its value, masks it by the manager flags and stages it for the next pass.
  // The audio engine, when there is one, then takes the whole record.
  SetCaptAGCEnabled(AgcEnabledOf(aParams.CaptAGC.Enabled));
  SetCaptAGCLevel(aParams.CaptAGC.Level);
  SetCaptAGCMaxGain(aParams.CaptAGC.MaxGain);
  SetCaptHPFEnabled(aParams.CaptHPFEnabled);
  SetCaptHPFOrder(aParams.CaptHPFOrder);
  if (f_Audio != nullptr) f_Audio->CaptParams(&aParams);
}

// This mirrors CaptParams, with one difference: SetPlayHPFEnabled does not write its value back
// into the [Audio] record.
void TKyvManager::PlayParams(const TKyvAudioParams& aParams) {
  SetPlayAGCEnabled(AgcEnabledOf(aParams.PlayAGC_c.Enabled));
  SetPlayAGCLevel(aParams.PlayAGC_c.Level);
  SetPlayAGCMaxGain(aParams.PlayAGC_c.MaxGain);
  SetPlayHPFEnabled(aParams.PlayHPFEnabled);
  SetPlayHPFOrder(aParams.PlayHPFOrder);
  if (f_Audio != nullptr) f_Audio->PlayParams(&aParams);
}

// The activity timeout is clamped here. The proxy and server connect timeouts are clamped inside
// their own setters below.
void TKyvManager::SetInternetParams(const TKyvInternetParameters& aInternet) {
  SetProxyType(aInternet.int_ProxyType);
  SetProxyAddress(aInternet.int_ProxyAddress);
  SetProxyPort(aInternet.ProxyPort);
  SetProxyCharsetName(aInternet.ProxyCharsetName);
  SetProxyUsername(aInternet.ProxyUsername);
  SetProxyPassword(aInternet.ProxyPassword);
  SetProxyConnectTimeout(aInternet.int_ProxyConnectTimeout);
  SetServerConnectTimeout(aInternet.int_ServerConnectTimeout);
  SetServerActivityTimeout(ClampActivityTimeout(aInternet.int_ServerActivityTimeout));
  SetServerPreferIPv4(aInternet.PreferIPv4);
}

// ---------------------------------------------------------------- protocol and link

std::u16string TKyvManager::FactConnectedAddress() const {
  // When no connection is open, the address is empty and the port is 0, so callers never see the
  // last server's values.
  return f_Proto->Connected() ? f_Proto->ServerAddress() : std::u16string();
}

int32_t TKyvManager::FactConnectedPort() const { return f_Proto->Connected() ? f_Proto->ServerPort() : 0; }

void TKyvManager::SetAccessListEnabled(bool aValue) {
  // The flag is turned into one of two protocol calls. No state is kept here.
  if (aValue)
    f_Proto->AccessListEnable();
  else
    f_Proto->AccessListDisable();
}

void TKyvManager::SetAccessMarkedEnabled(bool aValue) {
  if (aValue)
    f_Proto->AccessMarkedEnable();
  else
    f_Proto->AccessMarkedDisable();
}

// ---------------------------------------------------------------- connection maker

void TKyvManager::SetProxyConnectTimeout(int32_t aSeconds) {
  // The seconds are clamped, cast to the tick type and then multiplied, so the product is computed
  // in TTzqTick32. For example, 10 s becomes 10000 ticks.
  f_Maker->SetProxyConnectTimeoutTicks(static_cast<TTzqTick32>(ClampProxyConnectTimeout(aSeconds)) * 1000);
}

void TKyvManager::SetServerConnectTimeout(int32_t aSeconds) {
  // This works the same way as the proxy timeout, with its own clamp.
  f_Maker->SetServerConnectTimeoutTicks(static_cast<TTzqTick32>(ClampConnectTimeout(aSeconds)) * 1000);
}

// ---------------------------------------------------------------- audio engine (DTMF safe without one)

int32_t TKyvManager::CaptDtmfSilenceThreshold() const {
  // With no audio engine the getters return -1 and the setters do nothing, so a DTMF value set
  // before an engine exists is not kept.
  return f_Audio != nullptr ? f_Audio->CaptDtmfSilenceThreshold() : -1;
}
void TKyvManager::SetCaptDtmfSilenceThreshold(int32_t aValue) {
  if (f_Audio != nullptr) f_Audio->SetCaptDtmfSilenceThreshold(aValue);
}
int32_t TKyvManager::CaptDtmfQualityThreshold() const {
  return f_Audio != nullptr ? f_Audio->CaptDtmfQualityThreshold() : -1;
}
void TKyvManager::SetCaptDtmfQualityThreshold(int32_t aValue) {
  if (f_Audio != nullptr) f_Audio->SetCaptDtmfQualityThreshold(aValue);
}
int32_t TKyvManager::CaptDtmfFactor() const { return f_Audio != nullptr ? f_Audio->CaptDtmfFactor() : -1; }
void TKyvManager::SetCaptDtmfFactor(int32_t aValue) {
  if (f_Audio != nullptr) f_Audio->SetCaptDtmfFactor(aValue);
}

// ---------------------------------------------------------------- the manager's own settings

void TKyvManager::SetMuteMode(TKyvMuteMode aValue) {
  {
    // The mode is staged under f_Crit together with its command mark. The interrupt is sent after
    // the lock is released and wakes the manager thread so that it takes the staged mode.
    TTzqLockGuard lock(f_Crit);
    f_MuteMode_ToSet = aValue;
    MarkLocked(me_Cmd_MuteMode);
  }
  f_Env->Interrupt();
}

std::u16string TKyvManager::ForcedBackupServerAddress() const {
  // The string is copied out while the lock is held, so the caller's copy cannot race a concurrent
  // setter.
  TTzqLockGuard lock(f_Crit);
  return f_ForcedBackupServerAddress;
}
void TKyvManager::SetForcedBackupServerAddress(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Crit);
  f_ForcedBackupServerAddress = aValue;
}
std::u16string TKyvManager::ForcedBackupServerNetwork() const {
  TTzqLockGuard lock(f_Crit);
  return f_ForcedBackupServetNetwork;
}
void TKyvManager::SetForcedBackupServerNetwork(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Crit);
  f_ForcedBackupServetNetwork = aValue;
}
std::u16string TKyvManager::ManagerAddress() const {
  TTzqLockGuard lock(f_Crit);
  return f_ManagerAddress;
}
void TKyvManager::SetManagerAddress(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Crit);
  f_ManagerAddress = aValue;
}
std::u16string TKyvManager::InvalidStaticPasswordScript() const {
  TTzqLockGuard lock(f_Crit);
  return f_InvalidStaticPasswordScript;
}
void TKyvManager::SetInvalidStaticPasswordScript(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Crit);
  f_InvalidStaticPasswordScript = aValue;
}
void TKyvManager::SetInvalidStaticPasswordGuardTime(int32_t aMinutes) {
  // The clamped minutes are kept twice: once as minutes and once as ticks at 60000 per minute. For
  // example, 5 minutes becomes 300000 ticks.
  const int32_t m = ClampInvalidStaticPasswordGuardTime(aMinutes);
  f_InvalidStaticPasswordGuardTime_Minutes.store(m);
  f_InvalidStaticPasswordGuardTime_Ticks.store(static_cast<TTzqTick32>(m) * 60000);
}
std::u16string TKyvManager::RxTxHookScript() const {
  TTzqLockGuard lock(f_Crit);
  return f_RxTxHookScript;
}
void TKyvManager::SetRxTxHookScript(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Crit);
  f_RxTxHookScript = aValue;
}
// This reads under the same lock RunTxHookScript uses when it passes this ID to the hook script.
std::u16string TKyvManager::FactClientIDU() const {
  TTzqLockGuard lock(f_Crit);
  return f_FactClientIDU;
}
std::u16string TKyvManager::FactClientIDW() const {
  TTzqLockGuard lock(f_Crit);
  return f_FactClientIDW;
}
std::u16string TKyvManager::StaticPassEMail() const {
  TTzqLockGuard lock(f_Crit);
  return f_StaticPass_EMail;
}

// ---------------------------------------------------------------- AGC and high-pass filter

namespace {

// Change assigns only when the value differs and reports whether it did, so an equal value leaves
// the pending settings unmarked. Floats are compared with ==.
template <class T>
bool Change(T& aField, const T& aValue) {
  if (aField == aValue) return false;
  aField = aValue;
  return true;
}

}  // namespace

template <class F>
bool TKyvManager::ChangeFilters(F aChange) {
  TTzqLockGuard lock(f_Crit);
  const bool changed = aChange(f_FiltersToSet);
  if (changed) f_FiltersChanged = true;
  return changed;
}

// Manager thread, at the start of a pass: the working copies take what the
// front end asked for; a changed direction starts its filter afresh.
void TKyvManager::ApplyFilterSettings() {
  // The pending settings are copied and the flag is cleared under the lock. The working copies are
  // then updated outside the lock, on the manager thread.
  TFilterSettings s;
  {
    TTzqLockGuard lock(f_Crit);
    if (!f_FiltersChanged) return;
    f_FiltersChanged = false;
    s = f_FiltersToSet;
  }
  // A direction is touched only if its enable, level or max gain differs. Clearing Working makes
  // that direction's AGC start afresh, while an unchanged direction keeps its running state.
  auto agc = [](TKyvAGCParamsWork& aWork, const TKyvAGCParamsWork& aNew) {
    if (aWork.agcpw_Enabled == aNew.agcpw_Enabled && aWork.Level == aNew.Level && aWork.MaxGain == aNew.MaxGain)
      return;
    aWork.agcpw_Enabled = aNew.agcpw_Enabled;
    aWork.Level = aNew.Level;
    aWork.MaxGain = aNew.MaxGain;
    aWork.Working = false;
  };
  agc(f_Audio_CaptAGC, s.Capt);
  agc(f_Audio_PlayAGC, s.Play);
  // A change of either the enable or the order restarts the capture filter.
  if (f_Audio_CaptHPF_Enabled != s.CaptHPF || f_Audio_CaptHPFOrder != s.CaptHPFOrder) {
    f_Audio_CaptHPF_Enabled = s.CaptHPF;
    f_Audio_CaptHPFOrder = s.CaptHPFOrder;
    f_Audio_CaptHPFWorking = false;
  }
  if (f_Audio_PlayHPF_Enabled != s.PlayHPF || f_Audio_PlayHPFOrder != s.PlayHPFOrder) {
    f_Audio_PlayHPF_Enabled = s.PlayHPF;
    f_Audio_PlayHPFOrder = s.PlayHPFOrder;
    f_Audio_PlayHPFWorking = false;
  }
}

// The getters read the pending settings, so a value set by the front end is reported at once, even
// before the manager thread has applied it.
bool TKyvManager::CaptAGCEnabled() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.Capt.agcpw_Enabled;
}
bool TKyvManager::PlayAGCEnabled() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.Play.agcpw_Enabled;
}
int32_t TKyvManager::CaptAGCLevel() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.Capt.Level;
}
int32_t TKyvManager::PlayAGCLevel() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.Play.Level;
}
float TKyvManager::CaptAGCMaxGain() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.Capt.MaxGain;
}
float TKyvManager::PlayAGCMaxGain() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.Play.MaxGain;
}
bool TKyvManager::CaptHPFEnabled() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.CaptHPF;
}
bool TKyvManager::PlayHPFEnabled() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.PlayHPF;
}
int32_t TKyvManager::CaptHPFOrder() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.CaptHPFOrder;
}
int32_t TKyvManager::PlayHPFOrder() const {
  TTzqLockGuard lock(f_Crit);
  return f_FiltersToSet.PlayHPFOrder;
}

// The [Audio] record, when the front end lent one, follows the engine so
// that what the front end prints is what runs.
void TKyvManager::SetCaptAGCEnabled(bool aValue) {
  // mf_NO_AGC forces the value to false: with the flag set, a request of true stores false. The
  // record is written only when the staged value actually changed.
  const bool v = aValue && (f_MngrFlags & mf_NO_AGC) == 0;
  if (ChangeFilters([&](TFilterSettings& s) { return Change(s.Capt.agcpw_Enabled, v); }) && p_CL.Audio != nullptr) p_CL.Audio->CaptAGC.Enabled = v ? 1 : 0;
}
void TKyvManager::SetPlayAGCEnabled(bool aValue) {
  const bool v = aValue && (f_MngrFlags & mf_NO_AGC) == 0;
  if (ChangeFilters([&](TFilterSettings& s) { return Change(s.Play.agcpw_Enabled, v); }) && p_CL.Audio != nullptr) p_CL.Audio->PlayAGC_c.Enabled = v ? 1 : 0;
}
void TKyvManager::SetCaptAGCLevel(int32_t aValue) {
  // The value is clamped before it is compared, so two out-of-range requests that clamp to the
  // same limit count as no change.
  const int32_t v = ClampAgcLevel(aValue);
  if (ChangeFilters([&](TFilterSettings& s) { return Change(s.Capt.Level, v); }) && p_CL.Audio != nullptr) p_CL.Audio->CaptAGC.Level = v;
}
void TKyvManager::SetPlayAGCLevel(int32_t aValue) {
  const int32_t v = ClampAgcLevel(aValue);
  if (ChangeFilters([&](TFilterSettings& s) { return Change(s.Play.Level, v); }) && p_CL.Audio != nullptr) p_CL.Audio->PlayAGC_c.Level = v;
}
void TKyvManager::SetCaptAGCMaxGain(float aValue) {
  const float v = ClampAgcMaxGain(aValue);
  if (ChangeFilters([&](TFilterSettings& s) { return Change(s.Capt.MaxGain, v); }) && p_CL.Audio != nullptr) p_CL.Audio->CaptAGC.MaxGain = v;
}
void TKyvManager::SetPlayAGCMaxGain(float aValue) {
  const float v = ClampAgcMaxGain(aValue);
  if (ChangeFilters([&](TFilterSettings& s) { return Change(s.Play.MaxGain, v); }) && p_CL.Audio != nullptr) p_CL.Audio->PlayAGC_c.MaxGain = v;
}
void TKyvManager::SetCaptHPFEnabled(bool aValue) {
  const bool v = aValue && (f_MngrFlags & mf_NO_HPF) == 0;
  if (ChangeFilters([&](TFilterSettings& s) { return Change(s.CaptHPF, v); }) && p_CL.Audio != nullptr) p_CL.Audio->CaptHPFEnabled = v;
}
// The [Audio] record keeps its playback filter switch.
void TKyvManager::SetPlayHPFEnabled(bool aValue) {
  const bool v = aValue && (f_MngrFlags & mf_NO_HPF) == 0;
  ChangeFilters([&](TFilterSettings& s) { return Change(s.PlayHPF, v); });
}
void TKyvManager::SetCaptHPFOrder(int32_t aValue) {
  // The HPF orders are staged but not written back into the [Audio] record.
  const int32_t v = ClampHpfOrder(aValue);
  ChangeFilters([&](TFilterSettings& s) { return Change(s.CaptHPFOrder, v); });
}
void TKyvManager::SetPlayHPFOrder(int32_t aValue) {
  const int32_t v = ClampHpfOrder(aValue);
  ChangeFilters([&](TFilterSettings& s) { return Change(s.PlayHPFOrder, v); });
}

// ---------------------------------------------------------------- road, hour and DTMF properties

// The wake lead moves the hour clock in radio mode.
void TKyvManager::SetCTCSSWakeTime(int32_t aMs) {
  // exchange returns the previous value, so the hour interval is invalidated only when the wake
  // time really changes.
  const int32_t ms = ClampCtcssWakeTime(aMs);
  if (f_CTCSS_WakeTime.exchange(ms) != ms) f_Hour_IntervalKnown.store(false);
}
// Milliseconds are stored unscaled as ticks, matching the ×1000 used for the second-based timeouts
// above.
void TKyvManager::SetCourtesyDelay(int32_t aMs) { f_CourtesyDelayTicks.store(static_cast<TTzqTick32>(ClampCourtesyDelay(aMs))); }
void TKyvManager::SetSquelchSettlingTime(int32_t aMs) {
  f_SquelchSettlingTicks.store(static_cast<TTzqTick32>(ClampSquelchSettling(aMs)));
}
void TKyvManager::SetSquelchSettlingTimeIn(int32_t aMs) {
  f_SquelchSettlingTicksIn.store(static_cast<TTzqTick32>(ClampSquelchSettling(aMs)));
}
void TKyvManager::SetSkipShortTime(int32_t aMs) {
  // The block count is the rounded time divided by 40 with integer division. For example, 200
  // gives 5 blocks.
  const int32_t t = RoundSkipShortTime(aMs);
  f_SkipShortTicks.store(t);
  f_SkipShortBlocks.store(t / 40);
}
void TKyvManager::SetCarrierCatchTime(TTzqTick32 aMs) {
  // The tick value is cast to int32_t for the clamp and back afterwards. The lost time below works
  // the same way.
  f_CarrierCatchTime.store(static_cast<TTzqTick32>(ClampCarrierTime(static_cast<int32_t>(aMs))));
}
void TKyvManager::SetCarrierLostTime(TTzqTick32 aMs) {
  f_CarrierLostTime.store(static_cast<TTzqTick32>(ClampCarrierTime(static_cast<int32_t>(aMs))));
}

// The hour settings change what the current interval is: the manager thread
// works it out again in its next pass.
void TKyvManager::SetHourEnabled(bool aValue) {
  // Only switching the hour on invalidates the interval. Switching it off, or setting the same
  // value again, leaves the known interval alone.
  if (f_Hour_Enabled.exchange(aValue) != aValue && aValue) f_Hour_IntervalKnown.store(false);
}
void TKyvManager::SetHourCorrection(int32_t aMs) {
  if (f_Hour_Correction.exchange(aMs) != aMs) f_Hour_IntervalKnown.store(false);
}
void TKyvManager::SetHourInterval(int32_t aMinutes) {
  const int32_t m = ClampHourInterval(aMinutes);
  // An unchanged interval returns early. Otherwise the seconds are stored before the minutes, for
  // example 15 minutes gives 900 seconds, and then the interval is marked unknown.
  if (f_Hour_IntervalMinutes.load() == m) return;
  f_Hour_IntervalSeconds.store(m * 60);
  f_Hour_IntervalMinutes.store(m);
  f_Hour_IntervalKnown.store(false);
}

void TKyvManager::PutDtmfChar(char aKey) {
  // Without an audio engine the key is dropped silently.
  if (f_Audio != nullptr) f_Audio->PutDtmfTone(aKey);
}
