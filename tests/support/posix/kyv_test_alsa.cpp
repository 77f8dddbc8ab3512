/*
 * Points ALSA at the system configuration followed by the tests' own kyv-asound.conf through
 * environment variables, and names the test's device directory. In ASan builds a guard pauses
 * LeakSanitizer, and in TSan builds PulseAudio races are suppressed.
 */
#include "tests/support/kyv_test_alsa.h"

#include <stdlib.h>
#include <unistd.h>

#if defined(KYV_ASAN)
#include <sanitizer/lsan_interface.h>
#define KYV_LSAN 1
#endif


TKyvTestAlsa::TKyvTestAlsa() {
  // ALSA_CONFIG_PATH replaces ALSA's default file list, so the system file is listed first to keep
  // its definitions.
  const std::string config =
      std::string(SystemConfig()) + ":" + KYV_TEST_SUPPORT_DIR + "/alsa/kyv-asound.conf";
  setenv("ALSA_CONFIG_PATH", config.c_str(), 1);
  setenv("KYV_ALSA_DIR", f_Dir.Path().c_str(), 1);
  // Keeps JACK clients in the process from starting a JACK server.
  setenv("JACK_NO_START_SERVER", "1", 1);
}

TKyvTestAlsa::~TKyvTestAlsa() = default;

// Empty when the system configuration is readable; otherwise the reason, for the test to skip or
// fail with.
std::string TKyvTestAlsa::Missing() {
  if (::access(SystemConfig(), R_OK) != 0)
    return std::string("the ALSA configuration ") + SystemConfig() + " is missing; the test devices need it";
  return {};
}

TKyvIgnoreLibraryLeaks::TKyvIgnoreLibraryLeaks() {
#ifdef KYV_LSAN
  // Allocations made between here and the destructor are not reported as leaks.
  __lsan_disable();
#endif
}

TKyvIgnoreLibraryLeaks::~TKyvIgnoreLibraryLeaks() {
#ifdef KYV_LSAN
  __lsan_enable();
#endif
}

#if defined(KYV_TSAN)
// The PulseAudio plugin that ALSA loads while PortAudio starts runs its own
// thread in uninstrumented code; ThreadSanitizer takes its locking for races.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon\n"
         "race:libpulse.so\n"
         "called_from_lib:libpulsecommon\n";
}
#endif
