// The vocabulary of the engine manager: its states with their flag words, the
// wake events through which other threads (and the manager itself) ask the
// manager thread for work, the engine's mode enumerations and the event types
// the manager raises to its front end.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/tzq_kyv_control_sound.h"
#include "connection/tzq_kyv_checkmain.h"
#include "connection/tzq_kyv_client_lists.h"
#include "connection/tzq_kyv_conn.h"
#include "connection/tzq_kyv_dyn_pass.h"
#include "common/tzq_kyv_types.h"
#include "foundation/tzq_kyv_events.h"
#include "foundation/tzq_types.h"

class TKyvLoginInfo;

// ---- States

enum TKyvManagerState : uint8_t {
  MGR_STATE_ABORTING,  // zero value of a manager not yet set up
  MGR_STATE_DISCONNECTED,
  MGR_STATE_DISCONNECTING,
  MGR_STATE_DYN_PASS,
  MGR_STATE_CONNECTING,
  MGR_STATE_CONNECTED,
  MGR_STATE_TX,
  MGR_STATE_TX_WAITS_FULL_FRAME,
  MGR_STATE_TX_REQUESTED,
  MGR_STATE_RX_WAITS_PLAY_STOP,
  MGR_STATE_RX
};
inline constexpr int KyvManagerStateCount = 11;

// Bits of a state's flag word. Decisions ask these bits instead of listing
// states, so a new state only needs its word.
enum : uint32_t {
  msf_LoggedIn = 0x0001,
  msf_Transmitting = 0x0002,  // no decision reads it
  msf_Receiving = 0x0004,
  msf_TxMayRequest = 0x0008,
  msf_CarrierSuspended = 0x0020,  // the carrier detector is reset instead of read
  msf_QueueHeld = 0x0040,         // play-queue processing waits
  msf_Busy = 0x0080,              // no hour, informer or external file may start
  msf_TxAbortToConnected = 0x0100,
  msf_CaptureToTx = 0x0200  // captured blocks are filtered into the transmit ring
};

// Indexed by TKyvManagerState.
inline constexpr std::array<uint32_t, KyvManagerStateCount> KyvManagerStateFlags{
    0x00A0, 0x0000, 0x0000, 0x0000, 0x0000, 0x0009, 0x0383, 0x03A3, 0x0381, 0x00E5, 0x00A5};

inline constexpr std::array<std::u16string_view, KyvManagerStateCount> KyvManagerStateNames{
    u"MGR_STATE_ABORTING",     u"MGR_STATE_DISCONNECTED",       u"MGR_STATE_DISCONNECTING",
    u"MGR_STATE_DYN_PASS",     u"MGR_STATE_CONNECTING",         u"MGR_STATE_CONNECTED",
    u"MGR_STATE_TX",           u"MGR_STATE_TX_WAITS_FULL_FRAME", u"MGR_STATE_TX_REQUESTED",
    u"MGR_STATE_RX_WAITS_PLAY_STOP", u"MGR_STATE_RX"};

inline constexpr uint32_t ManagerStateFlags(TKyvManagerState aState) {
  return aState < KyvManagerStateCount ? KyvManagerStateFlags[aState] : 0;
}

// ---- Wake events, in the declared order.

