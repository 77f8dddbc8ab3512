/*
 * Runs one server link on its own thread. Methods called from other threads store what is wanted
 * (wake flags, queued messages and moderator commands, the wanted TX and RX states) and interrupt
 * the connection's wait, and Execute answers them pass after pass. Each pass takes the flags, then
 * drives ProcessState through connecting, the handshake and the two login phases into the link
 * states, and waits in WaitInPass when nothing is left to do. Past the login, StepLinkStates moves
 * arrived bytes into f_Reader and parses them with this object as the item sink. Values read by
 * other threads sit under f_PubLock or in atomics.
 */
#include "connection/tzq_kyv_proto.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <typeinfo>
#include <utility>

#include "connection/tzq_kyv_conn_mk.h"
#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_proto_cmds.h"
#include "connection/tzq_kyv_proto_lists.h"
#include "connection/tzq_kyv_server.h"
#include "common/tzq_kyv_texts.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_pool_buffers.h"
#include "foundation/tzq_ticks.h"

namespace {

// Exceptions of the library's own Exception class give their Message. Any other exception's what()
// is converted from the system ANSI code page.
std::u16string ExceptionText(const std::exception& aError) {
  if (auto* e = dynamic_cast<const Exception*>(&aError)) return e->Message();
  return SystemAnsiToUnicode(aError.what());
}

std::u16string ExceptionClassName(const std::exception& aError) {
  int status = 0;
  // __cxa_demangle returns a malloc'd name, or null with a nonzero status on failure. In that case
  // the mangled name is used, and std::free of null does nothing.
  char* name = abi::__cxa_demangle(typeid(aError).name(), nullptr, nullptr, &status);
  std::u16string result = AsciiToText(status == 0 && name ? name : typeid(aError).name());
  std::free(name);
  return result;
}

std::u16string Caught(const std::exception& aError) {
  return FromSystemTextHook(ToSystemTextHook(ExceptionText(aError)));
}

// Every event is optional: an empty std::function is skipped rather than called, so it never
// throws bad_function_call.
template <class F, class... A>
void Fire(const F& aEvent, A&&... aArgs) {
  if (aEvent) aEvent(std::forward<A>(aArgs)...);
}

// Relies on the order of the state enum: every state declared between PROTO_STATE_RX and
// PROTO_STATE_IDLE counts as connected.
bool IsLoginMoment(TKyvProtocolState aState) {
  return aState >= PROTO_STATE_RX && aState <= PROTO_STATE_IDLE;
}

}  // namespace

// ---------------------------------------------------------------- handlers

void TKyvProtoCustom::Rx_Request() { e_Processor->SendLine(std::string(KyvLineRx0)); }

// Each handshake starts with this base handler and keeps it until the server's version picks a
// subclass, so its login phases raise if they are reached.
void TKyvProtoCustom::LoginPhase1(const std::string&) {
  throw EKyvErrorKyvProtocol(u"Empty method TKyvProtoCustom.LoginPhase1");
}

void TKyvProtoCustom::LoginPhase2() {
  throw EKyvErrorKyvProtocol(u"Empty method TKyvProtoCustom.LoginPhase2");
}

void TKyvProtoCustom::LoginPhase1Common(const std::string& aServerResponse) {
  std::string host, port;
  // A missing BN or BP tag, a port that is not a number, or a port outside 1 to 65535 leaves the
  // backup server unchanged. "8100" sets port 8100; "0" and "70000" are ignored.
  if (!ExtractTag("BN", aServerResponse, host) || !ExtractTag("BP", aServerResponse, port)) return;
  int64_t p = 0;
  if (!TryAnsiStrToInt64(port, p) || p < 1 || p > 65535) return;
  if (e_Attr && e_Attr->Server())
    e_Attr->Server()->SetBackupServer(StripIPv6Brackets(HostFromAscii(host)), static_cast<int32_t>(p));
}

void TKyvProtoCustom::SetVisibleStatus(TKyvVisibleStatus aVisibleStatus) {
  e_Processor->SendLine(BuildVisibleStatusLine(aVisibleStatus));
}

void TKyvProtoCustom::SetVisibleStatusNF(TKyvVisibleStatus aVisibleStatus) {
  // Unlike SetVisibleStatus, this writes without the flush and without the DoTxDataWritten that
  // SendLine adds.
  e_Processor->WriteA(BuildVisibleStatusLine(aVisibleStatus));
}

void TKyvProtoCustom::ListOfSomething(uint8_t aMarker) {
  // The list parser reads through this wrapper, so its lines come from ReadLnAnsi limited to
  // KyvListLineMax and its skips go through ReadExact.
  TKyvProtocol::TListInput in(*e_Processor);
  ::ListOfSomething(in, aMarker);
}

void TKyvProto2012000::LoginPhase1(const std::string& aServerResponse) {
  LoginPhase1Common(aServerResponse);
}

void TKyvProto2012000::LoginPhase2() {}

void TKyvProto2010002::LoginPhase1(const std::string& aServerResponse) {
  std::string kp;
  if (!ExtractTag("KP", aServerResponse, kp))
    RaiseInvalidServerResponse(TextNoControlValueTag(), std::string());
  int64_t v = -1;
  // The value must be exactly six characters that parse as a non-negative integer. "012345"
  // passes; "12345" has the wrong length; "-12345" has six characters but is negative.
  if (kp.size() != 6 || !TryAnsiStrToInt64(kp, v) || v < 0)
    RaiseInvalidServerResponse(FormatQuotedValue(TextInvalidControlValue(), kp), std::string());
  f_ControlValue = kp;
  LoginPhase1Common(aServerResponse);
}

// The rule that turns the six-digit challenge into the five-character answer
// belongs to the server side and is not known to this client; rather than
// send a guess, the login stops here with a clear message.
void TKyvProto2010002::LoginPhase2() {
  throw EKyvErrorKyvProtocol(
      u"The server asks for the challenge answer of the 2010002 login, "
      u"which this client cannot compute");
}

// 2012000 and 2014000 take the 2012000 handler. 2013002 takes the 2010002 handler only for client
// 2011002. Any other version below 2014000 takes 2010002, for example 2013001, and anything above
// takes 2012000, for example 2015000.
TKyvProtoHandlerKind SelectProtoHandler(int32_t aServerVersion, int32_t aClientVersion) {
  if (aServerVersion == 2012000 || aServerVersion == 2014000) return kphk_2012000;
  if (aServerVersion == 2013002)
    return aClientVersion == 2011002 ? kphk_2010002 : kphk_2012000;
  return aServerVersion < 2014000 ? kphk_2010002 : kphk_2012000;
}

// ---------------------------------------------------------------- list input

std::string TKyvProtocol::TListInput::ReadListLine() { return f_Owner.ReadLnAnsi(KyvListLineMax); }

// Reads in chunks of at most 64 bytes into a stack buffer: a count of 150 reads 64, 64 and 22. A
// count of zero or less reads nothing.
void TKyvProtocol::TListInput::SkipBytes(int aCount) {
  char buf[64];
  while (aCount > 0) {
    int n = aCount < 64 ? aCount : 64;
    f_Owner.ReadExact(buf, n);
    aCount -= n;
  }
}

// ---------------------------------------------------------------- creation

