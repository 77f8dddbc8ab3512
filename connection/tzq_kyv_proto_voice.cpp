// The protocol thread's voice paths: received sound messages decoded into
// pool blocks for the manager, and the own speech encoded and sent paced on
// the 40 ms slot clock.
#include <algorithm>
#include <cstring>
#include <string>

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_proto.h"
#include "foundation/tzq_pool_buffers.h"

namespace {

template <class F, class... A>
void Fire(const F& aEvent, A&&... aArgs) {
  if (aEvent) aEvent(std::forward<A>(aArgs)...);
}

}  // namespace

const TKyvGSMBlock KyvSilentGSMBlock{
    0x20, 0x48, 0x17, 0xd6, 0x84, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80,
    0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80, 0x24, 0x49, 0x92, 0x24, 0x89, 0x02, 0x80,
    0x24, 0x49, 0x92, 0x24, 0x09, 0x82, 0x74, 0x61, 0x4d, 0x28, 0x00, 0x48, 0x92, 0x24,
    0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24,
    0x49, 0x92, 0x28, 0x00, 0x48, 0x92, 0x24, 0x49, 0x92};

void TKyvProtocol::ResetRunStat(TTzqTick32 aTick) {
  f_StatStartTick = aTick;
  f_StatEndTick = aTick;
  f_StatBlocks = 0;
  f_Stat_Loops = 0;
  f_Stat_Waits = 0;
  f_RunEnded = false;
  f_RunCut = false;
}

TKyvProtocolStatistic TKyvProtocol::RunStatistic() const {
  TKyvProtocolStatistic st;
  st.TotalTicks = f_StatEndTick - f_StatStartTick;
  st.SoundTicks = static_cast<TTzqTick32>(f_StatBlocks) * 40;
  st.Loops = f_Stat_Loops;
  st.Waits = f_Stat_Waits;
  return st;
}

// The manager reads the statistic some time after the end it was told of;
// by then the next run may have begun.
void TKyvProtocol::EndRun(TTzqTick32 aEndTick) {
  if (f_RunEnded) return;
  f_RunEnded = true;
  f_StatEndTick = aEndTick;
  const TKyvProtocolStatistic st = RunStatistic();
  TTzqLockGuard lock(f_StatLock);
  f_LastRunStat = st;
}

void TKyvProtocol::RecorderOpen(bool aServer, const std::u16string& aBandChannel,
                                const std::u16string& aCountry, const std::u16string& aCity,
                                const std::u16string& aCallsign,
                                const std::u16string& aDescription) {
  if (e_Writer) e_Writer->OpenWrite(aServer, aBandChannel, aCountry, aCity, aCallsign, aDescription);
}

// ---------------------------------------------------------------- reception

