// The front end's handlers of the manager's events: one log line each.
#include <cstdio>

#include "common/tzq_kyv_const.h"
#include "common/tzq_kyv_types.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_message.h"
#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_data_files.h"
#include "console/tzq_kyv_cli_run.h"
#include "engine/tzq_kyv_cli_types.h"
#include "foundation/tzq_date.h"
#include "foundation/tzq_hostnames.h"
#include "common/tzq_kyv_texts.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_script_exec.h"
#include "foundation/tzq_ticks.h"

namespace {
// Converts an integer to decimal text through std::to_string; for example, -12 becomes "-12".
std::u16string Num(int64_t aValue) { return AsciiToText(std::to_string(aValue).c_str()); }
std::u16string PortText(int32_t aPort) { return Num(aPort); }

// The array is indexed directly by the control sound value, so its ten entries must follow the
// order of that enumeration.
const char16_t* const cControlSoundNames[] = {u"COURTESY", u"COURTESY EMPTY NETWORK", u"ROGER (RADIO EOT)",
                                              u"NO CONNECTION", u"REJECT", u"CONNECT", u"ERROR",
                                              u"RADIO BOT", u"SERVER BOT", u"SERVER EOT"};
// Debug lines show that a password was there, never the password itself:
// log files are read by more people than the account's owner.
std::u16string Masked(const std::u16string& aPassword) {
  // An empty password yields empty text, so a debug line still shows whether a password was
  // present.
  return aPassword.empty() ? std::u16string() : std::u16string(KyvLoginPasswordMask);
}
// One automatic reply per sender in this time.
constexpr TTzqTick32 cAutoReplyInterval = 10 * 60 * 1000;
}  // namespace

// Each skipped block counts as 40 ms. For example, 3 blocks skipped with limit and 2 with overflow
// give "120 ms with limit; 80ms with overflow". When both counts are zero the text is empty, and
// the caller logs nothing.
std::u16string SkippedPlayAudioText(const TKyvAudioPASkippedBlocksInfo& aInfo) {
  std::u16string text;
  if (aInfo.SkippedWithLimit > 0) text = Num(int64_t(aInfo.SkippedWithLimit) * 40) + u" ms with limit";
  if (aInfo.SkippedWithOverflow > 0) {
    if (!text.empty()) text += u"; ";
    text += Num(int64_t(aInfo.SkippedWithOverflow) * 40) + u"ms with overflow";
  }
  return text;
}

void TKyvRun::HandleRxStart(const TKyvClientRec& aRec) {
  if (!p_Cfg->System.LogRx) return;
  // A talker the server does not name (no client list, no speaker
  // information) is reported by the bare line, as a stop without its
  // figures is.
  if (aRec.CallsignOpname.empty() && aRec.CityCityPart.empty() && aRec.cr_ClientIDU.empty()) {
    WLog(u"RX is started");
    return;
  }
  std::u16string l = u"RX is started: " + aRec.CallsignOpname;
  if (!aRec.CityCityPart.empty()) l += u"; " + aRec.CityCityPart;
  if (f_DebugMode) l += u": " + aRec.cr_ClientIDU;
  WLog(l);
}

void TKyvRun::HandleClients() {
  TKyvClientsArrayRef list;
  // Nothing is logged without a manager, when the list cannot be fetched, or when the list is
  // null.
  if (!f_Kyv || !f_Kyv->GetClients(list) || !list) return;
  const TKyvClientListShowMode mode = p_Cfg->System.LogClientListMode;
  if (mode == clsm_NONE) return;
  // An unknown mode throws instead of silently printing nothing.
  if (mode != clsm_NUMBER && mode != clsm_FULL && mode != clsm_ID) throw Exception(u"Unknown client list mode");
  // One stamp is taken for the count line and every client line, so the whole list carries the
  // same time.
  const std::u16string stamp = Stamp();
  WriteStampedText(stamp, u"Clients: " + Num(static_cast<int64_t>(list->size())));
  if (mode != clsm_NUMBER) {
    const char16_t d = p_Cfg->System.LogClientListDelimiter;
    TStringBldU b;
    for (const TKyvClientRec& c : *list) {
      ClientLineText(b, c, d);
      std::u16string line = StringBldUToStr(b);
      // In ID mode, the delimiter and the client ID are appended after the text that
      // ClientLineText builds.
      if (mode == clsm_ID) line += std::u16string(1, d) + c.cr_ClientIDU;
      WriteStampedText(stamp, line);
    }
  }
  WLogFlush();
}

