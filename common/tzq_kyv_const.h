// Typed constant tables shared by the network side, the engine and the
// console: configuration keys, enumeration names with their aliases and the
// rights of each privilege.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "common/tzq_kyv_types.h"

// One row of an alias table. Word is compared exactly against input that the parsers have already
// upper-cased in ASCII, so each Word must be written in upper case. Ordinal holds the enumeration
// value as a byte, which lets one row type serve both the proxy table and the client type table
// before the parser casts it back.
struct TKyvWordOrdinal {
  std::u16string_view Word;
  uint8_t Ordinal;
};

inline constexpr std::array<std::u16string_view, 8> KyvOptionKeys{
    u"ConnectTimeout", u"ActivityTimeout",  u"ProxyConnectTimeout", u"ProtoListFormat",
    u"ProtoSoundAck",  u"ProtoUnicode",     u"ProtoShortFrames",    u"ProtoSpeakerInfo"};

inline constexpr std::array<std::u16string_view, 6> KyvExtensionWords{
    u"ListFormat", u"SoundAck", u"UTF8", u"ShortFrames", u"CompressList", u"SpeakerInfo"};

// Indexed by TKyvProxyType.
inline constexpr std::array<std::u16string_view, 5> KyvProxyTypeNames{
    u"NONE", u"SYSTEM", u"HTTP", u"SOCKS4", u"SOCKS5"};

// A single S means SYSTEM, not a SOCKS type: SOCKS needs its digit, as in S4 or S5. The search
// takes the first row that matches, and the declared size must equal the number of rows given.
inline constexpr std::array<TKyvWordOrdinal, 17> KyvProxyTypeAliases{{
    {u"N", KYV_PROXY_TYPE_NONE},      {u"NO", KYV_PROXY_TYPE_NONE},
    {u"NOT", KYV_PROXY_TYPE_NONE},    {u"NON", KYV_PROXY_TYPE_NONE},
    {u"NONE", KYV_PROXY_TYPE_NONE},   {u"S", KYV_PROXY_TYPE_SYSTEM},
    {u"SY", KYV_PROXY_TYPE_SYSTEM},   {u"SYS", KYV_PROXY_TYPE_SYSTEM},
    {u"SYST", KYV_PROXY_TYPE_SYSTEM}, {u"SYSTEM", KYV_PROXY_TYPE_SYSTEM},
    {u"H", KYV_PROXY_TYPE_HTTP},      {u"HT", KYV_PROXY_TYPE_HTTP},
    {u"HTTP", KYV_PROXY_TYPE_HTTP},   {u"SOCKS4", KYV_PROXY_TYPE_SOCKS4},
    {u"S4", KYV_PROXY_TYPE_SOCKS4},   {u"SOCKS5", KYV_PROXY_TYPE_SOCKS5},
    {u"S5", KYV_PROXY_TYPE_SOCKS5},
}};

// Indexed by TKyvClientPrivilege.
inline constexpr std::array<std::u16string_view, 5> KyvClientPrivilegeNames{
    u"NONE", u"USER", u"ADMIN", u"NETOWNER", u"SERVOWNER"};

// Indexed by TKyvClientType.
inline constexpr std::array<std::u16string_view, 3> KyvClientTypeNames{u"CROSSLINK", u"GATEWAY",
                                                                       u"PC"};

// Like the proxy table, each type has its full name, short forms and one letter, so C, G and P all
// parse.
inline constexpr std::array<TKyvWordOrdinal, 11> KyvClientTypeAliases{{
    {u"CROSSLINK", clt_CROSSLINK},
    {u"CROSS", clt_CROSSLINK},
    {u"CL", clt_CROSSLINK},
    {u"C", clt_CROSSLINK},
    {u"GATEWAY", clt_GATEWAY},
    {u"GATE", clt_GATEWAY},
    {u"GW", clt_GATEWAY},
    {u"G", clt_GATEWAY},
    {u"PC", clt_PC},
    {u"PCONLY", clt_PC},
    {u"P", clt_PC},
}};

// Indexed by TKyvVisibleStatus.
inline constexpr std::array<std::u16string_view, 3> KyvVisibleStatusNames{
    u"AVAILABLE", u"NOTAVAILABLE", u"ABSENT"};
// Same order as KyvVisibleStatusNames, so one index gives both the long and the short name.
inline constexpr std::array<std::u16string_view, 3> KyvVisibleStatusShortNames{u"AV", u"NA",
                                                                               u"AB"};

// Rights bits per TKyvClientPrivilege.
inline constexpr uint8_t KYV_RIGHT_ADMIN_COMMANDS = 0x01;
inline constexpr uint8_t KYV_RIGHT_OWNER_COMMANDS = 0x02;
inline constexpr uint8_t KYV_RIGHT_ACCESS_LIST = 0x04;
// Indexed by TKyvClientPrivilege. NONE and USER get no rights and ADMIN gets 1 (admin commands
// only). NETOWNER and SERVOWNER get 7, the three bits together. An ADMIN test for the access list
// gives 1 & 0x04 = 0.
inline constexpr std::array<uint8_t, 5> KyvRightsPerPrivilege{0, 0, 1, 7, 7};

// Indexed by the engine's password cycle (static, dynamic by e-mail, dynamic
// by server).
inline constexpr std::array<std::u16string_view, 3> KyvPasswordCycleNames{
    u"Static", u"Dynamic/EMail", u"Dynamic/Server"};

// Indexed by TKyvProtoListFormat.
inline constexpr std::array<std::u16string_view, 4> KyvProtoListFormatNames{u"KYV", u"NOLIST",
                                                                            u"COUNT", u"DIFF"};
