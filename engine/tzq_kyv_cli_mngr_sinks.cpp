// The sinks: what the manager does when a worker raises an event. They run
// on the worker's thread, so almost all of them only store the arguments and
// raise a wake event by the rule of TKyvManager::Wake; the manager thread
// acts on it in its next pass.
#include <string>

#include "connection/tzq_kyv_logininfo.h"
#include "engine/tzq_kyv_cli_mngr.h"
#include "engine/tzq_kyv_cli_mngr_gate.h"
#include "foundation/tzq_hostnames.h"

// ---------------------------------------------------------------- info lines

// A line for the front end that waits for the next pass: the manager shows
// it when it next wakes, at the latest after its wait times out.
void TKyvManager::PostErrorInfo(const std::u16string& aText) { PostInfo(u"ERROR: " + aText); }

void TKyvManager::PostInfo(const std::u16string& aText) {
  f_OnInfo_Fifo->PushData(aText);
  Mark(me_Int_ShowInfo);
}

void TKyvManager::PushInfoAndWake(const std::u16string& aText) {
  f_OnInfo_Fifo->PushData(aText);
  Wake(me_Int_ShowInfo);
}


void TKyvManager::BindAudioEvents(TKyvAudioPA& aAudio) {
  TKyvAudioPAEvents& ev = aAudio.EventsForBinding();
  std::shared_ptr<TAudioGate> gate = f_AudioGate;
  TKyvAudioPA* a = &aAudio;
  // Every audio sink goes through the gate.
  auto through = [gate](auto aCall) {
    return [gate, aCall](auto&&... aArgs) {
      TTzqLockGuard lock(gate->Lock);
      if (gate->Owner != nullptr) aCall(*gate->Owner, aArgs...);
    };
  };
  auto level = [a](TKyvManagerWakeEvent aEvent, int32_t TSinkArgs::*aField) {
    return [a, aEvent, aField](TKyvManager& m) {
      m.WakeWith(aEvent, [&](TSinkArgs& s) {
        s.f_Audio_Max = a->SoundMax();
        s.*aField = s.f_Audio_Max;
      });
    };
  };
  ev.OnCaptMax = through(level(me_Evn_Audio_CaptMax, &TSinkArgs::f_Audio_CaptMax));
  ev.OnPlayMax = through(level(me_Evn_Audio_PlayMax, &TSinkArgs::f_Audio_PlayMax));
  ev.OnBufferPoolUnderflow = through([](TKyvManager& m) { m.Wake(me_Evn_Audio_BufferPoolUnderflow); });
  ev.OnError = through([](TKyvManager& m, const std::u16string& aText) {
    if (m.f_LogAudioErrors) m.PostErrorInfo(u"AUDIO: " + aText);
  });
  ev.OnWarning = through(
      [](TKyvManager& m, const std::u16string& aText) { m.PushInfoAndWake(u"WARNING: AUDIO: " + aText); });
  ev.OnInfo = through([](TKyvManager& m, const std::u16string& aText) { m.PushInfoAndWake(u"AUDIO: " + aText); });
  ev.OnDebug = through(
      [](TKyvManager& m, const std::u16string& aText) { m.PushInfoAndWake(u"AUDIO: DEBUG: " + aText); });
  ev.OnDtmfTone = through([](TKyvManager& m) { m.Wake(me_Evn_Audio_DTMF); });
  ev.OnAudioAlive = through([](TKyvManager& m) { m.Wake(me_Evn_Audio_Alive); });
  ev.OnCaptDeviceNotFound = [](const std::u16string&) {};
  ev.OnPlayDeviceNotFound = [](const std::u16string&) {};
  ev.OnDead = through([](TKyvManager& m) { m.SinkAudioDead(); });
  aAudio.SetOnWarnOverflow(through([](TKyvManager& m) { m.SinkAudioWarnOverflow(); }));
  aAudio.SetOnWarnUnderflow(through([](TKyvManager& m) { m.SinkAudioWarnUnderflow(); }));
}

