// The checkinput command on the serial port that also keys the radio: the
// configured outputs on that port are never at their keyed level, neither
// while the port opens nor after it is closed again.
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include "console/tzq_kyv_cli_run.h"
#include "tests/radio/radio_test_util.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

TEST(CliCheckInput, ConfiguredOutputsOnThePortStayOff) {
  struct Case {
    const char* name;
    const char16_t* ptt;
    const char16_t* statics;
    int bitsAfter;  // DTR and RTS after the command
  } const cases[] = {
      // DTR is no line's: it keeps what the open gave it.
      {"PTT inverted on RTS", u"COM:/dev/kyvfake:RTS:INVERTED", u"", TIOCM_DTR | TIOCM_RTS},
      {"PTT normal on RTS, a STATIC inverted on DTR", u"COM:/dev/kyvfake:RTS", u"FILE:/x; COM:/dev/kyvfake:DTR:I",
       TIOCM_DTR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    TKyvSetupData cfg;
    cfg.Radio.PTTCfg = c.ptt;
    cfg.Radio.StaticCfg = c.statics;
    TKyvTextOut out(-1);
    ASSERT_EQ(out.OpenAppendOrCreate(AsciiToText(dir.File("k.log").c_str())), 0);
    FakeSerial fake;
    {
      TKyvRun run(mf_NO_AUDIO | mf_NO_MANAGER, &cfg, u"", &out, false);
      run.SerialCalls = &fake;
      run.CheckInput(u"COM:/dev/kyvfake:CTS:INVERTED");
    }
    EXPECT_EQ(fake.opens, 1);
    EXPECT_EQ(fake.openFds, 0);
    // The port's open raised both lines; each write holds the configured
    // ones off, and the close leaves them so.
    for (int bits : fake.sets) EXPECT_EQ(bits & (TIOCM_DTR | TIOCM_RTS), c.bitsAfter);
    EXPECT_FALSE(fake.sets.empty());
    EXPECT_EQ(fake.bits & (TIOCM_DTR | TIOCM_RTS), c.bitsAfter);
  }
}

}  // namespace
