// The C++ side of the shared test peers: a child peer starts, reports its port,
// serves a raw loopback client and hands back its recording.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_require.h"
#include "tests/support/kyv_test_socket.h"

namespace {

// The first test expects every event time the peer records to fall between two readings of this
// clock.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Returns a connected socket, or -1 after closing a socket whose connect failed.
int ConnectLoopback(int aPort) {
  int s = KyvSocket(AF_INET);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(aPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return s;
  if (s >= 0) KyvCloseSocket(s);
  return -1;
}

// Sends in a loop because one send may write less than asked, and a failed ASSERT only leaves this
// function.
void SendAll(int aSock, const std::string& aData) {
  size_t done = 0;
  while (done < aData.size()) {
    long n = KyvSend(aSock, aData.data() + done, aData.size() - done);
    ASSERT_GT(n, 0);
    done += size_t(n);
  }
}

// Collects bytes until the peer closes, an error occurs or no data arrives for 10 s, and returns
// whatever came.
std::string ReadToEnd(int aSock) {
  KyvSetRecvTimeout(aSock, 10000);
  std::string out;
  char b[4096];
  for (;;) {
    long n = KyvRecv(aSock, b, sizeof b);
    if (n <= 0) return out;
    out.append(b, size_t(n));
  }
}

// A login line that starts with "CT:" and ends with CRLF; the server's expect_login step rejects a
// line without that prefix.
const std::string kLogin =
    "CT:<VX>2014004</VX><EA>a@b.c</EA><PW>pw</PW><ON>AB1CD</ON><CL>2</CL><BC>PC Only</BC>"
    "<DS></DS><NN>Land</NN><CT>Town</CT><NT>Net1</NT>\r\n";

}  // namespace

TEST(SupportPeers, TestServerServesLoginAndRecordsClientBytes) {
  const int64_t t0 = NowMs();
  // The script waits for the login, answers the handshake, sends byte 00 and a built payload,
  // waits for the line "P", then closes.
  KyvTestPeer srv = KyvTestPeer::TestServer(
      R"([{"op":"expect_login"},)"
      R"({"op":"handshake","items":{"SV":"2014000","AL":"OK","SEF":"16","ID":"7"}},)"
      R"({"op":"send","hex":"00"},)"
      R"({"op":"send_payload","builder":"tx_approve","args":{"index":258}},)"
      R"({"op":"expect_line","text":"P"},{"op":"close"}])");
  ASSERT_GT(srv.Port(), 0);
  int s = ConnectLoopback(srv.Port());
  ASSERT_GE(s, 0);
  SendAll(s, kLogin);
  SendAll(s, "P\r\n");
  const std::string got = ReadToEnd(s);
  KyvCloseSocket(s);
  // The line before the handshake equals the VX value of kLogin, and the built payload ends with
  // 01 02, which is 258.
  EXPECT_EQ(got, std::string("2014004\r\n<SV>2014000</SV><AL>OK</AL><SEF>16</SEF><ID>7</ID>\r\n") +
                     std::string("\x00\x01\x01\x02", 4));

  KyvPeerRecording rec = srv.StopAndRecord();
  const int64_t t1 = NowMs();
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  EXPECT_EQ(rec.Connections(), 1);
  EXPECT_EQ(rec.Received(0), kLogin + "P\r\n");
  // The server's record of what it sent on connection 0 must equal exactly what the client read.
  EXPECT_EQ(rec.Sent(0), got);
  ASSERT_FALSE(rec.events.empty());
  EXPECT_EQ(rec.events.front().ev, "accept");
  for (const auto& e : rec.events) {
    EXPECT_GE(e.t, t0);
    EXPECT_LE(e.t, t1);
  }
  bool closed = false;
  for (const auto& e : rec.events) closed = closed || e.ev == "close";
  EXPECT_TRUE(closed);
}

TEST(SupportPeers, FailedExpectationReachesTheRecording) {
  // "HELLO" lacks the CT: prefix, so the peer records a single error and closes without sending
  // anything.
  KyvTestPeer srv = KyvTestPeer::TestServer(R"([{"op":"expect_login","timeout_ms":3000}])");
  int s = ConnectLoopback(srv.Port());
  ASSERT_GE(s, 0);
  SendAll(s, "HELLO\r\n");
  EXPECT_EQ(ReadToEnd(s), "");
  KyvCloseSocket(s);
  KyvPeerRecording rec = srv.StopAndRecord();
  ASSERT_EQ(rec.errors.size(), 1u);
  EXPECT_NE(rec.errors[0].find("login line does not start with CT:"), std::string::npos) << rec.errors[0];
  EXPECT_EQ(rec.Received(0), "HELLO\r\n");
}

TEST(SupportPeers, RecordingParserDecodesEscapesAndHex) {
  KyvPeerRecording r = KyvPeerRecording::Parse(
      "{\"errors\": [\"a \\\"q\\\" \\u00e9\", \"b\"],\n\"events\": [\n"
      "{\"conn\": 0, \"ev\": \"recv\", \"hex\": \"00ff41\", \"t\": 17},\n"
      "{\"by\": \"client\", \"conn\": 0, \"ev\": \"close\", \"t\": 18},\n"
      "{\"conn\": null, \"ev\": \"error\", \"t\": 19, \"text\": \"x\\\\y\"}\n]}\n");
  ASSERT_EQ(r.errors.size(), 2u);
  EXPECT_EQ(r.errors[0], "a \"q\" \xC3\xA9");
  ASSERT_EQ(r.events.size(), 3u);
  EXPECT_EQ(r.events[0].bytes, std::string("\x00\xff" "A", 3));
  EXPECT_EQ(r.events[0].t, 17);
  EXPECT_EQ(r.events[1].text, "client");
  EXPECT_EQ(r.events[2].conn, -1);
  EXPECT_EQ(r.events[2].text, "x\\y");
}

TEST(SupportPeers, MissingPeerScriptThrows) {
  EXPECT_THROW(KyvTestPeer({"no_such_peer.py"}, ""), EKyvTestPeer);
}

// The client tunnels through the proxy with HTTP CONNECT; the answer must start with a 200 status
// and end with the server's reply line.
TEST(SupportPeers, TinyproxyTunnelReachesTestServer) {
  KyvTestPeer srv = KyvTestPeer::TestServer(
      R"([{"op":"expect_login"},{"op":"send","text":"2014004\r\n"},{"op":"close"}])");
  try {
    KyvTestPeer proxy = KyvTestPeer::Tinyproxy();
    int s = ConnectLoopback(proxy.Port());
    ASSERT_GE(s, 0);
    SendAll(s, "CONNECT 127.0.0.1:" + std::to_string(srv.Port()) + " HTTP/1.0\r\n\r\n" + kLogin);
    const std::string got = ReadToEnd(s);
    KyvCloseSocket(s);
    EXPECT_EQ(got.compare(0, 13, "HTTP/1.0 200 "), 0) << got;
    EXPECT_EQ(got.substr(got.size() - 9), "2014004\r\n");
    EXPECT_EQ(proxy.Stop(), "");
  } catch (const EKyvTestPeerUnavailable& e) {
    KYV_PEER_MISSING(e.what());
  }
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty());
  EXPECT_EQ(rec.Received(0), kLogin);
}

