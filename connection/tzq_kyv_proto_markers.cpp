// The protocol thread's side of the server's marker stream: the marker
// table, the keep-alive answer, the transmit approval, received text
// messages and the hand-over of the lists that the list readers parse.
#include <string>

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_proto.h"
#include "foundation/tzq_charset.h"

namespace {

template <class F, class... A>
void Fire(const F& aEvent, A&&... aArgs) {
  if (aEvent) aEvent(std::forward<A>(aArgs)...);
}

// More text lines than any message needs; a count beyond it is a protocol
// error rather than an unbounded allocation.
constexpr int32_t KyvMessageLinesMax = 65535;

}  // namespace

bool TKyvProtocol::MarkerAllowed(uint8_t aMarker) const {
  const int32_t ext = f_ExtProtoFlagsWork.load();
  switch (aMarker) {
    case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
    case 11: case 129: case 130: case 131: case 132: case 133: case 134: case 135: case 139:
      return true;
    case 128: return (ext & KYV_SEF_LIST_FORMAT) == ProtoListFormat_NOLIST;
    case 136: case 138: return (ext & KYV_SEF_UTF8) != 0;
    case 137: return (ext & KYV_SEF_SOUND_ACK) != 0;
    case 140: case 141: return (ext & KYV_SEF_COMPRESS_LIST) != 0;
    case 142: case 143: return (ext & KYV_SEF_SPEAKER_INFO) != 0;
    default: return false;
  }
}

void TKyvProtocol::UnknownMarker() {
  f_Markers.PutPointerToBuffer(reinterpret_cast<void*>(static_cast<uintptr_t>(f_Marker)));
  Fire(OnMarker);
  throw EKyvErrorKyvProtocol(u"Unknown marker: " + AsciiToText(std::to_string(f_Marker).c_str()));
}

void TKyvProtocol::HandleMarker() {
  f_Last_ServerActivity = Now();
  if (!MarkerAllowed(f_Marker)) UnknownMarker();
  bool answer = true;
  switch (f_Marker) {
    case 0: HandleKeepalive(); break;
    case 1: HandleTxApprove(); break;
    case 2: ReceiveSound(false); break;
    case 129: ReceiveSound(true); break;
    case 4: ReadTextMessage(false); break;
    case 133: ReadTextMessage(true); break;
    case 5: ReadNetworksMarker(); break;
    case 128: case 140: case 141: break;
    case 137: {
      Fire(OnKeepalive);
      const TKyvProtocolState s = GetState();
      if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) answer = false;
      break;
    }
    default:
      ReadListMarker(f_Marker);
      if (f_Marker == 3) ToggleStatusAfterFullList();
      break;
  }
  if (!answer || !f_Comm->Connected()) return;
  if (TicksDiff(f_Last_P_Answer, f_Last_ServerActivity) >= 400) {
    f_Last_P_Answer = f_Last_ServerActivity;
    bool sent = false;
    try {
      sent = f_Comm->Write(KyvLineKeepalive.data(), static_cast<int32_t>(KyvLineKeepalive.size()));
      f_Comm->CheckWriteTimeout();
      f_Comm->Flush();
    } catch (...) {
      DropLink();
      throw;
    }
    if (sent) DoTxDataWritten();
  }
}

void TKyvProtocol::HandleKeepalive() {
  switch (GetState()) {
    case PROTO_STATE_LOGIN_SEQ:
    case PROTO_STATE_IDLE:
      Fire(OnKeepalive);
      break;
    case PROTO_STATE_RX:
      StopRx();
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      if (TicksDiff(f_Last_TxRequest, Now()) < 500) {
        Fire(OnKeepalive);
        break;
      }
      f_Last_TxRequest += 500;
      if (f_WaitTxFirstFrameLock) DropTxBlocksKeepPreCaptured();
      Fire(OnTxNotApproved);
      SendLine(std::string(KyvLineTx0));
      break;
    case PROTO_STATE_TX:
      AbortTxByServer();
      break;
    default:
      break;
  }
}

const TKyvClientRec* TKyvProtocol::ClientAt(int32_t aIndex) const {
  const TKyvClientsArray* list = f_ClientsArray.get();
  if (!list || aIndex < 0 || static_cast<size_t>(aIndex) >= list->size()) return nullptr;
  return &(*list)[static_cast<size_t>(aIndex)];
}

