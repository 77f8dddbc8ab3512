/*
 * Tests for the POSIX file layer: path name helpers, the formatted error texts, text and block
 * files, directory and tree operations, and temporary names. Functions ending in Code return an
 * errno-style number, while the Checked and plain variants raise EFileException or its open-error
 * subtype with a text of the form "error [n] of … \"name\": <system message>". The fixture classes
 * derive from TempDirTest and work in their own directory, dir_. Several tests plant symbolic
 * links, FIFOs or devices to show that reads, copies and removals do not go through links or
 * block.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_fileutils.h"
#include "tests/support/kyv_test_fifo.h"
#include "foundation/tzq_types.h"
#include "tests/support/kyv_test_raises.h"

using namespace filetest;

namespace {

// aPrefix followed by exactly ten characters from 0-9 and A-Z, then aSuffix.
bool IsUniqueName(const std::string& aText, const std::string& aPrefix,
                  const std::string& aSuffix = "") {
  // The length check comes first so the later compares stay in range; e.g. prefix ".rx" with no
  // suffix needs exactly 13 characters.
  if (aText.size() != aPrefix.size() + 10 + aSuffix.size()) return false;
  if (aText.compare(0, aPrefix.size(), aPrefix) != 0) return false;
  if (aText.compare(aPrefix.size() + 10, std::string::npos, aSuffix) != 0) return false;
  // The ten characters between prefix and suffix must each be a digit or an upper-case letter.
  for (size_t i = aPrefix.size(); i < aPrefix.size() + 10; ++i)
    if (!((aText[i] >= '0' && aText[i] <= '9') || (aText[i] >= 'A' && aText[i] <= 'Z'))) return false;
  return true;
}

}  // namespace

// IncludePathDelim adds a '/' only when none ends the path (the empty path gives "/"), while
// ExcludePathDelim strips every trailing '/', so "///" gives "".
TEST(FileUtilsNames, PathHelpers) {
  struct {
    const char16_t* in;
    const char16_t* incl;
    const char16_t* excl;
  } cases[] = {
      {u"", u"/", u""},          {u"/", u"/", u""},         {u"///", u"///", u""},
      {u"/a/b", u"/a/b/", u"/a/b"}, {u"/a/b//", u"/a/b//", u"/a/b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IncludePathDelim(c.in), c.incl) << A(c.in);
    EXPECT_EQ(ExcludePathDelim(c.in), c.excl) << A(c.in);
  }
}

// Only a whole "." or ".." component counts as a dot ("..a" and "a.b" do not). Root kind 2 marks a
// leading '/'; relative and drive-letter names give 0.
TEST(FileUtilsNames, DotsAndRoots) {
  struct {
    const char16_t* path;
    bool noDots;
    int rootKind;
  } cases[] = {
      {u"/a/../b", false, 2}, {u"/a/./b", false, 2},  {u"/a/b/..", false, 2},
      {u"/a/b/.", false, 2},  {u"../a", false, 0},    {u"/a/..a/b", true, 2},
      {u"/a/a.b", true, 2},   {u"/a/b/", true, 2},    {u"a/b", true, 0},
      {u"", true, 0},         {u"C:", true, 0},       {u"C:\\x", true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPathWithoutDots(c.path), c.noDots) << A(c.path);
    EXPECT_EQ(PathRootKind(c.path), c.rootKind) << A(c.path);
  }
  EXPECT_TRUE(IsDotEntry(u"."));
  EXPECT_TRUE(IsDotEntry(u".."));
  EXPECT_FALSE(IsDotEntry(u"..."));
  // Any attribute set with faDirectory counts as a directory.
  EXPECT_TRUE(IsDirAttr(faDirectory | faHidden));
  EXPECT_TRUE(IsNotDirAttr(faArchive));
}

// Every file operation refuses the empty name with 2 (ENOENT on Linux) without touching a file;
// ForceDirectoriesCode gives -1 instead.
TEST(FileUtilsNames, EmptyNameGivesNotFoundWithoutTouchingFiles) {
  TTextFile t;
  TBlockFile b;
  uint32_t attr;
  EXPECT_EQ(AssignResetTextCode(t, u""), 2);
  EXPECT_EQ(AssignRewriteTextCode(t, u""), 2);
  EXPECT_EQ(AssignResetFileCode(b, fmOpenRead, u""), 2);
  EXPECT_EQ(AssignRewriteFileCode(b, u""), 2);
  EXPECT_EQ(DeleteFileCode(u""), 2);
  EXPECT_EQ(GetAttrCode(u"", attr), 2);
  EXPECT_EQ(ForceDirectoriesCode(u""), -1);
}

// Each raiser puts its own action words into the common text, and the open raiser throws the
// EFileExceptionOpenError subtype.
TEST(FileUtilsMessages, RaisersFormatTheirTexts) {
  std::u16string n = u"/x/f";
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseWriteError(5, n); }),
            u"error [5] of writing file \"/x/f\": Input/output error");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseReadError(5, n); }),
            u"error [5] of reading file \"/x/f\": Input/output error");
  EXPECT_EQ(KyvRaised<EFileExceptionOpenError>([&] { RaiseOpenError(2, n); }),
            u"error [2] of opening file \"/x/f\": No such file or directory");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseCreateError(13, n); }),
            u"error [13] of creating file \"/x/f\": Permission denied");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseSeekError(29, n); }),
            u"error [29] of seeking on the file \"/x/f\": Illegal seek");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseOpenCreateError(21, n); }),
            u"error [21] of opening or creating file \"/x/f\": Is a directory");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseMkDirError(17, n); }),
            u"error [17] of creating directory \"/x/f\": File exists");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseDeleteError(2, n); }),
            u"error [2] of deleting file \"/x/f\": No such file or directory");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseSetAttrError(1, n); }),
            u"error [1] of setting attributes of file \"/x/f\": Operation not permitted");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseGetAttrError(20, n); }),
            u"error [20] of getting attributes of file \"/x/f\": Not a directory");
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseRenameError(18, n, u"/y/g"); }),
            u"error [18] of renaming file/dir \"/x/f\" to \"/y/g\": Invalid cross-device link");
  TBlockFile b;
  b.Name = u"/b";
  EXPECT_EQ(KyvRaised<EFileException>([&] { RaiseFileVarWriteError(28, b); }),
            u"error [28] of writing file \"/b\": No space left on device");
  // The two Format functions build the same kind of text without raising.
  EXPECT_EQ(FormatOpenErrorText(2, n), u"error [2] of opening file \"/x/f\": No such file or directory");
  EXPECT_EQ(FormatExecuteErrorText(8, n), u"error [8] of execute \"/x/f\": Exec format error");
  // A zero code raises nothing.
  RaiseWriteError(0, n);
  RaiseRenameError(0, n, n);
}

class FileUtilsText : public TempDirTest {};

TEST_F(FileUtilsText, LinesSplitAtLfAndCrLfAcrossBufferBorders) {
  // Lines end at LF or CRLF. A lone CR stays inside the line ("x\ry"), a final CR with no LF stays
  // as well ("last\r"), and "\n\r\n" gives an empty line.
  WriteBytes(P("t"), "ab\r\ncd\n\r\nx\ry\nlast\r");
  // Buffers of 1, 2 and 3 bytes split each CRLF across two buffer fills; 131072 reads the file in
  // one.
  for (size_t bufSize : {size_t(1), size_t(2), size_t(3), size_t(131072)}) {
    std::vector<char> buf(bufSize);
    TTextFile f;
    AssignResetTextBuf(f, UP("t"), buf.data(), buf.size());
    std::vector<std::string> lines;
    std::string line;
    while (!EofText(f)) {
      ReadTextLine(f, line);
      lines.push_back(line);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"ab", "cd", "", "x\ry", "last\r"})) << bufSize;
    EXPECT_EQ(CloseTextCode(f), 0);
  }
}

// The numbers are the Linux errno values: 2 no such file, 20 not a directory, 21 is a directory.
TEST_F(FileUtilsText, OpenAndCreateFailuresRaiseTheirTexts) {
  WriteBytes(P("plain"), "x");
  ::mkdir(P("dir").c_str(), 0755);
  TTextFile f;
  std::u16string missing = UP("missing");
  EXPECT_EQ(KyvRaised<EFileExceptionOpenError>([&] { AssignResetText(f, missing); }),
            u"error [2] of opening file \"" + missing + u"\": No such file or directory");
  std::u16string under = UP("plain/x");
  EXPECT_EQ(KyvRaised<EFileException>([&] { AssignRewriteText(f, under); }),
            u"error [20] of creating file \"" + under + u"\": Not a directory");
  std::u16string dir = UP("dir");
  EXPECT_EQ(KyvRaised<EFileException>([&] { AssignAppendOrRewriteTextBuf(f, dir, nullptr, 0); }),
            u"error [21] of opening or creating file \"" + dir + u"\": Is a directory");
  // A directory is not opened for reading at all.
  EXPECT_EQ(KyvRaised<EFileExceptionOpenError>([&] { AssignResetText(f, dir); }),
            u"error [21] of opening file \"" + dir + u"\": Is a directory");
}

// A FIFO blocked the open for ever and /dev/zero grew a line until memory
// ran out: the file layer opens only regular files for reading.
TEST_F(FileUtilsText, OnlyRegularFilesAreOpenedForReading) {
  // Each of the three open paths is tried on the FIFO and on /dev/zero and must return
  // NotRegularFileError.
  ASSERT_TRUE(kyvfifo::MakeFifo(P("fifo")));
  struct Case {
    const char* Name;
    std::u16string File;
  } cases[] = {{"fifo", UP("fifo")}, {"device", u"/dev/zero"}};
  const auto opens = std::vector<std::pair<const char*, std::function<int(const std::u16string&)>>>{
      {"text", [](const std::u16string& n) { TTextFile f; return AssignResetTextCode(f, n); }},
      {"block", [](const std::u16string& n) { TBlockFile f; return AssignResetFileCode(f, fmOpenRead, n); }},
      {"regular", [](const std::u16string& n) {
         int fd = -1;
         return OpenRegularFileCode(n, fmOpenRead, fd);
       }}};
  for (const Case& c : cases) {
    for (const auto& o : opens) {
      SCOPED_TRACE(std::string(c.Name) + " " + o.first);
      // Starting at 0 means an open that never ran fails the check.
      int rc = 0;
      EXPECT_TRUE(kyvfifo::EndsWithoutWaiting(P("fifo"), [&] { rc = o.second(c.File); }));
      EXPECT_EQ(rc, NotRegularFileError);
    }
  }
  TTextFile f;
  std::u16string message;
  EXPECT_TRUE(kyvfifo::EndsWithoutWaiting(P("fifo"), [&] {
    message = KyvRaised<EFileExceptionOpenError>([&] { AssignResetText(f, UP("fifo")); });
  }));
  // What was found, not the system's "invalid argument".
  EXPECT_EQ(message, u"error of opening file \"" + UP("fifo") + u"\": a FIFO of " + UserText(::geteuid()) +
                     u" that is not a regular file, not opened; put a regular file there or name another one");
  // A regular file behind a link is read as before, and blocking.
  WriteBytes(P("real"), "line\n");
  ASSERT_EQ(::symlink(P("real").c_str(), P("link").c_str()), 0);
  AssignResetText(f, UP("link"));
  // The file reached through the link is opened in blocking mode.
  EXPECT_EQ(::fcntl(f.Fd, F_GETFL) & O_NONBLOCK, 0);
  std::string line;
  ReadTextLine(f, line);
  EXPECT_EQ(line, "line");
  EXPECT_EQ(CloseTextCode(f), 0);
}

TEST_F(FileUtilsText, WriteAppendAndModes) {
  TTextFile f;
  std::u16string log = UP("log");
  // A null buffer of size 0 is accepted.
  AssignAppendOrRewriteTextBuf(f, log, nullptr, 0);  // missing: created
  WriteTextBytes(f, "one\n", 4);
  EXPECT_EQ(CloseTextCode(f), 0);
  AssignAppendOrRewriteTextBuf(f, log, nullptr, 0);  // present: appended
  WriteTextBytes(f, "two\n", 4);
  EXPECT_EQ(SyncTextCode(f), 0);
  EXPECT_EQ(CloseTextCode(f), 0);
  EXPECT_EQ(ReadBytes(P("log")), "one\ntwo\n");

  // A writer may ask for an owner-only file, and for an exclusive create.
  TTextFile s;
  // SecretCreateMode gives mode 0600. With CreateExclusive set, a second create fails with EEXIST
  // and the content is left as it was.
  s.CreateMode = SecretCreateMode;
  s.CreateExclusive = true;
  AssignRewriteText(s, UP("secret"));
  WriteTextBytes(s, "pw", 2);
  EXPECT_EQ(CloseTextCode(s), 0);
  EXPECT_EQ(ModeOf(P("secret")), 0600u);
  EXPECT_EQ(AssignRewriteTextCode(s, UP("secret")), EEXIST);
  EXPECT_EQ(ReadBytes(P("secret")), "pw");

  // A write larger than the buffer goes through whole.
  std::string big(10000, 'z');
  // The 1-byte write is held first, then the 10000 bytes must follow it in order, 10001 bytes in
  // all.
  char small[7];
  TTextFile b;
  AssignRewriteTextBuf(b, UP("big"), small, sizeof small);
  WriteTextBytes(b, "a", 1);
  WriteTextBytes(b, big.data(), big.size());
  EXPECT_EQ(CloseTextCode(b), 0);
  EXPECT_EQ(ReadBytes(P("big")), "a" + big);
}

TEST_F(FileUtilsText, WriteToReadingHandleRaisesWriteError) {
  WriteBytes(P("r"), "x\n");
  TTextFile f;
  AssignResetText(f, UP("r"));
  std::u16string name = UP("r");
  // A handle opened for reading rejects writes with 9 (EBADF).
  EXPECT_EQ(KyvRaised<EFileException>([&] { WriteTextBytes(f, "y", 1); }),
            u"error [9] of writing file \"" + name + u"\": Bad file descriptor");
  // A record that was never opened gives the same error under its Name.
  TTextFile closed;
  closed.Name = u"c";
  EXPECT_EQ(KyvRaised<EFileException>([&] { WriteTextBytes(closed, "y", 1); }),
            u"error [9] of writing file \"c\": Bad file descriptor");
}

class FileUtilsBlock : public TempDirTest {};

TEST_F(FileUtilsBlock, CopyDataAndArgumentErrors) {
  WriteBytes(P("src"), "0123456789");
  TBlockFile in, out;
  AssignResetFile(in, fmOpenRead, UP("src"));
  AssignRewriteFile(out, UP("dst"));
  char buf[3];
  // Both bad arguments raise before any byte is copied.
  EXPECT_EQ(KyvRaised<EFileException>([&] { CopyFileDataCode(in, out, buf, 0, CopyToEnd); }),
            u"invalid buffer size");
  EXPECT_EQ(KyvRaised<EFileException>([&] { CopyFileDataCode(in, out, nullptr, 3, CopyToEnd); }),
            u"invalid buffer");
  // The second call goes on from where the first stopped after 4 bytes, so together they copy the
  // whole file.
  EXPECT_EQ(CopyFileDataCode(in, out, buf, 3, 4), 0);
  EXPECT_EQ(CopyFileDataCode(in, out, buf, 3, CopyToEnd), 0);
  EXPECT_EQ(CloseFileCode(out), 0);
  EXPECT_EQ(CloseFileCode(in), 0);
  EXPECT_EQ(ReadBytes(P("dst")), "0123456789");
}

TEST_F(FileUtilsBlock, CopyFileKeepsModeAndRemovesTargetOnFailure) {
  WriteBytes(P("src"), "secret");
  ::chmod(P("src").c_str(), 0640);
  char buf[4];
  // The copy keeps the source's 0640 mode.
  EXPECT_EQ(CopyFileCode(UP("src"), UP("dst"), buf, sizeof buf), 0);
  EXPECT_EQ(ReadBytes(P("dst")), "secret");
  EXPECT_EQ(ModeOf(P("dst")), 0640u);
  EXPECT_EQ(CopyFileCode(UP("src"), UP("src/x"), buf, sizeof buf), ENOTDIR);
  // A missing source leaves no target behind.
  EXPECT_EQ(CopyFileCode(UP("nope"), UP("dst2"), buf, sizeof buf), ENOENT);
  EXPECT_FALSE(Exists(P("dst2")));
  // A symbolic link planted as the target is not written through.
  WriteBytes(P("victim"), "keep");
  ASSERT_EQ(::symlink(P("victim").c_str(), P("link").c_str()), 0);
  EXPECT_EQ(CopyFileCode(UP("src"), UP("link"), buf, sizeof buf), ELOOP);
  EXPECT_EQ(ReadBytes(P("victim")), "keep");
}

class FileUtilsDirs : public TempDirTest {};

// A regular file gets faArchive, a leading dot adds faHidden, and a directory gets faDirectory
// alone.
TEST_F(FileUtilsDirs, AttributesFromStat) {
  WriteBytes(P("f"), "x");
  WriteBytes(P(".h"), "x");
  ::mkdir(P("d").c_str(), 0755);
  struct {
    const char* name;
    uint32_t attr;
  } cases[] = {{"f", faArchive}, {".h", faArchive | faHidden}, {"d", faDirectory}};
  for (const auto& c : cases) {
    uint32_t attr = 0;
    GetAttrChecked(UP(c.name), attr);
    EXPECT_EQ(attr, c.attr) << c.name;
  }
  // faReadOnly clears every write bit (0222); setting faArchive alone gives the owner write bit
  // (0200) back.
  SetAttrChecked(UP("f"), faReadOnly | faArchive);
  EXPECT_EQ(ModeOf(P("f")) & 0222, 0u);
  uint32_t attr = 0;
  GetAttrChecked(UP("f"), attr);
  EXPECT_EQ(attr, faArchive | faReadOnly);
  SetAttrChecked(UP("f"), faArchive);
  EXPECT_EQ(ModeOf(P("f")) & 0200, 0200u);
  std::u16string missing = UP("f/x");
  EXPECT_EQ(KyvRaised<EFileException>([&] { GetAttrChecked(missing, attr); }),
            u"error [20] of getting attributes of file \"" + missing + u"\": Not a directory");
}

TEST_F(FileUtilsDirs, MakeForceRenameDelete) {
  // Every level is created, a trailing '/' is accepted, and a second call still returns 0.
  EXPECT_EQ(ForceDirectoriesCode(UP("a/b/c/")), 0);
  EXPECT_TRUE(DirectoryExists(UP("a/b/c")));
  EXPECT_EQ(ForceDirectoriesCode(UP("a/b/c")), 0);
  EXPECT_EQ(MkDirCode(UP("a/b/c/")), EEXIST);
  WriteBytes(P("f"), "x");
  std::u16string under = UP("f/d");
  EXPECT_EQ(KyvRaised<EFileException>([&] { CreateDirChecked(under); }),
            u"error [20] of creating directory \"" + under + u"\": Not a directory");
  // The text names the full path asked for, "f/d/e", not the part "f/d" where creation failed.
  EXPECT_EQ(KyvRaised<EFileException>([&] { ForceDirectoriesChecked(UP("f/d/e")); }),
            u"error [20] of creating directory \"" + UP("f/d/e") + u"\": Not a directory");
  RenameChecked(UP("f"), UP("g"));
  EXPECT_EQ(ReadBytes(P("g")), "x");
  std::u16string from = UP("missing"), to = UP("x");
  EXPECT_EQ(
      KyvRaised<EFileException>([&] { RenameChecked(from, to); }),
      u"error [2] of renaming file/dir \"" + from + u"\" to \"" + to + u"\": No such file or directory");
  EXPECT_EQ(DeleteFileCode(UP("g")), 0);
  // The second delete finds nothing and returns ENOENT.
  EXPECT_EQ(DeleteFileCode(UP("g")), ENOENT);
}

TEST_F(FileUtilsDirs, DeleteContentsMissingAndEmpty) {
  // Linux reports a missing directory as ENOENT (Windows' "path not found" is 3).
  EXPECT_EQ(DeleteDirContentsCode(UP("missing")), ENOENT);
  ::mkdir(P("e").c_str(), 0755);
  EXPECT_EQ(DeleteDirContentsCode(UP("e")), 0);
  EXPECT_TRUE(DirectoryExists(UP("e")));
}

TEST_F(FileUtilsDirs, TreeRemovalDoesNotFollowLinks) {
  ::mkdir(P("outside").c_str(), 0755);
  WriteBytes(P("outside/precious"), "keep");
  ::mkdir(P("tree").c_str(), 0755);
  ::mkdir(P("tree/sub").c_str(), 0755);
  WriteBytes(P("tree/sub/f"), "x");
  WriteBytes(P("tree/.hidden"), "x");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("tree/sub/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside/precious").c_str(), P("tree/filelink").c_str()), 0);
  ASSERT_EQ(::symlink(P("outside").c_str(), P("toplink").c_str()), 0);

  // A link named as the tree is not a directory to empty.
  EXPECT_EQ(RemoveDirTreeCode(UP("toplink")), ENOTDIR);
  EXPECT_EQ(Entries(P("outside")), std::vector<std::string>{"precious"});

  // Links inside the tree are removed as links, so the file outside survives. Hidden entries go
  // too, and a trailing '/' is accepted.
  EXPECT_EQ(RemoveDirTreeCode(UP("tree/")), 0);
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(ReadBytes(P("outside/precious")), "keep");
}

TEST_F(FileUtilsDirs, CopyDirectoryKeepsModesAndCopiesLinksAsLinks) {
  ::mkdir(P("src").c_str(), 0750);
  ::mkdir(P("src/sub").c_str(), 0700);
  WriteBytes(P("src/sub/secret"), "pw");
  ::chmod(P("src/sub/secret").c_str(), 0600);
  WriteBytes(P("src/.hidden"), "h");
  ::mkdir(P("outside").c_str(), 0755);
  WriteBytes(P("outside/big"), "not to be copied");
  ASSERT_EQ(::symlink(P("outside").c_str(), P("src/link").c_str()), 0);
  ::mkdir(P("dst").c_str(), 0755);

  // The source directory itself is copied into dst as dst/src, and "//" at its end is ignored.
  // Modes and hidden files are kept.
  EXPECT_EQ(CopyDirectoryCode(UP("src//"), UP("dst")), 0);
  EXPECT_EQ(Entries(P("dst/src")), (std::vector<std::string>{".hidden", "link", "sub"}));
  EXPECT_EQ(ModeOf(P("dst/src")), 0750u);
  EXPECT_EQ(ModeOf(P("dst/src/sub")), 0700u);
  EXPECT_EQ(ModeOf(P("dst/src/sub/secret")), 0600u);
  EXPECT_EQ(ReadBytes(P("dst/src/sub/secret")), "pw");
  char target[256] = {};
  // The link is copied as a link with the same target; the content of outside is not copied.
  ASSERT_GT(::readlink(P("dst/src/link").c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), P("outside"));

  EXPECT_EQ(CopyDirectoryCode(UP("missing"), UP("dst")), ENOENT);
  // A dangling link as source counts as missing, ENOENT.
  EXPECT_EQ(CopyDirectoryCode(UP("link-to-nothing"), UP("dst")), ENOENT);
  WriteBytes(P("plain"), "x");
  // A plain file as destination gives ENOTDIR.
  EXPECT_EQ(CopyDirectoryCode(UP("src"), UP("plain")), ENOTDIR);
}

TEST_F(FileUtilsDirs, RewriteTargetsFollowLinks) {
  ASSERT_EQ(::mkdir(P("real").c_str(), 0700), 0);
  WriteBytes(P("real/data"), "x");
  ASSERT_EQ(::symlink(P("real/data").c_str(), P("abs").c_str()), 0);
  ASSERT_EQ(::symlink("real/../real/data", P("rel").c_str()), 0);  // from the link's folder
  ASSERT_EQ(::symlink("rel", P("chain").c_str()), 0);
  ASSERT_EQ(::symlink("real/none", P("dangling").c_str()), 0);
  ASSERT_EQ(::symlink("loop2", P("loop1").c_str()), 0);
  ASSERT_EQ(::symlink("loop1", P("loop2").c_str()), 0);
  const struct {
    const char* Name;
    std::u16string Target;
  } cases[] = {{"abs", UP("real/data")}, {"rel", UP("real/data")}, {"chain", UP("real/data")},
               {"real/data", UP("real/data")}, {"missing", UP("missing")}};
  // Links are followed to the final file, absolute, relative from the link's folder, or through a
  // chain, and the result comes out as "real/data". A missing name, or one with no folder such as
  // "bare", comes back unchanged.
  for (const auto& c : cases) EXPECT_EQ(ResolveRewriteTarget(UP(c.Name)), c.Target) << c.Name;
  EXPECT_EQ(ResolveRewriteTarget(u"bare"), u"bare");
  try {
    ResolveRewriteTarget(UP("dangling"));
    ADD_FAILURE();
  } catch (const EFileExceptionOpenError& e) {
    // The text names the missing target, not the link.
    EXPECT_EQ(e.Message(), u"error [2] of opening file \"" + UP("real/none") +
                               u"\": No such file or directory");
  }
  try {
    ResolveRewriteTarget(UP("loop1"));
    ADD_FAILURE();
  } catch (const EFileExceptionOpenError& e) {
    // A loop gives 40 (ELOOP) and the text names the link as given.
    EXPECT_EQ(e.Message(), u"error [40] of opening file \"" + UP("loop1") +
                               u"\": Too many levels of symbolic links");
  }
}

TEST_F(FileUtilsDirs, RemoveEntriesByPrefix) {
  ASSERT_EQ(::mkdir(P(".a.tmp$1").c_str(), 0700), 0);
  WriteBytes(P(".a.tmp$1/inner"), "x");
  WriteBytes(P(".a.tmp$2.a"), "old");
  WriteBytes(P("victim"), "keep");
  ASSERT_EQ(::symlink(P("victim").c_str(), P(".a.tmp$3").c_str()), 0);
  WriteBytes(P(".b.tmp$1"), "other file's");
  WriteBytes(P("a"), "data");
  // Every entry whose name starts with the prefix goes: the directory with its content, the file
  // ".a.tmp$2.a", and the link, which is removed without touching victim.
  EXPECT_EQ(RemoveEntriesByPrefixCode(U(dir_), u".a.tmp$"), 0);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{".b.tmp$1", "a", "victim"}));
  EXPECT_EQ(ReadBytes(P("victim")), "keep");
  // A missing directory returns 0.
  EXPECT_EQ(RemoveEntriesByPrefixCode(UP("none"), u"x"), 0);
}

// Hidden files are listed only when faHidden is asked for. Directories are never listed, even with
// faDirectory. AllFilesMask with faAnyListed lists every file.
TEST_F(FileUtilsDirs, ListFilesByMaskFiltersHiddenAndDirectories) {
  WriteBytes(P("a.wav"), "");
  WriteBytes(P("b.txt"), "");
  WriteBytes(P(".h.wav"), "");
  ::mkdir(P("d.wav").c_str(), 0755);
  struct {
    const char16_t* mask;
    uint32_t attr;
    std::vector<std::string> names;
  } cases[] = {
      {u"*.wav", 0, {"a.wav"}},
      {u"*.wav", faDirectory, {"a.wav"}},
      {u"*.wav", faHidden, {".h.wav", "a.wav"}},
      {AllFilesMask, faAnyListed, {".h.wav", "a.wav", "b.txt"}},
  };
  for (const auto& c : cases) {
    std::vector<std::u16string> list;
    ListFilesByMask(U(dir_) + u"/", c.mask, c.attr, list);
    std::vector<std::string> names;
    for (const auto& n : list) {
      // Each result is a full path starting with the directory that was passed.
      EXPECT_EQ(n.substr(0, dir_.size() + 1), U(dir_ + "/"));
      names.push_back(A(n.substr(dir_.size() + 1)));
    }
    // Sorted, so the check does not rest on listing order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, c.names) << A(c.mask) << " " << c.attr;
  }
}

TEST_F(FileUtilsDirs, UniqueNamesAndTempSubdirs) {
  EXPECT_TRUE(IsUniqueName(A(MakeUniqueNameText(1, 2, u"s", u"t")), ""));

  struct {
    const char16_t* prefix;
    const char* expected;
  } cases[] = {{u"", ".TMP$"}, {u"tmp", ".tmp$"}, {u".x", ".x$"}};
  int counter = 0;
  for (const auto& c : cases) {
    std::u16string name;
    // The name is "." + prefix + "$" + ten characters. An empty prefix becomes "TMP", and a prefix
    // already starting with '.' gets no second one (".x" gives ".x$").
    MakeTempSubdir(U(dir_), c.prefix, counter, name);
    EXPECT_TRUE(IsUniqueName(A(name), c.expected)) << A(name);
    EXPECT_TRUE(DirectoryExists(U(dir_) + u"/" + name));
    EXPECT_EQ(ModeOf(dir_ + "/" + A(name)), 0700u);
  }
  // counter grew by one per call: three calls, 3.
  EXPECT_EQ(counter, 3);

  WriteBytes(P("f"), "x");
  std::u16string name;
  // The raised text names the full attempted path, random part included, so only its shape can be
  // checked.
  std::u16string msg = KyvRaised<EFileException>([&] { MakeTempSubdir(UP("f"), u"", counter, name); });
  EXPECT_TRUE(IsUniqueName(A(msg), "error [20] of creating directory \"" + P("f") + "/.TMP$",
                           "\": Not a directory"))
      << A(msg);

  std::u16string tmp;
  // This name has no "$": '.' + prefix + ten characters.
  EXPECT_EQ(FindFreeTempName(U(dir_), u"rx", tmp), 0);
  EXPECT_TRUE(IsUniqueName(A(tmp), ".rx")) << A(tmp);
  // The name is taken: the file exists, empty and owner-only.
  EXPECT_EQ(ModeOf(dir_ + "/" + A(tmp)), 0600u);
  EXPECT_EQ(ReadBytes(dir_ + "/" + A(tmp)), "");
  // A file given as the directory gives ENOTDIR.
  EXPECT_EQ(FindFreeTempName(UP("f"), u"rx", tmp), ENOTDIR);
}

TEST_F(FileUtilsDirs, ExeAndTempDirectory) {
  std::u16string exe = GetExeFileName();
  // The test binary is expected to be named test_foundation.
  EXPECT_EQ(ExtractFileName(exe), u"test_foundation");
  EXPECT_EQ(GetExeDirWithDelim(), GetExeDir() + u"/");
  // TEMP, TMP and TEMPDIR are cleared so that only TMPDIR counts in the first three blocks.
  ScopedEnv e1("TEMP", nullptr), e2("TMP", nullptr), e3("TEMPDIR", nullptr);
  {
    ScopedEnv t("TMPDIR", (dir_ + "///").c_str());
    // Trailing slashes fold to a single '/'.
    EXPECT_EQ(GetTempDirectory(), U(dir_ + "/"));
  }
  {
    ScopedEnv t("TMPDIR", (dir_ + "/missing").c_str());
    // A missing or unset TMPDIR falls back to the executable's directory.
    EXPECT_EQ(GetTempDirectory(), GetExeDirWithDelim());
  }
  {
    ScopedEnv t("TMPDIR", nullptr);
    EXPECT_EQ(GetTempDirectory(), GetExeDirWithDelim());
  }
  {
    // TEMP comes first; a relative name is taken against the current directory.
    ::mkdir(P("rel").c_str(), 0755);
    char* cwd = ::getcwd(nullptr, 0);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    ScopedEnv t("TEMP", "rel");
    ScopedEnv t2("TMPDIR", "/");
    // Read before changing back, since the relative TEMP is taken against the current directory,
    // and TEMP wins over TMPDIR.
    std::u16string got = GetTempDirectory();
    // The working directory is restored before the result is checked, so a failed check leaves it
    // unchanged.
    ASSERT_EQ(::chdir(cwd), 0);
    std::free(cwd);
    EXPECT_EQ(got, U(dir_ + "/rel/"));
  }
}
