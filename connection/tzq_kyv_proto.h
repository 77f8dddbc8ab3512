// The protocol thread: owns one link to a network server, logs in, reads the
// server's marker stream, keeps the client lists, sends the client's command
// lines and carries voice both ways. Other threads drive it only through the
// request methods, which queue or flag a request and wake the thread; it
// reports back through events (run on the protocol thread) and queues.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audio/tzq_gsmprocessor.h"
#include "common/tzq_kyv_blocks.h"
#include "audio/tzq_kyv_gsm_pass_codec.h"
#include "audio/tzq_kyv_sound_writer.h"
#include "connection/tzq_kyv_client_lists.h"
#include "connection/tzq_kyv_clq.h"
#include "connection/tzq_kyv_conn.h"
#include "connection/tzq_kyv_item_reader.h"
#include "common/tzq_kyv_conn_params.h"
#include "connection/tzq_kyv_mq.h"
#include "connection/tzq_kyv_proto_cmds.h"
#include "connection/tzq_kyv_proto_lists.h"
#include "connection/tzq_kyv_qflat.h"
#include "common/tzq_kyv_types.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_buffer_ptr.h"
#include "foundation/tzq_fifo_ts.h"
#include "foundation/tzq_kyv_classes.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_thread.h"
#include "foundation/tzq_types.h"

class TKyvConnectionMaker;
class TKyvLinkAttr;
class TTzqPoolBuffers;
class TKyvProtocol;

enum TKyvProtocolState : uint8_t {
  PROTO_STATE_DISCONNECTED,
  PROTO_STATE_DISCONNECTING,
  PROTO_STATE_CONNECTING,
  PROTO_STATE_HANDSHAKING,
  PROTO_STATE_LOGIN_P1,
  PROTO_STATE_LOGIN_P2,
  PROTO_STATE_LOGIN_SEQ,
  PROTO_STATE_RX,
  PROTO_STATE_TX_REQ_WAITS_APPROVE,
  PROTO_STATE_TX,
  PROTO_STATE_IDLE
};

inline constexpr std::array<std::u16string_view, 11> KyvProtocolStateNames{
    u"PROTO_STATE_DISCONNECTED",   u"PROTO_STATE_DISCONNECTING",
    u"PROTO_STATE_CONNECTING",     u"PROTO_STATE_HANDSHAKING",
    u"PROTO_STATE_LOGIN_P1",       u"PROTO_STATE_LOGIN_P2",
    u"PROTO_STATE_LOGIN_SEQ",      u"PROTO_STATE_RX",
    u"PROTO_STATE_TX_REQ_WAITS_APPROVE", u"PROTO_STATE_TX",
    u"PROTO_STATE_IDLE"};

enum TKyvProtoTxWaitEndStatus : uint8_t { ptwes_NONE, ptwes_WAITING, ptwes_FIXED };

enum TKyvProtocolWakeFlag : uint8_t {
  pwf_TxStop,
  pwf_TxRequest,
  pwf_RxRequest,
  pwf_TxMessage,
  pwf_Disconnect,
  pwf_OwnerMakeAdmin,
  pwf_OwnerDeleteAdmin,
  pwf_AccessInfoToSet,
  pwf_RightsMarkEMail,
  pwf_RightsUnmarkEMail,
  pwf_RightsAddEMail,
  pwf_RightsDeleteEMail,
  pwf_AccessMarkedEnable,
  pwf_AccessMarkedDisable,
  pwf_AccessListEnable,
  pwf_AccessListDisable,
  pwf_AdminMute,
  pwf_AdminUnmute,
  pwf_AdminBlock,
  pwf_AdminUnblock,
  pwf_TxCleanup,
  pwf_VisibleStatus,
  pwf_UnknownCommand,
  pwf_Connect,
  pwf_RxEnable,
  pwf_RxDisable,
  pwf_Count_
};

// One atomic flag per request: the manager sets, the protocol thread reads
// and clears (exchange), so no request is lost between the two.
using TKyvProtocolWakeFlags = std::array<std::atomic<bool>, pwf_Count_>;