enum TKyvManagerWakeEvent : uint8_t {
  // Commands.
  me_Cmd_MuteMode,
  me_Cmd_RadioMode,
  me_Cmd_TxRequest,
  me_Cmd_TxStop,
  me_Cmd_AbortTxRequest,
  me_Cmd_WorkMode,
  me_Cmd_Carrier_Got,
  me_Cmd_Carrier_Lost,
  me_Cmd_ReopenLog,
  me_Cmd_Hour,
  me_Cmd_Informer,
  me_Cmd_Play_External_File,
  // Internal: info lines wait in the info FIFO.
  me_Int_ShowInfo,
  // Protocol connection events.
  me_Evn_Proto_Info,
  me_Evn_Proto_Warning,
  me_Evn_Proto_Error,
  me_Evn_Proto_ProxyConnecting,
  me_Evn_Proto_ProxyConnected,
  me_Evn_Proto_ProxyConnectError,
  me_Evn_Proto_Connecting,
  me_Evn_Proto_Connected,
  me_Evn_Proto_ConnectError,
  // Dynamic-password events.
  me_Evn_DynPass_ProxyConnectError,
  me_Evn_DynPass_ManagerConnecting,
  me_Evn_DynPass_ManagerConnected,
  me_Evn_DynPass_ManagerError,
  me_Evn_DynPass_StaticPasswordRequested,
  me_Evn_DynPass_StaticPasswordOK,
  me_Evn_DynPass_DynamicPasswordRequested,
  me_Evn_DynPass_InvalidStaticPassword,
  me_Evn_DynPass_GotDynamicPassword,
  // Login and connection events.
  me_Evn_Proto_AnswerWrong,
  me_Evn_Proto_AnswerError,
  me_Evn_Proto_AnswerBlock,
  me_Evn_Proto_AnswerDupl,
  me_Evn_Proto_ProtocolError,
  me_Evn_Proto_PeerDisconnected,
  me_Evn_Proto_Disconnecting,
  me_Evn_Proto_Disconnected,
  me_Evn_Proto_Handshaking,
  me_Evn_Proto_Handshaked,
  me_Evn_Proto_Login1,
  me_Evn_Proto_Logged1,
  me_Evn_Proto_Login2,
  me_Evn_Proto_Logged2,
  me_Evn_Proto_Login3,
  me_Evn_Proto_Logged3,
  me_Evn_Proto_KyvInitiated,
  me_Evn_Proto_Marker,
  me_Evn_Proto_Keepalive,
  me_Evn_Proto_Message,
  me_Evn_Proto_BufferPoolUnderflow,
  // Lists.
  me_Evn_Proto_NetworksArray,
  me_Evn_Proto_BlocksArray,
  me_Evn_Proto_MutesArray,
  me_Evn_Proto_AdminsArray,
  me_Evn_Proto_RightsArray,
  me_Evn_Proto_ModesArray,
  me_Evn_Proto_NoticesArray,
  // Voice.
  me_Evn_Proto_Queue,
  me_Evn_WaitTimeout,
  me_Evn_Proto_RxAbort,
  me_Evn_Proto_TxApproved,
  me_Evn_Proto_TxRejected,
  me_Evn_Proto_TxAbortedByServer,
  me_Evn_Proto_RxSkipTime,
  me_Evn_Proto_TxDataWritten,
  me_Evn_Proto_TxDataEnded,
  me_Evn_Proto_ServerTimeout,
  // Sound reader.
  me_Evn_Reader_Error,
  me_Evn_Reader_File,
  me_Evn_Reader_Service,
  me_Evn_Reader_Data,
  me_Evn_Reader_EOF,
  // Recorder.
  me_Evn_Recorder_Recorded,
  // Audio engine.
  me_Evn_Audio_PlayBufferIsEmpty,
  me_Evn_Audio_BufferPoolUnderflow,
  me_Evn_Audio_PlayMax,
  me_Evn_Audio_CaptMax,
  me_Evn_Audio_DTMF,
  me_Evn_Audio_Alive,
  // Main-server checker.
  me_Evn_Checker_MainServerOnline,
  me_Evn_Checker_ServerVerify,
  // Internal: the protocol reported a TX request still not approved. Its
  // sink runs on the protocol thread, while the capture filters and the
  // transmit ring it prepares belong to the manager thread: handed over.
  me_Int_TxNotApproved,
  // Internal: DtmfReset asked from another thread; the link's network name
  // belongs to the manager thread, which makes the change.
  me_Int_DtmfReset
};
inline constexpr int KyvManagerWakeEventCount = 85;
static_assert(me_Int_DtmfReset + 1 == KyvManagerWakeEventCount, "wake event count");

using TKyvManagerWakeFlags = std::array<bool, KyvManagerWakeEventCount>;

// ---- Modes

