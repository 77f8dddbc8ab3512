/*
 * Converts host names between Unicode and their ASCII label form through a Punycode codec, and
 * formats host and port text around IPv6 literals. PunycodeEncode and PunycodeDecode share the
 * constants, the Threshold digit bound and the Adapt bias update, so the two directions stay in
 * step. HostToAscii and HostFromAscii split the name at '.', run each label through the codec, and
 * fall back to a byte conversion for any label it does not accept. The IPv6 helpers work on text
 * alone, and JoinHostPort calls ShortenIPv6Any.
 */
#include "foundation/tzq_hostnames.h"

#include <limits>
#include <vector>

#include "foundation/tzq_types.h"

namespace {

// The encoder and the decoder must use the same values here, or a label does not come back as it
// went in.
constexpr uint32_t kBase = 36;
constexpr uint32_t kTMin = 1;
constexpr uint32_t kTMax = 26;
constexpr uint32_t kSkew = 38;
constexpr uint32_t kDamp = 700;
constexpr uint32_t kInitialBias = 72;
constexpr uint32_t kInitialN = 128;
constexpr char kDelimiter = '-';
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();

// Longer labels are copied as bytes: the codec is quadratic in the label
// length and counts in 32 bits, and a DNS label has at most 63 bytes anyway.
constexpr size_t kMaxCodedLabel = 4096;

inline bool IsBasic(uint32_t cp) { return cp < 0x80; }

// 0..25 -> 'a'..'z', 26..35 -> '0'..'9'.
inline char EncodeDigit(uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26)); }

// A byte's digit value, or kBase when it is none.
inline uint32_t DecodeDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0' + 26;
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a';
  return kBase;
}

// Example for the first delta 745 with one point: 745/700=1, plus 1/1 gives 2, which is at most
// 455, so the result is 0 + 36*2/40 = 1.
uint32_t Adapt(uint32_t delta, uint32_t numPoints, bool firstTime) {
  delta = firstTime ? delta / kDamp : delta >> 1;
  delta += delta / numPoints;
  uint32_t k = 0;
  while (delta > ((kBase - kTMin) * kTMax) / 2) {
    delta /= kBase - kTMin;
    k += kBase;
  }
  return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
}

// k-bias clamped to [1,26]: with bias 72, k=36 gives 1, k=80 gives 8 and k=108 gives 26.
inline uint32_t Threshold(uint32_t k, uint32_t bias) {
  return k <= bias ? kTMin : (k >= bias + kTMax ? kTMax : k - bias);
}

}  // namespace

TPunycodeStatus PunycodeEncode(const uint32_t* aInput, uint32_t aCount, uint32_t& aOutSize,
                               char* aOutput) {
  if (aCount > 0 && aInput == nullptr) return pc_BadInput;
  // A null output buffer leaves no room, so any label that writes a byte returns pc_BigOutput; an
  // empty input still succeeds with size 0.
  const uint32_t maxOut = aOutput ? aOutSize : 0;
  uint32_t out = 0;

  for (uint32_t j = 0; j < aCount; ++j) {
    if (IsBasic(aInput[j])) {
      if (out >= maxOut) return pc_BigOutput;
      aOutput[out++] = static_cast<char>(aInput[j]);
    }
  }
  // The delimiter is written only after at least one basic code point, so a label with no ASCII at
  // all begins directly with digits.
  const uint32_t b = out;
  uint32_t h = b;
  if (b > 0) {
    if (out >= maxOut) return pc_BigOutput;
    aOutput[out++] = kDelimiter;
  }

  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  while (h < aCount) {
    uint32_t m = kMaxInt;
    for (uint32_t j = 0; j < aCount; ++j)
      if (aInput[j] >= n && aInput[j] < m) m = aInput[j];
    // Checked before the product is formed, because (m-n)*(h+1) added to delta could wrap past
    // 2^32.
    if (m - n > (kMaxInt - delta) / (h + 1)) return pc_Overflow;
    delta += (m - n) * (h + 1);
    n = m;
    for (uint32_t j = 0; j < aCount; ++j) {
      if (aInput[j] < n) {
        // Each code point below n that the scan passes adds one to delta; a wrap back to zero is
        // reported as overflow.
        if (++delta == 0) return pc_Overflow;
      }
      if (aInput[j] == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          // This check also runs before the break, so it covers the final digit written after the
          // loop.
          if (out >= maxOut) return pc_BigOutput;
          const uint32_t t = Threshold(k, bias);
          if (q < t) break;
          // Example with q=10 and bias 72: at k=36, t=1 and the digit is 1+9%35=10 ('k'), and q
          // becomes 0; at k=72, 0<1 ends the loop and 'a' follows, giving "ka".
          aOutput[out++] = EncodeDigit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        aOutput[out++] = EncodeDigit(q);
        // The first deltas are scaled by kDamp only for the first non-basic code point (h==b).
        bias = Adapt(delta, h + 1, h == b);
        delta = 0;
        ++h;
      }
    }
    ++delta;
    ++n;
  }
  aOutSize = out;
  return pc_Success;
}

