/*
 * Parses the server's list replies into record arrays. It covers client lists in a tag format and
 * a length-prefixed format, blocks of change lines applied to the current client list, ban/mute,
 * administrator and access lists, access modes, notices, networks, and one client's details. Each
 * list is a TKyvListItem made by a factory function. ReadItem drives an item from a TKyvListInput,
 * feeding it lines or skipped byte counts until the item reports it is whole, and the Read*
 * functions pair each factory with ReadItem. Line parsers fill a copy of the record and assign it
 * back only on success, and failures surface as protocol exceptions thrown through Fail.
 */
#include "connection/tzq_kyv_proto_lists.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_types.h"

namespace {

// Every format error in this file ends here as an EKyvErrorKyvProtocol carrying aText.
[[noreturn]] void Fail(const std::u16string& aText) { throw EKyvErrorKyvProtocol(aText); }

const std::u16string kClientListFormat = u"Unknown client list format: ";
const std::u16string kBanMuteListFormat = u"Unknown bans/mutes list format: ";
const std::u16string kAdminsListFormat = u"Unknown admins list format";
const std::u16string kAccessListFormat = u"Unknown access list format";

// A failure inside one client line becomes the client list's message, which
// shows the whole line as it came.
template <class F>
void WithClientLineMessage(const std::string& aLine, F aParse) {
  try {
    aParse();
  } catch (const Exception& e) {
    Fail(kClientListFormat + e.Message() + u": " + AnsiToWideExtend(aLine));
  }
}

std::u16string DecodeText(const char* aData, size_t aLen, bool aUtf8,
                          const TAnsiUnicodeConverter& aConv) {
  // An empty value returns an empty string without calling either converter. Otherwise aUtf8
  // chooses UTF-8 decoding over the converter's ANSI code page.
  if (aLen == 0) return std::u16string();
  if (aUtf8) return Utf8BufToUnicodeW(aData, static_cast<int>(aLen));
  return aConv.AnsiBufToUnicode(aData, static_cast<int>(aLen));
}

std::u16string DecodeText(const std::string& aBytes, bool aUtf8,
                          const TAnsiUnicodeConverter& aConv) {
  return DecodeText(aBytes.data(), aBytes.size(), aUtf8, aConv);
}

// One length-prefixed item: tag byte, hex length, value. The length must stay
// inside the line (ParseHexLength checks it against aEnd).
struct TLenItem {
  // The byte that came before the length.
  char Tag = 0;
  // Points into the line being parsed, so it is valid only while that line lives.
  const char* Data = nullptr;
  size_t Len = 0;
};

// On success, aCursor moves past the whole value, ready for the next item. On failure, aCursor and
// aItem are left untouched, and callers treat that as a malformed line.
bool NextLenItem(const char*& aCursor, const char* aEnd, TLenItem& aItem) {
  if (aCursor >= aEnd) return false;
  const char* p = aCursor + 1;
  uint32_t len = 0;
  if (!ParseHexLength(p, aEnd, len)) return false;
  aItem.Tag = *aCursor;
  aItem.Data = p;
  aItem.Len = len;
  // ParseHexLength has already kept p + len within aEnd, so the cursor never passes the end of the
  // line.
  aCursor = p + len;
  return true;
}

// Gives the value of one hex digit in either case, or -1 for any other character, which callers
// use as the error signal.
int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Tag items that must follow each other in a fixed order, each starting
// where the previous one ended.
class TTagSequence {
 public:
  // Holds a reference to aLine, so the line must outlive the sequence.
  explicit TTagSequence(const std::string& aLine) : f_Line(aLine) {}

  // false: "<name>" is not at the cursor (aClosing false) or "</name>" is
  // missing after it (aClosing true).
  bool Next(const char* aName, std::string& aValue, bool& aClosing) {
    const std::string open = std::string("<") + aName + ">";
    const std::string close = std::string("</") + aName + ">";
    aClosing = false;
    // The opening tag must start exactly at the current position; text between two tags makes the
    // line fail. For "<NN>RU</NN><CT>x</CT>", Next("NN") yields "RU" and leaves the position at
    // 11, where "<CT>" begins.
    if (f_Line.compare(f_Pos, open.size(), open) != 0) return false;
    const size_t start = f_Pos + open.size();
    // The first closing tag after the opening one ends the value, so a value cannot contain its
    // own closing tag.
    const size_t end = f_Line.find(close, start);
    aClosing = true;
    if (end == std::string::npos) return false;
    aValue.assign(f_Line, start, end - start);
    f_Pos = end + close.size();
    return true;
  }

