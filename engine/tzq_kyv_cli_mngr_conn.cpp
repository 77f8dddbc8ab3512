// Connection upkeep: while work mode is on, the manager keeps the client
// logged in. It picks the server and the password, tells the protocol thread
// to connect, reacts to the ways a login or a link can fail, pauses between
// attempts and drops a link that stays silent too long.
#include <algorithm>
#include <string>

#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "common/tzq_kyv_texts.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "engine/tzq_kyv_cli_scripts.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_date.h"

// ---------------------------------------------------------------- steps

// The pause, the bound on dynamic password requests and the static
// password's guard count from the moment their mark is taken, not from the
// start of the pass that takes it: a pass slowed by the front end (log lines,
// sounds, hooks) or by a loaded machine would otherwise shorten them by its
// own length.
void TKyvManager::StartReconnectPause() {
  f_PasswordCycle = dpc_Static;
  f_ReconnectPauseTick = f_Env->Ticks();
  f_ReconnectPause = true;
}

bool TKyvManager::ReconnectPauseOver() const { return TicksSince(f_ReconnectPauseTick) >= f_ReconnectInterval.load(); }

// A mark taken on this clock is read on it too: the pass's tick may be older
// than the mark, and the difference would wrap to a time long past. The
// unsigned difference is right across the clock's own wrap.
TTzqTick32 TKyvManager::TicksSince(TTzqTick32 aMark) const { return f_Env->Ticks() - aMark; }

// An attempt that failed counts once towards the switch of server side and
// is followed by the pause. The protocol reports the end of an attempt with
// several events (an error, the link going down, the link gone), one pass
// apart or in one pass: the first of them that finds the attempt running
// (MGR_STATE_CONNECTING) counts it and leaves the state, so that the others
// neither count it again nor find a newer attempt to end.
void TKyvManager::CountFailedAttempt() {
  --f_ReconnectCounter;
  StartReconnectPause();
}

void TKyvManager::ResetConnection() {
  {
    TTzqLockGuard lock(f_Crit);
    f_FactClientID.clear();
    f_FactClientIDU.clear();
    f_FactClientIDW.clear();
  }
  f_Initiated = false;
  SetState(MGR_STATE_DISCONNECTED);
  f_CLQ->Clear();
}

// A reception or transmission still running ends first, with its line and
// hook, as a lost link ends it; the state still tells what runs, so the
// callers change it only after this.
void TKyvManager::DisconnectProtocol() {
  const bool ended = ReportRunEnds();
  f_Flat->Clear();
  f_Proto->Disconnect();
  if (ended && f_Sound_Mode.load() == msm_Normal) EndTxRx();
}

// The disconnected event that it sets is handled by the steps that follow
// in this pass, or in the next pass when their turn has passed.
void TKyvManager::LeaveServer() {
  f_Proto->ClearErrors();
  const TKyvManagerState s = State();
  if (s == MGR_STATE_DISCONNECTED || s == MGR_STATE_DISCONNECTING) return;
  const bool ended = ReportRunEnds();
  SetState(MGR_STATE_DISCONNECTING);
  f_Initiated = false;
  SetForThisPass(me_Evn_Proto_Disconnected);
  DisconnectProtocol();
  if (ended && f_Sound_Mode.load() == msm_Normal) EndTxRx();
}

// The runs end before the reset takes the state and our own ID (which the
// transmission's hook passes).
//
// The time-out stops the card under whatever plays. A sound that is not the
// link's (an hour, the informer, a courtesy or end sound) is cut here too,
// with its end line and what its end does next: left in its mode without
// its playback, it would never end, and every later carrier, reception and
// sound would wait for it.
void TKyvManager::TimeoutConnection() {
  ReportRunEnds();
  EndLinkSound();
  ResetConnection();
  f_TxRequestError = tre_NoConnection;
  CutSound(true);
  EndTxRx();
  RaiseNotify(OnServerTimeout);
  DisconnectProtocol();
}

TKyvBackupMode TKyvManager::GetFactBackupMode() const {
  TKyvServer* server = Server();
  const bool backup = server != nullptr && server->BackupMode();
  if (backup && f_BackupServerMode == bsm_YES) return bm_BACKUP;
  if (backup && f_BackupServerMode == bsm_FORCED) return bm_FORCED;
  return bm_MAIN;
}

