/*
 * Names a mode by indexing a four-entry table.
 */
#include "audio/tzq_kyv_paudio_mode.h"

const char16_t* const KyvAudioModeNames[4] = {u"STOP", u"CAPT_BACK", u"CAPT", u"PLAY"};

std::u16string KyvAudioModeName(TKyvAudioMode aMode) {
  // The unsigned cast turns a negative mode into a large value, which the bound check rejects.
  const unsigned i = static_cast<unsigned>(aMode);
  return i < 4 ? std::u16string(KyvAudioModeNames[i]) : std::u16string(u"?");
}