// What the manager plays to the radio.
enum TKyvSoundMode : uint8_t {
  msm_Normal,
  msm_Service,
  msm_RadioBOT,
  msm_RadioEOT,
  msm_Hour,
  msm_HourExt,
  msm_Annon,
  msm_AnnonExt,
  msm_ExtFile,
  msm_Conn,
  msm_ConnExt
};
// "UNKNOWN" outside the list.
std::u16string SoundModeName(TKyvSoundMode aMode);

// Outcome of the last TX request; picks the sound after a lost carrier.
enum TKyvTxRequestError : uint8_t { tre_OK, tre_NoConnection, tre_Error, tre_Rejected };

// A pending TX request that the carrier's fall takes back. Before the
// approval the protocol refuses it, and the refusal ends it; an approval
// that came with the carrier already gone is answered by no refusal, so the
// request ends once both the withdrawal and that approval are in, in either
// order (trq_Ended).
enum TKyvTxRequestEnd : uint8_t { trq_Open, trq_Withdrawn, trq_ApprovedWithoutCarrier, trq_Ended };

// Which password the current login try uses.
enum TKyvPasswordCycle : uint8_t { dpc_Static, dpc_EMail, dpc_Server };

enum TKyvDynamicPasswordAbortMode : uint8_t { dpam_No, dpam_Any, dpam_New };

// ---- Engine flags given at creation.

enum : int32_t {
  mf_NO_AUDIO = 0x01,       // no audio engine, no audio watchdog
  mf_NO_MANAGER = 0x02,     // the front end makes no manager
  mf_NO_ABORT_TEXT = 0x04,  // no "Aborting ..." line at the end
  mf_NO_HOURS = 0x08,       // no hour and informer scheduling
  mf_NO_DTMF = 0x10,        // handed to the audio engine as its flag
  mf_NO_AGC = 0x20,
  mf_NO_HPF = 0x40
};

// ---- Event types of the manager's front-end events (the worker families'
// own types live with the workers and are reused here).

using TKyvEventIfcInfo = std::function<void()>;
using TKyvEventIfcRecorded = std::function<void()>;
using TKyvEventReopenLog = std::function<void()>;
using TKyvEventManagerRequest = std::function<void(const std::u16string& aText)>;
using TKyvEventProtocolAnswerDupl = std::function<void(const std::u16string& aKyvMessage)>;
using TKyvEventProtocolAnswerBlock = std::function<void(const std::u16string& aKyvMessage)>;
using TKyvEventProtocolAnswerError = std::function<void(const std::u16string& aKyvMessage)>;
using TKyvEventServerAnswerWrong =
    std::function<void(TKyvPasswordCycle aPasswordCycle, const std::u16string& aWrongPassword,
                       const std::u16string& aKyvMessage)>;
using TKyvEventGotDynamicPasswordAbort = std::function<void(const std::u16string& aPassword, bool aAbort)>;
using TKyvEventGotNewDynamicPassword =
    std::function<void(const std::u16string& aEMail, const std::u16string& aServer,
                       const std::u16string& aPassword, bool aAbort)>;
using TKyvEventBoolean = std::function<void(bool aMode)>;
using TKyvEventIfcWorkModeChanged = std::function<void(bool aWork)>;
using TKyvEventHandshaking = std::function<void(int32_t aClientProtocol, const std::u16string& aDebug)>;
using TKyvEventHandshaked =
    std::function<void(int32_t aLastClientVersion, int32_t aServerVersion, const std::u16string& aText)>;
using TKyvEventChangeServer =
    std::function<void(const std::u16string& aAddress, int32_t aPort, const std::u16string& aNetwork)>;
using TKyvEventListTick = std::function<void(TTzqTick32 aTick)>;
using TKyvEventTicks = std::function<void(TTzqTick32 aTicks)>;
using TKyvEventStatistic =
    std::function<void(TTzqTick32 aTicks, TTzqTick32 aSound, int32_t aLoops, int32_t aWaits)>;
using TKyvEventRxStart = std::function<void(const TKyvClientRec& aClientRec)>;
using TKyvEventPlayedBlocks = std::function<void(int32_t aBlockCount)>;
using TKyvEventReadDynPass = std::function<void(const std::u16string& aEMail,
                                                const std::u16string& aServerAddress,
                                                TKyvLoginInfo* aLoginInfo)>;
