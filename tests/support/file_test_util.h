// Helpers shared by the file tests: a private temporary directory per test
// and small byte-level file accessors that do not go through the code under
// test.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/kyv_test_env.h"
#include "tests/support/kyv_test_tempdir.h"
#include "foundation/tzq_fileutils.h"
#include "tests/support/kyv_test_text.h"

namespace filetest {

using kyvtest::A;
using kyvtest::U;

// The system's path delimiter, as the code under test writes it.
constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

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
  std::error_code ec;
  return std::filesystem::symlink_status(aName, ec).type() != std::filesystem::file_type::not_found &&
         !ec;
}

inline unsigned ModeOf(const std::string& aName) {
  std::error_code ec;
  std::filesystem::file_status st = std::filesystem::symlink_status(aName, ec);
  if (ec) return 0;
  return static_cast<unsigned>(st.permissions()) & 07777;
}

inline std::vector<std::string> Entries(const std::string& aDir) {
  std::vector<std::string> r;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(aDir, ec), end; !ec && it != end; it.increment(ec))
    r.push_back(it->path().filename().string());
  std::sort(r.begin(), r.end());
  return r;
}

// A test's own directory, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_dir_.emplace("kyvtest").Path(); }
  void TearDown() override { tmp_dir_.reset(); }
  std::string P(const std::string& aName) const { return dir_ + kSep + aName; }
  std::u16string UP(const std::string& aName) const { return U(P(aName)); }
  std::optional<KyvTestTempDir> tmp_dir_;
  std::string dir_;
};

using ScopedEnv = KyvScopedEnv;

}  // namespace filetest
