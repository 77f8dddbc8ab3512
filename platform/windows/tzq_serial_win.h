// The modem lines of a Windows serial port. Every call returns 0 or the
// system's error code; the port's data lines are never read or written. A
// handle is kept as an int (a kernel handle's significant bits fit in 32);
// -1 is none.
#pragma once

#include <cstdint>
#include <string>

// Read and write access, no sharing, opened only when it exists, overlapped:
// a port that no one answers never blocks a call.
int SerialOpenPort(const std::u16string& aPath, int& aHandle);
// The modem status bits (MS_CTS_ON, MS_DSR_ON, MS_RING_ON, MS_RLSD_ON).
int SerialGetModemStatus(int aHandle, std::uint32_t& aBits);
// One communications escape function (SETDTR, CLRDTR, SETRTS, CLRRTS).
int SerialEscape(int aHandle, std::uint32_t aFunction);
int SerialClosePort(int aHandle);
// "Serial port error [%d]: %s" with the system's message for the code.
std::u16string SerialErrorText(int aCode);

// The four calls under the COM device, replaceable so that the device can be
// driven against a fake port.
class TSerialCalls {
 public:
  virtual ~TSerialCalls() = default;
  virtual int OpenPort(const std::u16string& aPath, int& aHandle) { return SerialOpenPort(aPath, aHandle); }
  virtual int GetModemStatus(int aHandle, std::uint32_t& aBits) { return SerialGetModemStatus(aHandle, aBits); }
  virtual int Escape(int aHandle, std::uint32_t aFunction) { return SerialEscape(aHandle, aFunction); }
  virtual int Close(int aHandle) { return SerialClosePort(aHandle); }
};

// The real calls; stateless, shared by every device.
TSerialCalls& SystemSerialCalls();