// Writes the chosen server into the protocol thread; returns its address.
bool TKyvManager::SelectServer(std::u16string& aAddress) {
  TKyvServer* server = Server();
  if (server == nullptr) return false;
  std::u16string network = f_Attr->attr_NetworkName;
  int32_t port = 0;
  TKyvUseProxyFlag proxy = kupf_DEFAULT;
  aAddress.clear();
  switch (GetFactBackupMode()) {
    case bm_BACKUP:
      if (!server->BackupServerAddress().empty() && server->BackupServerPort() > 0) {
        aAddress = server->BackupServerAddress();
        port = server->BackupServerPort();
        proxy = f_BackupServerUseProxyFlag;
      }
      break;
    case bm_FORCED: {
      const std::u16string forced = ForcedBackupServerAddress();
      const std::u16string forcedNetwork = ForcedBackupServerNetwork();
      if (!forced.empty()) {
        aAddress = forced;
        const int32_t forcedPort = f_ForcedBackupServerPort.load();
        // Without a port of its own the forced server listens on the main one.
        port = forcedPort > 0 ? forcedPort : server->MainServerPort();
        if (!forcedNetwork.empty()) network = forcedNetwork;
        proxy = f_ForcedBackupServerUseProxyFlag.load();
      }
      break;
    }
    case bm_MAIN:
      break;
  }
  if (aAddress.empty()) {
    if (server->BackupMode()) server->SetBackupMode(false);
    aAddress = server->MainServerAddress();
    port = server->MainServerPort();
    network = f_Attr->attr_NetworkName;
    proxy = f_MainServerUseProxyFlag;
  }
  f_Proto->SetServerAddress(aAddress);
  f_Proto->SetServerPort(port);
  f_Proto->SetNetworkNameToConnect(network);
  f_Proto->SetServerProxyUseFlag(proxy);
  return true;
}

void TKyvManager::StartConnect() {
  TKyvServer* server = Server();
  TKyvLoginInfo* li = LoginInfo();
  if (server == nullptr) throw Exception(u"server is not assigned");
  if (li == nullptr) throw Exception(u"login info is not assigned");
  if (DynamicPasswordsInUse() && f_PasswordCycle != dpc_Static) {
    if (li->PassDynEMail().empty()) RaiseReadDynPass();
    if (li->PassDynEMail().empty()) {
      StartDynamicPasswordRequest();
      return;
    }
  }
  f_Flat->Clear();
  const bool backupBefore = server->BackupMode();
  if (f_ReconnectCounter <= 0) {
    server->SetBackupMode(f_BackupServerMode == bsm_NO ? false : !server->BackupMode());
    f_ReconnectCounter = f_ReconnectMaxCount.load();
  }
  std::u16string address;
  SelectServer(address);
  if (server->BackupMode() != backupBefore) {
    RaiseBackupModeChanged(server->BackupMode());
    if (server->BackupMode()) {
      f_Checker->SetAttr(f_Attr.get());
      f_Checker->StartCheckingMAIN();
    } else {
      f_Checker->StopChecking();
    }
  }
  if (!DynamicPasswordsInUse()) {
    li->PasswordToConnect = li->PasswordStatic();
  } else {
    if (li->PasswordToConnect.empty() || li->li_ServerAddressDynamicPasswordFor != address) {
      RaiseReadDynPass();
      li->li_ServerAddressDynamicPasswordFor = address;
      li->li_ServerPortDymamicPasswordFor = f_Proto->ServerPort();
    } else if (li->PassDynEMail().empty() && li->PassDynServ().empty()) {
      StartDynamicPasswordRequest();
      return;
    }
    switch (f_PasswordCycle) {
      case dpc_Static: li->PasswordToConnect = li->PasswordStatic(); break;
      case dpc_EMail: li->PasswordToConnect = li->PassDynEMail(); break;
      case dpc_Server: li->PasswordToConnect = li->PassDynServ(); break;
      default: throw Exception(u"Unknown password cycle");
    }
    if (f_PasswordCycle != dpc_Static) {
      // Refused since the last login: the system manager has most likely
      // changed it, and is asked for a fresh one (once an interval).
      if (Stale(li->PasswordToConnect) && DynamicPasswordRequestAllowed()) {
        StartDynamicPasswordRequest();
        return;
      }
      // The server has just refused this one: offering it again at once
      // would only get the account blocked.
      if (RefusedAgain(li->PasswordToConnect)) {
        ResetConnection();
        StartReconnectPause();
        return;
      }
    }
  }
  SetState(MGR_STATE_CONNECTING);
  f_Proto->Connect();
}

// A fresh password is asked for at once after a refusal, but only once an
// interval: a server that refuses every password and a manager that always
// has a new one would otherwise keep both busy with a login and a request
// every few milliseconds. A request that has to wait makes the attempt a
// failed one, followed by the pause.
void TKyvManager::StartDynamicPasswordRequest() {
  TKyvLoginInfo* li = LoginInfo();
  if (li == nullptr) throw Exception(u"login info is not assigned");
  if (!DynamicPasswordRequestAllowed()) {
    ResetConnection();
    StartReconnectPause();
    return;
  }
  f_DynPassAsked = true;
  f_DynPassAskedTick = f_Env->Ticks();
  SetState(MGR_STATE_DYN_PASS);
  f_DynPass->SetManagerAddress(ManagerAddress());
  f_DynPass->SetManagerPort(f_ManagerPort.load());
  f_DynPass->SetEMail(li->li_EMailAddress());
  f_DynPass->SetStaticPassword(li->PasswordStatic());
  f_DynPass->SetAuthCharsetName(li->CharsetName());
  f_DynPass->SetClientVersion(f_Proto->ClientVersion());
  f_DynPass->SetDynPassLatency(f_DynamicPasswordLatency.load());
  std::u16string address;
  SelectServer(address);
  f_DynPass->Setdp_ServerAddress(address);
  f_DynPass->StartDynPass();
  RaiseNotify(OnManagerStart);
}