TTzqTick32 TKyvProtocol::GetTicksNow() { return GetTicks(); }

// f_PreCapturedBlocks clamps the time to 0..1000, then adds 20 and divides by 40, which rounds to
// the nearest 40-tick block: 500 gives 520 / 40 = 13, 1000 gives 25, and 10 or a negative value
// gives 0.
TKyvProtocol::TKyvProtocol(TTzqBufferPtr* aTxPtrs, TTzqPoolBuffers* aPool, TKyvQueueFlat* aFlat,
                           TKyvProtoSettings aSettings, TKyvConnectionMaker* aConnMaker,
                           int32_t aPreCapturedTime)
    : e_ConnMaker(aConnMaker),
      e_Pool(aPool),
      e_TxPtrs(aTxPtrs),
      e_Flat(aFlat),
      f_Markers(512, 4),
      f_OnWarning_FIFO(16),
      f_Fast(2064),
      f_IdNoSoundList(std::move(aSettings.IdNoSoundList)),
      f_RxAlignTime(aSettings.RxAlignTime),
      f_RxAlignEnabled(aSettings.RxAlignEnabled),
      f_Zadrot(aSettings.Zadrot),
      f_GsmPassMode(aSettings.GsmPassMode),
      f_PreCapturedBlocks(((aPreCapturedTime < 0 ? 0 : aPreCapturedTime > 1000 ? 1000
                                                                              : aPreCapturedTime) +
                           20) /
                          40) {
  for (auto& f : f_WakeF) f.store(false);
  if (!aSettings.IdNoSoundListFileName.empty())
    LoadIdListFile(aSettings.IdNoSoundListFileName, f_IdNoSoundList);
  // The connection has to exist before ResetLinkState at the end of the constructor, which
  // disconnects it and clears the item reader.
  f_Comm = e_ConnMaker->CreateEmptyConnection(false);
  if (aSettings.HasVisibleStatus) f_VisibleStatus.store(aSettings.VisibleStatus);
  if (f_GsmPassMode) f_GsmPassExtractor = std::make_unique<TGsmPassExtractor>();
  f_GSM.SetEncode8Bit(aSettings.Encode8Bit);
  f_Auth.SetCharsetsCodeList(e_ConnMaker->CharsetsCodeList());
  // The TX frame header starts as "TX1" followed by CR LF. ParseLoginAnswer sets the third
  // character anew at each login.
  f_GSMDataTx.Cmd[0] = 'T';
  f_GSMDataTx.Cmd[1] = 'X';
  f_GSMDataTx.Cmd[2] = '1';
  f_GSMDataTx.TxData.CRLF_OR_SI[0] = '\r';
  f_GSMDataTx.TxData.CRLF_OR_SI[1] = '\n';
  ResetLinkState();
}

TKyvProtocol::~TKyvProtocol() {
  // The thread is told to end and its connection's operations are stopped before WaitFor, so a
  // blocking read or connect returns and the wait can finish. Failures are swallowed because this
  // runs in a destructor.
  try {
    Terminate();
    f_MarkedToDisconnect.store(true);
    if (f_Comm) f_Comm->Terminate();
    WaitFor();
  } catch (...) {
  }
  // The thread has ended: this thread owns the connection now.
  try {
    if (f_Comm) f_Comm->Disconnect();
    ResetEncoder();
  } catch (...) {
  }
  // The queues are emptied last, once no thread can add to them. Any message still queued is freed
  // by the queue.
  f_MessageTxQueue.Clear();
  f_MessageRxQueue.Clear();
  f_CLQ.Clear();
}

// ---------------------------------------------------------------- requests

// An interrupt ends a running connect as a time-out: only a request meant to
// break the connect may raise it then; the others are seen after it.
void TKyvProtocol::WakeThread(bool aBreakConnect) {
  // The check and the interrupt are made under f_WakeLock, so a connect cannot start between them.
  TTzqLockGuard lock(f_WakeLock);
  if (f_ConnectRunning && !aBreakConnect) return;
  if (f_Comm) f_Comm->WaitSetInterrupt();
}

void TKyvProtocol::SetConnectRunning(bool aValue) {
  TTzqLockGuard lock(f_WakeLock);
  f_ConnectRunning = aValue;
}

void TKyvProtocol::Request(TKyvProtocolWakeFlag aFlag) {
  // The flag is stored before the wake, so the woken thread finds it. Only a disconnect request
  // may break a running connect.
  f_WakeF[aFlag].store(true);
  WakeThread(aFlag == pwf_Disconnect);
}

void TKyvProtocol::TxRequest() {
  // f_TxWanted is set before the flag. A TxStop that comes before the pass sets it back to false,
  // and OnePass then refuses the request instead of sending it.
  f_TxWanted.store(true);
  Request(pwf_TxRequest);
}

void TKyvProtocol::TxStop() {
  f_TxWanted.store(false);
  Request(pwf_TxStop);
}

void TKyvProtocol::RxEnable() {
  f_RxWanted.store(true);
  Request(pwf_RxEnable);
}

void TKyvProtocol::RxDisable() {
  f_RxWanted.store(false);
  Request(pwf_RxDisable);
}

// Any flag that is set makes OnePass leave its wait loop and start a new pass.
bool TKyvProtocol::AnyFlag() const {
  for (const auto& f : f_WakeF)
    if (f.load()) return true;
  return false;
}

void TKyvProtocol::Connect() {
  // Outside the disconnected state the call does nothing. The thread checks the state again when
  // it takes the flag, so a connect already started is not repeated.
  if (GetState() != PROTO_STATE_DISCONNECTED) return;
  if (!e_Attr) throw EKyvError(u"connect attributes server not provided");
  if (!e_Attr->Server()) throw EKyvError(u"server not provided");
  Request(pwf_Connect);
}

// A link left in its connect or login ends now: a server that accepted the
// connection and never answers would otherwise hold the login's read, and
// the client on it, for the whole read time-out. The connection's
// operations stop (a new connect starts them again), and the mark makes the
// connect give up. A link past its login is left in turn, behind what was
// asked of it before (the end of a transmission, its "RX0"), which stopped
// operations would lose.
void TKyvProtocol::Disconnect() {
  // A link that has passed its login is not stopped here: HandleDisconnectRequest ends it on the
  // thread, after what was already asked of it.
  switch (GetState()) {
    case PROTO_STATE_CONNECTING:
    case PROTO_STATE_HANDSHAKING:
    case PROTO_STATE_LOGIN_P1:
    case PROTO_STATE_LOGIN_P2:
    case PROTO_STATE_LOGIN_SEQ:
      f_MarkedToDisconnect.store(true);
      f_Comm->Terminate();
      break;
    default:
      break;
  }
  Request(pwf_Disconnect);
}

// The socket stays with the protocol thread: this thread only stops the
// connection's operations, which makes the thread's blocking calls return,
// and asks the thread to take the link down.
void TKyvProtocol::ForceDisconnect() {
  f_MarkedToDisconnect.store(true);
  RecorderClose();
  f_Comm->Terminate();
  Request(pwf_Disconnect);
}

