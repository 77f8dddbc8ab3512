/*
 * Checks the Kyv exception classes and the Raise helpers that throw them. Static asserts fix the
 * inheritance tree at compile time. A table of raisers fixes each message text, and later tests
 * fix the class each raiser throws, how raw server bytes enter a message, and the extra fields
 * some classes carry. KyvCaught is used here to run a raiser and get the thrown exception back as
 * the named class, so its fields can be compared after the throw. Messages built from caller or
 * server text are compared after ViaSystem, the round trip through the system charset, while fixed
 * messages are compared as they stand.
 */
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "common/tzq_kyv_exception.h"
#include "foundation/tzq_charset.h"
#include "tests/support/kyv_test_raises.h"

namespace {

// What a composed message looks like after the trip through the system charset.
std::u16string ViaSystem(const std::u16string& a) { return FromSystemTextHook(ToSystemTextHook(a)); }

}  // namespace

// These asserts fail the build, not the run, when a class moves in the tree. The two negative ones
// keep protocol errors and EKyvErrorNoRights outside the connection branch, so a handler for
// EKyvErrorConnection does not catch them.
TEST(KyvException, TreeFollowsTheAreas) {
  static_assert(std::is_base_of_v<Exception, EKyvError>);
  static_assert(std::is_base_of_v<EKyvError, EKyvErrorConnection>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorConnectionProxy>);
  static_assert(std::is_base_of_v<EKyvErrorConnectionProxy, EKyvErrorProxyConnectError>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorConnectError>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorReadTimedout>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorWriteTimedout>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorNotConnected>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorRead>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorWrite>);
  static_assert(std::is_base_of_v<EKyvErrorConnection, EKyvErrorPeerDisconnected>);
  static_assert(std::is_base_of_v<EKyvError, EKyvErrorKyvProtocol>);
  static_assert(std::is_base_of_v<EKyvErrorKyvProtocol, EKyvErrorInvalidServerVersion>);
  static_assert(std::is_base_of_v<EKyvErrorKyvProtocol, EKyvErrorInvalidServerResponse>);
  static_assert(std::is_base_of_v<EKyvErrorKyvProtocol, EKyvErrorProtocolAnswerWrong>);
  static_assert(std::is_base_of_v<EKyvErrorKyvProtocol, EKyvErrorProtocolAnswerBlocked>);
  static_assert(std::is_base_of_v<EKyvErrorKyvProtocol, EKyvErrorProtocolAnswerError>);
  static_assert(std::is_base_of_v<EKyvErrorKyvProtocol, EKyvErrorProtocolAnswerDupl>);
  static_assert(!std::is_base_of_v<EKyvErrorConnection, EKyvErrorKyvProtocol>);
  static_assert(std::is_base_of_v<EKyvError, EKyvErrorInvalidClientMode>);
  static_assert(std::is_base_of_v<EKyvError, EKyvErrorInvalidDefaultProxy>);
  static_assert(std::is_base_of_v<EKyvError, EKyvErrorInvalidProxyType>);
  static_assert(std::is_base_of_v<EKyvError, EKyvErrorNoRights>);
  static_assert(!std::is_base_of_v<EKyvErrorConnection, EKyvErrorNoRights>);
}

