// The system's proxy setting for one test: the environment on POSIX, the
// current user's registry values (ProxyServer, ProxyEnable) on Windows. It is
// cleared when the object is made and put back as it was when the object goes.
#pragma once

#include <string>
#include <vector>

class KyvScopedSystemProxy {
 public:
  KyvScopedSystemProxy();
  ~KyvScopedSystemProxy();
  KyvScopedSystemProxy(const KyvScopedSystemProxy&) = delete;
  KyvScopedSystemProxy& operator=(const KyvScopedSystemProxy&) = delete;

  // The proxy text, switched on.
  void Set(const char* aText);
  // Where Set puts the text, as reports name it.
  static std::string Source();

 private:
  struct Saved {
    std::string Name, Value;
    bool Set;
  };
  std::vector<Saved> f_Saved;
};
