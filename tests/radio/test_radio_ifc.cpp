/*
 * Tests the radio interface layer against FakeSerial. It covers how configuration strings are
 * parsed and refused, the wire-registration error texts, and how lines share devices through a
 * pool. It also covers the device life cycle: a failed open, read or ping closes the device for
 * reopen, and the next open is tried 3000 ticks after the failure. Failure reports are throttled
 * to one count line a minute, and an output value set while closed is written back on reopen. A
 * line with no device does nothing.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "radio/tzq_kyv_ifc.h"
#include "radio/tzq_kyv_ifc_com.h"
#include "radio_test_util.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// One configuration string and the fields ParseRadioIfcConfig is expected to give for it; empty
// strings stand for absent fields.
struct ParseCase {
  const char16_t* text;
  TKyvRadioIfcType type;
  const char16_t* device;
  const char16_t* wire;
  TKyvWireInvertedMode mode;
  const char16_t* option1;
  const char16_t* option2;
};

// The cases show the parsing rules: type, device, wire and mode are trimmed of spaces and control
// characters, and the type is case-insensitive. The mode accepts case-insensitive prefixes and
// numbers (0 is normal; -1 and an overflowing number are inverted), and an empty mode is normal.
// The two option fields are not trimmed (" c " stays), and anything after the second option is
// dropped.
TEST(RadioIfcConfig, ParsesFields) {
  const ParseCase cases[] = {
      {u"com:COM1:cts:-1", rit_COM, u"COM1", u"cts", wim_INVERTED, u"", u""},
      {u" Vox : 300 ", rit_VOX, u"300", u"", wim_NORMAL, u"", u""},
      {u"FILE:/tmp/x:w:  inv :a b: c :ignored", rit_FILE, u"/tmp/x", u"w", wim_INVERTED, u"a b", u" c "},
      {u"COM:/dev/ttyS0:DTR:0", rit_COM, u"/dev/ttyS0", u"DTR", wim_NORMAL, u"", u""},
      {u"COM:/dev/ttyS0:DTR:", rit_COM, u"/dev/ttyS0", u"DTR", wim_NORMAL, u"", u""},
      {u"COM:x:DTR:nor", rit_COM, u"x", u"DTR", wim_NORMAL, u"", u""},
      {u"COM:x:DTR:Inver", rit_COM, u"x", u"DTR", wim_INVERTED, u"", u""},
      {u"COM:x:DTR:99999999999", rit_COM, u"x", u"DTR", wim_INVERTED, u"", u""},
      {u"\tFILE\x01:a", rit_FILE, u"a", u"", wim_NORMAL, u"", u""},
      {u"COM:", rit_COM, u"", u"", wim_NORMAL, u"", u""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(U8(c.text));
    TKyvRadioIfcType type = rit_UNKNOWN;
    // The outputs start as "old" and inverted so that each case proves the parser overwrites every
    // field, clearing the options and resetting the mode when they are absent.
    std::u16string device, wire, o1 = u"old", o2 = u"old";
    TKyvWireInvertedMode mode = wim_INVERTED;
    ParseRadioIfcConfig(c.text, type, device, wire, mode, o1, o2);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(U8(device), U8(c.device));
    EXPECT_EQ(U8(wire), U8(c.wire));
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(U8(o1), U8(c.option1));
    EXPECT_EQ(U8(o2), U8(c.option2));
  }
}

// A string with no ':' is refused as a whole, even when empty; an unknown type or mode is quoted
// trimmed in the raised text.
TEST(RadioIfcConfig, RefusesBadStrings) {
  const std::pair<const char16_t*, const char*> cases[] = {
      {u"COM", "Invalid radio interface configuration: \"COM\""},
      {u"", "Invalid radio interface configuration: \"\""},
      {u"XYZ:1", "Invalid radio interface type: \"XYZ\""},
      {u" unknown :1", "Invalid radio interface type: \"unknown\""},
      {u"COM:COM1:DTR:maybe", "Invalid wire mode: \"maybe\""},
      {u"COM:COM1:DTR: no ", "Invalid wire mode: \"no\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(U8(c.first));
    TKyvRadioIfcType type;
    std::u16string d, w, o1, o2;
    TKyvWireInvertedMode m;
    EXPECT_EQ(KyvRaisedText([&] { ParseRadioIfcConfig(c.first, type, d, w, m, o1, o2); }), c.second);
  }
}

TEST(RadioIfcConfig, NamesAndTexts) {
  EXPECT_EQ(U8(TKyvRadioIfc::WireRegisterErrorText(iwre_WireAlreadyUsed)), "wire already used");
  EXPECT_EQ(U8(TKyvRadioIfc::WireRegisterErrorText(iwre_WireNotFound)), "wire not found on device");
  EXPECT_EQ(U8(TKyvRadioIfc::WireRegisterErrorText(iwre_WireAccessInvalid)), "invalid access to wire");
  EXPECT_EQ(U8(TKyvRadioIfc::WireRegisterErrorText(iwre_NotImplemented)), "not implemented");
  EXPECT_EQ(U8(TKyvRadioIfc::WireRegisterErrorText(iwre_OK)), "ok");
  // Any value outside the known error codes raises rather than giving a text.
  EXPECT_THROW(TKyvRadioIfc::WireRegisterErrorText(static_cast<TKyvIfcWireRegisterError>(9)), Exception);
  // rit_UNKNOWN yields no interface, while an unrecognized numeric type raises with an empty type
  // name.
  EXPECT_EQ(CreateRadioIfc(rit_UNKNOWN, u"x", u"x"), nullptr);
  EXPECT_EQ(KyvRaisedText([&] { CreateRadioIfc(static_cast<TKyvRadioIfcType>(7), u"x", u"x"); }),
            "Radio interface type \"\" is not implemented");
}

// The pool is built on the fake, so every device opened through it reads and writes the fake's
// bits.
class RadioIfcModel : public ::testing::Test {
 protected:
  FakeSerial serial;
  Reports reports;
  TKyvRadioIfcPool pool{&serial};

  std::unique_ptr<TKyvRadioIfcLine> Line(TKyvIfcSignalType aSignal, const char16_t* aCfg) {
    std::u16string error;
    auto line = CreateRadioIfcLine(aSignal, aCfg, pool, error, reports.OnError(), reports.OnInfo());
    // A null line fails the test with the registration error, but is still returned so the test
    // can go on.
    EXPECT_NE(line, nullptr) << U8(error);
    return line;
  }
};

TEST_F(RadioIfcModel, FailedReadWaitsFullIntervalBeforeReopen) {
  auto cos = Line(ist_COS, u"COM:/dev/fake:CTS");
  TKyvRadioIfc* dev = cos->Device();
  bool v = true;
  const TTzqTick32 T = 0xFFFFF000u;  // the retry falls after the 32-bit wrap
  ASSERT_EQ(cos->OpenLine(T - 10), 0);
  serial.bits |= kLineCTS;
  EXPECT_EQ(cos->GetLineValue(0, v, T - 5), 0);
  EXPECT_TRUE(v);

  serial.getCode = EIO;
  // A failed read reports false, prefixes the error with the wire name, closes the descriptor and
  // leaves the device waiting for reopen.
  EXPECT_EQ(cos->GetLineValue(0, v, T), EIO);
  EXPECT_FALSE(v);
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(reports.errors[0], "Getting value for wire CTS: " + SerialErrorMessage(EIO));
  EXPECT_EQ(dev->Status(), ris_CLOSED_FOR_REOPEN);
  EXPECT_EQ(serial.openFds, 0);

  serial.getCode = 0;
  const int opens = serial.opens;
  v = true;
  // At T+2999 neither a read nor a ping reopens the device, and the read gives false without an
  // error. At T+3000, exactly 3000 after the failure, the read itself reopens the device and sees
  // CTS high.
  EXPECT_EQ(cos->GetLineValue(0, v, T + 2999), 0);
  EXPECT_FALSE(v);
  dev->PingDeviceOK(T + 2999);
  EXPECT_EQ(serial.opens, opens);
  EXPECT_EQ(cos->GetLineValue(0, v, T + 3000), 0);
  EXPECT_TRUE(v);
  EXPECT_EQ(serial.opens, opens + 1);
  EXPECT_EQ(reports.infos, std::vector<std::string>{"Device is successfully reopened: /dev/fake"});
  EXPECT_EQ(reports.errors.size(), 1u);
}

TEST_F(RadioIfcModel, OutputSetWhileClosedIsWrittenOnReopen) {
  auto ptt = Line(ist_PTT, u"COM:/dev/fake:RTS");
  std::vector<std::pair<TKyvIfcSignalType, bool>> pushed;
  ptt->SetOnSetSavedSignal([&](TKyvIfcSignalType s, bool v) { pushed.emplace_back(s, v); });
  TKyvRadioIfc* dev = ptt->Device();

  serial.openCode = ENOENT;
  // The failed open at tick 100 sets the reopen time to 3100.
  EXPECT_EQ(ptt->OpenLine(100), ENOENT);
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(reports.errors[0], "OPEN DEVICE: /dev/fake: " + SerialErrorMessage(ENOENT));

  // The write at 200 neither retries the open nor resets the 3000-tick wait, so there is still a
  // single error.
  EXPECT_EQ(ptt->SetLineValue(true, 200), 0);  // stored, nothing written
  EXPECT_TRUE(ptt->OutValue());
  EXPECT_TRUE(serial.sets.empty());
  EXPECT_EQ(reports.errors.size(), 1u);

  serial.openCode = 0;
  dev->PingDeviceOK(3099);
  EXPECT_EQ(dev->Status(), ris_CLOSED_FOR_REOPEN);
  // The reopen hands the saved PTT value to the SetOnSetSavedSignal handler instead of reporting
  // it again.
  dev->PingDeviceOK(3100);
  EXPECT_TRUE(dev->IsActive());
  EXPECT_EQ(reports.infos, std::vector<std::string>{"Device is successfully reopened: /dev/fake"});
  EXPECT_TRUE(serial.bits & kLineRTS);
  EXPECT_TRUE(serial.bits & kLineDTR);  // no line's: as the open left it
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0], std::make_pair(ist_PTT, true));
}

// A port that stays missing is tried every 3 s; an unattended gateway logs
// the first failure, then one line a minute with the count, and the reopen.
TEST_F(RadioIfcModel, FailedRetriesAreReportedOnceAMinute) {
  auto ptt = Line(ist_PTT, u"COM:/dev/fake:DTR");
  serial.openCode = ENOENT;
  TKyvRadioIfc* dev = ptt->Device();
  // 151 iterations from 0 to 75000. Opens are tried at 0, 3000, …, 75000, which is 26. The first
  // failure is written at once. The 20 failures from 3000 to 60000 become one count line at the
  // minute. The 5 from 63000 to 75000 are flushed as a count line by the successful open at 78000,
  // just before the reopen info.
  for (TTzqTick32 t = 0; t <= 75000; t += 500) dev->PingDeviceOK(t), ptt->SetLineValue(false, t);
  // The first open was at tick 0 (SetLineValue: a CLOSED device opens at
  // once), then one every 3000 ms.
  EXPECT_EQ(serial.opens, 26);
  EXPECT_EQ(dev->LastErrorCode(), ENOENT);
  const std::string open = "OPEN DEVICE: /dev/fake: " + SerialErrorMessage(ENOENT);
  EXPECT_EQ(reports.errors, (std::vector<std::string>{open, open + " (repeated 20 times)"}));
  serial.openCode = 0;
  dev->PingDeviceOK(78000);
  EXPECT_TRUE(dev->IsActive());
  EXPECT_EQ(reports.errors.back(), open + " (repeated 5 times)");
  EXPECT_EQ(reports.infos, std::vector<std::string>{"Device is successfully reopened: /dev/fake"});

  // Opens, then fails its ping, over and over: the failure and the reopen
  // once a minute. An input-only port: an output that cannot be written
  // back keeps its port from counting as reopened at all.
  reports.errors.clear();
  reports.infos.clear();
  auto cos = Line(ist_COS, u"COM:/dev/fake2:CTS");
  TKyvRadioIfc* inputs = cos->Device();
  ASSERT_EQ(cos->OpenLine(80000), 0);
  serial.getCode = EIO;
  // Pinged every 3 s: a failed ping at 81000, the reopen at 84000, and so on.
  for (TTzqTick32 t = 81000; t <= 81000 + 123000; t += 3000) inputs->PingDeviceOK(t);
  const std::string ping = SerialErrorMessage(EIO);
  EXPECT_EQ(reports.errors, (std::vector<std::string>{ping, ping + " (repeated 10 times)",
                                                      ping + " (repeated 10 times)"}));
  EXPECT_EQ(reports.infos.size(), 3u);
}

// Two outages of a serial adapter within the repeat interval: the second one
// repeats the first one's texts, so it is counted; its count and its end
// are still written, once the interval is over or when the lines close.
TEST_F(RadioIfcModel, EveryOutageIsWrittenAndItsEndAnnounced) {
  for (bool closeEarly : {false, true}) {
    SCOPED_TRACE(closeEarly ? "the lines close within the interval" : "the interval passes");
    FakeSerial fake;
    Reports r;
    TKyvRadioIfcPool p(&fake);
    std::u16string error;
    auto cos = CreateRadioIfcLine(ist_COS, u"COM:/dev/fake:CTS", p, error, r.OnError(), r.OnInfo());
    TKyvRadioIfc* dev = cos->Device();
    ASSERT_EQ(cos->OpenLine(0), 0);
    const std::string io = SerialErrorMessage(EIO);
    const std::string open = "OPEN DEVICE: /dev/fake: " + SerialErrorMessage(ENOENT);
    const std::string reopened = "Device is successfully reopened: /dev/fake";
    // Pinged every 500 ms; the adapter is pulled at aFrom and plugged in
    // again at aTo.
    TTzqTick32 t = 0;
    // Each tick pings once; during the outage both reads and opens fail, and before and after it
    // both succeed.
    auto outage = [&](TTzqTick32 aFrom, TTzqTick32 aTo, TTzqTick32 aUntil) {
      for (; t <= aUntil; t += 500) {
        const bool out = t >= aFrom && t < aTo;
        fake.getCode = out ? EIO : 0;
        fake.openCode = out ? ENOENT : 0;
        dev->PingDeviceOK(t);
      }
    };
    // The open failure at 7000 only repeats the one at 4000, so its count line is written by the
    // reopen at 10000.
    outage(1000, 8000, 15000);  // fails at 1000, opens fail at 4000 and 7000, back at 10000
    EXPECT_EQ(r.errors, (std::vector<std::string>{io, open, open + " (repeated 1 time)"}));
    EXPECT_EQ(r.infos, std::vector<std::string>{reopened});
    // All the texts of the second outage match texts written under a minute earlier, so its read
    // failure, its two open failures and its reopen info are held back as counts.
    outage(20000, 27000, 40000);  // the same again: fails at 20000, opens fail twice, back at 29000
    EXPECT_TRUE(dev->IsActive());
    // Destroying the last line must flush the pending count lines and the reopen info, just as
    // letting the interval run out to 75000 does.
    if (closeEarly) {
      cos.reset();
    } else {
      outage(0, 0, 75000);
    }
    EXPECT_EQ(r.errors, (std::vector<std::string>{io, open, open + " (repeated 1 time)", io + " (repeated 1 time)",
                                                  open + " (repeated 2 times)"}));
    EXPECT_EQ(r.infos, (std::vector<std::string>{reopened, reopened}));
  }
}

TEST_F(RadioIfcModel, PingFailureClosesAndRetriesLater) {
  auto cos = Line(ist_COS, u"COM:/dev/fake:DSR");
  TKyvRadioIfc* dev = cos->Device();
  cos->OpenLine(10);
  dev->PingDeviceOK(20);
  EXPECT_TRUE(dev->IsActive());
  serial.getCode = EIO;
  // A ping reads the modem lines, so a read error there closes the device, reports the bare serial
  // text, and schedules a reopen at 3030.
  dev->PingDeviceOK(30);
  EXPECT_EQ(reports.errors, std::vector<std::string>{SerialErrorMessage(EIO)});
  EXPECT_EQ(dev->Status(), ris_CLOSED_FOR_REOPEN);
  serial.getCode = 0;
  dev->PingDeviceOK(3029);
  EXPECT_FALSE(dev->IsActive());
  dev->PingDeviceOK(3030);
  EXPECT_TRUE(dev->IsActive());
  // A CLOSED device is not opened by a ping.
  dev->Close();
  dev->PingDeviceOK(9000);
  EXPECT_EQ(dev->Status(), ris_CLOSED);
}

// Lines find their device by type and device name, ignoring case. The device keeps the spelling of
// the first line that created it.
TEST_F(RadioIfcModel, LinesShareOneDeviceByCaseInsensitiveKey) {
  auto cos = Line(ist_COS, u"COM:com1:CTS");
  auto ptt = Line(ist_PTT, u"com:COM1:DTR");
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_EQ(cos->Device(), ptt->Device());
  EXPECT_EQ(U8(ptt->DeviceName()), "com1");
  EXPECT_EQ(pool.FindInterface(rit_COM, u"Com1"), cos->Device());
  EXPECT_EQ(pool.FindInterface(rit_VOX, u"com1"), nullptr);

  TKyvRadioIfc* dev = cos->Device();
  // Opening either line opens the one shared device.
  ptt->OpenLine(0);
  EXPECT_EQ(dev->LinesCount(), 2);
  cos.reset();
  // The device stays open while any line remains; when the last line goes, the device closes and
  // its descriptor is released.
  EXPECT_TRUE(dev->IsActive());
  ptt.reset();
  EXPECT_EQ(dev->Status(), ris_CLOSED);
  EXPECT_EQ(serial.openFds, 0);
  EXPECT_EQ(dev->LinesCount(), 0);
}

// Error texts start with READ or WRITE by the signal's direction and show the wire as configured,
// with the mode spelled out in capitals. Reading RTS and writing VOX are invalid accesses, and an
// unknown wire name is not found.
TEST_F(RadioIfcModel, WireRegistrationErrors) {
  std::u16string error = u"untouched";
  auto ptt = Line(ist_PTT, u"COM:COM1:DTR");
  struct Case {
    TKyvIfcSignalType signal;
    const char16_t* cfg;
    const char* text;
  } cases[] = {
      {ist_STATIC, u"COM:COM1:DTR", "WRITE: wire \"COM:COM1:DTR:NORMAL\": wire already used"},
      {ist_COS, u"COM:COM3:RTS:inv", "READ: wire \"COM:COM3:RTS:INVERTED\": invalid access to wire"},
      {ist_PTT, u"COM:COM3:XYZ", "WRITE: wire \"COM:COM3:XYZ:NORMAL\": wire not found on device"},
      {ist_LIGHT, u"VOX:10:any", "WRITE: wire \"VOX:10:any:NORMAL\": invalid access to wire"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CreateRadioIfcLine(c.signal, c.cfg, pool, error, nullptr, nullptr), nullptr);
    EXPECT_EQ(U8(error), c.text);
  }
  // The three devices are COM1, COM3 and VOX:10.
  EXPECT_EQ(pool.Count(), 3);  // failed registrations leave their devices in the pool
  // A wire stays taken after its line is gone.
  ptt.reset();
  // The wire match ignores case, so "dtr" collides with the DTR taken earlier.
  EXPECT_EQ(CreateRadioIfcLine(ist_PTT, u"COM:COM1:dtr", pool, error, nullptr, nullptr), nullptr);
  EXPECT_EQ(U8(error), "WRITE: wire \"COM:COM1:dtr:NORMAL\": wire already used");
  // A line built keeps aError as it was.
  error = u"kept";
  EXPECT_NE(CreateRadioIfcLine(ist_PTT, u"COM:COM1:rts", pool, error, nullptr, nullptr), nullptr);
  EXPECT_EQ(U8(error), "kept");
}

TEST_F(RadioIfcModel, DeviceFoundInPoolKeepsItsHandlers) {
  Reports other;
  std::u16string error;
  auto a = CreateRadioIfcLine(ist_PTT, u"COM:p:DTR", pool, error, reports.OnError(), nullptr);
  // b joins the device that a created, so b's error handler is ignored.
  auto b = CreateRadioIfcLine(ist_LIGHT, u"COM:p:RTS", pool, error, other.OnError(), nullptr);
  serial.openCode = EACCES;
  // The open error from b goes to a's handler, because the handlers belong to the shared device.
  b->OpenLine(0);
  EXPECT_EQ(reports.errors.size(), 1u);
  EXPECT_TRUE(other.errors.empty());
}

TEST_F(RadioIfcModel, NoHandlerRaisesTheReport) {
  std::u16string error;
  auto cos = CreateRadioIfcLine(ist_COS, u"COM:p:CTS", pool, error, nullptr, nullptr);
  serial.openCode = ENOENT;
  // With no handler the report is raised. The device is still left closed for reopen, so its state
  // changes before the raise.
  EXPECT_EQ(KyvRaisedText([&] { cos->OpenLine(0); }), "OPEN DEVICE: p: " + SerialErrorMessage(ENOENT));
  EXPECT_EQ(cos->Device()->Status(), ris_CLOSED_FOR_REOPEN);
}

// A line built with a null device stores output values. Reads give false, open and close return 0,
// and signal info is reset, including Opened.
TEST(RadioIfcLine, WithoutDeviceIsInert) {
  TKyvRadioIfcLine line(ist_PTT, 0, nullptr);
  bool v = true;
  EXPECT_EQ(line.SetLineValue(true, 0), 0);
  EXPECT_TRUE(line.OutValue());
  EXPECT_EQ(line.GetLineValue(0, v, 0), 0);
  EXPECT_FALSE(v);
  EXPECT_EQ(line.OpenLine(0), 0);
  EXPECT_EQ(line.CloseLine(0), 0);
  line.DoSetSavedSignal();
  TKyvSignalInfo info;
  info.Opened = true;
  line.GetSignalInfo(info);
  EXPECT_EQ(info.IfcType, rit_UNKNOWN);
  EXPECT_TRUE(info.DeviceName.empty());
  EXPECT_EQ(info.WireInvertedMode, wim_NORMAL);
  EXPECT_FALSE(info.Opened);
  EXPECT_FALSE(line.DeviceAssigned());
}

}  // namespace
