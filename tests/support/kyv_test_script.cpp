/*
 * Writes small /bin/sh scripts into a test's temporary directory and reads back what they leave:
 * ReadArgs waits for WriteArgsScript's output file with WaitForFile, then splits it with
 * ReadLines.
 */
#include "tests/support/kyv_test_script.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

namespace kyv_test {

std::string WriteScript(const KyvTestTempDir& aDir, const std::string& aName, const std::string& aBody) {
  const std::string path = aDir.Write(aName, "#!/bin/sh\n" + aBody);
  if (::chmod(path.c_str(), 0755) != 0) throw std::runtime_error("chmod " + path);
  return path;
}

std::string WriteArgsScript(const KyvTestTempDir& aDir, const std::string& aName) {
  return WriteScript(aDir, aName,
                     "out=\"$0.out\"\n"
                     "{ echo \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$out.tmp\"\n"
                     "mv \"$out.tmp\" \"$out\"\n");
}

bool WaitForFile(const std::string& aPath, int aTimeoutMs) {
  // Checks about every 10 ms, and with aTimeoutMs 0 it checks once; waited sums the sleeps rather
  // than reading a clock, so the real wait can run longer.
  for (int waited = 0;; waited += 10) {
    if (::access(aPath.c_str(), F_OK) == 0) return true;
    if (waited >= aTimeoutMs) return false;
    struct timespec ts{0, 10 * 1000000L};
    ::nanosleep(&ts, nullptr);
  }
}

std::vector<std::string> ReadLines(const std::string& aPath) {
  std::vector<std::string> lines;
  std::ifstream f(aPath);
  std::string line;
  while (std::getline(f, line)) lines.push_back(line);
  return lines;
}

std::vector<std::string> ReadArgs(const std::string& aScriptPath, int aTimeoutMs) {
  const std::string out = aScriptPath + ".out";
  // An empty result means the output file did not appear in time.
  if (!WaitForFile(out, aTimeoutMs)) return {};
  return ReadLines(out);
}

}  // namespace kyv_test
