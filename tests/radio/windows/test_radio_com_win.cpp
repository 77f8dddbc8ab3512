// The names under which Windows reaches a serial port.
#include <gtest/gtest.h>

#include "radio/tzq_kyv_ifc_com.h"

namespace {

TEST(ComPortNames, SamePortWithOrWithoutTheDeviceNamespace) {
  struct Case {
    const char16_t* name1;
    const char16_t* name2;
    bool same;
  } const cases[] = {
      {u"COM3", u"COM3", true},         {u"COM3", u"com3", true},     {u"COM12", u"\\\\.\\COM12", true},
      {u"\\\\.\\com3", u"COM3", true}, {u"COM3", u"COM13", false},   {u"COM3", u"\\\\.\\COM4", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ComSamePort(c.name1, c.name2), c.same) << "case " << (&c - cases);
  }
}

}  // namespace