TEST(SupportPeers, WaitReceivedAndHttpStubHoldAfterAnswer) {
  KyvTestPeer stub = KyvTestPeer::HttpProxyStub(R"([{"raw":{"latin1":"X\r\n"},"hold_ms":400}])");
  int s = ConnectLoopback(stub.Port());
  ASSERT_GE(s, 0);
  const std::string request = "CONNECT a.example:1 HTTP/1.0\r\n\r\n";
  // WaitReceived gives false when fewer bytes than asked arrive within its timeout, here 200 ms.
  EXPECT_FALSE(stub.WaitReceived(0, 1, 200));
  SendAll(s, request.substr(0, 10));
  EXPECT_FALSE(stub.WaitReceived(0, request.size(), 200));
  // t0 is read before the rest of the request is sent, so a read lasting at least 300 ms shows
  // that the 400 ms hold came before the close.
  const int64_t t0 = NowMs();
  SendAll(s, request.substr(10));
  EXPECT_TRUE(stub.WaitReceived(0, request.size()));
  // The answer comes at once, the close only after the hold.
  EXPECT_EQ(ReadToEnd(s), "X\r\n");
  EXPECT_GE(NowMs() - t0, 300);
  KyvCloseSocket(s);
  KyvPeerRecording rec = stub.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << rec.errors.front();
  EXPECT_EQ(rec.Received(0), request);
}

TEST(SupportPeers, WaitReceivedOnAProxyDaemonThrows) {
  try {
    KyvTestPeer proxy = KyvTestPeer::Tinyproxy();
    // Only script peers that record traffic support WaitReceived, and the proxy daemon throws
    // instead.
    EXPECT_THROW(proxy.WaitReceived(0, 1, 100), EKyvTestPeer);
  } catch (const EKyvTestPeerUnavailable& e) {
    KYV_PEER_MISSING(e.what());
  }
}
