// Temp directories and the external audio tools (sox, multimon-ng) that the
// audio tests use as independent peers (KYV_REQUIRE_TOOL checks for them).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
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

}  // namespace audio_test