// Extension flag bits as the server grants them in "SEF".
inline constexpr int32_t KYV_SEF_LIST_FORMAT = 3;
inline constexpr int32_t KYV_SEF_SOUND_ACK = 4;
inline constexpr int32_t KYV_SEF_UTF8 = 8;
inline constexpr int32_t KYV_SEF_SHORT_FRAMES = 0x10;
inline constexpr int32_t KYV_SEF_COMPRESS_LIST = 0x40;
inline constexpr int32_t KYV_SEF_SPEAKER_INFO = 0x80;

// The 65-byte GSM block of silence that completes the last sound message.
extern const TKyvGSMBlock KyvSilentGSMBlock;

// The configuration values the protocol thread takes at creation, read by
// the engine from its [Server], [Radio], [Audio] and setup data.
struct TKyvProtoSettings {
  bool RxAlignEnabled = false;
  int32_t RxAlignTime = 0;  // ms
  bool Zadrot = false;
  bool HasVisibleStatus = false;
  TKyvVisibleStatus VisibleStatus = vs_Available;
  bool GsmPassMode = false;
  bool Encode8Bit = false;
  // Client ids whose voice is not played, padded to the key form; the file
  // named here ([Radio] IdNoSoundListFileName) adds its ids at creation.
  TKyvSortedAnsiStringList IdNoSoundList;
  std::u16string IdNoSoundListFileName;
};

// Login handlers: the plain one serves the handshake, the version handlers
// carry out the two login phases.
class TKyvProtoCustom {
 public:
  TKyvProtoCustom(TKyvProtocol* aProcessor, TKyvLinkAttr* aAttr)
      : e_Attr(aAttr), e_Processor(aProcessor) {}
  virtual ~TKyvProtoCustom() = default;
  TKyvProtoCustom(const TKyvProtoCustom&) = delete;
  TKyvProtoCustom& operator=(const TKyvProtoCustom&) = delete;

  void SetAttr(TKyvLinkAttr* aAttr) { e_Attr = aAttr; }

  virtual void Rx_Request();
  virtual void LoginPhase1(const std::string& aServerResponse);
  virtual void LoginPhase2();
  virtual std::u16string ProtocolName() const { return u"TKyvProtoCustom"; }

  void LoginPhase1Common(const std::string& aServerResponse);
  void SetVisibleStatus(TKyvVisibleStatus aVisibleStatus);
  void SetVisibleStatusNF(TKyvVisibleStatus aVisibleStatus);
  void ListOfSomething(uint8_t aMarker);

 protected:
  TKyvLinkAttr* e_Attr;
  TKyvProtocol* e_Processor;
};

class TKyvProto2010002 : public TKyvProtoCustom {
 public:
  using TKyvProtoCustom::TKyvProtoCustom;
  void LoginPhase1(const std::string& aServerResponse) override;
  void LoginPhase2() override;
  std::u16string ProtocolName() const override { return u"TKyvProto2010002"; }
  const std::string& ControlValue() const { return f_ControlValue; }

 private:
  std::string f_ControlValue;  // the server's challenge
};

class TKyvProto2012000 : public TKyvProtoCustom {
 public:
  using TKyvProtoCustom::TKyvProtoCustom;
  void LoginPhase1(const std::string& aServerResponse) override;
  void LoginPhase2() override;
  std::u16string ProtocolName() const override { return u"TKyvProto2012000"; }
};

// The handler class for a server version and the own client version.
enum TKyvProtoHandlerKind : uint8_t { kphk_2010002, kphk_2012000 };
TKyvProtoHandlerKind SelectProtoHandler(int32_t aServerVersion, int32_t aClientVersion);

// Event types (all run on the protocol thread).
using TKyvProtoNotify = std::function<void()>;
using TKyvProtoText = std::function<void(const std::u16string& aText)>;
using TKyvProtoTick = std::function<void(TTzqTick32 aTick)>;
using TKyvProtoProtocolError =
    std::function<void(int32_t aAppExitCode, const std::u16string& aText, const std::u16string& aDebug)>;
