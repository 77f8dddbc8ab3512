#include "tests/support/kyv_test_tempdir.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

KyvTestTempDir::KyvTestTempDir(const std::string& aPrefix, const std::string& aParent) {
  std::error_code ec;
  std::filesystem::path base = aParent;
  if (base.empty()) base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (aPrefix + "_XXXXXX")).string();
  if (::mkdtemp(&tmpl[0]) == nullptr)
    throw std::runtime_error("mkdtemp " + tmpl + ": " + std::strerror(errno));
  f_Path = tmpl;
}

KyvTestTempDir::~KyvTestTempDir() {
  std::error_code ec;
  std::filesystem::remove_all(f_Path, ec);
}

std::string KyvTestTempDir::Write(const std::string& aName, const std::string& aBytes) const {
  const std::string name = File(aName);
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << aBytes;
  if (!f) throw std::runtime_error("cannot write " + name);
  return name;
}
