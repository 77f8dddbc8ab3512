// The gate between the audio engine's sinks and the manager (internal).
#pragma once

#include "engine/tzq_kyv_cli_mngr.h"
#include "foundation/tzq_sync.h"

// The audio engine's sinks hold this gate instead of the manager: the
// teardown closes it, so an engine abandoned on a hung device can never call
// into a freed manager.
struct TKyvManager::TAudioGate {
  TTzqMutex Lock;
  TKyvManager* Owner GUARDED_BY(Lock) = nullptr;
};
