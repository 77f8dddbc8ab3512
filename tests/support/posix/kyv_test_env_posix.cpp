/*
 * Sets a variable, replacing any value, or removes it when aValue is null.
 */
#include <stdlib.h>

#include "tests/support/kyv_test_env.h"

void KyvSetEnv(const char* aName, const char* aValue) {
  if (aValue != nullptr)
    ::setenv(aName, aValue, 1);
  else
    ::unsetenv(aName);
}