void TKyvProtocol::ReceiveSound(bool aShort) {
  const int32_t bytes = aShort ? KyvShortRxSoundBytes : static_cast<int32_t>(sizeof(f_GSMDataRx));
  ReadExact(&f_GSMDataRx, bytes);
  const int32_t index =
      (int32_t(f_GSMDataRx.RxData.CRLF_OR_SI[0]) << 8 | f_GSMDataRx.RxData.CRLF_OR_SI[1]) - 1;
  const int32_t ext = f_ExtProtoFlagsWork.load();
  const int32_t format = ext & KYV_SEF_LIST_FORMAT;
  const bool listed = format == ProtoListFormat_KYV || format == ProtoListFormat_DIFF;
  const TKyvClientRec* rec = listed ? ClientAt(index) : nullptr;
  if (listed && !rec) {
    // The list and the voice travel apart: a list that shrank (or a server
    // that errs) leaves an index beyond our list. The message has no speaker
    // we could name, check against the no-sound list or tell apart from the
    // current one, so it is dropped, not counted as voice; the link and the
    // voice that follows go on.
    if (!f_StraySpeaker)
      PushWarning(u"Voice message dropped: speaker index outside the client list: " +
                  AsciiToText(std::to_string(index + 1).c_str()));
    f_StraySpeaker = true;
    return;
  }
  f_StraySpeaker = false;
  f_CurFrameTick = Now();
  if (!f_RxEnabled.load()) return;

  TKyvClientRec speaker;
  if (rec) {
    speaker = *rec;
  } else if ((ext & KYV_SEF_SPEAKER_INFO) && f_SpeakerInfoIsSet) {
    speaker = f_SpeakerInfo;
  }

  switch (GetState()) {
    case PROTO_STATE_RX:
      if (speaker.cr_ClientID != f_RxActiveClientID) {
        StopRx();
        StartRx(speaker);
      }
      break;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
      RejectTx();
      StartRx(speaker);
      break;
    case PROTO_STATE_TX:
      AbortTxByServer();
      StartRx(speaker);
      break;
    case PROTO_STATE_IDLE:
      StartRx(speaker);
      break;
    default:  // logging in: the message is not ours yet
      return;
  }

  const int32_t blocks = aShort ? 1 : 5;
  f_StatBlocks += blocks;
  if (f_RxAlignEnabled) {
    // The counter may run below zero when a skip is not a multiple of the
    // message size: anything up to zero means nothing left to drop.
    if (f_SkipBlocks <= 0) {
      const int32_t lag =
          static_cast<int32_t>(TicksDiff(f_StatStartTick, f_CurFrameTick)) - f_SoundTime;
      if (lag > 0 && lag >= f_RxAlignTime) {
        f_SkipBlocks = lag / 40;
        const int32_t dropped = f_SkipBlocks * 40;
        f_SoundTime += dropped;
        Fire(OnRxSkipTime, static_cast<TTzqTick32>(dropped));
      }
    }
    if (f_SkipBlocks > 0) {
      f_SkipBlocks -= blocks;
      return;
    }
    f_SoundTime += blocks * 40;
  }
  DecodeRxFrame(blocks);
}

void TKyvProtocol::DecodeRxFrame(int32_t aBlocks) {
  void* bufs[5];
  const int32_t got = e_Pool->GetBufferArrayFromPool(bufs, aBlocks);
  int32_t next = 0, bad = 0;
  for (int32_t i = 0; i < aBlocks && next < got; ++i) {
    const TKyvGSMBlock& gsm = f_GSMDataRx.RxData.GSMFrame[static_cast<size_t>(i)];
    auto* pcm = static_cast<PKyvPCMBlock>(bufs[next]);
    if (f_GsmPassMode) {
      GsmPassEncodeBlock(gsm, *pcm);
    } else if (f_GSM.DecodeBlock49(gsm, *pcm) != 0) {
      ++bad;
      continue;
    }
    ++next;
    if (e_Writer) e_Writer->DataWrite(pcm->data(), static_cast<int32_t>(sizeof(TKyvPCMBlock)));
  }
  // The frame goes to the manager whole (or not at all), so that playback
  // can drop late audio by whole frames.
  PKyvPCMBlock frame[5];
  for (int32_t i = 0; i < next; ++i) frame[i] = static_cast<PKyvPCMBlock>(bufs[i]);
  if (next > 0 && e_Flat->AddRxFrame(frame, next))
    Fire(OnRxData);
  else if (next > 0)
    e_Pool->ReturnBufferArrayToPool(bufs, next);
  if (next < got) e_Pool->ReturnBufferArrayToPool(bufs + next, got - next);
  if (bad > 0) PushWarning(u"Bad GSM blocks: " + AsciiToText(std::to_string(bad).c_str()));
  if (got < aBlocks) {
    if (!OnBufferPoolUnderflow) throw Exception("Pool of buffers underflow {PROTO/1}");
    OnBufferPoolUnderflow();
  }
}

