// The connection's reads, writes, time-outs and end-of-file handling against a
// real loopback peer, and the direct connect's errors.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "conn_test_util.h"
#include "connection/tzq_kyv_conn_snps.h"
#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_snps.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"
#include "tests/support/kyv_test_accept_queue.h"

using namespace conntest;

namespace {

using kyvtest::U8;

// A connection connected directly to a loopback listener, with the peer's
// end of the link in Peer.
class ConnFixture {
 public:
  // Connects with the given time-out to a listener on the IPv4 or IPv6 loopback and accepts, so
  // both ends are up when the constructor returns. aFastEOF goes to the connection.
  explicit ConnFixture(bool aFastEOF = false, bool aIPv6 = false, TTzqTick32 aTimeout = 3000)
      : Listen(aIPv6), Conn(aFastEOF) {
    Conn.SetConnectionParams(Params(aTimeout));
    Conn.SetConnectAddress(aIPv6 ? u"::1" : u"127.0.0.1");
    Conn.SetConnectPort(Listen.Port());
    Conn.Connect();
    Peer = Listen.Accept();
  }
  // Peer is -1 once closed, so the socket is closed at most once.
  ~ConnFixture() {
    if (Peer >= 0) KyvCloseSocket(Peer);
  }
  void Send(const std::string& aBytes) { SendAllFd(Peer, aBytes); }
  void ClosePeer() {
    KyvCloseSocket(Peer);
    Peer = -1;
  }
  void ResetPeer() {
    // SO_LINGER on with a zero time makes the close drop the link with a reset instead of an
    // orderly close.
    linger l{1, 0};
    KyvSetSockOpt(Peer, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    ClosePeer();
  }

  Listener Listen;
  TKyvConnSNPS Conn;
  int Peer = -1;
};

// One line-reading case: the input bytes, the longest line kept, and the lines expected in order.
struct LineCase {
  const char* Name;
  std::string Input;
  int32_t MaxLen;
  std::vector<std::string> Lines;
};

const std::vector<LineCase>& LineCases() {
  // A line ends at LF or CR LF, and only the CR right before the LF is dropped: "AB\r\r\n" gives
  // "AB\r", and a CR elsewhere stays. A line longer than MaxLen keeps its first MaxLen bytes, and
  // the rest up to its end is dropped, even across many reads.
  static const std::vector<LineCase> cases = {
      {"CrLf", "AB\r\n", 100, {"AB"}},
      {"Lf", "AB\n", 100, {"AB"}},
      {"BareLf", "\n", 100, {""}},
      {"TwoCrKeepsOne", "AB\r\r\n", 100, {"AB\r"}},
      {"LoneCrInsideKept", "A\rB\nC\r\n", 100, {"A\rB", "C"}},
      {"OverlongCutRestDropped", "ABCDEFGH\nXY\n", 3, {"ABC", "XY"}},
      {"OverlongAcrossBuffers", std::string(40000, 'x') + "tail\nnext\n", 5, {"xxxxx", "next"}},
      {"SeveralInOnePiece", "one\r\ntwo\nthree\r\n", 100, {"one", "two", "three"}},
  };
  return cases;
}

}  // namespace

TEST(KyvConnLines, ReadLnAnsiAndReadLnFastAgree) {
  // Both readers run every case, each on its own connection.
  for (const LineCase& c : LineCases()) {
    SCOPED_TRACE(c.Name);
    {
      ConnFixture f;
      f.Send(c.Input);
      for (const std::string& expected : c.Lines) EXPECT_EQ(f.Conn.ReadLnAnsi(c.MaxLen), expected);
      EXPECT_FALSE(f.Conn.ReadTimedout());
    }
    {
      ConnFixture f;
      f.Send(c.Input);
      FastStringA fast;
      for (const std::string& expected : c.Lines) {
        f.Conn.ReadLnFast(fast, c.MaxLen);
        EXPECT_EQ(fast.AsString(), expected);
        // The fast string keeps a zero after the line, so its capacity must exceed its length.
        EXPECT_EQ(fast.fs_Str[fast.fs_Len], 0);
        EXPECT_GT(fast.fs_All, fast.fs_Len);
      }
    }
  }
}

TEST(KyvConnLines, FastStringGrowsByAQuarterRoundedTo16) {
  FastStringA fast;
  fast.SetLength(0);
  EXPECT_EQ(fast.fs_All, 16);  // (0 + 0 + 31) rounded down to 16
  // Sixteen bytes in a capacity of 16 leave no room for the terminating zero, so it grows from n =
  // 16.
  fast.Append("0123456789ABCDEF", 16);
  EXPECT_EQ(fast.fs_All, 48);  // n = 16: 16 + 4 + 31 = 51, rounded down to 48
  EXPECT_EQ(fast.AsString(), "0123456789ABCDEF");
  fast.Append("0123456789ABCDEF0123456789ABCDEF", 32);
  EXPECT_EQ(fast.fs_All, 80);  // n = 48 leaves no room for the zero: 48 + 12 + 31 = 91 -> 80

}

// Without fast EOF, an end of file ends the line: the last piece without its LF is returned, and
// the link stays connected.
TEST(KyvConnEof, ReadLnAnsiWithoutFastEOFKeepsTheLastPiece) {
  ConnFixture f(false);
  f.Send("AB");
  f.ClosePeer();
  EXPECT_EQ(f.Conn.ReadLnAnsi(100), "AB");
  EXPECT_FALSE(f.Conn.ReadTimedout());
  EXPECT_TRUE(f.Conn.Connected());
}

// With fast EOF, the same end of file raises a peer-disconnected error with the connection-reset
// text and closes the connection.
TEST(KyvConnEof, ReadLnAnsiWithFastEOFRaisesAndCloses) {
  ConnFixture f(true);
  f.Send("AB");
  f.ClosePeer();
  EXPECT_EQ(KyvRaisedText<EKyvErrorPeerDisconnected>([&] { f.Conn.ReadLnAnsi(100); }),
            SocketErrorMessage(TZQ_SOCK_ECONNRESET));
  EXPECT_TRUE(IsIdle(f.Conn));
}

TEST(KyvConnEof, ReadsWithoutFastEOFEndAtEndOfFileNotAtTheirTimeout) {
  // A closed peer keeps the socket readable; the reads must not spin until
  // their time-out but end at once with the time-out's outcome.
  for (int kind = 0; kind < 2; ++kind) {
    SCOPED_TRACE(kind == 0 ? "ReadLnFast" : "Read");
    // A 20 s time-out, so a read that waited for it would fail the 10 s bound below.
    ConnFixture f(false, false, 20000);
    int timeouts = 0;
    f.Conn.SetOnReadTimedout([&] { ++timeouts; });
    f.Send("AB");
    f.ClosePeer();
    int64_t start = NowMs();
    if (kind == 0) {
      FastStringA fast;
      f.Conn.ReadLnFast(fast, 100);
      EXPECT_EQ(fast.AsString(), "AB");
    } else {
      char buf[10];
      f.Conn.Read(buf, sizeof(buf));
      EXPECT_EQ(std::string(buf, 2), "AB");
    }
    EXPECT_LT(NowMs() - start, 10000);
    // End of file is reported like a time-out: the flag is set, the handler runs once, and the
    // last result says EOF.
    EXPECT_TRUE(f.Conn.ReadTimedout());
    EXPECT_EQ(timeouts, 1);
    EXPECT_EQ(f.Conn.LastReadResult(), cor_EOF);
  }
}

TEST(KyvConnTimeout, ReadTimesOutWithAndWithoutHandler) {
  ConnFixture f(false, false, 200);
  // Without a handler, the time-out raises; the flag stays set, so CheckReadTimeout raises again.
  EXPECT_EQ(KyvRaisedText<EKyvErrorReadTimedout>([&] { f.Conn.ReadLnAnsi(100); }), "Read timed out");
  EXPECT_TRUE(f.Conn.ReadTimedout());
  EXPECT_THROW(f.Conn.CheckReadTimeout(), EKyvErrorReadTimedout);

  int calls = 0;
  f.Conn.SetOnReadTimedout([&] { ++calls; });
  f.Send("par");
  char buf[8];
  int64_t start = NowMs();
  // Asks for 8 bytes with 3 sent. With a handler set, the read waits out its time-out, calls the
  // handler once and returns without raising.
  f.Conn.Read(buf, sizeof(buf));
  EXPECT_GE(NowMs() - start, 150);
  EXPECT_TRUE(f.Conn.ReadTimedout());
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(f.Conn.Connected());
}

TEST(KyvConnReadThreaded, ExactReadCollectsPiecesAndCanReadBytesCounts) {
  ConnFixture f;
  f.Send("0123");
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    f.Send("456789");
  });
  char buf[10];
  // Read waits for all 10 bytes, here from two sends 50 ms apart.
  f.Conn.Read(buf, 10);
  later.join();
  EXPECT_EQ(std::string(buf, 10), "0123456789");
  EXPECT_FALSE(f.Conn.ReadTimedout());
  f.Send("xyz\n");
  int32_t n = 0;
  // Polls up to 100 times, 10 ms apart, until all 4 bytes have arrived.
  for (int i = 0; i < 100 && n < 4; ++i) {
    n = f.Conn.CanReadBytes();
    if (n < 4) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(n, 4);
  EXPECT_EQ(f.Conn.ReadLnAnsi(10), "xyz");
}

