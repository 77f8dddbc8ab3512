#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tests/support/file_test_util.h"
#include "foundation/tzq_inifile.h"
#include "tests/support/kyv_test_fifo.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_raises.h"

using namespace filetest;

namespace {

class IniFile : public TempDirTest {
 protected:
  std::u16string Write(const std::string& aContent) {
    WriteBytes(P("c.ini"), aContent);
    return UP("c.ini");
  }
};

const char kSample[] =
    "\xEF\xBB\xBF"
    "orphan=1\n"
    "[ Audio ]\n"
    "x=1\n"
    "[Net]\r\n"
    "Port = 10024 \r\n"
    "Enabled = yes\n"
    "Flag=yes\n"
    "Num=0\n"
    "Blank=   \n"
    "Bad=x\n"
    "  ; comment\n"
    "# comment\n"
    "noequals\n"
    "=startswithequals\n"
    "[broken\n"
    "Dup=first\n"
    "dup=second\n"
    "Big=9000000000\n"
    "Real= 1,5 \n"
    "RealDot=2.25\n"
    "Name=\xC3\xA9t\xC3\xA9\n"
    "[]\n"
    "After=empty-name-ignored\n"
    "[net]\n"
    "Merged=yes\n";

}  // namespace

TEST_F(IniFile, ReadsFollowTheFileFormat) {
  TIniFileUTF8 ini(Write(kSample), true);
  EXPECT_TRUE(ini.Exists());
  struct {
    const char16_t* sec;
    const char16_t* key;
    const char16_t* original;  // nullptr: absent
  } cases[] = {
      {u" Audio ", u"x", u"1"},      {u"Audio", u"x", nullptr},
      {u"Net", u"Port", u" 10024 "}, {u"NET", u"port", u" 10024 "},
      {u"Net", u"Enabled", u" yes"}, {u"Net", u"Blank", u"   "},
      {u"Net", u"Dup", u"second"},   {u"Net", u"noequals", nullptr},
      {u"Net", u"", nullptr},        {u"Net", u"orphan", nullptr},
      {u"Net", u"Name", u"\u00e9t\u00e9"},
      {u"Net", u"After", u"empty-name-ignored"},  // "[]" leaves the section current
      {u"Net", u"Merged", u"yes"},
  };
  for (const auto& c : cases) {
    std::u16string got = ini.ReadStringOriginal(c.sec, c.key, u"<none>");
    EXPECT_EQ(got, c.original ? c.original : u"<none>") << A(c.sec) << "/" << A(c.key);
  }
  EXPECT_EQ(ini.ReadString(u"Net", u"Port", u""), u"10024");
  EXPECT_EQ(ini.ReadString(u"Net", u"Missing", u"  dflt "), u"dflt");
  EXPECT_EQ(ini.ReadStringTrimLeft(u"Net", u"Port", u""), u"10024 ");
  EXPECT_EQ(ini.ReadStringDef2(u"Net", u"Missing", u" ne ", u"em"), u" ne ");
  EXPECT_EQ(ini.ReadStringDef2(u"Net", u"Blank", u"ne", u"em"), u"em");
  EXPECT_EQ(ini.ReadStringDef2(u"Net", u"Port", u"ne", u"em"), u"10024");
  EXPECT_EQ(ini.ReadInteger(u"Net", u"Port", -1), 10024);
  EXPECT_EQ(ini.ReadInteger(u"Net", u"Bad", -1), -1);
  EXPECT_EQ(ini.ReadInt64(u"Net", u"Big", -1), 9000000000LL);
  EXPECT_EQ(ini.ReadInteger(u"Net", u"Big", -1), -1);

  struct {
    const char16_t* key;
    int32_t expected;
  } def3[] = {{u"Port", 10024}, {u"Blank", -2}, {u"Bad", -3}, {u"Missing", -1}};
  for (const auto& c : def3)
    EXPECT_EQ(ini.ReadIntegerDef3(u"Net", c.key, -1, -2, -3), c.expected) << A(c.key);

  EXPECT_TRUE(ini.ReadLogical(u"Net", u"Enabled", false));
  EXPECT_FALSE(ini.ReadLogical(u"Net", u"Num", true));
  EXPECT_TRUE(ini.ReadLogical(u"Net", u"Missing", true));
  EXPECT_FALSE(ini.ReadLogical(u"Net", u"Bad", false));
  struct {
    const char16_t* key;
    int32_t expected;
  } logical[] = {{u"Enabled", -1}, {u"Flag", 1}, {u"Num", 0}, {u"Bad", -1}, {u"Missing", -1},
                 {u"Port", -1}};
  for (const auto& c : logical)
    EXPECT_EQ(ini.ReadLogicalInt(u"Net", c.key, -1), c.expected) << A(c.key);

  EXPECT_FLOAT_EQ(ini.ReadSingle(u"Net", u"Real", 7.0f, u','), 1.5f);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"Net", u"Real", 7.0f, u'.'), 7.0f);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"Net", u"RealDot", 7.0f), 2.25f);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"Net", u"Missing", 0.1f, u','), 0.1f);
  EXPECT_FLOAT_EQ(ini.ReadSingle(u"Net", u"Bad", -3.5f), -3.5f);
}

