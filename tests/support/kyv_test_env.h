// Environment variables for tests, on every system.
#pragma once

#include <string>

// Sets (aValue not null) or removes a variable of the process.
void KyvSetEnv(const char* aName, const char* aValue);

// Sets an environment variable for the life of the object.
class KyvScopedEnv {
 public:
  KyvScopedEnv(const char* aName, const char* aValue);
  ~KyvScopedEnv();
  KyvScopedEnv(const KyvScopedEnv&) = delete;
  KyvScopedEnv& operator=(const KyvScopedEnv&) = delete;

 private:
  std::string f_Name, f_Old;
  bool f_Had = false;
};
