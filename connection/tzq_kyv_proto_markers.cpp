// The protocol thread's side of the server's marker stream: the marker
// table, the keep-alive answer, the transmit approval, received text
// messages and the hand-over of the lists that the list readers parse.
#include <string>

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_proto.h"
#include "foundation/tzq_charset.h"

namespace {

// Calls an event only when a handler is set, so an unset one is skipped instead of throwing
// std::bad_function_call.
template <class F, class... A>
void Fire(const F& aEvent, A&&... aArgs) {
  if (aEvent) aEvent(std::forward<A>(aArgs)...);
}

// More text lines than any message needs; a count beyond it is a protocol
// error rather than an unbounded allocation.
constexpr int32_t KyvMessageLinesMax = 65535;

}  // namespace

// Markers 0 to 11 and the fixed set from 129 up are always accepted; the rest need the extension
// flags the server agreed to. Marker 128 is accepted only while the list format is NOLIST, and any
// marker not named here is refused.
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

// Queues the marker value as a pointer-sized number in f_Markers and fires OnMarker so the manager
// can see it, then always throws; callers never get control back.
void TKyvProtocol::UnknownMarker() {
  f_Markers.PutPointerToBuffer(reinterpret_cast<void*>(static_cast<uintptr_t>(f_Marker)));
  Fire(OnMarker);
  throw EKyvErrorKyvProtocol(u"Unknown marker: " + AsciiToText(std::to_string(f_Marker).c_str()));
}

// Stamps server activity and resets the per-item answer flag and end action before the marker is
// dispatched. It returns the parser that receives the payload, or nullptr when the marker has
// none; any end action set here runs later in EndItem.
TKyvItemParse* TKyvProtocol::BeginItem(uint8_t aMarker) {
  f_Marker = aMarker;
  f_Last_ServerActivity = Now();
  if (!MarkerAllowed(f_Marker)) UnknownMarker();
  f_ItemAnswer = true;
  f_ItemEnd = nullptr;
  switch (f_Marker) {
    case 0:
      f_ItemEnd = [this] { HandleKeepalive(); };
      return nullptr;
    case 1:
      // The two approval bytes are first gathered by the fixed item; HandleTxApprove then reads
      // them back with ReadExact while FixedItem keeps the item marked open.
      return FixedItem(2, [this] { HandleTxApprove(); });
    case 2:
      return FixedItem(static_cast<int32_t>(sizeof(f_GSMDataRx)), [this] { ReceiveSound(false); });
    case 129:
      return FixedItem(KyvShortRxSoundBytes, [this] { ReceiveSound(true); });
    case 4: return TextMessageItem(false);
    case 133: return TextMessageItem(true);
    case 5: return NetworksMarkerItem();
    case 128: case 140: case 141: return nullptr;
    // A sound acknowledgement marks a keep-alive as due; while a transmission is requested or
    // running, no keep-alive answer is sent for it.
    case 137: {
      f_KeepaliveDue = true;
      const TKyvProtocolState s = GetState();
      if (s == PROTO_STATE_TX_REQ_WAITS_APPROVE || s == PROTO_STATE_TX) f_ItemAnswer = false;
      return nullptr;
    }
    default:
      return ListMarkerItem(f_Marker);
  }
}