void TKyvProtocol::HandleTxApprove() {
  uint8_t b[2];
  ReadExact(b, 2);
  const int32_t index = (int32_t(b[0]) << 8 | b[1]) - 1;
  std::string own;
  {
    TTzqLockGuard lock(f_PubLock);
    own = f_FactClientIDFromServer;
  }
  if (own.empty()) {
    const TKyvClientRec* rec = ClientAt(index);
    const int32_t format = f_ExtProtoFlagsWork.load() & KYV_SEF_LIST_FORMAT;
    // A kept list must hold the index; without a list it cannot be checked.
    if (!rec && (format == ProtoListFormat_KYV || format == ProtoListFormat_DIFF))
      throw EKyvErrorKyvProtocol(u"Own client index outside the client list: " +
                                 AsciiToText(std::to_string(index + 1).c_str()));
    if (rec) {
      own = rec->cr_ClientID;
      TTzqLockGuard lock(f_PubLock);
      f_FactClientIDFromServer = own;
      f_FactClientIDFromServerW = AnsiToWideExtend(own);
    }
  }
  if (e_Writer) e_Writer->SetClientID(own);
  const bool owed = f_TxRequestUnanswered;
  f_TxRequestUnanswered = false;
  if (GetState() != PROTO_STATE_TX_REQ_WAITS_APPROVE) {
    // The grant of a request we took back: the server now holds the
    // network's floor for us, and nobody else could talk until it gave up.
    // It is handed back as the end of a transmission hands it back. (In a
    // transmission the grant is a repeat of the one it runs on.)
    if (owed && GetState() != PROTO_STATE_TX) SendRxLine();
    return;
  }
  SetState(PROTO_STATE_TX);
  try {
    Fire(OnTxApproved);
  } catch (const std::exception& e) {
    const Exception* ex = dynamic_cast<const Exception*>(&e);
    RaiseError(ex ? ex->Message() : SystemAnsiToUnicode(e.what()));
    // Refuse the transmission the manager could not start.
    SetState(PROTO_STATE_TX_REQ_WAITS_APPROVE);
    RejectTx();
  }
}

// A message that breaks its own format is dropped without a word; a failing
// read means the link is lost and is reported as such.
void TKyvProtocol::ReadTextMessage(bool aUtf8) {
  const std::string countLine = ReadLnAnsi(2048);
  int32_t count = 0;
  if (!TryAnsiStrToInt(countLine, count) || count <= 1) return;
  if (count > KyvMessageLinesMax + 2)
    throw EKyvErrorKyvProtocol(u"Invalid message line count: " +
                               AsciiToText(std::to_string(count).c_str()));
  auto msg = std::make_unique<TKyvMessage>();
  msg->ClientIdFrom = ReadLnAnsi(2048);
  const int32_t format = f_ExtProtoFlagsWork.load() & KYV_SEF_LIST_FORMAT;
  const TKyvClientRec* from = nullptr;
  if (format == ProtoListFormat_NOLIST || format == ProtoListFormat_COUNT) {
    if (f_MessengerInfoIsSet) from = &f_MessengerInfo;
  } else if (f_ClientsArray) {
    for (const auto& c : *f_ClientsArray)
      if (c.cr_ClientID == msg->ClientIdFrom) {
        from = &c;
        break;
      }
  }
  if (from) {
    msg->ClientFromCallsignOpName = from->CallsignOpname;
    msg->ClientFromCityCityPart = from->CityCityPart;
  }
  for (int32_t i = 0; i < count - 2; ++i) {
    const std::string line = ReadLnAnsi(2048);
    msg->AddLine(aUtf8 ? Utf8BufToUnicode(line.data(), static_cast<int>(line.size()))
                       : f_Auth.AnsiToUnicode(line));
  }
  const std::string last = ReadLnAnsi(2048);
  if (last != "A" && last != "P") return;
  msg->PrivateMessage = last == "P";
  f_MessageRxQueue.PutMessage(std::move(msg));
  Fire(OnMessage);
}

