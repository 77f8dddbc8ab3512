// The commands and settings of the manager that the core needs: stop, work
// and radio mode, the radio lines, the login record and server, and the
// values the loop reads. They run on the caller's thread; whatever changes
// what the engine does goes through a wake event.
#include "common/tzq_kyv_config_values.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_server.h"
#include "common/tzq_kyv_types.h"
#include "engine/tzq_kyv_cli_mngr.h"

void TKyvManager::SignalToAbort() {
  Terminate();
  f_Env->Interrupt();
}

// Compared with the value last asked for, not the one in force: off and on
// again before the manager thread has switched must end on.
void TKyvManager::SetWork(bool aValue) {
  {
    TTzqLockGuard lock(f_Crit);
    if (aValue == f_WorkCmd) return;
  }
  if (aValue) {
    TKyvServer* server = Server();
    if (server != nullptr) server->SetBackupMode(false);
  }
  {
    TTzqLockGuard lock(f_Crit);
    f_WorkCmd = aValue;
    MarkLocked(me_Cmd_WorkMode);
  }
  f_Env->Interrupt();
}

void TKyvManager::SetRadioMode(bool aValue) {
  {
    TTzqLockGuard lock(f_Crit);
    f_RadioMode_ToSet = aValue;
    MarkLocked(me_Cmd_RadioMode);
  }
  f_Env->Interrupt();
}

bool TKyvManager::RegisterSignalInterface(TKyvIfcSignalType aSignal, const std::u16string& aConfigStr,
                                          std::u16string& aError) {
  TTzqLockGuard lock(f_SignalerLock);
  return f_Signaler->RegisterSignalInterface(aSignal, aConfigStr, aError);
}

void TKyvManager::RegisterStaticInterfaces(const std::u16string& aConfigStr, TKyvIfcErrorList& aErrors) {
  TTzqLockGuard lock(f_SignalerLock);
  f_Signaler->RegisterStaticInterfaces(aConfigStr, aErrors);
}

void TKyvManager::WithSignaler(const std::function<void(TKyvSignaler&)>& aCall) {
  TTzqLockGuard lock(f_SignalerLock);
  aCall(*f_Signaler);
}

void TKyvManager::UnregisterRadioLines() {
  TTzqLockGuard lock(f_SignalerLock);
  f_Signaler->UnregisterStaticInterfaces();
  f_Signaler->UnRegisterSignalInterface(ist_PTT);
  f_Signaler->UnRegisterSignalInterface(ist_COS);
  f_Signaler->UnRegisterSignalInterface(ist_LIGHT);
}

std::vector<std::u16string> TKyvManager::OutputsLeftOn() const {
  TTzqLockGuard lock(f_SignalerLock);
  return f_OutputsLeftOn;
}

// The link's records are set by the front end before the work starts; the
// manager keeps its own pointers to them under its lock.
void TKyvManager::SetLoginInfo(TKyvLoginInfo* aValue) {
  f_Attr->SetLoginInfo(aValue);
  TTzqLockGuard lock(f_Crit);
  e_LoginInfo = aValue;
}

TKyvLoginInfo* TKyvManager::LoginInfo() const {
  TTzqLockGuard lock(f_Crit);
  return e_LoginInfo;
}

void TKyvManager::SetServer(TKyvServer* aValue) {
  f_Attr->SetServer(aValue);
  TTzqLockGuard lock(f_Crit);
  e_Server = aValue;
}

TKyvServer* TKyvManager::Server() const {
  TTzqLockGuard lock(f_Crit);
  return e_Server;
}

void TKyvManager::SetNetworkName(const std::u16string& aValue) {
  f_Attr->attr_NetworkName = aValue;
  TTzqLockGuard lock(f_Crit);
  f_ConfigNetworkName = aValue;
}

int32_t TKyvManager::SoundMax() const {
  TTzqLockGuard lock(f_Crit);
  return f_Args.f_Audio_Max;
}

std::string TKyvManager::FactClientID() const {
  TTzqLockGuard lock(f_Crit);
  return f_FactClientID;
}

void TKyvManager::SetServerReconnectCount(int32_t aValue) {
  f_ReconnectMaxCount.store(ClampServerReconnectCount(aValue));
}

void TKyvManager::SetServerReconnectInterval(int32_t aValue) {
  f_ReconnectInterval.store(ClampServerReconnectInterval(aValue < 0 ? 0u : static_cast<uint32_t>(aValue)));
}

void TKyvManager::SetAudioDeadTimeout(int32_t aSeconds) {
  const int32_t s = ClampAudioDeadTimeout(aSeconds);
  f_Audio_DeadTimeout.store(s);
  f_Audio_DeadTimeoutTicks.store(static_cast<TTzqTick32>(s) * 1000);
}

void TKyvManager::SetAudioDeadInterval(int32_t aSeconds) {
  const int32_t s = ClampAudioDeadInterval(aSeconds);
  f_Audio_DeadInterval.store(s);
  f_Audio_DeadIntervalTicks.store(static_cast<TTzqTick32>(s) * 1000);
}
