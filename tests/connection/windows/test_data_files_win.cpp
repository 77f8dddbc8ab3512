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

// A fresh folder under the system's temporary folder, by the system's calls.
std::u16string NewTempDir(const std::string& aPrefix) {
  wchar_t tmp[MAX_PATH];
  if (::GetTempPathW(MAX_PATH, tmp) == 0) return u"";
  for (int i = 0; i < 100; ++i) {
    const std::u16string dir = FromWinText(tmp) + T(aPrefix + std::to_string(::GetTickCount() + i));
    if (::CreateDirectoryW(WinText(dir), nullptr)) return dir;
  }
  return u"";
}

}  // namespace

// Every password the manager issued and every backup server announced is
// stored, and no save fails because another instance was reading (before,
// some saves failed with "Access denied" and their passwords were lost).
// The instances are threads here: Windows' sharing rules are the same
// between the handles of one program as between programs.
TEST(DataFilesWinThreaded, InstancesReadingWhileOthersSaveLoseNoRecord) {
  const std::u16string dir = NewTempDir("kyvdatawin");
  ASSERT_NE(dir, u"");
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

// A reader that holds the store open with full sharing (a backup tool, a
// virus scanner) while a record without a time stamp is read: the write of
// the stamp fails after the save's wait, and the passwords read are still
// the answer (before, the read raised and the client logged in without
// them). Told not to write, the read neither waits nor fails; a later store
// writes every stamp.
TEST(DataFilesWin, HeldStoreStillGivesItsPasswords) {
  const std::u16string dir = NewTempDir("kyvheldwin");
  ASSERT_NE(dir, u"");
  const std::u16string store = dir + u"\\dynpass1.dat";
  const std::string held = "op@example.net|srv|dyn1\r\nop@example.net|other|dyn2|20240101000000\r\n";
  auto read = [&] {
    HANDLE h = ::CreateFileW(WinText(store), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    char buf[4096];
    DWORD n = 0;
    if (h != INVALID_HANDLE_VALUE) ::ReadFile(h, buf, sizeof buf, &n, nullptr);
    ::CloseHandle(h);
    return std::string(buf, n);
  };
  HANDLE h = ::CreateFileW(WinText(store), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD done = 0;
  ::WriteFile(h, held.data(), static_cast<DWORD>(held.size()), &done, nullptr);
  ::CloseHandle(h);
  HANDLE reader = ::CreateFileW(WinText(store), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(reader, INVALID_HANDLE_VALUE);
  for (bool write : {true, false}) {
    SCOPED_TRACE(write ? "write the stamps" : "leave the store alone");
    std::u16string password, newest;
    TDynPassStampWrite stamps;
    stamps.Write = write;
    const ULONGLONG start = ::GetTickCount64();
    FindDynamicPassword(store, u"OP@example.net", u"srv", password, newest, &stamps);
    const ULONGLONG took = ::GetTickCount64() - start;
    EXPECT_EQ(password, u"dyn1");
    // The record read now is the newest.
    EXPECT_EQ(newest, u"dyn1");
    if (write) {
      EXPECT_NE(stamps.Error.find(u"dynpass1.dat"), std::u16string::npos) << Utf16ToUtf8Simple(stamps.Error);
    } else {
      EXPECT_EQ(stamps.Error, u"");
      EXPECT_LT(took, 1000u);
    }
    EXPECT_EQ(read(), held);
  }
  ::CloseHandle(reader);
  StoreDynamicPassword(store, u"op@example.net", u"other", u"dyn3");
  const std::string after = read();
  EXPECT_EQ(after.find("op@example.net|srv|dyn1|"), 0u) << after;
  EXPECT_NE(after.find("\r\nop@example.net|other|dyn3|"), std::string::npos) << after;
  EXPECT_EQ(after.size(), held.size() + 15) << after;
  RemoveDirTreeCode(dir);
}

// A save of another instance holds the store without sharing for moments
// (its kept copy, its rename). A reader that meets such a moment waits for
// it to pass and reads the records (before, it gave up at once with a
// sharing violation); one that stays held past the bound is an error that
// names the file.
TEST(DataFilesWinThreaded, ReaderWaitsOutAMomentaryExclusiveHold) {
  const std::u16string dir = NewTempDir("kyvmomentwin");
  ASSERT_NE(dir, u"");
  const std::u16string store = dir + u"\\dynpass1.dat";
  StoreDynamicPassword(store, u"op@example.net", u"srv", u"dyn1");
  for (DWORD holdMs : {300u, 3600u}) {
    SCOPED_TRACE(holdMs);
    HANDLE h = ::CreateFileW(WinText(store), GENERIC_READ | DELETE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::thread release([&] {
      ::Sleep(holdMs);
      ::CloseHandle(h);
    });
    std::u16string password, newest, error;
    TDynPassStampWrite stamps;
    stamps.Write = false;
    try {
      FindDynamicPassword(store, u"op@example.net", u"srv", password, newest, &stamps);
    } catch (const Exception& e) {
      error = e.Message();
    }
    release.join();
    if (holdMs < 3000) {
      EXPECT_EQ(error, u"");
      EXPECT_EQ(password, u"dyn1");
    } else {
      EXPECT_NE(error.find(u"error [32] of opening file \"" + store + u"\""), std::u16string::npos)
          << Utf16ToUtf8Simple(error);
    }
  }
  RemoveDirTreeCode(dir);
}