TEST_F(IniFile, ByteOrderMarkOnlyOnTheFirstLine) {
  TIniFileUTF8 ini(Write("[A]\n\xEF\xBB\xBF[B]\nk=v\n"), true);
  EXPECT_EQ(ini.ReadString(u"B", u"k", u"-"), u"-");
  EXPECT_EQ(ini.ReadString(u"A", u"k", u"-"), u"v");
}

TEST_F(IniFile, MissingAndUnreadableFiles) {
  std::u16string missing = UP("none.ini");
  EXPECT_EQ(KyvRaised<EFileExceptionOpenError>([&] { TIniFileUTF8 ini(missing, true); }),
            u"error [2] of opening file \"" + missing + u"\": No such file or directory");
  {
    TIniFileUTF8 ini(missing, false);
    EXPECT_FALSE(ini.Exists());
    EXPECT_EQ(ini.ReadString(u"A", u"k", u"d"), u"d");
  }
  EXPECT_FALSE(Exists(P("none.ini")));  // no write, no file
  ::mkdir(P("dir.ini").c_str(), 0755);
  EXPECT_EQ(KyvRaised<EFileException>([&] { TIniFileUTF8 ini(UP("dir.ini"), false); }),
            u"error [21] of opening file \"" + UP("dir.ini") + u"\": Is a directory");
}

TEST_F(IniFile, SaveWritesTheModelOnly) {
  {
    TIniFileUTF8 ini(Write("; comment\n[A]\n[b]\nk = v \n"), true);
    ini.WriteString(u"B", u"K", u"w");
    ini.WriteString(u"New", u"\u00e9", u"x=y");
    EXPECT_TRUE(ini.Modified());
    ini.Save();
    EXPECT_FALSE(ini.Modified());
  }
  // Empty [A] is not written but still counts for the blank line; the first
  // spelling of a key is kept.
  EXPECT_EQ(ReadBytes(P("c.ini")), "\xEF\xBB\xBF\n[b]\nk=w\n\n[New]\n\xC3\xA9=x=y\n");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"c.ini"}));
  TIniFileUTF8 again(UP("c.ini"), true);
  EXPECT_EQ(again.ReadStringOriginal(u"new", u"\u00c9", u"-"), u"-");  // ASCII-only case folding
  EXPECT_EQ(again.ReadStringOriginal(u"new", u"\u00e9", u"-"), u"x=y");
}

namespace {

// The text in UTF-16 of the byte order asked for, behind its byte-order mark.
std::string Utf16(const std::u16string& aText, bool aBigEndian) {
  std::string out;
  for (char16_t c : u"\uFEFF" + aText) {
    const char lo = static_cast<char>(c & 0xFF), hi = static_cast<char>(c >> 8);
    out += aBigEndian ? hi : lo;
    out += aBigEndian ? lo : hi;
  }
  return out;
}

}  // namespace

