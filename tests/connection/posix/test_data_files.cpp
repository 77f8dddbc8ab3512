// The backup-servers and dynamic-password files against fixtures and a reader
// written independently in Python (datafile_oracle.py).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "connection/tzq_kyv_cli_backup_file.h"
#include "connection/tzq_kyv_data_lines.h"
#include "connection/tzq_kyv_dyn_pass_file.h"
#include "tests/support/file_test_util.h"
#include "tests/support/kyv_test_fifo.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"

using namespace filetest;

namespace {

std::vector<std::string> SplitLines(const std::string& aText) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    if (end == std::string::npos) end = aText.size();
    lines.push_back(aText.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Runs the oracle and returns its output lines; aExitCode receives its code.
std::vector<std::string> Oracle(const std::string& aCmd, const std::string& aKind,
                                const std::string& aPath, int* aExitCode = nullptr) {
  const std::string cmd = "python3 -I -S '" + std::string(KYV_SOURCE_DIR) +
                          "/tests/connection/datafile_oracle.py' " + aCmd + " " + aKind + " '" +
                          aPath + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int status = ::pclose(p);
    if (aExitCode) *aExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  } else {
    ADD_FAILURE() << "cannot run the oracle";
  }
  return SplitLines(out);
}

using kyvtest::U8;

std::string Joined(const TBackupServerArrayRecord& r) {
  return U8(r.Server) + "\t" + std::to_string(r.Port) + "\t" + U8(r.BackupServer) + "\t" +
         std::to_string(r.BackupPort) + "\t" + r.Timing;
}

std::string Joined(const TDynPassArrayRecord& r) {
  return U8(r.EMail) + "\t" + U8(r.Server) + "\t" + U8(r.DynPass) + "\t" + r.Timing;
}

// The oracle's lines without the MODE line; fails on a FAULT line.
std::vector<std::string> CheckedRecords(const std::string& aKind, const std::string& aPath,
                                        mode_t* aMode = nullptr) {
  int code = -1;
  std::vector<std::string> lines = Oracle("check", aKind, aPath, &code);
  EXPECT_EQ(code, 0);
  std::vector<std::string> records;
  for (const std::string& l : lines) {
    if (l.rfind("FAULT ", 0) == 0) {
      ADD_FAILURE() << l;
    } else if (l.rfind("MODE ", 0) == 0) {
      if (aMode) *aMode = static_cast<mode_t>(std::stoul(l.substr(5), nullptr, 8));
    } else {
      records.push_back(l);
    }
  }
  return records;
}

bool IsStampBetween(const std::string& aStamp, const std::string& aFrom, const std::string& aTo) {
  return aStamp.size() == 14 && aStamp >= aFrom && aStamp <= aTo;
}

class DataFiles : public TempDirTest {
 protected:
  std::u16string Name(const std::string& aName) { return UP(aName); }
};

// Replaces the field NOW of an expected record by the stamp the code gave,
// after checking that stamp lies within the time of the call.
void ExpectRecordsWithNow(std::vector<std::string> aExpected, const std::vector<std::string>& aGot,
                          const std::string& aFrom, const std::string& aTo) {
  ASSERT_EQ(aGot.size(), aExpected.size());
  for (size_t i = 0; i < aGot.size(); ++i) {
    const size_t now = aExpected[i].rfind("\tNOW");
    if (now != std::string::npos && now + 4 == aExpected[i].size()) {
      const std::string stamp = aGot[i].substr(aGot[i].rfind('\t') + 1);
      EXPECT_TRUE(IsStampBetween(stamp, aFrom, aTo)) << stamp;
      aExpected[i] = aExpected[i].substr(0, now + 1) + stamp;
    }
    EXPECT_EQ(aGot[i], aExpected[i]) << "record " << i;
  }
}

}  // namespace

TEST_F(DataFiles, BackupFixtureLoadsItsGoodRecordsInOrder) {
  const std::vector<std::string> expected = Oracle("make", "backup", P("backup.dat"));
  ASSERT_FALSE(expected.empty());
  const std::string from = DataFileTimeStampNow();
  TBackupServerArray list;
  LoadBackupServersFile(Name("backup.dat"), list);
  const std::string to = DataFileTimeStampNow();
  std::vector<std::string> got;
  for (const auto& r : list) got.push_back(Joined(r));
  ExpectRecordsWithNow(expected, got, from, to);
}