TPunycodeStatus PunycodeDecode(const char* aInput, uint32_t aCount, uint32_t& aOutSize,
                               uint32_t* aOutput) {
  if (aCount > 0 && aInput == nullptr) return pc_BadInput;
  const unsigned char* in = reinterpret_cast<const unsigned char*>(aInput);
  const uint32_t maxOut = aOutput ? aOutSize : 0;

  // Basic code points: everything before the last delimiter.
  uint32_t b = 0;
  // A '-' only at position 0 also leaves b at 0, so decoding starts at that '-'; it is no digit,
  // and the result is pc_BadInput.
  for (uint32_t j = 0; j < aCount; ++j)
    if (in[j] == kDelimiter) b = j;
  if (b > maxOut) return pc_BigOutput;
  uint32_t out = 0;
  for (uint32_t j = 0; j < b; ++j) {
    if (!IsBasic(in[j])) return pc_BadInput;
    aOutput[out++] = in[j];
  }

  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  // out counts the code points placed so far, and each pass decodes one delta and inserts one code
  // point.
  for (uint32_t pos = b > 0 ? b + 1 : 0; pos < aCount; ++out) {
    const uint32_t oldi = i;
    uint32_t w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (pos >= aCount) return pc_BadInput;
      const uint32_t digit = DecodeDigit(in[pos++]);
      if (digit >= kBase) return pc_BadInput;
      if (digit > (kMaxInt - i) / w) return pc_Overflow;
      i += digit * w;
      const uint32_t t = Threshold(k, bias);
      if (digit < t) break;
      if (w > kMaxInt / (kBase - t)) return pc_Overflow;
      w *= kBase - t;
    }
    // i-oldi is the delta just read; oldi is 0 only for the first one.
    bias = Adapt(i - oldi, out + 1, oldi == 0);
    if (i / (out + 1) > kMaxInt - n) return pc_Overflow;
    n += i / (out + 1);
    // The quotient moves n on to the next code point, and the remainder is where that code point
    // is inserted among the out+1 places.
    i %= out + 1;
    if (out >= maxOut) return pc_BigOutput;
    // Later entries move right by one; i is then advanced so that the next delta counts from just
    // after the insert.
    for (uint32_t j = out; j > i; --j) aOutput[j] = aOutput[j - 1];
    aOutput[i++] = n;
  }
  aOutSize = out;
  return pc_Success;
}