// ---------------------------------------------------------------- handlers

void TKyvManager::HandleProxyConnectErrors() {
  auto raise = [this] {
    Raise(OnProxyConnectError, [this] {
      const TSinkArgs a = Args();
      OnProxyConnectError(a.f_OnProxyConnectError_ProxyType, a.f_OnProxyConnectError_ErrorText);
    });
  };
  if (Take(me_Evn_DynPass_ProxyConnectError)) {
    if (!SysmanOnce.load()) {
      ResetConnection();
      StartReconnectPause();
    }
    raise();
  }
  if (Take(me_Evn_Proto_ProxyConnectError)) {
    ResetConnection();
    StartReconnectPause();
    raise();
  }
}

void TKyvManager::HandleManagerErrors() {
  if (Take(me_Evn_DynPass_ManagerError)) {
    TKyvLoginInfo* li = LoginInfo();
    bool paused = false;
    if (DynamicPasswordsInUse()) {
      if (li != nullptr && !li->PassDynEMail().empty()) {
        li->PasswordToConnect = li->PassDynEMail();
      } else {
        f_DynPass->StopWork();
        ResetConnection();
        StartReconnectPause();
        paused = true;
      }
    }
    Raise(OnManagerError, [this] {
      const TSinkArgs a = Args();
      OnManagerError(a.f_OnManagerError_HaltCode, a.f_OnManagerError_Error, a.f_OnManagerError_Debug);
    });
    // Without a stored password to fall back on, the pause just started
    // holds: the password left from the last try is no reason to skip it.
    if (!paused && f_Work.load() && DynamicPasswordsInUse() && li != nullptr && !li->PasswordToConnect.empty())
      StartConnect();
  }
  if (Take(me_Evn_DynPass_InvalidStaticPassword)) {
    f_DynPass->StopWork();
    ResetConnection();
    Raise(OnManagerWrongStaticPassword,
          [this] { OnManagerWrongStaticPassword(Arg(&TSinkArgs::f_OnManagerWrongStaticPassword_Password)); });
    StartReconnectPause();
  }
}

void TKyvManager::HandleGotDynamicPassword() {
  if (!Take(me_Evn_DynPass_GotDynamicPassword)) return;
  f_DynPass->StopWork();
  TKyvLoginInfo* li = LoginInfo();
  if (li == nullptr) return;
  const std::u16string pw = Arg(&TSinkArgs::f_OnGotDynamicPassword_NewPassword);
  li->PasswordToConnect = pw;
  // The manager holds to it: it is offered (unless refused within this
  // interval), not asked for again, however long the answer took.
  f_StaleDynPasses.erase(std::remove(f_StaleDynPasses.begin(), f_StaleDynPasses.end(), pw), f_StaleDynPasses.end());
  const std::u16string server = f_DynPass->dp_ServerAddress();
  if (pw != li->PassDynEMail() || li->li_ServerAddressDynamicPasswordFor != server) {
    li->SetPassDynEMail(pw);
    li->SetPassDynServ(pw);
    li->li_ServerAddressDynamicPasswordFor = server;
    if (SysmanOnce.load()) f_DynPassAbortMode = dpam_New;
    Raise(OnGotDynamicPassword, [&] { OnGotDynamicPassword(KyvLoginPasswordMask, f_DynPassAbortMode == dpam_Any); });
    // The front end stores this one: it needs the password itself.
    Raise(OnGotNewDynamicPassword, [&] {
      OnGotNewDynamicPassword(li->li_EMailAddress(), server, li->PassDynEMail(), f_DynPassAbortMode == dpam_New);
    });
  } else {
    if (SysmanOnce.load()) f_DynPassAbortMode = dpam_Any;
    Raise(OnGotDynamicPassword, [&] { OnGotDynamicPassword(KyvLoginPasswordMask, f_DynPassAbortMode == dpam_Any); });
  }
  if (f_Work.load()) StartConnect();
}

void TKyvManager::HandleConnectError() {
  if (!Take(me_Evn_Proto_ConnectError)) return;
  // An attempt the client itself left (the checker's word, a switch of
  // server) is no failure of its server; its end is taken by the leave.
  if (State() != MGR_STATE_DISCONNECTED && State() != MGR_STATE_DISCONNECTING) {
    ResetConnection();
    CountFailedAttempt();
  }
  Raise(OnConnectError, [this] { OnConnectError(Arg(&TSinkArgs::f_OnConnectError_Error)); });
}