using TKyvProtoAnswerWrong =
    std::function<void(const std::u16string& aWrongPassword, const std::u16string& aKyvMessage)>;
using TKyvProtoHandshaking =
    std::function<void(int32_t aClientProtocol, const std::u16string& aDebug)>;
using TKyvProtoHandshaked = std::function<void(int32_t aLastClientVersion, int32_t aServerVersion,
                                               const std::u16string& aText)>;

class TKyvProtocol : public TThread, private TKyvItemSink {
 public:
  // aFlat: the command ring to the manager; aConnMaker: makes the connection
  // and its parameters; aPreCapturedTime in ms.
  TKyvProtocol(TTzqBufferPtr* aTxPtrs, TTzqPoolBuffers* aPool, TKyvQueueFlat* aFlat,
               TKyvProtoSettings aSettings, TKyvConnectionMaker* aConnMaker,
               int32_t aPreCapturedTime);
  // Stops and joins the thread first.
  ~TKyvProtocol() override;

  // A reception without a voice message for this long has ended (its
  // voice stopped without its end). Counted from the arrival of the last
  // message, which plays at that moment or later.
  static constexpr TTzqTick32 cRxSilenceEndTicks = 4000;

  // ---- requests (any thread; none waits). While a connect runs only
  // Disconnect, ForceDisconnect, ForceAbortThread and the destructor break
  // it; other requests wait for its end.
  void Connect();
  void Disconnect();
  void ForceDisconnect();
  void ForceAbortThread();
  // Of TxRequest and TxStop, and of RxEnable and RxDisable, the call made
  // last decides when both wait for the same pass.
  void TxStop();
  void TxRequest();
  void RxRequest() { Request(pwf_RxRequest); }
  void RxEnable();
  void RxDisable();
  void TxData() { WakeThread(); }
  void TxWaitForEndOfTxData();
  void ClearTxBuf();
  void SendUnknownCommand();
  // Raises "Not connected to server" before the login completed; the thread
  // then owns the message.
  void SendMessage(std::unique_ptr<TKyvMessage> aMessage);
  void SetVisibleStatus(TKyvVisibleStatus aValue);
  TKyvVisibleStatus VisibleStatus() const { return f_VisibleStatus.load(); }

  // Moderator and owner requests: "Not connected to server" unless logged
  // in, "No rights to perform operation" without the right. Each request is
  // queued with its own argument.
  void AdminMuteClient(const std::string& aClientID);
  void AdminUnmuteClient(const std::string& aClientID);
  void AdminBlockClient(const std::string& aClientID);
  void AdminUnblockClient(const std::string& aClientID);
  void OwnerMakeAdmin(const std::string& aClientID);
  void OwnerDeleteAdmin(const std::string& aClientID);
  void AccessListEnable();
  void AccessListDisable();
  void AccessMarkedEnable();
  void AccessMarkedDisable();
  void AccessAddEMail(const std::u16string& aEMail);
  void AccessDeleteEMail(const std::u16string& aEMail);
  void AccessMarkEMail(const std::u16string& aEMail);
  void AccessUnmarkEMail(const std::u16string& aEMail);
  void AccessInfoToSet(const std::u16string& aNewAccessInfo);

  // ---- readers for the manager (any thread)
  bool GetWarning(std::u16string& aWarning) { return f_OnWarning_FIFO.PullData(aWarning); }
  bool GetMarker(uint8_t& aMarker);
  std::unique_ptr<TKyvMessage> GetMessage() { return f_MessageRxQueue.GetMessage(); }
  // The newest client list; aClients is left as it was when none is queued.
  bool GetClients(TKyvClientsArrayRef& aClients) { return f_CLQ.PullLastData(aClients); }
  // The statistic of the last reception or transmission that ended.
  void GetStatistic(TKyvProtocolStatistic& aStat) const;
  // The statistic of the reception or transmission that runs, counted up to
  // now; false, with the last run's, when none runs.
  bool GetRunningStatistic(TKyvProtocolStatistic& aStat) const;
  bool Connected() const;
  TKyvProtocolState State() const { return f_State.load(); }
  std::u16string NetworkName() const;
  std::string FactClientID() const;
  std::u16string FactClientIDW() const;
  std::u16string AccessInfo() const;
  // The numeric address of the connected server ("" through a proxy or
  // without a link).
  std::u16string ServerIP() const;
  TKyvClientPrivilege Privilege() const { return f_Privilege.load(); }
  int32_t ProtoExtFlagsWork() const { return f_ExtProtoFlagsWork.load(); }
  std::u16string ProtocolName() const;
  TKyvNetworksArray NetworksArray() const;
  TKyvBlockMuteArray BlocksArray() const;
  TKyvBlockMuteArray MutesArray() const;
  TKyvAdminsArray AdminsArray() const;
  TKyvRightsArray RightsArray() const;
  TKyvModesArray ModesArray() const;
  TKyvNoticesArray NoticesArray() const;
  bool ThreadIsRunning() const { return f_ThreadIsRunning.load(); }

