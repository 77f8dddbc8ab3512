/*
 * Parses the configured DTMF command list into records, writes a record back as text for the log,
 * matches keyed digits against the list and clamps the command time-out. ParseDtmfCommandsText
 * splits entries at ';' and fields at ':', resolves the keyword and checks the fields each code
 * needs.
 */
#include "engine/tzq_kyv_cli_dtmf.h"

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_sysutils.h"

namespace {

std::vector<std::u16string> SplitAt(const std::u16string& aText, char16_t aDelim) {
  std::vector<std::u16string> parts;
  size_t from = 0;
  for (;;) {
    const size_t at = aText.find(aDelim, from);
    // Every piece is trimmed and empty pieces are kept, so field positions stay fixed ("a::b"
    // gives three fields, the middle one empty), and there is always at least one piece, which
    // makes f[0] below valid.
    parts.push_back(TrimUnicode(aText.substr(from, at == std::u16string::npos ? std::u16string::npos : at - from)));
    if (at == std::u16string::npos) return parts;
    from = at + 1;
  }
}

std::u16string Field(const std::vector<std::u16string>& aFields, size_t aIndex) {
  return aIndex < aFields.size() ? aFields[aIndex] : std::u16string();
}

// Containment in either direction counts: with "*21" accepted, both "21" and "*215" are refused.
bool Overlaps(const TKyvCLIDtmfCommands& aList, const std::string& aDigits) {
  for (const TKyvCLIDtmfCommand& c : aList)
    if (c.dc_DtmfText.find(aDigits) != std::string::npos || aDigits.find(c.dc_DtmfText) != std::string::npos)
      return true;
  return false;
}

// "digits:CONNECT:host:port:network". An IPv6 host is written in brackets:
// the fields its own colons split off are joined back up to the closing one.
bool ParseConnectFields(const std::vector<std::u16string>& aFields, TKyvCLIDtmfCommand& aCommand) {
  // Fields 0 and 1 are digits and keyword, so the host starts at field 2. Example:
  // "#9:CONNECT:[::1]:10000:Net" splits into "#9", "CONNECT", "[", "", "1]", "10000", "Net"; the
  // loop joins "[" + ":" + "" + ":" + "1]" into "[::1]", next ends at 5, the port is "10000" and
  // the network "Net".
  size_t next = 3;
  std::u16string server = Field(aFields, 2);
  if (!server.empty() && server[0] == u'[')
    while (server.find(u']') == std::u16string::npos && next < aFields.size()) server += u':' + aFields[next++];
  aCommand.dc_Server = StripIPv6Brackets(server);
  aCommand.dc_NetworkName = Field(aFields, next + 1);
  // A bracket that never closes takes every remaining field, so the network name reads as empty
  // and the entry fails.
  return !server.empty() && ParsePort(Field(aFields, next), aCommand.dc_Port) && !aCommand.dc_NetworkName.empty();
}

}  // namespace

bool ParseDtmfCommandKeyword(const std::u16string& aWord, TKyvCLIDtmfCommandCode& aCode) {
  struct {
    const char16_t* word;
    TKyvCLIDtmfCommandCode code;
  } static const kWords[] = {
      {u"RESET", kcdc_Reset},   {u"R", kcdc_Reset},         {u"RES", kcdc_Reset},
      {u"NET", kcdc_Network},   {u"N", kcdc_Network},       {u"NETWORK", kcdc_Network},
      {u"EXEC", kcdc_Exec},     {u"EXECUTE", kcdc_Exec},    {u"E", kcdc_Exec},
      {u"CONNECT", kcdc_Connect}, {u"C", kcdc_Connect},     {u"CONN", kcdc_Connect},
  };
  const std::u16string up = AsciiUpperCaseW(aWord);
  for (const auto& w : kWords)
    if (up == w.word) {
      aCode = w.code;
      return true;
    }
  return false;
}

TKyvCLIDtmfCommands ParseDtmfCommandsText(const std::u16string& aText) {
  TKyvCLIDtmfCommands list;
  for (const std::u16string& entry : SplitAt(aText, u';')) {
    if (entry.empty()) continue;
    const std::vector<std::u16string> f = SplitAt(entry, u':');
    if (f[0].empty()) continue;
    TKyvCLIDtmfCommand c;
    // Upper-cased before the overlap test, so "*a1" and "*A1" count as the same digits.
    c.dc_DtmfText = WideToAnsiTruncate(AsciiUpperCaseW(f[0]));
    if (Overlaps(list, c.dc_DtmfText)) continue;
    if (!ParseDtmfCommandKeyword(Field(f, 1), c.dc_Code)) continue;
    switch (c.dc_Code) {
      case kcdc_Reset:
        break;
      case kcdc_Network:
        c.dc_NetworkName = Field(f, 2);
        if (c.dc_NetworkName.empty()) continue;
        break;
      case kcdc_Exec:
        c.dc_Script = Field(f, 2);
        if (c.dc_Script.empty()) continue;
        break;
      case kcdc_Connect:
        if (!ParseConnectFields(f, c)) continue;
        break;
    }
    list.push_back(std::move(c));
  }
  return list;
}

std::u16string DtmfCommandText(const TKyvCLIDtmfCommand& aCommand) {
  const std::u16string digits = AsciiToText(aCommand.dc_DtmfText.c_str());
  switch (aCommand.dc_Code) {
    case kcdc_Reset:
      return digits + u":RESET";
    case kcdc_Network:
      return digits + u":NETWORK:" + aCommand.dc_NetworkName;
    case kcdc_Exec:
      return digits + u":EXECUTE:" + aCommand.dc_Script;
    case kcdc_Connect:
      return digits + u":CONNECT:" +
             JoinHostPort(aCommand.dc_Server, AsciiToText(std::to_string(aCommand.dc_Port).c_str())) + u":" +
             aCommand.dc_NetworkName;
  }
  throw EInvalidDTMFCommandCode(u"Invalid DTMF command code");
}

const TKyvCLIDtmfCommand* MatchDtmfCommand(const TKyvCLIDtmfCommands& aCommands, const std::string& aDigits) {
  for (const TKyvCLIDtmfCommand& c : aCommands) {
    const size_t n = c.dc_DtmfText.size();
    // A suffix test: with "*21" listed, keyed "45*21" matches; n > 0 keeps an empty digit text
    // from matching everything.
    if (n > 0 && n <= aDigits.size() && aDigits.compare(aDigits.size() - n, n, c.dc_DtmfText) == 0) return &c;
  }
  return nullptr;
}

int32_t ClampDtmfCommandTimeout(int32_t aSeconds) {
  if (aSeconds < 0) return 15;
  if (aSeconds == 0) return 1;
  return aSeconds > 60 ? 60 : aSeconds;
}
