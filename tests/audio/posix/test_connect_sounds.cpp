/*
 * Tests the connect-sound table. ParseConnectSoundLine turns one pipe-separated line into a rule,
 * and FindConnectSound picks the first rule in a list that matches a server, port and network.
 * TKyvConnectSounds reads such rules from a file at the first lookup and again when the file's
 * time stamp changes. The parameterised suite pins how a line is split and checked, the lookup
 * test pins rule order and wildcards, and the file fixture writes real files in a temporary
 * directory and sets nanosecond times to drive rereading, missing files, FIFOs and renames.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "audio/tzq_kyv_cli_net_sound.h"
#include "audio/tzq_kyv_cli_net_sound_obj.h"
#include "tests/audio/audio_test_util.h"
#include "tests/support/kyv_test_fifo.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_types.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::U;

// One parser case: the line, whether it must yield a rule, and, only when it must, the expected
// upper-cased server, port, original network and sound name; rejected cases leave the rest empty.
struct LineCase {
  const char* Line;
  bool Rule;
  const char16_t* Server;
  int32_t Port;
  const char16_t* Network;
  const char16_t* Sound;
};

class ConnectSoundLine : public ::testing::TestWithParam<LineCase> {};

}  // namespace

TEST_P(ConnectSoundLine, Parses) {
  const LineCase& c = GetParam();
  TKyvConnectSoundRec r;
  // A rejected line ends the test here, so its other fields are never compared; the line is
  // printed on failure to tell the cases apart.
  ASSERT_EQ(ParseConnectSoundLine(c.Line, r), c.Rule) << c.Line;
  if (!c.Rule) return;
  EXPECT_EQ(r.kcsr_Server_UpperCase, c.Server);
  EXPECT_EQ(r.kcsr_Port, c.Port);
  EXPECT_EQ(r.kcsr_NetworkName_ORIG, c.Network);
  // The upper-cased network is derived from the original with AsciiUpperCaseW, so no case has to
  // list it.
  EXPECT_EQ(r.kcsr_NetworkName_UC, AsciiUpperCaseW(c.Network));
  EXPECT_EQ(r.kcsr_SoundFileName, c.Sound);
}

// Fields are trimmed of spaces and tabs, and an empty field becomes a wildcard (empty text, or
// port 0). A port must be all digits: 0, 99999 and 12a reject the line while 65535 passes. Fields
// after the fourth are ignored, but a missing or empty sound name rejects it, as do # or ; after
// leading blanks and an empty line. UTF-8 input comes out as UTF-16.
INSTANTIATE_TEST_SUITE_P(
    Lines, ConnectSoundLine,
    ::testing::Values(
        LineCase{"srv.example.org|5000|Net1|a.wav", true, u"SRV.EXAMPLE.ORG", 5000, u"Net1", u"a.wav"},
        LineCase{"  srv | 6000 | Net | b c.wav  \t", true, u"SRV", 6000, u"Net", u"b c.wav"},
        LineCase{"|||any.wav", true, u"", 0, u"", u"any.wav"},
        LineCase{"srv|0|net|zero.wav", false, u"", 0, u"", u""},  // 0 is not a port
        LineCase{"srv||net|empty-port.wav", true, u"SRV", 0, u"net", u"empty-port.wav"},
        LineCase{"srv|99999|net|x.wav", false, u"", 0, u"", u""},
        LineCase{"srv|65535|net|x.wav|extra|fields", true, u"SRV", 65535, u"net", u"x.wav"},
        LineCase{"srv|12a|net|x.wav", false, u"", 0, u"", u""},
        LineCase{"srv|1|net|", false, u"", 0, u"", u""},
        LineCase{"srv|1|net", false, u"", 0, u"", u""},
        LineCase{"# srv|1|net|x.wav", false, u"", 0, u"", u""},
        LineCase{"  ; srv|1|net|x.wav", false, u"", 0, u"", u""},
        LineCase{"", false, u"", 0, u"", u""},
        LineCase{"s\xc3\xa9rv|1|R\xc3\xa9seau|\xd0\xb7\xd0\xb2.wav", true, u"S\u00e9RV", 1, u"R\u00e9seau",
                 u"\u0437\u0432.wav"}));

TEST(ConnectSoundLookup, FirstMatchingRuleWins) {
  TKyvConnectSoundArray list;
  // Seven lines go in but the port-0 line fails to parse, leaving six rules in file order: exact,
  // any port, any network, port 6000 only, the catch-all, then srv3.
  for (const char* l : {"srv1|5000|Net1|exact.wav", "srv1|0|Net1|never.wav", "srv1||Net2|anyport.wav",
                        "srv2|5000||anynet.wav", "|6000||port6000.wav", "|||fallback.wav", "srv3|||late.wav"}) {
    TKyvConnectSoundRec r;
    if (ParseConnectSoundLine(l, r)) list.push_back(r);
  }
  ASSERT_EQ(list.size(), 6u);
  // Server and network match regardless of case (SRV1/net1 still gets exact.wav). srv1 on 5001
  // skips exact.wav and anyport.wav (Net2 only) and lands on the catch-all, and srv3 gets
  // fallback.wav because the catch-all comes before its own rule.
  struct {
    const char16_t* Server;
    int32_t Port;
    const char16_t* Network;
    const char16_t* Sound;
  } const table[] = {
      {u"srv1", 5000, u"Net1", u"exact.wav"},   {u"SRV1", 5000, u"net1", u"exact.wav"},
      {u"srv1", 5001, u"Net1", u"fallback.wav"}, {u"srv1", 1, u"NET2", u"anyport.wav"},
      {u"srv2", 5000, u"x", u"anynet.wav"},      {u"srv2", 5001, u"x", u"fallback.wav"},
      {u"other", 6000, u"y", u"port6000.wav"},   {u"srv3", 1, u"z", u"fallback.wav"},
  };
  for (const auto& t : table) {
    std::u16string found;
    ASSERT_TRUE(FindConnectSound(list, t.Server, t.Port, t.Network, found));
    // Only the first four characters of the server are printed; every server in the table has at
    // least four.
    EXPECT_EQ(found, t.Sound) << std::string(t.Server, t.Server + 4);
  }
  // Index 4 is |||fallback.wav because the port-0 line never entered the list; srv3's rule still
  // needs server srv3, so nobody matches.
  list.erase(list.begin() + 4);  // without the catch-all
  std::u16string found = u"unchanged";
  EXPECT_FALSE(FindConnectSound(list, u"nobody", 1, u"none", found));
  // A failed lookup returns false and leaves the output as it was.
  EXPECT_EQ(found, u"unchanged");
}

namespace {

class ConnectSoundFile : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  std::string Write(const std::string& aName, const std::string& aText) {
    audio_test::WriteFile(dir.File(aName), aText);
    return dir.File(aName);
  }
  // Sets both access and modification time to the given second and nanosecond, so two writes can
  // differ only below one second.
  static void SetMTime(const std::string& aPath, time_t aSec, long aNSec) {
    struct timespec ts[2] = {{aSec, aNSec}, {aSec, aNSec}};
    ASSERT_EQ(utimensat(AT_FDCWD, aPath.c_str(), ts, 0), 0);
  }
  static std::u16string Find(TKyvConnectSounds& aTable, const char16_t* aServer = u"srv", int32_t aPort = 5000,
                             const char16_t* aNetwork = u"net") {
    std::u16string s;
    return aTable.FindSoundFileName(aServer, aPort, aNetwork, s) ? s : u"<none>";
  }
  audio_test::TempDir dir;
};

}  // namespace

// Plain text, a UTF-8 byte order mark with CRLF endings, and a mark directly before the first rule
// must all give the same rules. So the mark is dropped, no CR stays in the sound name, and comment
// and empty lines add no rule.
TEST_F(ConnectSoundFile, ByteOrderMarkAndCrLfReadTheSame) {
  const std::string body = "# rules\nsrv|5000|net|one.wav\n\n; more\n|||two.wav\n";
  std::string crlf;
  for (char c : body) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  TKyvConnectSounds plain(U(Write("plain.cfg", body)));
  TKyvConnectSounds bom(U(Write("bom.cfg", "\xEF\xBB\xBF" + crlf)));
  // Were the mark kept here, it would become part of the server srv and the lookup would fail.
  TKyvConnectSounds bomFirstRule(U(Write("bom1.cfg", "\xEF\xBB\xBFsrv|5000|net|one.wav\r\n")));
  EXPECT_EQ(Find(plain), u"one.wav");
  EXPECT_EQ(Find(bom), u"one.wav");
  EXPECT_EQ(Find(bomFirstRule), u"one.wav");
  EXPECT_EQ(Find(bom, u"x", 1, u"y"), u"two.wav");
  ASSERT_EQ(plain.List().size(), bom.List().size());
  for (size_t i = 0; i < plain.List().size(); ++i) {
    EXPECT_EQ(plain.List()[i].kcsr_SoundFileName, bom.List()[i].kcsr_SoundFileName);
    EXPECT_EQ(plain.List()[i].kcsr_NetworkName_ORIG, bom.List()[i].kcsr_NetworkName_ORIG);
  }
}

// Changes are noticed by time stamp down to the nanosecond, not by size or content.
TEST_F(ConnectSoundFile, ARewriteInTheSameSecondIsNoticed) {
  const std::string path = Write("c.cfg", "srv|5000|net|first.wav\n");
  SetMTime(path, 1700000000, 100);
  TKyvConnectSounds t(U(path));
  EXPECT_TRUE(t.List().empty());  // nothing is read before the first lookup
  EXPECT_EQ(Find(t), u"first.wav");

  // Same length, same second, another nanosecond.
  Write("c.cfg", "srv|5000|net|secnd.wav\n");
  // first.wav and secnd.wav have the same length, so only the nanosecond field tells the two
  // writes apart.
  SetMTime(path, 1700000000, 200);
  EXPECT_EQ(Find(t), u"secnd.wav");

  // An unchanged time stamp is not read again.
  Write("c.cfg", "srv|5000|net|third.wav\n");
  SetMTime(path, 1700000000, 200);
  // The file now holds third.wav, yet the old rule stays.
  EXPECT_EQ(Find(t), u"secnd.wav");

  // Touching the file makes the next lookup read it.
  SetMTime(path, 1700000001, 0);
  EXPECT_EQ(Find(t), u"third.wav");
}

// Once rules were read, a later failure to open keeps them and calls OnError once per failed
// lookup, with errno 2 and its text.
TEST_F(ConnectSoundFile, MissingFileKeepsTheRulesAndReportsTheError) {
  const std::string path = Write("c.cfg", "srv|5000|net|kept.wav\n");
  TKyvConnectSounds t(U(path));
  std::vector<std::u16string> errors;
  t.OnError = [&](const std::u16string& m) { errors.push_back(m); };
  EXPECT_EQ(Find(t), u"kept.wav");
  ASSERT_EQ(std::remove(path.c_str()), 0);
  EXPECT_EQ(Find(t), u"kept.wav");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], U("error [2] of opening file \"" + path + "\": No such file or directory"));

  // A directory in place of the file is not found either.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  EXPECT_EQ(Find(t), u"kept.wav");
  EXPECT_EQ(errors.size(), 2u);
  // The directory gives the very same message as the missing file.
  EXPECT_EQ(errors[1], errors[0]);
}

// A FIFO in the place of the table blocked the lookup, and with it the
// manager, for ever: it is refused with the file layer's error.
TEST_F(ConnectSoundFile, FifoIsRefusedAtOnce) {
  const std::string path = dir.File("fifo.cfg");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  TKyvConnectSounds t(U(path));
  std::vector<std::u16string> errors;
  t.OnError = [&](const std::u16string& m) { errors.push_back(m); };
  std::u16string found;
  // The lookup runs inside kyvfifo::EndsWithoutWaiting, which must report that it finished without
  // blocking on the FIFO.
  EXPECT_TRUE(kyvfifo::EndsWithoutWaiting(path, [&] { found = Find(t); }));
  EXPECT_EQ(found, u"<none>");
  ASSERT_EQ(errors.size(), 1u);
  // The owner is named through UserText of the effective user id, since this process made the
  // FIFO.
  EXPECT_EQ(errors[0], u"error of opening file \"" + U(path) + u"\": a FIFO of " + UserText(::geteuid()) +
                     u" that is not a regular file, not opened; put a regular file there or name another one");
}

// A new name is read at once, without waiting for a lookup, while setting the current name again
// reads nothing.
TEST_F(ConnectSoundFile, RenamingReadsTheNewFileAtOnce) {
  const std::string a = Write("a.cfg", "|||a.wav\n");
  const std::string b = Write("b.cfg", "|||b.wav\n|||b2.wav\n");
  TKyvConnectSounds t(U(a));
  EXPECT_EQ(Find(t), u"a.wav");
  t.SetConnectSoundConfigFileName(U(b));
  EXPECT_EQ(t.ConnectSoundConfigFileName(), U(b));
  EXPECT_EQ(t.List().size(), 2u);
  EXPECT_EQ(Find(t), u"b.wav");
  // Setting the same name again reads nothing.
  Write("b.cfg", "|||b3.wav\n");
  t.SetConnectSoundConfigFileName(U(b));
  // b.cfg now holds one rule, but the list keeps the two read before.
  EXPECT_EQ(t.List().size(), 2u);
  // A file that cannot be parsed leaves the list empty.
  std::vector<std::u16string> errors;
  t.OnError = [&](const std::u16string& m) { errors.push_back(m); };
  // Opening a path below a regular file fails, which empties the list and reports one error,
  // unlike a failed reopen at lookup, which keeps the old rules.
  const std::string sub = dir.File("b.cfg") + "/x";  // a path under a regular file
  t.SetConnectSoundConfigFileName(U(sub));
  EXPECT_TRUE(t.List().empty());
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(Find(t), u"<none>");
}