  int32_t ErrorsUnknown() const { return f_Errors_Unknown.load(); }
  int32_t ErrorsBlock() const { return f_Errors_Block.load(); }
  int32_t ErrorsWrong() const { return f_Errors_Wrong.load(); }
  int32_t ErrorsResponse() const { return f_Errors_Response.load(); }
  int32_t ErrorsHandshake() const { return f_Errors_Handshake.load(); }
  void ClearErrors();

  // ---- set before Connect (not while the thread works on a link)
  TKyvLinkAttr* Attr() const { return e_Attr; }
  void SetAttr(TKyvLinkAttr* aAttr) { e_Attr = aAttr; }
  TKyvProtoSoundWriter* Writer() const { return e_Writer; }
  void SetWriter(TKyvProtoSoundWriter* aWriter) { e_Writer = aWriter; }
  void SetServerAddress(const std::u16string& aValue);
  std::u16string ServerAddress() const;
  void SetServerPort(int32_t aValue) { f_ServerPort.store(aValue); }
  int32_t ServerPort() const { return f_ServerPort.load(); }
  void SetServerProxyUseFlag(TKyvUseProxyFlag aValue) { f_ServerProxyUseFlag.store(aValue); }
  TKyvUseProxyFlag ServerProxyUseFlag() const { return f_ServerProxyUseFlag.load(); }
  void SetNetworkNameToConnect(const std::u16string& aValue);
  void SetClientVersion(int32_t aValue) { f_ClientVersion.store(aValue); }
  int32_t ClientVersion() const { return f_ClientVersion.load(); }
  void SetDisableAck(bool aValue) { f_DisableAck.store(aValue); }
  bool DisableAck() const { return f_DisableAck.load(); }
  void SetDisconnectAfterConnect(bool aValue) { f_DisconnectAfterConnect.store(aValue); }
  void SetDisconnectAfterConnectStr(bool aValue) { f_DisconnectAfterConnectStr.store(aValue); }
  void SetDisconnectAfterReceiveHandshakeAnswer(bool aValue) {
    f_DisconnectAfterReceiveHandshakeAnswer.store(aValue);
  }
  TGSM49Processor& GSM() { return f_GSM; }

