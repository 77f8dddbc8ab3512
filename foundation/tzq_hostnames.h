// Punycode (RFC 3492, no case flags), host names between Unicode and their
// ASCII DNS form, and host:port joining.
#pragma once

#include <cstdint>
#include <string>

enum TPunycodeStatus : int {
  pc_Success = 0,
  pc_BadInput = 1,
  pc_BigOutput = 2,
  pc_Overflow = 3,
};

// aOutSize: in, the room in aOutput (bytes); out, the bytes written (only on
// success). Digits are written in lower case; basic code points are copied.
TPunycodeStatus PunycodeEncode(const uint32_t* aInput, uint32_t aCount, uint32_t& aOutSize,
                               char* aOutput);
// aOutSize: in, the room in aOutput (code points); out, the code points
// written (only on success).
TPunycodeStatus PunycodeDecode(const char* aInput, uint32_t aCount, uint32_t& aOutSize,
                               uint32_t* aOutput);

// Label by label at '.': ASCII labels are copied, others become "xn--" + Punycode
// of their UTF-16 units; a label that cannot be encoded keeps its low bytes.
std::string HostToAscii(const std::u16string& aHost);
// Label by label at '.': "xn--" labels are decoded; others, and labels that do
// not decode, are widened byte for byte.
std::u16string HostFromAscii(const std::string& aHost);

// An IPv6 literal in brackets ("[::1]", the form host:port texts show it
// in) without them; any other text unchanged.
std::u16string StripIPv6Brackets(const std::u16string& aHost);
// "::0" -> "::", "[::0]" -> "[::]"; anything else unchanged.
std::u16string ShortenIPv6Any(const std::u16string& aText);
// IPv6 hosts are bracketed (unless already bracketed) before ":" + port.
std::u16string JoinHostPort(const std::u16string& aHost, const std::u16string& aPort);
