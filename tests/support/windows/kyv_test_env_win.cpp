#include <windows.h>

#include <cstdlib>

#include "tests/support/kyv_test_env.h"

void KyvSetEnv(const char* aName, const char* aValue) {
  // Both the C library's copy (getenv) and the process environment that
  // GetEnvironmentVariable reads.
  ::_putenv_s(aName, aValue != nullptr ? aValue : "");
  ::SetEnvironmentVariableA(aName, aValue);
}