  // Events: assigned before the first Connect; they run on the protocol
  // thread. OnInfo is never raised by the thread.
  TKyvProtoText OnInfo, OnError, OnConnectError;
  // A text message that cannot be sent (no recipient for a private one, no
  // link). The message is lost, the link is not: OnError would end it.
  TKyvProtoText OnMessageError;
  TKyvProtoNotify OnWarning;
  std::function<void(TKyvProxyType, const std::u16string&, int32_t)> OnProxyConnecting;
  TKyvProtoNotify OnProxyConnected;
  std::function<void(TKyvProxyType, const std::u16string&)> OnProxyConnectError;
  std::function<void(const std::u16string&, int32_t)> OnConnecting;
  TKyvProtoNotify OnConnected;
  TKyvProtoProtocolError OnProtocolError;
  TKyvProtoAnswerWrong OnProtocolAnswerWrong;
  TKyvProtoText OnProtocolAnswerBlock, OnProtocolAnswerError, OnProtocolAnswerDupl;
  TKyvProtoNotify OnPeerDisconnected, OnDisconnecting, OnDisconnected;
  TKyvProtoHandshaking OnHandshaking;
  TKyvProtoHandshaked OnHandshaked;
  TKyvProtoNotify OnLogin1, OnLogged1, OnLogin2, OnLogged2, OnLogin3, OnLogged3,
      OnProtocolInitiated;
  TKyvProtoNotify OnMarker, OnKeepalive, OnServerTimeout;
  TKyvProtoNotify OnClientsArray;
  TKyvProtoTick OnNetworksArray, OnBlocksArray, OnMutesArray, OnAdminsArray, OnRightsArray,
      OnModesArray, OnNoticesArray;
  TKyvProtoNotify OnMessage;
  TKyvProtoNotify OnRxStart, OnRxData, OnRxStop, OnRxAborted;
  std::function<void(TTzqTick32 aTicks)> OnRxSkipTime;
  TKyvProtoNotify OnBufferPoolUnderflow;
  TKyvProtoNotify OnTxApproved, OnTxRejected, OnTxNotApproved, OnTxAbortedByServer,
      OnTxDataWritten, OnTxDataEnded;

  // ---- output and input primitives of the login handlers and readers
  // (protocol thread). A write failure drops the link and is not raised:
  // false tells the caller that the bytes did not go out (also when a stop
  // ended the write), and nothing more of that link may be reported.
  bool Write(const void* aBuffer, int32_t aCount);
  bool WriteA(const std::string& aBytes) { return Write(aBytes.data(), static_cast<int32_t>(aBytes.size())); }
  bool Flush();
  // A command line: written, flushed and then announced by OnTxDataWritten.
  bool SendLine(const std::string& aLine);
  // One line of at most aMaxLen bytes; a read failure or time-out resets the
  // link and raises. While a whole fixed-size item is acted on, ReadExact
  // reads its bytes.
  std::string ReadLnAnsi(int32_t aMaxLen);
  void ReadExact(void* aBuffer, int32_t aCount);
  void DoTxDataWritten() { if (OnTxDataWritten) OnTxDataWritten(); }
  TKyvConnection& Comm() { return *f_Comm; }
  TAnsiUnicodeConverter& Converter() { return f_Auth; }
  FastStringA& Fast() { return f_Fast; }
  int32_t ExtFlagsWork() const { return f_ExtProtoFlagsWork.load(); }
  TKyvProtoCustom* Handler() { return f_Handler.get(); }

  // The list readers' bytes: lines and skips over the connection, with the
  // read time-out checked.
  class TListInput : public TKyvListInput {
   public:
    explicit TListInput(TKyvProtocol& aOwner) : f_Owner(aOwner) {}
    std::string ReadListLine() override;
    void SkipBytes(int aCount) override;

   private:
    TKyvProtocol& f_Owner;
  };

  // The millisecond clock of the thread; tests may replace it before Start.
  std::function<TTzqTick32()> Clock;

 protected:
  void Execute() override;

 private:
  friend class TKyvProtoCustom;
  friend class TKyvProto2010002;
  friend class TKyvProto2012000;
  friend struct TKyvProtoTestAccess;

  struct TPendingCommand {
    TKyvModeratorRequest Kind;
    std::string ClientID;
    std::u16string Text;
  };

  TTzqTick32 Now() const { return Clock ? Clock() : GetTicksNow(); }
  static TTzqTick32 GetTicksNow();
  void Request(TKyvProtocolWakeFlag aFlag);
  // Interrupts the thread's wait; during a connect only when aBreakConnect.
  void WakeThread(bool aBreakConnect = false);
  bool TakeFlag(TKyvProtocolWakeFlag aFlag) { return f_WakeF[aFlag].exchange(false); }
  bool AnyFlag() const;
  void QueueCommand(TKyvModeratorRequest aRequest, std::string aClientID, std::u16string aText);
  void SendQueuedCommands();
  bool OnePass();
  std::u16string NetworkNameToConnect() const;
  void SendQueuedMessages();
  void SendTextMessage(std::unique_ptr<TKyvMessage> aMessage);
  void RaiseError(const std::u16string& aText) { if (OnError) OnError(aText); }
  void RaiseMessageError(const std::u16string& aText) { if (OnMessageError) OnMessageError(aText); }
  void PushWarning(const std::u16string& aText);
  void SetState(TKyvProtocolState aState) { f_State.store(aState); }
  TKyvProtocolState GetState() const { return f_State.load(); }