void TKyvRun::HandleMessages() {
  TKyvProtocol* proto = Proto();
  if (proto == nullptr) return;
  // The loop drains every queued message. Each message is logged with its lines and flushed before
  // any automatic reply is tried.
  while (std::unique_ptr<TKyvMessage> m = proto->GetMessage()) {
    std::u16string l = std::u16string(m->PrivateMessage ? u"Private" : u"Public") + u" message from: " +
                       m->ClientFromCallsignOpName + u"; " + m->ClientFromCityCityPart;
    if (f_DebugMode) l += u"; " + AnsiToWideExtend(m->ClientIdFrom);
    WLogText(l);
    for (int32_t i = 0; i < m->Count(); ++i) WLogText(u"> " + m->Lines(i));
    WLogFlush();
    if (!m->PrivateMessage || p_Cfg->Msg.AutoReply.empty()) continue;
    // A sender without an ID (empty, or blanks and control bytes only) has
    // no address to answer: a reply to it would go to the whole network.
    const std::string to = TrimAnsi(m->ClientIdFrom);
    if (to.empty()) continue;
    // The reply is sent to the trimmed ID, but the reply time is keyed by the untrimmed widened
    // ID.
    const std::u16string sender = AnsiToWideExtend(m->ClientIdFrom);
    const TTzqTick32 now = GetTicks();
    auto it = f_AutoReplied.find(sender);
    // A sender answered earlier is skipped while TicksDiff from the stored tick to now is still
    // below the interval of 600000 ticks.
    if (it != f_AutoReplied.end() && TicksDiff(it->second, now) < cAutoReplyInterval) continue;
    // A message that is itself our automatic text came from an automatic
    // reply: answering it could only start a loop.
    if (m->Count() == 1 && TrimUnicode(m->Lines(0)) == TrimUnicode(p_Cfg->Msg.AutoReply)) continue;
    // Said only of a reply that went out: off line it is dropped.
    if (!f_Kyv->SendMessageSimple(to, p_Cfg->Msg.AutoReply)) continue;
    // The time is recorded only after a send succeeds, so after a failed send the next message
    // from the same sender can still get a reply.
    f_AutoReplied[sender] = now;
    WLog(u"Automatic private reply is sent");
  }
}

void TKyvRun::RunAudioDeadScript() {
  const std::u16string script = p_Cfg->Audio.aud_AudioDeadScript;
  if (script.empty()) return;
  // A relative script name is resolved against the program's directory.
  const std::u16string path = MakeFullPath(script, p_Cfg->System.ExeDir);
  const std::u16string pid = Num(vPid);
  // The logged line quotes every argument except the run command. ExecScript receives the same
  // four values as separate arguments.
  const std::u16string line = QuoteExecArg(path) + u" " + pid + u" " + QuoteExecArg(vExeFileName) + u" " +
                              vRunCommand + u" " + QuoteExecArg(vCfgFileName);
  // The existence check comes first, so a missing script produces its own error line instead of a
  // failed exec.
  if (!FileExists(path)) {
    WLog(u"ERROR: EXEC: " + QuoteExecArg(path) + u" not found");
    return;
  }
  if (ExecScript(path, {pid, vExeFileName, vRunCommand, vCfgFileName}) == 0)
    WLog(u"EXEC audio timeout script: " + line);
  else
    WLog(u"ERROR: EXEC: " + line);
}

