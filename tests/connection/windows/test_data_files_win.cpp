// The data files of the Windows build when several instances share one data
// folder: each looks its records up (at the start of a run, of a login, of
// dynpass) while others store theirs. Windows refuses to replace a file
// that another program has open, even for reading.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "connection/tzq_kyv_cli_backup_file.h"
#include "connection/tzq_kyv_dyn_pass_file.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/windows/tzq_win_text.h"
#include "tests/support/windows/kyv_test_win_dir.h"

namespace {

std::u16string T(const std::string& aText) { return AsciiToText(aText.c_str()); }

}  // namespace

// Every password the manager issued and every backup server announced is
// stored, and no save fails because another instance was reading (before,
// some saves failed with "Access denied" and their passwords were lost).
// The instances are threads here: Windows' sharing rules are the same
// between the handles of one program as between programs.
TEST(DataFilesWinThreaded, InstancesReadingWhileOthersSaveLoseNoRecord) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(::GetTempPathW(MAX_PATH, tmp), 0u);
  std::u16string dir;
  for (int i = 0;; ++i) {
    dir = FromWinText(tmp) + T("kyvdatawin" + std::to_string(::GetTickCount() + i));
    if (::CreateDirectoryW(WinText(dir), nullptr)) break;
    ASSERT_LT(i, 100);
  }
  const std::u16string store = dir + u"\\dynpass1.dat";
  const std::u16string backups = dir + u"\\backupserver1.dat";
  constexpr int kInstances = 8, kRounds = 4;
  std::mutex lock;
  std::vector<std::string> errors;
  std::vector<std::thread> instances;
  for (int i = 0; i < kInstances; ++i) {
    instances.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        try {
          std::u16string password, newest, backup;
          int32_t backupPort = 0;
          FindDynamicPassword(store, T("u" + std::to_string(i) + "@example.org"), u"s.example", password,
                              newest);
          FindBackupServer(backups, T("m" + std::to_string(i) + ".example"), 7000, backup, backupPort);
          StoreDynamicPassword(store, T("u" + std::to_string(i) + "@example.org"), u"s.example",
                               T("P" + std::to_string(i) + "r" + std::to_string(r)));
          StoreBackupServer(backups, T("m" + std::to_string(i) + ".example"),
                            T("b" + std::to_string(r) + ".example"), 7000, 7001);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> g(lock);
          errors.push_back(e.what());
        }
      }
    });
  }
  for (std::thread& t : instances) t.join();
  EXPECT_EQ(errors, std::vector<std::string>{});
  for (int i = 0; i < kInstances; ++i) {
    std::u16string password, newest, backup;
    int32_t backupPort = 0;
    FindDynamicPassword(store, T("u" + std::to_string(i) + "@example.org"), u"s.example", password, newest);
    EXPECT_EQ(password, T("P" + std::to_string(i) + "r" + std::to_string(kRounds - 1))) << i;
    EXPECT_TRUE(FindBackupServer(backups, T("m" + std::to_string(i) + ".example"), 7000, backup, backupPort));
    EXPECT_EQ(backup, T("b" + std::to_string(kRounds - 1) + ".example")) << i;
  }
  std::vector<std::u16string> left = WinDirEntries(dir);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::u16string>{u"backupserver1.dat", u"dynpass1.dat"}));
  RemoveDirTreeCode(dir);
}