// Unlike ForceDisconnect, this ends the thread's loop through Terminate and asks for no disconnect
// pass.
void TKyvProtocol::ForceAbortThread() {
  RecorderClose();
  f_MarkedToDisconnect.store(true);
  Terminate();
  f_Comm->Terminate();
}

void TKyvProtocol::TxWaitForEndOfTxData() {
  f_TxWaitsEndStatus.store(ptwes_WAITING);
  WakeThread();
}

void TKyvProtocol::ClearTxBuf() { e_Pool->ReturnBuffers(*e_TxPtrs); }

void TKyvProtocol::SendUnknownCommand() { Request(pwf_UnknownCommand); }

void TKyvProtocol::SendMessage(std::unique_ptr<TKyvMessage> aMessage) {
  // The connection check only refuses a message while no link is up. A link that drops before the
  // message's turn still reports it through RaiseMessageError.
  if (!Connected()) RaiseNotConnected();
  f_MessageTxQueue.PutMessage(std::move(aMessage));
  Request(pwf_TxMessage);
}

void TKyvProtocol::SetVisibleStatus(TKyvVisibleStatus aValue) {
  f_VisibleStatus.store(aValue);
  Request(pwf_VisibleStatus);
}

namespace {

// Each moderator request maps to its own wake flag. The return after the switch covers a value
// outside the enumerators.
TKyvProtocolWakeFlag FlagOfRequest(TKyvModeratorRequest aRequest) {
  switch (aRequest) {
    case mr_OwnerMakeAdmin: return pwf_OwnerMakeAdmin;
    case mr_OwnerDeleteAdmin: return pwf_OwnerDeleteAdmin;
    case mr_AdminMute: return pwf_AdminMute;
    case mr_AdminBlock: return pwf_AdminBlock;
    case mr_AdminUnmute: return pwf_AdminUnmute;
    case mr_AdminUnblock: return pwf_AdminUnblock;
    case mr_AccessListEnable: return pwf_AccessListEnable;
    case mr_AccessListDisable: return pwf_AccessListDisable;
    case mr_AccessMarkedEnable: return pwf_AccessMarkedEnable;
    case mr_AccessMarkedDisable: return pwf_AccessMarkedDisable;
    case mr_RightsAddEMail: return pwf_RightsAddEMail;
    case mr_RightsDeleteEMail: return pwf_RightsDeleteEMail;
    case mr_RightsMarkEMail: return pwf_RightsMarkEMail;
    case mr_RightsUnmarkEMail: return pwf_RightsUnmarkEMail;
    case mr_AccessInfoToSet: return pwf_AccessInfoToSet;
  }
  return pwf_AccessInfoToSet;
}

}  // namespace

void TKyvProtocol::QueueCommand(TKyvModeratorRequest aRequest, std::string aClientID,
                                std::u16string aText) {
  // A request that CheckModeratorRequest refuses raises before anything is queued. Every kind sets
  // its own flag, but the pass that takes any of them sends the whole queue at once.
  CheckModeratorRequest(Connected(), f_Privilege.load(), aRequest);
  {
    TTzqLockGuard lock(f_CmdLock);
    f_Commands.push_back(TPendingCommand{aRequest, std::move(aClientID), std::move(aText)});
  }
  Request(FlagOfRequest(aRequest));
}

void TKyvProtocol::AdminMuteClient(const std::string& aClientID) { QueueCommand(mr_AdminMute, aClientID, {}); }
void TKyvProtocol::AdminUnmuteClient(const std::string& aClientID) { QueueCommand(mr_AdminUnmute, aClientID, {}); }
void TKyvProtocol::AdminBlockClient(const std::string& aClientID) { QueueCommand(mr_AdminBlock, aClientID, {}); }
void TKyvProtocol::AdminUnblockClient(const std::string& aClientID) { QueueCommand(mr_AdminUnblock, aClientID, {}); }
void TKyvProtocol::OwnerMakeAdmin(const std::string& aClientID) { QueueCommand(mr_OwnerMakeAdmin, aClientID, {}); }
void TKyvProtocol::OwnerDeleteAdmin(const std::string& aClientID) { QueueCommand(mr_OwnerDeleteAdmin, aClientID, {}); }
void TKyvProtocol::AccessListEnable() { QueueCommand(mr_AccessListEnable, {}, {}); }
void TKyvProtocol::AccessListDisable() { QueueCommand(mr_AccessListDisable, {}, {}); }
void TKyvProtocol::AccessMarkedEnable() { QueueCommand(mr_AccessMarkedEnable, {}, {}); }
void TKyvProtocol::AccessMarkedDisable() { QueueCommand(mr_AccessMarkedDisable, {}, {}); }
void TKyvProtocol::AccessAddEMail(const std::u16string& aEMail) { QueueCommand(mr_RightsAddEMail, {}, aEMail); }
void TKyvProtocol::AccessDeleteEMail(const std::u16string& aEMail) { QueueCommand(mr_RightsDeleteEMail, {}, aEMail); }
void TKyvProtocol::AccessMarkEMail(const std::u16string& aEMail) { QueueCommand(mr_RightsMarkEMail, {}, aEMail); }
void TKyvProtocol::AccessUnmarkEMail(const std::u16string& aEMail) { QueueCommand(mr_RightsUnmarkEMail, {}, aEMail); }
void TKyvProtocol::AccessInfoToSet(const std::u16string& aNewAccessInfo) {
  QueueCommand(mr_AccessInfoToSet, {}, aNewAccessInfo);
}

// Sends the queued requests in the order they were made, whatever their
// kinds ("unmute A" then "mute A" leaves A muted). A request whose link went
// down before its turn is dropped: the next link has not logged in yet.
void TKyvProtocol::SendQueuedCommands() {
  // The queue is swapped out under the lock and sent without it, so a request made during the
  // sending waits for the next pass.
  std::deque<TPendingCommand> pending;
  {
    TTzqLockGuard lock(f_CmdLock);
    pending.swap(f_Commands);
  }
  for (const auto& c : pending) {
    if (!Connected()) return;
    if (!SendLine(BuildModeratorLine(c.Kind, c.ClientID, c.Text, f_Auth,
                                     static_cast<uint32_t>(f_ExtProtoFlagsWork.load()))))
      return;
  }
}

void TKyvProtocol::SendQueuedMessages() {
  // Drains the queue. A message found while not connected is reported and dropped, and the loop
  // goes on with the next one.
  while (auto m = f_MessageTxQueue.GetMessage()) {
    if (!Connected()) {
      RaiseMessageError(u"Not connected to server");
      continue;
    }
    SendTextMessage(std::move(m));
  }
}

void TKyvProtocol::SendTextMessage(std::unique_ptr<TKyvMessage> aMessage) {
  std::string line;
  std::u16string error;
  // The line is built with the extension flags the server granted this link. A message that cannot
  // be built is reported and dropped.
  if (!BuildTextMessageLine(aMessage.get(), f_Auth,
                            static_cast<uint32_t>(f_ExtProtoFlagsWork.load()), line, error)) {
    RaiseMessageError(error);
    return;
  }
  SendLine(line);
}

// ---------------------------------------------------------------- readers

