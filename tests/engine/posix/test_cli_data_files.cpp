// The data files through the names of the [System] section.
#include <gtest/gtest.h>

#include "engine/tzq_kyv_cli_data_files.h"
#include "tests/support/file_test_util.h"
#include "tests/support/kyv_test_raises.h"

using namespace filetest;

namespace {

// Fixture over a temporary directory; System() points both ExeDir and WriteDir at it and names
// only the backup-servers file.
class SystemDataFiles : public TempDirTest {
 protected:
  TKyvSystemParameters System() const {
    TKyvSystemParameters s;
    s.ExeDir = U(dir_);
    // WriteDir ends in a slash and ExeDir does not, yet the resolved data file names below are
    // still expected to equal P of the bare name.
    s.WriteDir = U(dir_ + "/");
    // The dynamic-password file name is left unset, and storing a password then creates
    // dynpass1.dat.
    s.BackupServersFileName = u"backupserver1.dat";
    return s;
  }
};

}  // namespace

TEST_F(SystemDataFiles, FilesLieInTheDataDirectory) {
  TKyvSystemParameters s = System();
  StoreBackupServer(s, u"main.example", u"backup.example", 7010, 7011);
  StoreDynamicPassword(s, u"op@example.org", u"main.example", u"Pass123");
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"backupserver1.dat", "dynpass1.dat"}));
  // The password file must be readable and writable by its owner only.
  EXPECT_EQ(ModeOf(P("dynpass1.dat")), 0600u);
  std::u16string addr, pw, newest;
  int32_t port = 0;
  // The host is looked up in upper case, so matching the stored "main.example" is expected to
  // ignore case.
  ASSERT_TRUE(FindBackupServer(s, u"MAIN.example", 7010, addr, port));
  EXPECT_EQ(addr, u"backup.example");
  EXPECT_EQ(port, 7011);
  FindDynamicPassword(s, u"op@example.org", u"main.example", pw, newest);
  EXPECT_EQ(pw, u"Pass123");
  EXPECT_EQ(newest, u"Pass123");
  // A configured name replaces the default file name but keeps the data directory.
  s.DynamicPasswordFileName = u"mine.dat";
  EXPECT_EQ(DynamicPasswordDataFileName(s), U(P("mine.dat")));
}

TEST_F(SystemDataFiles, NoBackupServersFileConfigured) {
  TKyvSystemParameters s = System();
  // An empty name turns the backup-servers file off: lookups answer false, storing raises "no file
  // name", and nothing is created.
  s.BackupServersFileName.clear();
  std::u16string addr = u"keep";
  int32_t port = 1;
  EXPECT_FALSE(FindBackupServer(s, u"main.example", 7010, addr, port));
  EXPECT_EQ(KyvRaised([&] { StoreBackupServer(s, u"main.example", u"backup.example", 7010, 7011); }),
            u"no file name");
  EXPECT_TRUE(Entries(dir_).empty());
}
