// The part of the test peers that is the same on every system: reading the
// recording, the factories and the start-up handshake. Starting the peer
// and its pipes are in posix/ and windows/.
#include "tests/support/kyv_test_peers.h"

#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void Fail(const std::string& aText) { throw EKyvTestPeer(aText.c_str()); }

// Gives -1 for any character that is not a hex digit.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes pairs of hex digits, e.g. "4142" gives "AB"; a trailing odd digit is dropped.
std::string FromHex(const std::string& aHex) {
  std::string out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2)
    out += char(HexDigit(aHex[i]) * 16 + HexDigit(aHex[i + 1]));
  return out;
}

void AppendUtf8(std::string& aOut, unsigned aCode) {
  if (aCode < 0x80) {
    aOut += char(aCode);
  } else if (aCode < 0x800) {
    aOut += char(0xC0 | (aCode >> 6));
    aOut += char(0x80 | (aCode & 0x3F));
  } else {
    aOut += char(0xE0 | (aCode >> 12));
    aOut += char(0x80 | ((aCode >> 6) & 0x3F));
    aOut += char(0x80 | (aCode & 0x3F));
  }
}

// A JSON string starting at the opening quote at aPos (json.dumps with
// ensure_ascii: only \" \\ \/ \b \f \n \r \t and \uXXXX escapes occur).
std::string JsonString(const std::string& aJson, size_t& aPos) {
  std::string out;
  size_t i = aPos + 1;
  while (i < aJson.size() && aJson[i] != '"') {
    char c = aJson[i++];
    // A backslash that is the last character is kept as it stands.
    if (c != '\\' || i >= aJson.size()) {
      out += c;
      continue;
    }
    char e = aJson[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned code = 0;
        for (int k = 0; k < 4 && i < aJson.size(); ++k) code = code * 16 + unsigned(HexDigit(aJson[i++]));
        AppendUtf8(out, code);
        break;
      }
      default: out += e;
    }
  }
  // aPos ends just past the closing quote, so a caller can go on scanning from there.
  aPos = i + 1;
  return out;
}

// The value of "key" in one flat event object line; empty when absent.
bool FindKey(const std::string& aLine, const char* aKey, size_t& aPos) {
  // Matches the key followed by a colon and one space, the separator the recording lines use.
  std::string k = std::string("\"") + aKey + "\": ";
  size_t p = aLine.find(k);
  if (p == std::string::npos) return false;
  aPos = p + k.size();
  return true;
}

std::string StringField(const std::string& aLine, const char* aKey) {
  size_t p = 0;
  if (!FindKey(aLine, aKey, p) || p >= aLine.size() || aLine[p] != '"') return {};
  return JsonString(aLine, p);
}

int64_t IntField(const std::string& aLine, const char* aKey, int64_t aDefault) {
  size_t p = 0;
  // A null value, e.g. "conn": null, gives aDefault, so an event without a connection gets -1.
  if (!FindKey(aLine, aKey, p) || aLine.compare(p, 4, "null") == 0) return aDefault;
  return std::strtoll(aLine.c_str() + p, nullptr, 10);
}

}  // namespace

// The bytes of all recv events of the connection, joined in recording order.
std::string KyvPeerRecording::Received(int aConn) const {
  std::string out;
  for (const auto& e : events)
    if (e.conn == aConn && e.ev == "recv") out += e.bytes;
  return out;
}

std::string KyvPeerRecording::Sent(int aConn) const {
  std::string out;
  for (const auto& e : events)
    if (e.conn == aConn && e.ev == "send") out += e.bytes;
  return out;
}

int KyvPeerRecording::Connections() const {
  int n = 0;
  for (const auto& e : events)
    if (e.ev == "accept") ++n;
  return n;
}