bool TKyvProtocol::GetMarker(uint8_t& aMarker) {
  if (f_Markers.CanGetCount() <= 0) return false;
  void* p = f_Markers.GetPointerFromBufferNOBUFFER();
  if (!p) return false;
  // Markers travel through the pointer buffer as integer values cast to pointers, and the low byte
  // is the marker.
  aMarker = static_cast<uint8_t>(reinterpret_cast<uintptr_t>(p));
  return true;
}

void TKyvProtocol::GetStatistic(TKyvProtocolStatistic& aStat) const {
  TTzqLockGuard lock(f_StatLock);
  aStat = f_LastRunStat;
}

bool TKyvProtocol::GetRunningStatistic(TKyvProtocolStatistic& aStat) const {
  // Once a run has ended, this gives the last finished run's figures and returns false. Otherwise
  // it gives live counters, where 250 sound blocks give 250 × 40 = 10000 ticks.
  if (f_RunEnded.load()) {
    GetStatistic(aStat);
    return false;
  }
  aStat.TotalTicks = Now() - f_StatStartTick.load();
  aStat.SoundTicks = static_cast<TTzqTick32>(f_StatBlocks.load()) * 40;
  aStat.Loops = f_Stat_Loops.load();
  aStat.Waits = f_Stat_Waits.load();
  return true;
}

bool TKyvProtocol::Connected() const { return IsLoginMoment(GetState()); }

std::u16string TKyvProtocol::NetworkName() const {
  // While connected this is the name the server gave in its login answer. Otherwise it is the name
  // configured for the link.
  if (Connected()) {
    TTzqLockGuard lock(f_PubLock);
    return f_FactNetworkName;
  }
  return e_Attr ? e_Attr->attr_NetworkName : std::u16string();
}

std::string TKyvProtocol::FactClientID() const {
  if (!Connected()) return std::string();
  TTzqLockGuard lock(f_PubLock);
  return f_FactClientIDFromServer;
}

std::u16string TKyvProtocol::FactClientIDW() const {
  if (!Connected()) return std::u16string();
  TTzqLockGuard lock(f_PubLock);
  return f_FactClientIDFromServerW;
}

std::u16string TKyvProtocol::AccessInfo() const {
  TTzqLockGuard lock(f_PubLock);
  return f_AccessInfo;
}

std::u16string TKyvProtocol::ServerIP() const {
  TTzqLockGuard lock(f_PubLock);
  return f_ServerIP;
}

std::u16string TKyvProtocol::ProtocolName() const {
  TTzqLockGuard lock(f_PubLock);
  return f_Handler_ProtocolName;
}

// Each getter copies its field under f_PubLock, so the caller gets a copy that the protocol thread
// cannot change later.
#define KYV_PUB_GETTER(type, name, field) \
  type TKyvProtocol::name() const {       \
    TTzqLockGuard lock(f_PubLock);        \
    return field;                         \
  }
KYV_PUB_GETTER(TKyvNetworksArray, NetworksArray, f_NetworksArray)
KYV_PUB_GETTER(TKyvBlockMuteArray, BlocksArray, f_BlocksArray)
KYV_PUB_GETTER(TKyvBlockMuteArray, MutesArray, f_MutesArray)
KYV_PUB_GETTER(TKyvAdminsArray, AdminsArray, f_AdminsArray)
KYV_PUB_GETTER(TKyvRightsArray, RightsArray, f_RightsArray)
KYV_PUB_GETTER(TKyvModesArray, ModesArray, f_ModesArray)
KYV_PUB_GETTER(TKyvNoticesArray, NoticesArray, f_NoticesArray)
KYV_PUB_GETTER(std::u16string, ServerAddress, f_ServerAddress)
#undef KYV_PUB_GETTER

void TKyvProtocol::SetServerAddress(const std::u16string& aValue) {
  TTzqLockGuard lock(f_PubLock);
  f_ServerAddress = aValue;
}

void TKyvProtocol::SetNetworkNameToConnect(const std::u16string& aValue) {
  TTzqLockGuard lock(f_PubLock);
  f_NetworkNameToConnect = aValue;
}

std::u16string TKyvProtocol::NetworkNameToConnect() const {
  TTzqLockGuard lock(f_PubLock);
  return f_NetworkNameToConnect;
}

void TKyvProtocol::ClearErrors() {
  f_Errors_Unknown.store(0);
  f_Errors_Block.store(0);
  f_Errors_Wrong.store(0);
  f_Errors_Response.store(0);
  f_Errors_Handshake.store(0);
}

void TKyvProtocol::PushWarning(const std::u16string& aText) {
  // A warning is queued only when a handler exists, and the handler is called after the push so
  // that it can pull the text from f_OnWarning_FIFO.
  if (!OnWarning) return;
  f_OnWarning_FIFO.PushData(aText);
  OnWarning();
}

// ---------------------------------------------------------------- primitives

bool TKyvProtocol::Write(const void* aBuffer, int32_t aCount) {
  // A count of zero or less succeeds without touching the connection. A failure ends the link and
  // returns false, so callers test the result instead of catching.
  if (aCount <= 0) return true;
  try {
    const bool all = f_Comm->Write(aBuffer, aCount);
    f_Comm->CheckWriteTimeout();
    return all;
  } catch (const std::exception& e) {
    EndLink(Caught(e));
    return false;
  }
}

bool TKyvProtocol::Flush() {
  try {
    f_Comm->Flush();
    return true;
  } catch (const std::exception& e) {
    EndLink(Caught(e));
    return false;
  }
}

bool TKyvProtocol::SendLine(const std::string& aLine) {
  // DoTxDataWritten runs only after a complete write and a successful flush.
  if (!WriteA(aLine) || !Flush()) return false;
  DoTxDataWritten();
  return true;
}

std::string TKyvProtocol::ReadLnAnsi(int32_t aMaxLen) {
  try {
    std::string s = f_Comm->ReadLnAnsi(aMaxLen);
    f_Comm->CheckReadTimeout();
    // A wait that was interrupted during the read counts as a lost link, even when a line arrived.
    if (f_Comm->WaitInterrupted()) RaiseNotConnected();
    return s;
  } catch (...) {
    ResetLinkState();
    throw;
  }
}

void TKyvProtocol::ReadExact(void* aBuffer, int32_t aCount) {
  // While an item's fixed bytes are open, reads are served from them and not from the socket.
  // f_ItemFixedPos never passes their size, because it advances only after the length check: with
  // 10 bytes at position 8, a read of 4 raises.
  if (f_ItemFixedOpen) {
    const std::string& bytes = f_ItemFixed.Bytes();
    const size_t count = aCount > 0 ? static_cast<size_t>(aCount) : 0;
    if (bytes.size() - f_ItemFixedPos < count)
      throw EKyvErrorKyvProtocol(u"Item read past its end");
    if (count > 0) std::memcpy(aBuffer, bytes.data() + f_ItemFixedPos, count);
    f_ItemFixedPos += count;
    return;
  }
  try {
    f_Comm->Read(aBuffer, aCount);
    f_Comm->CheckReadTimeout();
    if (f_Comm->WaitInterrupted()) RaiseNotConnected();
  } catch (...) {
    ResetLinkState();
    throw;
  }
}

// ---------------------------------------------------------------- items