void TKyvProtocol::ReadNetworksMarker() {
  TListInput in(*this);
  TKyvNetworksArray nets =
      ReadNetworks(in, f_Auth, static_cast<uint32_t>(f_ExtProtoFlagsWork.load()));
  const TTzqTick32 tick = Now();
  {
    TTzqLockGuard lock(f_PubLock);
    f_NetworksArray = nets;
  }
  Fire(OnNetworksArray, tick);
  if (GetState() != PROTO_STATE_LOGIN_SEQ) return;
  // The server has closed the link after this list: a login on a link that
  // has ended is not completed (its close follows at once).
  if (f_PeerGone) return;
  Fire(OnLogged3);
  std::u16string network;
  {
    TTzqLockGuard lock(f_PubLock);
    network = f_FactNetworkName;
  }
  if (network.empty()) {
    const int32_t i = FindNetworkIndex(nets, NetworkNameToConnect());
    network = nets[i >= 0 ? static_cast<size_t>(i) : 0].NetworkName;
    TTzqLockGuard lock(f_PubLock);
    f_FactNetworkName = network;
  }
  CompleteLogin();
}

void TKyvProtocol::PublishClients() {
  f_CLQ.PushData(f_ClientsArray);
  Fire(OnClientsArray);
}

void TKyvProtocol::ReadListMarker(uint8_t aMarker) {
  TListInput in(*this);
  const TTzqTick32 tick = Now();
  auto setClients = [this](TKyvClientsArray&& aList) {
    f_ClientsArray = std::make_shared<const TKyvClientsArray>(std::move(aList));
    PublishClients();
  };
  // aField: the member that the manager reads under f_PubLock.
  auto store = [this, tick](auto aField, auto&& aList, const TKyvProtoTick& aEvent) {
    {
      TTzqLockGuard lock(f_PubLock);
      this->*aField = std::move(aList);
    }
    Fire(aEvent, tick);
  };
  switch (aMarker) {
    case 3: setClients(ReadClientListTags(in, f_Auth)); break;
    case 130: setClients(ReadClientCount(in)); break;
    case 131: setClients(ReadClientListTlv(in, f_Auth)); break;
    case 132: {
      static const TKyvClientsArray kEmpty;
      setClients(ReadClientListDelta(in, f_Auth, f_ClientsArray ? *f_ClientsArray : kEmpty));
      break;
    }
    case 8: store(&TKyvProtocol::f_BlocksArray, ReadBanMuteListTags(in, f_Auth), OnBlocksArray); break;
    case 9: store(&TKyvProtocol::f_MutesArray, ReadBanMuteListTags(in, f_Auth), OnMutesArray); break;
    case 134: store(&TKyvProtocol::f_BlocksArray, ReadBanMuteListTlv(in, f_Auth), OnBlocksArray); break;
    case 135: store(&TKyvProtocol::f_MutesArray, ReadBanMuteListTlv(in, f_Auth), OnMutesArray); break;
    case 6: store(&TKyvProtocol::f_AdminsArray, ReadAdminListTags(in, f_Auth), OnAdminsArray); break;
    case 136: store(&TKyvProtocol::f_AdminsArray, ReadAdminListTlv(in, f_Auth), OnAdminsArray); break;
    case 7: store(&TKyvProtocol::f_RightsArray, ReadAccessListTags(in, f_Auth), OnRightsArray); break;
    case 139: store(&TKyvProtocol::f_RightsArray, ReadAccessListTlv(in, f_Auth), OnRightsArray); break;
    case 10: store(&TKyvProtocol::f_ModesArray, ReadAccessModes(in), OnModesArray); break;
    case 11: store(&TKyvProtocol::f_NoticesArray, ReadNotices(in, f_Auth, false), OnNoticesArray); break;
    case 138: store(&TKyvProtocol::f_NoticesArray, ReadNotices(in, f_Auth, true), OnNoticesArray); break;
    case 142:
      f_SpeakerInfo = ReadSpeakerInfo(in, f_Auth, f_SpeakerInfo);
      f_SpeakerInfoIsSet = true;
      break;
    case 143:
      f_MessengerInfo = ReadMessengerInfo(in, f_Auth, f_MessengerInfo);
      f_MessengerInfoIsSet = true;
      break;
    default:
      UnknownMarker();
  }
}

void TKyvProtocol::ToggleStatusAfterFullList() {
  if (!f_Zadrot) return;
  TKyvVisibleStatus s = f_VisibleStatus.load();
  s = s == vs_Available ? vs_NotAvailable : s == vs_NotAvailable ? vs_Available : vs_NotAvailable;
  f_VisibleStatus.store(s);
  f_Handler->SetVisibleStatus(s);
}