void TKyvManager::BindWorkerEvents() {
  f_Pool->SetOnUnderflowWarning([] {});
  f_Pool->SetOnOverflowWarning([] {});
  // The audio engine's events were bound before its thread started; the
  // engine refuses a second binding once it runs.

  // Dynamic-password thread.
  TKyvDynamicPassword& d = *f_DynPass;
  d.OnProxyConnecting = [this](TKyvProxyType aType, const std::u16string& aAddress, int32_t aPort) {
    WakeWith(me_Evn_Proto_ProxyConnecting, [&](TSinkArgs& a) {
      a.f_Proto_ProxyConnecting_Type = aType;
      a.f_Proto_ProxyConnecting_Address = aAddress;
      a.f_Proto_ProxyConnecting_Port = aPort;
    });
  };
  d.OnProxyConnected = [this] { Wake(me_Evn_Proto_ProxyConnected); };
  d.OnProxyError = [this](TKyvProxyType aType, const std::u16string& aText) {
    WakeWith(me_Evn_DynPass_ProxyConnectError, [&](TSinkArgs& a) {
      a.f_OnProxyConnectError_ProxyType = aType;
      a.f_OnProxyConnectError_ErrorText = aText;
    });
  };
  d.OnConnecting = [this](const std::u16string& aAddress, int32_t aPort) {
    WakeWith(me_Evn_DynPass_ManagerConnecting, [&](TSinkArgs& a) {
      a.f_OnManagerConnecting_Address = aAddress;
      a.f_OnManagerConnecting_Port = aPort;
    });
  };
  d.OnConnected = [this] { Wake(me_Evn_DynPass_ManagerConnected); };
  d.OnConnectError = [this](const std::u16string& aText) {
    // The manager's address and port: the thread's own copies, set from the
    // manager's before every request.
    const std::u16string where =
        JoinHostPort(f_DynPass->ManagerAddress(), AsciiToText(std::to_string(f_DynPass->ManagerPort()).c_str()));
    WakeWith(me_Evn_DynPass_ManagerError, [&](TSinkArgs& a) {
      a.f_OnManagerError_Error = u"CONNECT: " + aText;
      a.f_OnManagerError_Debug = where;
    });
  };
  d.OnProtocolError = [this](int32_t aCode, const std::u16string& aText, const std::u16string& aDebug) {
    WakeWith(me_Evn_DynPass_ManagerError, [&](TSinkArgs& a) {
      a.f_OnManagerError_HaltCode = aCode;
      a.f_OnManagerError_Error = u"PROTOCOL: " + aText;
      a.f_OnManagerError_Debug = aDebug;
    });
  };
  // The refused password is never kept: what reaches the log is its mask.
  d.OnInvalidStaticPassword = [this](const std::u16string&) {
    WakeWith(me_Evn_DynPass_InvalidStaticPassword, [&](TSinkArgs& a) {
      a.f_OnManagerWrongStaticPassword_Password = KyvLoginPasswordMask;
    });
  };
  d.OnStaticPasswordRequested = [this](const std::u16string& aText) {
    WakeWith(me_Evn_DynPass_StaticPasswordRequested, [&](TSinkArgs& a) {
      a.f_OnManagerStaticPassRequested_Text = aText;
    });
  };
  d.OnStaticPasswordOK = [this] { Wake(me_Evn_DynPass_StaticPasswordOK); };
  d.OnRequestDynamicPass = [this](const std::u16string& aText) {
    WakeWith(me_Evn_DynPass_DynamicPasswordRequested, [&](TSinkArgs& a) {
      a.f_OnManagerDynamicPassRequested_Text = aText;
    });
  };
  d.OnGotDynamicPassword = [this](const std::u16string& aPassword) {
    WakeWith(me_Evn_DynPass_GotDynamicPassword, [&](TSinkArgs& a) {
      a.f_OnGotDynamicPassword_NewPassword = aPassword;
    });
  };

  BindProtocolEvents();
  BindPeriphEvents();

  // Main-server checker.
  TKyvCheckMain& c = *f_Checker;
  c.OnServerIsActive = [this](TKyvCheckedServerType aType) {
    if (aType == kcst_MAIN) Wake(me_Evn_Checker_MainServerOnline);
  };
  c.OnServerVerify = [this](TKyvCheckedServerType aType, const std::u16string& aAddress, int32_t aPort,
                            bool aResult, const std::u16string& aInfo) {
    WakeWith(me_Evn_Checker_ServerVerify, [&](TSinkArgs& a) {
      a.f_OnServerVerify_Type = aType;
      a.f_OnServerVerify_Address = aAddress;
      a.f_OnServerVerify_Port = aPort;
      a.f_OnServerVerify_Result = aResult;
      a.f_OnServerVerify_Info = aInfo;
    });
  };
  c.OnError = [this](const std::u16string& aText) { PostErrorInfo(u"CHECKER: " + aText); };
  c.OnInfo = [this](const std::u16string& aText) { PushInfoAndWake(u"CHECKER: " + aText); };

  // Sound reader.
  TKyvSoundReader& r = *f_SoundReader;
  r.SetOnError([this](const std::u16string& aText) { SinkReaderError(aText); });
  r.SetOnFile([this] { Wake(me_Evn_Reader_File); });
  r.SetOnService([this](TKyvControlSound aSound) {
    WakeWith(me_Evn_Reader_Service, [&](TSinkArgs& a) {
      a.f_OnServiceSoundStart_ControlSound = aSound;
    });
  });
  // New data withdraws a drained-playback event that is still pending.
  r.SetOnData([this] {
    {
      TTzqLockGuard lock(f_Crit);
      f_Args.f_ReaderEOF = false;
      f_Flags1[me_Evn_Audio_PlayBufferIsEmpty] = false;
      MarkLocked(me_Evn_Reader_Data);
    }
    f_Env->Interrupt();
  });
  r.SetOnEOF([this] {
    {
      TTzqLockGuard lock(f_Crit);
      f_Flags1[me_Evn_Audio_PlayBufferIsEmpty] = false;
      MarkLocked(me_Evn_Reader_EOF);
    }
    f_Env->Interrupt();
  });
  r.SetOnDebug([this](const std::u16string& aText) { PushInfoAndWake(u"READER: DEBUG: " + aText); });

  f_ConnSounds->OnError = [this](const std::u16string& aText) { PostErrorInfo(u"CONNECT SOUND: " + aText); };
}