namespace {

// Reads per pass: a fast sender cannot hold the time rules back.
constexpr int KyvItemReadsPerPass = 16;
// The longest a pass parses: the time rules, the carrier's requests and our
// voice frames (40 ms apart) wait no longer than this for a flood of items.
constexpr TTzqTick32 KyvItemPassTicks = 10;

}  // namespace

// Forgets the reader's bytes, the open item's parse, its end action and base, a due keepalive, and
// the mark that the server closed the link.
void TKyvProtocol::ClearItems() {
  f_Reader.Clear();
  f_ItemParse.reset();
  f_ItemEnd = nullptr;
  f_ItemBase.reset();
  f_KeepaliveDue = false;
  f_PeerGone = false;
  f_PeerGoneText.clear();
}

bool TKyvProtocol::TakeArrivedBytes() {
  bool got = false;
  try {
    // One pass takes at most KyvItemReadsPerPass buffers, and only while the reader has room and
    // the connection holds bytes. Bytes left over wait in the socket for the next pass.
    for (int i = 0; i < KyvItemReadsPerPass && f_Reader.Room() > 0 && f_Comm->CanReadBytes() > 0; ++i) {
      f_Arrived.clear();
      f_Comm->TakeBuffered(f_Arrived);
      f_Reader.Append(f_Arrived);
      got = true;
    }
  } catch (const EKyvErrorPeerDisconnected& e) {
    // The items that came before the close are parsed first.
    f_PeerGone = true;
    // Any other failure leaves this function, and StepLinkStates ends the link with its text.
    f_PeerGoneText = Caught(e);
  }
  // Bytes of an item are the server's activity, also before it is whole.
  if (got) f_Last_ServerActivity = Now();
  return got;
}

// ---------------------------------------------------------------- link state

void TKyvProtocol::ResetLinkState() {
  // This runs at every end of a link, at construction and when a connect request is taken. The
  // published values are cleared under f_PubLock, and the socket is disconnected last.
  EndRunOfLostLink();
  SetState(PROTO_STATE_DISCONNECTED);
  f_RunCut = false;
  f_CLQ.Clear();
  {
    TTzqLockGuard lock(f_PubLock);
    f_FactNetworkName.clear();
    f_FactClientIDFromServer.clear();
    f_FactClientIDFromServerW.clear();
    f_AccessInfo.clear();
    f_ServerIP.clear();
  }
  f_RxActiveClientID.clear();
  f_RxActiveBlackListed = false;
  f_TxRequestUnanswered = false;
  f_SpeakerInfoIsSet = false;
  f_MessengerInfoIsSet = false;
  f_MarkedToDisconnect.store(false);
  f_RxEnabled.store(false);
  f_Privilege.store(clpr_NONE);
  f_ExtProtoFlagsWork.store(0);
  ResetEncoder();
  // An item cut by the reset never completes: its bytes go. (An action
  // that ends the link runs on a copy of itself and reads nothing more.)
  ClearItems();
  f_Comm->Disconnect();
}

void TKyvProtocol::DropLink() {
  // Disconnects first only when a connection is open; the reset always runs.
  if (f_Comm->Connected()) f_Comm->Disconnect();
  ResetLinkState();
}

void TKyvProtocol::EndLink(const std::u16string& aError) {
  try {
    // A failing disconnect is ignored, since ResetLinkState disconnects the socket again. Any
    // error is raised before OnDisconnected fires.
    if (f_Comm->Connected()) f_Comm->Disconnect();
  } catch (...) {
    // The socket goes with the reset below all the same.
  }
  ResetLinkState();
  if (!aError.empty()) RaiseError(aError);
  Fire(OnDisconnected);
}

void TKyvProtocol::FailProtocol(const std::u16string& aText, const std::u16string& aDebug) {
  // Only marks the link as disconnecting and reports the error. ProcessState's next pass fires
  // OnDisconnecting and ends the link.
  SetState(PROTO_STATE_DISCONNECTING);
  Fire(OnProtocolError, -1, aText, aDebug);
}

bool TKyvProtocol::SendRxLine() { return SendLine(BuildRxLine(f_VisibleStatus.load())); }

void TKyvProtocol::CompleteLogin() {
  // The name and network are copied under f_PubLock, and the server object is called after the
  // lock is released.
  SetState(PROTO_STATE_IDLE);
  std::u16string name, network;
  {
    TTzqLockGuard lock(f_PubLock);
    name = f_Handler_ProtocolName;
    network = f_FactNetworkName;
  }
  if (e_Attr && e_Attr->Server()) {
    e_Attr->Server()->SetProtocolName(name);
    e_Attr->Server()->ConnectedSuccessfully(network);
  }
  Fire(OnProtocolInitiated);
}

void TKyvProtocol::HandleDisconnectRequest() {
  // The current run is ended to match its state, which means aborting a reception, refusing a
  // pending TX request or ending a transmission. The state then moves to DISCONNECTING, whose step
  // ends the link.
  if (GetState() == PROTO_STATE_DISCONNECTED) return;
  f_MarkedToDisconnect.store(true);
  f_Comm->Disconnect();
  f_Comm->StopOperations();
  switch (GetState()) {
    case PROTO_STATE_RX: AbortRx(); break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE: RejectTx(); break;
    case PROTO_STATE_TX: EndTx(); break;
    default: break;
  }
  SetState(PROTO_STATE_DISCONNECTING);
}

void TKyvProtocol::BindConnectionEvents() {
  // Bound anew at each connect. A read, write or fatal error on a connected link ends the current
  // run and fires OnError. Before that point the same error is told as a connect error.
  TKyvConnection& c = *f_Comm;
  c.SetOnProxyConnecting([this](TKyvProxyType t, const std::u16string& a, int32_t p) {
    Fire(OnProxyConnecting, t, a, p);
  });
  c.SetOnProxyConnected([this] { Fire(OnProxyConnected); });
  c.SetOnProxyConnectError(
      [this](TKyvProxyType t, const std::u16string& e) { Fire(OnProxyConnectError, t, e); });
  c.SetOnConnecting([this](const std::u16string& a, int32_t p) { Fire(OnConnecting, a, p); });
  c.SetOnConnectError([this](const std::u16string& e) { Fire(OnConnectError, e); });
  c.SetOnPeerDisconnected([this] { Fire(OnPeerDisconnected); });
  c.SetOnDisconnected([this] { Fire(OnDisconnected); });
  c.SetOnConnected([this] {
    // A connect that completes after a disconnect was asked for is not announced.
    if (!f_MarkedToDisconnect.load()) Fire(OnConnected);
  });
  auto relay = [this](const char16_t* aPrefix) {
    return [this, aPrefix](const std::u16string& aText) {
      std::u16string t = aPrefix + aText;
      if (Connected()) {
        // The link is lost: what it carried ends before the error is told.
        EndRunOfLostLink();
        Fire(OnError, t);
      } else {
        Fire(OnConnectError, t);
      }
    };
  };
  c.SetOnReadError(relay(u"Read error: "));
  c.SetOnWriteError(relay(u"Write error: "));
  c.SetOnFatalError(relay(u"Fatal error: "));
}

// ---------------------------------------------------------------- thread