TEST(KyvConnWrite, WriteTimeoutHandlerEndsTheWrite) {
  ConnFixture f(false, false, 300);
  int calls = 0;
  f.Conn.SetOnWriteTimedout([&] { ++calls; });
  // The peer never reads, so 64 MiB fill the socket buffers and the write blocks until its 300 ms
  // time-out.
  std::string big(64 * 1024 * 1024, 'w');  // the peer never reads
  int64_t start = NowMs();
  f.Conn.Write(big.data(), static_cast<int32_t>(big.size()));
  EXPECT_LT(NowMs() - start, 10000);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(f.Conn.WriteTimedout());
  EXPECT_THROW(f.Conn.CheckWriteTimeout(), EKyvErrorWriteTimedout);

  // Without a handler, the same time-out raises.
  f.Conn.SetOnWriteTimedout(nullptr);
  EXPECT_EQ(KyvRaisedText<EKyvErrorWriteTimedout>(
                [&] { f.Conn.Write(big.data(), static_cast<int32_t>(big.size())); }),
            "Write timed out");
}

TEST(KyvConnWrite, PeerResetDuringWriteRaisesPeerDisconnected) {
  ConnFixture f;
  std::string big(16 * 1024 * 1024, 'w');
  // Several large writes give the reset time to arrive; one of them must fail.
  f.ResetPeer();
  EXPECT_EQ(KyvRaisedText<EKyvErrorPeerDisconnected>([&] {
              for (int i = 0; i < 5; ++i) f.Conn.Write(big.data(), static_cast<int32_t>(big.size()));
            }),
            "Peer disconnected");
  EXPECT_TRUE(IsIdle(f.Conn));
}

