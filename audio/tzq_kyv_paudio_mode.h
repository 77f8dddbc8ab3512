// Display names of the engine's modes, used in its messages.
#pragma once

#include <string>

#include "common/tzq_kyv_paudio_rttypes.h"

extern const char16_t* const KyvAudioModeNames[4];

// The mode's display name; a value outside the enumeration gives "?".
std::u16string KyvAudioModeName(TKyvAudioMode aMode);
