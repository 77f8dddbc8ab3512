/*
 * Computes a table-driven reflected CRC-32 over bytes or UTF-16 text, parses hexadecimal text into
 * 32 bits, and produces MD5 digests and padded Base64. The CRC table is built once at compile time
 * and shared read-only by both CRC functions. Md5Digest feeds whole 64-byte blocks to Md5Block,
 * then one or two padded tail blocks. Md5Base64Short chains Md5Digest and Base64Encode, then trims
 * and remaps the text, and CalcServerId returns that unchanged.
 */
#include "foundation/tzq_checksums.h"

#include <array>
#include <cstring>

namespace {

// Each entry is the remainder of one byte value after eight shift steps, XORing in the polynomial
// whenever the bit shifted out is 1, so CrcUpdate can consume a whole byte per lookup.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t r = i;
    for (int k = 0; k < 8; ++k) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
    t[i] = r;
  }
  return t;
}

// Built at compile time: no start-up order to care about, no shared mutable state.
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// ---- MD5 (RFC 1321) ----

constexpr uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kMd5S[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                           5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                           4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                           6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// Callers pass n only from kMd5S, which holds values between 4 and 23, so neither shift reaches
// 32.
inline uint32_t RotL(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Mixes one 64-byte block into the four-word state st, which must hold the previous state. The
// block is read as sixteen little-endian words and run through 64 rounds whose function and word
// order change every 16 rounds. The result is then added to st.
void Md5Block(uint32_t st[4], const unsigned char* blk) {
  uint32_t m[16];
  for (int i = 0; i < 16; ++i)
    m[i] = uint32_t(blk[4 * i]) | uint32_t(blk[4 * i + 1]) << 8 | uint32_t(blk[4 * i + 2]) << 16 |
           uint32_t(blk[4 * i + 3]) << 24;
  uint32_t a = st[0], b = st[1], c = st[2], d = st[3];
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      // g picks the message word for the round; for example, round 17 gives (85 + 1) & 15 = 6.
      g = (5 * i + 1) & 15;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) & 15;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) & 15;
    }
    // Rotates the registers one place; the new b is the only freshly computed value.
    uint32_t t = d;
    d = c;
    c = b;
    b = b + RotL(a + f + kMd5K[i] + m[g], kMd5S[i]);
    a = t;
  }
  st[0] += a;
  st[1] += b;
  st[2] += c;
  st[3] += d;
}

}  // namespace

uint32_t CrcUpdate(uint32_t aPrevCrc, const void* aBytes, int aCount) {
  // A null pointer or a non-positive count leaves the running CRC unchanged, so empty chunks can
  // be chained freely.
  if (aCount <= 0 || aBytes == nullptr) return aPrevCrc;
  const unsigned char* p = static_cast<const unsigned char*>(aBytes);
  // The running value is inverted on entry and on exit, so a result from one call can seed the
  // next and give the CRC of both inputs joined.
  uint32_t r = ~aPrevCrc;
  for (int i = 0; i < aCount; ++i) r = kCrcTable[(r ^ p[i]) & 0xFF] ^ (r >> 8);
  return ~r;
}

uint32_t CrcUpdateUnicode(uint32_t aPrevCrc, const std::u16string& aText) {
  uint32_t r = ~aPrevCrc;
  for (char16_t u : aText) {
    // Low byte first, then high byte, matching what CrcUpdate would see for the UTF-16
    // little-endian bytes.
    r = kCrcTable[(r ^ (u & 0xFF)) & 0xFF] ^ (r >> 8);
    r = kCrcTable[(r ^ (u >> 8)) & 0xFF] ^ (r >> 8);
  }
  // For empty text r is ~aPrevCrc, so both branches would give aPrevCrc.
  return aText.empty() ? aPrevCrc : ~r;
}

bool TryHexToUInt32(const std::u16string& aText, uint32_t& aValue) {
  size_t i = 0;
  while (i < aText.size() && aText[i] <= 32) ++i;
  if (i == aText.size()) return false;
  uint32_t v = 0;
  for (; i < aText.size(); ++i) {
    char16_t c = aText[i];
    uint32_t d;
    if (c >= u'0' && c <= u'9')
      d = c - u'0';
    else if (c >= u'A' && c <= u'F')
      d = c - u'A' + 10;
    else if (c >= u'a' && c <= u'f')
      d = c - u'a' + 10;
    else
      return false;
    // When v already uses its top four bits, one more digit would push them out. For example, a
    // ninth digit after "FFFFFFFF" fails, while leading zeros keep v at 0 and never trip this.
    if (v > 0x0FFFFFFFu) return false;
    v = (v << 4) + d;
  }
  aValue = v;
  return true;
}

std::string Md5Digest(const std::string& aBytes) {
  uint32_t st[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aBytes.data());
  const size_t n = aBytes.size();
  size_t off = 0;
  for (; n - off >= 64; off += 64) Md5Block(st, p + off);
  // Tail: the rest, 0x80, zeros, then the bit length as 64-bit little-endian.
  unsigned char tail[128] = {};
  const size_t rest = n - off;
  if (rest) std::memcpy(tail, p + off, rest);
  // rest is at most 63 here, so the 0x80 marker always fits.
  tail[rest] = 0x80;
  // The bit length needs the last 8 bytes of a block, so a remainder of 56 or more takes a second
  // block. For example, 60 bytes puts the marker at 60 and the length at 120..127.
  const size_t tailLen = rest < 56 ? 64 : 128;
  const uint64_t bits = uint64_t(n) * 8;
  for (int i = 0; i < 8; ++i) tail[tailLen - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
  Md5Block(st, tail);
  if (tailLen == 128) Md5Block(st, tail + 64);
  std::string out(16, '\0');
  // The digest is the four state words in order, each written little-endian.
  for (int i = 0; i < 16; ++i) out[i] = static_cast<char>(st[i / 4] >> (8 * (i % 4)));
  return out;
}

std::string Base64Encode(const std::string& aBytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(aBytes.data());
  const size_t n = aBytes.size();
  std::string out;
  // Every started group of three bytes yields four characters; for example, 4 bytes reserve 8.
  out.reserve((n + 2) / 3 * 4);
  size_t i = 0;
  for (; n - i >= 3; i += 3) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two pad signs; two leftover bytes give three
  // characters and one pad sign.
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string Md5Base64Short(const std::string& aBytes) {
  // The 16-byte digest encodes to 24 characters whose last two are the "==" padding, so the first
  // 22 keep every data character.
  std::string s = Base64Encode(Md5Digest(aBytes)).substr(0, 22);
  for (char& c : s) {
    if (c == '+')
      c = '[';
    else if (c == '/')
      c = ']';
  }
  return s;
}

std::string CalcServerId(const std::string& aBytes) { return Md5Base64Short(aBytes); }
