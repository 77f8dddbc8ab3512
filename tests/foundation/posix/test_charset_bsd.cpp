/*
 * Tests the POSIX environment readers, how the system charset is chosen at startup, and the iconv
 * core. FakeEnvironment points environ at a table built from strings it owns and restores the real
 * table in TearDown. CharsetStartup runs this same test binary again as a child process, with an
 * environment of its own, and reads back the "@key=value" lines printed by CharsetStartupChild.
 * The IconvCore tests check the errno-style results (0, EILSEQ, EINVAL), the fallback output when
 * a charset is unknown, and that a kept descriptor or per-thread state recovers after an error.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/posix/tzq_charset_bsd.h"

// POSIX requires a program to declare environ itself.
extern "C" char** environ;

namespace {

// Replaces the process environment with a table of its own for one test and
// puts the real one back afterwards.
class FakeEnvironment : public ::testing::Test {
 protected:
  // Restoring the saved pointer is enough, since Set never alters the real table.
  void TearDown() override { environ = f_Saved; }
  void Set(std::vector<std::string> aEntries) {
    f_Entries = std::move(aEntries);
    f_Pointers.clear();
    // The strings are moved in before the pointers are taken, so no later reallocation can move
    // the characters that environ points into.
    for (auto& e : f_Entries) f_Pointers.push_back(&e[0]);
    f_Pointers.push_back(nullptr);
    // environ stays valid only while this fixture's two vectors live, and TearDown resets it
    // before they are destroyed.
    environ = f_Pointers.data();
  }
  // Initialised when the fixture is built, before any Set, so it holds the real table.
  char** f_Saved = environ;
  std::vector<std::string> f_Entries;
  std::vector<char*> f_Pointers;
};

// The traced rules are these. LANG comes before LANGUAGE, and LANGUAGE before MM_CHARSET, whatever
// their order in the table. The value after the first dot is taken ("a.b.c" gives "b.c"), and a
// value with no dot is taken whole ("en_US"). An empty variable is passed over. No variable, or a
// dot with nothing after it, gives "UTF-8".
TEST_F(FakeEnvironment, SystemCharsetRules) {
  const struct {
    std::vector<std::string> env;
    std::string charset;
  } cases[] = {
      {{"LANG=de_DE.ISO8859-15"}, "ISO8859-15"},
      {{"LANG=ru_RU.KOI8-R", "MM_CHARSET=CP1251"}, "KOI8-R"},
      {{"LANG=en_US"}, "en_US"},
      {{}, "UTF-8"},
      {{"PATH=/bin", "HOME=/root"}, "UTF-8"},
      {{"LANG=", "LANGUAGE=uk_UA.KOI8-U", "MM_CHARSET=CP1251"}, "KOI8-U"},
      {{"LANG=", "LANGUAGE=", "MM_CHARSET=CP1251"}, "CP1251"},
      {{"MM_CHARSET=CP1251", "LANGUAGE=de"}, "de"},
      // Names are looked up ignoring case; the value keeps its case.
      {{"lang=ru_RU.koi8-r"}, "koi8-r"},
      {{"LANG=a.b.c"}, "b.c"},
      {{"LANG=ru_RU."}, "UTF-8"},
      {{"LANG=C.UTF-8"}, "UTF-8"},
  };
  for (const auto& c : cases) {
    Set(c.env);
    // The trace shows the first entry of the case, or nothing for an empty table.
    EXPECT_EQ(SystemCharsetFromEnvironment(), c.charset) << (c.env.empty() ? "" : c.env[0]);
  }
}

// The name is matched regardless of case, and the first match in the table wins (http_proxy gives
// "first:1"). The value starts after the first '=' ("b=c"). An entry without '=' never matches,
// and the empty name finds "=x".
TEST_F(FakeEnvironment, GetEnvVar) {
  Set({"PATH=/bin:/usr/bin", "=x", "NOEQUALS", "http_proxy=first:1", "HTTP_PROXY=second:2",
       "A=b=c", "EMPTY="});
  const struct {
    std::string name;
    std::string value;
  } cases[] = {
      {"path", "/bin:/usr/bin"}, {"PATH", "/bin:/usr/bin"}, {"", "x"},
      {"NOEQUALS", ""},         {"HTTP_PROXY", "first:1"}, {"Http_Proxy", "first:1"},
      {"a", "b=c"},             {"EMPTY", ""},             {"MISSING", ""},
      {"=x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetEnvVar(c.name), c.value) << c.name;
}

// Entries are numbered from 1; 0, -1 and count+1 give "".
TEST_F(FakeEnvironment, EnvironmentEntries) {
  Set({"PATH=/bin", "=x", "NOEQUALS"});
  EXPECT_EQ(GetEnvironmentCount(), 3);
  EXPECT_EQ(GetEnvironmentEntry(1), "PATH=/bin");
  EXPECT_EQ(GetEnvironmentEntry(2), "=x");
  EXPECT_EQ(GetEnvironmentEntry(3), "NOEQUALS");
  EXPECT_EQ(GetEnvironmentEntry(4), "");
  EXPECT_EQ(GetEnvironmentEntry(0), "");
  EXPECT_EQ(GetEnvironmentEntry(-1), "");
  Set({});
  EXPECT_EQ(GetEnvironmentCount(), 0);
  EXPECT_EQ(GetEnvironmentEntry(1), "");
  // A null environ counts as an empty table for all three readers.
  environ = nullptr;  // what clearenv() leaves
  EXPECT_EQ(GetEnvironmentCount(), 0);
  EXPECT_EQ(GetEnvironmentEntry(1), "");
  EXPECT_EQ(GetEnvVar("PATH"), "");
}

// The system charset is taken from the environment when the process first
// converts; a child process of this test program shows it from the start.
std::string Hex(const std::string& aBytes) {
  // Two upper-case hex digits per byte, high nibble first; 'a' (0x61) becomes "61".
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : aBytes) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Four characters, so a charset that lacks one shows 3F ('?') in its place in the console hex.
const std::u16string kProbe = u"aЁ€é";

TEST(CharsetStartupChild, Report) {
  // RunChild sets KYV_CHARSET_CHILD, so a normal test run skips this test.
  if (!getenv("KYV_CHARSET_CHILD")) GTEST_SKIP() << "run by CharsetStartup only";
  printf("@charset=%s\n@console=%s\n@back=%s\n", GetSystemCharset().c_str(),
         Hex(UnicodeToConsole(kProbe)).c_str(),
         Hex(UnicodeToUtf8(SystemAnsiToUnicode(UnicodeToConsole(kProbe)))).c_str());
  // A pipe makes stdout fully buffered, so the lines are pushed out at once.
  fflush(stdout);
}

// p skips the '@' and the '=' (key size + 2). With no newline after the value, the npos length
// still takes the rest of the output. A missing key gives "<missing>", which the comparison then
// shows.
std::string Field(const std::string& aOutput, const std::string& aKey) {
  size_t p = aOutput.find("@" + aKey + "=");
  if (p == std::string::npos) return "<missing>";
  p += aKey.size() + 2;
  return aOutput.substr(p, aOutput.find('\n', p) - p);
}

// aEnv is the child's whole environment, not added to this process's, so only the listed variables
// and the marker reach it.
std::string RunChild(std::vector<std::string> aEnv) {
  aEnv.push_back("KYV_CHARSET_CHILD=1");
  std::vector<char*> envp;
  for (auto& e : aEnv) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=CharsetStartupChild.Report";
  char* argv[] = {&self[0], &filter[0], nullptr};
  int fds[2];
  // O_CLOEXEC keeps the read end out of the child, and the dup2 action leaves a stdout that is
  // still open after exec.
  if (pipe2(fds, O_CLOEXEC) != 0) return "<pipe>";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // Without closing the write end here, read would never see end of file.
  close(fds[1]);
  std::string out;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // Retried on EINTR; any other error or end of file stops the loop.
    while ((n = read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) out.append(buf, static_cast<size_t>(n));
    int status = 0;
    // Reaps the child; a failed spawn returns an empty output, so every field reads "<missing>".
    waitpid(pid, &status, 0);
  }
  close(fds[0]);
  return out;
}

// Each case needs a fresh child, because the charset is fixed at the first conversion. The name is
// shown as the environment gave it, e.g. "cp866" in lower case.
TEST(CharsetStartup, FromTheEnvironment) {
  // "aЁ€é" in each charset; "61B3A4E9" etc. come from Python's codecs.
  const struct {
    std::vector<std::string> env;
    std::string charset;
    std::string console;
  } cases[] = {
      {{"LANG=de_DE.ISO8859-15"}, "ISO8859-15", "613FA4E9"},
      {{"LANG=ru_RU.KOI8-R"}, "KOI8-R", "61B33F3F"},
      {{"LANGUAGE=ru_RU.CP1251"}, "CP1251", "61A8883F"},
      {{"MM_CHARSET=cp866"}, "cp866", "61F03F3F"},
      {{}, "UTF-8", "61D081E282ACC3A9"},
      // iconv does not know it: every line takes the fallback.
      {{"LANG=en_US"}, "en_US", "613F3FE9"},
  };
  for (const auto& c : cases) {
    std::string out = RunChild(c.env);
    EXPECT_EQ(Field(out, "charset"), c.charset) << out;
    EXPECT_EQ(Field(out, "console"), c.console) << c.charset;
  }
  // Bytes that are not text of an unknown charset come back widened.
  EXPECT_EQ(Field(RunChild({"LANG=en_US"}), "back"), "613F3FC3A9");
}

// The iconv core.

TEST(IconvCore, ResultsAndErrorNumbers) {
  // The output string is replaced on each call. A bad byte gives EILSEQ and a cut-off sequence
  // EINVAL. An unknown charset gives EINVAL but still fills the text by widening each byte, except
  // for empty input, which returns 0.
  std::u16string text;
  EXPECT_EQ(CharsetToUnicode("\xC3\xA9", text, "UTF-8"), 0);
  EXPECT_EQ(text, u"\u00E9");
  EXPECT_EQ(CharsetToUnicode("a\xFF", text, "UTF-8"), EILSEQ);
  EXPECT_EQ(CharsetToUnicode("a\xC3", text, "UTF-8"), EINVAL);
  EXPECT_EQ(CharsetToUnicode("", text, "NO-SUCH-CHARSET"), 0);
  EXPECT_EQ(text, u"");
  // An unknown charset widens every byte.
  EXPECT_EQ(CharsetToUnicode("\xC3\xA9", text, "NO-SUCH-CHARSET"), EINVAL);
  EXPECT_EQ(text, u"\u00C3\u00A9");
  EXPECT_EQ(CharsetBufToUnicode("\xC3\xA9", 0, text, "UTF-8"), 0);
  EXPECT_EQ(text, u"");
  // Only the first 2 bytes are read, so the 'b' is left out.
  EXPECT_EQ(CharsetBufToUnicode("\xC3\xA9" "b", 2, text, "UTF-8"), 0);
  EXPECT_EQ(text, u"\u00E9");

  // Starting from "old" shows that the output is replaced, not appended to.
  std::string bytes = "old";
  EXPECT_EQ(UnicodeToCharset(u"", bytes, "UTF-8"), 0);
  EXPECT_EQ(bytes, "");
  EXPECT_EQ(UnicodeToCharset(u"\u00E9\U0001F600", bytes, "UTF-8"), 0);
  EXPECT_EQ(bytes, "\xC3\xA9\xF0\x9F\x98\x80");
  // The fallback keeps é as one byte and turns Ё into '?'.
  EXPECT_EQ(UnicodeToCharset(u"\u00E9Ё", bytes, "NO-SUCH-CHARSET"), EINVAL);
  EXPECT_EQ(bytes, "\xE9?");
}

TEST(IconvCore, KeptDescriptorsRecoverAfterErrors) {
  iconv_t to = iconv_open("KOI8-R", kIconvUnicodeName);
  iconv_t from = iconv_open(kIconvUnicodeName, "UTF-8");
  ASSERT_NE(to, reinterpret_cast<iconv_t>(-1));
  ASSERT_NE(from, reinterpret_cast<iconv_t>(-1));
  std::string bytes;
  // € and the emoji each cost one '?', and the call still returns 0.
  EXPECT_EQ(IconvFromUnicode(to, u"Ё€\U0001F600Ж", bytes), 0);
  EXPECT_EQ(bytes, "\xB3??\xF6");
  std::u16string text = u"kept";
  EXPECT_EQ(IconvToUnicode(from, "a\xE2\x82", text), EINVAL);
  // The descriptor stopped inside a sequence; the next call starts clean.
  EXPECT_EQ(IconvToUnicode(from, "\xC3\xA9", text), 0);
  EXPECT_EQ(text, u"\u00E9");
  // A length of -1 gives an empty text and 0.
  EXPECT_EQ(IconvBufToUnicode(from, "\xC3\xA9", -1, text), 0);
  EXPECT_EQ(text, u"");
  // The replacing variant puts U+FFFD for the rejected leading byte and for the cut-off sequence
  // at the end.
  EXPECT_EQ(IconvBufToUnicodeReplacing(from, "\xFF\xC3\xA9\xC3", 4), u"\uFFFD\u00E9\uFFFD");
  iconv_close(to);
  iconv_close(from);
}

// A thread keeps its descriptors from one conversion to the next: each
// conversion must still start in the initial state and end in it, whatever
// the one before left behind, and with more charsets in turn than it keeps.
TEST(IconvCore, RepeatedConversionsOnOneThread) {
  const std::string jp = "\x1B\x24\x42\x46\x7C\x4B\x5C\x1B\x28\x42";
  // Three rounds, so descriptors kept from one round serve the next.
  for (int round = 0; round < 3; ++round) {
    std::string bytes;
    EXPECT_EQ(UnicodeToCharset(u"日本", bytes, "ISO-2022-JP"), 0);
    EXPECT_EQ(bytes, jp);
    std::u16string text;
    // Stops inside a shifted sequence; the next decode starts clean.
    EXPECT_EQ(CharsetToUnicode("\x1B\x24\x42\x46", text, "ISO-2022-JP"), EINVAL);
    EXPECT_EQ(CharsetToUnicode("ab", text, "ISO-2022-JP"), 0);
    EXPECT_EQ(text, u"ab");
    EXPECT_EQ(CharsetToUnicode("a\xE2\x82", text, "UTF-8"), EINVAL);
    EXPECT_EQ(CharsetToUnicode("\xC3\xA9", text, "UTF-8"), 0);
    EXPECT_EQ(text, u"\u00E9");
    struct Case {
      const char* charset;
      std::string bytes;
    } cases[] = {{"KOI8-R", "\xB3"}, {"CP1251", "\xA8"}, {"CP866", "\xF0"},
                 {"ISO-8859-5", "\xA1"}, {"UTF-8", "\xD0\x81"}};
    for (const auto& c : cases) {
      EXPECT_EQ(UnicodeToCharset(u"Ё", bytes, c.charset), 0) << c.charset;
      EXPECT_EQ(bytes, c.bytes) << c.charset;
      EXPECT_EQ(CharsetToUnicode(c.bytes, text, c.charset), 0) << c.charset;
      EXPECT_EQ(text, u"Ё") << c.charset;
    }
  }
}

// 6667 emoji (i = 0, 3, …, 19998) and 13333 "Жé" make 40000 UTF-16 units, and 20000 × 4 = 80000
// UTF-8 bytes, since both kinds take four.
TEST(IconvCore, LongTextRoundTrip) {
  std::u16string text;
  for (int i = 0; i < 20000; ++i) text += i % 3 ? u"Жé" : u"\U0001F600";
  std::string utf8;
  ASSERT_EQ(UnicodeToCharset(text, utf8, "UTF-8"), 0);
  std::u16string back;
  ASSERT_EQ(CharsetToUnicode(utf8, back, "UTF-8"), 0);
  EXPECT_EQ(back, text);
}

TEST(IconvCore, Fallbacks) {
  // Units up to U+00FF become their byte and every other unit becomes '?', so U+0100 and the
  // emoji's two halves give three '?'.
  EXPECT_EQ(FallbackFromUnicode(u"a\u00FF\u0100\U0001F600"), "a\xFF???");
  // Each byte is widened to U+00xx.
  EXPECT_EQ(FallbackToUnicode("a\x80\xFF", 3), u"a\u0080\u00FF");
  EXPECT_EQ(FallbackToUnicode("", 0), u"");
}

}  // namespace
