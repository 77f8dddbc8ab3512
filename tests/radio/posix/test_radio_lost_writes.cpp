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

#include "radio/tzq_kyv_cli_signaler.h"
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

// After the stop's lowering, the output lines named as left on are those
// whose wire is not known to stand off: a marker that could not be deleted,
// an INVERTED one that could not be created, a serial port's wire whose
// write failed (a port that refuses its lines may well refuse the drop of
// its close too). A line lowered in time and an input are not named.
TEST(RadioLostWrite, LinesLeftOnAfterTheLoweringAreNamed) {
  KyvTestTempDir dir;
  FakeSerial serial;
  Reports r;
  TKyvSignaler sig(&serial);
  sig.OnDeviceError = r.OnError();
  sig.OnDeviceInfo = r.OnInfo();
  const std::string ptt = dir.File("ptt"), light = dir.File("light"), cos = dir.File("cos"),
                    inv = dir.File("static");
  std::u16string error;
  ASSERT_TRUE(sig.RegisterSignalInterface(ist_PTT, u"FILE:" + AsciiToText(ptt.c_str()), error)) << U8(error);
  ASSERT_TRUE(sig.RegisterSignalInterface(ist_LIGHT, u"FILE:" + AsciiToText(light.c_str()), error)) << U8(error);
  ASSERT_TRUE(sig.RegisterSignalInterface(ist_COS, u"FILE:" + AsciiToText(cos.c_str()), error)) << U8(error);
  TKyvIfcErrorList errors;
  sig.RegisterStaticInterfaces(u"FILE:" + AsciiToText(inv.c_str()) + u":s:INVERTED; COM:/dev/fake:RTS", errors);
  ASSERT_EQ(errors.size(), 2u);
  sig.OpenAll(true, 0);
  sig.SignalSetValue(ist_PTT, true, 0);
  sig.SignalSetValue(ist_LIGHT, true, 0);
  sig.StaticSignalSetValue(true, 0);
  ASSERT_TRUE(Exists(ptt) && Exists(light) && !Exists(inv) && (serial.bits & TIOCM_RTS) != 0);
  EXPECT_EQ(sig.OutputsLeftOn().size(), 4u);  // while keyed: PTT, LIGHT, the INVERTED marker and RTS
  sig.SignalSetValue(ist_LIGHT, false, 1);

  kyvfault::FailUnlinks(EPERM);
  ASSERT_EQ(mkdir(inv.c_str(), 0700), 0);  // the INVERTED marker cannot be created
  serial.setCode = EIO;
  sig.DownAll(2);
  const std::vector<std::u16string> left = sig.OutputsLeftOn();
  kyvfault::FailUnlinks(0);
  // Every write failed, also LIGHT's delete of a marker already gone (the
  // interposed delete fails whatever is there): what counts is the marker.
  EXPECT_EQ(r.errors.size(), 4u) << ::testing::PrintToString(r.errors);
  std::vector<std::string> leftU8;
  for (const std::u16string& l : left) leftU8.push_back(U8(l));
  EXPECT_EQ(leftU8, (std::vector<std::string>{"PTT: FILE:" + ptt + ":" + ptt + ":NORMAL",
                                               "STATIC[1]: FILE:" + inv + ":" + inv + ":INVERTED",
                                               "STATIC[2]: COM:/dev/fake:RTS:NORMAL"}));
  sig.UnregisterAll();
  rmdir(inv.c_str());
}

}  // namespace