TEST(KyvConnWrite, WritesReachThePeer) {
  ConnFixture f;
  f.Conn.Write("ping\r\n", 6);
  EXPECT_EQ(RecvUntil(f.Peer, [](const std::string& d) { return d.size() >= 6; }), "ping\r\n");
}

// An interrupt that lands just as the connect completes (a start or stop
// request to the checker, say) is no stop: the first write after the connect
// goes out, where it failed with "Software caused connection abort". A real
// stop during the connect still ends the link.
TEST(KyvConnWrite, InterruptAsTheConnectCompletesIsNoStop) {
  // Each kind of interrupt comes from the hook that runs as the connect completes.
  for (bool terminate : {false, true}) {
    SCOPED_TRACE(terminate ? "Terminate" : "WaitSetInterrupt");
    Listener l(false);
    TKyvConnSNPS c(false);
    c.SetConnectionParams(Params());
    c.SetConnectAddress(u"127.0.0.1");
    c.SetConnectPort(l.Port());
    kyvfault::OnConnectCompleted([&] {
      if (terminate)
        c.Terminate();
      else
        c.WaitSetInterrupt();
    });
    c.Connect();
    // Counts the hook's runs; zero means the interrupt never landed at the moment under test.
    const int calls = kyvfault::ConnectCompletedCalls();
    kyvfault::OnConnectCompleted(nullptr);
    ASSERT_GT(calls, 0) << "the connect completed without its outcome being read";
    const int peer = l.Accept();
    if (!terminate) {
      c.Write("ping\r\n", 6);
      EXPECT_EQ(RecvUntil(peer, [](const std::string& d) { return d.size() >= 6; }), "ping\r\n");
    } else {
      // Terminate is taken as a real stop, and the connection reports it was interrupted.
      EXPECT_TRUE(c.WaitInterrupted());
    }
    ::close(peer);
  }
}

