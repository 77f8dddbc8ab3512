// The control sounds built into the program: complete GSM 06.10 WAVE files
// (format 49, mono, 8000 Hz, with a fact chunk), served from memory when no
// usable sound file is configured.
#pragma once

#include <cstdint>

extern const std::uint8_t KyvBuiltinSoundOver[450];    // 6 blocks, 0.24 s
extern const std::uint8_t KyvBuiltinSoundWake[710];    // 10 blocks, 0.40 s
extern const std::uint8_t KyvBuiltinSoundError[2010];  // 30 blocks, 1.20 s
