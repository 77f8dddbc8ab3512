// The run-time library's base exceptions that every exception tree of the
// program derives from. A message is text (UTF-16); what() gives it as UTF-8
// for code that only knows std::exception.
#pragma once

#include <exception>
#include <string>

class Exception : public std::exception {
 public:
  explicit Exception(std::u16string aMessage);
  // Convenience for messages written as ASCII literals in the code.
  explicit Exception(const char* aAsciiMessage);
  ~Exception() override = default;

  const std::u16string& Message() const noexcept { return f_Message; }
  const char* what() const noexcept override { return f_Utf8.c_str(); }

 private:
  std::u16string f_Message;
  std::string f_Utf8;
};

class EConvertError : public Exception {
 public:
  using Exception::Exception;
};

class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

class EIntOverflow : public Exception {
 public:
  using Exception::Exception;
};

// UTF-16 to UTF-8 without a charset library: unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8Simple(const std::u16string& aText);
// ASCII literal to text (bytes above 127 are kept as Latin-1 units).
std::u16string AsciiToText(const char* aText);
