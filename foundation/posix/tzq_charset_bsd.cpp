#include "foundation/posix/tzq_charset_bsd.h"

#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/tzq_charset.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_types.h"

extern "C" char** environ;

const char* const kIconvUnicodeName = "UTF-16LE";

namespace {

// Written on the main thread during start-up, read by every conversion; the
// lock keeps a late SetConsoleCharsetName from tearing a reader's copy. Never
// destroyed: threads may still log while the process exits.
struct SystemCharsetState {
  TTzqMutex Lock;
  std::string Name GUARDED_BY(Lock);
};

SystemCharsetState& SystemCharset() {
  static SystemCharsetState* state = [] {
    auto* s = new SystemCharsetState;
    TTzqLockGuard lock(s->Lock);
    s->Name = SystemCharsetFromEnvironment();
    return s;
  }();
  return *state;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

char16_t UnitAt(const char* p) {
  return static_cast<char16_t>(static_cast<unsigned char>(p[0]) |
                               (static_cast<unsigned char>(p[1]) << 8));
}

std::string ToUtf16LeBytes(const std::u16string& aText) {
  std::string bytes(aText.size() * 2, '\0');
  for (size_t i = 0; i < aText.size(); ++i) {
    bytes[2 * i] = static_cast<char>(aText[i] & 0xFF);
    bytes[2 * i + 1] = static_cast<char>(aText[i] >> 8);
  }
  return bytes;
}

std::u16string FromUtf16LeBytes(const std::string& aBytes, size_t aCount) {
  std::u16string text(aCount / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i) text[i] = UnitAt(aBytes.data() + 2 * i);
  return text;
}

bool IconvFailed(size_t r) { return r == static_cast<size_t>(-1); }
bool IconvOpenFailed(iconv_t cd) { return cd == reinterpret_cast<iconv_t>(-1); }

// Shared body of the decoders. aReplace: a rejected byte becomes U+FFFD and
// the conversion goes on; otherwise the error number is returned.
int IconvDecode(iconv_t aCd, const char* aBuf, size_t aCount, std::u16string& aOut, bool aReplace) {
  // 3 units (6 bytes) per input byte plus 5 units; grown the same way.
  std::string out(aCount * 6 + 10, '\0');
  size_t written = 0;
  char* in = const_cast<char*>(aBuf);
  size_t inLeft = aCount;
  auto grow = [&](size_t remaining) { out.resize(out.size() + remaining * 6 + 10); };

  // A kept descriptor may hold the shift state of an earlier failed call.
  iconv(aCd, nullptr, nullptr, nullptr, nullptr);
  while (inLeft > 0) {
    char* outPtr = &out[written];
    size_t outLeft = out.size() - written;
    size_t r = iconv(aCd, &in, &inLeft, &outPtr, &outLeft);
    written = static_cast<size_t>(outPtr - out.data());
    if (!IconvFailed(r)) continue;
    int e = errno;
    if (e == E2BIG) {
      grow(inLeft);
    } else if (aReplace && (e == EILSEQ || e == EINVAL)) {
      if (out.size() - written < 2) grow(inLeft);
      out[written++] = static_cast<char>(0xFD);
      out[written++] = static_cast<char>(0xFF);
      // EINVAL: the input ends inside a sequence; nothing more to read.
      size_t skip = e == EINVAL ? inLeft : 1;
      in += skip;
      inLeft -= skip;
    } else {
      return e;
    }
  }
  for (;;) {
    char* outPtr = &out[written];
    size_t outLeft = out.size() - written;
    size_t r = iconv(aCd, nullptr, nullptr, &outPtr, &outLeft);
    written = static_cast<size_t>(outPtr - out.data());
    if (!IconvFailed(r)) break;
    int e = errno;
    if (e != E2BIG) return e;
    grow(0);
  }
  aOut = FromUtf16LeBytes(out, written);
  return 0;
}

// Opening a converter loads and looks up the charset modules: far dearer
// than a short conversion, and file names go through here on every access.
// Each thread keeps the descriptors it opened (every conversion resets a
// descriptor's state first) and closes them when it ends.
class TIconvCache {
 public:
  ~TIconvCache() {
    for (Entry& e : f_Entries) iconv_close(e.cd);
    Gone() = true;
  }
  // Once the thread's cache is destroyed (a conversion made while the thread
  // or the process ends), every conversion opens and closes its own.
  static bool& Gone() {
    thread_local bool gone = false;
    return gone;
  }
  iconv_t Get(const std::string& aTo, const char* aFrom) {
    for (const Entry& e : f_Entries)
      if (e.to == aTo && e.from == aFrom) return e.cd;
    iconv_t cd = iconv_open(aTo.c_str(), aFrom);
    if (IconvOpenFailed(cd)) return cd;
    if (f_Entries.size() >= kMax) {
      iconv_close(f_Entries.front().cd);
      f_Entries.erase(f_Entries.begin());
    }
    f_Entries.push_back({aTo, aFrom, cd});
    return cd;
  }

 private:
  static constexpr size_t kMax = 4;
  struct Entry {
    std::string to, from;
    iconv_t cd;
  };
  std::vector<Entry> f_Entries;
};

// A descriptor for one conversion: the thread's kept one, or a fresh one
// closed at the end.
class TIconvUse {
 public:
  TIconvUse(const std::string& aTo, const char* aFrom) {
    if (!TIconvCache::Gone()) {
      thread_local TIconvCache cache;
      f_Cd = cache.Get(aTo, aFrom);
      return;
    }
    f_Cd = iconv_open(aTo.c_str(), aFrom);
    f_Own = !IconvOpenFailed(f_Cd);
  }
  ~TIconvUse() {
    if (f_Own) iconv_close(f_Cd);
  }
  TIconvUse(const TIconvUse&) = delete;
  TIconvUse& operator=(const TIconvUse&) = delete;
  iconv_t Cd() const { return f_Cd; }

 private:
  iconv_t f_Cd;
  bool f_Own = false;
};

}  // namespace

std::string SystemCharsetFromEnvironment() {
  std::string value = GetEnvVar("LANG");
  if (value.empty()) value = GetEnvVar("LANGUAGE");
  if (value.empty()) value = GetEnvVar("MM_CHARSET");
  size_t dot = value.find('.');
  if (dot != std::string::npos) value.erase(0, dot + 1);
  if (value.empty()) value = "UTF-8";
  return value;
}

std::string GetSystemCharset() {
  SystemCharsetState& s = SystemCharset();
  TTzqLockGuard lock(s.Lock);
  return s.Name;
}

std::string FallbackFromUnicode(const std::u16string& aText) {
  std::string out(aText.size(), '?');
  for (size_t i = 0; i < aText.size(); ++i)
    if (aText[i] < 0x100) out[i] = static_cast<char>(aText[i]);
  return out;
}

std::u16string FallbackToUnicode(const char* aBuf, size_t aCount) {
  std::u16string out(aCount, u'\0');
  for (size_t i = 0; i < aCount; ++i) out[i] = static_cast<unsigned char>(aBuf[i]);
  return out;
}

int IconvFromUnicode(iconv_t aCd, const std::u16string& aText, std::string& aOut) {
  std::string inBytes = ToUtf16LeBytes(aText);
  // 6 bytes per input byte plus 6; grown the same way.
  std::string out(inBytes.size() * 6 + 6, '\0');
  size_t written = 0;
  char* in = inBytes.empty() ? nullptr : &inBytes[0];
  size_t inLeft = inBytes.size();
  auto grow = [&](size_t remaining) { out.resize(out.size() + remaining * 6 + 6); };

  iconv(aCd, nullptr, nullptr, nullptr, nullptr);
  while (inLeft > 0) {
    char* outPtr = &out[written];
    size_t outLeft = out.size() - written;
    size_t r = iconv(aCd, &in, &inLeft, &outPtr, &outLeft);
    written = static_cast<size_t>(outPtr - out.data());
    if (!IconvFailed(r)) continue;
    int e = errno;
    if (e == E2BIG) {
      grow(inLeft);
    } else if (e == EILSEQ || e == EINVAL) {
      // One '?' per character: a surrogate pair the charset lacks is one
      // character, and so is an unpaired surrogate (EINVAL when it ends the
      // text), which must not throw the whole line onto the fallback.
      size_t skip = 2;
      if (e == EINVAL)
        skip = inLeft;
      else if (inLeft >= 4 && IsHighSurrogate(UnitAt(in)) && IsLowSurrogate(UnitAt(in + 2)))
        skip = 4;
      if (written == out.size()) grow(inLeft);
      out[written++] = '?';
      in += skip;
      inLeft -= skip;
    } else {
      return -1;
    }
  }
  for (;;) {
    char* outPtr = &out[written];
    size_t outLeft = out.size() - written;
    size_t r = iconv(aCd, nullptr, nullptr, &outPtr, &outLeft);
    written = static_cast<size_t>(outPtr - out.data());
    if (!IconvFailed(r)) break;
    if (errno != E2BIG) return -1;
    grow(0);
  }
  out.resize(written);
  aOut = std::move(out);
  return 0;
}

int IconvToUnicode(iconv_t aCd, const std::string& aBytes, std::u16string& aOut) {
  return IconvDecode(aCd, aBytes.data(), aBytes.size(), aOut, false);
}

int IconvBufToUnicode(iconv_t aCd, const char* aBuf, int aCount, std::u16string& aOut) {
  return IconvDecode(aCd, aBuf, aCount > 0 ? static_cast<size_t>(aCount) : 0, aOut, false);
}

std::u16string IconvBufToUnicodeReplacing(iconv_t aCd, const char* aBuf, size_t aCount) {
  std::u16string out;
  if (IconvDecode(aCd, aBuf, aCount, out, true) != 0) out = FallbackToUnicode(aBuf, aCount);
  return out;
}

int UnicodeToCharset(const std::u16string& aText, std::string& aOut, const std::string& aCharset) {
  aOut.clear();
  if (aText.empty()) return 0;
  const TIconvUse use(aCharset, kIconvUnicodeName);
  if (IconvOpenFailed(use.Cd())) {
    int e = errno;
    aOut = FallbackFromUnicode(aText);
    return e;
  }
  return IconvFromUnicode(use.Cd(), aText, aOut);
}

int CharsetBufToUnicode(const char* aBuf, int aCount, std::u16string& aOut,
                        const std::string& aCharset) {
  aOut.clear();
  if (aCount <= 0) return 0;
  const TIconvUse use(kIconvUnicodeName, aCharset.c_str());
  if (IconvOpenFailed(use.Cd())) {
    int e = errno;
    aOut = FallbackToUnicode(aBuf, static_cast<size_t>(aCount));
    return e;
  }
  return IconvBufToUnicode(use.Cd(), aBuf, aCount, aOut);
}

int CharsetToUnicode(const std::string& aBytes, std::u16string& aOut, const std::string& aCharset) {
  if (aBytes.size() > static_cast<size_t>(INT32_MAX)) {
    aOut = FallbackToUnicode(aBytes.data(), aBytes.size());
    return EOVERFLOW;
  }
  return CharsetBufToUnicode(aBytes.data(), static_cast<int>(aBytes.size()), aOut, aCharset);
}

// The bodies of the console and system text operations.

std::string UnicodeToConsole(const std::u16string& aText) {
  std::string out;
  if (UnicodeToCharset(aText, out, GetSystemCharset()) != 0) out = FallbackFromUnicode(aText);
  return out;
}

std::string UnicodeToSystemAnsi(const std::u16string& aText) { return UnicodeToConsole(aText); }

std::u16string SystemAnsiToUnicode(const std::string& aAnsi) {
  std::u16string out;
  if (CharsetToUnicode(aAnsi, out, GetSystemCharset()) != 0)
    out = FallbackToUnicode(aAnsi.data(), aAnsi.size());
  return out;
}

std::u16string Utf8ToUnicode(const std::string& aUtf8) {
  std::u16string out;
  if (CharsetToUnicode(aUtf8, out, "UTF-8") != 0) out = FallbackToUnicode(aUtf8.data(), aUtf8.size());
  return out;
}

std::u16string Utf8BufToUnicode(const char* aBuf, int aCount) {
  std::u16string out;
  if (aCount <= 0) return out;
  if (CharsetBufToUnicode(aBuf, aCount, out, "UTF-8") != 0)
    out = FallbackToUnicode(aBuf, static_cast<size_t>(aCount));
  return out;
}

std::string UnicodeToUtf8(const std::u16string& aText) {
  std::string out;
  if (UnicodeToCharset(aText, out, "UTF-8") != 0) out = FallbackFromUnicode(aText);
  return out;
}

void SetConsoleCharsetName(const std::u16string& aName) {
  std::string name = AsciiUpperCaseA(WideToAnsiTruncate(aName));
  SystemCharsetState& s = SystemCharset();
  TTzqLockGuard lock(s.Lock);
  // glibc opens "" as the locale's charset; FreeBSD's iconv refuses it, and
  // an empty system charset would follow whatever locale the process has.
  if (name.empty() || name == s.Name) return;
  iconv_t cd = iconv_open(name.c_str(), kIconvUnicodeName);
  if (IconvOpenFailed(cd)) return;
  iconv_close(cd);
  s.Name = name;
}

int GetEnvironmentCount() {
  int n = 0;
  for (char** e = environ; e && *e; ++e) ++n;
  return n;
}

std::string GetEnvironmentEntry(int aIndex) {
  if (aIndex < 1 || !environ) return std::string();
  for (char** e = environ; *e; ++e)
    if (--aIndex == 0) return *e;
  return std::string();
}

std::string GetEnvVar(const std::string& aName, std::string* aFoundName) {
  std::string name = AsciiUpperCaseA(aName);
  if (aFoundName) aFoundName->clear();
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    if (AsciiUpperCaseA(entry.substr(0, eq)) != name) continue;
    if (aFoundName) *aFoundName = entry.substr(0, eq);
    return entry.substr(eq + 1);
  }
  return std::string();
}

std::string SystemTextUnchanged(const std::string& aText) { return aText; }