TEST_F(DataFiles, DynPassFixtureLoadsAndReportsReplacedStamps) {
  const std::vector<std::string> expected = Oracle("make", "dynpass", P("dp.dat"));
  ASSERT_FALSE(expected.empty());
  const std::string from = DataFileTimeStampNow();
  TDynPassArray list;
  EXPECT_TRUE(LoadDynPassFile(Name("dp.dat"), list));
  const std::string to = DataFileTimeStampNow();
  std::vector<std::string> got;
  for (const auto& r : list) got.push_back(Joined(r));
  ExpectRecordsWithNow(expected, got, from, to);
}

TEST_F(DataFiles, MissingFileIsEmptyAndNotCreatedByReading) {
  TBackupServerArray b{{u"x", 1, u"y", 2, "20240101000000"}};
  LoadBackupServersFile(Name("none.dat"), b);
  EXPECT_TRUE(b.empty());
  TDynPassArray d{{u"a", u"b", u"c", "20240101000000"}};
  EXPECT_FALSE(LoadDynPassFile(Name("none.dat"), d));
  EXPECT_TRUE(d.empty());
  std::u16string pw = u"old", newest = u"old";
  FindDynamicPassword(Name("none.dat"), u"a", u"b", pw, newest);
  EXPECT_EQ(pw, u"");
  EXPECT_EQ(newest, u"");
  std::u16string addr;
  int32_t port = 0;
  EXPECT_FALSE(FindBackupServer(Name("none.dat"), u"main", 1, addr, port));
  EXPECT_FALSE(Exists(P("none.dat")));
}

TEST_F(DataFiles, SavedFilesRoundTripAndReadWellElsewhere) {
  const TBackupServerArray b{
      {u"main.example", 7010, u"backup.example", 7011, "20240102030405"},
      {u"\u043a\u0438\u0435\u0432.example", 1, u"\u0437\u0430\u043f\u0430\u0441.example", 65535,
       "20991231235959"},
      {u"main.example", 7010, u"dup.example", 7012, "20240102030405"}};
  SaveBackupServersFile(Name("b.dat"), b);
  std::vector<std::string> want;
  for (const auto& r : b) want.push_back(Joined(r));
  EXPECT_EQ(CheckedRecords("backup", P("b.dat")), want);
  TBackupServerArray back;
  LoadBackupServersFile(Name("b.dat"), back);
  std::vector<std::string> got;
  for (const auto& r : back) got.push_back(Joined(r));
  EXPECT_EQ(got, want);

  const TDynPassArray d{{u"op@example.org", u"srv.example", u"Pass123", "20240102030405"},
                        {u"\u00e9l\u00e8ve@example.org", u"", u"Z9", "20240102030406"}};
  SaveDynPassFile(Name("d.dat"), d);
  want.clear();
  for (const auto& r : d) want.push_back(Joined(r));
  mode_t mode = 0;
  EXPECT_EQ(CheckedRecords("dynpass", P("d.dat"), &mode), want);
  EXPECT_EQ(mode, 0600u);
  TDynPassArray dback;
  EXPECT_FALSE(LoadDynPassFile(Name("d.dat"), dback));
  got.clear();
  for (const auto& r : dback) got.push_back(Joined(r));
  EXPECT_EQ(got, want);
}

TEST_F(DataFiles, StoreBackupServerMatchesHostsIgnoringCase) {
  const std::u16string f = Name("b.dat");
  StoreBackupServer(f, u"Main.Example", u"b1.example", 7010, 7011);
  StoreBackupServer(f, u"main.EXAMPLE", u"b2.example", 7010, 7012);  // same server, other spelling
  StoreBackupServer(f, u"main.example", u"b3.example", 7020, 7021);  // other port: own record
  TBackupServerArray list;
  LoadBackupServersFile(f, list);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Server, u"Main.Example");  // the first spelling stays
  EXPECT_EQ(list[0].BackupServer, u"b2.example");
  EXPECT_EQ(list[0].BackupPort, 7012);
  EXPECT_EQ(list[1].Port, 7020);
  for (const auto& r : list) EXPECT_EQ(r.Timing.size(), 14u);
  std::u16string addr;
  int32_t port = 0;
  for (const char16_t* spelling : {u"MAIN.example", u"main.example", u"Main.Example"}) {
    ASSERT_TRUE(FindBackupServer(f, spelling, 7010, addr, port));
    EXPECT_EQ(addr, u"b2.example");
    EXPECT_EQ(port, 7012);
  }
  EXPECT_EQ(CheckedRecords("backup", P("b.dat")).size(), 2u);
}

