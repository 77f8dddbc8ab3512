// The rule of the program's own files on POSIX: a file is judged by who
// could have put it there (the folder's writers, links, owners, the members
// of a group, sticky folders), and every step of a path is reached through a
// folder descriptor by that rule.
#include "foundation/posix/tzq_ownpath.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <endian.h>
#include <sys/fsuid.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_filerewrite.h"

namespace {

std::string Sys(const std::u16string& aName) { return ToSystemTextHook(aName); }
std::u16string FromSys(const std::string& aBytes) { return FromSystemTextHook(aBytes); }

int Errno() { return errno != 0 ? errno : EIO; }

}  // namespace

// --- descriptors and names -----------------------------------------------------

namespace tzq_own {

int WriteAllFd(int aFd, const char* aData, size_t aCount) {
  while (aCount > 0) {
    ssize_t n = ::write(aFd, aData, aCount);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno();
    }
    aData += n;
    aCount -= static_cast<size_t>(n);
  }
  return 0;
}

int ListNamesAt(int aDirFd, std::vector<std::string>& aNames) {
  int dupFd = ::fcntl(aDirFd, F_DUPFD_CLOEXEC, 0);
  if (dupFd < 0) return Errno();
  DIR* d = ::fdopendir(dupFd);
  if (d == nullptr) {
    int rc = Errno();
    ::close(dupFd);
    return rc;
  }
  // The duplicate shares its position with aDirFd: a folder listed before
  // through the same descriptor is listed again from its start.
  ::rewinddir(d);
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      aNames.emplace_back(e->d_name);
    errno = 0;
  }
  int rc = errno;
  ::closedir(d);
  return rc;
}

