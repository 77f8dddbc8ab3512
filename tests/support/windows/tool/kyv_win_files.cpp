// A small Windows program that the black-box tests run under Wine beside the
// program: it reads and sets what a file carries beside its bytes (owner,
// access list, attributes), and holds a file open as another program would.
//
//   kyv_win_files me                        the SID of the account running it
//   kyv_win_files sddl FILE                 owner, group and access list, as SDDL
//   kyv_win_files setsddl FILE SDDL         sets the owner (when given) and the access list
//   kyv_win_files attr FILE                 the attributes, as 0x..
//   kyv_win_files setattr FILE HEX          sets the attributes
//   kyv_win_files make FILE                 makes a file as any program would
//   kyv_win_files hold FILE SHARING UNTIL   opens FILE for reading with SHARING
//                                           ("r": read, "rwd": read, write and
//                                           delete), prints "held" and keeps it
//                                           until the file UNTIL exists (60 s
//                                           at most)
//
// Several commands may follow one another in one run. Exit code 0, or 1 with
// the system's error code on the standard error.
#include <windows.h>
#include <sddl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr SECURITY_INFORMATION kAll =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

int Fail(const char* aWhat) {
  std::fprintf(stderr, "%s: error %lu\n", aWhat, ::GetLastError());
  return 1;
}

int Me() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return Fail("OpenProcessToken");
  std::vector<char> buf(512);
  DWORD n = 0;
  if (!::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &n))
    return Fail("GetTokenInformation");
  char* text = nullptr;
  if (!::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text))
    return Fail("ConvertSidToStringSid");
  std::printf("%s\n", text);
  ::LocalFree(text);
  return 0;
}

int Sddl(const char* aFile) {
  std::vector<char> sd(4096);
  DWORD n = 0;
  if (!::GetFileSecurityA(aFile, kAll, sd.data(), static_cast<DWORD>(sd.size()), &n)) return Fail("GetFileSecurity");
  char* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorA(sd.data(), SDDL_REVISION_1, kAll, &text, nullptr))
    return Fail("ConvertSecurityDescriptorToStringSecurityDescriptor");
  std::printf("%s\n", text);
  ::LocalFree(text);
  return 0;
}

int SetSddl(const char* aFile, const char* aSddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(aSddl, SDDL_REVISION_1, &sd, nullptr))
    return Fail("ConvertStringSecurityDescriptorToSecurityDescriptor");
  PSID owner = nullptr;
  BOOL defaulted = FALSE;
  ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (owner != nullptr ? OWNER_SECURITY_INFORMATION : 0);
  const BOOL ok = ::SetFileSecurityA(aFile, what, sd);
  ::LocalFree(sd);
  return ok ? 0 : Fail("SetFileSecurity");
}

int Hold(const char* aFile, const char* aSharing, const char* aUntil) {
  DWORD share = 0;
  for (const char* c = aSharing; *c; ++c)
    share |= *c == 'r' ? FILE_SHARE_READ : *c == 'w' ? FILE_SHARE_WRITE : *c == 'd' ? FILE_SHARE_DELETE : 0;
  HANDLE h = ::CreateFileA(aFile, GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail("CreateFile");
  std::printf("held\n");
  std::fflush(stdout);
  for (int i = 0; i < 6000 && ::GetFileAttributesA(aUntil) == INVALID_FILE_ATTRIBUTES; ++i) ::Sleep(10);
  ::CloseHandle(h);
  std::printf("released\n");
  return 0;
}

// One command after another, each printing its own lines: every start of a
// program under Wine takes a while.
int Run(int aArgc, char** aArgv, int& aUsed) {
  const char* cmd = aArgv[0];
  auto has = [&](int aArgs) { return aArgc > aArgs && (aUsed = aArgs + 1); };
  if (std::strcmp(cmd, "me") == 0 && has(0)) return Me();
  if (std::strcmp(cmd, "sddl") == 0 && has(1)) return Sddl(aArgv[1]);
  if (std::strcmp(cmd, "setsddl") == 0 && has(2)) return SetSddl(aArgv[1], aArgv[2]);
  if (std::strcmp(cmd, "attr") == 0 && has(1)) {
    const DWORD a = ::GetFileAttributesA(aArgv[1]);
    if (a == INVALID_FILE_ATTRIBUTES) return Fail("GetFileAttributes");
    std::printf("0x%lx\n", a);
    return 0;
  }
  if (std::strcmp(cmd, "setattr") == 0 && has(2))
    return ::SetFileAttributesA(aArgv[1], std::strtoul(aArgv[2], nullptr, 16)) ? 0 : Fail("SetFileAttributes");
  if (std::strcmp(cmd, "make") == 0 && has(1)) {
    HANDLE h = ::CreateFileA(aArgv[1], GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Fail("CreateFile");
    ::CloseHandle(h);
    return 0;
  }
  if (std::strcmp(cmd, "hold") == 0 && has(3)) return Hold(aArgv[1], aArgv[2], aArgv[3]);
  std::fprintf(stderr, "usage: kyv_win_files me|sddl|setsddl|attr|setattr|make|hold ...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc;) {
    int used = 0;
    if (int rc = Run(argc - i, argv + i, used)) return rc;
    i += used;
  }
  return 0;
}