void TKyvProtocol::StartRx(const TKyvClientRec& aSpeaker) {
  SetState(PROTO_STATE_RX);
  f_SoundTime = 0;
  f_SkipBlocks = 0;
  ResetRunStat(f_CurFrameTick);
  f_RxActiveClientID = aSpeaker.cr_ClientID;
  if (e_Writer) e_Writer->SetClientID(aSpeaker.cr_ClientID);
  RecorderOpen(true, aSpeaker.BandChannel, aSpeaker.Country, aSpeaker.CityCityPart,
               aSpeaker.CallsignOpname, aSpeaker.Description);
  int pos = 0;
  if (!aSpeaker.cr_ClientID.empty() && f_IdNoSoundList.Find(PadAnsiTo4(aSpeaker.cr_ClientID), pos)) {
    f_RxActiveBlackListed = true;
    return;
  }
  if (e_Flat->FreeCount() > 0) e_Flat->AddRxStart(&aSpeaker);
  Fire(OnRxStart);
}

void TKyvProtocol::StopRx() {
  SetState(PROTO_STATE_IDLE);
  f_RxActiveClientID.clear();
  if (f_RxActiveBlackListed) {
    f_RxActiveBlackListed = false;
    RecorderClose();
    return;
  }
  QueueRxStop();
  Fire(OnRxStop);
}

void TKyvProtocol::AbortRx() {
  f_RxActiveClientID.clear();
  if (f_RxActiveBlackListed) {
    f_RxActiveBlackListed = false;
    RecorderClose();
    return;
  }
  QueueRxStop();
  Fire(OnRxAborted);
}

// The recording is finished, and a reception's stop follows its voice in the
// command ring, so that the manager ends the run as its own end would. The
// state stays until the link is reset; a second report of the same loss
// ends nothing.
void TKyvProtocol::EndRunOfLostLink() {
  if (f_RunCut) return;
  switch (GetState()) {
    case PROTO_STATE_RX:
      f_RunCut = true;
      if (f_RxActiveBlackListed) {
        RecorderClose();
        return;
      }
      try {
        QueueRxStop();
      } catch (const std::exception&) {
        // A full ring loses the statistics only: the recording is closed.
      }
      return;
    case PROTO_STATE_TX_REQ_WAITS_APPROVE:
    case PROTO_STATE_TX:
      f_RunCut = true;
      EndRun(Now());
      RecorderClose();
      return;
    default:
      return;
  }
}

void TKyvProtocol::QueueRxStop() {
  RecorderClose();
  EndRun(Now());
  const TKyvProtocolStatistic st = RunStatistic();
  if (!e_Flat->AddRxStop(st.TotalTicks, st.SoundTicks, st.Loops, st.Waits))
    throw Exception("Command queue overflowed");
}

// ---------------------------------------------------------------- transmission

void TKyvProtocol::ResetEncoder() {
  if (f_EncBlocksToEncode > 0)
    e_Pool->ReturnBufferArrayToPool(reinterpret_cast<void* const*>(f_EncBufs.data()),
                                    f_EncBlocksToEncode);
  f_EncBlocksToEncode = 0;
  f_EncBlocksEncoded = 0;
  f_EncodedGSMFrames = 0;
  if (f_GsmPassExtractor) f_GsmPassExtractor->Reset();
}

void TKyvProtocol::DropTxBlocks() {
  ResetEncoder();
  e_Pool->ReturnBuffers(*e_TxPtrs);
}

void TKyvProtocol::DropTxBlocksKeepPreCaptured() {
  ResetEncoder();
  const int32_t extra = e_TxPtrs->CanGetCount() - f_PreCapturedBlocks;
  if (extra > 0) e_Pool->ReturnBuffersCount(*e_TxPtrs, extra);
}