  // Link state.
  void ResetLinkState();
  void DropLink();
  // The link is gone: dropped, reset, aError reported when given, then
  // OnDisconnected, the last event of the link.
  void EndLink(const std::u16string& aError = std::u16string());
  bool ProcessState();
  bool StepConnecting();
  bool StepHandshaking();
  bool StepLinkStates();
  // The server's items are parsed from whatever has arrived, so that the
  // thread never waits inside one: a reception's silence, the carrier's
  // requests and our own voice run on every pass whatever is half read.
  // Moves what the connection holds and what the socket has now into the
  // reader, up to the reader's bound; false when nothing came.
  bool TakeArrivedBytes();
  // The reader's side of the marker table (proto_markers).
  TKyvItemParse* BeginItem(uint8_t aMarker) override;
  void EndItem() override;
  TKyvItemParse* FixedItem(int32_t aCount, std::function<void()> aEnd);
  template <class A, class F>
  TKyvItemParse* OpenItem(std::unique_ptr<TKyvListItem<A>> aItem, F aEnd);
  TKyvItemParse* TextMessageItem(bool aUtf8);
  TKyvItemParse* NetworksMarkerItem();
  TKyvItemParse* ListMarkerItem(uint8_t aMarker);
  void TakeTextMessage(std::unique_ptr<TKyvMessage> aMsg);
  void TakeNetworks(TKyvNetworksArray&& aNets);
  void ClearItems();
  // Marks the time a connect runs, in which only a disconnect may interrupt
  // the thread's wait.
  void SetConnectRunning(bool aValue);
  void BindConnectionEvents();
  void FailProtocol(const std::u16string& aText, const std::u16string& aDebug);
  void ParseLoginAnswer(const std::string& aLine);
  void CompleteLogin();
  bool SendRxLine();
  void HandleDisconnectRequest();
  bool WaitInPass();

  // Markers.
  void HandleKeepalive();
  void HandleTxApprove();
  void ToggleStatusAfterFullList();
  void PublishClients();
  [[noreturn]] void UnknownMarker();
  bool MarkerAllowed(uint8_t aMarker) const;
  const TKyvClientRec* ClientAt(int32_t aIndex) const;

  // Voice.
  void ReceiveSound(bool aShort);
  void StartRx(const TKyvClientRec& aSpeaker);
  void StopRx();
  void AbortRx();
  void QueueRxStop();
  // A reception or transmission that a lost link cut ends here, before the
  // manager hears of the loss.
  void EndRunOfLostLink();
  void DecodeRxFrame(int32_t aBlocks);
  void DoTxRequest();
  void RejectTx();
  void ApproveTx();
  void AbortTxByServer();
  void EndTx();
  void DropTxBlocks();
  void DropTxBlocksKeepPreCaptured();
  void ResetEncoder();
  void SendTxFrames();
  bool TakeTxBlocks();
  bool EncodeNextSlot();
  bool SendTxMessage();
  TTzqTick32 TxWaitTime();
  // The transmission's data has ended: fixed, statistics closed, reported.
  void EndTxData(TTzqTick32 aNow);
  void ResetRunStat(TTzqTick32 aTick);
  TKyvProtocolStatistic RunStatistic() const;
  // The current run ends at aEndTick: its statistic becomes the one that
  // GetStatistic gives. Only the first end of a run counts.
  void EndRun(TTzqTick32 aEndTick);
  void RecorderOpen(bool aServer, const std::u16string& aBandChannel, const std::u16string& aCountry,
                    const std::u16string& aCity, const std::u16string& aCallsign,
                    const std::u16string& aDescription);
  void RecorderClose() { if (e_Writer) e_Writer->CloseWrite(); }