// Every form in which an editor on Windows saves text is read as the text it
// is, and a save keeps the file's coding (lines end as this system's do):
// before, UTF-16 was read as no setting at all and a save left only the
// written key among NUL-interleaved bytes; CR-only line ends made the whole
// file one line.
TEST_F(IniFile, TextFormsOfEditorsAreReadAndKept) {
  const std::u16string text = u"; note\r\n[Auth]\r\nCallsign=\u0410\u0411-1\r\nPassword=old\r\n"
                              u"[System]\r\nWriteDir=/var/kyv\r\n";
  const std::u16string saved = u"[Auth]\nCallsign=\u0410\u0411-1\nPassword=n3w\n\n[System]\nWriteDir=/var/kyv\n";
  std::u16string cr;  // the same with CR alone at each line's end
  for (char16_t c : text)
    if (c != u'\n') cr += c;
  const struct {
    const char* form;
    std::string bytes;
    std::string savedBytes;
  } cases[] = {
      {"UTF-8, CR LF", kyvtest::U8(text), "\xEF\xBB\xBF" + kyvtest::U8(saved)},
      {"UTF-8 with BOM, CR only", "\xEF\xBB\xBF" + kyvtest::U8(cr), "\xEF\xBB\xBF" + kyvtest::U8(saved)},
      {"UTF-16 LE with BOM, CR LF", Utf16(text, false), Utf16(saved, false)},
      {"UTF-16 BE with BOM, CR LF", Utf16(text, true), Utf16(saved, true)},
      {"UTF-16 LE with BOM, CR only", Utf16(cr, false), Utf16(saved, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    Write(c.bytes);
    {
      TIniFileUTF8 ini(UP("c.ini"), true);
      EXPECT_EQ(ini.ReadString(u"Auth", u"Callsign", u"-"), u"\u0410\u0411-1");
      EXPECT_EQ(ini.ReadString(u"System", u"WriteDir", u"-"), u"/var/kyv");
      ini.WriteString(u"Auth", u"Password", u"n3w");
      ini.Save();
    }
    EXPECT_EQ(ReadBytes(P("c.ini")), c.savedBytes);
    TIniFileUTF8 again(UP("c.ini"), true);
    EXPECT_EQ(again.ReadString(u"Auth", u"Password", u"-"), u"n3w");
    EXPECT_EQ(again.ReadString(u"Auth", u"Callsign", u"-"), u"\u0410\u0411-1");
  }
}

// A file that is not read as the text it is (UTF-16 without its mark, a
// legacy code page, a cut UTF-16 file) is not saved: the save says why and
// leaves every byte as it was, and the destructor does not try again.
TEST_F(IniFile, FileNotReadAsTextIsNotSaved) {
  std::string noMark = Utf16(u"[Auth]\r\nCallsign=N0CALL\r\n", false).substr(2);
  const struct {
    const char* form;
    std::string bytes;
    const char16_t* why;
  } cases[] = {
      {"UTF-16 without BOM", noMark, u"the file holds NUL bytes (UTF-16 text needs its byte-order mark)"},
      {"code page 1251", "[Auth]\nCallsign=N0CALL\nCity=\xCC\xEE\xF1\xEA\xE2\xE0\n", u"line 3 is not UTF-8 text"},
      {"UTF-16 cut in a character", Utf16(u"[Auth]\nCallsign=N0CALL\n", false) + "x",
       u"the file ends in half a UTF-16 character"},
      {"UTF-16 with a lone surrogate", Utf16(u"[Auth]\nCity=\xD800x\n", true), u"line 2 is not UTF-16 text"},
      // Lines the reader does not take, each hiding keys a save would drop.
      {"a second byte-order mark", "\xEF\xBB\xBF\xEF\xBB\xBF[Auth]\r\nCallsign=N0CALL\r\n",
       u"line 1 begins with an invisible byte-order mark (U+FEFF), so it is not read as a section or a key"},
      {"UTF-16 with a second mark", Utf16(u"\uFEFF[Auth]\r\nCallsign=N0CALL\r\n", false),
       u"line 1 begins with an invisible byte-order mark (U+FEFF), so it is not read as a section or a key"},
      {"a section without its ']'", "[System]\nLogFile=k.log\n[Auth\nCallsign=N0CALL\n",
       u"line 3 opens a section without its ']'"},
      {"a section without a name", "[A]\nx=1\n[]\nCallsign=N0CALL\n", u"line 3 names no section"},
      {"a key outside any section", "Callsign=N0CALL\n[Auth]\nCity=Town\n", u"line 1 is a key outside any section"},
      {"a key without its '='", "[Auth]\nCallsign N0CALL\n", u"line 2 is neither a section, a key nor a comment"},
      {"a key without a name", "[Auth]\n =N0CALL\n", u"line 2 is a key without a name"},
      // White space of other kinds before a section or a word: the reader
      // takes no section there, and the word may be a key that lost its '='.
      {"a section behind a no-break space", "[A]\nx=1\n\xC2\xA0[Auth]\nCallsign=N0CALL\n",
       u"line 3 is neither a section, a key nor a comment"},
      {"a word between ideographic spaces", "[Auth]\n\xE3\x80\x80" "Callsign N0CALL\xE3\x80\x80\n",
       u"line 2 is neither a section, a key nor a comment"},
      {"a zero-width space, which is no white space", "[Auth]\n\xE2\x80\x8B\n",
       u"line 2 is neither a section, a key nor a comment"},
      {"a no-break space in bytes that are no UTF-8", "[Auth]\n\xC2\xA0\xA0\n",
       u"line 2 is neither a section, a key nor a comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    Write(c.bytes);
    {
      TIniFileUTF8 ini(UP("c.ini"), true);
      ini.WriteString(u"Auth", u"Password", u"n3w");
      EXPECT_EQ(KyvRaised<EFileException>([&] { ini.Save(); }),
                u"file \"" + UP("c.ini") + u"\" is not saved: " + c.why + u"; it is left as it was");
    }
    EXPECT_EQ(ReadBytes(P("c.ini")), c.bytes);
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"c.ini"}));
  }
  // A comment line in another code page is no setting: the save goes on.
  Write("# \xCC\xEE\xF1\xEA\xE2\xE0\n[Auth]\nCallsign=N0CALL\n");
  {
    TIniFileUTF8 ini(UP("c.ini"), true);
    ini.WriteString(u"Auth", u"Password", u"n3w");
    ini.Save();
  }
  EXPECT_EQ(ReadBytes(P("c.ini")), "\xEF\xBB\xBF[Auth]\nCallsign=N0CALL\nPassword=n3w\n");
}

