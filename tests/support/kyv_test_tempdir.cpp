/*
 * Makes a uniquely named directory, readable and writable only by its owner, under the temporary
 * directory or a given parent, and removes it with its contents on destruction. File and Write
 * name and fill the files inside it.
 */
#include "tests/support/kyv_test_tempdir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

KyvTestTempDir::KyvTestTempDir(const std::string& aPrefix, const std::string& aParent) {
  std::error_code ec;
  std::filesystem::path base = aParent;
  // An empty aParent selects the system's temporary directory.
  if (base.empty()) base = std::filesystem::temp_directory_path(ec);
  if (ec) throw std::runtime_error("no temporary directory: " + ec.message());
  // Made exclusively: a name that exists already is never taken.
  std::random_device rd;
  std::mt19937 rng(rd());
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = aPrefix + "_";
    // Eight characters drawn from 36 follow the prefix, e.g. kyv_test_a3k9z0qm; sizeof minus one
    // leaves out the terminating NUL.
    for (int i = 0; i < 8; ++i) name += kChars[rng() % (sizeof kChars - 1)];
    std::filesystem::path p = base / name;
    // create_directory returns false without an error when the name already exists, so the loop
    // draws another name, up to 100 times.
    if (std::filesystem::create_directory(p, ec)) {
      std::filesystem::permissions(p, std::filesystem::perms::owner_all, ec);
      f_Path = p.string();
      return;
    }
    // Any other error, such as a missing or unwritable parent, stops at once.
    if (ec) throw std::runtime_error("cannot make " + p.string() + ": " + ec.message());
  }
  throw std::runtime_error("cannot make a temporary directory under " + base.string());
}

KyvTestTempDir::~KyvTestTempDir() {
  std::error_code ec;
  // The error_code form of remove_all keeps the destructor from throwing.
  std::filesystem::remove_all(f_Path, ec);
}

std::string KyvTestTempDir::File(const std::string& aName) const {
  return f_Path + static_cast<char>(std::filesystem::path::preferred_separator) + aName;
}

std::string KyvTestTempDir::Write(const std::string& aName, const std::string& aBytes) const {
  const std::string name = File(aName);
  std::ofstream f(name, std::ios::binary | std::ios::trunc);
  f << aBytes;
  if (!f) throw std::runtime_error("cannot write " + name);
  return name;
}
