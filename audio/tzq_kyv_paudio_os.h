// The operating-system pieces of the audio runtime and engine; the bodies
// are in posix/ and windows/.
#pragma once

#include <cstdint>

// PaRTHostApiAllowed (tzq_kyv_paudio_rt.h) has its body there too.

// Gives the calling thread the priority 0 (normal) to 3 (time-critical).
// Where the system refuses (no privileges), the thread keeps what it has.
void SetAudioThreadPriority(int32_t aPriority);
