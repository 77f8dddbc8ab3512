/*
 * Tests TKyvSignaler, which keeps one line for each of COS, PTT and LIGHT plus a growing list of
 * static lines, all sharing one device pool over a fake serial that logs each open. It covers
 * semicolon-separated static lists and their per-entry results, and replacing a signal's line. It
 * also checks that closing a shared port affects every line on it, the order in which OpenAll and
 * DownAll reach devices, pushing saved values to the handler, and reading COS from a modem line or
 * VOX.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "radio/tzq_kyv_cli_signaler.h"
#include "radio_test_util.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// Records the order in which the devices are opened and written.
class OrderSerial : public FakeSerial {
 public:
  std::vector<std::string> log;
  // Each open is logged before the fake checks openCode, so failed opens are logged too.
  void Opened(const std::string& aPath) override { log.push_back("open " + aPath); }
};

class Signaler : public ::testing::Test {
 protected:
  OrderSerial serial;
  Reports reports;
  TKyvSignaler sig{&serial};
  std::vector<std::pair<TKyvIfcSignalType, bool>> pushed;

  void SetUp() override {
    sig.OnDeviceError = reports.OnError();
    sig.OnDeviceInfo = reports.OnInfo();
    sig.OnSetSavedSignal = [this](TKyvIfcSignalType s, bool v) { pushed.emplace_back(s, v); };
  }
  void Reg(TKyvIfcSignalType aSignal, const char16_t* aCfg) {
    std::u16string error;
    ASSERT_TRUE(sig.RegisterSignalInterface(aSignal, aCfg, error)) << U8(error);
  }
};

TEST_F(Signaler, StaticListWithEmptyFieldsAndAFailingEntry) {
  TKyvIfcErrorList errors;
  // Empty and blank entries are skipped and each entry is trimmed. Each remaining entry gets one
  // result in errors, and an empty Error means it registered.
  sig.RegisterStaticInterfaces(u";;  COM:/dev/a:DTR ;", errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(U8(errors[0].Cfg), "COM:/dev/a:DTR");
  EXPECT_TRUE(errors[0].Error.empty());
  EXPECT_EQ(sig.GetStaticSignalsCount(), 1);

  // The result list is replaced on each call, holding only this call's entries, while the static
  // lines append to those already registered.
  sig.RegisterStaticInterfaces(u"COM:/dev/a:CTS; COM:/dev/a:dtr ;COM:/dev/a:RTS:inv", errors);
  ASSERT_EQ(errors.size(), 3u);
  // A static line writes, so reading-only CTS is an invalid access, and "dtr" clashes with the DTR
  // taken by the first call.
  EXPECT_EQ(U8(errors[0].Error), "WRITE: wire \"COM:/dev/a:CTS:NORMAL\": invalid access to wire");
  EXPECT_EQ(U8(errors[1].Error), "WRITE: wire \"COM:/dev/a:dtr:NORMAL\": wire already used");
  EXPECT_TRUE(errors[2].Error.empty());
  EXPECT_EQ(sig.GetStaticSignalsCount(), 2);  // the list grows
  EXPECT_EQ(U8(sig.StaticSignalWireName(1)), "RTS");
  EXPECT_EQ(sig.StaticSignalInvertedMode(1), wim_INVERTED);
  EXPECT_EQ(sig.StaticSignalInterfaceType(1), rit_COM);
  EXPECT_EQ(U8(sig.StaticSignalDeviceNameCfg(1)), "/dev/a");
  EXPECT_FALSE(sig.StaticSignalIsOpened(1));
  EXPECT_EQ(sig.Pool().Count(), 1);

  // A parser exception ends the call; lines built before it stay.
  EXPECT_THROW(sig.RegisterStaticInterfaces(u"COM:/dev/b:DTR;BAD", errors), Exception);
  EXPECT_EQ(sig.GetStaticSignalsCount(), 3);

  // Both ports opened first: the fake's lines are one set that both share,
  // and an open raises DTR and RTS.
  sig.StaticSignalOpen(true, 0);
  sig.StaticSignalSetValue(true, 0);
  EXPECT_EQ(serial.bits & (kLineDTR | kLineRTS), kLineDTR);  // RTS inverted: on is low
  sig.UnregisterStaticInterfaces();
  EXPECT_EQ(sig.GetStaticSignalsCount(), 0);
  EXPECT_EQ(serial.openFds, 0);
}

TEST_F(Signaler, ReRegisteringOnTheSameWireKeepsTheOldLine) {
  Reg(ist_PTT, u"COM:/dev/a:DTR");
  TKyvRadioIfcLine* old = sig.SignalLine(ist_PTT);
  std::u16string error;
  // A failed re-registration leaves the signal's existing line in place.
  EXPECT_FALSE(sig.RegisterSignalInterface(ist_PTT, u"COM:/dev/a:DTR", error));
  EXPECT_EQ(U8(error), "WRITE: wire \"COM:/dev/a:DTR:NORMAL\": wire already used");
  EXPECT_EQ(sig.SignalLine(ist_PTT), old);
  // A successful one replaces it and removes the old line from the device, leaving one line.
  Reg(ist_PTT, u"COM:/dev/a:RTS");
  EXPECT_EQ(U8(sig.SignalWireName(ist_PTT)), "RTS");
  EXPECT_EQ(sig.SignalLine(ist_PTT)->Device()->LinesCount(), 1);
}

TEST_F(Signaler, PttAndLightShareOnePort) {
  Reg(ist_PTT, u"COM:/dev/a:DTR");
  Reg(ist_LIGHT, u"COM:/dev/A:RTS");
  EXPECT_EQ(sig.Pool().Count(), 1);
  EXPECT_EQ(U8(sig.SignalDeviceName(ist_LIGHT)), "/dev/a");  // the first line's form
  sig.OpenAll(true, 0);
  EXPECT_EQ(serial.opens, 1);
  EXPECT_EQ(serial.openFds, 1);
  EXPECT_TRUE(sig.SignalIsOpened(ist_PTT));

  sig.SignalSetValue(ist_PTT, true, 1);
  sig.SignalSetValue(ist_LIGHT, true, 2);
  EXPECT_EQ(serial.bits & (kLineDTR | kLineRTS), kLineDTR | kLineRTS);

  // Closing one signal closes the port, so LIGHT on the same port reads as closed too.
  sig.SignalOpen(ist_PTT, false, 3);  // closes the port for LIGHT too
  EXPECT_FALSE(sig.SignalIsOpened(ist_LIGHT));
  EXPECT_EQ(serial.openFds, 0);
  // The write opens the port. The open raises both wires, PTT's saved true keeps DTR up, and
  // LIGHT's false lowers RTS.
  sig.SignalSetValue(ist_LIGHT, false, 4);  // opens it again at once
  EXPECT_TRUE(sig.SignalIsOpened(ist_PTT));
  EXPECT_EQ(serial.opens, 2);
  // PTT's saved value went out with the open; LIGHT is now off.
  EXPECT_EQ(serial.bits & (kLineDTR | kLineRTS), kLineDTR);

  sig.PingAll(5);
  EXPECT_TRUE(reports.errors.empty());
  TKyvSignalInfo info;
  sig.SignalInfo(ist_LIGHT, info);
  EXPECT_EQ(info.IfcType, rit_COM);
  EXPECT_EQ(U8(info.WireName), "RTS");
  EXPECT_TRUE(info.Opened);
}

TEST_F(Signaler, DownAllAndOpenAllOrder) {
  Reg(ist_COS, u"COM:/dev/cos:CTS");
  Reg(ist_PTT, u"COM:/dev/ptt:DTR");
  Reg(ist_LIGHT, u"COM:/dev/light:DTR");
  TKyvIfcErrorList errors;
  sig.RegisterStaticInterfaces(u"COM:/dev/s1:RTS;COM:/dev/s2:RTS", errors);
  sig.OpenAll(true, 0);
  // OpenAll reaches LIGHT, then PTT, then COS, then the static lines in list order.
  EXPECT_EQ(serial.log, (std::vector<std::string>{"open /dev/light", "open /dev/ptt", "open /dev/cos",
                                                  "open /dev/s1", "open /dev/s2"}));
  sig.OpenAll(false, 1);
  EXPECT_EQ(serial.openFds, 0);

  // With every device closed, DownAll opens each as it switches it off.
  serial.log.clear();
  sig.DownAll(2);
  // DownAll switches off the static lines first, then PTT, then LIGHT. It skips COS, an input, so
  // only four opens are logged.
  EXPECT_EQ(serial.log, (std::vector<std::string>{"open /dev/s1", "open /dev/s2", "open /dev/ptt",
                                                  "open /dev/light"}));
  EXPECT_FALSE(sig.SignalLine(ist_PTT)->OutValue());
  EXPECT_TRUE(sig.SignalLine(ist_LIGHT)->ValueSet());
  EXPECT_FALSE(sig.SignalLine(ist_COS)->ValueSet());

  pushed.clear();
  sig.PushSignalValue(ist_PTT);
  sig.PushSignalValue(ist_COS);  // an input is left alone
  sig.PushStaticLines();  // STATIC lines carry no handler
  EXPECT_EQ(pushed, (std::vector<std::pair<TKyvIfcSignalType, bool>>{{ist_PTT, false}}));
}

// Bulk calls on an empty signaler do nothing and open no device, and an unassigned COS reads
// false. Queries about an unassigned signal raise instead.
TEST_F(Signaler, EmptySignalerAndUnassignedSignals) {
  sig.DownAll(0);
  sig.OpenAll(true, 0);
  sig.PingAll(0);
  EXPECT_FALSE(sig.GetSignal(ist_COS, 1000, 0));
  EXPECT_EQ(serial.opens, 0);
  EXPECT_FALSE(sig.AssignedSignal(ist_PTT));
  EXPECT_EQ(KyvRaisedText([&] { sig.SignalDeviceName(ist_LIGHT); }), "signal \"LIGHT\" not assigned");
  EXPECT_THROW(sig.SignalIsOpened(ist_COS), Exception);
}

TEST_F(Signaler, CosReadsAndFailsToFalse) {
  Reg(ist_COS, u"COM:/dev/a:DCD:INVERTED");
  // The line is inverted, so COS is true while DCD is low; DSR being high makes no difference.
  serial.bits = kLineDSR;  // DSR and DCD are independent wires
  EXPECT_TRUE(sig.GetSignal(ist_COS, 0, 0));
  serial.bits = kLineCD;
  EXPECT_FALSE(sig.GetSignal(ist_COS, 0, 1));
  // A read error gives false and one error report.
  serial.getCode = EIO;
  serial.bits = 0;
  EXPECT_FALSE(sig.GetSignal(ist_COS, 0, 2));
  EXPECT_EQ(reports.errors.size(), 1u);
  Reg(ist_COS, u"VOX:100");
  // After COS is re-registered as VOX:100, GetSignal is true for the value 100 and false for 99.
  EXPECT_TRUE(sig.GetSignal(ist_COS, 100, 3));
  EXPECT_FALSE(sig.GetSignal(ist_COS, 99, 4));
}

}  // namespace