// Before the login completed, a protocol error counts as a failed connect,
// reported in the next pass with the protocol error's text.
void TKyvManager::HandleProtocolError() {
  if (!Take(me_Evn_Proto_ProtocolError)) return;
  if (State() >= MGR_STATE_CONNECTED) {
    ResetConnection();
    Raise(OnServerProtocolError, [this] {
      const TSinkArgs a = Args();
      OnServerProtocolError(a.f_OnServerProtocolError_HaltCode, a.f_OnServerProtocolError_Error,
                            a.f_OnServerProtocolError_Debug);
    });
    StartReconnectPause();
    return;
  }
  TTzqLockGuard lock(f_Crit);
  f_Args.f_OnConnectError_Error = f_Args.f_OnServerProtocolError_Error;
  MarkLocked(me_Evn_Proto_ConnectError);
}

void TKyvManager::HandleLoginAnswers() {
  if (Take(me_Evn_Proto_AnswerError)) HandleLoginAnswer(0);
  if (Take(me_Evn_Proto_AnswerWrong)) HandleLoginAnswer(2);
  if (Take(me_Evn_Proto_AnswerDupl)) HandleLoginAnswerDupl();
  if (Take(me_Evn_Proto_AnswerBlock)) HandleLoginAnswer(1);
}

// 0 ERROR, 1 BLOCK, 2 WRONG. A refused login is tried again at once with the
// next stored password; when none is left the answers of the cycle decide.
void TKyvManager::HandleLoginAnswer(uint8_t aAnswer) {
  SetState(MGR_STATE_DISCONNECTED);
  TKyvLoginInfo* li = LoginInfo();
  int n = 0;
  if (DynamicPasswordsInUse() && li != nullptr && !li->PassDynEMail().empty())
    n = (li->PassDynServ().empty() || li->PassDynServ() == li->PassDynEMail()) ? 1 : 2;
  f_PassAnswers[f_PasswordCycle] = aAnswer;
  switch (aAnswer) {
    case 1:
      Raise(OnServerAnswerBlock,
            [this] { OnServerAnswerBlock(Arg(&TSinkArgs::f_OnServerAnswer_KyvMessage)); });
      break;
    case 2:
      Raise(OnServerAnswerWrong, [this] {
        const TSinkArgs a = Args();
        OnServerAnswerWrong(f_PasswordCycle, a.f_OnServerAnswerWrong_WrongPassword, a.f_OnServerAnswer_KyvMessage);
      });
      break;
    default:
      Raise(OnServerAnswerError,
            [this] { OnServerAnswerError(Arg(&TSinkArgs::f_OnServerAnswer_KyvMessage)); });
      break;
  }
  if (f_PasswordCycle < n) {
    f_PasswordCycle = static_cast<TKyvPasswordCycle>(f_PasswordCycle + 1);
    if (f_Work.load()) StartConnect();
    return;
  }
  bool block = false, wrongStatic = false, wrongDynamic = false, dynamicTried = false;
  f_RefusedDynPasses.clear();
  // The try after a fresh dynamic password may stand beyond n (the new
  // password replaced both stored ones).
  const int last = std::max<int>(n, f_PasswordCycle);
  for (int i = 0; i <= last; ++i) {
    block = block || f_PassAnswers[i] == 1;
    dynamicTried = dynamicTried || (i > 0 && f_PassAnswers[i] != cPassNotTried);
    if (f_PassAnswers[i] == 2) (i == 0 ? wrongStatic : wrongDynamic) = true;
    if (f_PassAnswers[i] == 2 && i > 0 && li != nullptr)
      f_RefusedDynPasses.push_back(i == dpc_EMail ? li->PassDynEMail() : li->PassDynServ());
  }
  if (!f_RefusedDynPasses.empty()) f_StaleDynPasses = f_RefusedDynPasses;
  // Judged: a later verdict counts only the passwords offered after this one.
  f_PassAnswers.fill(cPassNotTried);
  auto verdict = [this](const std::u16string& aText) {
    Raise(OnServerProtocolError, [&] {
      TSinkArgs a;
      {
        TTzqLockGuard lock(f_Crit);
        f_Args.f_OnServerProtocolError_Error = aText;
        a = f_Args;
      }
      OnServerProtocolError(a.f_OnServerProtocolError_HaltCode, a.f_OnServerProtocolError_Error,
                            a.f_OnServerProtocolError_Debug);
    });
  };
  TKyvServer* server = Server();
  const bool onBackup = server != nullptr && server->BackupMode();
  if (block) {
    verdict(TextAccountIsBlocked());
    if (f_Work.load()) StartReconnectPause();
  } else if (onBackup && wrongStatic) {
    verdict(TextAccountBlockedOrInvalidPassword());
    // A backup server may take only the dynamic passwords, and a refused one
    // is stale here as on the main server: a fresh one is asked for, also
    // when none was stored to offer; the attempt counts as failed only when
    // the request has to wait for the pause.
    if (f_Work.load()) {
      if (DynamicPasswordsInUse() && (wrongDynamic || !dynamicTried) && DynamicPasswordRequestAllowed()) {
        if (f_PasswordCycle == dpc_Static) f_PasswordCycle = dpc_EMail;
        StartDynamicPasswordRequest();
      } else {
        CountFailedAttempt();
      }
    }
  } else if (wrongStatic || wrongDynamic) {
    std::u16string which = wrongStatic && wrongDynamic ? TextStatic() + u" & " + TextDynamic()
                           : wrongStatic                ? TextStatic()
                                                        : TextDynamic();
    verdict(TextInvalidPassword() + u": " + which);
    if (f_Work.load()) {
      if (wrongStatic) {
        RunInvalidPasswordScript();
        StartStaticPasswordGuard();
      }
      // A refused dynamic password is stale (the system manager has changed
      // it): a fresh one is asked for at once (once an interval), also when
      // the static one was refused too; only that one waits for its guard
      // time. The cycle stays on the dynamic password for the try with the
      // fresh one.
      if (wrongDynamic)
        StartDynamicPasswordRequest();
      else
        StartReconnectPause();
    }
  } else {
    verdict(TextUnknownServerError());
    if (f_Work.load()) CountFailedAttempt();
  }
}

