// "This call raises this exception with this message", one way for every test:
//
//   EXPECT_EQ(KyvRaised<EPtrBufferErrorUnderflow>([&] { r.GetPointerFromBuffer(); }),
//             u"pointer buffer underflow");
//   EXPECT_EQ(KyvRaisedText<EKyvErrorKyvProtocol>([&] { Parse(line); }), "Wrong length");
//   auto e = KyvCaught<EKyvErrorProxyConnectError>([&] { c.Connect(); });
//
// KyvRaised gives the message as the exception holds it (UTF-16), KyvRaisedText
// the same in UTF-8 (what() of an Exception). A call that raises nothing gives
// an empty message, so a table of cases can say "accepted" with "". An
// exception of another type gives "other exception: " and its text, so a wrong
// type never passes as the expected message. KyvCaught hands back the exception itself for tests that
// look at its fields; when nothing is raised, the test fails there.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_text.h"

template <class E = Exception, class F>
std::u16string KyvRaised(F&& aCall) {
  try {
    aCall();
  } catch (const E& e) {
    return e.Message();
  } catch (const std::exception& e) {
    return u"other exception: " + kyvtest::FromU8(e.what());
  }
  return std::u16string();
}

template <class E = Exception, class F>
std::string KyvRaisedText(F&& aCall) {
  return kyvtest::U8(KyvRaised<E>(std::forward<F>(aCall)));
}

template <class E, class F>
E KyvCaught(F&& aCall) {
  try {
    aCall();
  } catch (const E& e) {
    return e;
  }
  throw std::logic_error("the expected exception was not raised");
}