void TKyvManager::BindProtocolEvents() {
  TKyvProtocol& p = *f_Proto;
  auto flag = [this](TKyvManagerWakeEvent aEvent) { return [this, aEvent] { Wake(aEvent); }; };
  auto tick = [this](TTzqTick32 TSinkArgs::*aField, TKyvManagerWakeEvent aEvent) {
    return [this, aField, aEvent](TTzqTick32 aTick) {
      WakeWith(aEvent, [&](TSinkArgs& a) {
        a.*aField = aTick;
      });
    };
  };
  p.OnInfo = [this](const std::u16string& aText) {
    WakeWith(me_Evn_Proto_Info, [&](TSinkArgs& a) {
      a.f_Proto_Info_Text = aText;
    });
  };
  p.OnWarning = flag(me_Evn_Proto_Warning);
  // The usual "ERROR: " + area prefix, like every other error line.
  p.OnError = [this](const std::u16string& aText) {
    f_OnInfo_Fifo->PushData(u"ERROR: PROTO: " + aText);
    Wake(me_Evn_Proto_Error);
  };
  // A message that could not go out is told; the link it did not harm stays.
  p.OnMessageError = [this](const std::u16string& aText) { PostErrorInfo(u"PROTO: " + aText); };
  p.OnProxyConnecting = f_DynPass->OnProxyConnecting;
  p.OnProxyConnected = flag(me_Evn_Proto_ProxyConnected);
  p.OnProxyConnectError = [this](TKyvProxyType aType, const std::u16string& aText) {
    WakeWith(me_Evn_Proto_ProxyConnectError, [&](TSinkArgs& a) {
      a.f_OnProxyConnectError_ProxyType = aType;
      a.f_OnProxyConnectError_ErrorText = aText;
    });
  };
  p.OnConnecting = [this](const std::u16string& aAddress, int32_t aPort) {
    WakeWith(me_Evn_Proto_Connecting, [&](TSinkArgs& a) {
      a.f_Proto_Connecting_Address = aAddress;
      a.f_Proto_Connecting_Port = aPort;
    });
  };
  // Play commands of an old link must not reach the new one.
  p.OnConnected = [this] {
    f_Flat->Clear();
    Wake(me_Evn_Proto_Connected);
  };
  p.OnConnectError = [this](const std::u16string& aText) {
    WakeWith(me_Evn_Proto_ConnectError, [&](TSinkArgs& a) {
      a.f_OnConnectError_Error = aText;
    });
  };
  p.OnDisconnecting = flag(me_Evn_Proto_Disconnecting);
  p.OnPeerDisconnected = flag(me_Evn_Proto_PeerDisconnected);
  p.OnDisconnected = flag(me_Evn_Proto_Disconnected);
  p.OnProtocolError = [this](int32_t aCode, const std::u16string& aText, const std::u16string& aDebug) {
    WakeWith(me_Evn_Proto_ProtocolError, [&](TSinkArgs& a) {
      a.f_OnServerProtocolError_HaltCode = aCode;
      a.f_OnServerProtocolError_Error = aText;
      a.f_OnServerProtocolError_Debug = aDebug;
    });
  };
  // The rejected password is only ever shown: it is kept masked.
  p.OnProtocolAnswerWrong = [this](const std::u16string& aPassword, const std::u16string& aMessage) {
    WakeWith(me_Evn_Proto_AnswerWrong, [&](TSinkArgs& a) {
      a.f_OnServerAnswerWrong_WrongPassword = aPassword.empty() ? std::u16string() : KyvLoginPasswordMask;
      a.f_OnServerAnswer_KyvMessage = aMessage;
    });
  };
  auto answer = [this](TKyvManagerWakeEvent aEvent) {
    return [this, aEvent](const std::u16string& aMessage) {
      WakeWith(aEvent, [&](TSinkArgs& a) {
        a.f_OnServerAnswer_KyvMessage = aMessage;
      });
    };
  };
  p.OnProtocolAnswerError = answer(me_Evn_Proto_AnswerError);
  p.OnProtocolAnswerBlock = answer(me_Evn_Proto_AnswerBlock);
  p.OnProtocolAnswerDupl = answer(me_Evn_Proto_AnswerDupl);
  p.OnHandshaking = [this](int32_t aVersion, const std::u16string& aDebug) {
    WakeWith(me_Evn_Proto_Handshaking, [&](TSinkArgs& a) {
      a.f_OnHandshaking_ClientVersion = aVersion;
      a.f_OnHandshaking_Debug = aDebug;
    });
  };
  p.OnHandshaked = [this](int32_t aLast, int32_t aServer, const std::u16string& aText) {
    WakeWith(me_Evn_Proto_Handshaked, [&](TSinkArgs& a) {
      a.f_OnHandshaked_LastClientVersion = aLast;
      a.f_OnHandshaked_ServerVersion = aServer;
      a.f_OnHandshaked_Debug = aText;
    });
  };
  p.OnLogin1 = flag(me_Evn_Proto_Login1);
  p.OnLogged1 = flag(me_Evn_Proto_Logged1);
  p.OnLogin2 = flag(me_Evn_Proto_Login2);
  p.OnLogged2 = flag(me_Evn_Proto_Logged2);
  p.OnLogin3 = flag(me_Evn_Proto_Login3);
  p.OnLogged3 = flag(me_Evn_Proto_Logged3);
  p.OnProtocolInitiated = flag(me_Evn_Proto_KyvInitiated);
  p.OnMarker = flag(me_Evn_Proto_Marker);
  p.OnKeepalive = flag(me_Evn_Proto_Keepalive);
  p.OnMessage = flag(me_Evn_Proto_Message);
  p.OnBufferPoolUnderflow = flag(me_Evn_Proto_BufferPoolUnderflow);
  p.OnNetworksArray = tick(&TSinkArgs::f_NetworksArrayTick, me_Evn_Proto_NetworksArray);
  p.OnBlocksArray = tick(&TSinkArgs::f_BlocksArrayTick, me_Evn_Proto_BlocksArray);
  p.OnMutesArray = tick(&TSinkArgs::f_MutesArrayTick, me_Evn_Proto_MutesArray);
  p.OnAdminsArray = tick(&TSinkArgs::f_AdminsArrayTick, me_Evn_Proto_AdminsArray);
  p.OnRightsArray = tick(&TSinkArgs::f_RightsArrayTick, me_Evn_Proto_RightsArray);
  p.OnModesArray = tick(&TSinkArgs::f_ModesArrayTick, me_Evn_Proto_ModesArray);
  p.OnNoticesArray = tick(&TSinkArgs::f_NoticesArrayTick, me_Evn_Proto_NoticesArray);
  p.OnClientsArray = [this] { SinkProtoClientsArray(); };
  p.OnRxStart = flag(me_Evn_Proto_Queue);
  p.OnRxData = flag(me_Evn_Proto_Queue);
  p.OnRxStop = flag(me_Evn_Proto_Queue);
  p.OnRxAborted = flag(me_Evn_Proto_RxAbort);
  p.OnTxApproved = flag(me_Evn_Proto_TxApproved);
  p.OnTxRejected = flag(me_Evn_Proto_TxRejected);
  p.OnTxAbortedByServer = flag(me_Evn_Proto_TxAbortedByServer);
  // Written data only refreshes the activity tick: no need to wake for it.
  p.OnTxDataWritten = [this] { Mark(me_Evn_Proto_TxDataWritten); };
  p.OnTxDataEnded = flag(me_Evn_Proto_TxDataEnded);
  // Preparing the capture touches the filters and the transmit ring of the
  // manager thread: it is handed over instead of done here.
  p.OnTxNotApproved = flag(me_Int_TxNotApproved);
  p.OnServerTimeout = flag(me_Evn_Proto_ServerTimeout);
  p.OnRxSkipTime = tick(&TSinkArgs::f_OnProtoRxSkipTime_Time, me_Evn_Proto_RxSkipTime);
}

