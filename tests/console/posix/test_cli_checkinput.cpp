// The checkinput command on the serial port that also keys the radio: the
// configured outputs on that port are never at their keyed level, neither
// while the port opens nor after it is closed again.
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "console/tzq_kyv_cli_run.h"
#include "tests/radio/radio_test_util.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

// The command with the configuration's radio lines, its port under aFake,
// its lines in the log file aLog; no manager: the port opens and closes.
void RunCheckInput(const TKyvSetupData& aCfg, const std::u16string& aValue, FakeSerial& aFake,
                   const std::string& aLog) {
  TKyvSetupData cfg = aCfg;
  TKyvTextOut out(-1);
  ASSERT_EQ(out.OpenAppendOrCreate(AsciiToText(aLog.c_str())), 0);
  TKyvRun run(mf_NO_AUDIO | mf_NO_MANAGER, &cfg, u"", &out, false);
  run.SerialCalls = &aFake;
  run.CheckInput(aValue);
}

TEST(CliCheckInput, ConfiguredOutputsOnThePortStayOff) {
  struct Case {
    const char* name;
    const char16_t* ptt;
    const char16_t* statics;
    int bitsHeld;  // DTR and RTS while the command runs
    int bitsAfter;  // after its close
  } const cases[] = {
      // DTR is no line's: it keeps what the open gave it.
      {"PTT inverted on RTS", u"COM:/dev/kyvfake:RTS:INVERTED", u"", TIOCM_DTR | TIOCM_RTS, TIOCM_DTR | TIOCM_RTS},
      // The port keeps its hang-up on close for the NORMAL PTT, so that no
      // later open and close keys it: the drop turns the STATIC on.
      {"PTT normal on RTS, a STATIC inverted on DTR", u"COM:/dev/kyvfake:RTS", u"FILE:/x; COM:/dev/kyvfake:DTR:I",
       TIOCM_DTR, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    TKyvSetupData cfg;
    cfg.Radio.PTTCfg = c.ptt;
    cfg.Radio.StaticCfg = c.statics;
    FakeSerial fake;
    RunCheckInput(cfg, u"COM:/dev/kyvfake:CTS:INVERTED", fake, dir.File("k.log"));
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.openFds, 0);
    // The port's open raised both lines; each write holds the configured
    // ones off.
    for (int bits : fake.sets) EXPECT_EQ(bits & (TIOCM_DTR | TIOCM_RTS), c.bitsHeld);
    EXPECT_FALSE(fake.sets.empty());
    EXPECT_EQ(fake.bits & (TIOCM_DTR | TIOCM_RTS), c.bitsAfter);
  }
}

// The operator names the port another way than the configuration does (the
// kernel's name against udev's stable link, or the reverse): the outputs
// the configuration binds to the port are held off all the same. Another
// device is left as its open gave it.
TEST(CliCheckInput, ConfiguredOutputsStayOffUnderAnotherNameOfThePort) {
  KyvTestTempDir dir;
  const std::string link = dir.File("usb-adapter-if00-port0");
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  const std::u16string linkText = AsciiToText(link.c_str());
  struct Case {
    const char* name;
    std::u16string ptt, check;
    bool held;
  } const cases[] = {
      {"configuration by link, check by kernel name", u"COM:" + linkText + u":RTS", u"COM:/dev/null", true},
      {"configuration by kernel name, check by link", u"COM:/dev/null:RTS", u"COM:" + linkText, true},
      {"another device", u"COM:/dev/zero:RTS", u"COM:" + linkText, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TKyvSetupData cfg;
    cfg.Radio.PTTCfg = c.ptt;
    FakeSerial fake;
    RunCheckInput(cfg, c.check + u":CTS", fake, dir.File("k.log"));
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.openFds, 0);
    // Every write while the port is open: DTR, no line's, as the open gave
    // it; RTS off when held, else as the open gave it too.
    ASSERT_FALSE(fake.sets.empty());
    for (int bits : fake.sets) EXPECT_EQ(bits & (TIOCM_DTR | TIOCM_RTS), c.held ? TIOCM_DTR : TIOCM_DTR | TIOCM_RTS);
  }
}

// A port that opens but does not take its modem-line writes: the check says
// so in the log, as the run does (the device closes the port at once, see
// the radio tests).
TEST(CliCheckInput, PortThatRefusesTheHeldOutputIsReportedAndClosed) {
  KyvTestTempDir dir;
  TKyvSetupData cfg;
  cfg.Radio.PTTCfg = u"COM:/dev/kyvfake:RTS";
  const std::string log = dir.File("k.log");
  FakeSerial fake;
  fake.setCode = EIO;
  RunCheckInput(cfg, u"COM:/dev/kyvfake", fake, log);
  EXPECT_EQ(fake.openFds, 0);
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find(": ERROR: Setting value for wire RTS: " + SerialErrorMessage(EIO) + "\n"),
            std::string::npos)
      << text.str();
  EXPECT_EQ(fake.bits & TIOCM_RTS, 0);
}

}  // namespace