TEST_F(DataFiles, FindBackupServerFallsBackToTheNewestRecordOfTheHost) {
  WriteBytes(P("b.dat"),
             "other.example|7010|wrong.example|1|20991231235959\r\n"
             "Main.example|7001|older.example|2|20240101000000\r\n"
             "main.example|7002|newest.example|3|20240301000000\r\n"
             "MAIN.example|7003|tie.example|4|20240301000000\r\n"
             "main.example|7004|mid.example|5|20240201000000\r\n");
  struct Case {
    int32_t port;
    const char16_t* addr;
    int32_t bport;
  } cases[] = {{7001, u"older.example", 2},   // exact port wins over newer records
               {7004, u"mid.example", 5},
               {9999, u"newest.example", 3}};  // equal stamps: the earlier record
  for (const Case& c : cases) {
    std::u16string addr;
    int32_t port = 0;
    ASSERT_TRUE(FindBackupServer(Name("b.dat"), u"main.EXAMPLE", c.port, addr, port)) << c.port;
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(port, c.bport);
  }
  std::u16string addr = u"keep";
  int32_t port = 77;
  EXPECT_FALSE(FindBackupServer(Name("b.dat"), u"unknown.example", 7001, addr, port));
  EXPECT_FALSE(FindBackupServer(u"", u"main.example", 7001, addr, port));  // no file configured
  EXPECT_EQ(addr, u"keep");
  EXPECT_EQ(port, 77);
}

TEST_F(DataFiles, StoreBackupServerWithoutFileNameRaises) {
  EXPECT_EQ(KyvRaised([&] { StoreBackupServer(u"", u"main", u"backup", 1, 2); }), u"no file name");
}

TEST_F(DataFiles, ValueThatWouldMakeOtherRecordsIsNotStored) {
  const std::u16string dp = Name("dp.dat"), bs = Name("bs.dat");
  StoreDynamicPassword(dp, u"a@b.c", u"srv", u"Old1");
  StoreBackupServer(bs, u"main.example", u"backup.example", 5200, 5201);
  const std::string dpBefore = ReadBytes(P("dp.dat")), bsBefore = ReadBytes(P("bs.dat"));
  // What a server or a system manager sends goes into a record's field: a
  // line end would make the rest another record (a backup server for
  // another main server, a password for another account), a '|' would
  // shift the fields.
  const std::u16string bad[] = {u"x\r\nevil@b.c|srv|Pw|20300101000000", u"x\nmain.example|5200|evil|1|2",
                                u"x\ry", u"x|y", std::u16string(u"x\0y", 3)};
  for (const std::u16string& v : bad) {
    EXPECT_THROW(StoreDynamicPassword(dp, u"a@b.c", u"srv", v), Exception);
    EXPECT_THROW(StoreDynamicPassword(dp, v, u"srv", u"Pw"), Exception);
    EXPECT_THROW(StoreDynamicPassword(dp, u"a@b.c", v, u"Pw"), Exception);
    EXPECT_THROW(StoreBackupServer(bs, u"main.example", v, 5200, 5201), Exception);
    EXPECT_THROW(StoreBackupServer(bs, v, u"backup.example", 5200, 5201), Exception);
  }
  EXPECT_EQ(ReadBytes(P("dp.dat")), dpBefore);
  EXPECT_EQ(ReadBytes(P("bs.dat")), bsBefore);
  // Any other text is a field as it is.
  StoreDynamicPassword(dp, u"a@b.c", u"srv", u"p w=;#\u00e9\U0001F511");
  std::u16string pw, newest;
  FindDynamicPassword(dp, u"a@b.c", u"srv", pw, newest);
  EXPECT_EQ(pw, u"p w=;#\u00e9\U0001F511");
}

