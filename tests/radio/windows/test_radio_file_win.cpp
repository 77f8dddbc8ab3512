// The lock of an output's marker on Windows: the file beside it, opened with
// no sharing.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "foundation/windows/tzq_win_text.h"
#include "radio/tzq_kyv_ifc_file.h"
#include "tests/radio/radio_test_util.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

bool Exists(const std::string& aPath) {
  return ::GetFileAttributesW(WinText(kyvtest::FromU8(aPath))) != INVALID_FILE_ATTRIBUTES;
}

// The marker as a FILE field names it: the drive's ':' written as ';'.
std::u16string Field(const std::string& aPath) {
  std::u16string field = kyvtest::FromU8(aPath);
  const size_t colon = field.find(u':');
  if (colon != std::u16string::npos) field[colon] = u';';
  return u"FILE:" + field;
}

std::unique_ptr<TKyvRadioIfcLine> Line(TKyvIfcSignalType aSignal, TKyvRadioIfcPool& aPool, Reports& aReports,
                                       const std::string& aPath) {
  std::u16string error;
  auto line = CreateRadioIfcLine(aSignal, Field(aPath), aPool, error, aReports.OnError(), aReports.OnInfo());
  EXPECT_NE(line, nullptr) << U8(error);
  return line;
}

// Another program's hold of the lock: an open of the file with no sharing.
HANDLE HoldAsAnother(const std::string& aLock) {
  return ::CreateFileW(WinText(kyvtest::FromU8(aLock)), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr,
                       OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// Held by another program, an output is refused as busy (at its open and
// at a write) and touches nothing, the other's keyed marker stays; an input
// on the marker reads it and takes no lock; once let go, the output opens;
// two devices of this process on one marker (two spellings of its path)
// share the lock, which goes with the last of them, and nobody else may
// take it meanwhile.
TEST(FileDevice, OutputMarkerLockedAgainstOthersSharedWithin) {
  KyvTestTempDir dir;
  const std::string marker = dir.File("ptt.flag");
  const std::string lock = marker + ".lock";
  dir.Write("ptt.flag", "");  // the other program's PTT is on
  HANDLE other = HoldAsAnother(lock);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  {
    Reports reports;
    TKyvRadioIfcPool pool, inputPool;
    auto line = Line(ist_PTT, pool, reports, marker);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->OpenLine(0), 0);
    line->SetLineValue(false, 1);  // the PTT off, as a radio mode's start writes it
    ASSERT_FALSE(reports.errors.empty());
    const std::string busy = "OPEN DEVICE: " + U8(Field(marker).substr(5)) + ": ";
    EXPECT_EQ(reports.errors[0].substr(0, busy.size()), busy);
    EXPECT_EQ(reports.errors[0].substr(busy.size()), U8(SysErrorText(ERROR_SHARING_VIOLATION)));
    line->CloseLine(2);
    EXPECT_TRUE(Exists(marker)) << "the other program's marker stays";

    Reports inputReports;
    auto input = Line(ist_COS, inputPool, inputReports, marker);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->OpenLine(3), 0);
    bool value = false;
    EXPECT_EQ(input->GetLineValue(0, value, 4), 0);
    EXPECT_TRUE(value);
    EXPECT_TRUE(inputReports.errors.empty()) << inputReports.errors[0];
    input->CloseLine(5);
  }
  ::CloseHandle(other);
  EXPECT_FALSE(Exists(lock)) << "gone with its holder";
  {
    Reports reports;
    TKyvRadioIfcPool pool;
    auto input = Line(ist_COS, pool, reports, marker);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->OpenLine(0), 0);
    EXPECT_FALSE(Exists(lock)) << "an input takes no lock";
    input->CloseLine(1);
  }
  Reports reports;
  TKyvRadioIfcPool pool1, pool2;
  auto first = Line(ist_PTT, pool1, reports, marker);
  auto second = Line(ist_LIGHT, pool2, reports, dir.Path() + "\\.\\PTT.FLAG");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->OpenLine(0), 0);
  EXPECT_EQ(second->OpenLine(0), 0);
  EXPECT_TRUE(reports.errors.empty()) << reports.errors[0];
  ASSERT_EQ(first->SetLineValue(false, 1), 0);
  EXPECT_FALSE(Exists(marker)) << "the output writes its marker";
  EXPECT_EQ(HoldAsAnother(lock), INVALID_HANDLE_VALUE) << "held against others";
  EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  first->CloseLine(1);
  EXPECT_TRUE(Exists(lock)) << "still held by the second";
  second->CloseLine(2);
  EXPECT_FALSE(Exists(lock));
  HANDLE after = HoldAsAnother(lock);
  EXPECT_NE(after, INVALID_HANDLE_VALUE) << "free for others";
  if (after != INVALID_HANDLE_VALUE) ::CloseHandle(after);
}

}  // namespace
