// Helpers shared by the file tests: a private temporary directory per test
// and small byte-level file accessors that do not go through the code under
// test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "foundation/tzq_fileutils.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_text.h"

namespace filetest {

using kyvtest::A;
using kyvtest::U;

inline void WriteBytes(const std::string& aName, const std::string& aData) {
  std::ofstream f(aName, std::ios::binary | std::ios::trunc);
  f << aData;
}

inline std::string ReadBytes(const std::string& aName) {
  std::ifstream f(aName, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline bool Exists(const std::string& aName) {
  struct stat st;
  return ::lstat(aName.c_str(), &st) == 0;
}

inline mode_t ModeOf(const std::string& aName) {
  struct stat st;
  if (::lstat(aName.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

inline std::vector<std::string> Entries(const std::string& aDir) {
  std::vector<std::string> r;
  if (DIR* d = ::opendir(aDir.c_str())) {
    while (dirent* e = ::readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") r.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(r.begin(), r.end());
  return r;
}

// A test's own directory, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_dir_.emplace("kyvtest").Path(); }
  void TearDown() override { tmp_dir_.reset(); }
  std::string P(const std::string& aName) const { return dir_ + "/" + aName; }
  std::u16string UP(const std::string& aName) const { return U(P(aName)); }
  std::optional<KyvTestTempDir> tmp_dir_;
  std::string dir_;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* aName, const char* aValue) : name_(aName) {
    if (const char* old = std::getenv(aName)) {
      had_ = true;
      old_ = old;
    }
    if (aValue != nullptr)
      ::setenv(aName, aValue, 1);
    else
      ::unsetenv(aName);
  }
  ~ScopedEnv() {
    if (had_)
      ::setenv(name_.c_str(), old_.c_str(), 1);
    else
      ::unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

}  // namespace filetest