 private:
  const std::string& f_Line;
  size_t f_Pos = 0;
};

bool IsClientTypeDigit(const std::string& aValue, TKyvClientType& aType) {
  // Accepts exactly one character that DigitToClientType knows. "" or "12" gives false, and aType
  // is then whatever DigitToClientType left in it.
  return aValue.size() == 1 && DigitToClientType(aValue[0], aType);
}

TKyvClientType BandChannelType(const std::string& aBand) {
  return ClientTypeFromBandChannel(aBand.data(), static_cast<int>(aBand.size()));
}

// A count line: a decimal number, 0..KyvListCountMax.
bool ParseCount(const std::string& aLine, int32_t& aCount) {
  int32_t n = 0;
  // Rejects text that is not an integer and any value outside 0..KyvListCountMax, leaving aCount
  // unchanged.
  if (!TryAnsiStrToInt(aLine, n) || n < 0 || n > KyvListCountMax) return false;
  aCount = n;
  return true;
}

int32_t CountOf(const std::string& aLine, const char16_t* aError) {
  int32_t n = 0;
  if (!ParseCount(aLine, n)) Fail(aError);
  return n;
}

// Space for the records of a list; a count from the server does not decide
// alone how much is taken up front.
template <class A>
void ReserveFor(A& aArray, int32_t aCount) {
  // Reserves at most 1024 records, so a count of 60000 reserves 1024 and the vector grows only as
  // real lines arrive.
  aArray.reserve(static_cast<size_t>(std::min<int32_t>(aCount, 1024)));
}

// These messages are kept as pointers inside the counting lambdas made by CountOrFail, so they
// must stay static.
const char16_t* const kClientCount = u"invalid number of lines at list of client";
const char16_t* const kBansCount = u"invalid number of lines at list of bans";
const char16_t* const kAdminsCount = u"invalid number of lines at list of admins";
const char16_t* const kAccessCount = u"invalid number of lines at access list";

// The first two bytes of a length-prefixed ban, mute or administrator line:
// charset flag and client type digit.
void ParseTlvHead(const std::string& aLine, bool& aUtf8, TKyvClientType& aType) {
  // Four bytes is the smallest line holding the two head bytes plus at least one item.
  if (aLine.size() < 4) Fail(kBanMuteListFormat + u"wrong length");
  if (aLine[0] != '0' && aLine[0] != '1') Fail(kBanMuteListFormat + u"wrong charset flag");
  if (!DigitToClientType(aLine[1], aType)) Fail(kBanMuteListFormat + u"wrong client type");
  // '1' means the line's text items are UTF-8; '0' means they use the ANSI converter.
  aUtf8 = aLine[0] == '1';
}

[[noreturn]] void FailBanTlv(const std::string& aLine) {
  // Quotes the whole offending line into the ban/mute error. The administrator TLV parser reuses
  // this message.
  Fail(kBanMuteListFormat + FormatQuotedValue(u"Invalid TLV", aLine));
}

// A list whose count line says how many lines follow; each line becomes one
// record of the list.
template <class A, class C, class L>
class TCountedList final : public TKyvListItem<A> {
 public:
  TCountedList(int32_t aHead, C aCount, L aLine)
      : TKyvListItem<A>(aHead, true, 0), f_Count(std::move(aCount)), f_Line(std::move(aLine)) {}

 protected:
  // The count line gives both the number of lines to read and the space reserved for them. An
  // invalid count throws from f_Count before anything is reserved.
  int32_t OnCount(const std::string& aLine) override {
    const int32_t n = f_Count(aLine);
    ReserveFor(this->f_Result, n);
    return n;
  }
  void OnLine(int32_t, const std::string& aLine) override {
    // Each record starts value-initialised, so fields the line parser does not set keep their
    // defaults. The line index is not used.
    typename A::value_type rec{};
    f_Line(aLine, rec);
    this->f_Result.push_back(std::move(rec));
  }

 private:
  C f_Count;
  L f_Line;
};

template <class A, class C, class L>
std::unique_ptr<TKyvListItem<A>> CountedList(int32_t aHead, C aCount, L aLine) {
  return std::make_unique<TCountedList<A, C, L>>(aHead, std::move(aCount), std::move(aLine));
}

auto CountOrFail(const char16_t* aError) {
  // Captures only the pointer, which is why every message passed here is a static constant or a
  // literal.
  return [aError](const std::string& aLine) { return CountOf(aLine, aError); };
}

}  // namespace

// ---- Byte input.

std::string TKyvListBytesInput::ReadListLine() {
  // Reading at or past the end of the buffered bytes is reported as a lost peer.
  if (f_Pos >= f_Bytes.size()) RaisePeerDisconnected();
  const size_t lf = f_Bytes.find('\n', f_Pos);
  const size_t end = lf == std::string::npos ? f_Bytes.size() : lf;
  // A line longer than KyvListLineMax is cut short, but the position still moves past its whole
  // length. For "12\r\nab", the first call returns "12" and the second returns "ab" (no newline
  // needed); a third call raises the disconnect.
  std::string line(f_Bytes, f_Pos, std::min<size_t>(end - f_Pos, KyvListLineMax));
  f_Pos = lf == std::string::npos ? f_Bytes.size() : lf + 1;
  // Removes the carriage return of a CRLF ending, so both line endings give the same text.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void TKyvListBytesInput::SkipBytes(int aCount) {
  // A zero or negative count skips nothing.
  if (aCount <= 0) return;
  if (Remaining() < static_cast<size_t>(aCount)) {
    // A short input is consumed to its end before raising, so later reads see nothing left.
    f_Pos = f_Bytes.size();
    RaisePeerDisconnected();
  }
  f_Pos += static_cast<size_t>(aCount);
}

// ---- Client lines.

void ParseClientStatus(const std::string& aLine, size_t aPos, TKyvClientRec& aRec) {
  // The two hex digits at aPos form one status byte. Bits 0–1 hold the visible status, bit 2
  // listen-only, bit 3 muted, bits 4–5 the client type, and bit 7 Unicode text; bit 6 is ignored.
  // For "9A", b = 154, giving status 2, not listen-only, muted, type 1, Unicode.
  const int hi = aPos < aLine.size() ? HexNibble(aLine[aPos]) : -1;
  if (hi < 0) Fail(u"Invalid 1st nibble of Status");
  const int lo = aPos + 1 < aLine.size() ? HexNibble(aLine[aPos + 1]) : -1;
  if (lo < 0) Fail(u"Invalid 2nd nibble of Status");
  const int b = hi * 16 + lo;
  // The value 3 is refused in both two-bit fields, so only 0, 1 and 2 reach the enum casts.
  if ((b & 3) == 3) Fail(u"Invalid visible status");
  if (((b >> 4) & 3) == 3) Fail(u"Invalid client type");
  aRec.Status = static_cast<TKyvVisibleStatus>(b & 3);
  aRec.cr_ListenOnly = (b & 0x04) != 0;
  aRec.Muted = (b & 0x08) != 0;
  aRec.ClientType = static_cast<TKyvClientType>((b >> 4) & 3);
  aRec.cr_Unicode = (b & 0x80) != 0;
}