int OpenDirAt(int aDirFd, const std::string& aName) {
  return ::openat(aDirFd, aName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

std::string DirOf(const std::string& aName) {
  const size_t slash = aName.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : aName.substr(0, slash);
}

std::string BaseOf(const std::string& aName) {
  const size_t slash = aName.rfind('/');
  return slash == std::string::npos ? aName : aName.substr(slash + 1);
}

int ReadLinkAt(int aDirFd, const std::string& aName, std::string& aText) {
  // The size that lstat reports is no measure of a link's text: the
  // system's own links under /proc report 64 or 0 whatever they lead to.
  // The buffer grows until the whole text fits.
  for (size_t size = 256;; size *= 2) {
    aText.assign(size, '\0');
    const ssize_t n = ::readlinkat(aDirFd, aName.c_str(), &aText[0], aText.size());
    if (n < 0) return Errno();
    if (n == 0) return ENOENT;
    if (static_cast<size_t>(n) < size) {
      aText.resize(static_cast<size_t>(n));
      return 0;
    }
    if (size >= (1u << 20)) return ENAMETOOLONG;
  }
}

}  // namespace tzq_own

// --- the rules of the program's own files ---------------------------------

namespace {

using tzq_own::TFd;
using tzq_own::ListNamesAt;
using tzq_own::OpenDirAt;

using tzq_own::TrustedOwner;
using tzq_own::TFolderRights;
using tzq_own::RightsOf;
using tzq_own::PutThereByAnother;
using tzq_own::TrustedLink;

// Adds to aUsers (once each) the users other than this one and root who are
// members of group aGid: listed in it, or having it as their primary group.
// False when the members cannot be told (then anyone may be one).
bool AddGroupMembers(gid_t aGid, std::vector<uid_t>& aUsers) {
  auto add = [&aUsers](uid_t aUid) {
    if (!TrustedOwner(aUid) && std::find(aUsers.begin(), aUsers.end(), aUid) == aUsers.end())
      aUsers.push_back(aUid);
  };
  std::vector<char> buf(16384);
  struct group gr;
  struct group* found = nullptr;
  int rc;
  while ((rc = ::getgrgid_r(aGid, &gr, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 22))
    buf.resize(buf.size() * 2);
  if (rc != 0) return false;
  std::vector<char> pbuf(16384);
  struct passwd pw;
  struct passwd* pf = nullptr;
  if (found != nullptr) {
    for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) {
      if (::getpwnam_r(*m, &pw, pbuf.data(), pbuf.size(), &pf) != 0 || pf == nullptr) return false;
      add(pw.pw_uid);
    }
  }
  // The user database is walked by one cursor for the whole process.
  static std::mutex walk;
  std::lock_guard<std::mutex> hold(walk);
  ::setpwent();
  bool known = true;
  for (;;) {
    rc = ::getpwent_r(&pw, pbuf.data(), pbuf.size(), &pf);
    if (rc == ENOENT || (rc == 0 && pf == nullptr)) break;
    if (rc != 0) {
      known = false;
      break;
    }
    if (pw.pw_gid == aGid) add(pw.pw_uid);
  }
  ::endpwent();
  return known;
}

// An access ACL as the system keeps it (system.posix_acl_access): a
// version word (2), then entries of a tag, the rights and an id, little-endian.
struct TAclEntry {
  uint16_t Tag;
  uint16_t Perm;
  uint32_t Id;
};
const uint16_t kAclUser = 0x02, kAclGroupObj = 0x04, kAclGroup = 0x08, kAclMask = 0x10, kAclOther = 0x20;
const uint16_t kAclWrite = 0x02;

enum class TAcl { None, Read, Unknown };

#if defined(__linux__)
TAcl ParseAcl(const std::vector<char>& aData, std::vector<TAclEntry>& aOut) {
  uint32_t version;
  if (aData.size() < 4 || (aData.size() - 4) % 8 != 0) return TAcl::Unknown;
  std::memcpy(&version, aData.data(), 4);
  if (le32toh(version) != 2) return TAcl::Unknown;
  for (size_t at = 4; at < aData.size(); at += 8) {
    TAclEntry e;
    std::memcpy(&e.Tag, &aData[at], 2);
    std::memcpy(&e.Perm, &aData[at + 2], 2);
    std::memcpy(&e.Id, &aData[at + 4], 4);
    aOut.push_back({le16toh(e.Tag), le16toh(e.Perm), le32toh(e.Id)});
  }
  return TAcl::Read;
}

// The ACL of aFd; aPath (when not empty) names the same file where aFd
// cannot be asked (a descriptor opened only for lookups).
TAcl ReadAcl(int aFd, const std::string& aPath, std::vector<TAclEntry>& aOut) {
  static const char kName[] = "system.posix_acl_access";
  std::vector<char> data(132);
  for (int tries = 0; tries < 4; ++tries) {
    ssize_t n = ::fgetxattr(aFd, kName, data.data(), data.size());
    if (n < 0 && errno == EBADF && !aPath.empty()) n = ::getxattr(aPath.c_str(), kName, data.data(), data.size());
    if (n >= 0) {
      data.resize(static_cast<size_t>(n));
      return ParseAcl(data, aOut);
    }
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return TAcl::None;
    if (errno != ERANGE) return TAcl::Unknown;
    data.resize(data.size() * 4);
  }
  return TAcl::Unknown;
}

// The access ACL of aFd as the system keeps it; empty where it has none.
int ReadAclData(int aFd, std::vector<char>& aData) {
  static const char kName[] = "system.posix_acl_access";
  aData.assign(132, '\0');
  for (int tries = 0; tries < 4; ++tries) {
    const ssize_t n = ::fgetxattr(aFd, kName, aData.data(), aData.size());
    if (n >= 0) {
      aData.resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) {
      aData.clear();
      return 0;
    }
    if (errno != ERANGE) return Errno();
    aData.resize(aData.size() * 4);
  }
  return E2BIG;
}
#else
TAcl ReadAcl(int, const std::string&, std::vector<TAclEntry>&) { return TAcl::None; }
#endif

// Adds to aUsers (once each) the users other than this one and root who may
// write the file or folder aSt (aFd open on it, aPath its name where aFd is
// one for lookups only): its owner, who may always give itself the right,
// the members of its group where the mode lets the group write, and where an
// ACL says who may: the users and the members of the groups it names, and of
// the file's group, each as far as the ACL's mask lets them. False when anyone
// may write it, or when who may cannot be told.
bool AddWriters(int aFd, const std::string& aPath, const struct stat& aSt, std::vector<uid_t>& aUsers) {
  if ((aSt.st_mode & S_IWOTH) != 0) return false;
  auto add = [&aUsers](uid_t aUid) {
    if (!TrustedOwner(aUid) && std::find(aUsers.begin(), aUsers.end(), aUid) == aUsers.end())
      aUsers.push_back(aUid);
  };
  add(aSt.st_uid);
  std::vector<TAclEntry> acl;
  switch (ReadAcl(aFd, aPath, acl)) {
    case TAcl::Unknown: return false;
    case TAcl::None: return (aSt.st_mode & S_IWGRP) == 0 || AddGroupMembers(aSt.st_gid, aUsers);
    case TAcl::Read: break;
  }
  // With an ACL the mode's group bits are its mask.
  uint16_t mask = 07;
  for (const TAclEntry& e : acl)
    if (e.Tag == kAclMask) mask = e.Perm;
  for (const TAclEntry& e : acl) {
    const bool writes = (e.Perm & kAclWrite) != 0;
    if (e.Tag == kAclOther && writes) return false;
    if (!writes || (mask & kAclWrite) == 0) continue;
    if (e.Tag == kAclUser) add(static_cast<uid_t>(e.Id));
    if (e.Tag == kAclGroupObj && !AddGroupMembers(aSt.st_gid, aUsers)) return false;
    if (e.Tag == kAclGroup && !AddGroupMembers(static_cast<gid_t>(e.Id), aUsers)) return false;
  }
  return true;
}

// Whether the folder aFd (aSt its stat), found in the folder aInFd, is
// shared as that folder is: its owner and everyone else who may write it
// may write aInFd too. Whoever put it there gave nobody a way in that they
// did not have already, so entering it is no step down: the day folders
// that each member of a group makes in the group's shared folder.
bool SharedAsItsFolder(int aInFd, int aFd, const struct stat& aSt) {
  struct stat inSt;
  if (::fstat(aInFd, &inSt) != 0) return false;
  std::vector<uid_t> outer, inner;
  if (!AddWriters(aInFd, "/proc/self/fd/" + std::to_string(aInFd), inSt, outer) ||
      !AddWriters(aFd, "/proc/self/fd/" + std::to_string(aFd), aSt, inner))
    return false;
  return std::all_of(inner.begin(), inner.end(), [&outer](uid_t aUid) {
    return std::find(outer.begin(), outer.end(), aUid) != outer.end();
  });
}

// The links of aSt that save areas in aDirFd hold as the kept old file of
// aBase: a save stopped between keeping the old file and putting the new one
// in its place leaves one. An area counts when it is an owner-only folder of
// this user, of root, or of the file's owner where the file is that user's
// to give (aOwnersFile): only that user (or root) can have made it, and a
// reader that takes the file as its owner's takes the owner's leftover too,
// root reading a service user's file above all.
nlink_t LinksInSaveAreas(int aDirFd, const std::string& aBase, const struct stat& aSt, bool aOwnersFile) {
  if (aBase.empty()) return 0;
  std::vector<std::string> names;
  ListNamesAt(aDirFd, names);
  const std::string prefix = Sys(RewriteLeftoverPrefix(FromSys(aBase)));
  nlink_t found = 0;
  auto ownFolder = [&aSt, aOwnersFile](const struct stat& aDir, uid_t aOwner) {
    return S_ISDIR(aDir.st_mode) && aDir.st_uid == aOwner && (aDir.st_mode & 077) == 0 &&
           (TrustedOwner(aOwner) || (aOwnersFile && aOwner == aSt.st_uid));
  };
  for (const std::string& n : names) {
    if (n.compare(0, prefix.size(), prefix) != 0) continue;
    TFd area(OpenDirAt(aDirFd, n));
    struct stat st;
    if (area.fd < 0 || ::fstat(area.fd, &st) != 0 || !ownFolder(st, st.st_uid)) continue;
    const uid_t areaOwner = st.st_uid;
    TFd kept(OpenDirAt(area.fd, "K"));
    if (kept.fd < 0 || ::fstat(kept.fd, &st) != 0 || !ownFolder(st, areaOwner)) continue;
    if (::fstatat(kept.fd, aBase.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == aSt.st_dev &&
        st.st_ino == aSt.st_ino)
      ++found;
  }
  return found;
}

thread_local std::string t_RefusedStep;

int RefuseStep(const std::string& aStep) {
  t_RefusedStep = aStep;
  return UntrustedFolderError;
}

// A folder is opened for reading where it may be; one that may only be
// passed through (mode --x) is opened for the lookups alone.
int OpenStepAt(int aDirFd, const char* aName) {
  const int base = O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd;
  do {
    fd = ::openat(aDirFd, aName, O_RDONLY | base);
  } while (fd < 0 && errno == EINTR);
#if defined(O_PATH)
  if (fd < 0 && errno == EACCES) fd = ::openat(aDirFd, aName, O_PATH | base);
#elif defined(O_SEARCH)
  if (fd < 0 && errno == EACCES) fd = ::openat(aDirFd, aName, O_SEARCH | base);
#endif
  return fd;
}

std::vector<std::string> Steps(const std::string& aPath) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i <= aPath.size()) {
    size_t j = aPath.find('/', i);
    if (j == std::string::npos) j = aPath.size();
    if (j > i) out.push_back(aPath.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

// --- reaching the program's own files -----------------------------------------

namespace tzq_own {

bool TrustedOwner(uid_t aUid) { return aUid == ::geteuid() || aUid == 0; }

TFolderRights RightsOf(int aDirFd) {
  TFolderRights r;
  struct stat st;
  if (::fstat(aDirFd, &st) != 0) return r;
  r.Owner = st.st_uid;
  r.Mode = st.st_mode;
  r.Sticky = (st.st_mode & S_ISVTX) != 0;
  std::vector<uid_t> writers;
  if (!AddWriters(aDirFd, "/proc/self/fd/" + std::to_string(aDirFd), st, writers)) return r;
  r.Writers = writers.size() > 2 ? 2 : static_cast<int>(writers.size());
  r.Writer = writers.empty() ? 0 : writers[0];
  r.OthersMayWrite = r.Writers > 0;
  return r;
}

bool PutThereByAnother(const struct stat& aSt, const TFolderRights& aIn) {
  // In a folder that only the entry's owner may write besides us, the
  // entry is that user's to give, as in a folder of that user's own.
  return !TrustedOwner(aSt.st_uid) && aIn.OthersMayWrite && !(aIn.Writers == 1 && aIn.Writer == aSt.st_uid);
}

bool TrustedLink(const struct stat& aSt, const TFolderRights& aIn) {
  // In a sticky folder of this user's or root's, only a link's owner (or
  // the folder's) may remove or rename it: no other user can put another
  // in place of ours.
  return TrustedOwner(aSt.st_uid) && (!aIn.OthersMayWrite || (aIn.Sticky && TrustedOwner(aIn.Owner)));
}

TFd::~TFd() {
  if (fd >= 0) ::close(fd);
}

void TFd::Reset(int aFd) {
  if (fd >= 0) ::close(fd);
  fd = aFd;
}

const std::string& RefusedStep() { return t_RefusedStep; }

int OpenFolder(const std::string& aDir, bool aCreate, mode_t aMode, int& aFd) {
  aFd = -1;
  if (aDir.empty()) return ENOENT;
  const bool absolute = aDir[0] == '/';
  TFd cur(OpenStepAt(AT_FDCWD, absolute ? "/" : "."));
  if (cur.fd < 0) return Errno();
  // The path walked so far, for the message of a refusal.
  std::string curPath = absolute ? "/" : "";
  auto join = [](const std::string& aDirPath, const std::string& aStep) {
    if (aDirPath.empty()) return aStep;
    return aDirPath.back() == '/' ? aDirPath + aStep : aDirPath + "/" + aStep;
  };
  // The steps still to go, the next one at the back.
  std::vector<std::string> todo = Steps(aDir);
  std::reverse(todo.begin(), todo.end());
  int links = 0, retries = 0;
  while (!todo.empty()) {
    const std::string step = todo.back();
    if (step == ".") {
      todo.pop_back();
      continue;
    }
    const std::string stepPath = join(curPath, step);
    struct stat st;
    if (::fstatat(cur.fd, step.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int rc = Errno();
      if (rc != ENOENT || !aCreate || ++retries > 8) return rc;
      uid_t maker;
      gid_t makerGroup;
      MakerIn(cur.fd, maker, makerGroup);
      int made;
      {
        TMadeAs as(maker, makerGroup);
        made = ::mkdirat(cur.fd, step.c_str(), aMode);
      }
      // A folder whose owner may not write it takes root's folder.
      if (made != 0 && (errno == EACCES || errno == EPERM) && maker != ::geteuid())
        made = ::mkdirat(cur.fd, step.c_str(), aMode);
      if (made != 0 && errno != EEXIST) return Errno();
      continue;  // looked at again: made by this call, or meanwhile by another
    }
    const TFolderRights in = RightsOf(cur.fd);
    if (S_ISLNK(st.st_mode)) {
      if (!TrustedLink(st, in)) return RefuseStep(stepPath);
      if (++links > 40) return ELOOP;
      std::string text;
      if (int rc = ReadLinkAt(cur.fd, step, text)) return rc;
      todo.pop_back();
      const std::vector<std::string> more = Steps(text);
      todo.insert(todo.end(), more.rbegin(), more.rend());
      if (text[0] == '/') {
        cur.Reset(OpenStepAt(AT_FDCWD, "/"));
        if (cur.fd < 0) return Errno();
        curPath = "/";
      }
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    // ".." leads back up to a folder already passed (or above the start).
    const bool up = step == "..";
    // Another user's folder is looked at once open (opening a folder does
    // nothing to it): one shared as this folder is, is entered.
    TFd next(OpenStepAt(cur.fd, step.c_str()));
    if (next.fd < 0) {
      const int rc = Errno();
      // Replaced between the look and the open: looked at again.
      if ((rc == ELOOP || rc == ENOTDIR || rc == ENOENT) && ++retries <= 8) continue;
      return rc;
    }
    struct stat now;
    if (::fstat(next.fd, &now) != 0) return Errno();
    if (!up && PutThereByAnother(now, in) && !SharedAsItsFolder(cur.fd, next.fd, now)) return RefuseStep(stepPath);
    cur.Reset(next.Release());
    curPath = stepPath;
    todo.pop_back();
  }
  aFd = cur.Release();
  return 0;
}

int Reach(const std::string& aName, int& aDirFd, std::string& aBase, struct stat& aSt, bool& aExists,
          bool aFollow) {
  aDirFd = -1;
  std::string cur = aName;
  for (int hops = 0;; ++hops) {
    const std::string base = BaseOf(cur);
    if (base.empty() || base == "." || base == "..") return EISDIR;
    TFd dir;
    if (int rc = OpenFolder(DirOf(cur), false, 0, dir.fd)) return rc;
    if (::fstatat(dir.fd, base.c_str(), &aSt, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Errno();
      aExists = false;
    } else if (S_ISLNK(aSt.st_mode) && aFollow) {
      if (!TrustedLink(aSt, RightsOf(dir.fd))) return UntrustedLinkError;
      if (hops >= 40) return ELOOP;
      std::string text;
      if (int rc = ReadLinkAt(dir.fd, base, text)) return rc;
      cur = text[0] == '/' ? text : DirOf(cur) + "/" + text;
      continue;
    } else {
      aExists = true;
    }
    aBase = base;
    aDirFd = dir.Release();
    return 0;
  }
}

// Whether a user other than this one, root and the file's owner may write
// the regular file aBase in aDirFd (aSt its stat; aFileFd, when open, the
// file itself): its content is then not its owner's alone.
int OthersMayWriteFile(int aDirFd, const std::string& aBase, const struct stat& aSt, int aFileFd, bool& aOthers) {
  TFd looked;
  int fd = aFileFd;
  std::string path;
  if (fd < 0) {
#if defined(O_PATH)
    looked.Reset(::openat(aDirFd, aBase.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
#else
    looked.Reset(::openat(aDirFd, aBase.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
#endif
    struct stat now;
    if (looked.fd < 0 && errno == ENOENT) return ChangedMeanwhile;
    if (looked.fd < 0 || ::fstat(looked.fd, &now) != 0) return Errno();
    // Another file at the name meanwhile (a save of it put a new one in
    // place): the caller looks again.
    if (now.st_dev != aSt.st_dev || now.st_ino != aSt.st_ino) return ChangedMeanwhile;
    fd = looked.fd;
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  std::vector<uid_t> writers;
  aOthers = !AddWriters(fd, path, aSt, writers) ||
            std::any_of(writers.begin(), writers.end(), [&aSt](uid_t aUid) { return aUid != aSt.st_uid; });
  return 0;
}

int CheckFound(int aDirFd, const struct stat& aSt, int aFlags, const std::string& aBase, int aFileFd) {
  if (S_ISDIR(aSt.st_mode)) return EISDIR;
  const TFolderRights r = RightsOf(aDirFd);
  if (S_ISCHR(aSt.st_mode) && (aFlags & ofLogDevice) != 0 && r.Owner == 0 && (r.Mode & (S_IWGRP | S_IWOTH)) == 0)
    return 0;
  if (!S_ISREG(aSt.st_mode)) return NotRegularFileError;
  if (r.OthersMayWrite && aSt.st_nlink > 1 &&
      aSt.st_nlink - LinksInSaveAreas(aDirFd, aBase, aSt, !PutThereByAnother(aSt, r)) > 1) {
    // A save running beside this look keeps the old file by a second link in
    // its area until it has put the new one in place; gone with its area
    // before the areas were listed, it leaves a count that has changed since.
    struct stat again;
    const int src = aFileFd >= 0 ? ::fstat(aFileFd, &again) : ::fstatat(aDirFd, aBase.c_str(), &again, AT_SYMLINK_NOFOLLOW);
    if (src != 0 || again.st_dev != aSt.st_dev || again.st_ino != aSt.st_ino || again.st_nlink != aSt.st_nlink)
      return ChangedMeanwhile;
    return ForeignFileError;
  }
  if ((aFlags & ofOwnData) != 0) {
    if (PutThereByAnother(aSt, r)) return ForeignFileError;
    bool others = false;
    if (int rc = OthersMayWriteFile(aDirFd, aBase, aSt, aFileFd, others)) return rc;
    if (others) return ForeignFileError;
  }
  return 0;
}

int GiveAccess(int aFromFd, const struct stat& aFromSt, int aToFd, bool aOwner) {
  if (aOwner && ::fchown(aToFd, aFromSt.st_uid, aFromSt.st_gid) != 0) {
    // Only root gives a file away; its owner may still give it a group of
    // its own.
    (void)::fchown(aToFd, static_cast<uid_t>(-1), aFromSt.st_gid);
  }
  struct stat now;
  if (::fstat(aToFd, &now) != 0) return Errno();
  // Where the group is another, those who may read the old file through
  // its group are not the ones who would read the new one.
  const bool sameGroup = now.st_gid == aFromSt.st_gid;
  mode_t mode = aFromSt.st_mode & 07777;
  if (!sameGroup) mode &= ~static_cast<mode_t>(S_ISGID);
#if defined(__linux__)
  static const char kName[] = "system.posix_acl_access";
  std::vector<char> acl;
  if (int rc = ReadAclData(aFromFd, acl)) return rc;
  if (!acl.empty()) {
    std::vector<TAclEntry> entries;
    if (ParseAcl(acl, entries) != TAcl::Read) return EINVAL;
    bool hasMask = false;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (entries[i].Tag == kAclMask) hasMask = true;
      if (entries[i].Tag == kAclGroupObj && !sameGroup) std::memset(&acl[4 + i * 8 + 2], 0, 2);
    }
    // Without a mask the mode's group bits are the group's own rights.
    if (!sameGroup && !hasMask) mode &= ~static_cast<mode_t>(S_IRWXG);
    // The mode first (it would change the list's mask), then the list,
    // which gives the mode's rights bits again.
    if (::fchmod(aToFd, mode) != 0) return Errno();
    if (::fsetxattr(aToFd, kName, acl.data(), acl.size(), 0) != 0) return Errno();
    return 0;
  }
  // No list on the old file: none on the new one, whatever its folder's
  // default list gave it.
  if (::fremovexattr(aToFd, kName) != 0 && errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP)
    return Errno();
#else
  (void)aFromFd;
#endif
  if (!sameGroup) mode &= ~static_cast<mode_t>(S_IRWXG);
  return ::fchmod(aToFd, mode) == 0 ? 0 : Errno();
}

TMadeAs::TMadeAs(uid_t aUid, gid_t aGid) {
#if defined(__linux__)
  if (aUid == ::geteuid()) return;
  f_OldGid = ::setfsgid(aGid);
  f_OldUid = ::setfsuid(aUid);
  f_Changed = true;
#else
  (void)aUid;
  (void)aGid;
#endif
}

TMadeAs::~TMadeAs() {
#if defined(__linux__)
  if (!f_Changed) return;
  ::setfsuid(f_OldUid);
  ::setfsgid(f_OldGid);
#endif
}

void MakerIn(int aDirFd, uid_t& aUid, gid_t& aGid) {
  aUid = ::geteuid();
  aGid = ::getegid();
  struct stat st;
  if (!TMadeAs::Available() || aUid != 0 || ::fstat(aDirFd, &st) != 0 || st.st_uid == 0) return;
  const TFolderRights r = RightsOf(aDirFd);
  if (r.Writers != 1 || r.Writer != st.st_uid) return;
  aUid = st.st_uid;
  aGid = st.st_gid;
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(st.st_uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr) aGid = pw.pw_gid;
}

int DeleteContentsAt(int aDirFd) {
  std::vector<std::string> names;
  if (int rc = ListNamesAt(aDirFd, names)) return rc;
  for (const std::string& n : names) {
    struct stat st;
    if (::fstatat(aDirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno();
    if (S_ISDIR(st.st_mode)) {
      TFd sub(OpenDirAt(aDirFd, n));
      if (sub.fd < 0) return Errno();
      if (int rc = DeleteContentsAt(sub.fd)) return rc;
      if (::unlinkat(aDirFd, n.c_str(), AT_REMOVEDIR) != 0) return Errno();
    } else if (::unlinkat(aDirFd, n.c_str(), 0) != 0) {
      return Errno();
    }
  }
  return 0;
}

int CopyInto(int aFromFd, const struct stat& aSt, int aDirFd, const std::string& aName, int aCreate, bool aOwner,
             char* aBuf, size_t aBufSize) {
  // Owner-only until the copy is complete, whatever the source's mode.
  const int out = ::openat(aDirFd, aName.c_str(), O_WRONLY | O_CREAT | aCreate | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return Errno();
  int rc = 0;
  for (off_t pos = 0;;) {
    const ssize_t n = ::pread(aFromFd, aBuf, aBufSize, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      rc = Errno();
      break;
    }
    if (n == 0) break;
    if ((rc = WriteAllFd(out, aBuf, static_cast<size_t>(n))) != 0) break;
    pos += n;
  }
  if (rc == 0 && ::fsync(out) != 0) rc = Errno();
  if (rc == 0) rc = GiveAccess(aFromFd, aSt, out, aOwner);
  if (::close(out) != 0 && rc == 0) rc = Errno();
  if (rc != 0) ::unlinkat(aDirFd, aName.c_str(), 0);
  return rc;
}

}  // namespace tzq_own
