/*
 * Records whether the variable existed and its old value, sets the new one, and on destruction
 * restores or removes it.
 */
#include "tests/support/kyv_test_env.h"

#include <cstdlib>

KyvScopedEnv::KyvScopedEnv(const char* aName, const char* aValue) : f_Name(aName) {
  if (const char* old = std::getenv(aName)) {
    f_Had = true;
    f_Old = old;
  }
  KyvSetEnv(aName, aValue);
}

KyvScopedEnv::~KyvScopedEnv() { KyvSetEnv(f_Name.c_str(), f_Had ? f_Old.c_str() : nullptr); }