void ParseClientLineTlv(const std::string& aLine, size_t aStart,
                        const TAnsiUnicodeConverter& aConv, TKyvClientRec& aRec) {
  // Works on a copy so that a failure part way through leaves aRec as it was.
  TKyvClientRec rec = aRec;
  // The status is parsed first because its Unicode bit decides how every later text item is
  // decoded.
  ParseClientStatus(aLine, aStart, rec);
  const char* p = aLine.data() + aStart + 2;
  const char* const end = aLine.data() + aLine.size();
  // An item needs at least its tag byte and two length digits; what is left
  // after the last whole item makes the line malformed.
  while (end - p >= 3) {
    TLenItem it;
    if (!NextLenItem(p, end, it)) Fail(u"Invalid TLV");
    switch (it.Tag) {
      case '2': rec.CallsignOpname = DecodeText(it.Data, it.Len, rec.cr_Unicode, aConv); break;
      case '3': rec.BandChannel = DecodeText(it.Data, it.Len, rec.cr_Unicode, aConv); break;
      case '4': rec.Description = DecodeText(it.Data, it.Len, rec.cr_Unicode, aConv); break;
      case '5': rec.Country = DecodeText(it.Data, it.Len, rec.cr_Unicode, aConv); break;
      case '6': rec.CityCityPart = DecodeText(it.Data, it.Len, rec.cr_Unicode, aConv); break;
      case '8':
        rec.cr_ClientID.assign(it.Data, it.Len);
        rec.cr_ClientIDU = AnsiToWideExtend(rec.cr_ClientID);
        break;
      // Tags not listed here are skipped, although their bytes still have to form a whole item.
      default: break;
    }
  }
  // One or two bytes left after the last item land here.
  if (p != end) Fail(u"Invalid format client line");
  aRec = std::move(rec);
}

void ParseClientLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                         TKyvClientRec& aRec) {
  TKyvClientRec rec = aRec;
  // Tag-format lines carry no charset flag; all their text is decoded with the ANSI converter.
  rec.cr_Unicode = false;
  size_t pos = 0;
  // Tags may come in any order and may repeat. A later tag overwrites what an earlier one set, so
  // a CL after a BC decides the client type.
  while (pos < aLine.size()) {
    // Anything between tags, or an unclosed tag, fails with the short text "tag".
    // WithClientLineMessage then adds the prefix and the line.
    if (aLine[pos] != '<') Fail(u"tag");
    const size_t gt = aLine.find('>', pos + 1);
    if (gt == std::string::npos) Fail(u"tag");
    const std::string name = aLine.substr(pos + 1, gt - pos - 1);
    const std::string close = "</" + name + ">";
    const size_t end = aLine.find(close, gt + 1);
    if (end == std::string::npos) Fail(u"tag");
    const std::string value = aLine.substr(gt + 1, end - gt - 1);
    pos = end + close.size();

    // Each S tag first clears listen-only. Empty or "0" means available, "1" not available, "2"
    // absent, "5" and "6" the first two with listen-only, and every other value absent with
    // listen-only.
    if (name == "S") {
      rec.cr_ListenOnly = false;
      if (value.empty() || value == "0") {
        rec.Status = vs_Available;
      } else if (value == "1") {
        rec.Status = vs_NotAvailable;
      } else if (value == "2") {
        rec.Status = vs_Absent;
      } else if (value == "5") {
        rec.Status = vs_Available;
        rec.cr_ListenOnly = true;
      } else if (value == "6") {
        rec.Status = vs_NotAvailable;
        rec.cr_ListenOnly = true;
      } else {
        rec.Status = vs_Absent;
        rec.cr_ListenOnly = true;
      }
    } else if (name == "M") {
      // Empty means not muted. Two or more characters are read as an integer, nonzero meaning
      // muted. A single character mutes unless it is "0". Longer text that is not a number also
      // mutes.
      int32_t n = 0;
      if (value.empty())
        rec.Muted = false;
      else if (value.size() >= 2 && TryAnsiStrToInt(value, n))
        rec.Muted = n != 0;
      else if (value.size() == 1)
        rec.Muted = value != "0";
      else
        rec.Muted = true;
    } else if (name == "NN") {
      rec.Country = DecodeText(value, false, aConv);
    } else if (name == "CT") {
      rec.CityCityPart = DecodeText(value, false, aConv);
    } else if (name == "BC") {
      rec.BandChannel = DecodeText(value, false, aConv);
      // The band/channel text also sets the client type, through ClientTypeFromBandChannel.
      rec.ClientType = BandChannelType(value);
    } else if (name == "CL") {
      // Empty or "0" gives crosslink, "1" gateway, and anything else PC.
      if (value.empty() || value == "0")
        rec.ClientType = clt_CROSSLINK;
      else if (value == "1")
        rec.ClientType = clt_GATEWAY;
      else
        rec.ClientType = clt_PC;
    } else if (name == "ON") {
      rec.CallsignOpname = DecodeText(value, false, aConv);
    } else if (name == "ID") {
      // The ID is kept as raw bytes and widened with AnsiToWideExtend, not decoded through the
      // converter.
      rec.cr_ClientID = value;
      rec.cr_ClientIDU = AnsiToWideExtend(value);
    } else if (name == "DS") {
      // An empty DS keeps the description already in the record.
      if (!value.empty()) rec.Description = DecodeText(value, false, aConv);
    }
  }
  aRec = std::move(rec);
}

// ---- Moderation list lines.

void ParseBanMuteLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                          TKyvBlockMuteRec& aRec) {
  // The seven tags must appear in exactly this order and nothing may sit between them. Only the
  // text after the last closing tag is not checked.
  static const char* const kNames[] = {"AI", "NN", "CT", "BC", "CM", "ON", "ID"};
  std::string v[7];
  TTagSequence seq(aLine);
  for (int i = 0; i < 7; ++i) {
    bool closing = false;
    if (!seq.Next(kNames[i], v[i], closing)) {
      // The message says whether the opening tag was not where expected or its closing tag was
      // absent.
      const std::string tag = closing ? std::string("</") + kNames[i] + ">"
                                      : std::string("<") + kNames[i] + ">";
      Fail(kBanMuteListFormat + u"tag " + AnsiToWideExtend(tag) +
           (closing ? u" not found" : u" not in place"));
    }
  }
  TKyvBlockMuteRec rec = aRec;
  rec.ByAdmin = DecodeText(v[0], false, aConv);
  rec.Country = DecodeText(v[1], false, aConv);
  rec.CityCityPart = DecodeText(v[2], false, aConv);
  rec.BandChannel = DecodeText(v[3], false, aConv);
  TKyvClientType cmType = clt_CROSSLINK;
  // CM counts as a client type only when it is a single known digit; otherwise its text may be
  // used as the callsign below.
  const bool cmIsType = IsClientTypeDigit(v[4], cmType);
  if (cmIsType) rec.ClientType = cmType;
  if (!v[5].empty()) {
    rec.CallsignOpname = DecodeText(v[5], false, aConv);
  } else if (!cmIsType) {
    // Older servers put the callsign where the client type belongs.
    rec.ClientType = BandChannelType(v[3]);
    rec.CallsignOpname = DecodeText(v[4], false, aConv);
  } else {
    // A type digit in CM together with an empty ON gives a gateway with no callsign; the digit
    // read from CM is not kept.
    rec.ClientType = clt_GATEWAY;
    rec.CallsignOpname.clear();
  }
  // The client ID is kept as raw bytes.
  rec.ClientID = v[6];
  aRec = std::move(rec);
}

void ParseBanMuteLineTlv(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                         TKyvBlockMuteRec& aRec) {
  TKyvBlockMuteRec rec = aRec;
  bool utf8 = false;
  // The head's checks use the ban/mute messages and write the client type directly into the copy.
  ParseTlvHead(aLine, utf8, rec.ClientType);
  std::u16string admin8, adminU;
  const char* p = aLine.data() + 2;
  const char* const end = aLine.data() + aLine.size();
  // Items must fill the line exactly, so a partial item at the end fails through NextLenItem.
  while (p < end) {
    TLenItem it;
    if (!NextLenItem(p, end, it)) FailBanTlv(aLine);
    switch (it.Tag) {
      case '2': rec.CallsignOpname = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '3': rec.BandChannel = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '5': rec.Country = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '6': rec.CityCityPart = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '8': rec.ClientID.assign(it.Data, it.Len); break;
      // Tag 9 is the administrator name in ANSI, and tag A the same name in UTF-8, whatever the
      // line's charset flag says.
      case '9': admin8 = DecodeText(it.Data, it.Len, false, aConv); break;
      case 'A': adminU = DecodeText(it.Data, it.Len, true, aConv); break;
      default: break;
    }
  }
  // A non-empty UTF-8 name wins; otherwise the ANSI name is used, which may be empty.
  rec.ByAdmin = adminU.empty() ? admin8 : adminU;
  aRec = std::move(rec);
}

void ParseAdminLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                        TKyvAdminRec& aRec) {
  static const char* const kNames[] = {"NN", "CT", "BC", "CM", "ON", "ID"};
  std::string v[6];
  TTagSequence seq(aLine);
  bool closing = false;
  for (int i = 0; i < 6; ++i)
    if (!seq.Next(kNames[i], v[i], closing)) Fail(kAdminsListFormat);
  TKyvClientType type = clt_CROSSLINK;
  // Unlike the ban/mute parser, the CM value here must be a client type digit.
  if (!IsClientTypeDigit(v[3], type)) Fail(kAdminsListFormat);
  TKyvAdminRec rec = aRec;
  rec.Country = DecodeText(v[0], false, aConv);
  rec.CityCityPart = DecodeText(v[1], false, aConv);
  rec.BandChannel = DecodeText(v[2], false, aConv);
  rec.ClientType = type;
  rec.CallsignOpname = DecodeText(v[4], false, aConv);
  rec.ClientID = v[5];
  aRec = std::move(rec);
}

void ParseAdminLineTlv(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                       TKyvAdminRec& aRec) {
  // Starts from a default record, so nothing in aRec survives; its contents are replaced as a
  // whole.
  TKyvAdminRec rec;
  bool utf8 = false;
  ParseTlvHead(aLine, utf8, rec.ClientType);
  const char* p = aLine.data() + 2;
  const char* const end = aLine.data() + aLine.size();
  while (p < end) {
    TLenItem it;
    // Failures in administrator lines use the ban/mute wording, through ParseTlvHead and
    // FailBanTlv.
    if (!NextLenItem(p, end, it)) FailBanTlv(aLine);
    switch (it.Tag) {
      case '2': rec.CallsignOpname = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '3': rec.BandChannel = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '5': rec.Country = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '6': rec.CityCityPart = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '8': rec.ClientID.assign(it.Data, it.Len); break;
      default: break;
    }
  }
  aRec = std::move(rec);
}

void ParseAccessLineTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                         TKyvRightRec& aRec) {
  static const char* const kNames[] = {"AI", "NN", "CT", "BC", "ON", "ID"};
  std::string v[6];
  TTagSequence seq(aLine);
  bool closing = false;
  for (int i = 0; i < 6; ++i)
    if (!seq.Next(kNames[i], v[i], closing)) Fail(kAccessListFormat);
  // AI must be exactly "0" or "1". Mark is set for "0".
  if (v[0] != "0" && v[0] != "1") Fail(kAccessListFormat);
  TKyvRightRec rec = aRec;
  rec.Mark = v[0] == "0";
  rec.Country = DecodeText(v[1], false, aConv);
  rec.CityCityPart = DecodeText(v[2], false, aConv);
  rec.BandChannel = DecodeText(v[3], false, aConv);
  rec.CallsignOpname = DecodeText(v[4], false, aConv);
  rec.EMailClientID = v[5];
  aRec = std::move(rec);
}

