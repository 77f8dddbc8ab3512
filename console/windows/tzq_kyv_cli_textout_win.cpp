// The log and console output on Windows: a C runtime descriptor in binary
// mode (the text is written as it is), appended to, not inherited by the
// programs the client starts; the system in the banner.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "console/tzq_kyv_cli_run.h"

bool TKyvTextOut::NamesDescriptor(const std::u16string&) { return false; }

int TKyvTextOut::OpenAppendOrCreate(const std::u16string& aName) {
  const wchar_t* name = reinterpret_cast<const wchar_t*>(aName.c_str());
  int fd = _wopen(name, _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) fd = _wopen(name, _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
  if (fd < 0) return errno;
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

size_t TKyvTextOut::WriteRaw(int aFd, const char* aData, size_t aSize, int& aError) {
  size_t done = 0;
  while (done < aSize) {
    const int n = _write(aFd, aData + done, static_cast<unsigned>(aSize - done));
    if (n <= 0) {
      aError = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

void TKyvTextOut::CloseRaw(int aFd) { _close(aFd); }

const char16_t* KyvBannerSystemName() { return u"Win32"; }
