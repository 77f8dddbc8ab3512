// The Windows forms of the file layer: wide-character names, attributes,
// sharing modes, the system's error codes, the replace and rename steps of a
// safe rewrite, and the INI file over them.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "tests/support/kyv_test_raises.h"
#include "tests/support/windows/kyv_test_win_dir.h"
#include "foundation/tzq_filerewrite.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_types.h"
#include "foundation/tzq_inifile.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

std::string U8(const std::u16string& aText) { return Utf16ToUtf8Simple(aText); }

// A fresh directory under the system's temporary directory, by the system's
// own calls.
class WinDir : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t tmp[MAX_PATH];
    ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
    for (int i = 0;; ++i) {
      dir_ = FromWinText(tmp) + u"kyvwin" + AsciiToText(std::to_string(::GetTickCount() + i).c_str());
      if (::CreateDirectoryW(WinText(dir_), nullptr)) break;
      ASSERT_LT(i, 100);
    }
  }
  void TearDown() override { RemoveDirTreeCode(dir_); }
  std::u16string P(const std::u16string& aName) const { return dir_ + u"\\" + aName; }

  static void Write(const std::u16string& aName, const std::string& aBytes) {
    HANDLE h = ::CreateFileW(WinText(aName), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD done = 0;
    ::WriteFile(h, aBytes.data(), static_cast<DWORD>(aBytes.size()), &done, nullptr);
    ::CloseHandle(h);
  }
  static std::string Read(const std::u16string& aName) {
    HANDLE h = ::CreateFileW(WinText(aName), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "<missing>";
    char buf[4096];
    DWORD n = 0;
    ::ReadFile(h, buf, sizeof buf, &n, nullptr);
    ::CloseHandle(h);
    return std::string(buf, n);
  }
  static DWORD Attr(const std::u16string& aName) { return ::GetFileAttributesW(WinText(aName)); }
  std::vector<std::u16string> Entries() const { return WinDirEntries(dir_); }

  std::u16string dir_;
};


std::string Msg(int aCode, const char* aWhat, const std::u16string& aName) {
  return "error [" + std::to_string(aCode) + "] of " + aWhat + " \"" + U8(aName) + "\": " +
         U8(SysErrorText(aCode));
}

}  // namespace

TEST(FileNamesWin, DelimiterAndRootKinds) {
  EXPECT_EQ(PathDelim, u'\\');
  EXPECT_EQ(IncludePathDelim(u""), u"\\");
  EXPECT_EQ(IncludePathDelim(u"C:\\a"), u"C:\\a\\");
  EXPECT_EQ(ExcludePathDelim(u"\\\\"), u"");
  EXPECT_EQ(ExtractFileDir(u"C:\\a\\b.txt"), u"C:\\a");
  EXPECT_EQ(ExtractFileName(u"C:\\a\\b.txt"), u"b.txt");
  EXPECT_FALSE(IsPathWithoutDots(u"C:\\a\\..\\b"));
  EXPECT_TRUE(IsPathWithoutDots(u"C:\\a\\..b"));
  struct Case {
    const char16_t* Path;
    int Kind;
  } cases[] = {{u"C:\\radio", 2}, {u"c:\\", 2},    {u"C:radio", 1}, {u"C:", 0},
               {u"radio\\x", 0},  {u"\\radio", 1}, {u"/radio", 1},  {u"\\", 1},
               {u"", 0},           {u"\\\\server\\share\\x", 2}};
  for (const Case& c : cases) EXPECT_EQ(PathRootKind(c.Path), c.Kind) << U8(c.Path);
  EXPECT_EQ(ExpandFileName(u"C:\\a\\b\\..\\c"), u"C:\\a\\c");
}