TEST(KyvConnSleep, WaitForIsRefusedWhileASocketIsOpen) {
  ConnFixture f;
  // While a socket is open, WaitFor raises; after Disconnect, the same 10 ms wait simply times
  // out.
  EXPECT_EQ(KyvRaisedText<EWaiterTooManyResources>([&] { f.Conn.WaitFor(10); }), "Too many resources");
  f.Conn.Disconnect();
  EXPECT_EQ(f.Conn.WaitFor(10), wr_Timeout);
}

TEST(KyvConnDirect, ConnectsOverIPv4AndIPv6WithEvents) {
  // The IPv6 address also in brackets, the way host:port texts show it.
  for (const char16_t* host : {u"localhost", u"::1", u"[::1]"}) {
    // Only "localhost" starts with 'l', so it alone gets an IPv4 listener, matching SetPreferIPv4
    // below.
    const bool v6 = host[0] != u'l';
    Listener l(v6);
    TKyvConnSNPS c(false);
    c.SetConnectionParams(Params());
    c.SetConnectAddress(host);
    c.SetConnectPort(l.Port());
    std::vector<std::string> events;
    c.SetOnConnecting([&](const std::u16string& aAddr, int32_t aPort) {
      events.push_back("connecting " + U8(aAddr) + " " + std::to_string(aPort));
    });
    c.SetOnConnected([&] { events.push_back("connected"); });
    c.SetPreferIPv4(true);
    c.Connect();
    std::string port = std::to_string(l.Port());
    // The connecting event carries the address as the connection holds it, then the port;
    // connected follows.
    EXPECT_EQ(events, (std::vector<std::string>{"connecting " + U8(c.ConnectAddress()) + " " + port,
                                                "connected"}));
    EXPECT_EQ(U8(c.ServerIP()), v6 ? "::1" : "127.0.0.1");
    EXPECT_TRUE(c.Connected());
    c.Disconnect();
    EXPECT_TRUE(IsIdle(c));
  }
}

TEST(KyvConnDirect, ConnectErrorsCloseTheSocket) {
  // A free port with nothing listening, so the connect is refused. The .invalid name in the second
  // case never resolves.
  int refused = FreePort();
  struct Case {
    std::u16string Host;
    int32_t Port;
    std::string Message;
  } cases[] = {
      {u"127.0.0.1", refused, SocketErrorMessage(TZQ_SOCK_ECONNREFUSED)},
      {u"no-such-host.invalid", 7000, "Socket error -7: Host not found"},
  };
  for (const Case& k : cases) {
    TKyvConnSNPS c(false);
    c.SetConnectionParams(Params());
    c.SetConnectAddress(k.Host);
    c.SetConnectPort(k.Port);
    // Each failure raises a connect error with the socket text and leaves the connection idle.
    EXPECT_EQ(KyvRaisedText<EKyvErrorConnectError>([&] { c.Connect(); }), k.Message);
    EXPECT_TRUE(IsIdle(c));
  }
}