// The connect sound greets a link, and a begin sound leads into a reception
// on it: gone with the link, each ends here, with its end line and the radio
// unkeyed. Left to play out, it would key the radio for a link that is gone
// (a begin sound would even start its reception then), and a new login's
// connect sound would start over it. Other sounds are not the link's: they
// play to their end.
void TKyvManager::EndLinkSound() {
  const TKyvSoundMode mode = f_Sound_Mode.load();
  if (mode != msm_Conn && mode != msm_ConnExt && mode != msm_RadioBOT) return;
  f_SoundReader->ReadStop();
  if (f_Audio != nullptr) f_Audio->ClearBuf();
  f_Sound_Mode.store(msm_Normal);
  f_Sound_Mode_Ack = false;
  f_ReaderEOF = false;
  f_SoundCutControlSound = false;
  ClearForThisPass(me_Evn_Audio_PlayBufferIsEmpty);
  ReportSoundEnd(true);
  if (StateHas(msf_Receiving)) SetState(MGR_STATE_CONNECTED);
  EndTxRx();
}

void TKyvManager::HandleDisconnecting() {
  if (!Take(me_Evn_Proto_Disconnecting)) return;
  if (State() == MGR_STATE_DYN_PASS) return;
  EndLinkSound();
  if (f_Sound_Mode.load() == msm_Normal) EndTxRx();
  DisconnectProtocol();
  RaiseNotify(OnDisconnecting);
}

void TKyvManager::HandleServerTimeout() {
  if (!Take(me_Evn_Proto_ServerTimeout)) return;
  if (!StateHas(msf_LoggedIn)) return;
  TimeoutConnection();
  StartReconnectPause();
}

void TKyvManager::HandlePeerDisconnectedAndDisconnected() {
  if (Take(me_Evn_Proto_PeerDisconnected) && State() != MGR_STATE_DYN_PASS) {
    f_TxRequestError = tre_NoConnection;
    if (State() == MGR_STATE_CONNECTING)
      CountFailedAttempt();
    else
      StartReconnectPause();
    EndLinkSound();
    if (f_Sound_Mode.load() == msm_Normal) EndTxRx();
    const bool wasDisconnecting = State() == MGR_STATE_DISCONNECTING;
    ResetConnection();
    RaiseNotify(wasDisconnecting ? OnDisconnected : OnPeerDisconnected);
  }
  if (Take(me_Evn_Proto_Disconnected) && State() != MGR_STATE_DYN_PASS) {
    EndLinkSound();
    if (f_Sound_Mode.load() == msm_Normal) EndTxRx();
    const bool wasDisconnected = State() == MGR_STATE_DISCONNECTED;
    // The link of an attempt went before its login completed.
    if (State() == MGR_STATE_CONNECTING) CountFailedAttempt();
    ResetConnection();
    if (!wasDisconnected) RaiseNotify(OnDisconnected);
  }
}