  // Owned elsewhere.
  TKyvProtoSoundWriter* e_Writer = nullptr;
  TKyvLinkAttr* e_Attr = nullptr;
  TKyvConnectionMaker* e_ConnMaker;
  TTzqPoolBuffers* e_Pool;
  TTzqBufferPtr* e_TxPtrs;
  TKyvQueueFlat* e_Flat;

  // Protocol thread only unless noted.
  TAnsiUnicodeConverter f_Auth;
  std::unique_ptr<TKyvConnection> f_Comm;
  std::unique_ptr<TKyvProtoCustom> f_Handler;
  std::atomic<bool> f_MarkedToDisconnect{false};
  std::atomic<int32_t> f_ExtProtoFlagsWork{0};
  TTzqBufferPtr f_Markers;  // locked itself
  TGSM49Processor f_GSM;
  TFifoStringThreadSafeU f_OnWarning_FIFO;
  TKyvClientListQueue f_CLQ;
  TKyvMessageQueue f_MessageRxQueue;
  TKyvMessageQueue f_MessageTxQueue;
  FastStringA f_Fast;

  // Protocol thread only; the manager gets the lists through f_CLQ.
  std::shared_ptr<const TKyvClientsArray> f_ClientsArray;
  // Read by the manager.
  mutable TTzqMutex f_PubLock;
  TKyvNetworksArray f_NetworksArray GUARDED_BY(f_PubLock);
  TKyvBlockMuteArray f_BlocksArray GUARDED_BY(f_PubLock), f_MutesArray GUARDED_BY(f_PubLock);
  TKyvAdminsArray f_AdminsArray GUARDED_BY(f_PubLock);
  TKyvRightsArray f_RightsArray GUARDED_BY(f_PubLock);
  TKyvModesArray f_ModesArray GUARDED_BY(f_PubLock);
  TKyvNoticesArray f_NoticesArray GUARDED_BY(f_PubLock);
  std::u16string f_FactNetworkName GUARDED_BY(f_PubLock);
  std::u16string f_AccessInfo GUARDED_BY(f_PubLock);
  std::string f_FactClientIDFromServer GUARDED_BY(f_PubLock);
  std::u16string f_FactClientIDFromServerW GUARDED_BY(f_PubLock);
  std::u16string f_Handler_ProtocolName GUARDED_BY(f_PubLock);
  std::u16string f_ServerAddress GUARDED_BY(f_PubLock);
  std::u16string f_NetworkNameToConnect GUARDED_BY(f_PubLock);
  // Set by the protocol thread when a link connects, emptied when it ends.
  std::u16string f_ServerIP GUARDED_BY(f_PubLock);

