#include "connection/tzq_system_proxy.h"

#include "common/tzq_kyv_types.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_types.h"

namespace {

const char16_t kNotTheForm[] = u"it is not of the form [http://][user:password@]host:port";

int HexValue(char aDigit) {
  if (aDigit >= '0' && aDigit <= '9') return aDigit - '0';
  if (aDigit >= 'a' && aDigit <= 'f') return aDigit - 'a' + 10;
  if (aDigit >= 'A' && aDigit <= 'F') return aDigit - 'A' + 10;
  return -1;
}

// A user or password as written in a URL: %XX stands for one byte of its
// UTF-8 text (how '@', ':' or '/' get into a password).
std::u16string PercentDecoded(const std::u16string& aText) {
  const std::string bytes = UnicodeToUtf8(aText);
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi, lo;
    if (bytes[i] == '%' && i + 2 < bytes.size() && (hi = HexValue(bytes[i + 1])) >= 0 &&
        (lo = HexValue(bytes[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(bytes[i]);
    }
  }
  return Utf8BufToUnicode(out.data(), static_cast<int>(out.size()));
}

// The per-protocol form of Windows' setting: "http=host:port;https=...".
// The http entry, else the https one; false when there is neither.
bool PickHttpEntry(const std::u16string& aText, std::u16string& aEntry) {
  std::u16string https;
  bool haveHttps = false;
  size_t from = 0;
  for (;;) {
    const size_t end = aText.find(u';', from);
    const std::u16string item = aText.substr(from, end == std::u16string::npos ? end : end - from);
    const size_t eq = item.find(u'=');
    if (eq != std::u16string::npos) {
      const std::u16string scheme = AsciiUpperCaseW(TrimUnicode(item.substr(0, eq)));
      const std::u16string value = TrimUnicode(item.substr(eq + 1));
      if (scheme == u"HTTP" && !value.empty()) {
        aEntry = value;
        return true;
      }
      if (scheme == u"HTTPS" && !value.empty() && !haveHttps) {
        https = value;
        haveHttps = true;
      }
    }
    if (end == std::u16string::npos) break;
    from = end + 1;
  }
  aEntry = https;
  return haveHttps;
}

// A scheme name and '=' first; a password may hold an '=' too.
bool IsPerProtocolForm(const std::u16string& aText) {
  const size_t eq = aText.find(u'=');
  if (eq == std::u16string::npos) return false;
  const std::u16string scheme = TrimUnicode(aText.substr(0, eq));
  if (scheme.empty()) return false;
  for (char16_t c : scheme)
    if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'))) return false;
  return true;
}

}  // namespace

bool ParseSystemProxyText(const std::u16string& aText, TSystemProxy& aProxy, std::u16string& aProblem) {
  aProblem.clear();
  std::u16string text = TrimUnicode(aText);
  if (text.empty()) return false;
  if (IsPerProtocolForm(text) && !PickHttpEntry(text, text)) {
    aProblem = u"it names no HTTP proxy";
    return false;
  }
  const size_t scheme = text.find(u"://");
  if (scheme != std::u16string::npos) {
    if (AsciiUpperCaseW(text.substr(0, scheme)) != u"HTTP") {
      aProblem = u"it is not an HTTP proxy";
      return false;
    }
    text.erase(0, scheme + 3);
  }
  // The last '@' ends the credentials: a password may hold one unescaped.
  TSystemProxy proxy;
  const size_t at = text.rfind(u'@');
  if (at != std::u16string::npos) {
    const std::u16string credentials = text.substr(0, at);
    text.erase(0, at + 1);
    const size_t colon = credentials.find(u':');
    proxy.HasCredentials = true;
    proxy.Username = PercentDecoded(credentials.substr(0, colon));
    if (colon != std::u16string::npos) proxy.Password = PercentDecoded(credentials.substr(colon + 1));
  }
  // The slash that ends the address of most written forms; a path is none.
  if (!text.empty() && text.back() == u'/') text.pop_back();
  size_t colon;
  if (!text.empty() && text[0] == u'[') {
    const size_t close = text.find(u']');
    colon = close == std::u16string::npos ? close : close + 1;
    if (colon >= text.size() || text[colon] != u':') {
      aProblem = kNotTheForm;
      return false;
    }
  } else {
    colon = text.find(u':');
  }
  int32_t port = 0;
  if (colon == std::u16string::npos || !TryStrToIntW(text.substr(colon + 1), port)) {
    aProblem = kNotTheForm;
    return false;
  }
  proxy.Address = StripIPv6Brackets(text.substr(0, colon));
  // Nothing can be reached at such an address: every connect would fail the
  // same way for as long as the setting stays.
  if (proxy.Address.empty()) {
    aProblem = u"it names no host";
    return false;
  }
  if (!PortInRange(port)) {
    aProblem = u"its port is not between 1 and 65535";
    return false;
  }
  proxy.Port = port;
  aProxy = proxy;
  return true;
}

bool ParseSystemProxyText(const std::u16string& aText, std::u16string& aAddress, int32_t& aPort) {
  TSystemProxy proxy;
  std::u16string problem;
  if (!ParseSystemProxyText(aText, proxy, problem)) return false;
  aAddress = proxy.Address;
  aPort = proxy.Port;
  return true;
}

std::u16string GetSystemProxyText() { return ReadSystemProxySetting().Text; }

bool GetSystemProxy(std::u16string& aAddress, int32_t& aPort) {
  return ParseSystemProxyText(GetSystemProxyText(), aAddress, aPort);
}
