#include "common/tzq_kyv_types.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "common/tzq_kyv_const.h"
#include "common/tzq_kyv_texts.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_inifile.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_types.h"

namespace {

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

}  // namespace

bool PortInRange(int32_t aValue) { return aValue >= 1 && aValue <= 65535; }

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
  if (aType >= KyvProxyTypeNames.size()) return std::u16string();
  return std::u16string(KyvProxyTypeNames[aType]);
}

bool DigitToClientType(char aChar, TKyvClientType& aType) {
  if (aChar < '0' || aChar > '2') return false;
  aType = static_cast<TKyvClientType>(aChar - '0');
  return true;
}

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
  if (ParsePort(aIni.ReadString(aSection, aKey, DecimalText(aDefault)), port)) return port;
  return aDefault;
}

int32_t ClampServerReconnectCount(int32_t aValue) {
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
  if (aSeconds <= 0) return 10;
  if (aSeconds < 3) return 3;
  return aSeconds > 30 ? 30 : aSeconds;
}

int32_t ClampProxyConnectTimeout(int32_t aSeconds) {
  if (aSeconds <= 0) return 5;
  return aSeconds > 20 ? 20 : aSeconds;
}

int32_t ClampInvalidStaticPasswordGuardTime(int32_t aMinutes) {
  if (aMinutes <= 0) return 20;
  if (aMinutes < 2) return 2;
  return aMinutes > 120 ? 120 : aMinutes;
}

std::u16string MakeFullPath(const std::u16string& aPath, const std::u16string& aBase) {
  switch (PathRootKind(aPath)) {
    case 2:
      return aPath;
    case 1:
      // A drive and a path relative to that drive's current directory, or
      // a path from the root of the current drive: the system completes it.
      return ExpandFileName(aPath);
    case 0:
      return ExpandFileName(IncludePathDelim(aBase) + aPath);
    default:
      throw Exception(u"Unknown relative path");
  }
}

std::u16string ResolveConfigPath(const std::u16string& aText, const std::u16string& aDefault,
                                 const std::u16string& aBase) {
  std::u16string path = TrimUnicode(aText);
  if (path.empty()) path = aDefault;
  return MakeFullPath(path, aBase);
}

bool ProbeWriteAccess(const std::u16string& aPath) {
  // A probe of a name of its own: runs that start together test the same
  // folder at the same moment, and one must not take another's probe for a
  // lack of rights. Made exclusively, and reached as the data files are (a
  // link or folder on the way that another user could have put there is
  // refused), so the probe cannot be turned into a write on some other
  // file; a name already taken (by a probe of another run, or planted) is
  // left alone and another one tried.
  const std::u16string dir = ExtractFileDir(aPath);
  // Where the system has files without a name, the probe is one: a run
  // killed at any moment leaves nothing (root probing a service user's
  // sticky folder would leave a file that user cannot remove). A probe
  // that fails is made again by name below, for the message.
  if (ProbeUnnamedFileCode(dir) == 0) {
    RemoveEntriesByPrefixCode(dir, ExtractFileName(aPath) + u".$tmp$");
    return true;
  }
  TBlockFile f;
  int counter = 0;
  std::u16string name;
  int code = 0;
  for (int attempt = 0; attempt < 16; ++attempt) {
    name = aPath + TempSubdirName(dir, u"$tmp", counter);
    code = OpenOwnFileCode(name, fmOpenWrite | ofCreate | ofExclusive, SecretCreateMode, f.Fd);
    if (!IsNameTakenCode(code)) break;
  }
  f.Name = name;
  RaiseCreateError(code, name);
  code = BlockWriteCode(f, "1", 1);
  int closeCode = CloseFileCode(f);
  if (code == 0) code = closeCode;
  DeleteFileCode(name);
  RaiseWriteError(code, name);
  // Probes of runs that were killed in the middle go too. One of a run that
  // probes right now may go with them: that run has its file open already,
  // and its own removal finding nothing is no error.
  RemoveEntriesByPrefixCode(dir, ExtractFileName(aPath) + u".$tmp$");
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
  return TextConnectingToProxy() + u": " + ProxyTypeName(aProxyType) + u":" +
         JoinHostPort(aHost, DecimalText(aPort)) + u" ...";
}

std::u16string DynamicPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail) {
  std::u16string s = u"Dynamic password is requested";
  if (aWithDetail) s += u": " + aDetail;
  return s;
}

std::u16string StaticPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail) {
  std::u16string s = u"Static password is requested";
  if (aWithDetail) s += u": " + aDetail;
  return s;
}

// ---- Wire items of the server protocol.

#include "foundation/tzq_ansi_unicode_converter.h"

namespace {

constexpr char kHexDigitsUpper[] = "0123456789ABCDEF";

int HexDigitValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  return -1;
}

void AppendHexByte(std::string& aOut, uint32_t aByte) {
  aOut += kHexDigitsUpper[(aByte >> 4) & 0xF];
  aOut += kHexDigitsUpper[aByte & 0xF];
}

