/*
 * Checks that Exception and EConvertError return their UTF-16 text unchanged from Message(), and
 * give a UTF-8 form of it from what().
 */
#include <gtest/gtest.h>

#include "foundation/tzq_sysutils.h"

TEST(SysUtils, ExceptionCarriesTextAndUtf8) {
  struct Case { std::u16string text; std::string utf8; } cases[] = {
      {u"Buffer too small", "Buffer too small"},
      {u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
      {u"\U0001F600", "\xf0\x9f\x98\x80"},
      {std::u16string(1, char16_t(0xD800)), "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    Exception e(c.text);
    EXPECT_EQ(e.Message(), c.text);
    // An unpaired surrogate does not throw here; what() gets a replacement sequence in its place.
    EXPECT_EQ(std::string(e.what()), c.utf8);
  }
  EConvertError ce("Not digit character");
  EXPECT_EQ(ce.Message(), u"Not digit character");
}
