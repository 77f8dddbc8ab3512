#include "connection/tzq_system_proxy.h"

#include "foundation/tzq_types.h"

bool ParseSystemProxyText(const std::u16string& aText, std::u16string& aAddress, int32_t& aPort) {
  if (aText.empty()) return false;
  std::u16string text = aText;
  if (AsciiUpperCaseW(text.substr(0, 7)) == u"HTTP://") text.erase(0, 7);
  size_t colon = text.find(u':');
  if (colon == std::u16string::npos) return false;
  int32_t port = 0;
  if (!TryStrToIntW(text.substr(colon + 1), port)) return false;
  aAddress = text.substr(0, colon);
  aPort = port;
  return true;
}

bool GetSystemProxy(std::u16string& aAddress, int32_t& aPort) {
  return ParseSystemProxyText(GetSystemProxyText(), aAddress, aPort);
}