TEST(KyvConnDirect, ConnectTimesOutOnAFullAcceptQueue) {
  // A listener whose accept queue is full, so the connect gets no answer.
  KyvFullAcceptQueue l;
  TKyvConnSNPS c(false);
  c.SetConnectionParams(Params(400));
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(l.Port());
  int64_t start = NowMs();
  try {
    c.Connect();
    ADD_FAILURE() << "connected";
  } catch (const EKyvErrorConnectError& e) {
    EXPECT_EQ(U8(e.Message()), SocketErrorMessage(TZQ_SOCK_ETIMEDOUT));
    // 50 ms below the 400 ms time-out, to allow for timing jitter.
    EXPECT_GE(NowMs() - start, 350);
  }
  EXPECT_TRUE(IsIdle(c));
}

TEST(KyvSnpsTexts, FormatsSocketErrorsAndHostPort) {
  EXPECT_EQ(U8(FormatSocketError(111, u"Connection refused")), SocketErrorMessage(TZQ_SOCK_ECONNREFUSED));
  EXPECT_EQ(U8(FormatSocketError(-7, SocketErrorText(-7))), "Socket error -7: Host not found");
  // An IPv6 literal is put in brackets before the port; a name is not.
  EXPECT_EQ(U8(FormatServerHostPort(u"::1", 7000)), "[::1]:7000");
  EXPECT_EQ(U8(FormatServerHostPort(u"kyv.example", 7000)), "kyv.example:7000");
}

TEST(KyvConnInterruptThreaded, TerminateEndsAReadEarlyWithoutException) {
  // Kinds 0, 1 and 2 are ReadLnAnsi, ReadLnFast and Read, each ended from another thread 100 ms
  // in.
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE(kind);
    ConnFixture f(false, false, 20000);
    std::thread other([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      f.Conn.Terminate();
    });
    int64_t start = NowMs();
    char buf[16];
    FastStringA fast;
    if (kind == 0) {
      // ReadLnAnsi returns an empty line when it is ended this way.
      EXPECT_EQ(f.Conn.ReadLnAnsi(100), "");
    }
    if (kind == 1) f.Conn.ReadLnFast(fast, 100);
    if (kind == 2) f.Conn.Read(buf, sizeof(buf));
    other.join();
    EXPECT_LT(NowMs() - start, 10000);
    EXPECT_TRUE(f.Conn.WaitInterrupted());
    EXPECT_FALSE(f.Conn.ReadTimedout());
    EXPECT_TRUE(f.Conn.Connected());  // only the owner closes
  }
}

TEST(KyvConnInterruptThreaded, TerminateEndsAConnectEarlyAsATimeOut) {
  KyvFullAcceptQueue l;
  TKyvConnSNPS c(false);
  c.SetConnectionParams(Params(20000));
  c.SetConnectAddress(u"127.0.0.1");
  c.SetConnectPort(l.Port());
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // An interrupt during the connect to a full queue ends it as a connect time-out, long before
    // the 20 s limit.
    c.WaitSetInterrupt();
  });
  int64_t start = NowMs();
  EXPECT_EQ(KyvRaisedText<EKyvErrorConnectError>([&] { c.Connect(); }),
            SocketErrorMessage(TZQ_SOCK_ETIMEDOUT));
  other.join();
  EXPECT_LT(NowMs() - start, 10000);
  EXPECT_TRUE(IsIdle(c));
}