void TKyvManager::HandleMainServerOnlineAndInitiated() {
  if (Take(me_Evn_Checker_MainServerOnline)) {
    TKyvServer* server = Server();
    if (server != nullptr && server->BackupMode()) {
      server->SetBackupMode(false);
      RaiseBackupModeChanged(false);
      f_PasswordCycle = dpc_Static;
      f_Checker->StopChecking();
      LeaveServer();
      StartReconnectPause();
    } else {
      LeaveServer();
    }
  }
  if (Take(me_Evn_Proto_KyvInitiated) && !LoginLinkGone()) {
    f_ReconnectCounter = f_ReconnectMaxCount.load();
    f_RefusedDynPasses.clear();
    f_StaleDynPasses.clear();
    // The activity time-out counts from the login at the latest, also when
    // the written login was reported in an earlier pass or not at all.
    f_TxLastTick = f_IterTick;
    SetState(MGR_STATE_CONNECTED);
    f_Initiated = true;
    TakeFactClientID();
    RaiseNotify(OnProtocolInitiated);
    if (!f_Proto->AccessInfo().empty()) RaiseNotify(OnProtocolAccessInfo);
    StartConnectSoundOrTx();
  }
}

// The protocol thread reports a login's steps and the end of its link as
// they come; a pass takes what came together and handles it in its fixed
// order, where the end of the link (and every step that ends the attempt)
// comes before the login's last steps. A step of an attempt that has ended,
// in this pass or before, or whose link has ended since the pass began, is
// of a link that is gone: it is not reported, and the login is not
// completed. Completed, it would hold the gateway off the network until the
// activity time-out, and play the connect sound to a dead link; instead the
// end's reconnect pause holds.
bool TKyvManager::LoginLinkGone() const {
  if (State() != MGR_STATE_CONNECTING) return true;
  static constexpr TKyvManagerWakeEvent ends[] = {
      me_Evn_Proto_Error,         me_Evn_Proto_ConnectError,   me_Evn_Proto_ProtocolError,
      me_Evn_Proto_Disconnecting, me_Evn_Proto_ServerTimeout, me_Evn_Proto_PeerDisconnected,
      me_Evn_Proto_Disconnected};
  TTzqLockGuard lock(f_Crit);
  for (TKyvManagerWakeEvent e : ends)
    if (f_Flags1[e] || f_Flags2[e]) return true;
  return false;
}

void TKyvManager::RaiseLoginStep(TKyvManagerWakeEvent aEvent, const TKyvEventNotify& aHandler) {
  if (Take(aEvent) && !LoginLinkGone()) RaiseNotify(aHandler);
}

// After the login: the connect sound (voice waits for its end when it has
// supremacy), or, without one, voice at once and a transmission for a
// carrier that is already there.
void TKyvManager::StartConnectSoundOrTx() {
  const TKyvSoundParameters* snd = p_CL.Sounds;
  // The sound of a link that went without its end being seen ends first.
  EndLinkSound();
  if (f_SoundReader->SoundEnabled(csnd_Connect)) {
    if (snd == nullptr || !snd->ConnectSoundSupremacy) f_Proto->RxEnable();
    f_SoundReader->SetConnectSoundExtraFileName(u"");
    if (snd != nullptr && snd->ConnectSoundCfgEnabled && f_ConnSounds != nullptr) {
      try {
        std::u16string file;
        if (f_ConnSounds->FindSoundFileName(FactConnectedAddress(), FactConnectedPort(), f_Proto->NetworkName(), file))
          f_SoundReader->SetConnectSoundExtraFileName(file);
      } catch (const Exception& e) {
        PostErrorInfo(u"connect sounds: " + e.Message());
      }
    }
    StartConnectSoundScript();
    if (StartSound(msm_Conn, csnd_Connect)) return;
  }
  f_Proto->RxEnable();
  if (f_CarrierDetected.load()) StartTxOnCarrier();
}

void TKyvManager::HandleWorkMode() {
  SetPtt(false);
  SetLight(false);
  bool cmd;
  {
    TTzqLockGuard lock(f_Crit);
    cmd = f_WorkCmd;
  }
  if (cmd == f_Work.load()) return;
  f_Work.store(cmd);
  if (cmd) {
    f_Proto->ClearErrors();
    f_ReconnectCounter = f_ReconnectMaxCount.load();
    f_ReconnectPause = false;
    f_PasswordCycle = dpc_Static;
  } else {
    f_DynPass->StopWork();
    f_Checker->StopChecking();
  }
  Raise(OnWorkModeChanged, [&] { OnWorkModeChanged(cmd); });
  if (!cmd) LeaveServer();
}

void TKyvManager::ConnectionUpkeep() {
  // Cleared once the interval has passed, so that the tick never wraps past it.
  if (f_DynPassAsked && TicksSince(f_DynPassAskedTick) >= f_ReconnectInterval.load()) f_DynPassAsked = false;
  if (State() == MGR_STATE_DISCONNECTED) {
    if (f_ReconnectPause && ReconnectPauseOver()) {
      f_ReconnectPause = false;
      f_RefusedDynPasses.clear();
    }
    if (!f_ReconnectPause) {
      // The guard keeps only the refused static password back: the round
      // starts with the dynamic passwords then (asking for one when none is
      // stored).
      const bool guard = StaticPasswordGuardHolds();
      if (!guard || DynamicPasswordsInUse()) {
        TKyvLoginInfo* li = LoginInfo();
        if (li != nullptr)
          li->PasswordToConnect = DynamicPasswordsInUse() ? li->PassDynEMail() : li->PasswordStatic();
        f_PassAnswers.fill(cPassNotTried);
        if (guard) f_PasswordCycle = dpc_EMail;
        StartConnect();
      }
    }
  }
  if (StateHas(msf_LoggedIn) &&
      f_IterTick - f_TxLastTick >= f_Maker->ServerActivityTimeoutTicks()) {
    f_TxLastTick = f_IterTick;
    RaiseNotify(OnServerTimeoutHard);
    f_Proto->ForceDisconnect();
    TimeoutConnection();
    StartReconnectPause();
  }
}