TEST_F(DataFiles, DynamicPasswordsAreSecretAndKeepTheirMode) {
  const std::u16string f = Name("dp.dat");
  StoreDynamicPassword(f, u"Op@Example.org", u"srv1.example", u"First1");
  EXPECT_EQ(ModeOf(P("dp.dat")), 0600u);
  StoreDynamicPassword(f, u"op@example.ORG", u"SRV1.example", u"Second2");
  EXPECT_EQ(ModeOf(P("dp.dat")), 0600u);
  TDynPassArray list;
  LoadDynPassFile(f, list);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].EMail, u"Op@Example.org");
  EXPECT_EQ(list[0].DynPass, u"Second2");

  // A file another tool made group-readable keeps its mode; nothing widens it.
  WriteBytes(P("other.dat"), "a@b|s|P1|20240101000000\r\n");
  ASSERT_EQ(::chmod(P("other.dat").c_str(), 0640), 0);
  StoreDynamicPassword(Name("other.dat"), u"a@b", u"s", u"P2");
  EXPECT_EQ(ModeOf(P("other.dat")), 0640u);
}

TEST_F(DataFiles, FindDynamicPasswordRewritesFilesWithoutStamps) {
  WriteBytes(P("dp.dat"),
             "op@example.org|srv1.example|Old1\r\n"
             "op@example.org|srv2.example|Old2|20240101000000\r\n");
  ASSERT_EQ(::chmod(P("dp.dat").c_str(), 0600), 0);
  const std::string from = DataFileTimeStampNow();
  std::u16string pw, newest;
  FindDynamicPassword(Name("dp.dat"), u"OP@example.org", u"srv2.EXAMPLE", pw, newest);
  const std::string to = DataFileTimeStampNow();
  EXPECT_EQ(pw, u"Old2");
  EXPECT_EQ(newest, u"Old1");  // its stamp is the time of reading, newer than 2024
  mode_t mode = 0;
  const std::vector<std::string> recs = CheckedRecords("dynpass", P("dp.dat"), &mode);
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_TRUE(IsStampBetween(recs[0].substr(recs[0].rfind('\t') + 1), from, to)) << recs[0];
  EXPECT_EQ(recs[1], "op@example.org\tsrv2.example\tOld2\t20240101000000");
  EXPECT_EQ(mode, 0600u);
}

// The write of the stamps is housekeeping: when it fails (here a full disk
// at the rename), the passwords read are still the answer, the failure is
// told, and the file stays as it was; told not to write, the read writes
// nothing. Before, the failure was raised and the passwords lost.
TEST_F(DataFiles, FailedWriteOfStampsKeepsThePasswordsRead) {
  const std::string held = "op@example.org|srv1.example|Old1\r\n";
  WriteBytes(P("dp.dat"), held);
  ASSERT_EQ(::chmod(P("dp.dat").c_str(), 0600), 0);
  std::u16string pw, newest;
  TDynPassStampWrite stamps;
  kyvfault::FailNextRename(ENOSPC);
  FindDynamicPassword(Name("dp.dat"), u"op@example.org", u"srv1.example", pw, newest, &stamps);
  EXPECT_EQ(pw, u"Old1");
  EXPECT_EQ(newest, u"Old1");
  EXPECT_NE(stamps.Error.find(u"No space left on device"), std::u16string::npos) << kyvtest::U8(stamps.Error);
  EXPECT_EQ(ReadBytes(P("dp.dat")), held);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dp.dat"}));
  stamps = TDynPassStampWrite();
  stamps.Write = false;
  FindDynamicPassword(Name("dp.dat"), u"op@example.org", u"srv1.example", pw, newest, &stamps);
  EXPECT_EQ(pw, u"Old1");
  EXPECT_EQ(stamps.Error, u"");
  EXPECT_EQ(ReadBytes(P("dp.dat")), held);
}

