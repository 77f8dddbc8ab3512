/*
 * Tests the checksum and text helpers against fixed reference values: CRC-32 (which can be fed in
 * pieces and over UTF-16 text), MD5 and Base64, hex parsing, and the short MD5-based id. Punycode
 * is tested through small helpers that give the codec an exact amount of room and check that
 * nothing is written past it. The host name tests convert dotted names between UTF-16 and ASCII,
 * one label at a time, by adding or removing an "xn--" Punycode prefix. They also cover joining a
 * host with a port and the handling of IPv6 brackets.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "foundation/tzq_checksums.h"
#include "foundation/tzq_hostnames.h"

namespace {

// Writes each byte as two lower-case hex digits, high nibble first, so the raw 16-byte digest can
// be compared with the reference text.
std::string Hex(const std::string& aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : aBytes) {
    s += kDigits[c >> 4];
    s += kDigits[c & 15];
  }
  return s;
}

// Builds the 256 byte values in order, so every byte value passes through the digests once.
std::string AllBytes() {
  std::string s;
  for (int i = 0; i < 256; ++i) s += static_cast<char>(i);
  return s;
}

// Expected values from Python's zlib.crc32, hashlib.md5 and base64.b64encode.
struct DigestCase {
  std::string bytes;
  uint32_t crc;
  const char* md5;
  const char* b64;
};

std::vector<DigestCase> DigestCases() {
  return {
      {"", 0x0, "d41d8cd98f00b204e9800998ecf8427e", "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"a", 0xe8b7be43, "0cc175b9c0f1b6a831c399e269772661", "DMF1ucDxtqgxw5niaXcmYQ=="},
      {"123456789", 0xcbf43926, "25f9e794323b453885f5181f1b624d0b", "JfnnlDI7RTiF9RgfG2JNCw=="},
      {"The quick brown fox jumps over the lazy dog", 0x414fa339,
       "9e107d9d372bb6826bd81d3542a419d6", "nhB9nTcrtoJr2B01QqQZ1g=="},
      {AllBytes(), 0x29058c73, "e2c865db4162bed963bfaa9ef6ac18f0", "4shl20Fivtljv6qe9qwY8A=="},
      // Lengths around the MD5 block and padding boundaries.
      {std::string(55, 'x'), 0xce74275c, "04364420e25c512fd958a70738aa8f72", "BDZEIOJcUS/ZWKcHOKqPcg=="},
      {std::string(56, 'x'), 0xeecf7f7b, "668a72d5ba17f08e62dabcafad6db14b", "Zopy1boX8I5i2ryvrW2xSw=="},
      {std::string(63, 'x'), 0x6897ac3f, "7dc2ca208106a2f703567bdff99d8981", "fcLKIIEGovcDVnvf+Z2JgQ=="},
      {std::string(64, 'x'), 0x3ad2ac12, "c1bb4f81d892b2d57947682aeb252456", "wbtPgdiSstV5R2gq6yUkVg=="},
      {std::string(65, 'x'), 0x7f5fb567, "1bc932052302d074bdec39795fe00cf6", "G8kyBSMC0HS97Dl5X+AM9g=="},
      {std::string(119, 'x'), 0xb79df67b, "ab347a5f68c8a443cfcddc633f12c24f", "qzR6X2jIpEPPzdxjPxLCTw=="},
      {std::string(120, 'x'), 0x4bbc23c1, "fb98667f98096de92620b64f46e1c5b5", "+5hmf5gJbekmILZPRuHFtQ=="},
  };
}

}  // namespace

TEST(Checksums, CrcMd5AndBase64MatchReference) {
  for (const auto& c : DigestCases()) {
    SCOPED_TRACE(c.bytes.size());
    // Every CRC starts from 0 and is given the byte count as an int, so the empty case must come
    // back as 0.
    EXPECT_EQ(CrcUpdate(0, c.bytes.data(), static_cast<int>(c.bytes.size())), c.crc);
    const std::string md5 = Md5Digest(c.bytes);
    EXPECT_EQ(Hex(md5), c.md5);
    // Base64 is applied to the raw 16-byte digest, not to its hex text.
    EXPECT_EQ(Base64Encode(md5), c.b64);
  }
}

TEST(Checksums, CrcContinuesAndIgnoresEmptyInput) {
  const uint32_t hello = CrcUpdate(0, "hello", 5);
  EXPECT_EQ(hello, 0x3610a686u);
  // Passing the previous result as the starting value continues the same CRC, so two pieces give
  // the CRC of the joined text.
  EXPECT_EQ(CrcUpdate(hello, " world", 6), 0x0d4a1185u);  // crc32(b"hello world")
  // A count of zero or less reads nothing and returns the starting value unchanged, and so does a
  // null pointer.
  for (int count : {0, -1, -100}) {
    EXPECT_EQ(CrcUpdate(0x12345678, "abc", count), 0x12345678u);
  }
  EXPECT_EQ(CrcUpdate(0x12345678, nullptr, 10), 0x12345678u);
}

TEST(Checksums, CrcUnicodeIsOverLittleEndianUnits) {
  // zlib.crc32("hé€\U0001F600".encode("utf-16-le"))
  EXPECT_EQ(CrcUpdateUnicode(0, u"h\u00e9\u20ac\U0001F600"), 0xf28a570eu);
  EXPECT_EQ(CrcUpdateUnicode(0xDEADBEEF, u""), 0xDEADBEEFu);
  const std::u16string t = u"\u0102x";
  // Each UTF-16 unit counts as two bytes, low byte first: U+0102 gives 0x02 then 0x01, and 'x'
  // gives 'x' then 0.
  const char le[] = {0x02, 0x01, 'x', 0};
  EXPECT_EQ(CrcUpdateUnicode(77, t), CrcUpdate(77, le, 4));
}

TEST(Checksums, TryHexToUInt32) {
  struct Case {
    std::u16string text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {u" 1aF", true, 0x1AF},
      {u"FFFFFFFF", true, 0xFFFFFFFF},
      {u"100000000", false, 0},
      {u"000000001F", true, 0x1F},
      {u"0000000000FFFFFFFF", true, 0xFFFFFFFF},
      {u"1F ", false, 0},
      {u"", false, 0},
      {u" \t\x01 ", false, 0},
      {u"0", true, 0},
      {u"\x01\x20" u"abcdef", true, 0xABCDEF},
      {u"0x1F", false, 0},
      {u"-1", false, 0},
      {u"1G", false, 0},
      {u"\uFF11", false, 0},  // full-width digit one
  };
  // Leading spaces and control units are skipped, but anything after the digits fails, and so does
  // an empty run of digits. Leading zeros do not count toward the 32-bit limit, and a value above
  // 0xFFFFFFFF fails. A prefix, a sign or a non-ASCII digit fails too.
  for (const auto& c : cases) {
    uint32_t v = 0xCAFEBABE;
    EXPECT_EQ(TryHexToUInt32(c.text, v), c.ok) << Hex(std::string(c.text.begin(), c.text.end()));
    // On failure the output must keep its earlier value, which is why it starts as a marker value
    // rather than 0.
    EXPECT_EQ(v, c.ok ? c.value : 0xCAFEBABE);
  }
}

TEST(Checksums, Md5Base64ShortAndServerId) {
  // base64(md5(x))[:22] with '+' -> '[' and '/' -> ']', from Python.
  struct Case {
    std::string bytes;
    const char* id;
  } cases[] = {
      {"user@example.com", "tYmWxQTFY4eY62tRHm9Jrw"},
      {"", "1B2M2Y8AsgTpgAmY7PhCfg"},
      {std::string("\xff\x00" "a", 3), "MQ5WzbncyvdX28qzAFRQDg"},
      {std::string(63, 'x'), "fcLKIIEGovcDVnvf[Z2JgQ"},
      {std::string(55, 'x'), "BDZEIOJcUS]ZWKcHOKqPcg"},
      {std::string(120, 'x'), "[5hmf5gJbekmILZPRuHFtQ"},
  };
  // Both functions must give the same 22 characters. That is the 24-character Base64 of a 16-byte
  // digest with its two padding characters dropped.
  for (const auto& c : cases) {
    EXPECT_EQ(Md5Base64Short(c.bytes), c.id);
    EXPECT_EQ(CalcServerId(c.bytes), c.id);
  }
  // Checks the length and alphabet over many inputs, so that no '+', '/' or '=' is left in an id.
  for (int n = 0; n < 300; ++n) {
    const std::string id = CalcServerId(std::string(n, static_cast<char>(n)));
    ASSERT_EQ(id.size(), 22u);
    for (char ch : id)
      EXPECT_TRUE((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                  ch == '[' || ch == ']')
          << id;
  }
}

TEST(Checksums, Base64PaddingByLength) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  // Each 3 input bytes give 4 characters. One leftover byte gives 2 characters and "==", and two
  // leftover bytes give 3 characters and "=".
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out);
}

// ---- Punycode ----

namespace {

// Widens each UTF-16 unit to one code point on its own, so a surrogate pair becomes two code
// points.
std::vector<uint32_t> Units(const std::u16string& s) { return std::vector<uint32_t>(s.begin(), s.end()); }

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The RFC 3492 samples (Python's test.test_codecs punycode_testcases).
struct PunyCase {
  std::u16string text;
  const char* puny;
};

const PunyCase kRfcSamples[] = {
    {u"ليهمابتكلموشعربي؟", "egbpdaj6bu4bxfgehfvwxn"},
    {u"他们为什么不说中文", "ihqwcrb4cv8a8dqg056pqjye"},
    {u"他們爲什麽不說中文", "ihqwctvzc91f659drss3x8bo0yb"},
    {u"Pročprostěnemluvíčesky", "Proprostnemluvesky-uyb24dma41a"},
    {u"למההםפשוטלאמדבריםעברית", "4dbcagdahymbxekheh6e0a7fei0b"},
    {u"यहलोगहिन्दीक्योंनहींबोलसकतेहैं", "i1baa7eci9glrd9b2ae1bj0hfcgg6iyaf8o0a1dig0cd"},
    {u"なぜみんな日本語を話してくれないのか", "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
    {u"세계의모든사람들이한국어를이해한다면얼마나좋을까",
     "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
    {u"почемужеонинеговорятпорусски", "b1abfaaepdrnnbgefbaDotcwatmq2g4l"},
    {u"PorquénopuedensimplementehablarenEspañol", "PorqunopuedensimplementehablarenEspaol-fmd56a"},
    {u"TạisaohọkhôngthểchỉnóitiếngViệt", "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
    {u"3年B組金八先生", "3B-ww4c5e180e575a65lsy2b"},
    {u"安室奈美恵-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
    {u"Hello-Another-Way-それぞれの場所", "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
    {u"ひとつ屋根の下2", "2-u9tlzr9756bt3uc0v"},
    {u"MajiでKoiする5秒前", "MajiKoi5-783gue6qz075azm5e"},
    {u"パフィーdeルンバ", "de-jg4avhby1noc0d"},
    {u"そのスピードで", "d9juau41awczczp"},
    {u"-> $1.00 <-", "-> $1.00 <--"},
};

// The size argument goes in as the room and comes back as the number of characters written. The
// '#' placed just past the room shows any write beyond it.
TPunycodeStatus Encode(const std::vector<uint32_t>& aIn, uint32_t aRoom, std::string& aOut) {
  std::string buf(aRoom + 1, '#');
  uint32_t size = aRoom;
  const TPunycodeStatus st = PunycodeEncode(aIn.data(), static_cast<uint32_t>(aIn.size()), size, &buf[0]);
  EXPECT_EQ(buf[aRoom], '#') << "wrote past the room given";
  // A failed call yields an empty string, so a stale result from an earlier call cannot pass a
  // later check.
  aOut = st == pc_Success ? buf.substr(0, size) : std::string();
  return st;
}

// Works like Encode with code points: 0xABCD marks the slot just past the room.
TPunycodeStatus Decode(const std::string& aIn, uint32_t aRoom, std::vector<uint32_t>& aOut) {
  std::vector<uint32_t> buf(aRoom + 1, 0xABCDu);
  uint32_t size = aRoom;
  const TPunycodeStatus st = PunycodeDecode(aIn.data(), static_cast<uint32_t>(aIn.size()), size, buf.data());
  EXPECT_EQ(buf[aRoom], 0xABCDu) << "wrote past the room given";
  aOut = st == pc_Success ? std::vector<uint32_t>(buf.begin(), buf.begin() + size) : std::vector<uint32_t>();
  return st;
}

}  // namespace

TEST(Punycode, RfcSamplesEncodeAndDecode) {
  for (const auto& c : kRfcSamples) {
    SCOPED_TRACE(c.puny);
    std::string enc;
    ASSERT_EQ(Encode(Units(c.text), 200, enc), pc_Success);
    // Our encoder writes lower-case digits; the sample's mixed case only
    // carries case flags, which this codec does not use.
    const std::string expected = c.puny;
    // Upper case in the other samples belongs to copied basic characters, which stay as they are.
    EXPECT_EQ(enc, expected == "b1abfaaepdrnnbgefbaDotcwatmq2g4l" ? Lower(expected) : expected);

    std::vector<uint32_t> dec;
    ASSERT_EQ(Decode(c.puny, 200, dec), pc_Success);
    EXPECT_EQ(dec, Units(c.text));
  }
}

TEST(Punycode, ExactRoomSucceedsOneLessIsBigOutput) {
  for (const auto& c : kRfcSamples) {
    SCOPED_TRACE(c.puny);
    // The exact room is the length of the reference result, in characters for encoding and in
    // UTF-16 units for decoding.
    const uint32_t encLen = static_cast<uint32_t>(std::strlen(c.puny));
    const uint32_t decLen = static_cast<uint32_t>(c.text.size());
    std::string enc;
    EXPECT_EQ(Encode(Units(c.text), encLen, enc), pc_Success);
    EXPECT_EQ(Encode(Units(c.text), encLen - 1, enc), pc_BigOutput);
    // Every sample gives non-empty output, so a room of zero must also report pc_BigOutput.
    EXPECT_EQ(Encode(Units(c.text), 0, enc), pc_BigOutput);
    std::vector<uint32_t> dec;
    EXPECT_EQ(Decode(c.puny, decLen, dec), pc_Success);
    EXPECT_EQ(Decode(c.puny, decLen - 1, dec), pc_BigOutput);
    EXPECT_EQ(Decode(c.puny, 0, dec), pc_BigOutput);
  }
}

TEST(Punycode, DecodeFailures) {
  struct Case {
    std::string in;
    TPunycodeStatus status;
  } cases[] = {
      {"abc!", pc_BadInput},                 // not a digit
      {"a-b", pc_BadInput},                  // input ends inside a number
      {"\xc3\xbc-tda", pc_BadInput},         // non-basic byte before the delimiter
      {"zzzzzzzzzzzz", pc_BadInput},         // ends inside a number
      {"99999999", pc_Overflow},             // the number exceeds 32 bits
      {"bcher-kva!", pc_BadInput},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> out;
    EXPECT_EQ(Decode(c.in, 64, out), c.status) << c.in;
  }
  std::vector<uint32_t> out;
  // Empty input needs no room and succeeds with no output.
  EXPECT_EQ(Decode("", 0, out), pc_Success);
  EXPECT_TRUE(out.empty());
  // Everything before the last '-' is copied as basic characters, and nothing after it adds
  // further code points.
  EXPECT_EQ(Decode("ab-", 8, out), pc_Success);
  EXPECT_EQ(out, (std::vector<uint32_t>{'a', 'b'}));
}

TEST(Punycode, EncodeOverflowAndLargeCodePoints) {
  std::string enc;
  // The huge second code point overflows the encoder's arithmetic, so pc_Overflow comes back
  // instead of text.
  EXPECT_EQ(Encode({0x80, 0xFFFFFFFFu}, 64, enc), pc_Overflow);
  EXPECT_EQ(Encode({}, 4, enc), pc_Success);
  EXPECT_EQ(enc, "");
  // Python: "\U0001F600".encode("punycode") == b"e28h"
  ASSERT_EQ(Encode({0x1F600}, 16, enc), pc_Success);
  EXPECT_EQ(enc, "e28h");
  std::vector<uint32_t> dec;
  ASSERT_EQ(Decode("e28h", 4, dec), pc_Success);
  EXPECT_EQ(dec, (std::vector<uint32_t>{0x1F600}));
}

// ---- Host names ----

TEST(HostNames, HostToAscii) {
  struct Case {
    std::u16string host;
    std::string ascii;
  } cases[] = {
      {u"bücher.example", "xn--bcher-kva.example"},
      {u"a..b", "a..b"},
      {u"host.", "host."},
      {u"", ""},
      {u".", "."},
      {u"www.münchen.de", "www.xn--mnchen-3ya.de"},
      {u"ü", "xn--tda"},
      {u"Bücher", "xn--Bcher-kva"},  // no case folding
      {u"10.0.0.1", "10.0.0.1"},
      {u"\x7f\x01.x", std::string("\x7f\x01.x")},
  };
  // Only labels that hold units above 0x7F are coded. Empty labels, a trailing dot, digits and low
  // control units pass through as they are.
  for (const auto& c : cases) {
    EXPECT_EQ(HostToAscii(c.host), c.ascii);
  }
  // Each UTF-16 unit is one code point: a surrogate pair gives two code
  // points, and decoding gives the same two units back.
  const std::u16string astral = u"\U0001F600.x";
  const std::string ascii = HostToAscii(astral);
  EXPECT_EQ(ascii.substr(0, 4), "xn--");
  // Decoding gives back the two surrogate units as they were, so HostToAscii and HostFromAscii
  // form a round trip.
  EXPECT_EQ(HostFromAscii(ascii), astral);
}

TEST(HostNames, HostFromAscii) {
  struct Case {
    std::string ascii;
    std::u16string host;
  } cases[] = {
      {"xn--bcher-kva.example", u"bücher.example"},
      {"XN--bcher-kva", u"XN--bcher-kva"},
      {"xn--", u"xn--"},
      {"xn--.xn--tda", u"xn--.ü"},
      {"a..b.", u"a..b."},
      {"", u""},
      {"caf\xe9", u"caf\u00e9"},               // widened byte for byte
      {"xn--abc!", u"xn--abc!"},               // bad input: kept as it is
      {"xn--99999999.de", u"xn--99999999.de"},  // overflow: kept
      {"xn--e28h", u"\U0001F600"},             // beyond the first plane: a surrogate pair
      {"www.xn--mnchen-3ya.de", u"www.münchen.de"},
  };
  // Only the lower-case "xn--" prefix marks a coded label. A label that fails to decode is kept as
  // its ASCII text, and a decoded code point above 0xFFFF becomes a surrogate pair.
  for (const auto& c : cases) EXPECT_EQ(HostFromAscii(c.ascii), c.host) << c.ascii;
}

TEST(HostNames, CodePointBeyondUnicodeIsKeptAsBytes) {
  std::string enc;
  // The encoder accepts a code point above the Unicode range. Decoding then cannot express it in
  // UTF-16, so the whole label stays as its widened bytes.
  ASSERT_EQ(Encode({0x110000}, 16, enc), pc_Success);
  const std::string label = "xn--" + enc;
  EXPECT_EQ(HostFromAscii(label), std::u16string(label.begin(), label.end()));
}

TEST(HostNames, JoinHostPortAndShortenIPv6Any) {
  struct Case {
    std::u16string host, port, joined;
  } cases[] = {
      {u"10.0.0.1", u"10024", u"10.0.0.1:10024"},
      {u"::1", u"10024", u"[::1]:10024"},
      {u"::0", u"80", u"[::]:80"},
      {u"[::1]", u"80", u"[::1]:80"},
      {u"[::0]", u"80", u"[::]:80"},
      {u"bücher.example", u"1", u"bücher.example:1"},
      {u"", u"", u":"},
  };
  // Host texts that contain a colon get brackets; a host already in brackets keeps them; the IPv6
  // any-address written as "::0" is shortened.
  for (const auto& c : cases) EXPECT_EQ(JoinHostPort(c.host, c.port), c.joined);

  struct Short {
    std::u16string in, out;
  } shorts[] = {{u"::0", u"::"}, {u"[::0]", u"[::]"}, {u"::", u"::"}, {u"::00", u"::00"},
                {u" ::0", u" ::0"}, {u"", u""}, {u"0::0", u"0::0"}};
  // Only the exact texts "::0" and "[::0]" are shortened. Leading spaces, other zero spellings and
  // empty text come back unchanged.
  for (const auto& s : shorts) EXPECT_EQ(ShortenIPv6Any(s.in), s.out);

  // Brackets come off IPv6 literals only.
  struct Strip {
    std::u16string in, out;
  } strips[] = {{u"[::1]", u"::1"},         {u"[2001:db8::1]", u"2001:db8::1"}, {u"::1", u"::1"},
                {u"[kyv.example]", u"[kyv.example]"}, {u"[::1", u"[::1"},   {u"[]", u"[]"},
                {u"[[::1]]", u"[[::1]]"},   {u"[::1]:80", u"[::1]:80"},       {u"", u""}};
  // Only a whole address in one pair of brackets is stripped. A name in brackets, empty brackets,
  // nested brackets and a bracketed address followed by a port come back unchanged.
  for (const auto& s : strips) EXPECT_EQ(StripIPv6Brackets(s.in), s.out);
}

TEST(HostNames, OverlongLabelsAreCopiedNotCoded) {
  const std::u16string longLabel(5000, u'\u00fc');
  // A 5000-unit label is not Punycode-coded: each unit is narrowed to one byte, so 'ü' becomes the
  // byte 0xFC.
  EXPECT_EQ(HostToAscii(longLabel + u".de"), std::string(5000, '\xfc') + ".de");
  const std::u16string shortLabel(1000, u'\u00fc');
  // A 1000-unit label is still coded and round trips.
  EXPECT_EQ(HostFromAscii(HostToAscii(shortLabel)), shortLabel);
  const std::string coded = "xn--" + std::string(5000, 'a') + "-";
  // An over-long coded label is not decoded and comes back widened byte for byte.
  EXPECT_EQ(HostFromAscii(coded), std::u16string(coded.begin(), coded.end()));
}