void TKyvProtocol::DoTxRequest() {
  if (GetState() != PROTO_STATE_IDLE) {
    RejectTx();
    return;
  }
  DropTxBlocksKeepPreCaptured();
  f_WaitTxFirstFrameLock = true;
  f_EncodedGSMFrames = 0;
  ResetRunStat(Now());
  f_TxWaitsEndStatus.store(ptwes_NONE);
  // Our own recording carries our own ID, not the last talker's: the
  // approval that sets it again comes after the recording has started.
  if (e_Writer) e_Writer->SetClientID(FactClientID());
  if (const TKyvLoginInfo* li = e_Attr ? e_Attr->LoginInfo() : nullptr)
    RecorderOpen(false, li->BandChannel(), li->Country(), li->CityCityPart(), li->li_CallsignOpname(),
                 li->Description());
  SetState(PROTO_STATE_TX_REQ_WAITS_APPROVE);
  if (!WriteA(std::string(KyvLineTx0)) || !Flush()) return;
  f_TxRequestUnanswered = true;
  f_Last_TxRequest = Now();
  DoTxDataWritten();
}

// Only a request that still awaits approval is taken back; in any other
// state the refusal leaves the running reception or transmission alone.
void TKyvProtocol::RejectTx() {
  if (GetState() == PROTO_STATE_TX_REQ_WAITS_APPROVE) {
    EndRun(Now());
    SetState(PROTO_STATE_IDLE);
    DropTxBlocksKeepPreCaptured();
    RecorderClose();
  }
  Fire(OnTxRejected);
}

void TKyvProtocol::AbortTxByServer() {
  SetState(PROTO_STATE_IDLE);
  EndRun(f_Last_ServerActivity);
  DropTxBlocks();
  RecorderClose();
  Fire(OnTxAbortedByServer);
}

void TKyvProtocol::EndTx() {
  // Unless its data ran out before (that end counts), the transmission
  // ends here.
  EndRun(Now());
  DropTxBlocksKeepPreCaptured();
  RecorderClose();
  SetState(PROTO_STATE_IDLE);
  SendRxLine();
}

bool TKyvProtocol::TakeTxBlocks() {
  if (f_EncBlocksToEncode > 0)
    e_Pool->ReturnBufferArrayToPool(reinterpret_cast<void* const*>(f_EncBufs.data()),
                                    f_EncBlocksToEncode);
  f_EncBlocksEncoded = 0;
  f_EncBlocksToEncode = e_TxPtrs->GetPointerArrayFromBuffer(
      reinterpret_cast<void**>(f_EncBufs.data()), static_cast<int32_t>(f_EncBufs.size()));
  return f_EncBlocksToEncode > 0;
}

// Encodes the next taken block into the outgoing message; false when the
// block gave no GSM block (pass-through mode waiting for a whole packet).
bool TKyvProtocol::EncodeNextSlot() {
  PKyvPCMBlock pcm = f_EncBufs[static_cast<size_t>(f_EncBlocksEncoded++)];
  TKyvGSMBlock& target = f_GSMDataTx.TxData.GSMFrame[static_cast<size_t>(f_EncodedGSMFrames)];
  if (!f_GsmPassMode) {
    f_GSM.EncodeBlock49(*pcm, target);
    if (e_Writer) e_Writer->DataWrite(pcm->data(), static_cast<int32_t>(sizeof(TKyvPCMBlock)));
    ++f_EncodedGSMFrames;
    return true;
  }
  if (f_GsmPassExtractor->CanPut()) f_GsmPassExtractor->Put(*pcm);
  const TKyvGSMBlock* gsm = f_GsmPassExtractor->GetGsm();
  if (!gsm) return false;
  target = *gsm;
  ++f_EncodedGSMFrames;
  return true;
}