void TKyvProtocol::Execute() {
  f_ThreadIsRunning.store(true);
  while (!Terminated()) {
    try {
      // An exception ends only the pass: it is reported with its class name, and the loop goes on
      // until the thread is terminated or OnePass returns false.
      if (!OnePass()) break;
    } catch (const std::exception& e) {
      RaiseError(u"Proto thread execute: " + ExceptionClassName(e) + u": " + Caught(e));
    }
  }
}

bool TKyvProtocol::OnePass() {
  // Both TX flags are taken before either is acted on, so a stop and a request in the same pass
  // are judged together: the stop ends what runs, and the request follows f_TxWanted.
  const bool txStop = TakeFlag(pwf_TxStop);
  const bool txRequest = TakeFlag(pwf_TxRequest);
  if (txStop) {
    if (GetState() == PROTO_STATE_TX_REQ_WAITS_APPROVE)
      RejectTx();
    else if (GetState() == PROTO_STATE_TX)
      EndTx();
  }
  // A request taken back by a stop before this pass never goes out; it is
  // refused as a stop refuses a request that waits for approval.
  if (txRequest) {
    if (f_TxWanted.load())
      DoTxRequest();
    else
      RejectTx();
  }
  if (TakeFlag(pwf_TxMessage)) SendQueuedMessages();
  // A disconnect is handled before a connect in the same pass, so a reconnect asked for right
  // after it finds the link already disconnecting.
  if (TakeFlag(pwf_Disconnect)) HandleDisconnectRequest();
  if (TakeFlag(pwf_TxCleanup)) {
    RecorderClose();
    DropTxBlocks();
  }
  if (TakeFlag(pwf_VisibleStatus) && Connected()) f_Handler->SetVisibleStatus(f_VisibleStatus.load());
  if (TakeFlag(pwf_UnknownCommand) && Connected()) SendLine(std::string(KyvUnknownCommand));
  bool moderator = false;
  // All moderator flags are taken here, and a single SendQueuedCommands sends every queued request
  // in order.
  for (int r = 0; r < KyvModeratorRequestCount; ++r)
    if (TakeFlag(FlagOfRequest(static_cast<TKyvModeratorRequest>(r)))) moderator = true;
  if (moderator) SendQueuedCommands();
  if (TakeFlag(pwf_Connect) && GetState() == PROTO_STATE_DISCONNECTED) {
    ResetLinkState();
    SetState(PROTO_STATE_CONNECTING);
  }
  const bool rxEnable = TakeFlag(pwf_RxEnable);
  const bool rxDisable = TakeFlag(pwf_RxDisable);
  // Both RX flags are judged by f_RxWanted, the last wanted value, so their order within one pass
  // does not matter. Enabling takes effect only while connected.
  if (rxEnable || rxDisable) {
    if (!f_RxWanted.load())
      f_RxEnabled.store(false);
    else if (Connected())
      f_RxEnabled.store(true);
  }
  // From the end of the login on, also before the networks list. Earlier
  // there is no link to write to, or "RX0" would break the login exchange,
  // which sends its own "RX0" at its end.
  if (TakeFlag(pwf_RxRequest) && GetState() >= PROTO_STATE_LOGIN_SEQ) SendRxLine();
  if (GetState() == PROTO_STATE_TX_REQ_WAITS_APPROVE || GetState() == PROTO_STATE_TX)
    SendTxFrames();

  // ProcessState false: start the next pass at once. Terminated: end Execute. A new flag: start
  // the next pass. A wait that returns false: start the next pass. A wait that returns true, which
  // means the server timed out: process the state again at once.
  for (;;) {
    ++f_Stat_Loops;
    if (!ProcessState()) return true;
    if (Terminated()) return false;
    if (AnyFlag()) return true;
    if (!WaitInPass()) return true;
  }
}

// Returns true when the state must be processed again at once (a server
// time-out found by the wait).
bool TKyvProtocol::WaitInPass() {
  const TKyvProtocolState state = GetState();
  // While disconnected, the wait repeats in chunks of 640000 ticks until an interrupt or
  // termination ends it. The interrupt is then reset for the next wait.
  if (state == PROTO_STATE_DISCONNECTED) {
    TWaiterResult r;
    do {
      r = f_Comm->WaitFor(640000);
    } while (r == wr_Timeout && !Terminated());
    f_Comm->WaitResetInterrupt();
    return false;
  }
  ++f_Stat_Waits;
  // During a transmission the wait lasts at most TxWaitTime, so that the next pass sends the TX
  // frames.
  if (state == PROTO_STATE_TX_REQ_WAITS_APPROVE || state == PROTO_STATE_TX) {
    if (f_Comm->WaitForRead(TxWaitTime()) == wr_Interrupt) f_Comm->WaitResetInterrupt();
    return false;
  }
  // A reception whose voice stops without its end (a stalled server, a dead
  // path) ends as its end would, so that the radio is not held keyed until
  // the link's own time-out; voice that comes again starts a new one. The
  // link's time-out still counts from the server's last activity.
  const TTzqTick32 full = f_Comm->ReadTimeoutTicks();
  TTzqTick32 wait = full;
  if (state == PROTO_STATE_RX || state == PROTO_STATE_IDLE) {
    if (state == PROTO_STATE_RX) {
      const TTzqTick32 silent = TicksDiff(f_CurFrameTick, Now());
      if (silent >= cRxSilenceEndTicks) {
        StopRx();
        return false;
      }
      // Waits only until the silence limit would be reached, measured from the last voice frame.
      wait = std::min(wait, cRxSilenceEndTicks - silent);
    }
    const TTzqTick32 quiet = TicksDiff(f_Last_ServerActivity, Now());
    // With a full time-out of 30000 and 29000 quiet ticks the wait is 1000. Once the quiet time
    // reaches the full time-out the wait is 1 tick, and StepLinkStates then ends the link.
    wait = std::min(wait, quiet < full ? full - quiet : TTzqTick32(1));
  }
  const TWaiterResult r = f_Comm->WaitForRead(wait);
  // Only the link's own time-out ends it; a shorter wait leads to the next
  // pass, whose step for the link states judges it.
  if (r == wr_Timeout && wait < full) return false;
  // Only a time-out of the full wait ends the run here: it marks the link DISCONNECTING and
  // returns true, so the state is processed again at once.
  switch (r) {
    case wr_Timeout:
      EndRunOfLostLink();
      Fire(OnServerTimeout);
      SetState(PROTO_STATE_DISCONNECTING);
      return true;
    case wr_Interrupt:
      f_Comm->WaitResetInterrupt();
      return false;
    default:
      return false;
  }
}

