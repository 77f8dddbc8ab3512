#include "foundation/tzq_filerewrite.h"

namespace {

std::u16string WithFolder(const std::u16string& aFileName) {
  if (!ExtractFileDir(aFileName).empty()) return aFileName;
  // A bare name lies in the current directory; the mover needs a full path.
  return IncludePathDelim(ExpandFileName(u".")) + aFileName;
}

}  // namespace

std::u16string RewriteTargetWithFolder(const std::u16string& aFileName) {
  return WithFolder(ResolveRewriteTarget(aFileName));
}

std::u16string RewriteAreaPrefix(const std::u16string& aFileName) { return aFileName + u".tmp"; }

std::u16string RewriteLeftoverPrefix(const std::u16string& aFileName) {
  // As MakeTempSubdir forms the names: "." + prefix + "$", one leading dot.
  std::u16string p = u"." + RewriteAreaPrefix(aFileName) + u"$";
  while (p.size() >= 2 && p[0] == u'.' && p[1] == u'.') p.erase(0, 1);
  return p;
}

TFileRewriteProtector::TFileRewriteProtector(const std::u16string& aProtectedFileName,
                                             mode_t aNewFileMode) {
  Init(RewriteTargetWithFolder(aProtectedFileName), aNewFileMode, nullptr);
}

TFileRewriteProtector::TFileRewriteProtector(const TFileUpdateLock& aLock, mode_t aNewFileMode) {
  Init(aLock.Target(), aNewFileMode, &aLock);
}