void ParseAccessLineTlv(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                        TKyvRightRec& aRec) {
  // Starts from a default record, so nothing in aRec survives.
  TKyvRightRec rec;
  // The first byte is the charset flag, as in the other length-prefixed lines; the second byte
  // holds the mark, not a client type.
  if (aLine.size() < 4 || (aLine[0] != '0' && aLine[0] != '1')) Fail(kAccessListFormat);
  const bool utf8 = aLine[0] == '1';
  // '0' sets Mark and '1' clears it, matching the AI tag of the tag format.
  if (aLine[1] == '0')
    rec.Mark = true;
  else if (aLine[1] == '1')
    rec.Mark = false;
  else
    Fail(kBanMuteListFormat + u"wrong client type");
  const char* p = aLine.data() + 2;
  const char* const end = aLine.data() + aLine.size();
  while (p < end) {
    TLenItem it;
    if (!NextLenItem(p, end, it)) Fail(kAccessListFormat);
    switch (it.Tag) {
      // Tag 0 carries the e-mail or client ID as raw bytes.
      case '0': rec.EMailClientID.assign(it.Data, it.Len); break;
      case '2': rec.CallsignOpname = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '3': rec.BandChannel = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '5': rec.Country = DecodeText(it.Data, it.Len, utf8, aConv); break;
      case '6': rec.CityCityPart = DecodeText(it.Data, it.Len, utf8, aConv); break;
      default: break;
    }
  }
  aRec = std::move(rec);
}

// ---- Change lines.

namespace {

// The client list while one block of change lines is applied to it. Each
// line may insert or delete in the middle of a list of up to 65,535 clients:
// changing the vector itself would move the whole list along for every line,
// and the list may be shared with the manager. So the order is kept as short
// runs of small handles (a record of the current list, or one made by the
// block); an insertion or deletion moves one run only, and the records are
// copied once, when the block is complete.
class TClientListEdit {
 public:
  // Cuts the current list into runs of up to 256 handles, each reserved for 512 so it can grow
  // before splitting. With 600 clients the runs hold handles 0..255, 256..511 and 512..599.
  explicit TClientListEdit(const TKyvClientsArray& aCurrent) : f_Current(aCurrent) {
    const uint32_t n = static_cast<uint32_t>(aCurrent.size());
    for (uint32_t i = 0; i < n; i += kRun) {
      std::vector<uint32_t> run;
      run.reserve(2 * kRun);
      for (uint32_t k = i; k < n && k < i + kRun; ++k) run.push_back(k);
      f_Runs.push_back(std::move(run));
    }
    f_Size = n;
  }

  size_t Size() const { return f_Size; }

  // REQUIRES: aIndex < Size(), for At and Replace.
  const TKyvClientRec& At(size_t aIndex) const {
    const auto place = Locate(aIndex);
    const uint32_t h = f_Runs[place.first][place.second];
    // Handles below Base() index the current list; handles from Base() upward index f_Made.
    return h < Base() ? f_Current[h] : f_Made[h - Base()];
  }

  void Replace(size_t aIndex, TKyvClientRec&& aRec) {
    const auto place = Locate(aIndex);
    uint32_t& h = f_Runs[place.first][place.second];
    // A record the block already made is overwritten in place. A current-list record gets a new
    // made record, so f_Current is never written.
    if (h >= Base()) {
      f_Made[h - Base()] = std::move(aRec);
    } else {
      h = Make(std::move(aRec));
    }
  }

  // aIndex up to Size(): "Invalid index" beyond.
  void Insert(size_t aIndex, TKyvClientRec&& aRec) {
    // An index equal to Size() appends to the end.
    if (aIndex > f_Size) throw Exception("Invalid index");
    const uint32_t h = Make(std::move(aRec));
    if (f_Runs.empty()) f_Runs.emplace_back();
    size_t r = 0, offset = aIndex;
    while (r + 1 < f_Runs.size() && offset > f_Runs[r].size()) offset -= f_Runs[r++].size();
    std::vector<uint32_t>& run = f_Runs[r];
    run.insert(run.begin() + static_cast<ptrdiff_t>(offset), h);
    ++f_Size;
    // A run reaching 512 handles is split into two runs of 256, which keeps each insertion's
    // shifting short.
    if (run.size() >= 2 * kRun) {
      std::vector<uint32_t> back(run.begin() + kRun, run.end());
      run.resize(kRun);
      f_Runs.insert(f_Runs.begin() + static_cast<ptrdiff_t>(r) + 1, std::move(back));
    }
  }

  // "Invalid index" and "Invalid delete count" as the list's own delete.
  void Erase(size_t aIndex, int64_t aCount) {
    // The index is checked before the count, so a bad index wins over a bad count.
    if (aIndex >= f_Size) throw Exception("Invalid index");
    if (aCount < 0 || static_cast<int64_t>(aIndex) + aCount > static_cast<int64_t>(f_Size))
      throw Exception("Invalid delete count");
    size_t left = static_cast<size_t>(aCount);
    f_Size -= left;
    // Locate walks the runs alone, so it is unaffected by f_Size having been reduced just above.
    auto [r, offset] = Locate(aIndex);
    while (left > 0) {
      std::vector<uint32_t>& run = f_Runs[r];
      // A deletion may span several runs. With runs of 256 and 256, deleting 10 from index 250
      // takes 6 from run 0 and 4 from the start of run 1.
      const size_t take = std::min(left, run.size() - offset);
      run.erase(run.begin() + static_cast<ptrdiff_t>(offset),
                run.begin() + static_cast<ptrdiff_t>(offset + take));
      left -= take;
      // An emptied run is removed, so the next run slides into slot r and the index stays the
      // same.
      if (run.empty())
        f_Runs.erase(f_Runs.begin() + static_cast<ptrdiff_t>(r));
      else
        ++r;
      offset = 0;
    }
  }

