// The commands that carry received voice, the start and stop of each
// reception and the client lists from the protocol thread to the manager.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/tzq_kyv_blocks.h"
#include "connection/tzq_kyv_client_lists.h"
#include "foundation/tzq_types.h"

enum TKyvQueueCommandType : uint8_t {
  QCMD_NONE,
  QCMD_PLAY_START,
  QCMD_PLAY_STOP,
  QCMD_PLAY_DATA,
  QCMD_CLIENTSLIST
};

// Indexed by TKyvQueueCommandType; for the manager's log lines.
inline constexpr std::array<std::u16string_view, 5> KyvQueueCommandNames{
    u"NONE", u"PLAY_START", u"PLAY_STOP", u"PLAY_DATA", u"CLIENT_LIST"};

struct TKyvProtocolStatistic {
  TTzqTick32 TotalTicks = 0;  // ms from start to end of a reception or transmission
  TTzqTick32 SoundTicks = 0;  // ms of sound, 40 per block
  int32_t Loops = 0;          // passes of the protocol thread's loop
  int32_t Waits = 0;          // waits of the protocol thread
};

// A client list is handed on, never copied: whoever holds a reference reads
// the same array, and it is freed with the last reference.
using TKyvClientsArrayRef = std::shared_ptr<const TKyvClientsArray>;

// Every part is present in every slot; CommandCode tells which one counts.
struct TKyvQueueFlatCmd {
  TKyvQueueCommandType CommandCode = QCMD_NONE;
  TKyvClientRec RxStart;  // QCMD_PLAY_START: the speaker
  struct {
    PKyvPCMBlock Data = nullptr;  // a block of the pool
    // The blocks of the received frame that this block begins (5, or 1 with
    // short frames; fewer when some did not decode); 0 for the frame's later
    // blocks. Playback drops late audio by whole frames, never a fragment.
    int32_t FrameBlocks = 0;
  } RxData;                       // QCMD_PLAY_DATA
  TKyvProtocolStatistic RxStop;   // QCMD_PLAY_STOP
  struct {
    TKyvClientsArrayRef Clients;
  } List;  // QCMD_CLIENTSLIST
};
