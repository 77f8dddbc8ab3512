// Modem-control lines of a POSIX serial device node. Every call returns 0 or
// the system error number; the port's data lines are never read or written.
#pragma once

#include <string>

// The open flags the COM device uses: no blocking on a missing carrier and no
// controlling terminal. SerialOpen always adds close-on-exec, so that a child
// process cannot keep the port (and a keyed line) after the program ends.
int SerialOpenFlags();
int SerialOpen(const std::string& aPath, int& aFD, int aFlags);
// Terminal attributes made raw, 9600 baud and CLOCAL, with HUPCL as
// aHangup, written at once.
int SerialSetRawMode(int aFD, bool aHangup);
// HUPCL on or off: whether the system drops DTR and RTS when the port is
// closed. An output wired INVERTED is keyed by that drop, so such a port
// keeps its lines at close.
int SerialSetHangupOnClose(int aFD, bool aHangup);
// 1 when the port's HUPCL is set, 0 when not, -1 when its attributes cannot
// be read.
int SerialHangupOnClose(int aFD);
int SerialGetModemLines(int aFD, int& aBits);
int SerialSetModemLines(int aFD, int aBits);
int SerialClose(int aFD);  // always 0
// Whether a process other than this one holds a lock (flock) on the device
// node that aPath leads to, or on any other node of its device (as this
// system's table of locks shows it; the node it names found among the
// holder's open files, in aPath's folder or in /dev): opening a
// port raises its DTR and RTS even while another process holds it, so a
// port in use must be found before it is opened.
bool SerialPortLockedByOther(const std::string& aPath);
// "Serial port error [%d]: %s" in the system charset.
std::string SerialErrorText(int aCode);

// The calls under the COM device, replaceable so that the device can be
// driven against fake modem bits.
class TSerialCalls {
 public:
  virtual ~TSerialCalls() = default;
  // The whole open: SerialOpen with SerialOpenFlags, then SerialSetRawMode
  // with aHangup. aFD is -1 when the port did not open. A port that opened
  // but refused its settings gives the error with its descriptor in aFD,
  // still open: the caller closes it, or holds it where the close would
  // drop DTR and RTS that the open raised and that drop keys an output.
  // A port that another process holds is refused with EBUSY, its lines
  // untouched: where the table of locks shows a lock on any node of the
  // device, before the port is opened; where the terminal is in exclusive
  // mode (the system refuses the open itself, but to an administrator) or
  // the node locked, right after the open, before any setting. Otherwise
  // the port is put in exclusive mode (but a pseudo-terminal, which would
  // keep it past a killed holder's end) and its node locked (flock) until
  // its Close, so that no other open of it, through any node or mount, by a
  // program of ours or not, gets through but an administrator's, and that
  // one sees it held. This process's own opens of the device (two names of
  // one port, a refused port held through a reopen) are duplicates of the
  // descriptor it holds, and share all that.
  virtual int OpenPort(const std::string& aPath, bool aHangup, int& aFD);
  virtual int HangupOnClose(int aFD) { return SerialHangupOnClose(aFD); }
  virtual int GetModemLines(int aFD, int& aBits) { return SerialGetModemLines(aFD, aBits); }
  virtual int SetModemLines(int aFD, int aBits) { return SerialSetModemLines(aFD, aBits); }
  virtual int SetHangupOnClose(int aFD, bool aHangup) { return SerialSetHangupOnClose(aFD, aHangup); }
  // 0 when the port of aFD, from OpenPort, is held in exclusive mode;
  // else the system's error number for why it is not (a device that is no
  // terminal): its caller says so, as the port is then guarded by the lock
  // on its node only.
  virtual int Unguarded(int aFD);
  // SerialClose; the port's exclusive mode and lock go with its last
  // descriptor of this process.
  virtual int Close(int aFD);
};

// The real calls, shared by every device (the locks they hold are the
// process's).
TSerialCalls& SystemSerialCalls();