  // Current records are copied and made records are moved out, so the edit's made records are left
  // moved-from afterwards.
  TKyvClientsArray Result() {
    TKyvClientsArray r;
    r.reserve(f_Size);
    for (const auto& run : f_Runs)
      for (uint32_t h : run) {
        if (h < Base())
          r.push_back(f_Current[h]);
        else
          r.push_back(std::move(f_Made[h - Base()]));
      }
    return r;
  }

 private:
  // Length of each run when built, and half the length at which a run is split.
  static constexpr size_t kRun = 256;

  uint32_t Base() const { return static_cast<uint32_t>(f_Current.size()); }

  uint32_t Make(TKyvClientRec&& aRec) {
    f_Made.push_back(std::move(aRec));
    // With 100 current records, the first made record gets handle 100 and the next 101.
    return Base() + static_cast<uint32_t>(f_Made.size() - 1);
  }

  // The run holding the client at aIndex and its place in that run.
  // REQUIRES: aIndex < Size().
  std::pair<size_t, size_t> Locate(size_t aIndex) const {
    // With runs of 256, 10 and 256, index 270 falls in run 2 at place 4.
    size_t r = 0;
    while (aIndex >= f_Runs[r].size()) aIndex -= f_Runs[r++].size();
    return {r, aIndex};
  }

  const TKyvClientsArray& f_Current;
  std::vector<TKyvClientRec> f_Made;  // records inserted or changed by the block
  std::vector<std::vector<uint32_t>> f_Runs;
  size_t f_Size = 0;
};

void ApplyChange(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                 TClientListEdit& aClients) {
  // A change line starts with four hex digits of index and one command character; the rest depends
  // on the command.
  if (aLine.size() < 5) Fail(u"Wrong length");
  uint32_t index = 0;
  if (!HexToIntAnsi(aLine.data(), 4, index)) Fail(u"Wrong index");
  // Whether the index names an existing client; '*' and '=' require this.
  const bool addresses = index < aClients.Size();
  switch (aLine[4]) {
    case '*': {
      if (!addresses) Fail(u"Wrong index");
      // '*' carries only the two status digits at positions 5 and 6 and changes nothing else in
      // the record.
      if (aLine.size() < 7) Fail(u"Wrong length");
      TKyvClientRec rec = aClients.At(index);
      ParseClientStatus(aLine, 5, rec);
      aClients.Replace(index, std::move(rec));
      break;
    }
    case '+': {
      TKyvClientRec rec;
      ParseClientLineTlv(aLine, 5, aConv, rec);
      // The lists address a client with 16 bits.
      if (index <= aClients.Size() && aClients.Size() >= static_cast<size_t>(KyvListCountMax))
        Fail(u"Too many clients");
      aClients.Insert(index, std::move(rec));
      break;
    }
    case '-': {
      int32_t count = 0;
      // After '-' comes a decimal count of clients to delete from the index onward; Erase checks
      // that it fits.
      if (!TryAnsiStrToInt(aLine.substr(5), count)) Fail(u"Wrong delete count");
      aClients.Erase(index, count);
      break;
    }
    case '=': {
      if (!addresses) Fail(u"Wrong index");
      TKyvClientRec rec = aClients.At(index);
      // '=' parses the status and items over a copy of the existing record, so fields absent from
      // the line keep their values.
      ParseClientLineTlv(aLine, 5, aConv, rec);
      aClients.Replace(index, std::move(rec));
      break;
    }
    default:
      Fail(u"Wrong command");
  }
}

}  // namespace

void ApplyClientChangeLine(const std::string& aLine, const TAnsiUnicodeConverter& aConv,
                           TKyvClientsArray& aClients) {
  // The edit views aClients without changing it; if the line throws, aClients is left as it was.
  TClientListEdit edit(aClients);
  WithClientLineMessage(aLine, [&] { ApplyChange(aLine, aConv, edit); });
  aClients = edit.Result();
}

// ---- List items and their readers.

void ReadItem(TKyvListInput& aIn, TKyvItemParse& aItem) {
  // Asks the item what it needs until it reports itself whole, so the item alone decides how much
  // input is read.
  for (;;) {
    const TKyvItemNeed need = aItem.Need();
    switch (need.Kind) {
      case TKyvItemNeed::kin_Whole:
        return;
      case TKyvItemNeed::kin_Skip:
        aIn.SkipBytes(need.Count);
        // The item is told how many bytes were skipped, with no data.
        aItem.Take(nullptr, static_cast<size_t>(need.Count));
        break;
      case TKyvItemNeed::kin_Line: {
        const std::string line = aIn.ReadListLine();
        aItem.Take(line.data(), line.size());
        break;
      }
      case TKyvItemNeed::kin_Bytes:
        // No list item in this file asks for raw bytes.
        throw std::logic_error("a list asks for no bytes");
    }
  }
}

namespace {

template <class A>
A ReadWhole(TKyvListInput& aIn, std::unique_ptr<TKyvListItem<A>> aItem) {
  // Any read or parse error propagates before TakeResult, so no partial list is returned.
  ReadItem(aIn, *aItem);
  return aItem->TakeResult();
}

void ParseClientTags(const std::string& aLine, const TAnsiUnicodeConverter& aConv, TKyvClientRec& aRec) {
  WithClientLineMessage(aLine, [&] { ParseClientLineTags(aLine, aConv, aRec); });
}

void ParseClientTlv(const std::string& aLine, const TAnsiUnicodeConverter& aConv, TKyvClientRec& aRec) {
  WithClientLineMessage(aLine, [&] { ParseClientLineTlv(aLine, 0, aConv, aRec); });
}

// The change lines apply to the current list, which stays as it is: it may
// already be in the manager's hands, and a block that fails half-way
// changes nothing.
class TDeltaList final : public TKyvListItem<TKyvClientsArray> {
 public:
  // Keeps references to the converter and, through the edit, to the current list, so both must
  // outlive the item.
  TDeltaList(const TAnsiUnicodeConverter& aConv, const TKyvClientsArray& aCurrent)
      : TKyvListItem(2, true, 0), f_Conv(aConv), f_Edit(aCurrent) {}
  // The new list is built only here, after every change line has been applied.
  TKyvClientsArray TakeResult() override { return f_Edit.Result(); }