std::string HostToAscii(const std::u16string& aHost) {
  std::string result;
  result.reserve(aHost.size());
  size_t start = 0;
  for (;;) {
    size_t end = aHost.find(u'.', start);
    if (end == std::u16string::npos) end = aHost.size();

    bool ascii = true;
    for (size_t j = start; j < end; ++j)
      if (aHost[j] >= 128) ascii = false;

    bool copied = false;
    if (!ascii && end - start <= kMaxCodedLabel) {
      const uint32_t count = static_cast<uint32_t>(end - start);
      // Each UTF-16 unit counts as one code point, so a surrogate pair is encoded as two values.
      std::vector<uint32_t> cps(aHost.begin() + start, aHost.begin() + end);
      // Each variable-length delta takes at most 7 digits below 2^32; allow 12.
      uint32_t outSize = count * 12 + 16;
      std::string enc(outSize, '\0');
      if (PunycodeEncode(cps.data(), count, outSize, &enc[0]) == pc_Success) {
        result += "xn--";
        result.append(enc.data(), outSize);
        copied = true;
      }
    }
    if (!copied) result += WideToAnsiTruncate(aHost.substr(start, end - start));

    // An empty host, or one that ends in '.', still yields a final empty label, so the dots are
    // kept as they are.
    if (end == aHost.size()) break;
    result += '.';
    start = end + 1;
  }
  return result;
}

namespace {

// Code points become UTF-16 units; those beyond the first plane become
// surrogate pairs. False for values beyond U+10FFFF.
bool AppendCodePoints(std::u16string& aDest, const uint32_t* aCps, uint32_t aCount) {
  for (uint32_t j = 0; j < aCount; ++j) {
    const uint32_t c = aCps[j];
    if (c < 0x10000) {
      aDest += static_cast<char16_t>(c);
    } else if (c <= 0x10FFFF) {
      // Example: U+1F600 gives 0xF600, which splits into 0xD83D and 0xDE00.
      aDest += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      aDest += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::u16string HostFromAscii(const std::string& aHost) {
  std::u16string result;
  result.reserve(aHost.size());
  size_t start = 0;
  for (;;) {
    size_t end = aHost.find('.', start);
    if (end == std::string::npos) end = aHost.size();
    const size_t len = end - start;

    bool decoded = false;
    // The prefix must be lower case, and a label of just "xn--" is copied as it is.
    if (len > 4 && len <= kMaxCodedLabel && aHost.compare(start, 4, "xn--") == 0) {
      const uint32_t count = static_cast<uint32_t>(len - 4);
      std::vector<uint32_t> cps(count);
      // Every decoded code point consumes at least one input byte, so count code points are always
      // enough room.
      uint32_t outSize = count;
      if (PunycodeDecode(aHost.data() + start + 4, count, outSize, cps.data()) == pc_Success) {
        std::u16string label;
        if (AppendCodePoints(label, cps.data(), outSize)) {
          result += label;
          decoded = true;
        }
      }
    }
    if (!decoded) result += AnsiBufToWideExtend(aHost.data() + start, static_cast<int>(len));

    if (end == aHost.size()) break;
    result += u'.';
    start = end + 1;
  }
  return result;
}

std::u16string StripIPv6Brackets(const std::u16string& aHost) {
  // Three characters is the minimum, so "[]" is returned unchanged.
  if (aHost.size() < 3 || aHost.front() != u'[' || aHost.back() != u']') return aHost;
  const std::u16string inner = aHost.substr(1, aHost.size() - 2);
  // Only an address in brackets: a name never holds a colon.
  if (inner.find(u':') == std::u16string::npos || inner.find_first_of(u"[]") != std::u16string::npos) return aHost;
  return inner;
}

std::u16string ShortenIPv6Any(const std::u16string& aText) {
  if (aText == u"::0") return u"::";
  if (aText == u"[::0]") return u"[::]";
  return aText;
}

std::u16string JoinHostPort(const std::u16string& aHost, const std::u16string& aPort) {
  // Any colon marks the host as IPv6, and a '[' anywhere counts as brackets already present: "::1"
  // with "80" gives "[::1]:80".
  if (aHost.find(u':') != std::u16string::npos) {
    if (aHost.find(u'[') != std::u16string::npos) return ShortenIPv6Any(aHost) + u":" + aPort;
    return u"[" + ShortenIPv6Any(aHost) + u"]:" + aPort;
  }
  return aHost + u":" + aPort;
}