bool TKyvProtocol::ProcessState() {
  // True: nothing more to do now, so OnePass waits. False: start the next pass at once, which is
  // how each login phase leads into the next.
  switch (GetState()) {
    case PROTO_STATE_DISCONNECTED:
      return true;
    case PROTO_STATE_DISCONNECTING:
      Fire(OnDisconnecting);
      EndLink();
      return true;
    case PROTO_STATE_CONNECTING:
      return StepConnecting();
    case PROTO_STATE_HANDSHAKING:
      return StepHandshaking();
    case PROTO_STATE_LOGIN_P1:
      try {
        Fire(OnLogin1);
        f_Handler->LoginPhase1(f_ServerHandshakeResponse);
        f_Last_ServerActivity = Now();
        Fire(OnLogged1);
        SetState(PROTO_STATE_LOGIN_P2);
      } catch (const std::exception& e) {
        FailProtocol(Caught(e), f_Auth.AnsiToUnicode(f_ServerHandshakeResponse));
      }
      return false;
    case PROTO_STATE_LOGIN_P2:
      try {
        Fire(OnLogin2);
        f_Handler->LoginPhase2();
        f_Last_ServerActivity = Now();
        Fire(OnLogged2);
        // A failed RX line has already ended the link inside SendLine, so the login stops here.
        if (!SendRxLine()) return false;
        Fire(OnLogin3);
        SetState(PROTO_STATE_LOGIN_SEQ);
      } catch (const std::exception& e) {
        FailProtocol(Caught(e), u"PROTO_STATE_LOGIN_P2");
      }
      return false;
    default:
      return StepLinkStates();
  }
}

bool TKyvProtocol::StepConnecting() {
  SetConnectRunning(true);
  // The guard clears the connect-running mark on every way out, including exceptions, so later
  // requests can interrupt the wait again.
  struct TConnectEnd {
    TKyvProtocol& Owner;
    ~TConnectEnd() { Owner.SetConnectRunning(false); }
  } connectEnd{*this};
  try {
    f_Comm->SetConnectAddress(ServerAddress());
    f_Comm->SetConnectPort(f_ServerPort.load());
    AssignConnectionParams(*f_Comm, *e_ConnMaker, f_ServerProxyUseFlag.load());
    f_Comm->SetFastEOF(false);
    BindConnectionEvents();
    f_Comm->WaitResetInterrupt();
    // A stop whose interrupt the reset took is seen here: nothing would wake
    // the name lookup or the connect for it.
    if (Terminated() || f_MarkedToDisconnect.load()) RaiseConnectError(u"Connecting is aborted");
    f_Comm->Connect();
    if (f_DisconnectAfterConnect.load()) {
      f_Comm->Disconnect();
      RaiseConnectError(u"Debug disconnect after connect");
    }
    if (f_MarkedToDisconnect.load()) {
      f_Comm->Disconnect();
      RaiseConnectError(u"Connecting is aborted");
    }
    {
      TTzqLockGuard lock(f_PubLock);
      f_ServerIP = f_Comm->ServerIP();
    }
    // Set 500 ticks in the past, so the value already counts as that old when the handshake
    // starts.
    f_Last_P_Answer = Now() - 500;
    SetState(PROTO_STATE_HANDSHAKING);
    return false;
  } catch (const EKyvErrorConnectionProxy& e) {
    Fire(OnProxyConnectError, e.ProxyType, Caught(e));
  } catch (const std::exception& e) {
    Fire(OnConnectError, Caught(e));
  }
  // Any connect failure leads back to the disconnected state, and true lets the thread wait for
  // the next request.
  SetState(PROTO_STATE_DISCONNECTED);
  ResetLinkState();
  return true;
}

bool TKyvProtocol::StepHandshaking() {
  f_ServerHandshakeResponse.clear();
  std::string first;
  // Counted at the start and cleared by ClearErrors once the handshake succeeds, so the count
  // grows only with failed handshakes.
  f_Errors_Handshake.fetch_add(1);
  const int32_t clientVersion = f_ClientVersion.load();
  e_Attr->ClientVersion = clientVersion;
  // The base handler stands until the server's version picks the real one.
  f_Handler = std::make_unique<TKyvProtoCustom>(this, e_Attr);
  TKyvLoginInfo* li = e_Attr->LoginInfo();
  try {
    if (!li) throw EKyvError(u"login info not provided");
    f_Auth.SetCharsetName(li->CharsetName());
    const std::u16string network = NetworkNameToConnect();
    const int32_t ext = e_Attr->ExtProtoFlagsCfg();
    const std::string line = BuildLoginLine(clientVersion, *li, network, f_Auth, ext);
    // The password never reaches a log: the event gets the masked line.
    Fire(OnHandshaking, clientVersion,
         AnsiToWideExtend(TrimAnsi(BuildLoginLineForLog(clientVersion, *li, network, f_Auth, ext))));
    const bool sent = f_Comm->Write(line.data(), static_cast<int32_t>(line.size()));
    f_Comm->CheckWriteTimeout();
    // Only a stop ends a write early here: the link is being taken down.
    if (!sent) RaiseConnectError(u"Connecting is aborted");
    f_Comm->Flush();
    if (f_DisconnectAfterConnectStr.load())
      RaiseConnectError(u"Debug disconnect after connection string");
  } catch (const std::exception& e) {
    Fire(OnConnectError, Caught(e));
    ResetLinkState();
    return true;
  }
  DoTxDataWritten();
  f_Comm->SetFastEOF(true);

  try {
    first = ReadLnAnsi(2048);
    int32_t last = 0;
    // A first line that is not a number is stored as 9999999.
    if (!TryAnsiStrToInt(first, last)) last = 9999999;
    f_LastClientVersion.store(last);
    f_Last_ServerActivity = Now();
    f_ServerHandshakeResponse = ReadLnAnsi(2048);
    std::string sv;
    if (!ExtractTag("SV", f_ServerHandshakeResponse, sv))
      RaiseInvalidServerResponse(TextNoServerVersionTag(), f_ServerHandshakeResponse);
    int32_t serverVersion = 0;
    if (!TryAnsiStrToInt(sv, serverVersion)) RaiseInvalidServerVersion(sv);
    f_ServerVersion.store(serverVersion);
    if (f_DisconnectAfterReceiveHandshakeAnswer.load())
      RaiseConnectError(u"Debug disconnect after receiving handshake answer");
    Fire(OnHandshaked, last, serverVersion, AnsiToWideExtend(f_ServerHandshakeResponse));
    ParseLoginAnswer(f_ServerHandshakeResponse);
    // The handler, and the protocol name published with it, follow SelectProtoHandler's choice for
    // this server and client version.
    if (SelectProtoHandler(serverVersion, clientVersion) == kphk_2010002)
      f_Handler = std::make_unique<TKyvProto2010002>(this, e_Attr);
    else
      f_Handler = std::make_unique<TKyvProto2012000>(this, e_Attr);
    {
      TTzqLockGuard lock(f_PubLock);
      f_Handler_ProtocolName = f_Handler->ProtocolName();
    }
    ClearErrors();
    SetState(PROTO_STATE_LOGIN_P1);
    return false;
  } catch (const EKyvErrorProtocolAnswerWrong& e) {
    ResetLinkState();
    // Without a handler the answer is rethrown out of OnePass, and Execute reports it. The link
    // has already been reset.
    if (!OnProtocolAnswerWrong) throw;
    OnProtocolAnswerWrong(e.WrongPassword, e.KyvMessage);
  } catch (const EKyvErrorProtocolAnswerBlocked& e) {
    ResetLinkState();
    if (!OnProtocolAnswerBlock) throw;
    OnProtocolAnswerBlock(e.KyvMessage);
  } catch (const EKyvErrorProtocolAnswerError& e) {
    ResetLinkState();
    if (!OnProtocolAnswerError) throw;
    OnProtocolAnswerError(e.KyvMessage);
  } catch (const EKyvErrorProtocolAnswerDupl& e) {
    ResetLinkState();
    if (!OnProtocolAnswerDupl) throw;
    OnProtocolAnswerDupl(e.KyvMessage);
  } catch (const EKyvErrorPeerDisconnected& e) {
    Fire(OnConnectError, Caught(e));
    ResetLinkState();
  } catch (const EKyvErrorNotConnected&) {
    // The client left the login (its reads were stopped): no failure of the
    // server.
    Fire(OnConnectError, std::u16string(u"Connecting is aborted"));
    ResetLinkState();
  } catch (const EKyvErrorConnection& e) {
    Fire(OnConnectError, u"Connect error: " + Caught(e));
    ResetLinkState();
  } catch (const std::exception& e) {
    // The debug text is the first line, followed by the handshake answer when one arrived.
    std::u16string debug = f_Auth.AnsiToUnicode(first);
    if (!f_ServerHandshakeResponse.empty())
      debug += u": " + f_Auth.AnsiToUnicode(f_ServerHandshakeResponse);
    FailProtocol(Caught(e), debug);
    return false;
  }
  return true;
}

