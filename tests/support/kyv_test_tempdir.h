// A fresh private directory for one test, under the system's temporary
// directory or under aParent, removed with everything in it when the object
// goes (also when an assertion ends the test early). A directory that cannot
// be made throws, so no test ever writes below "/" by mistake.
#pragma once

#include <string>

class KyvTestTempDir {
 public:
  explicit KyvTestTempDir(const std::string& aPrefix = "kyv_test", const std::string& aParent = "");
  ~KyvTestTempDir();
  KyvTestTempDir(const KyvTestTempDir&) = delete;
  KyvTestTempDir& operator=(const KyvTestTempDir&) = delete;

  bool Ok() const { return !f_Path.empty(); }
  const std::string& Path() const { return f_Path; }
  // The path of aName in the directory, with the system's path delimiter.
  std::string File(const std::string& aName) const;
  // Writes aBytes as the file aName in the directory; returns its full name.
  std::string Write(const std::string& aName, const std::string& aBytes) const;

 private:
  std::string f_Path;
};
