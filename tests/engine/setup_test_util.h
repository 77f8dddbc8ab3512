// A configuration file in a temporary directory of its own, read through the
// program's loader.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_types.h"

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/kyv_setup_XXXXXX";
    char* d = ::mkdtemp(tmpl);
    if (d != nullptr) f_Path = d;
  }
  ~TempDir() {
    if (!f_Path.empty()) RemoveDirTreeCode(Utf8ToU16(f_Path));
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return f_Path; }
  std::string Write(const std::string& aName, const std::string& aBytes) const {
    const std::string name = f_Path + "/" + aName;
    std::ofstream(name, std::ios::binary) << aBytes;
    return name;
  }
  static std::u16string Utf8ToU16(const std::string& aText) {
    return Utf8BufToUnicodeW(aText.data(), static_cast<int>(aText.size()));
  }

 private:
  std::string f_Path;
};

inline TKyvSetupData LoadIniText(const std::string& aText) {
  TempDir dir;
  EXPECT_FALSE(dir.Path().empty());
  const std::string name = dir.Write("kyv.cfg", aText);
  TKyvSetupData setup;
  LoadSetupData(TempDir::Utf8ToU16(name), setup, u"/start", u"/opt/kyv");
  return setup;
}

inline std::string U8(const std::u16string& aText) { return UnicodeToUtf8(aText); }