// Most handlers read the logging switches from the config each time an event fires. The TX
// handlers, the data-end handlers, the empty-buffer handler and the capture step are installed
// only if their switch is on at binding time, so turning those switches on later has no effect.
void TKyvRun::BindManagerEvents(TKyvManager& k) {
  const TKyvSystemParameters& sys = p_Cfg->System;
  TKyvManager* m = &k;

  k.OnReopenLog = [this] { ReopenLog(); };
  // All queued info texts are written before one flush.
  k.OnInfo = [this, m] {
    std::u16string t;
    while (m->GetInfo(t)) WLogText(t);
    WLogFlush();
  };
  // The recorded-file queue is drained even when recorder logging is off, so names do not pile up.
  k.OnRecorded = [this, m] {
    std::u16string t;
    while (m->GetRecorded(t))
      if (p_Cfg->System.LogRecorder) WLog(u"RECORDER: file is written: " + t);
  };
  // ---- connection to the server
  k.OnProxyConnecting = [this](TKyvProxyType aType, const std::u16string& aAddress, int32_t aPort) {
    WLog(u"Connecting to proxy-server: " + ProxyTypeName(aType) + u":" + JoinHostPort(aAddress, PortText(aPort)) +
         u" ...");
  };
  k.OnProxyConnected = [this] { WLog(u"Connected to proxy-server: OK"); };
  // When a one-shot manager command is running, a failed proxy connection ends the wait with the
  // no-answer code.
  k.OnProxyConnectError = [this](TKyvProxyType aType, const std::u16string& aText) {
    // The text may carry the proxy's own answer.
    WLog(u"Error of connecting to proxy-server: " + ProxyTypeName(aType) + u": " + aText);
    if (f_ManagerErrorDoesStop) {
      // The request never reached the system manager: a failure, not a 0.
      f_HaltCode = KyvManagerNoAnswerCode;
      StopManagerByHandler();
    }
  };
  k.OnConnecting = [this](const std::u16string& aAddress, int32_t aPort) {
    WLog(u"Connecting to KYV Server: " + JoinHostPort(aAddress, PortText(aPort)) + u" ...");
  };
  k.OnConnected = [this] { WLog(u"Connected to KYV Server: OK"); };
  // A failed connection to the server is only logged; it never stops a one-shot manager command.
  k.OnConnectError = [this](const std::u16string& aText) {
    WLog(u"Error of connecting to KYV Server: " + aText);
  };
  k.OnPeerDisconnected = [this] { WLog(u"Peer disconnected"); };
  k.OnDisconnecting = [this] { WLog(u"Disconnecting..."); };
  k.OnDisconnected = [this] { WLog(u"Disconnected OK"); };
  k.OnHandshaking = [this](int32_t aClientProtocol, const std::u16string& aDebug) {
    std::u16string l = u"Handshake request as " + Num(aClientProtocol) + u" client version";
    if (f_DebugMode && !aDebug.empty()) l += u": " + EscapeControlChars(aDebug);
    WLog(l);
  };
  k.OnHandshaked = [this](int32_t aLast, int32_t aServer, const std::u16string& aText) {
    std::u16string l = u"Handshaked: client last version " + Num(aLast) + u"; server version " + Num(aServer);
    if (f_DebugMode) l += u"; " + aText;
    WLog(l);
  };
  k.OnLogin1 = [this] { WLog(u"Login phase 1 ..."); };
  k.OnLogin2 = [this] { WLog(u"Login phase 2 ..."); };
  k.OnLogin3 = [this] { WLog(u"Login phase 3 ..."); };
  k.OnLogged1 = [this] {
    TKyvProtocol* p = Proto();
    // The privilege value indexes the name table, and clpr_NONE is used when there is no protocol.
    const TKyvClientPrivilege pr = p != nullptr ? p->Privilege() : clpr_NONE;
    WLog(u"Logged in at phase 1 as " + std::u16string(KyvClientPrivilegeNames[pr]));
  };
  k.OnLogged2 = [this] { WLog(u"Logged in at phase 2"); };
  k.OnLogged3 = [this] { WLog(u"Logged in at phase 3"); };
  k.OnProtocolInitiated = [this, m] {
    TKyvProtocol* p = Proto();
    if (p == nullptr) return;
    // A forced backup in the config wins over the server's backup flag. With neither, the server
    // is reported as main.
    TKyvBackupMode kind = bm_MAIN;
    if (p_Cfg->Server.Conn.BackupServerMode == bsm_FORCED)
      kind = bm_FORCED;
    else if (m->Server() != nullptr && m->Server()->BackupMode())
      kind = bm_BACKUP;
    WLog(ProtocolInitiatedText(kind, p->ServerAddress(), p->ServerIP(), p->NetworkName(),
                               p->ServerPort()));
    const std::u16string ext = ProtocolExtensionsText(static_cast<uint32_t>(p->ProtoExtFlagsWork()), p->FactClientID());
    if (!ext.empty()) WLog(ext);
  };
  k.OnProtocolAccessInfo = [this] {
    TKyvProtocol* p = Proto();
    if (p == nullptr) return;
    const std::u16string info = p->AccessInfo();
    if (!info.empty()) WLog(AccessInformationText(info));
  };
  k.OnServerProtocolError = [this](int32_t, const std::u16string& aText, const std::u16string& aDebug) {
    std::u16string l = u"KYV server protocol error";
    if (!aText.empty()) l += u": " + aText;
    if (f_DebugMode && !aDebug.empty()) l += u": " + aDebug;
    WLog(l);
  };
  // The password is masked, and the third argument is ignored.
  k.OnServerAnswerWrong = [this](TKyvPasswordCycle aCycle, const std::u16string& aPassword, const std::u16string&) {
    std::u16string l = u"KYV server answer: INVALID PASSWORD: " + std::u16string(KyvPasswordCycleNames[aCycle]);
    if (f_DebugMode) l += u": " + Masked(aPassword);
    WLog(l);
  };
  k.OnServerAnswerBlock = [this](const std::u16string& aText) { WLog(u"KYV server answer: " + aText); };
  k.OnServerAnswerError = [this](const std::u16string& aText) { WLog(u"KYV server answer: " + aText); };
  k.OnServerAnswerDupl = [this](const std::u16string& aText) { WLog(u"KYV server answer: " + aText); };
  k.OnServerTimeout = [this] { WLog(u"Server timed out"); };
  k.OnServerTimeoutHard = [this] { WLog(u"Server timeout HARD"); };
  k.OnBackupModeChanged = [this](bool aOn) {
    if (p_Cfg->System.LogBackupServerMode) WLog(u"Backup server mode: " + std::u16string(aOn ? u"ON" : u"OFF"));
  };
  k.OnServerVerify = [this](TKyvCheckedServerType aType, const std::u16string& aAddress, int32_t aPort, bool aOnline,
                            const std::u16string& aText) {
    if (p_Cfg->System.LogCheckMainServer) WLog(CheckServerText(aType, aAddress, aPort, aOnline, aText));
  };
  k.OnMarker = [this] {
    TKyvProtocol* p = Proto();
    uint8_t marker = 0;
    while (p != nullptr && p->GetMarker(marker)) WLog(u"Marker " + Num(marker));
  };
  // ---- system manager and passwords
  k.OnManagerStart = [this] { WLog(u"Start request to KYV System manager"); };
  k.OnManagerConnecting = [this](const std::u16string& aAddress, int32_t aPort) {
    WLog(u"Connecting to KYV System Manager: " + aAddress + u":" + PortText(aPort) + u" ...");
  };
  k.OnManagerConnected = [this] { WLog(u"Connected to KYV System Manager: OK"); };
  k.OnManagerError = [this](int32_t aCode, const std::u16string& aText, const std::u16string& aDebug) {
    std::u16string l = u"KYV System Manager error: " + aText;
    if (f_DebugMode) l += u": " + aDebug;
    WLog(l);
    if (f_ManagerErrorDoesStop) {
      // A manager that could not be reached carries no code of its own.
      f_HaltCode = aCode > 0 ? aCode : KyvManagerNoAnswerCode;
      StopManagerByHandler();
    }
  };
  k.OnManagerWrongStaticPassword = [this](const std::u16string& aText) {
    std::u16string l = u"KYV System Manager error: invalid static password";
    if (f_DebugMode) l += u": " + Masked(aText);
    WLog(l);
    if (f_ManagerErrorDoesStop) {
      // A wrong static password ends a one-shot command with code 15.
      f_HaltCode = 15;
      StopManagerByHandler();
    }
  };
  k.OnManagerDynamicPassRequested = [this](const std::u16string& aText) {
    WLog(DynamicPasswordRequestedText(f_DebugMode, aText));
  };
  k.OnManagerStaticPassRequested = [this](const std::u16string& aText) {
    WLog(StaticPasswordRequestedText(f_DebugMode, aText));
  };
  k.OnManagerStaticPass_OK = [this, m] {
    WLog(TextNewStaticPasswordSent(m->StaticPassEMail()));
    if (f_ManagerErrorDoesStop) {
      f_HaltCode = 0;
      StopManagerByHandler();
    }
  };
  // The wait ends only when the manager marks the password as the end of the request.
  k.OnGotDynamicPassword = [this](const std::u16string& aPassword, bool aAbort) {
    WLog(f_DebugMode ? u"Got dynamic password: " + Masked(aPassword) : std::u16string(u"Got dynamic password"));
    if (aAbort && f_ManagerErrorDoesStop) {
      f_HaltCode = 0;
      StopManagerByHandler();
    }
  };
  k.OnGotNewDynamicPassword = [this](const std::u16string& aEMail, const std::u16string& aServer,
                                     const std::u16string& aPassword, bool aAbort) {
    bool saved = false;
    // A failed save is caught here, so the handler still reaches the halt-code step below.
    try {
      WriteDynamicPasswordInfo(aEMail, aServer, aPassword);
      WLog(f_DebugMode ? u"New dynamic password is saved: " + Masked(aPassword)
                       : std::u16string(u"New dynamic password is saved"));
      saved = true;
    } catch (const std::exception& e) {
      WLog(u"saving dynamic password: " + ExceptionText(e));
    }
    if (aAbort && f_ManagerErrorDoesStop) {
      // The command's work is the saved password: a save that failed is
      // the command's failure.
      f_HaltCode = saved ? 0 : 3;
      StopManagerByHandler();
    }
  };
  // When a login object is given, the stored passwords are copied into it. The "found" wording
  // depends only on the newest password; the server-specific one is shown, masked, only in debug
  // mode.
  k.OnReadDynPass = [this](const std::u16string& aEMail, const std::u16string& aServer, TKyvLoginInfo* aLogin) {
    std::u16string forServer, newest;
    FindStoredDynamicPasswords(aEMail, aServer, forServer, newest);
    if (aLogin != nullptr) {
      aLogin->SetPassDynServ(forServer);
      aLogin->SetPassDynEMail(newest);
    }
    std::u16string l = u"Search for dynamic password";
    if (f_DebugMode) l += u": " + FormatDynPassKey(aEMail, aServer);
    if (!newest.empty()) {
      l += u": found";
      if (f_DebugMode) {
        l += u": " + Masked(newest);
        if (!forServer.empty()) l += u", " + Masked(forServer);
      }
    } else {
      l += u": not found";
    }
    WLog(l);
  };
  // ---- transmission and reception
  if (sys.LogTx) {
    k.OnTxRequested = [this] { WLog(u"TX is requested"); };
    k.OnTxRejected = [this] { WLog(u"TX is rejected"); };
    k.OnTxApproved = [this] { WLog(u"TX is approved and started"); };
    // LogTiming is read when the event fires. The four figures are turned into the statistic text
    // by ProtocolStatisticText.
    k.OnTxStopped = [this](TTzqTick32 aT, TTzqTick32 aS, int32_t aL, int32_t aW) {
      WLog(p_Cfg->System.LogTiming ? u"TX is stopped: " + ProtocolStatisticText(aT, aS, aL, aW)
                                   : std::u16string(u"TX is stopped"));
    };
    k.OnTxAbortedByServer = [this](TTzqTick32 aT, TTzqTick32 aS, int32_t aL, int32_t aW) {
      WLog(p_Cfg->System.LogTiming ? u"TX have been aborted by server: " + ProtocolStatisticText(aT, aS, aL, aW)
                                   : std::u16string(u"TX have been aborted by server"));
    };
    if (sys.LogTxWaitsDataEnded) k.OnTxWaitsDataEnded = [this] { WLog(u"TX waits end of data"); };
    if (sys.LogTxDataEnded) k.OnTxDataEnded = [this] { WLog(u"TX data ended"); };
  }
  k.OnRxStart = [this](const TKyvClientRec& aRec) { HandleRxStart(aRec); };
  k.OnRxStop = [this](TTzqTick32 aT, TTzqTick32 aS, int32_t aL, int32_t aW) {
    // When RX logging is off, the stop is dropped, just as the start is in HandleRxStart.
    if (!p_Cfg->System.LogRx) return;
    WLog(p_Cfg->System.LogTiming ? u"RX is stopped: " + ProtocolStatisticText(aT, aS, aL, aW)
                                 : std::u16string(u"RX is stopped"));
  };
  k.OnRxAborted = [this] {
    if (p_Cfg->System.LogRx) WLog(u"RX is aborted");
  };
  k.OnRxWaitsPlayStop = [this] {
    if (p_Cfg->System.LogRxWaitsPlayStop) WLog(u"RX is waiting play stop");
  };
  k.OnProtoRxSkipTime = [this](TTzqTick32 aTicks) { WLog(u"PROTO: RX time align: skipped audio: " + Num(aTicks)); };
  k.OnCarrierOn = [this] {
    if (p_Cfg->System.LogCarrier) WLog(u"Carrier ON");
  };
  k.OnCarrierOff = [this] {
    if (p_Cfg->System.LogCarrier) WLog(u"Carrier OFF");
  };
  // The PTT state is read from the manager when the event fires, not taken from the event itself.
  k.OnPttStatusChanged = [this, m] {
    if (p_Cfg->System.sys_LogPtt) WLog(m->PttStatus() ? u"PTT: ON" : u"PTT: OFF");
  };
  k.OnWorkModeChanged = [this](bool aWork) { WLog(aWork ? u"Started" : u"Stopped"); };
  // ---- audio and sounds
  if (sys.LogGotEmptyBuffer) k.OnPlayBufferIsEmpty = [this] { WLog(u"Play buffer is empty"); };
  k.OnSilentBlockInserted = [this] {
    if (p_Cfg->System.LogSilentBlocks) WLog(u"Silent block is inserted");
  };
  k.OnServiceSoundStart = [this, m](TKyvControlSound aSound) {
    if (!p_Cfg->System.LogControlSound) return;
    // The file the reader actually played; none means the built-in sound.
    std::u16string file;
    // An empty file name means the built-in sound was played.
    m->GetControlSoundFileName(aSound, file);
    WLog(u"Service sound is started: " + std::u16string(cControlSoundNames[aSound]) + u" [" +
         (file.empty() ? std::u16string(u"INTERNAL") : file) + u"]");
  };
  k.OnServiceSoundStop = [this] {
    if (p_Cfg->System.LogControlSound) WLog(u"Service sound is stopped");
  };
  // The queue of opened files is emptied also while the line is off, so
  // that a later switch-on does not report old files.
  k.OnExternalSoundStart = [this, m] {
    std::u16string name;
    // The opened-file queue is drained even while logging is off, as explained above.
    while (m->GetOpenedFileName(name))
      if (p_Cfg->System.LogExternalSound) WLog(u"External sound is started: " + name);
  };
  k.OnSkippedBlocksPlay = [this, m] {
    if (!p_Cfg->System.LogSkippedAudio) return;
    // The info starts zero-filled, so if GetSkippedBlocksInfo fills nothing, the text is empty and
    // no line is written.
    TKyvAudioPASkippedBlocksInfo info{};
    m->GetSkippedBlocksInfo(info);
    const std::u16string text = SkippedPlayAudioText(info);
    if (!text.empty()) WLog(u"Skipped play audio: " + text);
  };
  k.OnExternalSoundStop = [this] {
    if (p_Cfg->System.LogExternalSound) WLog(u"External sound is stopped");
  };
  k.OnExternalSoundAborted = [this] {
    if (p_Cfg->System.LogExternalSound) WLog(u"External sound is aborted");
  };
  k.OnRxBufferPoolUnderflow = [this] { WLog(u"RX: Buffer pool underflow"); };
  k.OnAudioBufferPoolUnderflow = [this] { WLog(u"Audio: Buffer pool underflow"); };
  // Every timeout logs the fatal line and runs the configured script again.
  k.OnAudioHardwareTimeout = [this] {
    WLog(u"FATAL: Audio is not responding: check your sound card or power supply");
    RunAudioDeadScript();
  };
  k.OnAudioDead = [this] {
    // The flag is set before the optional callback runs, so the callback already sees it as set.
    f_AudioDead.store(true);
    if (OnAudioDetectedDead) OnAudioDetectedDead();
  };
  // ---- lists and messages
  k.OnClientsArray = [this] { HandleClients(); };
  // The list events tell how long each list now is.
  auto count = [this](TKyvEventListTick& aEvent, const char16_t* aWhat, size_t (*aSize)(TKyvProtocol&)) {
    // Each list event gets a handler that reads the list's size from the protocol when the event
    // fires. The tick argument is ignored, nothing is written without a protocol, and the captured
    // label is a string literal that lives for the whole program.
    aEvent = [this, aWhat, aSize](TTzqTick32) {
      if (TKyvProtocol* p = Proto()) WLog(std::u16string(aWhat) + u": " + Num(static_cast<int64_t>(aSize(*p))));
    };
  };
  // These lambdas capture nothing, so each one converts to the plain function pointer that count
  // expects.
  count(k.OnBlocksArray, u"Blocked clients", [](TKyvProtocol& p) { return p.BlocksArray().size(); });
  count(k.OnMutesArray, u"Muted clients", [](TKyvProtocol& p) { return p.MutesArray().size(); });
  count(k.OnAdminsArray, u"Administrators", [](TKyvProtocol& p) { return p.AdminsArray().size(); });
  count(k.OnRightsArray, u"Access list", [](TKyvProtocol& p) { return p.RightsArray().size(); });
  count(k.OnModesArray, u"Modes", [](TKyvProtocol& p) { return p.ModesArray().size(); });
  count(k.OnNoticesArray, u"Notices", [](TKyvProtocol& p) { return p.NoticesArray().size(); });
  count(k.OnNetworksArray, u"Networks", [](TKyvProtocol& p) { return p.NetworksArray().size(); });
  k.OnMessage = [this] { HandleMessages(); };
  if (f_CaptureLevels)
    k.OnCaptMax = [this] {
      // The step is null outside the level and input checks, so it is tested on every capture
      // event.
      if (f_CaptureLevelStep) f_CaptureLevelStep();
    };
}