 protected:
  int32_t OnCount(const std::string& aLine) override { return CountOf(aLine, kClientCount); }
  void OnLine(int32_t, const std::string& aLine) override {
    // Each change line is applied to the same edit, so later lines see earlier lines' inserts and
    // deletes.
    WithClientLineMessage(aLine, [&] { ApplyChange(aLine, f_Conv, f_Edit); });
  }

 private:
  const TAnsiUnicodeConverter& f_Conv;
  TClientListEdit f_Edit;
};

// A count line and nothing after it: the list holds that many empty records.
class TClientCount final : public TKyvListItem<TKyvClientsArray> {
 public:
  TClientCount() : TKyvListItem(0, true, 0) {}

 protected:
  int32_t OnCount(const std::string& aLine) override {
    // The count only sizes the result with default records, and returning 0 means no further lines
    // are read.
    f_Result = TKyvClientsArray(static_cast<size_t>(CountOf(aLine, kClientCount)));
    return 0;
  }
  void OnLine(int32_t, const std::string&) override {}
};

// One length-prefixed client line over a copy of the stored record.
class TClientInfo final : public TKyvListItem<TKyvClientRec> {
 public:
  TClientInfo(const TAnsiUnicodeConverter& aConv, const TKyvClientRec& aStored)
      : TKyvListItem(0, false, 1), f_Conv(aConv) {
    // Starting from the stored record keeps every field that the line does not carry.
    f_Result = aStored;
  }

 protected:
  void OnLine(int32_t, const std::string& aLine) override {
    // Parses into a copy so that a failing line leaves the stored values in f_Result.
    TKyvClientRec rec = f_Result;
    ParseClientTlv(aLine, f_Conv, rec);
    f_Result = std::move(rec);
  }

 private:
  const TAnsiUnicodeConverter& f_Conv;
};

}  // namespace

std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientListTagsItem(const TAnsiUnicodeConverter& aConv) {
  // The tag and length-prefixed client lists share one count message and differ only in the line
  // parser. The converter is captured by reference, so it must outlive the item.
  return CountedList<TKyvClientsArray>(2, CountOrFail(kClientCount),
                                       [&aConv](const std::string& aLine, TKyvClientRec& aRec) {
                                         ParseClientTags(aLine, aConv, aRec);
                                       });
}

std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientCountItem() {
  return std::make_unique<TClientCount>();
}

std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientListTlvItem(const TAnsiUnicodeConverter& aConv) {
  return CountedList<TKyvClientsArray>(2, CountOrFail(kClientCount),
                                       [&aConv](const std::string& aLine, TKyvClientRec& aRec) {
                                         ParseClientTlv(aLine, aConv, aRec);
                                       });
}

std::unique_ptr<TKyvListItem<TKyvClientsArray>> ClientListDeltaItem(
    const TAnsiUnicodeConverter& aConv, const TKyvClientsArray& aCurrent) {
  return std::make_unique<TDeltaList>(aConv, aCurrent);
}

std::unique_ptr<TKyvListItem<TKyvBlockMuteArray>> BanMuteListTagsItem(const TAnsiUnicodeConverter& aConv) {
  // Each moderation, access, notice and network list is a counted list built the same way, with
  // its own count check and line parser.
  return CountedList<TKyvBlockMuteArray>(0, CountOrFail(kBansCount),
                                         [&aConv](const std::string& aLine, TKyvBlockMuteRec& aRec) {
                                           ParseBanMuteLineTags(aLine, aConv, aRec);
                                         });
}

std::unique_ptr<TKyvListItem<TKyvBlockMuteArray>> BanMuteListTlvItem(const TAnsiUnicodeConverter& aConv) {
  return CountedList<TKyvBlockMuteArray>(0, CountOrFail(kBansCount),
                                         [&aConv](const std::string& aLine, TKyvBlockMuteRec& aRec) {
                                           ParseBanMuteLineTlv(aLine, aConv, aRec);
                                         });
}

std::unique_ptr<TKyvListItem<TKyvAdminsArray>> AdminListTagsItem(const TAnsiUnicodeConverter& aConv) {
  return CountedList<TKyvAdminsArray>(0, CountOrFail(kAdminsCount),
                                      [&aConv](const std::string& aLine, TKyvAdminRec& aRec) {
                                        ParseAdminLineTags(aLine, aConv, aRec);
                                      });
}

std::unique_ptr<TKyvListItem<TKyvAdminsArray>> AdminListTlvItem(const TAnsiUnicodeConverter& aConv) {
  return CountedList<TKyvAdminsArray>(0, CountOrFail(kAdminsCount),
                                      [&aConv](const std::string& aLine, TKyvAdminRec& aRec) {
                                        ParseAdminLineTlv(aLine, aConv, aRec);
                                      });
}

std::unique_ptr<TKyvListItem<TKyvRightsArray>> AccessListTagsItem(const TAnsiUnicodeConverter& aConv) {
  return CountedList<TKyvRightsArray>(0, CountOrFail(kAccessCount),
                                      [&aConv](const std::string& aLine, TKyvRightRec& aRec) {
                                        ParseAccessLineTags(aLine, aConv, aRec);
                                      });
}

std::unique_ptr<TKyvListItem<TKyvRightsArray>> AccessListTlvItem(const TAnsiUnicodeConverter& aConv) {
  return CountedList<TKyvRightsArray>(0, CountOrFail(kAccessCount),
                                      [&aConv](const std::string& aLine, TKyvRightRec& aRec) {
                                        ParseAccessLineTlv(aLine, aConv, aRec);
                                      });
}