// The end action is moved out and cleared before it runs, so it runs only once, even if it throws
// or opens another item. Only after it has run are the parser and the kept base list released,
// because the action still reads from them.
void TKyvProtocol::EndItem() {
  f_Last_ServerActivity = Now();
  if (f_ItemEnd) {
    const std::function<void()> end = std::move(f_ItemEnd);
    f_ItemEnd = nullptr;
    end();
  }
  f_ItemParse.reset();
  f_ItemBase.reset();
  if (!f_ItemAnswer || !f_Comm->Connected()) return;
  // Answers at most once per 400 ticks of server activity: with the last answer at 1000, activity
  // at 1300 sends nothing, and activity at 1400 sends and moves the mark to 1400.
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

// Reuses the single f_ItemFixed member for every fixed-size marker. TOpen resets the read position
// and marks the bytes readable only for the duration of the end callback, and its destructor
// closes them again even when the callback throws.
TKyvItemParse* TKyvProtocol::FixedItem(int32_t aCount, std::function<void()> aEnd) {
  f_ItemFixed = TKyvItemBytes(aCount);
  f_ItemEnd = [this, aEnd = std::move(aEnd)] {
    struct TOpen {
      TKyvProtocol& Owner;
      explicit TOpen(TKyvProtocol& aOwner) : Owner(aOwner) {
        Owner.f_ItemFixedPos = 0;
        Owner.f_ItemFixedOpen = true;
      }
      ~TOpen() { Owner.f_ItemFixedOpen = false; }
    } open(*this);
    aEnd();
  };
  return &f_ItemFixed;
}

// The item is owned by f_ItemParse and the end action holds only a raw pointer to it; this works
// because EndItem runs the action before it resets f_ItemParse.
template <class A, class F>
TKyvItemParse* TKyvProtocol::OpenItem(std::unique_ptr<TKyvListItem<A>> aItem, F aEnd) {
  TKyvListItem<A>* item = aItem.get();
  f_ItemParse = std::move(aItem);
  f_ItemEnd = [item, aEnd]() mutable { aEnd(item->TakeResult()); };
  return item;
}

void TKyvProtocol::HandleKeepalive() {
  switch (GetState()) {
    case PROTO_STATE_LOGIN_SEQ:
    case PROTO_STATE_IDLE:
      f_KeepaliveDue = true;
      break;
    case PROTO_STATE_RX:
      StopRx();
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      // A keep-alive within 500 ticks of the request just leaves it waiting. Later, with the
      // request at 1000 and a keep-alive at 1600, the mark moves to 1500, OnTxNotApproved fires
      // and the request line is sent again.
      if (TicksDiff(f_Last_TxRequest, Now()) < 500) {
        f_KeepaliveDue = true;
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

// Gives nullptr when there is no list yet or the index falls outside it, so a stale index from the
// server is never used to read.
const TKyvClientRec* TKyvProtocol::ClientAt(int32_t aIndex) const {
  const TKyvClientsArray* list = f_ClientsArray.get();
  if (!list || aIndex < 0 || static_cast<size_t>(aIndex) >= list->size()) return nullptr;
  return &(*list)[static_cast<size_t>(aIndex)];
}

void TKyvProtocol::HandleTxApprove() {
  uint8_t b[2];
  ReadExact(b, 2);
  // The index arrives as a big-endian, 1-based number: bytes 0x00 0x03 give list entry 2.
  const int32_t index = (int32_t(b[0]) << 8 | b[1]) - 1;
  std::string own;
  {
    TTzqLockGuard lock(f_PubLock);
    own = f_FactClientIDFromServer;
  }
  if (own.empty()) {
    // An index outside our list (one that shrank since the server counted)
    // leaves the own id unknown until a later approval names it, as without
    // a list; the approval itself stands.
    const TKyvClientRec* rec = ClientAt(index);
    if (rec) {
      own = rec->cr_ClientID;
      TTzqLockGuard lock(f_PubLock);
      f_FactClientIDFromServer = own;
      f_FactClientIDFromServerW = AnsiToWideExtend(own);
    }
  }
  if (e_Writer) e_Writer->SetClientID(own);
  // Read and cleared before the state check, so a late grant hands the floor back only once.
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
  // The state turns to TX before OnTxApproved fires, so the handler already sees a running
  // transmission. If the handler fails, the state is put back to waiting so that RejectTx, which
  // only acts on a waiting request, ends the run and frees the blocks.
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

namespace {

// A text message: a count line, then (for a count above 1) the sender's id,
// count - 2 text lines and the kind ("A" to all, "P" private). A message
// that breaks its own format is dropped without a word.
class TTextMessageItem final : public TKyvItemLines {
 public:
  TTextMessageItem(const TAnsiUnicodeConverter& aConv, bool aUtf8)
      : TKyvItemLines(0, true, 0, 2048), f_Conv(aConv), f_Utf8(aUtf8) {}

  // The message once whole; nullptr when it is dropped.
  std::unique_ptr<TKyvMessage> TakeMessage() { return f_Kept ? std::move(f_Msg) : nullptr; }

 protected:
  // A count that is unreadable or at most 1 yields no lines and no message, so the item ends with
  // TakeMessage giving nullptr.
  int32_t OnCount(const std::string& aLine) override {
    int32_t count = 0;
    if (!TryAnsiStrToInt(aLine, count) || count <= 1) return 0;
    if (count > KyvMessageLinesMax + 2)
      throw EKyvErrorKyvProtocol(u"Invalid message line count: " +
                                 AsciiToText(std::to_string(count).c_str()));
    f_Count = count;
    f_Msg = std::make_unique<TKyvMessage>();
    return count;
  }

  // For a count of 4, index 0 is the sender, indexes 1 and 2 are text, and index 3 is the kind.
  // Only "A" or "P" in that last line keeps the message.
  void OnLine(int32_t aIndex, const std::string& aLine) override {
    if (aIndex == 0) {
      f_Msg->ClientIdFrom = aLine;
    } else if (aIndex < f_Count - 1) {
      f_Msg->AddLine(f_Utf8 ? Utf8BufToUnicode(aLine.data(), static_cast<int>(aLine.size()))
                            : f_Conv.AnsiToUnicode(aLine));
    } else if (aLine == "A" || aLine == "P") {
      f_Msg->PrivateMessage = aLine == "P";
      f_Kept = true;
    }
  }

 private:
  const TAnsiUnicodeConverter& f_Conv;
  const bool f_Utf8;
  int32_t f_Count = 0;
  bool f_Kept = false;
  std::unique_ptr<TKyvMessage> f_Msg;
};

}  // namespace

// f_Auth serves as the charset converter for non-UTF-8 text, and the end action delivers only
// messages that kept their format.
TKyvItemParse* TKyvProtocol::TextMessageItem(bool aUtf8) {
  auto item = std::make_unique<TTextMessageItem>(f_Auth, aUtf8);
  TTextMessageItem* text = item.get();
  f_ItemParse = std::move(item);
  f_ItemEnd = [this, text] {
    if (auto msg = text->TakeMessage()) TakeTextMessage(std::move(msg));
  };
  return text;
}

void TKyvProtocol::TakeTextMessage(std::unique_ptr<TKyvMessage> aMsg) {
  const int32_t format = f_ExtProtoFlagsWork.load() & KYV_SEF_LIST_FORMAT;
  const TKyvClientRec* from = nullptr;
  // The NOLIST and COUNT formats carry no client records, so the sender's names come from the last
  // messenger info. Otherwise the sender is looked up by id in the client list, and an unknown
  // sender leaves the name fields unset.
  if (format == ProtoListFormat_NOLIST || format == ProtoListFormat_COUNT) {
    if (f_MessengerInfoIsSet) from = &f_MessengerInfo;
  } else if (f_ClientsArray) {
    for (const auto& c : *f_ClientsArray)
      if (c.cr_ClientID == aMsg->ClientIdFrom) {
        from = &c;
        break;
      }
  }
  if (from) {
    aMsg->ClientFromCallsignOpName = from->CallsignOpname;
    aMsg->ClientFromCityCityPart = from->CityCityPart;
  }
  f_MessageRxQueue.PutMessage(std::move(aMsg));
  Fire(OnMessage);
}

TKyvItemParse* TKyvProtocol::NetworksMarkerItem() {
  return OpenItem(NetworksItem(f_Auth, static_cast<uint32_t>(f_ExtProtoFlagsWork.load())),
                  [this](TKyvNetworksArray&& aNets) { TakeNetworks(std::move(aNets)); });
}

void TKyvProtocol::TakeNetworks(TKyvNetworksArray&& aNets) {
  // Takes a local copy first so the same list can be published under the lock and still be
  // searched for the login afterwards.
  const TKyvNetworksArray nets = std::move(aNets);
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
  // When no network name is known yet, the wanted network is used if it is in the list, otherwise
  // the first one. Index 0 is always there because the networks reader refuses an empty list.
  if (network.empty()) {
    const int32_t i = FindNetworkIndex(nets, NetworkNameToConnect());
    network = nets[i >= 0 ? static_cast<size_t>(i) : 0].NetworkName;
    TTzqLockGuard lock(f_PubLock);
    f_FactNetworkName = network;
  }
  CompleteLogin();
}

// Pushes the shared pointer itself, so a consumer keeps the list it got even after f_ClientsArray
// is replaced.
void TKyvProtocol::PublishClients() {
  f_CLQ.PushData(f_ClientsArray);
  Fire(OnClientsArray);
}

TKyvItemParse* TKyvProtocol::ListMarkerItem(uint8_t aMarker) {
  // Each new list becomes a fresh const object, so a list already handed out is never changed in
  // place.
  auto setClients = [this](TKyvClientsArray&& aList) {
    f_ClientsArray = std::make_shared<const TKyvClientsArray>(std::move(aList));
    PublishClients();
  };
  // aField: the member that the manager reads under f_PubLock.
  auto store = [this](auto aField, const TKyvProtoTick& aEvent) {
    return [this, aField, &aEvent](auto&& aList) {
      const TTzqTick32 tick = Now();
      {
        TTzqLockGuard lock(f_PubLock);
        this->*aField = std::move(aList);
      }
      Fire(aEvent, tick);
    };
  };
  switch (aMarker) {
    case 3:
      return OpenItem(ClientListTagsItem(f_Auth), [this, setClients](TKyvClientsArray&& aList) mutable {
        setClients(std::move(aList));
        ToggleStatusAfterFullList();
      });
    case 130: return OpenItem(ClientCountItem(), setClients);
    case 131: return OpenItem(ClientListTlvItem(f_Auth), setClients);
    case 132: {
      // Serves as the base when no full list has arrived yet, so the change lines apply to an
      // empty list.
      static const TKyvClientsArray kEmpty;
      // The list the changes apply to stays alive while they come.
      f_ItemBase = f_ClientsArray;
      return OpenItem(ClientListDeltaItem(f_Auth, f_ItemBase ? *f_ItemBase : kEmpty), setClients);
    }
    case 8: return OpenItem(BanMuteListTagsItem(f_Auth), store(&TKyvProtocol::f_BlocksArray, OnBlocksArray));
    case 9: return OpenItem(BanMuteListTagsItem(f_Auth), store(&TKyvProtocol::f_MutesArray, OnMutesArray));
    case 134: return OpenItem(BanMuteListTlvItem(f_Auth), store(&TKyvProtocol::f_BlocksArray, OnBlocksArray));
    case 135: return OpenItem(BanMuteListTlvItem(f_Auth), store(&TKyvProtocol::f_MutesArray, OnMutesArray));
    case 6: return OpenItem(AdminListTagsItem(f_Auth), store(&TKyvProtocol::f_AdminsArray, OnAdminsArray));
    case 136: return OpenItem(AdminListTlvItem(f_Auth), store(&TKyvProtocol::f_AdminsArray, OnAdminsArray));
    case 7: return OpenItem(AccessListTagsItem(f_Auth), store(&TKyvProtocol::f_RightsArray, OnRightsArray));
    case 139: return OpenItem(AccessListTlvItem(f_Auth), store(&TKyvProtocol::f_RightsArray, OnRightsArray));
    case 10: return OpenItem(AccessModesItem(), store(&TKyvProtocol::f_ModesArray, OnModesArray));
    case 11: return OpenItem(NoticesItem(f_Auth, false), store(&TKyvProtocol::f_NoticesArray, OnNoticesArray));
    case 138: return OpenItem(NoticesItem(f_Auth, true), store(&TKyvProtocol::f_NoticesArray, OnNoticesArray));
    case 142:
      // The item starts from a copy of the stored record, so fields the line does not carry keep
      // their earlier values.
      return OpenItem(ClientInfoItem(f_Auth, f_SpeakerInfo), [this](TKyvClientRec&& aRec) {
        f_SpeakerInfo = std::move(aRec);
        f_SpeakerInfoIsSet = true;
      });
    case 143:
      return OpenItem(ClientInfoItem(f_Auth, f_MessengerInfo), [this](TKyvClientRec&& aRec) {
        f_MessengerInfo = std::move(aRec);
        f_MessengerInfoIsSet = true;
      });
    default:
      // UnknownMarker always throws, so no value is returned on this path.
      UnknownMarker();
  }
}

void TKyvProtocol::ToggleStatusAfterFullList() {
  if (!f_Zadrot) return;
  TKyvVisibleStatus s = f_VisibleStatus.load();
  // Swaps Available and NotAvailable; any other status becomes NotAvailable. The handler is told
  // the new status after it is stored.
  s = s == vs_Available ? vs_NotAvailable : s == vs_NotAvailable ? vs_Available : vs_NotAvailable;
  f_VisibleStatus.store(s);
  f_Handler->SetVisibleStatus(s);
}
