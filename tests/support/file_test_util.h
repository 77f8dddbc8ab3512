// Helpers shared by the file tests: a private temporary directory per test
// and small byte-level file accessors that do not go through the code under
// test.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <gtest/gtest.h>

#include "foundation/tzq_fileutils.h"

namespace filetest {

inline std::u16string U(const std::string& s) {
  std::u16string r;
  for (unsigned char c : s) r += static_cast<char16_t>(c);
  return r;
}

inline std::string A(const std::u16string& s) {
  std::string r;
  for (char16_t c : s) r += static_cast<char>(c);
  return r;
}

inline std::string MakeTempDir(const char* aParent = "/tmp") {
  std::string tpl = std::string(aParent) + "/kyvtest.XXXXXX";
  char* p = ::mkdtemp(&tpl[0]);
  EXPECT_NE(p, nullptr);
  return tpl;
}

inline void RemoveTree(const std::string& aDir) { RemoveDirTreeCode(U(aDir)); }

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
  void SetUp() override { dir_ = MakeTempDir(); }
  void TearDown() override { RemoveTree(dir_); }
  std::string P(const std::string& aName) const { return dir_ + "/" + aName; }
  std::u16string UP(const std::string& aName) const { return U(P(aName)); }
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