TEST_F(WinDir, WideNamesThroughTextAndBlockFiles) {
  const std::u16string name = P(u"\u0444\u0430\u0439\u043b \u20ac \U0001F600.txt");
  TTextFile t;
  AssignRewriteText(t, name);
  WriteTextBytes(t, "line one\r\nline two\n", 19);
  EXPECT_EQ(SyncTextCode(t), 0);
  EXPECT_EQ(CloseTextCode(t), 0);
  EXPECT_TRUE(FileExists(name));
  EXPECT_FALSE(DirectoryExists(name));
  EXPECT_EQ(Read(name), "line one\r\nline two\n");

  AssignResetText(t, name);
  std::string line;
  ReadTextLine(t, line);
  EXPECT_EQ(line, "line one");
  ReadTextLine(t, line);
  EXPECT_EQ(line, "line two");
  EXPECT_TRUE(EofText(t));
  // A file open for reading refuses a write with the system's code.
  EXPECT_EQ(KyvRaisedText([&] { WriteTextBytes(t, "x", 1); }), Msg(ERROR_INVALID_HANDLE, "writing file", name));
  CloseTextCode(t);

  std::vector<std::u16string> list;
  ListFilesByMask(dir_, u"*.txt", 0, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], name);

  TBlockFile b;
  AssignResetFile(b, fmOpenReadWrite, name);
  int64_t size = 0;
  EXPECT_EQ(FileSizeCode(b, size), 0);
  EXPECT_EQ(size, 19);
  int64_t pos = 0;
  EXPECT_EQ(SeekFileFromCode(b, -4, fsFromEnd, pos), 0);
  EXPECT_EQ(pos, 15);
  char buf[8];
  size_t got = 0;
  EXPECT_EQ(BlockReadCode(b, buf, sizeof buf, got), 0);
  EXPECT_EQ(std::string(buf, got), "two\n");
  EXPECT_EQ(CloseFileCode(b), 0);
  EXPECT_EQ(CloseFileCode(b), ERROR_INVALID_HANDLE);

  AssignAppendOrRewriteTextBuf(t, name, nullptr, 0);
  WriteTextBytes(t, "three", 5);
  CloseTextCode(t);
  EXPECT_EQ(Read(name), "line one\r\nline two\nthree");
}