void TKyvProtocol::ParseLoginAnswer(const std::string& aLine) {
  // The frame header's third character is reset to '1' at each login and set to '8' only when the
  // server grants short frames.
  f_GSMDataTx.Cmd[2] = '1';
  f_ExtProtoFlagsWork.store(0);
  std::string v;
  int32_t sef = 0;
  if (ExtractTag("SEF", aLine, v) && TryAnsiStrToInt(v, sef)) {
    f_ExtProtoFlagsWork.store(sef);
    if (sef & KYV_SEF_SHORT_FRAMES) f_GSMDataTx.Cmd[2] = '8';
  }
  const bool utf8 = (sef & KYV_SEF_UTF8) != 0;
  std::u16string access;
  bool haveAccess = false;
  // Access info comes from MTU as UTF-8 when SEF grants UTF-8, and from MT otherwise. Without
  // either tag the earlier value is kept, and it is read back for the errors below.
  if (utf8 && ExtractTag("MTU", aLine, v)) {
    access = Utf8BufToUnicode(v.data(), static_cast<int>(v.size()));
    haveAccess = true;
  } else if (ExtractTag("MT", aLine, v)) {
    access = f_Auth.AnsiToUnicode(v);
    haveAccess = true;
  }
  if (haveAccess) {
    TTzqLockGuard lock(f_PubLock);
    f_AccessInfo = access;
  }
  access = AccessInfo();

  std::string al;
  if (!ExtractTag("AL", aLine, al)) {
    f_Errors_Response.fetch_add(1);
    RaiseInvalidServerResponse(TextNoAccessLevelTag(), aLine);
  }
  // A wrong password also asks for a disconnect, and the exception carries the password that was
  // tried.
  if (al == "WRONG") {
    f_Errors_Wrong.fetch_add(1);
    Request(pwf_Disconnect);
    const TKyvLoginInfo* li = e_Attr->LoginInfo();
    EKyvErrorProtocolAnswerWrong e(TextInvalidPassword());
    e.WrongPassword = li ? li->PasswordToConnect : std::u16string();
    e.KyvMessage = SystemAnsiToUnicode(UnicodeToSystemAnsi(access));
    throw e;
  }
  if (al == "BLOCK") {
    f_Errors_Block.fetch_add(1);
    RaiseProtocolAnswerBlocked(TextAccountIsBlocked(), access);
  }
  if (al == "DUPL") {
    f_Errors_Unknown.fetch_add(1);
    RaiseProtocolAnswerDupl(TextAccountIsAlreadyConnected(), access);
  }
  if (al == "ERROR") {
    f_Errors_Unknown.fetch_add(1);
    RaiseProtocolAnswerError(TextUnknownServerError(), access);
  }
  // Every access level apart from the error levels above must map to a privilege. Any other value
  // is an invalid answer.
  if (al == "OK")
    f_Privilege.store(clpr_USER);
  else if (al == "ADMIN")
    f_Privilege.store(clpr_ADMIN);
  else if (al == "OWNER")
    f_Privilege.store(clpr_SERVOWNER);
  else if (al == "NETOWNER")
    f_Privilege.store(clpr_NETOWNER);
  else {
    f_Errors_Response.fetch_add(1);
    RaiseInvalidServerResponse(FormatQuotedValue(TextUnknownAccessLevel(), al), aLine);
  }

  std::u16string network;
  if (ExtractTag("NT", aLine, v))
    network = utf8 ? Utf8BufToUnicode(v.data(), static_cast<int>(v.size())) : f_Auth.AnsiToUnicode(v);
  std::string id;
  ExtractTag("ID", aLine, id);
  // The network name and client ids are published together under one lock.
  TTzqLockGuard lock(f_PubLock);
  f_FactNetworkName = network;
  f_FactClientIDFromServer = id;
  f_FactClientIDFromServerW = AnsiToWideExtend(id);
}

bool TKyvProtocol::StepLinkStates() {
  // Once the server closed the link only the items it sent before are left.
  if (!f_PeerGone) {
    // While the server has not closed the link, a lost connection or the read time-out ends the
    // link before new bytes are taken.
    if (!f_Comm->Connected()) {
      EndLink();
      return true;
    }
    // With a time-out of 30000 ticks, a link that has been quiet for 30000 ticks or more ends
    // here.
    if (TicksDiff(f_Last_ServerActivity, Now()) >= f_Comm->ReadTimeoutTicks()) {
      f_Last_ServerActivity = Now();
      EndRunOfLostLink();
      Fire(OnServerTimeout);
      EndLink();
      return true;
    }
    // Failures end the link: say why, and that it is gone.
    try {
      // A failure when taking bytes ends the link, and false starts the next pass.
      TakeArrivedBytes();
    } catch (const std::exception& e) {
      EndLink(Caught(e));
      return false;
    }
  }
  // The default holds when Parse throws; the link then ends at once.
  TKyvItemReader::TParseEnd end = TKyvItemReader::kpe_NeedBytes;
  try {
    end = f_Reader.Parse(*this, KyvItemPassTicks);
  } catch (const std::exception& e) {
    // Also a link that ends inside a marker's payload: that marker failed.
    EndLink(Caught(e));
    return false;
  }
  // The keepalive is announced once the parse has finished, whatever the parse returned.
  if (f_KeepaliveDue) {
    f_KeepaliveDue = false;
    Fire(OnKeepalive);
  }
  // A link that an item's action ended leaves nothing to parse.
  if (GetState() < PROTO_STATE_LOGIN_SEQ) return false;
  // The budget is spent: the time rules run, then the rest at once.
  if (end == TKyvItemReader::kpe_Budget) return false;
  // Bytes the reader had no room for wait in the socket: the wait returns
  // at once for them.
  if (!f_PeerGone) return true;
  // The server closed the link: between items that is its disconnection;
  // inside an item, an error of that item.
  if (f_Reader.Pending()) {
    // The server's close text becomes the error of the item it cut.
    const std::u16string text = f_PeerGoneText;
    EndLink(text);
  } else {
    // Nothing was pending, so this is a plain disconnection by the server, told through
    // OnPeerDisconnected.
    ResetLinkState();
    Fire(OnPeerDisconnected);
  }
  return false;
}