TEST(KyvException, RaisersGiveExactMessages) {
  // The rows show how messages are built. Read and write errors put "Read error: " or "Write
  // error: " before the given text. A server version is always quoted, even when empty. The raw
  // server response is added as ": \"...\"" only when it is not empty.
  struct Case {
    const char* name;
    std::function<void()> raise;
    std::u16string message;
  } cases[] = {
      {"ConnectError", [] { RaiseConnectError(u"Connection refused"); }, u"Connection refused"},
      {"NotConnected", [] { RaiseNotConnected(); }, u"Not connected to server"},
      {"NoRights", [] { RaiseNoRights(); }, u"No rights to perform operation"},
      {"PeerDisconnected", [] { RaisePeerDisconnected(); }, u"Peer disconnected"},
      {"PeerDisconnectedText", [] { RaisePeerDisconnectedText(u"bye"); }, u"bye"},
      {"ReadTimedout", [] { RaiseReadTimedout(); }, u"Read timed out"},
      {"WriteTimedout", [] { RaiseWriteTimedout(); }, u"Write timed out"},
      {"ConnReadError", [] { RaiseConnReadError(u"Broken pipe"); }, u"Read error: Broken pipe"},
      {"ConnWriteError", [] { RaiseConnWriteError(u"Broken pipe"); }, u"Write error: Broken pipe"},
      {"InvalidServerVersion", [] { RaiseInvalidServerVersion("2.x"); },
       u"Invalid server version: \"2.x\""},
      {"InvalidServerVersionEmpty", [] { RaiseInvalidServerVersion(""); },
       u"Invalid server version: \"\""},
      {"InvalidServerResponseNoRaw", [] { RaiseInvalidServerResponse(u"No access level tag", ""); },
       u"Invalid server response: No access level tag"},
      {"InvalidServerResponseRaw",
       [] { RaiseInvalidServerResponse(u"No control value tag", "<ab>12"); },
       u"Invalid server response: No control value tag: \"<ab>12\""},
      {"InvalidClientMode", [] { RaiseInvalidClientMode(); }, u"Invalid client mode"},
      {"InvalidDefaultProxy", [] { RaiseInvalidDefaultProxy(); }, u"Invalid default proxy"},
      {"InvalidProxyType", [] { RaiseInvalidProxyType(); }, u"Invalid proxy type"},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE tags any failure with the row name, so a mismatch points at its case inside the
    // loop.
    SCOPED_TRACE(c.name);
    // Every row is caught as the base EKyvError, so this loop checks only the text; the class of
    // each raiser is checked in the next test.
    EKyvError e = KyvCaught<EKyvError>(c.raise);
    EXPECT_EQ(e.Message(), c.message);
  }
}

// Each raiser is checked against its most derived class. RaisePeerDisconnectedText throws the same
// EKyvErrorPeerDisconnected as RaisePeerDisconnected and differs only in taking its text.
TEST(KyvException, RaisersThrowTheirOwnClass) {
  EXPECT_THROW(RaiseConnectError(u"x"), EKyvErrorConnectError);
  EXPECT_THROW(RaiseProxyConnectError(KYV_PROXY_TYPE_HTTP, u"x"), EKyvErrorProxyConnectError);
  EXPECT_THROW(RaiseNotConnected(), EKyvErrorNotConnected);
  EXPECT_THROW(RaiseNoRights(), EKyvErrorNoRights);
  EXPECT_THROW(RaisePeerDisconnected(), EKyvErrorPeerDisconnected);
  EXPECT_THROW(RaisePeerDisconnectedText(u"x"), EKyvErrorPeerDisconnected);
  EXPECT_THROW(RaiseReadTimedout(), EKyvErrorReadTimedout);
  EXPECT_THROW(RaiseWriteTimedout(), EKyvErrorWriteTimedout);
  EXPECT_THROW(RaiseConnReadError(u"x"), EKyvErrorRead);
  EXPECT_THROW(RaiseConnWriteError(u"x"), EKyvErrorWrite);
  EXPECT_THROW(RaiseInvalidServerVersion("x"), EKyvErrorInvalidServerVersion);
  EXPECT_THROW(RaiseInvalidServerResponse(u"x", ""), EKyvErrorInvalidServerResponse);
  EXPECT_THROW(RaiseInvalidClientMode(), EKyvErrorInvalidClientMode);
  EXPECT_THROW(RaiseInvalidDefaultProxy(), EKyvErrorInvalidDefaultProxy);
  EXPECT_THROW(RaiseInvalidProxyType(), EKyvErrorInvalidProxyType);
  // The answer raisers take a second value, which the login test below shows landing in
  // WrongPassword or KyvMessage.
  EXPECT_THROW(RaiseProtocolAnswerWrong(u"x", u"p"), EKyvErrorProtocolAnswerWrong);
  EXPECT_THROW(RaiseProtocolAnswerBlocked(u"x", u"m"), EKyvErrorProtocolAnswerBlocked);
  EXPECT_THROW(RaiseProtocolAnswerError(u"x", u"m"), EKyvErrorProtocolAnswerError);
  EXPECT_THROW(RaiseProtocolAnswerDupl(u"x", u"m"), EKyvErrorProtocolAnswerDupl);
}

