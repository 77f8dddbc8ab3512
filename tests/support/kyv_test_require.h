// Test peers (sox, multimon-ng, tinyproxy, danted, python3, ...) that may be
// missing. On a developer's machine a missing peer skips the test; in CI
// (CI=true in the environment) it fails it, so a broken setup never passes
// green. Use the macros in a test body or in SetUp (they return from it):
//
//   KYV_REQUIRE_TOOL("sox");
//   try { proxy = KyvTestPeer::Tinyproxy(); }
//   catch (const EKyvTestPeerUnavailable& e) { KYV_PEER_MISSING(e.what()); }
//
// tests/support/kyv_peer_check.py is the same for the Python tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

// True when CI is set to anything but "", "0", "false" or "no".
bool KyvTestInCI();

// The path of the executable aName as the shell would find it in PATH (or
// aName itself when it holds a slash); empty when there is none.
std::string KyvFindTool(const std::string& aName);

#define KYV_PEER_MISSING(why)                                                            \
  do {                                                                                   \
    const std::string kyv_peer_why_ = (why);                                             \
    if (KyvTestInCI()) {                                                                 \
      GTEST_FAIL() << "test peer missing (CI is set, so this fails): " << kyv_peer_why_; \
    } else {                                                                             \
      GTEST_SKIP() << kyv_peer_why_;                                                     \
    }                                                                                    \
  } while (0)

#define KYV_REQUIRE_TOOL(name)                                                                 \
  do {                                                                                         \
    if (KyvFindTool(name).empty())                                                             \
      KYV_PEER_MISSING(std::string(name) + " is not installed; this test needs it as a peer"); \
  } while (0)
