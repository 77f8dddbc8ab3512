// The system's proxy setting for one test: the environment on POSIX, the
// current user's registry value on Windows. It is cleared when the object
// is made and put back as it was when the object goes.
#pragma once

#include <string>
#include <vector>

class KyvScopedSystemProxy {
 public:
  KyvScopedSystemProxy();
  ~KyvScopedSystemProxy();
  KyvScopedSystemProxy(const KyvScopedSystemProxy&) = delete;
  KyvScopedSystemProxy& operator=(const KyvScopedSystemProxy&) = delete;

  void Set(const char* aText);

 private:
  struct Saved {
    std::string Name, Value;
    bool Set;
  };
  std::vector<Saved> f_Saved;
};
