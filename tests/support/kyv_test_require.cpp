/*
 * Answers two questions of the test setup: whether the run counts as CI, read from the CI
 * variable, and where an executable lies, searched along PATH as a shell does.
 */
#include "tests/support/kyv_test_require.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

bool KyvTestInCI() {
  const char* v = std::getenv("CI");
  if (v == nullptr) return false;
  std::string s(v);
  // Trims blanks and tabs at both ends; an all-blank value ends up empty, since the second erase
  // then starts at npos + 1, that is 0. Example: " Yes " becomes "yes", which counts as CI.
  s.erase(0, s.find_first_not_of(" \t"));
  s.erase(s.find_last_not_of(" \t") + 1);
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  return !(s.empty() || s == "0" || s == "false" || s == "no");
}

namespace {

bool IsExecutableFile(const std::string& aPath) {
  struct stat st;
  return ::stat(aPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(aPath.c_str(), X_OK) == 0;
}

}  // namespace

std::string KyvFindTool(const std::string& aName) {
  if (aName.empty()) return {};
  // A name with a slash is taken as a path as it stands and is never searched in PATH.
  if (aName.find('/') != std::string::npos) return IsExecutableFile(aName) ? aName : std::string();
  const char* env = std::getenv("PATH");
  // An unset PATH searches what the C library does by default.
  const std::string path = env ? env : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    const size_t end = path.find(':', start);
    std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH entry, as in "/bin::/usr/bin" or a trailing colon, means the current
    // directory.
    if (dir.empty()) dir = ".";
    const std::string full = dir + "/" + aName;
    if (IsExecutableFile(full)) return full;
    if (end == std::string::npos) return {};
    start = end + 1;
  }
}