// ---------------------------------------------------------------- conn: more steps

// The account is logged in elsewhere: this attempt has failed like any other,
// and counts towards the switch of server side as any other does. Right
// after a dropped link the server may still hold the old session and answer
// so to every try; uncounted, those tries would keep the client off the
// other server.
void TKyvManager::HandleLoginAnswerDupl() {
  const bool running = State() == MGR_STATE_CONNECTING;
  ResetConnection();
  Raise(OnServerAnswerDupl, [this] { OnServerAnswerDupl(Arg(&TSinkArgs::f_OnServerAnswer_KyvMessage)); });
  if (!f_Work.load()) return;
  if (running)
    CountFailedAttempt();
  else
    StartReconnectPause();
}

bool TKyvManager::RefusedAgain(const std::u16string& aPassword) const {
  return !aPassword.empty() &&
         std::find(f_RefusedDynPasses.begin(), f_RefusedDynPasses.end(), aPassword) != f_RefusedDynPasses.end();
}

bool TKyvManager::Stale(const std::u16string& aPassword) const {
  return !aPassword.empty() &&
         std::find(f_StaleDynPasses.begin(), f_StaleDynPasses.end(), aPassword) != f_StaleDynPasses.end();
}

bool TKyvManager::DynamicPasswordRequestAllowed() const {
  return !f_DynPassAsked || TicksSince(f_DynPassAskedTick) >= f_ReconnectInterval.load();
}

// Offering a refused password every few seconds gets accounts and addresses
// blocked: the same static password is offered again only when the guard
// time has passed. The refused-password script may meanwhile store a new
// one in the configuration file; it is looked for there once a reconnect
// interval and tried as soon as it is known whole.
void TKyvManager::StartStaticPasswordGuard() {
  TKyvLoginInfo* li = LoginInfo();
  if (li == nullptr || li->PasswordStatic().empty()) return;
  f_RefusedStaticPassword = li->PasswordStatic();
  f_RefusedStaticPasswordTick = f_Env->Ticks();
  f_StaticPasswordLookTick = f_IterTick;
  f_StaticPasswordGuardTicks = InvalidStaticPasswordGuardTimeTicks();
  f_NewStaticPassword.clear();
  const TDateTime next = f_Env->Now() + f_StaticPasswordGuardTicks / 86400000.0;
  PostInfo(u"Refused static password: next try at " + DateTimeToLogStamp(next).substr(0, 19) + u" (guard time " +
           AsciiToText(std::to_string(f_StaticPasswordGuardTicks / 60000).c_str()) + u" min)");
}

bool TKyvManager::StaticPasswordGuardHolds() {
  if (f_RefusedStaticPassword.empty()) return false;
  TKyvLoginInfo* li = LoginInfo();
  if (li == nullptr || li->PasswordStatic() != f_RefusedStaticPassword ||
      TicksSince(f_RefusedStaticPasswordTick) >= f_StaticPasswordGuardTicks) {
    f_RefusedStaticPassword.clear();
    f_NewStaticPassword.clear();
    return false;
  }
  const TTzqTick32 every = f_NewStaticPassword.empty() ? f_ReconnectInterval.load() : cStaticPasswordSettleTicks;
  if (f_IterTick - f_StaticPasswordLookTick < every) return true;
  f_StaticPasswordLookTick = f_IterTick;
  TFileStamp stamp;
  const std::u16string configured = ReadConfiguredStaticPassword(f_ConfigFileName, stamp);
  if (configured.empty() || configured == f_RefusedStaticPassword) {
    f_NewStaticPassword.clear();
    return true;
  }
  // An editor or a script that rewrites the file in place may be caught
  // half way, with the password cut short: a new one counts only once the
  // file has stood unchanged, with the same value, for a moment.
  if (configured != f_NewStaticPassword || stamp != f_NewStaticPasswordStamp) {
    f_NewStaticPassword = configured;
    f_NewStaticPasswordStamp = stamp;
    return true;
  }
  li->SetPasswordStatic(configured);
  f_RefusedStaticPassword.clear();
  f_NewStaticPassword.clear();
  PostInfo(u"New static password in the configuration file: next try now");
  return false;
}

