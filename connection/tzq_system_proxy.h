// The operating system's HTTP proxy setting: the registry's ProxyServer value
// on Windows, the HTTP_PROXY environment variable (any letter case) on POSIX.
#pragma once

#include <cstdint>
#include <string>

// Empty when none is set. The body is platform code.
std::u16string GetSystemProxyText();

// Splits a proxy text of the form [http://]host:port. False for an empty
// text, no colon, or no number after the first colon; a path or a trailing
// slash after the port makes the number invalid.
bool ParseSystemProxyText(const std::u16string& aText, std::u16string& aAddress, int32_t& aPort);
bool GetSystemProxy(std::u16string& aAddress, int32_t& aPort);