TEST(KyvException, RawServerBytesAreWidenedOneByOne) {
  // 0xE9 is U+00E9 whatever charset the server speaks; only the system
  // charset of the message itself may change how it reads.
  auto e = KyvCaught<EKyvErrorInvalidServerVersion>([] { RaiseInvalidServerVersion("v\xE9"); });
  EXPECT_EQ(e.Message(), ViaSystem(u"Invalid server version: \"v\u00e9\""));
  // Building the string with an explicit length of 2 keeps the \x01 byte. A control byte is
  // widened like any other, to U+0001, neither dropped nor escaped.
  auto r = KyvCaught<EKyvErrorInvalidServerResponse>(
      [] { RaiseInvalidServerResponse(u"bad", std::string("\xE9\x01", 2)); });
  EXPECT_EQ(r.Message(), ViaSystem(u"Invalid server response: bad: \"\u00e9\u0001\""));
}

// The guard text is compared unchanged. The connect text, with U+00E9 and a CJK character, is
// compared after the charset round trip, so a narrow system charset can alter only the composed
// message.
TEST(KyvException, GuardMessagesAreNotHooked) {
  // Composed messages pass the system charset; the guard messages are fixed.
  auto e = KyvCaught<EKyvErrorNotConnected>([] { RaiseNotConnected(); });
  EXPECT_EQ(e.Message(), u"Not connected to server");
  auto c = KyvCaught<EKyvErrorConnectError>([] { RaiseConnectError(u"caf\u00e9 \u4e2d"); });
  EXPECT_EQ(c.Message(), ViaSystem(u"caf\u00e9 \u4e2d"));
}

TEST(KyvException, ProxyErrorCarriesItsType) {
  auto e = KyvCaught<EKyvErrorProxyConnectError>(
      [] { RaiseProxyConnectError(KYV_PROXY_TYPE_SOCKS5, u"SOCKS5 refused"); });
  EXPECT_EQ(e.ProxyType, KYV_PROXY_TYPE_SOCKS5);
  EXPECT_EQ(e.Message(), u"SOCKS5 refused");
  // The constructor is used directly here. ProxyType comes from its first argument, and the
  // message from its second.
  EKyvErrorProxyConnectError direct(KYV_PROXY_TYPE_HTTP, u"HTTP Proxy error 407: denied");
  EXPECT_EQ(direct.ProxyType, KYV_PROXY_TYPE_HTTP);
  EXPECT_STREQ(direct.what(), "HTTP Proxy error 407: denied");
}

// The first argument is always the message. The second goes to WrongPassword for a wrong answer
// and to KyvMessage for a blocked, error or duplicate answer.
TEST(KyvException, LoginAnswersCarryTheirFields) {
  auto w = KyvCaught<EKyvErrorProtocolAnswerWrong>(
      [] { RaiseProtocolAnswerWrong(u"INVALID PASSWORD", u"s3cret"); });
  EXPECT_EQ(w.Message(), u"INVALID PASSWORD");
  EXPECT_EQ(w.WrongPassword, u"s3cret");
  // A wrong-password answer leaves KyvMessage empty; its second value goes only to WrongPassword.
  EXPECT_TRUE(w.KyvMessage.empty());

  auto b = KyvCaught<EKyvErrorProtocolAnswerBlocked>(
      [] { RaiseProtocolAnswerBlocked(u"ACCOUNT IS BLOCKED", u"ask the owner"); });
  EXPECT_EQ(b.Message(), u"ACCOUNT IS BLOCKED");
  EXPECT_EQ(b.KyvMessage, u"ask the owner");
  auto er = KyvCaught<EKyvErrorProtocolAnswerError>(
      [] { RaiseProtocolAnswerError(u"UNKNOWN SERVER ERROR", u"db down"); });
  EXPECT_EQ(er.KyvMessage, u"db down");
  auto d = KyvCaught<EKyvErrorProtocolAnswerDupl>(
      [] { RaiseProtocolAnswerDupl(u"ACCOUNT IS ALREADY CONNECTED", u"from 10.0.0.2"); });
  EXPECT_EQ(d.Message(), u"ACCOUNT IS ALREADY CONNECTED");
  EXPECT_EQ(d.KyvMessage, u"from 10.0.0.2");
}
