#include <fcntl.h>
#include <pty.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "radio/tzq_kyv_ifc_check.h"
#include "radio/tzq_kyv_ifc_com.h"
#include "tests/radio/radio_test_util.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

struct WireCase {
  const char16_t* name;
  int bit;
};

const WireCase kInputs[] = {{u"ST", TIOCM_ST},   {u"SR", TIOCM_SR},     {u"CTS", TIOCM_CTS},
                            {u"DCD", TIOCM_CD},  {u"RING", TIOCM_RI},   {u"DSR", TIOCM_DSR}};
const WireCase kOutputs[] = {{u"LE", TIOCM_LE}, {u"DTR", TIOCM_DTR}, {u"RTS", TIOCM_RTS}};
const int kAllBits = TIOCM_ST | TIOCM_SR | TIOCM_CTS | TIOCM_CD | TIOCM_RI | TIOCM_DSR | TIOCM_LE |
                     TIOCM_DTR | TIOCM_RTS;

class ComDevice : public ::testing::Test {
 protected:
  FakeSerial serial;
  Reports reports;
  TKyvRadioIfcCom dev{u"/dev/cuau0", u"/dev/cuau0", &serial};

  int Register(TKyvWireAccessMode aAccess, const char16_t* aWire, TKyvWireInvertedMode aMode) {
    int idx = -1;
    EXPECT_EQ(dev.RegisterWire(aAccess, aWire, aMode, u"", u"", idx), iwre_OK) << U8(aWire);
    return idx;
  }
};

TEST_F(ComDevice, EachInputReadsItsOwnBitInBothModes) {
  for (TKyvWireInvertedMode mode : {wim_NORMAL, wim_INVERTED}) {
    FakeSerial fake;
    TKyvRadioIfcCom com(u"/dev/x", u"/dev/x", &fake);
    ASSERT_EQ(com.DoOpen(), 0);
    for (const WireCase& w : kInputs) {
      SCOPED_TRACE(U8(w.name));
      int idx = -1;
      ASSERT_EQ(com.RegisterWire(wam_READ, w.name, mode, u"", u"", idx), iwre_OK);
      EXPECT_EQ(com.GetWireInvertedMode(idx), mode);
      EXPECT_EQ(com.GetWireAccessMode(idx), wam_READ);
      EXPECT_EQ(U8(com.GetWireActualName(idx)), U8(w.name));
      bool v;
      fake.bits = w.bit;
      ASSERT_EQ(com.GetWireValue(idx, 0, v), 0);
      EXPECT_EQ(v, mode == wim_NORMAL);
      fake.bits = kAllBits & ~w.bit;  // every other line up
      ASSERT_EQ(com.GetWireValue(idx, 0, v), 0);
      EXPECT_EQ(v, mode == wim_INVERTED);
    }
  }
}

TEST_F(ComDevice, EachOutputChangesOnlyItsOwnBit) {
  for (TKyvWireInvertedMode mode : {wim_NORMAL, wim_INVERTED}) {
    FakeSerial fake;
    TKyvRadioIfcCom com(u"/dev/x", u"/dev/x", &fake);
    ASSERT_EQ(com.DoOpen(), 0);
    for (const WireCase& w : kOutputs) {
      SCOPED_TRACE(U8(w.name));
      int idx = -1;
      ASSERT_EQ(com.RegisterWire(wam_WRITE, w.name, mode, u"", u"", idx), iwre_OK);
      EXPECT_EQ(com.GetWireAccessMode(idx), wam_WRITE);
      for (int others : {0, kAllBits & ~w.bit}) {
        fake.bits = others;
        ASSERT_EQ(com.SetWireValue(idx, true), 0);
        EXPECT_EQ(fake.bits, mode == wim_NORMAL ? (others | w.bit) : others);
        ASSERT_EQ(com.SetWireValue(idx, false), 0);
        EXPECT_EQ(fake.bits, mode == wim_NORMAL ? others : (others | w.bit));
      }
    }
  }
}

