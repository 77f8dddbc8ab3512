// Console text and system text.
//
// The program keeps its text in UTF-16. The console and the log file take
// bytes in the console charset (both get the same bytes); the operating system
// takes and returns "system text": UTF-16 on Windows, bytes in the system
// charset on POSIX. Texts cross that border only through the hooks below.
#pragma once

#include <string>

#if defined(_WIN32)
using TSystemText = std::u16string;
#else
using TSystemText = std::string;
#endif

// Text to console/log bytes. Empty for an empty text.
std::string UnicodeToConsole(const std::u16string& aText);
// Text to bytes in the system charset (CP_ACP on Windows).
std::string UnicodeToSystemAnsi(const std::u16string& aText);
// Bytes in the system charset to text.
std::u16string SystemAnsiToUnicode(const std::string& aAnsi);
// UTF-8 to text; empty for a count of 0 or less.
std::u16string Utf8BufToUnicode(const char* aBuf, int aCount);
std::string UnicodeToUtf8(const std::u16string& aText);
// Selects the console charset by name. An unknown name is ignored silently.
void SetConsoleCharsetName(const std::u16string& aName);

// The hooks are fixed at compile time: they are constant-initialised, so they
// are valid before any static constructor runs and never change afterwards.
using TToConsoleTextHook = std::string (*)(const TSystemText& aText);
using TFromSystemTextHook = std::u16string (*)(const TSystemText& aText);
using TToSystemTextHook = TSystemText (*)(const std::u16string& aText);
using TFromSystemAnsiHook = TSystemText (*)(const std::string& aBytes);

#if defined(_WIN32)
std::u16string SystemTextUnchanged(const std::u16string& aText);
// The final error line of the main program: system text to console bytes.
inline constexpr TToConsoleTextHook ToConsoleTextHook = &UnicodeToConsole;
// Names and messages the system returns.
inline constexpr TFromSystemTextHook FromSystemTextHook = &SystemTextUnchanged;
// File names, command lines and composed exception messages.
inline constexpr TToSystemTextHook ToSystemTextHook = &SystemTextUnchanged;
// Device names that a platform library returns as ANSI bytes.
inline constexpr TFromSystemAnsiHook FromSystemAnsiHook = &SystemAnsiToUnicode;
#else
std::string SystemTextUnchanged(const std::string& aText);
inline constexpr TToConsoleTextHook ToConsoleTextHook = &SystemTextUnchanged;
inline constexpr TFromSystemTextHook FromSystemTextHook = &SystemAnsiToUnicode;
inline constexpr TToSystemTextHook ToSystemTextHook = &UnicodeToSystemAnsi;
inline constexpr TFromSystemAnsiHook FromSystemAnsiHook = &SystemTextUnchanged;
#endif
