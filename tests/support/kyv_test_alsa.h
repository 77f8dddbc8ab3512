// PortAudio on userspace ALSA devices for tests (no sound card needed):
// "kyvnull" (type null) and "kyvfile" (capture reads <dir>/capt_in.raw,
// playback writes <dir>/play_out.raw, raw S16LE at the device rate).
#pragma once

#include <string>

#include "tests/support/kyv_test_require.h"
#include "tests/support/kyv_test_tempdir.h"

// Makes a fresh temporary directory for the kyvfile device and points the
// environment at the test ALSA configuration and that directory; call before
// PortAudio is initialised. JACK is kept off: its blocking streams are broken.
class TKyvTestAlsa {
 public:
  TKyvTestAlsa();
  ~TKyvTestAlsa();
  TKyvTestAlsa(const TKyvTestAlsa&) = delete;
  TKyvTestAlsa& operator=(const TKyvTestAlsa&) = delete;

  // The ALSA library's own configuration, which the test devices extend.
  static const char* SystemConfig() { return "/usr/share/alsa/alsa.conf"; }
  // Empty when the test devices can work here, else why not.
  static std::string Missing();

  const std::string& Dir() const { return f_Dir.Path(); }
  std::string CaptureInPath() const { return f_Dir.File("capt_in.raw"); }
  std::string PlayOutPath() const { return f_Dir.File("play_out.raw"); }

 private:
  KyvTestTempDir f_Dir{"kyv-alsa"};
};

// Skips the test (fails it in CI) when the ALSA userspace setup is missing.
#define KYV_REQUIRE_ALSA()                                               \
  do {                                                                   \
    const std::string kyv_alsa_missing_ = TKyvTestAlsa::Missing();       \
    if (!kyv_alsa_missing_.empty()) KYV_PEER_MISSING(kyv_alsa_missing_); \
  } while (0)

// ALSA's plugin modules (pulse, jack, lavrate, ...) allocate in their own
// initialisers when PortAudio's start-up opens every configured PCM, and
// never free it. The leak checker ignores what is allocated on this thread
// while the object lives; wrap Pa_Initialize (TKyvAudioRT's construction)
// in it, nothing of ours.
class TKyvIgnoreLibraryLeaks {
 public:
  TKyvIgnoreLibraryLeaks();
  ~TKyvIgnoreLibraryLeaks();
  TKyvIgnoreLibraryLeaks(const TKyvIgnoreLibraryLeaks&) = delete;
  TKyvIgnoreLibraryLeaks& operator=(const TKyvIgnoreLibraryLeaks&) = delete;
};