bool ReadHexByte(const char* aAt, uint32_t& aByte) {
  const int hi = HexDigitValue(aAt[0]);
  const int lo = HexDigitValue(aAt[1]);
  if (hi < 0 || lo < 0) return false;
  aByte = static_cast<uint32_t>(hi * 16 + lo);
  return true;
}

bool IsHighSurrogate(char16_t aUnit) { return aUnit >= 0xD800 && aUnit <= 0xDBFF; }

}  // namespace

std::string MakeTag(const std::string& aName, const std::string& aValue) {
  if (aName.empty()) return std::string();
  std::string s;
  s.reserve(aName.size() * 2 + aValue.size() + 5);
  s += '<';
  s += aName;
  s += '>';
  s += aValue;
  s += "</";
  s += aName;
  s += '>';
  return s;
}

std::string MakeTagChar(const std::string& aName, char aChar) {
  return MakeTag(aName, std::string(1, aChar));
}

bool ExtractTag(const std::string& aName, const std::string& aLine, std::string& aValue) {
  if (aName.empty() || aLine.empty()) return false;
  const std::string open = "<" + aName + ">";
  const size_t p = aLine.find(open);
  if (p == std::string::npos) return false;
  const size_t from = p + open.size();
  const size_t q = aLine.find("</" + aName + ">", from);
  if (q == std::string::npos) return false;
  aValue = aLine.substr(from, q - from);
  return true;
}

std::u16string FormatQuotedValue(const std::u16string& aText, const std::string& aValue) {
  return aText + u": \"" + AnsiToWideExtend(aValue) + u"\"";
}

std::string MakeHexLenPrefixed(const std::string& aData) {
  const uint64_t len = aData.size();
  std::string s;
  s.reserve(aData.size() + 10);
  if (len <= 127) {
    AppendHexByte(s, static_cast<uint32_t>(len));
  } else {
    const int count = len <= 0xFF ? 1 : len <= 0xFFFF ? 2 : len <= 0xFFFFFF ? 3 : 4;
    AppendHexByte(s, 0x80u + static_cast<uint32_t>(count));
    for (int i = count - 1; i >= 0; --i) AppendHexByte(s, static_cast<uint32_t>(len >> (8 * i)));
  }
  s += aData;
  return s;
}

std::string MakeLenTag(char aTag, const std::string& aData) {
  if (aData.empty()) return std::string();
  return std::string(1, aTag) + MakeHexLenPrefixed(aData);
}

std::string MakeUtf8LenTag(char aTag, const std::u16string& aText) {
  if (aText.empty()) return std::string();
  return MakeLenTag(aTag, UnicodeToUtf8(aText));
}

bool ParseHexLength(const char*& aCursor, const char* aEnd, uint32_t& aLength) {
  const char* p = aCursor;
  uint32_t b = 0;
  if (p == nullptr || aEnd - p < 2 || !ReadHexByte(p, b)) return false;
  p += 2;
  uint32_t len = b;
  if (b > 0x80) {
    // Four length bytes already cover any 32-bit length; a larger count is
    // no length this client can have sent or can hold.
    if (b > 0x84) return false;
    const int count = static_cast<int>(b - 0x80);
    if (aEnd - p < 2 * count) return false;
    len = 0;
    for (int i = 0; i < count; ++i, p += 2) {
      if (!ReadHexByte(p, b)) return false;
      len = (len << 8) | b;
    }
  }
  if (static_cast<uint64_t>(aEnd - p) < len) return false;
  aCursor = p;
  aLength = len;
  return true;
}

bool HexToIntAnsi(const char* aData, int aLen, uint32_t& aValue) {
  uint32_t v = 0;
  for (int i = 0; i < aLen; ++i) {
    const int d = HexDigitValue(aData[i]);
    if (d < 0) return false;
    if (v > 0x0FFFFFFFu) throw EIntOverflow("Integer overflow");
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  aValue = v;
  return true;
}

std::string UnicodeToAnsiLimited(const TAnsiUnicodeConverter& aConverter, int aLimit,
                                 const std::u16string& aText) {
  std::u16string text = aText;
  std::string out = aConverter.UnicodeToAnsi(text);
  while (out.size() > static_cast<size_t>(aLimit < 0 ? 0 : aLimit) && !text.empty()) {
    size_t cut = text.size() - 1;
    if (cut > 0 && IsHighSurrogate(text[cut - 1])) --cut;
    text.resize(cut);
    out = aConverter.UnicodeToAnsi(text);
  }
  return out;
}

std::u16string TrimTruncate(const std::u16string& aText, int aCount) {
  std::u16string s = TrimUnicode(aText);
  const size_t n = aCount < 0 ? 0 : static_cast<size_t>(aCount);
  if (s.size() > n) {
    size_t cut = n;
    if (cut > 0 && IsHighSurrogate(s[cut - 1])) --cut;
    s.resize(cut);
  }
  return TrimUnicode(s);
}