TEST_F(DataFiles, NewestDynamicPasswordFollowsTheGreaterStamp) {
  WriteBytes(P("dp.dat"),
             "op@example.org|srv1.example|OnSrv1|20240105000000\r\n"
             "someone@else.org|srv1.example|NotMine|20991231235959\r\n"
             "OP@example.org|srv2.example|OnSrv2|20240201000000\r\n"
             "op@example.org|srv3.example|Tie|20240201000000\r\n");
  std::u16string pw, newest;
  FindDynamicPassword(Name("dp.dat"), u"op@example.org", u"srv1.example", pw, newest);
  EXPECT_EQ(pw, u"OnSrv1");
  EXPECT_EQ(newest, u"OnSrv2");
  FindDynamicPassword(Name("dp.dat"), u"op@example.org", u"unknown.example", pw, newest);
  EXPECT_EQ(pw, u"");
  EXPECT_EQ(newest, u"OnSrv2");
  FindDynamicPassword(Name("dp.dat"), u"nobody@example.org", u"srv1.example", pw, newest);
  EXPECT_EQ(pw, u"");
  EXPECT_EQ(newest, u"");
}

// A record whose fields do not read back as they were read (not UTF-8, a
// character coded longer than it needs) is left out: otherwise a store
// rewrites it as another record, one that stands in front of the stored one.
TEST_F(DataFiles, StoredRecordIsFoundAgainWhateverTheFileHeld) {
  using namespace std::string_literals;
  // Each old record has the key of the store with the tail after it: for the
  // dynamic passwords its server, for the backup servers its main server.
  struct Case {
    const char* what;
    std::string tail;
  } cases[] = {
      {"NUL tail cut by a byte that is not UTF-8", "\0\0\0\0\0\xf9\0V"s},
      {"overlong '|' that splits once written", "\xc1\xbc" "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(P("dp.dat"), "a@b.c|srv" + c.tail + "|Old|20240101000000\r\n");
    WriteBytes(P("bs.dat"), "main.example" + c.tail + "|5200|old.example|5300|20240101000000\r\n");
    StoreDynamicPassword(Name("dp.dat"), u"a@b.c", u"srv", u"New");
    std::u16string pw, newest;
    FindDynamicPassword(Name("dp.dat"), u"a@b.c", u"srv", pw, newest);
    EXPECT_EQ(pw, u"New");
    EXPECT_EQ(newest, u"New");
    StoreBackupServer(Name("bs.dat"), u"main.example", u"backup.example", 5200, 5201);
    std::u16string host;
    int32_t port = 0;
    EXPECT_TRUE(FindBackupServer(Name("bs.dat"), u"main.example", 5200, host, port));
    EXPECT_EQ(host, u"backup.example");
    EXPECT_EQ(port, 5201);
  }
}

TEST_F(DataFiles, FailedRewriteLeavesTheOldFile) {
  // The data file's directory is a regular file: nothing can be written there.
  WriteBytes(P("plain"), "x");
  EXPECT_THROW(StoreDynamicPassword(UP("plain/dp.dat"), u"a", u"b", u"c"), EFileException);
  // A directory where the data file is expected cannot be read.
  ASSERT_EQ(::mkdir(P("dir.dat").c_str(), 0700), 0);
  TBackupServerArray list;
  EXPECT_THROW(LoadBackupServersFile(UP("dir.dat"), list), EFileException);
  EXPECT_THROW(StoreBackupServer(UP("dir.dat"), u"m", u"b", 1, 2), EFileException);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"dir.dat", "plain"}));
}