// The recording is written one event object per line (kyv_peer_base.py), so a
// line-wise reading of known keys is enough here.
KyvPeerRecording KyvPeerRecording::Parse(const std::string& aJson) {
  KyvPeerRecording r;
  size_t start = 0;
  while (start < aJson.size()) {
    size_t end = aJson.find('\n', start);
    if (end == std::string::npos) end = aJson.size();
    std::string line = aJson.substr(start, end - start);
    start = end + 1;
    // JsonString moves p past each string it decodes, so the scan stops at the first ']' outside a
    // string.
    if (line.compare(0, 11, "{\"errors\": ") == 0) {
      size_t p = 11;
      while (p < line.size() && line[p] != ']') {
        if (line[p] == '"')
          r.errors.push_back(JsonString(line, p));
        else
          ++p;
      }
    } else if (line.compare(0, 2, "{\"") == 0 && line.find("\"ev\": ") != std::string::npos) {
      KyvPeerEvent e;
      e.t = IntField(line, "t", 0);
      e.conn = int(IntField(line, "conn", -1));
      e.ev = StringField(line, "ev");
      e.bytes = FromHex(StringField(line, "hex"));
      // A close event keeps the value of "by" in text instead of "text".
      e.text = e.ev == "close" ? StringField(line, "by") : StringField(line, "text");
      r.events.push_back(std::move(e));
    }
  }
  return r;
}

// Spawn runs outside the try, so only the handshake is guarded; any failure there kills the peer
// before the exception goes on.
KyvTestPeer::KyvTestPeer(const std::vector<std::string>& aArgs, const std::string& aStdinLine) {
  Spawn(aArgs);
  try {
    if (!aStdinLine.empty()) WriteStdin(aStdinLine, "writing the script to " + aArgs[0]);
    std::string first = ReadLine(20000);
    // A peer that reports UNAVAILABLE raises EKyvTestPeerUnavailable rather than going through
    // Fail.
    if (first.compare(0, 12, "UNAVAILABLE ") == 0) throw EKyvTestPeerUnavailable((aArgs[0] + ": " + first).c_str());
    if (first.compare(0, 5, "PORT ") != 0) Fail(aArgs[0] + " did not report its port: \"" + first + "\"");
    // "PORT 4321" gives 4321.
    f_Port = std::atoi(first.c_str() + 5);
  } catch (...) {
    Kill();
    throw;
  }
}

KyvTestPeer::~KyvTestPeer() {
  // Stop is tried only for a live peer and its exceptions are swallowed, since the destructor must
  // not throw; Kill runs either way.
  try {
    if (f_Pid > 0) Stop();
  } catch (...) {
  }
  Kill();
}

KyvTestPeer KyvTestPeer::TestServer(const std::string& aJsonScript) {
  return KyvTestPeer({"kyv_test_server.py", "--script", "-", "--record", "-"}, aJsonScript);
}

KyvTestPeer KyvTestPeer::SysMgr(const std::string& aJsonAnswers) {
  return KyvTestPeer({"kyv_sysmgr_server.py", "--script", "-", "--record", "-"}, aJsonAnswers);
}

KyvTestPeer KyvTestPeer::HttpProxyStub(const std::string& aJsonActions) {
  return KyvTestPeer({"kyv_proxies.py", "httpstub", "--script", "-", "--record", "-"}, aJsonActions);
}

KyvTestPeer KyvTestPeer::Tinyproxy(const std::string& aUserPass) {
  // An empty aUserPass starts the proxy without --auth.
  if (aUserPass.empty()) return KyvTestPeer({"kyv_proxies.py", "tinyproxy"}, "");
  return KyvTestPeer({"kyv_proxies.py", "tinyproxy", "--auth", aUserPass}, "");
}

KyvTestPeer KyvTestPeer::Danted(const std::string& aUserPass) {
  if (aUserPass.empty()) return KyvTestPeer({"kyv_proxies.py", "danted"}, "");
  return KyvTestPeer({"kyv_proxies.py", "danted", "--auth", aUserPass}, "");
}

bool KyvTestPeer::WaitReceived(int aConn, size_t aBytes, int aTimeoutMs) {
  WriteStdin("wait_recv " + std::to_string(aConn) + " " + std::to_string(aBytes) + " " +
                 std::to_string(aTimeoutMs),
             "asking the test peer to wait");
  // The peer waits aTimeoutMs and the read allows ten seconds more, so the peer's own TIMEOUT
  // normally arrives before the read gives up.
  const std::string answer = ReadLine(aTimeoutMs + 10000);
  if (answer != "OK" && answer != "TIMEOUT") Fail("the test peer cannot wait: \"" + answer + "\"");
  // True only for OK; TIMEOUT gives false, and any other answer has already thrown.
  return answer == "OK";
}

