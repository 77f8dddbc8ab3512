// An output that cannot take the value asked of it (a marker that cannot be
// deleted, a modem-line write that fails) keeps its device closed and tried
// again until the value holds; only then is the device reported as reopened.
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "radio/tzq_kyv_ifc.h"
#include "tests/radio/radio_test_util.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

bool Exists(const std::string& aPath) {
  struct stat st;
  return stat(aPath.c_str(), &st) == 0;
}

struct LostWriteCase {
  const char* name;
  std::function<std::u16string()> config;  // the PTT line
  std::function<void(bool)> refuseWrites;  // the output's writes fail while true
  std::function<bool()> keyed;             // the radio sees PTT on
};

TEST(RadioLostWrite, RetriedOnEachReopenUntilItHoldsAndOnlyThenReopened) {
  KyvTestTempDir dir;
  const std::string marker = dir.File("ptt");
  FakeSerial serial;
  const LostWriteCase cases[] = {
      {"FILE marker that cannot be deleted", [&] { return u"FILE:" + AsciiToText(marker.c_str()); },
       [](bool aRefuse) { kyvfault::FailUnlinks(aRefuse ? EPERM : 0); }, [&] { return Exists(marker); }},
      {"COM line whose set call fails", [] { return std::u16string(u"COM:/dev/fake:RTS"); },
       [&](bool aRefuse) { serial.setCode = aRefuse ? EIO : 0; }, [&] { return (serial.bits & TIOCM_RTS) != 0; }},
  };
  for (const LostWriteCase& c : cases) {
    SCOPED_TRACE(c.name);
    Reports r;
    TKyvRadioIfcPool pool(&serial);
    std::u16string error;
    auto ptt = CreateRadioIfcLine(ist_PTT, c.config(), pool, error, r.OnError(), r.OnInfo());
    ASSERT_NE(ptt, nullptr) << U8(error);
    TKyvRadioIfc* dev = ptt->Device();
    int pushed = 0;
    ptt->SetOnSetSavedSignal([&](TKyvIfcSignalType, bool aValue) { pushed += aValue ? 100 : 1; });
    ASSERT_EQ(ptt->SetLineValue(true, 0), 0);
    ASSERT_TRUE(c.keyed());

    c.refuseWrites(true);
    EXPECT_NE(ptt->SetLineValue(false, 1000), 0);
    ASSERT_EQ(r.errors.size(), 1u);
    EXPECT_EQ(r.errors[0].rfind("Setting value for wire ", 0), 0u) << r.errors[0];
    EXPECT_EQ(dev->Status(), ris_CLOSED_FOR_REOPEN);
    if (std::string(c.name).find("FILE") == 0) {
      EXPECT_TRUE(c.keyed());  // the marker is still there
    }

    // Every reopen pass tries the write again; while it fails the device
    // stays closed and is not reported as reopened.
    for (TTzqTick32 t = 4000; t <= 13000; t += 3000) {
      dev->PingDeviceOK(t);
      EXPECT_EQ(dev->Status(), ris_CLOSED_FOR_REOPEN) << t;
    }
    EXPECT_TRUE(r.infos.empty()) << r.infos[0];
    EXPECT_EQ(pushed, 0);
    EXPECT_EQ(r.errors.size(), 1u);  // the same failure: counted, not written again

    c.refuseWrites(false);
    dev->PingDeviceOK(15999);
    EXPECT_EQ(dev->Status(), ris_CLOSED_FOR_REOPEN);
    dev->PingDeviceOK(16000);
    EXPECT_TRUE(dev->IsActive());
    EXPECT_FALSE(c.keyed());
    EXPECT_EQ(r.infos, std::vector<std::string>{"Device is successfully reopened: " + U8(dev->DeviceName())});
    ASSERT_EQ(r.errors.size(), 2u);
    EXPECT_EQ(r.errors[1], r.errors[0] + " (repeated 4 times)");
    EXPECT_EQ(pushed, 1);
    ptt->CloseLine(17000);
  }
}

}  // namespace
