// The manager's wake flags: raising from any thread, the per-pass copy and
// the return of whatever a pass left unhandled.
#include "engine/tzq_kyv_cli_mngr.h"

std::u16string SoundModeName(TKyvSoundMode aMode) {
  static const char16_t* const names[] = {u"NORMAL", u"SERVICE",  u"RADIO_BOT",   u"RADIO_EOT",
                                          u"HOUR",   u"HOUR_EXT", u"ANNONCE",     u"ANNONCE_EXT",
                                          u"EXT_FILE", u"CONNECT", u"CONNECT_EXT"};
  if (aMode <= msm_ConnExt) return names[aMode];
  return u"UNKNOWN";
}

void TKyvManager::Wake(TKyvManagerWakeEvent aEvent) {
  Mark(aEvent);
  f_Env->Interrupt();
}

void TKyvManager::Mark(TKyvManagerWakeEvent aEvent) {
  TTzqLockGuard lock(f_Crit);
  MarkLocked(aEvent);
}

// Several raisings of one event before a pass merge into one; an event
// raised while the pass runs stays pending for the next.
void TKyvManager::TakePending() {
  TTzqLockGuard lock(f_Crit);
  f_Flags2 = f_Flags1;
  f_Flags1.fill(false);
}

// Only ever sets flags: a sink's flag that arrived meanwhile stays.
void TKyvManager::ReturnUnhandled() {
  bool any = false;
  for (bool f : f_Flags2) any = any || f;
  if (!any) return;
  {
    TTzqLockGuard lock(f_Crit);
    for (int i = 0; i < KyvManagerWakeEventCount; ++i)
      if (f_Flags2[i]) f_Flags1[i] = true;
  }
  f_Flags2.fill(false);
}

bool TKyvManager::AnyPending() const {
  TTzqLockGuard lock(f_Crit);
  for (bool f : f_Flags1)
    if (f) return true;
  return false;
}
