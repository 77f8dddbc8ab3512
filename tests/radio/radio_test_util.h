// Shared helpers of the radio tests: a collector of device reports and fake
// modem lines under the COM device.
#pragma once

#include <sys/ioctl.h>

#include <string>
#include <vector>

#include "foundation/tzq_sysutils.h"
#include "platform/freebsd/tzq_serial_bsd.h"
#include "radio/tzq_kyv_ifc.h"
#include "tests/support/kyv_test_text.h"

using kyvtest::U8;

struct Reports {
  std::vector<std::string> errors;
  std::vector<std::string> infos;
  TKyvEventError OnError() {
    return [this](const std::u16string& aText) { errors.push_back(U8(aText)); };
  }
  TKyvEventInfo OnInfo() {
    return [this](const std::u16string& aText) { infos.push_back(U8(aText)); };
  }
  void Bind(TKyvRadioIfc& aDevice) {
    aDevice.SetOnError(OnError());
    aDevice.SetOnInfo(OnInfo());
  }
};

// Modem lines in memory. Like Linux, opening the port raises DTR and RTS,
// and closing it drops them while HUPCL is set (as the open sets it).
class FakeSerial : public TSerialCalls {
 public:
  int bits = 0;
  bool hupcl = false;
  int openCode = 0, getCode = 0, setCode = 0;
  int opens = 0, closes = 0, gets = 0;
  int openFds = 0;
  std::string lastPath;
  std::vector<int> sets;  // every value written, in order

  int OpenPort(const std::string& aPath, int& aFD) override {
    ++opens;
    lastPath = aPath;
    if (openCode != 0) return openCode;
    aFD = 100 + opens;
    ++openFds;
    bits |= TIOCM_DTR | TIOCM_RTS;
    hupcl = true;
    return 0;
  }
  int GetModemLines(int, int& aBits) override {
    ++gets;
    if (getCode != 0) return getCode;
    aBits = bits;
    return 0;
  }
  int SetModemLines(int, int aBits) override {
    if (setCode != 0) return setCode;
    bits = aBits;
    sets.push_back(aBits);
    return 0;
  }
  int SetHangupOnClose(int, bool aHangup) override {
    hupcl = aHangup;
    return 0;
  }
  int Close(int) override {
    ++closes;
    --openFds;
    if (hupcl) bits &= ~(TIOCM_DTR | TIOCM_RTS);
    return 0;
  }
};