  // The server's bytes not parsed yet and the item they belong to.
  TKyvItemReader f_Reader;
  std::string f_Arrived;  // one take from the connection on its way in
  // The open item: its parse (a fixed-size one in f_ItemFixed, read by
  // ReadExact from f_ItemFixedPos while f_ItemEnd runs), what acts on it
  // once whole, the client list a change block applies to, and whether a
  // keep-alive answer may follow it.
  TKyvItemBytes f_ItemFixed;
  size_t f_ItemFixedPos = 0;
  bool f_ItemFixedOpen = false;
  std::unique_ptr<TKyvItemParse> f_ItemParse;
  std::function<void()> f_ItemEnd;
  std::shared_ptr<const TKyvClientsArray> f_ItemBase;
  bool f_ItemAnswer = true;
  // Keep-alives came in this pass: the manager hears of them once, after
  // it, as it would merge them anyway.
  bool f_KeepaliveDue = false;
  // The server closed the link after the bytes the reader holds now.
  bool f_PeerGone = false;
  std::u16string f_PeerGoneText;
  TKyvClientRec f_SpeakerInfo, f_MessengerInfo;
  bool f_SpeakerInfoIsSet = false, f_MessengerInfoIsSet = false;
  uint8_t f_Marker = 0;
  std::string f_RxActiveClientID;
  bool f_RxActiveBlackListed = false;
  TKyvProtocolWakeFlags f_WakeF;
  // What the last of TxRequest / TxStop and of RxEnable / RxDisable asked.
  std::atomic<bool> f_TxWanted{false}, f_RxWanted{false};
  // Held while a request decides whether to interrupt the thread's wait,
  // and while the thread marks the start and end of a connect.
  TTzqMutex f_WakeLock;
  bool f_ConnectRunning GUARDED_BY(f_WakeLock) = false;
  TTzqMutex f_CmdLock;
  std::deque<TPendingCommand> f_Commands GUARDED_BY(f_CmdLock);
  TTzqTick32 f_Last_ServerActivity = 0, f_Last_TxRequest = 0, f_Last_P_Answer = 0;
  std::atomic<TKyvUseProxyFlag> f_ServerProxyUseFlag{kupf_DEFAULT};
  std::atomic<int32_t> f_ServerPort{0};
  std::atomic<TKyvProtocolState> f_State{PROTO_STATE_DISCONNECTED};
  TKyvSortedAnsiStringList f_IdNoSoundList;  // filled before the thread starts
  TTzqTick32 f_CurFrameTick = 0;
  // The last voice message was dropped for a speaker outside the client
  // list: only the first of a row is reported.
  bool f_StraySpeaker = false;
  int32_t f_SoundTime = 0, f_SkipBlocks = 0;
  const int32_t f_RxAlignTime;
  const bool f_RxAlignEnabled;
  const bool f_Zadrot;
  std::string f_ServerHandshakeResponse;
  std::atomic<int32_t> f_ServerVersion{0}, f_LastClientVersion{0};
  std::atomic<int32_t> f_ClientVersion{KyvClientVersion};
  std::atomic<TKyvClientPrivilege> f_Privilege{clpr_NONE};
  std::atomic<TKyvVisibleStatus> f_VisibleStatus{vs_Available};
  const bool f_GsmPassMode;
  std::unique_ptr<TGsmPassExtractor> f_GsmPassExtractor;
  std::atomic<bool> f_DisableAck{false};
  std::atomic<bool> f_RxEnabled{false};
  // Statistics of the current run (written by the protocol thread, read by
  // GetRunningStatistic from any thread), and of the last run that ended,
  // which GetStatistic reads. No run has begun yet: none runs.
  std::atomic<TTzqTick32> f_StatStartTick{0}, f_StatEndTick{0};
  std::atomic<int32_t> f_StatBlocks{0}, f_Stat_Loops{0}, f_Stat_Waits{0};
  std::atomic<bool> f_RunEnded{true};
  // A lost link has ended the running reception or transmission; a new run
  // or the reset of the link clears it.
  bool f_RunCut = false;
  mutable TTzqMutex f_StatLock;
  TKyvProtocolStatistic f_LastRunStat GUARDED_BY(f_StatLock){};
  TKyvProtoRxSoundData f_GSMDataRx{};
  TKyvProtoClientTxSoundData f_GSMDataTx{};
  std::atomic<int32_t> f_Errors_Unknown{0}, f_Errors_Block{0}, f_Errors_Wrong{0},
      f_Errors_Response{0}, f_Errors_Handshake{0};
  std::atomic<bool> f_DisconnectAfterConnect{false}, f_DisconnectAfterConnectStr{false},
      f_DisconnectAfterReceiveHandshakeAnswer{false};
  std::atomic<bool> f_ThreadIsRunning{false};
  const int32_t f_PreCapturedBlocks;

  // Transmit state.
  std::array<PKyvPCMBlock, 64> f_EncBufs{};
  int32_t f_EncBlocksToEncode = 0, f_EncBlocksEncoded = 0, f_EncodedGSMFrames = 0;
  bool f_WaitTxFirstFrameLock = false;
  // A "TX0" of ours that the server has not granted yet, also once we took
  // the request back: a grant for it then is handed back at once. Protocol
  // thread only.
  bool f_TxRequestUnanswered = false;
  TTzqTick32 f_LastTxTick = 0;
  std::atomic<TKyvProtoTxWaitEndStatus> f_TxWaitsEndStatus{ptwes_NONE};
};