// The newest list goes into the play-command ring behind the voice that came
// before it; a full ring drops it (a newer list follows with the next change).
// The ring's own lock is taken and released before f_Crit.
void TKyvManager::SinkProtoClientsArray() {
  TKyvClientsArrayRef list;
  if (f_Proto->GetClients(list) && list) f_Flat->AddClients(list);
  Wake(me_Evn_Proto_Queue);
}

// The loop puts "ERROR: READER: " in front when it shows the text.
void TKyvManager::SinkReaderError(const std::u16string& aText) {
  f_OnReaderError_Fifo->PushData(aText);
  Wake(me_Evn_Reader_Error);
}

// ---------------------------------------------------------------- audio engine

// The engine's ring rose to its high mark or fell to its low mark: the sound
// reader keeps pace with the playback of the sound.
void TKyvManager::SinkAudioWarnOverflow() {
  if (f_Sound_Mode.load() != msm_Normal && !Terminated()) f_SoundReader->ReadPause();
}

void TKyvManager::SinkAudioWarnUnderflow() {
  if (f_Sound_Mode.load() != msm_Normal && !Terminated()) f_SoundReader->ReadContinue();
}

// Raised by the engine's Destroy, on the thread that frees it; Destroy
// tells whether the engine was abandoned.
void TKyvManager::SinkAudioDead() {
  if (OnAudioDead) OnAudioDead();
}