// A data file that is a symbolic link keeps being a link: the target is
// rewritten with its own mode and owner, and a link to nothing is a clear
// error that changes nothing.
TEST_F(DataFiles, LinkedFilesAreRewrittenAtTheirTarget) {
  ASSERT_EQ(::mkdir(P("store").c_str(), 0700), 0);
  WriteBytes(P("store/dp.dat"), "a@b|s|Old1|20240101000000\r\n");
  ASSERT_EQ(::chmod(P("store/dp.dat").c_str(), 0600), 0);
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(P("store/dp.dat").c_str(), 1234, 4321), 0);
  }
  ASSERT_EQ(::symlink("store/dp.dat", P("dp.dat").c_str()), 0);
  ASSERT_EQ(::symlink(P("store/bs.dat").c_str(), P("bs.dat").c_str()), 0);
  WriteBytes(P("store/bs.dat"), "");
  StoreDynamicPassword(Name("dp.dat"), u"a@b", u"s", u"New2");
  StoreBackupServer(Name("bs.dat"), u"main.example", u"backup.example", 7000, 7001);
  for (const char* link : {"dp.dat", "bs.dat"}) {
    struct stat st;
    ASSERT_EQ(::lstat(P(link).c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
  struct stat st;
  ASSERT_EQ(::stat(P("store/dp.dat").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  if (root) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 4321u);
  }
  std::u16string pw, newest;
  FindDynamicPassword(Name("dp.dat"), u"a@b", u"s", pw, newest);
  EXPECT_EQ(pw, u"New2");
  std::u16string backup;
  int32_t backupPort = 0;
  EXPECT_TRUE(FindBackupServer(Name("bs.dat"), u"main.example", 7000, backup, backupPort));
  EXPECT_EQ(backup, u"backup.example");

  ASSERT_EQ(::symlink("store/gone.dat", P("gone.dat").c_str()), 0);
  try {
    StoreDynamicPassword(Name("gone.dat"), u"a@b", u"s", u"X");
    ADD_FAILURE();
  } catch (const EFileExceptionOpenError& e) {
    EXPECT_EQ(e.Message(), u"error [2] of opening file \"" + Name("store/gone.dat") +
                               u"\": No such file or directory");
  }
  EXPECT_EQ(Entries(P("store")), (std::vector<std::string>{"bs.dat", "dp.dat"}));
}

// Programs storing dynamic passwords and backup servers in one folder at the
// same time: every record lands (without the lock each printed OK and some
// were lost), and the files stay well-formed.
TEST_F(DataFiles, ProgramsStoringAtOnceLoseNoRecord) {
  constexpr int kWriters = 3, kRounds = 20;
  const std::vector<int> statuses = kyvfault::ExitStatusesOfChildrenAtOnce(kWriters, [&](int w) {
    for (int r = 0; r < kRounds; ++r) {
      const std::string id = std::to_string(w) + "-" + std::to_string(r);
      StoreDynamicPassword(Name("dp.dat"), DataFieldToText("u" + id + "@example.org"), u"s",
                           DataFieldToText("P" + id));
      StoreBackupServer(Name("bs.dat"), DataFieldToText("m" + id + ".example"), u"b.example", 7000,
                        7001);
    }
  });
  EXPECT_EQ(statuses, std::vector<int>(kWriters, 0));
  EXPECT_EQ(CheckedRecords("dynpass", P("dp.dat")).size(), static_cast<size_t>(kWriters * kRounds));
  EXPECT_EQ(CheckedRecords("backup", P("bs.dat")).size(), static_cast<size_t>(kWriters * kRounds));
  // No lock file stays behind.
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"bs.dat", "dp.dat"}));
}

// Files that are no regular files are refused at once (a FIFO blocked every
// load for ever).
TEST_F(DataFiles, FifoIsRefused) {
  ASSERT_TRUE(kyvfifo::MakeFifo(P("dp.dat")));
  std::u16string message;
  EXPECT_TRUE(kyvfifo::EndsWithoutWaiting(P("dp.dat"), [&] {
    try {
      std::u16string pw, newest;
      FindDynamicPassword(Name("dp.dat"), u"a@b", u"s", pw, newest);
    } catch (const EFileException& e) {
      message = e.Message();
    }
  }));
  EXPECT_EQ(message, u"error of opening file \"" + Name("dp.dat") + u"\": a FIFO of " + UserText(::geteuid()) +
                     u" that is not a regular file, not opened; put a regular file there or name another one");
}

TEST(DataFileNames, DefaultsAndKeys) {
  EXPECT_EQ(DynamicPasswordFileNameOf(u""), u"dynpass1.dat");
  EXPECT_EQ(DynamicPasswordFileNameOf(u"mine.dat"), u"mine.dat");
  EXPECT_EQ(std::u16string(DefaultBackupServersFileName), u"backupserver1.dat");
  EXPECT_EQ(FormatDynPassKey(u"op@example.org", u"srv.example"), u"[op@example.org/srv.example]");
  EXPECT_EQ(FormatDynPassKey(u"", u""), u"[/]");
}