// False when the message did not go out: the link is gone (or going), and
// nothing more of this transmission is reported.
bool TKyvProtocol::SendTxMessage() {
  const int32_t ext = f_ExtProtoFlagsWork.load();
  const bool shortFrames = (ext & KYV_SEF_SHORT_FRAMES) != 0;
  if (!Write(&f_GSMDataTx, shortFrames ? KyvShortTxSoundBytes : static_cast<int32_t>(sizeof(f_GSMDataTx))))
    return false;
  f_StatBlocks += f_EncodedGSMFrames;
  f_EncodedGSMFrames = 0;
  if (!Flush()) return false;
  DoTxDataWritten();
  // During an approved transmission a live server relays our voice and may
  // send nothing back: our own messages keep the link. A request the server
  // has not answered proves nothing of the server: while it waits, only what
  // the server sends counts, or a silent server would be held for as long
  // as the channel stays busy.
  if (!(ext & KYV_SEF_SOUND_ACK) && GetState() == PROTO_STATE_TX) f_Last_ServerActivity = Now();
  return true;
}

void TKyvProtocol::SendTxFrames() {
  const TTzqTick32 now = Now();
  const bool shortFrames = (f_ExtProtoFlagsWork.load() & KYV_SEF_SHORT_FRAMES) != 0;
  const int32_t perMessage = shortFrames ? 1 : 5;
  if (f_WaitTxFirstFrameLock) {
    if (e_TxPtrs->CanGetCount() <= 0 && f_EncBlocksEncoded >= f_EncBlocksToEncode) {
      // Not one block was captured (the device failed, or the carrier fell
      // at once): an end asked for has nothing to wait for. Without this the
      // manager would wait in TX_WAITS_FULL_FRAME, LIGHT on, for ever.
      if (f_TxWaitsEndStatus.load() == ptwes_WAITING && f_EncodedGSMFrames == 0) EndTxData(now);
      return;
    }
    f_LastTxTick = now - static_cast<TTzqTick32>(perMessage * 40);
    f_WaitTxFirstFrameLock = false;
  }
  const int32_t diff = static_cast<int32_t>(now - f_LastTxTick);
  if (diff < 0) return;
  int32_t slots = diff / 40;
  bool exhausted = false;
  while (slots > 0) {
    if (f_EncBlocksEncoded >= f_EncBlocksToEncode && !TakeTxBlocks()) {
      exhausted = true;
      break;
    }
    if (!EncodeNextSlot()) continue;
    --slots;
    f_LastTxTick += 40;
    if (f_EncodedGSMFrames >= perMessage && !SendTxMessage()) return;
  }
  if (!exhausted || f_TxWaitsEndStatus.load() != ptwes_WAITING) return;
  if (!shortFrames) {
    while (slots > 0 && f_EncodedGSMFrames > 0) {
      f_GSMDataTx.TxData.GSMFrame[static_cast<size_t>(f_EncodedGSMFrames++)] = KyvSilentGSMBlock;
      --slots;
      f_LastTxTick += 40;
      if (f_EncodedGSMFrames >= perMessage && !SendTxMessage()) return;
    }
  }
  if (f_EncodedGSMFrames == 0) EndTxData(now);
}

void TKyvProtocol::EndTxData(TTzqTick32 aNow) {
  f_TxWaitsEndStatus.store(ptwes_FIXED);
  EndRun(aNow);
  Fire(OnTxDataEnded);
}

// A message leaves when it holds its blocks (five, or one with short
// frames), so the thread sleeps until the slot that completes it is due and
// encodes the blocks of the due slots then: one wake-up per message instead
// of one per 40 ms slot, with the same messages at the same times. Data from
// the server and requests end the wait early as before; a ring that ran dry
// is looked at again every slot.
TTzqTick32 TKyvProtocol::TxWaitTime() {
  if (f_WaitTxFirstFrameLock) return 40;
  const int32_t diff = static_cast<int32_t>(Now() - f_LastTxTick);
  const bool shortFrames = (f_ExtProtoFlagsWork.load() & KYV_SEF_SHORT_FRAMES) != 0;
  const int32_t toFill = shortFrames ? 1 : std::max<int32_t>(5 - f_EncodedGSMFrames, 1);
  const int32_t until = 40 * toFill - diff;
  if (until > 0) return static_cast<TTzqTick32>(until);
  return static_cast<TTzqTick32>(40 - diff % 40);
}
