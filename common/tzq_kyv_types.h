// Network-side enumerations, and the small stateless routines through which
// configuration words, ports and times of the network side are read and
// bounded, the path helpers of the configuration and a few console texts.
#pragma once

#include <cstdint>
#include <string>

#include "common/tzq_kyv_blocks.h"
#include "foundation/tzq_sysutils.h"

class TIniFileUTF8;

enum TKyvClientType : uint8_t { clt_CROSSLINK, clt_GATEWAY, clt_PC };

enum TKyvVisibleStatus : uint8_t { vs_Available, vs_NotAvailable, vs_Absent };

// The values are the low two bits of the extension flags.
enum TKyvProtoListFormat : uint8_t {
  ProtoListFormat_KYV,
  ProtoListFormat_NOLIST,
  ProtoListFormat_COUNT,
  ProtoListFormat_DIFF
};

enum TKyvProxyType : uint8_t {
  KYV_PROXY_TYPE_NONE,
  KYV_PROXY_TYPE_SYSTEM,
  KYV_PROXY_TYPE_HTTP,
  KYV_PROXY_TYPE_SOCKS4,
  KYV_PROXY_TYPE_SOCKS5
};

enum TKyvClientPrivilege : uint8_t {
  clpr_NONE,
  clpr_USER,
  clpr_ADMIN,
  clpr_NETOWNER,
  clpr_SERVOWNER
};

// Word parsers. The word is upper-cased in its ASCII letters and compared
// whole; ParseClientType and ParseProxyType do not trim (callers pass trimmed
// words), ParseProtoListFormat trims and takes a number 0..3 first.
bool ParseClientType(const std::u16string& aText, TKyvClientType& aType);
bool ParseProxyType(const std::u16string& aText, TKyvProxyType& aType);
bool ParseProtoListFormat(const std::u16string& aText, TKyvProtoListFormat& aFormat);

std::u16string ProxyTypeName(TKyvProxyType aType);

bool DigitToClientType(char aChar, TKyvClientType& aType);
TKyvClientType ClientTypeFromBandChannel(const char* aBytes, int aLength);

// Ports are 1..65535.
bool PortInRange(int32_t aValue);
bool ParsePort(const std::u16string& aText, int32_t& aPort);
bool ParsePortAnsi(const std::string& aBytes, int32_t& aPort);
int32_t ReadIniPort(const TIniFileUTF8& aIni, const std::u16string& aSection,
                    const std::u16string& aKey, int32_t aDefault);

int32_t ClampServerReconnectCount(int32_t aValue);
uint32_t ClampServerReconnectInterval(uint32_t aMs);
int32_t ClampDynPassLatency(int32_t aMs);
int32_t ClampCourtesyDelay(int32_t aMs);
int32_t ClampConnectTimeout(int32_t aSeconds);
int32_t ClampProxyConnectTimeout(int32_t aSeconds);
int32_t ClampInvalidStaticPasswordGuardTime(int32_t aMinutes);

// An absolute path is kept; any other is joined to aBase and the "." and ".."
// steps are resolved.
std::u16string MakeFullPath(const std::u16string& aPath, const std::u16string& aBase);
std::u16string ResolveConfigPath(const std::u16string& aText, const std::u16string& aDefault,
                                 const std::u16string& aBase);
// Creates and writes a file without a name in aPath's folder, where the
// system has them, else creates, writes and deletes aPath + ".$tmp$..."; a
// failure raises the file error.
bool ProbeWriteAccess(const std::u16string& aPath);

std::u16string BackupServerModeText(bool aOn);
std::u16string ConnectingToServerText(const std::u16string& aHost, int32_t aPort);
std::u16string ConnectingToProxyText(TKyvProxyType aProxyType, const std::u16string& aHost,
                                     int32_t aPort);
std::u16string DynamicPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail);
std::u16string StaticPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail);

// ---- Wire items of the server protocol and the sound message layouts.

class TAnsiUnicodeConverter;

// The version the client announces unless the configuration pretends another.
inline constexpr int32_t KyvClientVersion = 2014004;

// 200 ms: the GSM payload of one full sound message.
using TKyvGSMFrame = std::array<TKyvGSMBlock, 5>;

// These lie on the TCP stream exactly as in memory.
#pragma pack(push, 1)
struct TKyvProtoSoundData {
  // Outgoing: CR LF. Incoming: the 1-based speaker index, big-endian.
  uint8_t CRLF_OR_SI[2];
  TKyvGSMFrame GSMFrame;
};

// Under short frames only the index and the first block are filled.
struct TKyvProtoRxSoundData {
  TKyvProtoSoundData RxData;
};

// "TX1", or "TX8" under short frames, where only the first 70 bytes are sent.
struct TKyvProtoClientTxSoundData {
  char Cmd[3];
  TKyvProtoSoundData TxData;
};
#pragma pack(pop)

static_assert(sizeof(TKyvGSMFrame) == 325, "a GSM frame is 325 bytes");
static_assert(sizeof(TKyvProtoSoundData) == 327, "a sound body is 327 bytes");
static_assert(sizeof(TKyvProtoRxSoundData) == 327, "a received sound body is 327 bytes");
static_assert(sizeof(TKyvProtoClientTxSoundData) == 330, "a sound message is 330 bytes");

inline constexpr int KyvShortRxSoundBytes = 2 + KyvGSMBlockBytes;      // 67
inline constexpr int KyvShortTxSoundBytes = 3 + 2 + KyvGSMBlockBytes;  // 70

// <name>value</name>; the value is not escaped. An empty name gives "".
std::string MakeTag(const std::string& aName, const std::string& aValue);
std::string MakeTagChar(const std::string& aName, char aChar);
// The bytes between the first <name> and the first </name> after it.
bool ExtractTag(const std::string& aName, const std::string& aLine, std::string& aValue);
// text: "value", the bytes widened one by one; for error messages.
std::u16string FormatQuotedValue(const std::u16string& aText, const std::string& aValue);

// Length-prefixed items: the byte count in upper-case hex, two digits per
// byte: up to 127 as one byte, above as a count byte 81..84 and that many
// length bytes, most significant first.
std::string MakeHexLenPrefixed(const std::string& aData);
// Tag byte, length, data; empty data leaves the item out ("").
std::string MakeLenTag(char aTag, const std::string& aData);
std::string MakeUtf8LenTag(char aTag, const std::u16string& aText);
// Reads a length at aCursor and advances past it. The count byte may be at
// most 84, and the length must fit in the bytes between the new cursor and
// aEnd, since the server's length is about to index that buffer. On any
// failure the cursor stays where it was.
bool ParseHexLength(const char*& aCursor, const char* aEnd, uint32_t& aLength);
// aLen hex digits of either case; raises EIntOverflow "Integer overflow" when
// the value no longer fits in 32 bits.
bool HexToIntAnsi(const char* aData, int aLen, uint32_t& aValue);

// Whole characters of at most aLimit bytes in the converter's charset.
std::string UnicodeToAnsiLimited(const TAnsiUnicodeConverter& aConverter, int aLimit,
                                 const std::u16string& aText);
// Trimmed, the first aCount characters, trimmed again; a surrogate pair is
// kept or dropped whole.
std::u16string TrimTruncate(const std::u16string& aText, int aCount);
