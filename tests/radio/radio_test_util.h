// Shared helpers of the radio tests: a collector of device reports and fake
// modem lines under the COM device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

#include "platform/windows/tzq_serial_win.h"
#else
#include <sys/ioctl.h>

#include "platform/freebsd/tzq_serial_bsd.h"
#endif
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_sysutils.h"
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

// Modem lines in memory, behind the serial calls of this system. The lines
// are the bits kLine...; like the systems, opening the port raises DTR and
// RTS. Opened() sees every path opened, as UTF-8.
#if defined(_WIN32)
constexpr int kLineCTS = 1, kLineDSR = 2, kLineCD = 4, kLineRI = 8, kLineDTR = 16, kLineRTS = 32;
#else
constexpr int kLineCTS = TIOCM_CTS, kLineDSR = TIOCM_DSR, kLineCD = TIOCM_CD, kLineRI = TIOCM_RI,
              kLineDTR = TIOCM_DTR, kLineRTS = TIOCM_RTS;
#endif

// Closing the port's last descriptor drops DTR and RTS while HUPCL is set
// (as the open asks for it, and as a port that has not taken its settings
// keeps it; Windows has no switch for it).
class FakeSerial : public TSerialCalls {
 public:
  int bits = 0;
  bool hupcl = false;
  int openCode = 0, getCode = 0, setCode = 0;
  int opens = 0, closes = 0, gets = 0;
  int openFds = 0;
  std::string lastPath;
  std::vector<int> sets;  // every value written, in order

  virtual void Opened(const std::string&) {}

#if defined(_WIN32)
  int OpenPort(const std::u16string& aPath, int& aFD) override { return Open(U8(aPath), aFD); }
  int GetModemStatus(int, std::uint32_t& aBits) override {
    ++gets;
    if (getCode != 0) return getCode;
    aBits = (bits & kLineCTS ? MS_CTS_ON : 0) | (bits & kLineDSR ? MS_DSR_ON : 0) |
            (bits & kLineCD ? MS_RLSD_ON : 0) | (bits & kLineRI ? MS_RING_ON : 0);
    return 0;
  }
  int Escape(int, std::uint32_t aFunction) override {
    if (setCode != 0) return setCode;
    switch (aFunction) {
      case SETDTR: bits |= kLineDTR; break;
      case CLRDTR: bits &= ~kLineDTR; break;
      case SETRTS: bits |= kLineRTS; break;
      case CLRRTS: bits &= ~kLineRTS; break;
      default: return ERROR_INVALID_PARAMETER;
    }
    sets.push_back(bits);
    return 0;
  }
#else
  // settingsCode: the port opens but refuses its settings (the descriptor
  // comes with the error, as the system's open gives it).
  int settingsCode = 0;
  int OpenPort(const std::string& aPath, bool aHangup, int& aFD) override {
    aFD = -1;
    const int code = Open(aPath, aFD);
    if (code == 0 && settingsCode == 0) hupcl = aHangup;
    return code != 0 ? code : settingsCode;
  }
  int HangupOnClose(int) override { return hupcl ? 1 : 0; }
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
#endif
  int Close(int) override {
    ++closes;
    --openFds;
    if (hupcl && openFds == 0) bits &= ~(kLineDTR | kLineRTS);
    return 0;
  }

 private:
  int Open(const std::string& aPath, int& aFD) {
    ++opens;
    lastPath = aPath;
    Opened(aPath);
    if (openCode != 0) return openCode;
    aFD = 100 + opens;
    ++openFds;
    bits |= kLineDTR | kLineRTS;
    hupcl = true;
    return 0;
  }
};

// "Serial port error [code]: " and the system's text for the code.
inline std::string SerialErrorMessage(int aCode) {
  return "Serial port error [" + std::to_string(aCode) + "]: " + U8(SysErrorText(aCode));
}
