#include "audio/tzq_kyv_paudio_os.h"
#include "audio/tzq_kyv_paudio_rt.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

bool PaRTHostApiAllowed(const std::u16string& aApiName) {
#if defined(__FreeBSD__)
  return aApiName == u"OSS";
#else
  return aApiName == u"ALSA" || aApiName == u"OSS";
#endif
}

void SetAudioThreadPriority(int32_t aPriority) {
  // 0 to 2 map to nice values, 3 to a real-time policy. Raising either
  // needs privileges on Linux: without them the thread carries on at what it
  // has.
  const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  sched_param sp{};
  if (aPriority >= 3) {
    sp.sched_priority = std::min(10, sched_get_priority_max(SCHED_FIFO));
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) == 0) return;
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), -10);
    return;
  }
  sp.sched_priority = 0;
  (void)pthread_setschedparam(pthread_self(), SCHED_OTHER, &sp);
  static constexpr int kNice[3] = {0, -5, -10};
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(tid), kNice[std::max(aPriority, int32_t(0))]);
}