void TKyvManager::RunInvalidPasswordScript() {
  const std::u16string script = InvalidStaticPasswordScript();
  if (script.empty()) return;
  TKyvLoginInfo* li = LoginInfo();
  const TKyvScriptReport r = RunInvalidStaticPasswordScript(
      script, ManagerAddress(), f_ManagerPort.load(), li != nullptr ? li->li_EMailAddress() : std::u16string(),
      f_Proto->ServerAddress(), f_Proto->ServerPort(), f_ConfigFileName);
  PostScript(r);
}

void TKyvManager::SwitchServer(const std::u16string& aServer, int32_t aPort, const std::u16string& aNetworkName) {
  f_OnChangeServer_Server = aServer;
  f_OnChangeServer_Port = aPort;
  f_OnChangeServer_NetworkName = aNetworkName;
  Raise(OnChangeServer,
        [this] { OnChangeServer(f_OnChangeServer_Server, f_OnChangeServer_Port, f_OnChangeServer_NetworkName); });
  TKyvServer* server = Server();
  if (server == nullptr) throw Exception(u"server is not assigned");
  std::u16string backup;
  int32_t backupPort = 0;
  bool found = false;
  if (p_CL.System != nullptr) {
    // A backup-servers file that cannot be read only costs the fallback.
    try {
      found = FindBackupServer(*p_CL.System, aServer, aPort, backup, backupPort);
    } catch (const std::exception& e) {
      PostErrorInfo(u"backup servers file: " + AsciiToText(e.what()));
    }
  }
  if (!found) {
    backup = aServer;
    backupPort = aPort;
  }
  server->SetBackupServerAddress(backup);
  server->SetBackupServerPort(backupPort);
  server->SetMainServerAddress(aServer);
  server->SetMainServerPort(aPort);
  f_Attr->attr_NetworkName = aNetworkName;
  LeaveServer();
  StartReconnectPause();
}

// ---------------------------------------------------------------- conn: one-shot requests and messages

namespace {

void HandAccount(TKyvDynamicPassword& aDynPass, const TKyvAccount& aAccount) {
  aDynPass.SetEMail(aAccount.EMailAddress);
  aDynPass.SetCallsignOpname(AccountCallsignOpname(aAccount));
  aDynPass.SetBandChannel(AccountBandChannelText(aAccount));
  aDynPass.SetDescription(aAccount.Description);
  aDynPass.SetCountry(aAccount.Country);
  aDynPass.SetCityCityPart(AccountCityCityPart(aAccount));
  aDynPass.SetAuthCharsetName(aAccount.CharsetName);
}

}  // namespace

void TKyvManager::GetNewStaticPassword(const TKyvAccount& aAccount) {
  {
    TTzqLockGuard lock(f_Crit);
    f_StaticPass_EMail = aAccount.EMailAddress;
  }
  f_DynPass->SetManagerAddress(ManagerAddress());
  f_DynPass->SetManagerPort(f_ManagerPort.load());
  HandAccount(*f_DynPass, aAccount);
  f_DynPass->SetClientVersion(f_Proto->ClientVersion());
  f_DynPass->SetDynPassLatency(f_DynamicPasswordLatency.load());
  SysmanOnce.store(true);
  f_DynPass->SetSingleRequest(true);
  f_DynPass->StartStaticPass();
}

// The port is not needed: the system manager knows servers by address.
void TKyvManager::GetNewDynamicPassword(const TKyvAccount& aAccount,
                                        const std::u16string& aServerAddressForDynamicPass,
                                        int32_t /*aServerPortForDynamicPass*/) {
  {
    TTzqLockGuard lock(f_Crit);
    f_StaticPass_EMail = aAccount.EMailAddress;
  }
  f_DynPass->SetManagerAddress(ManagerAddress());
  f_DynPass->SetManagerPort(f_ManagerPort.load());
  HandAccount(*f_DynPass, aAccount);
  f_DynPass->SetStaticPassword(aAccount.PasswordStatic);
  f_DynPass->Setdp_ServerAddress(aServerAddressForDynamicPass);
  f_DynPass->SetClientVersion(f_Proto->ClientVersion());
  f_DynPass->SetDynPassLatency(f_DynamicPasswordLatency.load());
  SysmanOnce.store(true);
  f_DynPass->SetSingleRequest(true);
  f_DynPass->StartDynPass();
}

bool TKyvManager::SendMessage(std::unique_ptr<TKyvMessage> aMessage) {
  if (!aMessage || !IsConnected()) return false;
  f_Proto->SendMessage(std::move(aMessage));
  return true;
}

bool TKyvManager::SendMessageSimple(const std::string& aClientID, const std::u16string& aText) {
  auto m = std::make_unique<TKyvMessage>();
  m->ClientIdTo = aClientID;
  m->PrivateMessage = !aClientID.empty();
  m->AddLine(aText);
  return SendMessage(std::move(m));
}