TEST_F(WinDir, ErrorCodesAndMessagesAreTheSystems) {
  TTextFile t;
  EXPECT_EQ(AssignResetTextCode(t, u""), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(DeleteFileCode(u""), ERROR_FILE_NOT_FOUND);
  const std::u16string missing = P(u"missing.txt");
  EXPECT_EQ(KyvRaisedText([&] { AssignResetText(t, missing); }), Msg(ERROR_FILE_NOT_FOUND, "opening file", missing));
  const std::u16string deep = P(u"no\\such\\file");
  EXPECT_EQ(AssignResetTextCode(t, deep), ERROR_PATH_NOT_FOUND);
  EXPECT_TRUE(IsMissingFileCode(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(IsMissingFileCode(ERROR_PATH_NOT_FOUND));
  EXPECT_FALSE(IsMissingFileCode(ERROR_ACCESS_DENIED));
  // A directory where a file is expected.
  ASSERT_EQ(MkDirCode(P(u"sub")), 0);
  std::string m = KyvRaisedText([&] { AssignAppendOrRewriteTextBuf(t, P(u"sub"), nullptr, 0); });
  EXPECT_EQ(m.rfind("error [", 0), 0u) << m;
  EXPECT_NE(m.find("] of opening or creating file \"" + U8(P(u"sub")) + "\": "), std::string::npos) << m;
  EXPECT_EQ(MkDirCode(P(u"sub\\")), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ForceDirectoriesCode(P(u"a\\b\\c")), 0);
  EXPECT_TRUE(DirectoryExists(P(u"a\\b\\c")));
  EXPECT_EQ(ForceDirectoriesCode(u""), -1);
  EXPECT_EQ(DeleteDirContentsCode(P(u"none")), ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(DeleteDirContentsCode(P(u"sub")), 0);
}

TEST_F(WinDir, AttributesAndSharingModes) {
  const std::u16string f = P(u"f.dat");
  Write(f, "data");
  uint32_t attr = 0;
  ASSERT_EQ(GetAttrCode(f, attr), 0);
  EXPECT_TRUE(IsNotDirAttr(attr));
  SetAttrChecked(f, faReadOnly | faHidden);
  EXPECT_EQ(Attr(f) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
            DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
  EXPECT_EQ(DeleteFileCode(f), ERROR_ACCESS_DENIED);
  SetAttrChecked(f, 0);
  EXPECT_EQ(Attr(f) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN), 0u);
  uint32_t dirAttr = 0;
  ASSERT_EQ(GetAttrCode(dir_, dirAttr), 0);
  EXPECT_TRUE(IsDirAttr(dirAttr));

  // The sharing mode holds for the open it was given with.
  TBlockFile a, b;
  AssignResetFile(a, fmOpenRead | fmShareExclusive, f);
  EXPECT_EQ(AssignResetFileCode(b, fmOpenRead, f), ERROR_SHARING_VIOLATION);
  CloseFileCode(a);
  AssignResetFile(a, fmOpenRead | fmShareDenyWrite, f);
  EXPECT_EQ(AssignResetFileCode(b, fmOpenRead | fmShareDenyNone, f), 0);
  CloseFileCode(b);
  EXPECT_EQ(AssignResetFileCode(b, fmOpenWrite, f), ERROR_SHARING_VIOLATION);
  CloseFileCode(a);

  // A rename replaces an existing file in one step.
  Write(P(u"g.dat"), "new");
  EXPECT_EQ(RenameFileCode(P(u"g.dat"), f), 0);
  EXPECT_EQ(Read(f), "new");
  EXPECT_FALSE(FileExists(P(u"g.dat")));
  EXPECT_EQ(KyvRaisedText([&] { RenameChecked(P(u"none"), f); }),
            "error [2] of renaming file/dir \"" + U8(P(u"none")) + "\" to \"" + U8(f) + "\": " +
                U8(SysErrorText(2)));

  TFileStamp s1, s2;
  ASSERT_EQ(GetFileStampCode(f, s1), 0);
  EXPECT_EQ(s1.Size, 3);
  Write(f, "longer");
  ASSERT_EQ(GetFileStampCode(f, s2), 0);
  EXPECT_EQ(s2.Size, 6);
  EXPECT_EQ(s2.FileId, s1.FileId);
  EXPECT_EQ(GetFileStampCode(dir_, s2), ERROR_DIRECTORY);
}

TEST_F(WinDir, TreesAndHiddenTemporarySubdirectories) {
  int counter = 0;
  std::u16string name;
  MakeTempSubdir(dir_, u"", counter, name);
  EXPECT_EQ(counter, 1);
  ASSERT_EQ(name.size(), 15u);
  EXPECT_EQ(name.substr(0, 5), u".TMP$");
  for (char16_t ch : name.substr(5)) EXPECT_TRUE((ch >= u'0' && ch <= u'9') || (ch >= u'A' && ch <= u'Z'));
  EXPECT_TRUE(Attr(P(name)) & FILE_ATTRIBUTE_HIDDEN);

  ASSERT_EQ(ForceDirectoriesCode(P(u"src\\sub")), 0);
  Write(P(u"src\\one.txt"), "1");
  Write(P(u"src\\sub\\two.txt"), "22");
  SetAttrChecked(P(u"src\\one.txt"), faReadOnly);
  ASSERT_EQ(MkDirCode(P(u"dst")), 0);
  EXPECT_EQ(CopyDirectoryCode(P(u"src"), P(u"dst")), 0);
  EXPECT_EQ(Read(P(u"dst\\src\\one.txt")), "1");
  EXPECT_EQ(Read(P(u"dst\\src\\sub\\two.txt")), "22");
  EXPECT_TRUE(Attr(P(u"dst\\src\\one.txt")) & FILE_ATTRIBUTE_READONLY);
  SetAttrChecked(P(u"src\\one.txt"), 0);
  SetAttrChecked(P(u"dst\\src\\one.txt"), 0);
  EXPECT_EQ(RemoveDirTreeCode(P(u"src")), 0);
  EXPECT_FALSE(DirectoryExists(P(u"src")));

  // Files only: never a directory (dst, the hidden one), nor "." or "..";
  // hidden files only when asked for.
  Write(P(u"plain.txt"), "p");
  Write(P(u"hidden.txt"), "h");
  SetAttrChecked(P(u"hidden.txt"), faHidden);
  std::vector<std::u16string> listed;
  ListFilesByMask(dir_, AllFilesMask, 0, listed);
  EXPECT_EQ(listed, std::vector<std::u16string>{P(u"plain.txt")});
  listed.clear();
  ListFilesByMask(dir_, AllFilesMask, faAnyListed, listed);
  EXPECT_EQ(listed.size(), 2u);

  std::u16string tmp;
  ASSERT_EQ(FindFreeTempName(dir_, u"x", tmp), 0);
  EXPECT_TRUE(FileExists(P(tmp)));

  EXPECT_EQ(GetExeFileName().substr(GetExeFileName().size() - 4), u".exe");
  EXPECT_EQ(GetExeDirWithDelim().back(), u'\\');
  EXPECT_EQ(GetTempDirectory().back(), u'\\');
  EXPECT_TRUE(DirectoryExists(GetTempDirectory()));
}

TEST_F(WinDir, SafeRewriteReplacesAndRollsBack) {
  const std::u16string data = P(u"dynpass1.dat");
  // A new file: created, nothing left beside it.
  {
    TFileRewriteProtector p(data);
    Write(p.TmpFileName(), "one");
    p.Update();
  }
  EXPECT_EQ(Read(data), "one");
  EXPECT_EQ(Entries(), std::vector<std::u16string>{u"dynpass1.dat"});
  // An existing file: replaced, its old copy and the areas removed.
  {
    TFileRewriteProtector p(data);
    Write(p.TmpFileName(), "two");
    p.Update();
  }
  EXPECT_EQ(Read(data), "two");
  EXPECT_EQ(Entries(), std::vector<std::u16string>{u"dynpass1.dat"});
  EXPECT_EQ(Attr(data) & FILE_ATTRIBUTE_HIDDEN, 0u);
  // A failed save: see SaveOverAHeldFile.
  // A protector dropped before Update leaves the file alone.
  {
    TFileRewriteProtector p(data);
    Write(p.TmpFileName(), "four");
  }
  EXPECT_EQ(Read(data), "two");
}

TEST_F(WinDir, IniFileSavedAndReadBack) {
  const std::u16string name = P(u"kyvconsole.cfg.win");
  {
    TIniFileUTF8 ini(name, false);
    ini.WriteString(u"Auth", u"Callsign", u"\u0410\u0411-1");
    ini.WriteString(u"System", u"CharsetName", u"cp866");
    ini.Save();
  }
  // Windows' own line ends, every line.
  EXPECT_EQ(Read(name), "\xEF\xBB\xBF[Auth]\r\nCallsign=\xD0\x90\xD0\x91-1\r\n\r\n"
                        "[System]\r\nCharsetName=cp866\r\n");
  TIniFileUTF8 again(name, true);
  EXPECT_EQ(again.ReadString(u"auth", u"callsign", u""), u"\u0410\u0411-1");
  EXPECT_EQ(again.ReadString(u"System", u"CharsetName", u""), u"cp866");
  // The update lock's file goes with the save.
  EXPECT_EQ(Entries(), (std::vector<std::u16string>{u"kyvconsole.cfg.win"}));
}

// A writer that keeps the update lock does not keep a save waiting for ever:
// the save gives up after its bound and writes nothing.
TEST_F(WinDir, UpdateLockKeptTooLongEndsTheSave) {
  const std::u16string name = P(u"data");
  Write(name, "old");
  TFileUpdateLock holder(name);
  const ULONGLONG t0 = ::GetTickCount64();
  std::u16string text;
  try {
    TFileUpdateLock lock(name);
  } catch (const EFileException& e) {
    text = e.Message();
  }
  const ULONGLONG took = ::GetTickCount64() - t0;
  EXPECT_NE(text.find(u"still locked by another program after the wait"), std::u16string::npos) << U8(text);
  EXPECT_GE(took, static_cast<ULONGLONG>(SaveLockWaitMs - 100));
  EXPECT_LT(took, 60000u);
  EXPECT_EQ(Read(name), "old");
}

namespace {

// One save of each kind that the program makes: a data file through the
// protector under its lock, and the configuration.
struct SaveKind {
  const char* Name;
  std::u16string File;
  std::function<void(const std::u16string&, const std::string&)> Save;
  std::function<std::string(const std::string&)> Content;
};

std::vector<SaveKind> SaveKinds() {
  return {
      {"data file", u"dynpass1.dat",
       [](const std::u16string& aFile, const std::string& aText) {
         TFileUpdateLock lock(aFile);
         TFileRewriteProtector p(lock, SecretCreateMode);
         TTextFile f;
         p.RewriteTmpText(f);
         WriteTextBytes(f, aText.data(), aText.size());
         RaiseWriteError(CloseTextCode(f), p.TmpFileName());
         p.Update();
       },
       [](const std::string& aText) { return aText; }},
      {"configuration", u"kyvconsole.cfg.win",
       [](const std::u16string& aFile, const std::string& aText) {
         TIniFileUTF8 ini(aFile, false);
         ini.WriteString(u"Auth", u"Password", AsciiToText(aText.c_str()));
         ini.Save();
       },
       [](const std::string& aText) { return "\xEF\xBB\xBF[Auth]\r\nPassword=" + aText + "\r\n"; }},
  };
}

}  // namespace

// A save over a file that another program holds open (an editor, a virus
// scanner) fails and leaves the old file as it was; nothing beside it holds
// the new content, and no hidden area stays. Held with delete sharing for a
// moment (a reader), the save waits for it and succeeds.
TEST_F(WinDir, SaveOverAHeldFile) {
  struct Hold {
    const char* What;
    DWORD Share;
    bool ReadOnly;
    int ReleaseAfterMs;  // -1: held through the save
  } holds[] = {
      {"without delete sharing", FILE_SHARE_READ, false, -1},
      {"without delete sharing, read-only", FILE_SHARE_READ | FILE_SHARE_WRITE, true, -1},
      {"with delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, -1},
      {"for a moment, by a reader", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false, 300},
  };
  for (const SaveKind& k : SaveKinds()) {
    for (const Hold& h : holds) {
      // The configuration's save is the same mover's: one case of it.
      if (k.File != u"dynpass1.dat" && h.Share != FILE_SHARE_READ) continue;
      SCOPED_TRACE(std::string(k.Name) + ", held " + h.What);
      const std::u16string file = P(k.File);
      ASSERT_EQ(DeleteDirContentsCode(dir_), 0);
      k.Save(file, "OldSecret1");
      if (h.ReadOnly) SetAttrChecked(file, faReadOnly);
      HANDLE other = ::CreateFileW(WinText(file), GENERIC_READ, h.Share, nullptr, OPEN_EXISTING, 0, nullptr);
      ASSERT_NE(other, INVALID_HANDLE_VALUE);
      std::thread release;
      if (h.ReleaseAfterMs >= 0) {
        release = std::thread([&] {
          ::Sleep(h.ReleaseAfterMs);
          ::CloseHandle(other);
        });
      }
      std::string m = KyvRaisedText([&] { k.Save(file, "NewSecret2"); });
      if (release.joinable()) {
        release.join();
        EXPECT_EQ(m, "");
        EXPECT_EQ(Read(file), k.Content("NewSecret2"));
      } else {
        ::CloseHandle(other);
        EXPECT_EQ(m.rfind("error [", 0), 0u) << m;
        EXPECT_EQ(Read(file), k.Content("OldSecret1"));
      }
      EXPECT_EQ(Attr(file) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
                h.ReadOnly ? DWORD(FILE_ATTRIBUTE_READONLY) : 0u);
      EXPECT_EQ(Entries(), std::vector<std::u16string>{k.File});
      if (h.ReadOnly) SetAttrChecked(file, 0);
    }
  }
}

// A save over a read-only file succeeds, and the new file stays read-only as
// the user made it; the old one goes with everything beside it. What a save
// left behind (here a read-only kept copy and a new file never put in place,
// as a save that was killed or held leaves them, and a second link of the
// file, as a save killed once it kept the old file leaves it) goes with the
// next save, and the file keeps its marks.
TEST_F(WinDir, SaveOverAReadOnlyFileAndTheLeftoversOfEarlierSaves) {
  for (const SaveKind& k : SaveKinds()) {
    SCOPED_TRACE(k.Name);
    const std::u16string file = P(k.File);
    ASSERT_EQ(DeleteDirContentsCode(dir_), 0);
    k.Save(file, "OldSecret1");
    SetAttrChecked(file, faReadOnly | faHidden);
    k.Save(file, "NewSecret2");
    EXPECT_EQ(Read(file), k.Content("NewSecret2"));
    EXPECT_EQ(Attr(file) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(Entries(), std::vector<std::u16string>{k.File});

    const std::u16string area = P(u"." + k.File + u".tmp$0123456789");
    ASSERT_EQ(ForceDirectoriesCode(area + u"\\K"), 0);
    ASSERT_EQ(MkDirCode(area + u"\\M"), 0);
    Write(area + u"\\K\\" + k.File, "OldSecret0");
    Write(area + u"\\M\\" + k.File, "LostSecret");
    SetAttrChecked(area + u"\\K\\" + k.File, faReadOnly | faHidden);
    SetAttrChecked(area + u"\\M\\" + k.File, faReadOnly);
    const std::u16string linked = P(u"." + k.File + u".tmp$0123456790");
    ASSERT_EQ(ForceDirectoriesCode(linked + u"\\K"), 0);
    ASSERT_TRUE(::CreateHardLinkW(WinText(linked + u"\\K\\" + k.File), WinText(file), nullptr));
    k.Save(file, "NewSecret3");
    EXPECT_EQ(Read(file), k.Content("NewSecret3"));
    EXPECT_EQ(Attr(file) & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN),
              DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN));
    EXPECT_EQ(Entries(), std::vector<std::u16string>{k.File});
    SetAttrChecked(file, 0);
  }
}

namespace {

// The owner, group and access list of a file as SDDL; "<error N>" when they
// cannot be read.
std::string Sddl(const std::u16string& aName) {
  constexpr SECURITY_INFORMATION kAll =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  std::vector<char> sd(4096);
  DWORD n = 0;
  if (!::GetFileSecurityW(WinText(aName), kAll, sd.data(), static_cast<DWORD>(sd.size()), &n))
    return "<error " + std::to_string(::GetLastError()) + ">";
  char* text = nullptr;
  if (!::ConvertSecurityDescriptorToStringSecurityDescriptorA(sd.data(), SDDL_REVISION_1, kAll, &text, nullptr))
    return "<error " + std::to_string(::GetLastError()) + ">";
  std::string r = text;
  ::LocalFree(text);
  return r;
}

bool SetSddl(const std::u16string& aName, const std::string& aSddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorA(aSddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return false;
  const BOOL ok = ::SetFileSecurityW(WinText(aName), DACL_SECURITY_INFORMATION, sd);
  ::LocalFree(sd);
  return ok != 0;
}

std::string MySid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  std::vector<char> buf(512);
  DWORD n = 0;
  ::GetTokenInformation(token, TokenUser, buf.data(), static_cast<DWORD>(buf.size()), &n);
  ::CloseHandle(token);
  char* text = nullptr;
  ::ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text);
  std::string r = text != nullptr ? text : "";
  ::LocalFree(text);
  return r;
}

}  // namespace

// A file only SYSTEM and this account may use (read-only too, as a user may
// mark it) is saved with the same owner and access list, and the new file
// holds nothing that more accounts may read at any moment of the save: it is
// narrowed before a byte is written.
TEST_F(WinDir, ASaveKeepsWhoMayUseTheFile) {
  const std::string restricted = "D:P(A;;FA;;;SY)(A;;FA;;;" + MySid() + ")";
  for (const bool readOnly : {false, true}) {
    SCOPED_TRACE(readOnly ? "read-only" : "writable");
    const std::u16string file = P(u"dynpass1.dat");
    ASSERT_EQ(DeleteDirContentsCode(dir_), 0);
    Write(file, "OldSecret1");
    ASSERT_TRUE(SetSddl(file, restricted));
    if (readOnly) SetAttrChecked(file, faReadOnly);
    const std::string before = Sddl(file);
    ASSERT_EQ(before.find(";WD)"), std::string::npos) << before;
    {
      TFileUpdateLock lock(file);
      TFileRewriteProtector p(lock, SecretCreateMode);
      EXPECT_EQ(Sddl(p.TmpFileName()).find(";WD)"), std::string::npos) << Sddl(p.TmpFileName());
      TTextFile f;
      p.RewriteTmpText(f);
      WriteTextBytes(f, "NewSecret2", 10);
      RaiseWriteError(CloseTextCode(f), p.TmpFileName());
      EXPECT_EQ(Sddl(p.TmpFileName()).find(";WD)"), std::string::npos) << Sddl(p.TmpFileName());
      p.Update();
    }
    EXPECT_EQ(Read(file), "NewSecret2");
    EXPECT_EQ(Sddl(file), before);
    EXPECT_EQ(Attr(file) & FILE_ATTRIBUTE_READONLY, readOnly ? DWORD(FILE_ATTRIBUTE_READONLY) : 0u);
    EXPECT_EQ(Entries(), std::vector<std::u16string>{u"dynpass1.dat"});
    SetAttrChecked(file, 0);
  }
}
