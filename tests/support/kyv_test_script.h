// Small shell scripts for the tests of script execution: written into a test
// directory and made executable, and helpers that wait for what they leave.
#pragma once

#include <string>
#include <vector>

#include "tests/support/kyv_test_tempdir.h"

namespace kyv_test {

// Writes "#!/bin/sh" and aBody as aName in aDir, mode 0755; its full path.
std::string WriteScript(const KyvTestTempDir& aDir, const std::string& aName, const std::string& aBody);

// A script that writes its argument count and then each argument as "[arg]"
// on a line of its own to <script>.out (through a rename, so the file is
// complete once it exists), then ends.
std::string WriteArgsScript(const KyvTestTempDir& aDir, const std::string& aName);

// Polls until aPath exists (true) or aTimeoutMs have passed (false).
bool WaitForFile(const std::string& aPath, int aTimeoutMs = 10000);

// The lines of a text file, without their line ends.
std::vector<std::string> ReadLines(const std::string& aPath);

// The argument lines of WriteArgsScript's output: the count line first.
std::vector<std::string> ReadArgs(const std::string& aScriptPath, int aTimeoutMs = 10000);

}  // namespace kyv_test
