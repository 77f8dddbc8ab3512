// A configuration file in a temporary directory of its own, read through the
// program's loader.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "engine/tzq_kyv_cli_setup.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_types.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_text.h"

using kyvtest::FromU8;
using kyvtest::U8;

class TempDir : public KyvTestTempDir {
 public:
  TempDir() : KyvTestTempDir("kyv_setup") {}
};

inline TKyvSetupData LoadIniText(const std::string& aText) {
  TempDir dir;
  EXPECT_FALSE(dir.Path().empty());
  const std::string name = dir.Write("kyv.cfg", aText);
  TKyvSetupData setup;
  LoadSetupData(FromU8(name), setup, u"/start", u"/opt/kyv");
  return setup;
}
