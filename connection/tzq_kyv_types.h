// Network-side enumerations, and the small stateless routines through which
// configuration words, ports and times of the network side are read and
// bounded, the path helpers of the configuration and a few console texts.
#pragma once

#include <cstdint>
#include <string>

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
// Creates, writes and deletes aPath + ".$tmp$"; a failure raises the file error.
bool ProbeWriteAccess(const std::u16string& aPath);

std::u16string BackupServerModeText(bool aOn);
std::u16string ConnectingToServerText(const std::u16string& aHost, int32_t aPort);
std::u16string ConnectingToProxyText(TKyvProxyType aProxyType, const std::u16string& aHost,
                                     int32_t aPort);
std::u16string DynamicPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail);
std::u16string StaticPasswordRequestedText(bool aWithDetail, const std::u16string& aDetail);
