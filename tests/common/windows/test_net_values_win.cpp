// Configured paths on Windows: made full against the program's folder, a
// drive, or the root of the current drive.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_sysutils.h"

namespace {

// The drive of the current directory, as "X:".
std::u16string CurrentDrive() {
  wchar_t buf[MAX_PATH];
  const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, buf);
  return n >= 2 ? std::u16string(buf, buf + 2) : std::u16string();
}

}  // namespace

TEST(KyvNetValuesWin, MakeFullPath) {
  const std::u16string drive = CurrentDrive();
  ASSERT_EQ(drive.size(), 2u);
  ASSERT_EQ(drive[1], u':');
  const std::u16string base = u"C:\\prog\\runs\\X";
  struct Case {
    std::u16string Path, Want;
  } cases[] = {
      {u"gateways\\gw1.cfg", u"C:\\prog\\runs\\X\\gateways\\gw1.cfg"},
      {u"..\\gw1.cfg", u"C:\\prog\\runs\\gw1.cfg"},
      {u"D:\\gateways\\gw1.cfg", u"D:\\gateways\\gw1.cfg"},
      {u"\\\\server\\share\\gw1.cfg", u"\\\\server\\share\\gw1.cfg"},
      // From the root of the current drive, as everywhere on Windows.
      {u"\\gateways\\gw1.cfg", drive + u"\\gateways\\gw1.cfg"},
      {u"\\gateways\\..\\logs\\kyv.log", drive + u"\\logs\\kyv.log"},
      {u"/gateways/gw1.cfg", drive + u"\\gateways\\gw1.cfg"},
      {u"\\", drive + u"\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeFullPath(c.Path, base), c.Want) << Utf16ToUtf8Simple(c.Path);
  EXPECT_EQ(ResolveConfigPath(u" \\logs\\kyv.log ", u"kyvclient.log", base), drive + u"\\logs\\kyv.log");
}
