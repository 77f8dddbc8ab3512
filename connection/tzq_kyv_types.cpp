/*
 * Turns configuration text into client, proxy and list-format values, keeps numeric settings
 * within fixed ranges, makes paths absolute, checks that a path can be written, and builds status
 * texts. Word parsers compare an ASCII upper-cased text with fixed tables; every parser returns
 * false and leaves its output untouched when it does not recognise the text. Clamps never fail: a
 * value out of range becomes a bound or a default.
 */
#include "connection/tzq_kyv_types.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "connection/tzq_kyv_const.h"
#include "connection/tzq_kyv_texts.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

namespace {

// A linear search; the first row equal to the already upper-cased word gives the ordinal.
template <size_t N>
bool FindAlias(const std::array<TKyvWordOrdinal, N>& aTable, const std::u16string& aUpper,
               uint8_t& aOrdinal) {
  for (const auto& row : aTable) {
    if (row.Word == aUpper) {
      aOrdinal = row.Ordinal;
      return true;
    }
  }
  return false;
}

struct TListFormatWord {
  std::u16string_view Word;
  TKyvProtoListFormat Format;
};

// Several spellings per format, compared with the trimmed, upper-cased text: " dif " matches DIF
// and gives ProtoListFormat_DIFF.
constexpr TListFormatWord kListFormatWords[] = {
    {u"KYV", ProtoListFormat_KYV},      {u"K", ProtoListFormat_KYV},
    {u"NOLIST", ProtoListFormat_NOLIST}, {u"N", ProtoListFormat_NOLIST},
    {u"NO", ProtoListFormat_NOLIST},     {u"NONE", ProtoListFormat_NOLIST},
    {u"COUNT", ProtoListFormat_COUNT},   {u"C", ProtoListFormat_COUNT},
    {u"CNT", ProtoListFormat_COUNT},     {u"COUNTER", ProtoListFormat_COUNT},
    {u"DIFF", ProtoListFormat_DIFF},     {u"D", ProtoListFormat_DIFF},
    {u"DF", ProtoListFormat_DIFF},       {u"DIFFERENCIAL", ProtoListFormat_DIFF},
    {u"DIF", ProtoListFormat_DIFF},
};

std::u16string DecimalText(int32_t aValue) {
  return AsciiToText(std::to_string(aValue).c_str());
}

// 0 is rejected here, so a zero setting is treated like a text that is no number at all.
bool PortInRange(int32_t aValue) { return aValue >= 1 && aValue <= 65535; }

// Resolves "." and ".." lexically on an absolute POSIX path; ".." at the root
// stays at the root, repeated delimiters collapse, a trailing delimiter stays.
std::string ExpandAbsolute(const std::string& aPath) {
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < aPath.size()) {
    size_t j = aPath.find('/', i);
    if (j == std::string::npos) j = aPath.size();
    std::string seg = aPath.substr(i, j - i);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  // "/a/./b/../c/" leaves parts a and c, so the result is "/a/c/"; "/.." leaves none and gives
  // "/".
  for (const auto& p : parts) out += "/" + p;
  if (out.empty()) return "/";
  if (aPath.back() == '/') out += '/';
  return out;
}

std::string CurrentDirectory() {
  std::vector<char> buf(4096);
  // The buffer doubles from 4096 bytes while the name does not fit; any other getcwd failure gives
  // "/".
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return "/";
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

std::u16string ExpandFileName(const std::u16string& aPath) {
  std::string sys = ToSystemTextHook(aPath);
  // A relative path is put under the current directory before "." and ".." are resolved.
  if (sys.empty() || sys[0] != '/') sys = CurrentDirectory() + "/" + sys;
  return FromSystemTextHook(ExpandAbsolute(sys));
}

}  // namespace

bool ParseClientType(const std::u16string& aText, TKyvClientType& aType) {
  uint8_t ord;
  if (!FindAlias(KyvClientTypeAliases, AsciiUpperCaseW(aText), ord)) return false;
  aType = static_cast<TKyvClientType>(ord);
  return true;
}

bool ParseProxyType(const std::u16string& aText, TKyvProxyType& aType) {
  uint8_t ord;
  if (!FindAlias(KyvProxyTypeAliases, AsciiUpperCaseW(aText), ord)) return false;
  aType = static_cast<TKyvProxyType>(ord);
  return true;
}

bool ParseProtoListFormat(const std::u16string& aText, TKyvProtoListFormat& aFormat) {
  const std::u16string trimmed = TrimUnicode(aText);
  int32_t n;
  // A number is taken as the format's ordinal and must be 0 to 3: " 2 " gives ordinal 2, while
  // "-1" or "4" fail.
  if (TryStrToIntW(trimmed, n)) {
    if (n < 0 || n > 3) return false;
    aFormat = static_cast<TKyvProtoListFormat>(n);
    return true;
  }
  const std::u16string upper = AsciiUpperCaseW(trimmed);
  for (const auto& row : kListFormatWords) {
    if (row.Word == upper) {
      aFormat = row.Format;
      return true;
    }
  }
  return false;
}

std::u16string ProxyTypeName(TKyvProxyType aType) {
  // An ordinal past the name table gives an empty name.
  if (aType >= KyvProxyTypeNames.size()) return std::u16string();
  return std::u16string(KyvProxyTypeNames[aType]);
}

bool DigitToClientType(char aChar, TKyvClientType& aType) {
  // Only '0', '1' and '2' map, to ordinals 0 to 2.
  if (aChar < '0' || aChar > '2') return false;
  aType = static_cast<TKyvClientType>(aChar - '0');
  return true;
}

// Only the exact bytes at the exact length match; a null pointer, another length or other text
// gives clt_GATEWAY.
TKyvClientType ClientTypeFromBandChannel(const char* aBytes, int aLength) {
  if (aBytes != nullptr) {
    if (aLength == 9 && std::memcmp(aBytes, "Crosslink", 9) == 0) return clt_CROSSLINK;
    if (aLength == 7 && std::memcmp(aBytes, "PC Only", 7) == 0) return clt_PC;
  }
  return clt_GATEWAY;
}

bool ParsePort(const std::u16string& aText, int32_t& aPort) {
  int32_t n;
  if (!TryStrToIntW(TrimUnicode(aText), n) || !PortInRange(n)) return false;
  aPort = n;
  return true;
}

bool ParsePortAnsi(const std::string& aBytes, int32_t& aPort) {
  int32_t n;
  if (!TryAnsiStrToInt(TrimAnsi(aBytes), n) || !PortInRange(n)) return false;
  aPort = n;
  return true;
}

int32_t ReadIniPort(const TIniFileUTF8& aIni, const std::u16string& aSection,
                    const std::u16string& aKey, int32_t aDefault) {
  int32_t port;
  // The default goes in as text so that a missing key parses back to it; a value that is not a
  // number from 1 to 65535 also gives aDefault.
  if (ParsePort(aIni.ReadString(aSection, aKey, DecimalText(aDefault)), port)) return port;
  return aDefault;
}

int32_t ClampServerReconnectCount(int32_t aValue) {
  // 1 and below become 2, so the count stays from 2 to 10.
  if (aValue <= 1) return 2;
  return aValue > 10 ? 10 : aValue;
}

uint32_t ClampServerReconnectInterval(uint32_t aMs) {
  if (aMs < 1000) return 1000;
  return aMs > 300000 ? 300000 : aMs;
}

int32_t ClampDynPassLatency(int32_t aMs) {
  if (aMs < 0) return 0;
  return aMs > 60000 ? 60000 : aMs;
}

int32_t ClampCourtesyDelay(int32_t aMs) {
  if (aMs < 0) return 0;
  return aMs > 2000 ? 2000 : aMs;
}

int32_t ClampConnectTimeout(int32_t aSeconds) {
  // 0 or less picks 10 s, 1 or 2 rises to 3, above 30 falls to 30: 2 gives 3, 45 gives 30.
  if (aSeconds <= 0) return 10;
  if (aSeconds < 3) return 3;
  return aSeconds > 30 ? 30 : aSeconds;
}

int32_t ClampProxyConnectTimeout(int32_t aSeconds) {
  // 0 or less picks 5 s; 1 to 20 stays as it is.
  if (aSeconds <= 0) return 5;
  return aSeconds > 20 ? 20 : aSeconds;
}

int32_t ClampInvalidStaticPasswordGuardTime(int32_t aMinutes) {
  // 0 or less picks 20 minutes, 1 rises to 2, and above 120 falls to 120.
  if (aMinutes <= 0) return 20;
  if (aMinutes < 2) return 2;
  return aMinutes > 120 ? 120 : aMinutes;
}

std::u16string MakeFullPath(const std::u16string& aPath, const std::u16string& aBase) {
  // Root kind 2 is returned unchanged, kind 0 is joined under aBase with a delimiter and expanded,
  // and any other kind throws.
  switch (PathRootKind(aPath)) {
    case 2:
      return aPath;
    case 0:
      return ExpandFileName(IncludePathDelim(aBase) + aPath);
    default:
      throw Exception(u"Unknown relative path");
  }
}

std::u16string ResolveConfigPath(const std::u16string& aText, const std::u16string& aDefault,
                                 const std::u16string& aBase) {
  std::u16string path = TrimUnicode(aText);
  // A blank text takes aDefault, which then goes through MakeFullPath like any other path.
  if (path.empty()) path = aDefault;
  return MakeFullPath(path, aBase);
}

bool ProbeWriteAccess(const std::u16string& aPath) {
  const std::u16string name = aPath + u".$tmp$";
  const std::string sysName = ToSystemTextHook(name);
  // Created exclusively and never through a link, so the probe cannot be
  // turned into a write on some other file; a leftover probe of an earlier
  // run (or a planted link) is removed and the creation tried once more.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = open(sysName.c_str(), flags, 0600);
  if (fd < 0 && errno == EEXIST && unlink(sysName.c_str()) == 0)
    fd = open(sysName.c_str(), flags, 0600);
  if (fd < 0) {
    RaiseCreateError(errno, name);
    return false;
  }
  int code = 0;
  ssize_t n;
  do {
    // The one-byte write is retried on EINTR; a short write counts as EIO, and a failing close
    // gives its own errno only when the write went well.
    n = write(fd, "1", 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1) code = n < 0 ? errno : EIO;
  if (close(fd) != 0 && code == 0) code = errno;
  // The probe is removed whatever the write gave, and only then is a write error raised.
  unlink(sysName.c_str());
  if (code != 0) RaiseWriteError(code, name);
  return true;
}

std::u16string BackupServerModeText(bool aOn) {
  return std::u16string(u"Backup server mode: ") + (aOn ? u"ON" : u"OFF");
}

std::u16string ConnectingToServerText(const std::u16string& aHost, int32_t aPort) {
  return TextConnectingToServer() + u": " + JoinHostPort(aHost, DecimalText(aPort)) + u" ...";
}

std::u16string ConnectingToProxyText(TKyvProxyType aProxyType, const std::u16string& aHost,
                                     int32_t aPort) {
  // The proxy text, the proxy type's name, a colon and the joined host and port; an unknown type
  // leaves the name empty.
  return TextConnectingToProxy() + u": " + ProxyTypeName(aProxyType) + u":" +
         JoinHostPort(aHost, DecimalText(aPort)) + u" ...";
}

std::u16string DynamicPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail) {
  std::u16string s = u"Dynamic password is requested";
  // The detail follows only when aWithDetail is set, even an empty one.
  if (aWithDetail) s += u": " + aDetail;
  return s;
}

std::u16string StaticPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail) {
  std::u16string s = u"Static password is requested";
  if (aWithDetail) s += u": " + aDetail;
  return s;
}
