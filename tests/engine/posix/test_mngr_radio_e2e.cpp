// The radio's serial adapter unplugged twice within a minute while the
// engine works against the test server: both outages are in the log, and the
// end of each is announced.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>

#include "tests/engine/mngr_e2e_util.h"
#include "tests/radio/radio_test_util.h"

using namespace kyvmngr;

namespace {

// The fake modem lines of radio_test_util.h, shared by the manager thread
// (which drives them) and the test (which pulls and plugs the adapter).
class PluggableSerial : public TSerialCalls {
 public:
  void Plug(bool aIn) {
    std::lock_guard<std::mutex> lock(f_Mutex);
    f_Fake.getCode = f_Fake.setCode = aIn ? 0 : EIO;
    f_Fake.openCode = aIn ? 0 : ENOENT;
    f_FailedOpens = 0;
  }
  // Opens tried since the last Plug while the adapter was out.
  int FailedOpens() {
    std::lock_guard<std::mutex> lock(f_Mutex);
    return f_FailedOpens;
  }
  bool PortOpen() {
    std::lock_guard<std::mutex> lock(f_Mutex);
    return f_Fake.openFds > 0;
  }

  int OpenPort(const std::string& aPath, bool aHangup, int& aFD) override {
    std::lock_guard<std::mutex> lock(f_Mutex);
    const int code = f_Fake.OpenPort(aPath, aHangup, aFD);
    if (code != 0) ++f_FailedOpens;
    return code;
  }
  int GetModemLines(int aFD, int& aBits) override {
    std::lock_guard<std::mutex> lock(f_Mutex);
    return f_Fake.GetModemLines(aFD, aBits);
  }
  int SetModemLines(int aFD, int aBits) override {
    std::lock_guard<std::mutex> lock(f_Mutex);
    return f_Fake.SetModemLines(aFD, aBits);
  }
  int SetHangupOnClose(int aFD, bool aHangup) override {
    std::lock_guard<std::mutex> lock(f_Mutex);
    return f_Fake.SetHangupOnClose(aFD, aHangup);
  }
  int Close(int aFD) override {
    std::lock_guard<std::mutex> lock(f_Mutex);
    return f_Fake.Close(aFD);
  }

 private:
  std::mutex f_Mutex;
  FakeSerial f_Fake;
  int f_FailedOpens = 0;
};

TEST(MngrRadioEndToEndThreaded, TwoUnplugsWithinAMinuteAreBothLogged) {
  KyvTestTempDir dir;
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginThenHold(60000));
  PluggableSerial serial;
  {
    Engine e(mf_NO_AUDIO, srv.Port(), dir.Path(), [&](Engine& aE) { aE.serialCalls = &serial; });
    e.m->WaitForAllThreadsAreStarted();
    std::u16string err;
    ASSERT_TRUE(e.m->RegisterSignalInterface(ist_COS, u"COM:/dev/kyvfake:CTS", err)) << U8(err);
    ASSERT_TRUE(e.m->RegisterSignalInterface(ist_PTT, u"COM:/dev/kyvfake:RTS", err)) << U8(err);
    e.SwitchOn();
    e.m->SetWork(true);
    ASSERT_TRUE(e.front.PumpUntil([&] { return e.m->State() == MGR_STATE_CONNECTED; }, 10000))
        << ::testing::PrintToString(e.front.lines);
    ASSERT_TRUE(serial.PortOpen());

    const std::string io = "Info: ERROR: RADIO: " + SerialErrorMessage(EIO);
    const std::string open = "Info: ERROR: RADIO: OPEN DEVICE: /dev/kyvfake: " + SerialErrorMessage(ENOENT);
    const std::string reopened = "Info: RADIO: Device is successfully reopened: /dev/kyvfake";
    // The first outage: the failure, the failed open, the reopen.
    serial.Plug(false);
    ASSERT_TRUE(e.front.PumpUntil([&] { return e.front.Count(open) == 1; }, 10000))
        << ::testing::PrintToString(e.front.lines);
    serial.Plug(true);
    ASSERT_TRUE(e.front.PumpUntil([&] { return e.front.Count(reopened) == 1; }, 10000))
        << ::testing::PrintToString(e.front.lines);

    // The second, a few seconds later: the same texts, counted.
    serial.Plug(false);
    ASSERT_TRUE(e.front.PumpUntil([&] { return serial.FailedOpens() >= 1; }, 10000));
    serial.Plug(true);
    ASSERT_TRUE(e.front.PumpUntil([&] { return serial.PortOpen(); }, 10000));
    e.front.Pump(300);

    e.m->SignalToAbort();
    e.m->WaitFor();
    e.front.Pump(300);
    e.m->SetRadioModeWithoutThread(false);
    const std::vector<std::string>& l = e.front.lines;
    EXPECT_EQ(e.front.Count(io), 2) << ::testing::PrintToString(l);  // the failure and its count
    EXPECT_EQ(e.front.Count(io + " (repeated 1 time)"), 1) << ::testing::PrintToString(l);
    EXPECT_EQ(e.front.Count(open + " (repeated"), 1) << ::testing::PrintToString(l);
    EXPECT_EQ(e.front.Count(reopened), 2) << ::testing::PrintToString(l);
    EXPECT_FALSE(serial.PortOpen());
  }
  srv.StopAndRecord();
}

}  // namespace