std::unique_ptr<TKyvListItem<TKyvModesArray>> AccessModesItem() {
  return CountedList<TKyvModesArray>(0, CountOrFail(u"invalid number of lines at access mode"),
                                     [](const std::string& aLine, int32_t& aMode) {
                                       // Each line is one integer mode written straight into the
                                       // record.
                                       if (!TryAnsiStrToInt(aLine, aMode)) Fail(u"invalid access mode(s)");
                                     });
}

std::unique_ptr<TKyvListItem<TKyvNoticesArray>> NoticesItem(const TAnsiUnicodeConverter& aConv, bool aUtf8) {
  return CountedList<TKyvNoticesArray>(
      0,
      [](const std::string& aLine) {
        int32_t n = 0;
        // Notices use the general server-response error, quoting the count line, instead of a
        // protocol error.
        if (!ParseCount(aLine, n)) RaiseInvalidServerResponse(u"notices", aLine);
        return n;
      },
      [&aConv, aUtf8](const std::string& aLine, std::u16string& aText) {
        // All notice lines use the charset chosen by aUtf8.
        aText = DecodeText(aLine, aUtf8, aConv);
      });
}

std::unique_ptr<TKyvListItem<TKyvNetworksArray>> NetworksItem(const TAnsiUnicodeConverter& aConv,
                                                              uint32_t aExtFlagsWork) {
  // Bit 0x08 of aExtFlagsWork chooses UTF-8 for network names.
  const bool utf8 = (aExtFlagsWork & 0x08) != 0;
  return CountedList<TKyvNetworksArray>(
      0,
      [](const std::string& aLine) {
        int32_t n = 0;
        if (!TryAnsiStrToInt(aLine, n)) RaiseInvalidServerResponse(u"networks", aLine);
        // Unlike the other lists, a count of zero is refused as an empty network list.
        if (n <= 0) RaiseInvalidServerResponse(u"networks", "empty network list");
        if (n > KyvListCountMax) RaiseInvalidServerResponse(u"networks", aLine);
        return n;
      },
      [&aConv, utf8](const std::string& aLine, TKyvNetworkRec& aRec) {
        aRec.NetworkName = DecodeText(aLine, utf8, aConv);
      });
}

std::unique_ptr<TKyvListItem<TKyvClientRec>> ClientInfoItem(const TAnsiUnicodeConverter& aConv,
                                                            const TKyvClientRec& aStored) {
  return std::make_unique<TClientInfo>(aConv, aStored);
}

std::unique_ptr<TKyvItemParse> ListOfSomethingItem(int aMarker) {
  struct TSkipped {};
  // Reads the count and the lines it announces and throws each line away; the marker appears only
  // in the error message.
  return CountedList<std::vector<TSkipped>>(
      0,
      [aMarker](const std::string& aLine) {
        int32_t n = 0;
        if (!ParseCount(aLine, n))
          RaiseInvalidServerResponse(
              u"list of somethings: " + AsciiToText(std::to_string(aMarker).c_str()), std::string());
        return n;
      },
      [](const std::string&, TSkipped&) {});
}

TKyvClientsArray ReadClientListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  // Each reader pairs one factory with ReadWhole, so both paths parse lines identically.
  return ReadWhole(aIn, ClientListTagsItem(aConv));
}
TKyvClientsArray ReadClientCount(TKyvListInput& aIn) { return ReadWhole(aIn, ClientCountItem()); }
TKyvClientsArray ReadClientListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  return ReadWhole(aIn, ClientListTlvItem(aConv));
}
TKyvClientsArray ReadClientListDelta(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                                     const TKyvClientsArray& aCurrent) {
  // aCurrent is read but never changed; the caller gets a new array.
  return ReadWhole(aIn, ClientListDeltaItem(aConv, aCurrent));
}
TKyvBlockMuteArray ReadBanMuteListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  return ReadWhole(aIn, BanMuteListTagsItem(aConv));
}
TKyvBlockMuteArray ReadBanMuteListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  return ReadWhole(aIn, BanMuteListTlvItem(aConv));
}
TKyvAdminsArray ReadAdminListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  return ReadWhole(aIn, AdminListTagsItem(aConv));
}
TKyvAdminsArray ReadAdminListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  return ReadWhole(aIn, AdminListTlvItem(aConv));
}
TKyvRightsArray ReadAccessListTags(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  return ReadWhole(aIn, AccessListTagsItem(aConv));
}
TKyvRightsArray ReadAccessListTlv(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv) {
  return ReadWhole(aIn, AccessListTlvItem(aConv));
}
TKyvModesArray ReadAccessModes(TKyvListInput& aIn) { return ReadWhole(aIn, AccessModesItem()); }
TKyvNoticesArray ReadNotices(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv, bool aUtf8) {
  return ReadWhole(aIn, NoticesItem(aConv, aUtf8));
}
TKyvNetworksArray ReadNetworks(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                               uint32_t aExtFlagsWork) {
  return ReadWhole(aIn, NetworksItem(aConv, aExtFlagsWork));
}
TKyvClientRec ReadSpeakerInfo(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                              const TKyvClientRec& aStored) {
  // Speaker and messenger details are parsed the same way, over a copy of aStored.
  return ReadWhole(aIn, ClientInfoItem(aConv, aStored));
}
TKyvClientRec ReadMessengerInfo(TKyvListInput& aIn, const TAnsiUnicodeConverter& aConv,
                                const TKyvClientRec& aStored) {
  return ReadWhole(aIn, ClientInfoItem(aConv, aStored));
}
// The item is dropped at the end of the statement, so only the input position changes.
void ListOfSomething(TKyvListInput& aIn, int aMarker) { ReadItem(aIn, *ListOfSomethingItem(aMarker)); }