TEST_F(ComDevice, DtrWriteLeavesRtsAsItWas) {
  Reports r;
  TKyvRadioIfcPool pool(&serial);
  std::u16string error;
  auto ptt = CreateRadioIfcLine(ist_PTT, u"COM:/dev/cuau0:DTR", pool, error, r.OnError(), r.OnInfo());
  auto light = CreateRadioIfcLine(ist_LIGHT, u"COM:/dev/cuau0:RTS", pool, error, r.OnError(), r.OnInfo());
  light->SetLineValue(true, 0);
  EXPECT_EQ(serial.bits & (TIOCM_DTR | TIOCM_RTS), TIOCM_RTS);
  ptt->SetLineValue(true, 1);
  EXPECT_EQ(serial.bits & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  light->SetLineValue(false, 2);
  EXPECT_EQ(serial.bits & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR);
  EXPECT_EQ(serial.opens, 1);
  EXPECT_TRUE(r.errors.empty());
}

// The fake raises DTR and RTS on open, as Linux does. A wire that no line
// uses keeps what the open gave it (an interface may draw its supply from
// DTR); the wires in use take their values at once.
TEST_F(ComDevice, OpeningLeavesUnusedOutputsAsTheyAre) {
  struct Case {
    const char* name;
    const char16_t* rts;  // the mode of the one RTS line, null: no line
    int bitsAfter;
    size_t sets;
  } const cases[] = {
      {"no output in use", nullptr, TIOCM_CTS | TIOCM_LE | TIOCM_DTR | TIOCM_RTS, 0},
      {"RTS normal", u"NORMAL", TIOCM_CTS | TIOCM_LE | TIOCM_DTR, 1},
      {"RTS inverted", u"INVERTED", TIOCM_CTS | TIOCM_LE | TIOCM_DTR | TIOCM_RTS, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerial fake;
    Reports r;
    TKyvRadioIfcPool pool(&fake);
    std::u16string error;
    auto cos = CreateRadioIfcLine(ist_COS, u"COM:/dev/x:CTS", pool, error, r.OnError(), r.OnInfo());
    std::unique_ptr<TKyvRadioIfcLine> ptt;
    if (c.rts != nullptr)
      ptt = CreateRadioIfcLine(ist_PTT, u"COM:/dev/x:RTS:" + std::u16string(c.rts), pool, error, r.OnError(),
                               r.OnInfo());
    fake.bits = TIOCM_CTS | TIOCM_LE;
    ASSERT_EQ(cos->OpenLine(0), 0);
    EXPECT_EQ(fake.bits, c.bitsAfter);
    EXPECT_EQ(fake.sets.size(), c.sets);
    EXPECT_TRUE(r.errors.empty());
  }
}

TEST_F(ComDevice, OpeningDrivesEveryOutputToItsSavedValue) {

  // An INVERTED output is off while its line is up.
  TKyvRadioIfcLine ptt(ist_PTT, Register(wam_WRITE, u"DTR", wim_INVERTED), &dev);
  TKyvRadioIfcLine light(ist_LIGHT, Register(wam_WRITE, u"RTS", wim_NORMAL), &dev);
  reports.Bind(dev);
  serial.openCode = EIO;
  light.SetLineValue(true, 0);  // open fails; the value is kept
  serial.openCode = 0;
  serial.sets.clear();
  ASSERT_TRUE(dev.CheckOpen(3000));
  ASSERT_FALSE(serial.sets.empty());
  // The very first write after the open already carries the saved values.
  EXPECT_EQ(serial.sets[0] & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  EXPECT_EQ(serial.bits & (TIOCM_DTR | TIOCM_RTS), TIOCM_DTR | TIOCM_RTS);
  ptt.SetLineValue(true, 3001);
  EXPECT_EQ(serial.bits & TIOCM_DTR, 0);
}

// Radio mode off or program exit while the radio is keyed: every output is
// left off in its own sense, and the system's drop of DTR and RTS at close
// (HUPCL) must not key an INVERTED wire.
TEST_F(ComDevice, ClosingLeavesEveryOutputOff) {
  struct Case {
    const char* name;
    TKyvWireInvertedMode dtr, rts;
    int bitsAfter;  // DTR and RTS after the close
    bool hupclAfter;
  } const cases[] = {
      {"both normal", wim_NORMAL, wim_NORMAL, 0, true},
      {"DTR inverted", wim_INVERTED, wim_NORMAL, TIOCM_DTR, false},
      {"both inverted", wim_INVERTED, wim_INVERTED, TIOCM_DTR | TIOCM_RTS, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerial fake;
    TKyvRadioIfcCom com(u"/dev/x", u"/dev/x", &fake);
    int dtr = -1, rts = -1;
    ASSERT_EQ(com.RegisterWire(wam_WRITE, u"DTR", c.dtr, u"", u"", dtr), iwre_OK);
    ASSERT_EQ(com.RegisterWire(wam_WRITE, u"RTS", c.rts, u"", u"", rts), iwre_OK);
    TKyvRadioIfcLine ptt(ist_PTT, dtr, &com), light(ist_LIGHT, rts, &com);
    ASSERT_EQ(ptt.SetLineValue(true, 0), 0);
    ASSERT_EQ(light.SetLineValue(true, 0), 0);
    ptt.CloseLine(1);
    EXPECT_EQ(fake.openFds, 0);
    EXPECT_EQ(fake.bits & (TIOCM_DTR | TIOCM_RTS), c.bitsAfter);
    EXPECT_EQ(fake.hupcl, c.hupclAfter);
  }
}

// A port that opens but refuses its settings: closing it drops the DTR and
// RTS that its open raised (HUPCL). Where that keys the INVERTED PTT, the
// port is held open through the attempts, each new descriptor replacing the
// last, and the wire is not known off; where the drop lowers a NORMAL PTT,
// the port is closed and the wire is known off.
TEST(ComRefusedSettings, HeldOpenOnlyWhereItsCloseWouldKey) {
  for (TKyvWireInvertedMode mode : {wim_INVERTED, wim_NORMAL}) {
    const bool inverted = mode == wim_INVERTED;
    SCOPED_TRACE(inverted ? "INVERTED" : "NORMAL");
    FakeSerial fake;
    fake.settingsCode = EIO;
    Reports r;
    {
      TKyvRadioIfcCom com(u"/dev/x", u"/dev/x", &fake);
      r.Bind(com);
      int rts = -1;
      ASSERT_EQ(com.RegisterWire(wam_WRITE, u"RTS", mode, u"", u"", rts), iwre_OK);
      TKyvRadioIfcLine ptt(ist_PTT, rts, &com);
      EXPECT_TRUE(com.OutputLeftOn(rts));  // nothing known before an open
      for (TTzqTick32 t : {0u, 3000u, 6000u}) {
        com.TryReopen(t);
        EXPECT_EQ(com.Status(), ris_CLOSED_FOR_REOPEN);
        EXPECT_EQ(fake.openFds, inverted ? 1 : 0);
        EXPECT_EQ((fake.bits & TIOCM_RTS) != 0, inverted);  // off in both
        EXPECT_EQ(com.OutputLeftOn(rts), inverted);
      }
      EXPECT_EQ(fake.opens, 3);
      fake.settingsCode = 0;
      com.TryReopen(9000);
      ASSERT_TRUE(com.IsActive());
      EXPECT_EQ(fake.openFds, 1);
      EXPECT_EQ(fake.hupcl, !inverted);
      EXPECT_FALSE(com.OutputLeftOn(rts));
      ptt.CloseLine(10000);
    }
    EXPECT_EQ(fake.openFds, 0);
    EXPECT_EQ((fake.bits & TIOCM_RTS) != 0, inverted);
  }
}

// The input check on the port that also keys the radio: the outputs that the
// configuration binds to that port sit at their off level from the open on,
// through every read, and after the close (an INVERTED one is keyed low, so
// the close must not drop it).
TEST(ComInputCheck, ConfiguredOutputsNeverKeyed) {
  FakeSerial fake;
  fake.bits = TIOCM_CTS;
  {
    TKyvRadioIfcInputCheck check(std::make_unique<TKyvRadioIfcCom>(u"/dev/x", u"/dev/x", &fake));
    ASSERT_EQ(check.AddInputWire(u"CTS", wim_INVERTED, u"", u""), iwre_OK);
    check.HoldOutputOff(u"COM:/dev/x:RTS:INVERTED");  // PTT
    check.HoldOutputOff(u"com:/DEV/X:le");            // LIGHT: the run's device too
    check.HoldOutputOff(u"COM:/dev/y:DTR");           // another port
    check.HoldOutputOff(u"COM");                      // unparsable: the run reports it
    Reports r;
    r.Bind(*check.Ifc());
    check.Open(0);
    ASSERT_TRUE(check.Ifc()->IsActive());
    EXPECT_EQ(fake.bits & (TIOCM_RTS | TIOCM_LE | TIOCM_DTR), TIOCM_RTS | TIOCM_DTR);
    for (TTzqTick32 t = 80; t < 1000; t += 80) EXPECT_EQ(U8(check.Check(0, t)), "cts");
    fake.bits &= ~TIOCM_CTS;
    EXPECT_EQ(U8(check.Check(0, 1000)), "CTS");
    check.Close();
    EXPECT_TRUE(r.errors.empty());
  }
  EXPECT_EQ(fake.openFds, 0);
  EXPECT_EQ(fake.bits & (TIOCM_RTS | TIOCM_LE | TIOCM_DTR), TIOCM_RTS | TIOCM_DTR);
  EXPECT_FALSE(fake.hupcl);
  for (int bits : fake.sets) EXPECT_NE(bits & TIOCM_RTS, 0);
}

// The adapter pulled while the check reads it 12.5 times a second: the failure
// is written once (then counted), the port is closed and opened again every
// 3 s, and after the replug the reopen is written and the reads go on.
TEST(ComInputCheck, UnplugIsReportedOnceAndReopened) {
  FakeSerial fake;
  TKyvRadioIfcInputCheck check(std::make_unique<TKyvRadioIfcCom>(u"/dev/x", u"/dev/x", &fake));
  check.AddAllInputWires();
  Reports r;
  r.Bind(*check.Ifc());
  check.Open(0);
  std::string last;
  for (TTzqTick32 t = 80; t <= 20000; t += 80) {
    const bool out = t >= 2000 && t < 12000;
    fake.getCode = out ? EIO : 0;
    fake.openCode = out ? ENOENT : 0;
    last = U8(check.Check(0, t));
    if (out) {
      EXPECT_EQ(last, "Device not opened") << t;
    }
  }
  EXPECT_EQ(last, "st sr cts dcd ring dsr");
  const std::string open = "OPEN DEVICE: /dev/x: " + SerialErrorMessage(ENOENT);
  EXPECT_EQ(r.errors, (std::vector<std::string>{"Getting value for wire ST: " + SerialErrorMessage(EIO), open,
                                                open + " (repeated 2 times)"}));
  EXPECT_EQ(r.infos, std::vector<std::string>{"Device is successfully reopened: /dev/x"});
  EXPECT_EQ(fake.opens, 5);  // the first, failures at 5000, 8000 and 11000, the reopen at 14000
  check.Close();
  EXPECT_EQ(fake.openFds, 0);
}

// A port that opens but does not take the off level of a held output (its
// set call fails, or the read of the lines before it) is reported and closed
// at once, and again on every reopen until it takes it: the check never
// keeps the port open with the transmitter keyed.
TEST(ComInputCheck, HeldOutputThePortRefusesClosesIt) {
  struct Case {
    const char* name;
    int FakeSerial::*refusal;
  } const cases[] = {{"set call fails", &FakeSerial::setCode}, {"get call fails", &FakeSerial::getCode}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSerial fake;
    TKyvRadioIfcInputCheck check(std::make_unique<TKyvRadioIfcCom>(u"/dev/x", u"/dev/x", &fake));
    ASSERT_EQ(check.AddInputWire(u"CTS", wim_NORMAL, u"", u""), iwre_OK);
    check.HoldOutputOff(u"COM:/dev/x:RTS");
    Reports r;
    r.Bind(*check.Ifc());
    fake.*c.refusal = EIO;
    check.Open(0);
    EXPECT_FALSE(check.Ifc()->IsActive());
    EXPECT_EQ(fake.openFds, 0);
    EXPECT_EQ(fake.bits & TIOCM_RTS, 0);  // the close dropped what the open raised
    const std::string refused = "Setting value for wire RTS: " + SerialErrorMessage(EIO);
    EXPECT_EQ(r.errors, std::vector<std::string>{refused});
    TTzqTick32 t = 80;
    for (; t < 9500; t += 80) {
      EXPECT_EQ(U8(check.Check(0, t)), "Device not opened") << t;
      EXPECT_EQ(fake.openFds, 0) << t;
    }
    EXPECT_EQ(fake.opens, 4);  // at 0, 3040, 6080 and 9120
    fake.*c.refusal = 0;
    for (; t < 13000; t += 80) check.Check(0, t);
    EXPECT_EQ(U8(check.Check(0, t)), "cts");
    EXPECT_EQ(fake.bits & TIOCM_RTS, 0);
    EXPECT_EQ(r.infos, std::vector<std::string>{"Device is successfully reopened: /dev/x"});
    for (const std::string& e : r.errors) EXPECT_EQ(e.rfind(refused, 0), 0u) << e;
    check.Close();
    EXPECT_EQ(fake.openFds, 0);
  }
}

// The names under which a serial port is reached: a link (as udev's
// /dev/serial/by-id/...) and the kernel's name, either way round, or a second
// node of the same device, are one port; two devices are two.
TEST(ComPortNames, SamePortIsTheSameDevice) {
  KyvTestTempDir dir;
  const std::string link = dir.File("by-id-link"), node = dir.File("second-node"), dangling = dir.File("gone");
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  ASSERT_EQ(symlink(dir.File("nothing").c_str(), dangling.c_str()), 0);
  struct stat null;
  ASSERT_EQ(stat("/dev/null", &null), 0);
  const bool haveNode = mknod(node.c_str(), S_IFCHR | 0600, null.st_rdev) == 0;
  struct Case {
    std::string name1, name2;
    bool same;
  } const cases[] = {
      {"/dev/null", "/dev/null", true},
      {"/dev/kyvfake", "/DEV/KyvFake", true},  // as the run shares a device
      {link, "/dev/null", true},
      {"/dev/null", link, true},
      {"/dev/zero", link, false},
      {dangling, "/dev/null", false},
      {dir.File("nothing"), dir.File("none"), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComSamePort(AsciiToText(c.name1.c_str()), AsciiToText(c.name2.c_str())), c.same)
        << c.name1 << " " << c.name2;
  }
  if (haveNode) {
    EXPECT_TRUE(ComSamePort(AsciiToText(node.c_str()), AsciiToText(link.c_str())));
  } else {
    EXPECT_NE(geteuid(), 0u) << "mknod as root failed";
  }
}

// The configuration names the adapter by a link that does not lead anywhere
// yet when the check starts (the adapter is plugged in during the check): the
// port is judged again at its reopen, and the output is held from then on.
TEST(ComInputCheck, PortThatBecomesTheConfiguredOneIsHeldAtItsReopen) {
  KyvTestTempDir dir;
  const std::string link = dir.File("by-id-link");
  FakeSerial fake;
  TKyvRadioIfcInputCheck check(std::make_unique<TKyvRadioIfcCom>(u"/dev/null", u"/dev/null", &fake));
  check.AddAllInputWires();
  check.HoldOutputOff(u"COM:" + AsciiToText(link.c_str()) + u":RTS");
  Reports r;
  r.Bind(*check.Ifc());
  fake.openCode = ENOENT;
  check.Open(0);
  ASSERT_FALSE(check.Ifc()->IsActive());
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  fake.openCode = 0;
  for (TTzqTick32 t = 80; t < 3500; t += 80) check.Check(0, t);
  ASSERT_TRUE(check.Ifc()->IsActive());
  EXPECT_EQ(fake.bits & TIOCM_RTS, 0);
  ASSERT_FALSE(fake.sets.empty());
  for (int bits : fake.sets) EXPECT_EQ(bits & TIOCM_RTS, 0);
  check.Close();
}

TEST_F(ComDevice, PingReadsCts) {
  ASSERT_EQ(dev.DoOpen(), 0);
  const int gets = serial.gets;
  EXPECT_EQ(dev.DoPing(), 0);
  EXPECT_EQ(serial.gets, gets + 1);
  serial.getCode = EIO;
  EXPECT_EQ(dev.DoPing(), EIO);
  dev.DoClose();
  serial.getCode = 0;
  EXPECT_EQ(dev.DoPing(), EBADF);  // no descriptor held
}

TEST_F(ComDevice, RegisterWireRules) {
  int idx = -1;
  EXPECT_EQ(dev.RegisterWire(wam_WRITE, u"rts", wim_NORMAL, u"", u"", idx), iwre_OK);
  EXPECT_EQ(idx, 8);
  EXPECT_EQ(dev.RegisterWire(wam_WRITE, u"RTS", wim_NORMAL, u"", u"", idx), iwre_WireAlreadyUsed);
  EXPECT_EQ(dev.RegisterWire(wam_READ, u"DTR", wim_NORMAL, u"", u"", idx), iwre_WireAccessInvalid);
  EXPECT_EQ(dev.RegisterWire(wam_WRITE, u"CTS", wim_NORMAL, u"", u"", idx), iwre_WireAccessInvalid);
  EXPECT_EQ(dev.RegisterWire(wam_READ, u"XYZ", wim_NORMAL, u"", u"", idx), iwre_WireNotFound);
  EXPECT_EQ(dev.RegisterWire(wam_READ, u"dcd", wim_NORMAL, u"", u"", idx), iwre_OK);
  EXPECT_EQ(idx, 3);

  TKyvIfcWires wires;
  dev.GetWiresListShow(wires);
  ASSERT_EQ(wires.size(), 9u);
  const char* names[] = {"ST", "SR", "CTS", "DCD", "RING", "DSR", "LE", "DTR", "RTS"};
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(U8(wires[i].WireName), names[i]);
    EXPECT_EQ(wires[i].RWFlag, i < 6 ? 1 : 2);
  }
  EXPECT_EQ(dev.IfcType(), rit_COM);
  EXPECT_EQ(U8(dev.IfcTypeName()), "COM");
  EXPECT_EQ(U8(dev.GetErrorText(0)), "");
}

TEST(ComPortPath, WindowsPrefixForHighPortsOnly) {
  EXPECT_EQ(U8(ComPortPathWin(u"COM12")), "\\\\.\\COM12");
  EXPECT_EQ(U8(ComPortPathWin(u"com10")), "\\\\.\\com10");
  EXPECT_EQ(U8(ComPortPathWin(u"COM9")), "COM9");
  EXPECT_EQ(U8(ComPortPathWin(u"COMX")), "COMX");
  EXPECT_EQ(U8(ComPortPathWin(u"com1x")), "com1x");
  EXPECT_EQ(U8(ComPortPathWin(u"/dev/cuau0")), "/dev/cuau0");
}

TEST(SerialLayer, ErrorTextAndMissingNode) {
  EXPECT_EQ(SerialErrorText(25), "Serial port error [25]: Inappropriate ioctl for device");
  int fd = -1;
  EXPECT_EQ(SystemSerialCalls().OpenPort("/nonexistent-kyv-dir/tty", true, fd), ENOENT);
  EXPECT_EQ(fd, -1);
}

// A pty opens like a serial port but refuses its modem lines (ENOTTY), and
// its node vanishes when the master side closes, like a pulled USB adapter.
TEST(ComPty, OpenFailReopenAndVanish) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  const std::u16string devName = AsciiToText(name);

  Reports reports;
  TKyvRadioIfcPool pool;
  std::u16string error;
  auto cos = CreateRadioIfcLine(ist_COS, u"COM:" + devName + u":CTS", pool, error, reports.OnError(),
                                reports.OnInfo());
  ASSERT_NE(cos, nullptr);
  auto* dev = static_cast<TKyvRadioIfcCom*>(cos->Device());

  const TTzqTick32 T = 50000;
  ASSERT_EQ(cos->OpenLine(T), 0);
  ASSERT_TRUE(dev->IsActive());
  ASSERT_GE(dev->FD(), 0);
  EXPECT_TRUE(fcntl(dev->FD(), F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(reports.errors.empty());

  bool v = true;
  EXPECT_EQ(cos->GetLineValue(0, v, T), ENOTTY);
  EXPECT_FALSE(v);
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(reports.errors[0],
            "Getting value for wire CTS: Serial port error [25]: Inappropriate ioctl for device");
  EXPECT_EQ(dev->Status(), ris_CLOSED_FOR_REOPEN);
  EXPECT_EQ(dev->FD(), -1);

  EXPECT_FALSE(dev->CheckOpen(T + 2999));
  EXPECT_TRUE(reports.infos.empty());
  EXPECT_TRUE(dev->CheckOpen(T + 3000));
  EXPECT_EQ(reports.infos, std::vector<std::string>{"Device is successfully reopened: " + std::string(name)});

  // The ping fails at once on a pty; then the node goes away.
  dev->PingDeviceOK(T + 3001);
  EXPECT_EQ(reports.errors.size(), 2u);
  EXPECT_EQ(reports.errors[1], "Serial port error [25]: Inappropriate ioctl for device");
  close(slave);
  close(master);
  ASSERT_NE(access(name, F_OK), 0);

  // Tried every 3000 ms; the failure is written once, its repeats counted.
  const std::string openError =
      "OPEN DEVICE: " + std::string(name) + ": Serial port error [2]: No such file or directory";
  for (TTzqTick32 t = T + 3001; t <= T + 3001 + 9000; t += 250) dev->PingDeviceOK(t);
  ASSERT_EQ(reports.errors.size(), 3u);
  EXPECT_EQ(reports.errors[2], openError);
  EXPECT_EQ(dev->LastErrorCode(), ENOENT);
  EXPECT_EQ(reports.infos.size(), 1u);
}

// HUPCL is what drops DTR and RTS when a port closes; a port with an
// INVERTED output has it turned off, from the open on. A pty takes terminal
// attributes.
TEST(ComPty, HangupOnCloseCanBeTurnedOff) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  int fd = -1;
  ASSERT_EQ(SystemSerialCalls().OpenPort(name, false, fd), 0);
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);
  EXPECT_EQ(SystemSerialCalls().HangupOnClose(fd), 0);
  SystemSerialCalls().Close(fd);
  ASSERT_EQ(SystemSerialCalls().OpenPort(name, true, fd), 0);
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_NE(t.c_cflag & HUPCL, 0u);
  EXPECT_EQ(SystemSerialCalls().HangupOnClose(fd), 1);
  EXPECT_EQ(SystemSerialCalls().SetHangupOnClose(fd, false), 0);
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(t.c_cflag & HUPCL, 0u);
  EXPECT_EQ(SystemSerialCalls().SetHangupOnClose(fd, true), 0);
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_NE(t.c_cflag & HUPCL, 0u);
  SystemSerialCalls().Close(fd);
  EXPECT_EQ(SystemSerialCalls().SetHangupOnClose(fd, false), EBADF);
  close(slave);
  close(master);
}

// The lock of a port: two opens of one port by this process share it (two
// names of one device), it moves to the descriptor left at a close, and it
// goes with the last one. A lock that this process does not hold through
// the serial calls (another program's) refuses the open as busy, with no
// descriptor left.
TEST(ComPty, PortLockSharedByTheProcessAndRefusedToOthers) {
  int master = -1, slave = -1;
  char name[256];
  ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
  TSerialCalls& calls = SystemSerialCalls();
  const int other = open(name, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  auto otherLocks = [other] {
    const bool got = flock(other, LOCK_EX | LOCK_NB) == 0;
    if (got) flock(other, LOCK_UN);
    return got;
  };
  int fd1 = -1, fd2 = -1;
  ASSERT_EQ(calls.OpenPort(name, true, fd1), 0);
  ASSERT_EQ(calls.OpenPort(name, true, fd2), 0);
  EXPECT_FALSE(otherLocks());
  calls.Close(fd1);
  EXPECT_FALSE(otherLocks());  // moved to fd2
  calls.Close(fd2);
  EXPECT_TRUE(otherLocks());

  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  int fd3 = 7;
  EXPECT_EQ(calls.OpenPort(name, true, fd3), EBUSY);
  EXPECT_EQ(fd3, -1);
  close(other);
  ASSERT_EQ(calls.OpenPort(name, true, fd3), 0);
  calls.Close(fd3);
  close(slave);
  close(master);
}

}  // namespace
