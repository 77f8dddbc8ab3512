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
  Flush();
  if (f_Own) _close(f_Fd);
  f_Fd = fd;
  f_Own = true;
  f_Name = aName;
  return 0;
}

void TKyvTextOut::Flush() {
  size_t done = 0;
  while (done < f_Buf.size() && f_Fd >= 0) {
    const int n = _write(f_Fd, f_Buf.data() + done, static_cast<unsigned>(f_Buf.size() - done));
    if (n <= 0) {
      if (f_WriteError == 0) f_WriteError = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  f_Buf.clear();
}

void TKyvTextOut::Close() {
  Flush();
  if (f_Own && f_Fd >= 0) _close(f_Fd);
  f_Own = false;
  f_Fd = -1;
}

const char16_t* KyvBannerSystemName() { return u"Win32"; }