// A line of nothing but white space, of whatever kind (no-break spaces as
// copied text holds them, ideographic spaces, TABs, line and paragraph
// separators), is a blank line to the save as to the reader: the file is
// saved, its keys kept.
TEST_F(IniFile, LineOfAnyWhiteSpaceIsBlank) {
  const struct {
    const char* form;
    std::string line;
  } cases[] = {
      {"no-break spaces", "\xC2\xA0\xC2\xA0\xC2\xA0"},
      {"a TAB and a no-break space", "\t\xC2\xA0"},
      {"ideographic spaces", "\xE3\x80\x80\xE3\x80\x80"},
      {"mixed white space", " \xC2\xA0\t\xE2\x80\x83\xE2\x80\xAF\xE2\x81\x9F\xE1\x9A\x80\xC2\x85"
                            "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\x8A\xE2\x80\x80\x0B\x0C"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    for (const char* end : {"\n", "\r\n"}) {
      const std::string e = end;
      Write("[Auth]" + e + "Callsign=N0CALL" + e + "Password=old" + e + c.line + e + "[Manager]" + e +
            "ManagerAddress=a" + e + c.line);
      {
        TIniFileUTF8 ini(UP("c.ini"), true);
        ini.WriteString(u"Auth", u"Password", u"n3w");
        ini.Save();
      }
      EXPECT_EQ(ReadBytes(P("c.ini")),
                "\xEF\xBB\xBF[Auth]\nCallsign=N0CALL\nPassword=n3w\n\n[Manager]\nManagerAddress=a\n");
    }
  }
}

// Repeated sections merge into the first one's place and spelling, a
// repeated key keeps its first place and spelling and takes the last value;
// only ASCII letters match across case ('[' and '{', 'é' and 'É', 'ä' and
// 'Ä' stay apart).
TEST_F(IniFile, ValueIsOneKeyWhateverItHolds) {
  const std::string original = "[Auth]\nPassword=old\nEMail=a@b\n[System]\nLogFile=k.log\n";
  // A line end or a NUL anywhere in a value (or a name) is refused, the
  // model and the file untouched.
  const std::u16string refused[] = {u"pw\n[System]\nLogFile=/x", u"pw\r[System]", u"pw\r\nLogFile=/x", u"\n",
                                    std::u16string(u"pw\0x", 4)};
  for (const std::u16string& v : refused) {
    TIniFileUTF8 ini(Write(original), true);
    EXPECT_FALSE(TIniFileUTF8::ValueFault(v).empty());
    EXPECT_THROW(ini.WriteString(u"Auth", u"Password", v), Exception);
    EXPECT_THROW(ini.WriteString(u"Auth", v, u"x"), Exception);
    EXPECT_FALSE(ini.Modified());
    EXPECT_EQ(ini.ReadStringOriginal(u"Auth", u"Password", u"-"), u"old");
  }
  EXPECT_EQ(ReadBytes(P("c.ini")), original);
  // Every other value is stored and read back as it was given.
  const std::u16string stored[] = {u" p w = ;x #y [z] ", u"a=b;c#d\tE", u"\u041f\u0430\u0440\u043e\u043b\u044c \U0001F511",
                                   u"[System]", u"; not a comment", u"\x7f\x01\x1b[0m", u""};
  for (const std::u16string& v : stored) {
    {
      TIniFileUTF8 ini(Write(original), true);
      EXPECT_TRUE(TIniFileUTF8::ValueFault(v).empty());
      ini.WriteString(u"Auth", u"Password", v);
      ini.Save();
    }
    TIniFileUTF8 again(UP("c.ini"), true);
    EXPECT_EQ(again.ReadStringOriginal(u"Auth", u"Password", u"-"), v);
    EXPECT_EQ(again.ReadStringOriginal(u"Auth", u"EMail", u"-"), u"a@b");
    EXPECT_EQ(again.ReadStringOriginal(u"System", u"LogFile", u"-"), u"k.log");
  }
}

TEST_F(IniFile, RepeatedNamesKeepFirstPlaceAndSpelling) {
  {
    TIniFileUTF8 ini(Write("[S]\nb=1\nA=1\n"
                           "[x]\nk=1\n"
                           "[s]\nB=2\nc=3\na=4\n"
                           "[X]\nK=2\n\xC3\xA9=1\n\xC3\x89=2\nk[=1\nk{=2\n"
                           "[\xC3\x84]\nk=1\n[\xC3\xA4]\nk=2\n[\xC3\x84]\nk=3\n"),
                     true);
    struct {
      const char16_t* sec;
      const char16_t* key;
      const char16_t* value;
    } cases[] = {{u"s", u"B", u"2"},           {u"S", u"a", u"4"},
                 {u"x", u"k", u"2"},           {u"x", u"\u00e9", u"1"},
                 {u"x", u"\u00c9", u"2"},      {u"x", u"k[", u"1"},
                 {u"x", u"K{", u"2"},          {u"\u00c4", u"k", u"3"},
                 {u"\u00e4", u"K", u"2"}};
    for (const auto& c : cases)
      EXPECT_EQ(ini.ReadStringOriginal(c.sec, c.key, u"<none>"), c.value) << A(c.sec) << "/" << A(c.key);
    ini.WriteString(u"s", u"C", u"5");
    ini.WriteString(u"X", u"K[", u"9");
    ini.Save();
  }
  EXPECT_EQ(ReadBytes(P("c.ini")),
            "\xEF\xBB\xBF[S]\nb=2\nA=4\nc=5\n"
            "\n[x]\nk=2\n\xC3\xA9=1\n\xC3\x89=2\nk[=9\nk{=2\n"
            "\n[\xC3\x84]\nk=3\n\n[\xC3\xA4]\nk=2\n");
}

// The same at a size where the names are found through an index: sections
// that alternate line by line, every key given twice in other letter case.
TEST_F(IniFile, ManyRepeatedNamesKeepOrderAndLastValues) {
  constexpr int kKeys = 3000;
  std::string text, expectA = "\xEF\xBB\xBF[A]\n", expectB = "\n[b]\n";
  for (int i = 0; i < kKeys; ++i) {
    const std::string n = std::to_string(i);
    text += "[A]\nkey" + n + "=a" + n + "\n[b]\nKey" + n + "=b" + n + "\n";
  }
  for (int i = kKeys - 1; i >= 0; --i) text += "[a]\nKEY" + std::to_string(i) + "=second\n";
  for (int i = 0; i < kKeys; ++i) {
    const std::string n = std::to_string(i);
    expectA += "key" + n + "=second\n";
    expectB += "Key" + n + "=b" + n + "\n";
  }
  {
    TIniFileUTF8 ini(Write(text), true);
    for (int i = 0; i < kKeys; i += 997) {
      const std::u16string n = U(std::to_string(i));
      EXPECT_EQ(ini.ReadStringOriginal(u"a", u"kEy" + n, u""), u"second");
      EXPECT_EQ(ini.ReadStringOriginal(u"B", u"KEY" + n, u""), u"b" + n);
    }
    EXPECT_EQ(ini.ReadStringOriginal(u"A", U("key" + std::to_string(kKeys)), u"-"), u"-");
    ini.WriteString(u"A", u"key0", u"second");
  }
  EXPECT_EQ(ReadBytes(P("c.ini")), expectA + expectB);
}

TEST_F(IniFile, DestructorSavesANewFileWithTheAskedMode) {
  {
    TIniFileUTF8 ini(UP("new.ini"), false);
    ini.SetNewFileMode(SecretCreateMode);
    ini.WriteString(u"Auth", u"Password", u"pw");
  }
  EXPECT_EQ(ReadBytes(P("new.ini")), "\xEF\xBB\xBF[Auth]\nPassword=pw\n");
  EXPECT_EQ(ModeOf(P("new.ini")), 0600u);
}

TEST_F(IniFile, RewriteKeepsModeAndOwner) {
  Write("[Auth]\nPassword=old\n");
  ASSERT_EQ(::chmod(P("c.ini").c_str(), 0640), 0);
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("c.ini").c_str(), 1234, 4321), 0);
  }
  {
    TIniFileUTF8 ini(UP("c.ini"), true);
    ini.WriteString(u"Auth", u"Password", u"new");
  }
  EXPECT_EQ(ReadBytes(P("c.ini")), "\xEF\xBB\xBF[Auth]\nPassword=new\n");
  EXPECT_EQ(ModeOf(P("c.ini")), 0640u);
  if (root) {
    struct stat st;
    ASSERT_EQ(::stat(P("c.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
}

TEST_F(IniFile, LeftoverNewFileIsRemovedNotWrittenThrough) {
  Write("[A]\nk=1\n");
  WriteBytes(P("victim"), "keep");
  ASSERT_EQ(::symlink(P("victim").c_str(), P(".c.ini.$new").c_str()), 0);
  {
    TIniFileUTF8 ini(UP("c.ini"), true);
    ini.WriteString(u"A", u"k", u"2");
    ini.Save();
  }
  EXPECT_EQ(ReadBytes(P("victim")), "keep");
  EXPECT_EQ(ReadBytes(P("c.ini")), "\xEF\xBB\xBF[A]\nk=2\n");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"c.ini", "victim"}));
}

