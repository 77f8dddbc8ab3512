// The log and console output on Windows: a C runtime descriptor in binary
// mode (the text is written as it is), appended to, not inherited; the
// system in the banner.
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "console/tzq_kyv_cli_run.h"
#include "foundation/tzq_fileutils.h"

namespace {

// Writes aSize bytes of aData to the descriptor and answers how many of them
// went out, also when the write stopped part of the way (a full disk):
// aError then gets the error number. The C runtime's _write answers -1 for
// a write that was cut, so the count comes from the system's write on the
// descriptor's handle, and so does the error: the system's own code (a full
// disk, a closed pipe), which the messages give with the system's text. A
// descriptor in text mode (the console's output) gets
// its line ends as the C runtime would write them, CR LF, and the count is
// of the bytes given. An appending descriptor writes at the end of the file.
size_t WriteCounted(int aFd, const char* aData, size_t aSize, bool aAppend, int& aError) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(aFd));
  if (h == INVALID_HANDLE_VALUE) {
    aError = CrtErrorCode(EBADF);
    return 0;
  }
  // The mode is read by setting binary mode, and set back.
  const int mode = _setmode(aFd, _O_BINARY);
  const bool text = mode != -1 && (mode & _O_TEXT) != 0;
  if (text) _setmode(aFd, mode);
  std::string translated;
  const char* out = aData;
  size_t outSize = aSize;
  if (text) {
    translated.reserve(aSize + aSize / 16);
    for (size_t i = 0; i < aSize; ++i) {
      if (aData[i] == '\n') translated += '\r';
      translated += aData[i];
    }
    out = translated.data();
    outSize = translated.size();
  }
  size_t sent = 0;
  while (sent < outSize) {
    if (aAppend) {
      LARGE_INTEGER zero{};
      ::SetFilePointerEx(h, zero, nullptr, FILE_END);
    }
    const DWORD step = outSize - sent > 0x40000000 ? 0x40000000 : static_cast<DWORD>(outSize - sent);
    DWORD n = 0;
    const BOOL ok = ::WriteFile(h, out + sent, step, &n, nullptr);
    sent += n;
    if (!ok || n == 0) {
      // A write that takes nothing without an error: the disk is full.
      const DWORD e = ok ? ERROR_DISK_FULL : ::GetLastError();
      aError = e != 0 ? static_cast<int>(e) : ERROR_WRITE_FAULT;
      break;
    }
  }
  if (!text) return sent;
  // The bytes given whose whole translation went out: a line end cut
  // between its CR and its LF is not written.
  size_t done = 0, at = 0;
  while (done < aSize) {
    const size_t len = aData[done] == '\n' ? 2 : 1;
    if (at + len > sent) break;
    at += len;
    ++done;
  }
  return done;
}

}  // namespace

bool TKyvTextOut::NamesDescriptor(const std::u16string&) { return false; }

int TKyvTextOut::OpenAppendOrCreate(const std::u16string& aName) {
  const wchar_t* name = reinterpret_cast<const wchar_t*>(aName.c_str());
  int fd = _wopen(name, _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) fd = _wopen(name, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return CrtErrorCode(errno);
  f_Name = aName;
  Adopt(fd);
  return 0;
}

bool TKyvTextOut::EndsInsideLine(int aFd) const {
  // The log is open for appending only: its last byte is read through a
  // second descriptor on the file of that name, opened a moment later.
  struct _stat64 st;
  if (_fstat64(aFd, &st) != 0 || (st.st_mode & _S_IFREG) == 0 || st.st_size == 0) return false;
  const int rd = _wopen(reinterpret_cast<const wchar_t*>(f_Name.c_str()), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (rd < 0) return false;
  char last = '\n';
  const bool inside = _lseeki64(rd, -1, SEEK_END) >= 0 && _read(rd, &last, 1) == 1 && last != '\n';
  _close(rd);
  return inside;
}

// A file on disk is written at its end (the log is opened to append, and
// the C runtime's append is a seek to the end before each write).
size_t TKyvTextOut::WriteRaw(int aFd, const char* aData, size_t aSize, int& aError, std::atomic<uint64_t>* aMoved) {
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(aFd));
  const bool append = h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK;
  const size_t done = WriteCounted(aFd, aData, aSize, append, aError);
  if (aMoved != nullptr) aMoved->fetch_add(done);
  return done;
}

// What a pipe or console still holds is not seen here: the output moves as
// our writes complete.
int64_t TKyvTextOut::HeldBytes(int) { return -1; }

int TKyvTextOut::TerminalWriteFd(int, size_t&) { return -1; }

void TKyvTextOut::CloseRaw(int aFd) { _close(aFd); }

const char16_t* KyvBannerSystemName() { return u"Win32"; }
