// CRC-32, hexadecimal parse, MD5 and Base64, and the short MD5 identifier.
#pragma once

#include <cstdint>
#include <string>

// Reflected CRC-32 (polynomial 0xEDB88320). Starting from 0 this is the
// common CRC-32; continuing from a previous result gives the CRC of the
// concatenated bytes. A count of 0 or less returns aPrevCrc.
uint32_t CrcUpdate(uint32_t aPrevCrc, const void* aBytes, int aCount);
// CrcUpdate over the text's UTF-16 little-endian bytes (2 per unit).
uint32_t CrcUpdateUnicode(uint32_t aPrevCrc, const std::u16string& aText);

// Leading units 0..32 are skipped, then only hex digits up to the end; at most
// 32 bits of value (leading zeros are free). aValue is written only on success.
bool TryHexToUInt32(const std::u16string& aText, uint32_t& aValue);

// RFC 1321 digest, 16 bytes.
std::string Md5Digest(const std::string& aBytes);
// RFC 4648 Base64, standard alphabet, with padding.
std::string Base64Encode(const std::string& aBytes);

// The first 22 Base64 characters of the MD5 digest, '+' -> '[' and '/' -> ']'.
std::string Md5Base64Short(const std::string& aBytes);
// The identifier printed by the SERVERID command.
std::string CalcServerId(const std::string& aBytes);
