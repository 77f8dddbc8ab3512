// Runs one of the Python test peers of this folder as a child process for a
// C++ test, and hands back what it recorded.
//
//   KyvTestPeer srv = KyvTestPeer::TestServer(R"([{"op":"expect_login"},
//       {"op":"handshake","items":{"SV":"2014000","AL":"OK"}},{"op":"send","hex":"00"}])");
//   ... connect the code under test to 127.0.0.1:srv.Port() ...
//   KyvPeerRecording rec = srv.StopAndRecord();
//   EXPECT_TRUE(rec.errors.empty());
//   EXPECT_EQ(rec.Received(0), expectedLoginLine);
//
// The script words are those of kyv_test_server.py (see its top comment);
// SysMgr and HttpProxyStub take the answer tables of kyv_sysmgr_server.py and
// kyv_proxies.py, Tinyproxy/Danted start the real proxies ("" or "user:pass").
// A peer that cannot run here (Danted with user/password without root, say)
// makes the factory throw EKyvTestPeerUnavailable: hand its text to
// KYV_PEER_MISSING (kyv_test_require.h), which skips, or fails in CI.
// The interpreter is $KYV_PYTHON, else /usr/bin/python3, else python3 from PATH.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "foundation/tzq_sysutils.h"

class EKyvTestPeer : public Exception {
 public:
  using Exception::Exception;
};

class EKyvTestPeerUnavailable : public EKyvTestPeer {
 public:
  using EKyvTestPeer::EKyvTestPeer;
};

struct KyvPeerEvent {
  int64_t t = 0;      // CLOCK_MONOTONIC milliseconds, the clock of the program's ticks
  int conn = -1;      // connection index, -1 for events of the peer itself
  std::string ev;     // "accept", "recv", "send", "close", "error", "note"
  std::string bytes;  // the payload of "recv" and "send"
  std::string text;   // text of "error" and "note"; "client" or "server" for "close"
};

struct KyvPeerRecording {
  std::vector<std::string> errors;
  std::vector<KyvPeerEvent> events;

  // Everything the client sent (recv) or the peer sent (send) on one connection.
  std::string Received(int aConn) const;
  std::string Sent(int aConn) const;
  int Connections() const;

  static KyvPeerRecording Parse(const std::string& aJson);
};

class KyvTestPeer {
 public:
  // aArgs are the script file name in the support folder and its arguments;
  // aStdinLine, when not empty, is written as the first stdin line.
  KyvTestPeer(const std::vector<std::string>& aArgs, const std::string& aStdinLine);
  ~KyvTestPeer();
  KyvTestPeer(const KyvTestPeer&) = delete;
  KyvTestPeer& operator=(const KyvTestPeer&) = delete;

  static KyvTestPeer TestServer(const std::string& aJsonScript);
  static KyvTestPeer SysMgr(const std::string& aJsonAnswers);
  static KyvTestPeer HttpProxyStub(const std::string& aJsonActions);
  static KyvTestPeer Tinyproxy(const std::string& aUserPass = "");
  static KyvTestPeer Danted(const std::string& aUserPass = "");

  int Port() const { return f_Port; }
  // Blocks until connection aConn (0-based) of a scripted peer has received
  // at least aBytes from its client; false when that did not happen in time.
  // For acting on the code under test while the peer sits mid-script.
  bool WaitReceived(int aConn, size_t aBytes, int aTimeoutMs = 5000);
  // Ends the peer (closes its stdin) and returns what it wrote after the
  // PORT line: the recording JSON of the scripted peers, empty for the proxies.
  std::string Stop();
  KyvPeerRecording StopAndRecord() { return KyvPeerRecording::Parse(Stop()); }

 private:
  // Starts the peer with its stdin and stdout connected to f_In and f_Out;
  // the operating-system part, in posix/ and windows/.
  void Spawn(const std::vector<std::string>& aArgs);
  void Kill() noexcept;
  void WriteStdin(const std::string& aLine, const std::string& aWhat);
  std::string ReadLine(int aTimeoutMs);

  pid_t f_Pid = -1;
  int f_In = -1;   // child's stdin, write end
  int f_Out = -1;  // child's stdout, read end
  int f_Port = 0;
  std::string f_Buf;
};
