// The control sounds that the radio side plays; the [Sounds] settings and the
// sound reader index their files and switches by this value.
#pragma once

#include <cstdint>

enum TKyvControlSound : uint8_t {
  csnd_Courtesy,
  csnd_CourtesyEmptyNet,
  csnd_RadioEOT,
  csnd_NoConnection,
  csnd_Reject,
  csnd_Connect,
  csnd_Error,
  csnd_RadioBOT,
  csnd_ServerBOT,
  csnd_ServerEOT
};

constexpr int KyvControlSoundCount = 10;