// A save re-reads the file under its lock: a change another program saved
// after this object was loaded is kept, and this object's writes win where
// both wrote.
TEST_F(IniFile, SaveKeepsWhatAnotherWriterSavedMeanwhile) {
  Write("[A]\nk=1\nj=1\n");
  TIniFileUTF8 mine(UP("c.ini"), true);
  {
    TIniFileUTF8 other(UP("c.ini"), true);
    other.WriteString(u"Manager", u"Address", u"m.example");
    other.WriteString(u"A", u"k", u"other");
  }
  mine.WriteString(u"a", u"K", u"mine");
  mine.WriteString(u"Auth", u"Password", u"pw");
  mine.Save();
  EXPECT_EQ(ReadBytes(P("c.ini")),
            "\xEF\xBB\xBF[A]\nk=mine\nj=1\n\n[Manager]\nAddress=m.example\n\n[Auth]\nPassword=pw\n");
  EXPECT_EQ(mine.ReadString(u"Manager", u"Address", u""), u"m.example");
}

// A configuration file that is a symbolic link is rewritten at its target:
// the link stays, the target keeps its mode (a replaced link took 0777).
TEST_F(IniFile, LinkIsRewrittenAtItsTarget) {
  ASSERT_EQ(::mkdir(P("etc").c_str(), 0700), 0);
  WriteBytes(P("etc/real.ini"), "[Auth]\nPassword=old\n");
  ASSERT_EQ(::chmod(P("etc/real.ini").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("etc/real.ini", P("c.ini").c_str()), 0);
  {
    TIniFileUTF8 ini(UP("c.ini"), true);
    ini.WriteString(u"Auth", u"Password", u"new");
    ini.Save();
  }
  struct stat st;
  ASSERT_EQ(::lstat(P("c.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(ReadBytes(P("etc/real.ini")), "\xEF\xBB\xBF[Auth]\nPassword=new\n");
  EXPECT_EQ(ModeOf(P("etc/real.ini")), 0600u);
  EXPECT_EQ(Entries(P("etc")), (std::vector<std::string>{"real.ini"}));

  ASSERT_EQ(::symlink("etc/gone.ini", P("d.ini").c_str()), 0);
  TIniFileUTF8 ini(UP("d.ini"), false);
  ini.WriteString(u"A", u"k", u"v");
  try {
    ini.Save();
    ADD_FAILURE();
  } catch (const EFileExceptionOpenError& e) {
    EXPECT_EQ(e.Message(), u"error [2] of opening file \"" + UP("etc/gone.ini") +
                               u"\": No such file or directory");
  }
  ASSERT_EQ(::lstat(P("d.ini").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A failed Save() reports its error, leaves the old file and no new one, and
// the destructor does not try again behind the caller's back.
TEST_F(IniFile, FailedSaveIsReportedAndNotRepeated) {
  Write("[A]\nk=old\n");
  {
    TIniFileUTF8 ini(UP("c.ini"), true);
    ini.WriteString(u"A", u"k", u"new");
    kyvfault::FailNextRename(EIO);
    try {
      ini.Save();
      ADD_FAILURE();
    } catch (const EFileException& e) {
      const std::u16string m = e.Message();
      const std::u16string head = u"error [5] of renaming file/dir \"" + UP(".c.ini.tmp$");
      EXPECT_EQ(m.substr(0, head.size()), head);
      EXPECT_NE(m.find(u"\" to \"" + UP("c.ini") + u"\": Input/output error"), std::u16string::npos);
    }
    EXPECT_TRUE(ini.Modified());
    EXPECT_EQ(ReadBytes(P("c.ini")), "[A]\nk=old\n");
    EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"c.ini"}));
  }
  EXPECT_EQ(ReadBytes(P("c.ini")), "[A]\nk=old\n");

  // A path under a regular file: the folder cannot be made.
  WriteBytes(P("plain"), "x");
  TIniFileUTF8 ini(UP("plain/e.ini"), false);
  ini.WriteString(u"A", u"k", u"v");
  EXPECT_EQ(KyvRaised<EFileException>([&] { ini.Save(); }),
            u"error [20] of creating directory \"" + UP("plain") + u"\": Not a directory");
  EXPECT_EQ(ReadBytes(P("plain")), "x");
}

// A FIFO or a device in the place of the configuration gives the file
// layer's error (a FIFO blocked the load for ever).
TEST_F(IniFile, NonRegularFileIsRefused) {
  ASSERT_TRUE(kyvfifo::MakeFifo(P("fifo.ini")));
  for (const std::u16string& name : {UP("fifo.ini"), std::u16string(u"/dev/zero")}) {
    std::u16string message;
    EXPECT_TRUE(kyvfifo::EndsWithoutWaiting(P("fifo.ini"), [&] {
      try {
        TIniFileUTF8 ini(name, false);
      } catch (const EFileExceptionOpenError& e) {
        message = e.Message();
      }
    }));
    const std::u16string kind =
        name == u"/dev/zero" ? u"a device of " + UserText(0) : u"a FIFO of " + UserText(::geteuid());
    EXPECT_EQ(message, u"error of opening file \"" + name + u"\": " + kind +
                           u" that is not a regular file, not opened; put a regular file there or name "
                           u"another one");
  }
}

TEST(IniFileTexts, BooleanWords) {
  EXPECT_EQ(BoolToTrueFalse(true), u"TRUE");
  EXPECT_EQ(BoolToTrueFalse(false), u"FALSE");
  EXPECT_EQ(BoolToYesNo(true), u"Yes");
  EXPECT_EQ(BoolToYesNo(false), u"No");
}
