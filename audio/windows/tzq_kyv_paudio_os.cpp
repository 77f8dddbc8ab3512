/*
 * Windows hooks for the audio layer: host APIs are admitted by exact name, and the calling
 * thread's priority is set from a level 0 to 3.
 */
#include "audio/tzq_kyv_paudio_os.h"
#include "audio/tzq_kyv_paudio_rt.h"

#include <windows.h>

bool PaRTHostApiAllowed(const std::u16string& aApiName) {
  return aApiName == u"MME" || aApiName == u"Windows DirectSound";
}

void SetAudioThreadPriority(int32_t aPriority) {
  // Normal, above normal, highest and time-critical.
  static constexpr int kPriority[4] = {THREAD_PRIORITY_NORMAL, THREAD_PRIORITY_ABOVE_NORMAL,
                                       THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};
  // Out-of-range levels are clamped before indexing, so -2 gives normal and 7 gives time-critical.
  if (aPriority < 0) aPriority = 0;
  if (aPriority > 3) aPriority = 3;
  (void)::SetThreadPriority(::GetCurrentThread(), kPriority[aPriority]);
}
