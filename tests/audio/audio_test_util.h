// Temp directories and the external audio tools (sox, multimon-ng) that the
// audio tests use as independent peers (KYV_REQUIRE_TOOL checks for them).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <mutex>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_require.h"

namespace audio_test {

using TempDir = KyvTestTempDir;

// Runs a shell command; its standard output is returned, the exit status
// goes to aStatus.
inline std::string Run(const std::string& aCommand, int& aStatus) {
  std::string out;
  FILE* p = popen(aCommand.c_str(), "r");
  if (p == nullptr) {
    aStatus = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  const int st = pclose(p);
  aStatus = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline std::string ReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& aPath, const std::string& aBytes) {
  std::ofstream f(aPath, std::ios::binary);
  f.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
}

inline std::vector<std::int16_t> BytesToSamples(const std::string& aBytes) {
  std::vector<std::int16_t> s(aBytes.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) {
    const auto lo = static_cast<std::uint8_t>(aBytes[2 * i]);
    const auto hi = static_cast<std::uint8_t>(aBytes[2 * i + 1]);
    s[i] = static_cast<std::int16_t>(lo | hi << 8);
  }
  return s;
}

inline std::string SamplesToBytes(const std::vector<std::int16_t>& aSamples) {
  std::string b;
  for (std::int16_t v : aSamples) {
    const auto u = static_cast<std::uint16_t>(v);
    b += static_cast<char>(u & 0xFF);
    b += static_cast<char>(u >> 8);
  }
  return b;
}

// ---- DTMF keys: sox synthesises them, multimon-ng checks what a signal holds.

constexpr int kDtmfLow[4] = {697, 770, 852, 941};
constexpr int kDtmfHigh[4] = {1209, 1336, 1477, 1633};
constexpr char kDtmfLayout[] = "147*2580369#ABCD";

using Samples = std::vector<std::int16_t>;

// The two tones of a key at 8000 Hz, synthesised by sox at aVolume (each
// sine half of it).
inline Samples SoxKey(const TempDir& aDir, char aKey, double aSeconds, double aVolume = 0.5) {
  const int idx = static_cast<int>(std::string(kDtmfLayout).find(aKey));
  const std::string out = aDir.File("key.raw");
  const std::string cmd = "sox -n -r 8000 -c 1 -b 16 -e signed -t raw " + out + " synth " +
                          std::to_string(aSeconds) + " sine " + std::to_string(kDtmfLow[idx % 4]) + " sine " +
                          std::to_string(kDtmfHigh[idx / 4]) + " remix - vol " + std::to_string(aVolume) +
                          " 2>&1";
  int st = 0;
  const std::string msg = Run(cmd, st);
  EXPECT_EQ(st, 0) << msg;
  return BytesToSamples(ReadFile(out));
}

inline void Append(Samples& aTo, const Samples& aMore) { aTo.insert(aTo.end(), aMore.begin(), aMore.end()); }
inline void Silence(Samples& aTo, double aSeconds) {
  aTo.insert(aTo.end(), static_cast<size_t>(aSeconds * 8000), 0);
}

// Keys of aTone seconds, each followed by aGap seconds of silence.
inline Samples SoxKeys(const TempDir& aDir, const std::string& aKeys, double aTone = 0.1, double aGap = 0.1) {
  Samples s;
  for (char k : aKeys) {
    Append(s, SoxKey(aDir, k, aTone));
    Silence(s, aGap);
  }
  return s;
}

// The keys multimon-ng hears in the signal: the independent check that a
// fixture holds the keys it is meant to.
inline std::string Multimon(const TempDir& aDir, const Samples& aSignal) {
  const std::string in = aDir.File("mm.raw");
  WriteFile(in, SamplesToBytes(aSignal));
  int st = 0;
  const std::string out = Run("sox -t raw -r 8000 -e signed -b 16 -c 1 " + in +
                                  " -t raw -r 22050 -e signed -b 16 -c 1 - | multimon-ng -q -a DTMF -t raw - 2>/dev/null",
                              st);
  std::string keys;
  for (size_t p = out.find("DTMF: "); p != std::string::npos; p = out.find("DTMF: ", p + 1)) keys += out[p + 6];
  return keys;
}

// Capture samples as a radio delivers them to a fake device: silence until
// the test keys a sequence. Any thread.
class KeyQueue {
 public:
  void Key(const Samples& aSamples) {
    std::lock_guard<std::mutex> l(f_Lock);
    f_Queue.insert(f_Queue.end(), aSamples.begin(), aSamples.end());
  }
  std::int16_t Next() {
    std::lock_guard<std::mutex> l(f_Lock);
    if (f_Queue.empty()) return 0;
    const std::int16_t v = f_Queue.front();
    f_Queue.pop_front();
    return v;
  }

 private:
  std::mutex f_Lock;
  std::deque<std::int16_t> f_Queue;
};

// Runs a shell command that must succeed (its error output dropped) and
// returns its output.
inline std::string Sh(const std::string& aCmd) {
  int st = 0;
  std::string out = Run(aCmd + " 2>/dev/null", st);
  EXPECT_EQ(st, 0) << aCmd;
  return out;
}

// The payload of the "data" chunk of a RIFF/WAVE file, found by walking the
// chunks (sox writes a "fact" chunk and an extended fmt for GSM); empty when
// there is none.
inline std::string WaveData(const std::string& aFile) {
  if (aFile.size() < 12 || aFile.compare(0, 4, "RIFF") != 0 || aFile.compare(8, 4, "WAVE") != 0) return {};
  size_t p = 12;
  while (p + 8 <= aFile.size()) {
    const auto* h = reinterpret_cast<const std::uint8_t*>(aFile.data() + p + 4);
    const size_t len = h[0] | h[1] << 8 | h[2] << 16 | static_cast<size_t>(h[3]) << 24;
    if (aFile.compare(p, 4, "data") == 0) return aFile.substr(p + 8, std::min(len, aFile.size() - p - 8));
    p += 8 + len + (len & 1);
  }
  return {};
}

}  // namespace audio_test
