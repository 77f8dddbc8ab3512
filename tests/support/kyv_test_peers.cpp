#include "tests/support/kyv_test_peers.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void Fail(const std::string& aText) { throw EKyvTestPeer(aText.c_str()); }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string FromHex(const std::string& aHex) {
  std::string out;
  for (size_t i = 0; i + 1 < aHex.size(); i += 2)
    out += char(HexDigit(aHex[i]) * 16 + HexDigit(aHex[i + 1]));
  return out;
}

void AppendUtf8(std::string& aOut, unsigned aCode) {
  if (aCode < 0x80) {
    aOut += char(aCode);
  } else if (aCode < 0x800) {
    aOut += char(0xC0 | (aCode >> 6));
    aOut += char(0x80 | (aCode & 0x3F));
  } else {
    aOut += char(0xE0 | (aCode >> 12));
    aOut += char(0x80 | ((aCode >> 6) & 0x3F));
    aOut += char(0x80 | (aCode & 0x3F));
  }
}

// A JSON string starting at the opening quote at aPos (json.dumps with
// ensure_ascii: only \" \\ \/ \b \f \n \r \t and \uXXXX escapes occur).
std::string JsonString(const std::string& aJson, size_t& aPos) {
  std::string out;
  size_t i = aPos + 1;
  while (i < aJson.size() && aJson[i] != '"') {
    char c = aJson[i++];
    if (c != '\\' || i >= aJson.size()) {
      out += c;
      continue;
    }
    char e = aJson[i++];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned code = 0;
        for (int k = 0; k < 4 && i < aJson.size(); ++k) code = code * 16 + unsigned(HexDigit(aJson[i++]));
        AppendUtf8(out, code);
        break;
      }
      default: out += e;
    }
  }
  aPos = i + 1;
  return out;
}

// The value of "key" in one flat event object line; empty when absent.
bool FindKey(const std::string& aLine, const char* aKey, size_t& aPos) {
  std::string k = std::string("\"") + aKey + "\": ";
  size_t p = aLine.find(k);
  if (p == std::string::npos) return false;
  aPos = p + k.size();
  return true;
}

std::string StringField(const std::string& aLine, const char* aKey) {
  size_t p = 0;
  if (!FindKey(aLine, aKey, p) || p >= aLine.size() || aLine[p] != '"') return {};
  return JsonString(aLine, p);
}

int64_t IntField(const std::string& aLine, const char* aKey, int64_t aDefault) {
  size_t p = 0;
  if (!FindKey(aLine, aKey, p) || aLine.compare(p, 4, "null") == 0) return aDefault;
  return std::strtoll(aLine.c_str() + p, nullptr, 10);
}

}  // namespace

std::string KyvPeerRecording::Received(int aConn) const {
  std::string out;
  for (const auto& e : events)
    if (e.conn == aConn && e.ev == "recv") out += e.bytes;
  return out;
}

std::string KyvPeerRecording::Sent(int aConn) const {
  std::string out;
  for (const auto& e : events)
    if (e.conn == aConn && e.ev == "send") out += e.bytes;
  return out;
}

int KyvPeerRecording::Connections() const {
  int n = 0;
  for (const auto& e : events)
    if (e.ev == "accept") ++n;
  return n;
}

// The recording is written one event object per line (kyv_peer_base.py), so a
// line-wise reading of known keys is enough here.
KyvPeerRecording KyvPeerRecording::Parse(const std::string& aJson) {
  KyvPeerRecording r;
  size_t start = 0;
  while (start < aJson.size()) {
    size_t end = aJson.find('\n', start);
    if (end == std::string::npos) end = aJson.size();
    std::string line = aJson.substr(start, end - start);
    start = end + 1;
    if (line.compare(0, 11, "{\"errors\": ") == 0) {
      size_t p = 11;
      while (p < line.size() && line[p] != ']') {
        if (line[p] == '"')
          r.errors.push_back(JsonString(line, p));
        else
          ++p;
      }
    } else if (line.compare(0, 2, "{\"") == 0 && line.find("\"ev\": ") != std::string::npos) {
      KyvPeerEvent e;
      e.t = IntField(line, "t", 0);
      e.conn = int(IntField(line, "conn", -1));
      e.ev = StringField(line, "ev");
      e.bytes = FromHex(StringField(line, "hex"));
      e.text = e.ev == "close" ? StringField(line, "by") : StringField(line, "text");
      r.events.push_back(std::move(e));
    }
  }
  return r;
}

KyvTestPeer::KyvTestPeer(const std::vector<std::string>& aArgs, const std::string& aStdinLine) {
  // The system interpreter starts much faster than a version-manager shim.
  const char* py = std::getenv("KYV_PYTHON");
  std::string python = py && *py ? py : access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv{python, std::string(KYV_TEST_SUPPORT_DIR) + "/" + aArgs.at(0)};
  argv.insert(argv.end(), aArgs.begin() + 1, aArgs.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) Fail("pipe2: " + std::string(strerror(errno)));
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    Fail("pipe2: " + std::string(strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGCHLD);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  int rc = posix_spawnp(&f_Pid, python.c_str(), &fa, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  close(in[0]);
  close(out[1]);
  f_In = in[1];
  f_Out = out[0];
  if (rc != 0) {
    f_Pid = -1;
    Kill();
    Fail("cannot start " + python + ": " + strerror(rc));
  }
  try {
    if (!aStdinLine.empty()) WriteStdin(aStdinLine, "writing the script to " + aArgs[0]);
    std::string first = ReadLine(20000);
    if (first.compare(0, 12, "UNAVAILABLE ") == 0) throw EKyvTestPeerUnavailable((aArgs[0] + ": " + first).c_str());
    if (first.compare(0, 5, "PORT ") != 0) Fail(aArgs[0] + " did not report its port: \"" + first + "\"");
    f_Port = std::atoi(first.c_str() + 5);
  } catch (...) {
    Kill();
    throw;
  }
}

KyvTestPeer::~KyvTestPeer() {
  try {
    if (f_Pid > 0) Stop();
  } catch (...) {
  }
  Kill();
}

KyvTestPeer KyvTestPeer::TestServer(const std::string& aJsonScript) {
  return KyvTestPeer({"kyv_test_server.py", "--script", "-", "--record", "-"}, aJsonScript);
}

KyvTestPeer KyvTestPeer::SysMgr(const std::string& aJsonAnswers) {
  return KyvTestPeer({"kyv_sysmgr_server.py", "--script", "-", "--record", "-"}, aJsonAnswers);
}

KyvTestPeer KyvTestPeer::HttpProxyStub(const std::string& aJsonActions) {
  return KyvTestPeer({"kyv_proxies.py", "httpstub", "--script", "-", "--record", "-"}, aJsonActions);
}

KyvTestPeer KyvTestPeer::Tinyproxy(const std::string& aUserPass) {
  if (aUserPass.empty()) return KyvTestPeer({"kyv_proxies.py", "tinyproxy"}, "");
  return KyvTestPeer({"kyv_proxies.py", "tinyproxy", "--auth", aUserPass}, "");
}

KyvTestPeer KyvTestPeer::Danted(const std::string& aUserPass) {
  if (aUserPass.empty()) return KyvTestPeer({"kyv_proxies.py", "danted"}, "");
  return KyvTestPeer({"kyv_proxies.py", "danted", "--auth", aUserPass}, "");
}

void KyvTestPeer::WriteStdin(const std::string& aLine, const std::string& aWhat) {
  if (f_In < 0) Fail(aWhat + " failed: the peer was stopped");
  const std::string l = aLine + "\n";
  size_t done = 0;
  while (done < l.size()) {
    ssize_t n = write(f_In, l.data() + done, l.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail(aWhat + " failed");
    done += size_t(n);
  }
}

bool KyvTestPeer::WaitReceived(int aConn, size_t aBytes, int aTimeoutMs) {
  WriteStdin("wait_recv " + std::to_string(aConn) + " " + std::to_string(aBytes) + " " +
                 std::to_string(aTimeoutMs),
             "asking the test peer to wait");
  const std::string answer = ReadLine(aTimeoutMs + 10000);
  if (answer != "OK" && answer != "TIMEOUT") Fail("the test peer cannot wait: \"" + answer + "\"");
  return answer == "OK";
}

std::string KyvTestPeer::ReadLine(int aTimeoutMs) {
  const int64_t deadline = NowMs() + aTimeoutMs;
  for (;;) {
    size_t nl = f_Buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = f_Buf.substr(0, nl);
      f_Buf.erase(0, nl + 1);
      return line;
    }
    int64_t left = deadline - NowMs();
    if (left <= 0) Fail("no line from the test peer in time");
    pollfd p{f_Out, POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) continue;
    char b[4096];
    ssize_t n = read(f_Out, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("the test peer ended before its port line");
    f_Buf.append(b, size_t(n));
  }
}

std::string KyvTestPeer::Stop() {
  if (f_Pid <= 0) return {};
  if (f_In >= 0) {
    close(f_In);
    f_In = -1;
  }
  std::string out = f_Buf;
  f_Buf.clear();
  const int64_t deadline = NowMs() + 20000;
  while (f_Out >= 0) {
    int64_t left = deadline - NowMs();
    if (left <= 0) break;
    pollfd p{f_Out, POLLIN, 0};
    int r = poll(&p, 1, int(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char b[65536];
    ssize_t n = read(f_Out, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(b, size_t(n));
  }
  int status = 0;
  pid_t pid = f_Pid;
  bool exited = false;
  while (NowMs() < deadline) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      f_Pid = -1;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    usleep(10000);
  }
  Kill();
  if (!exited) Fail("the test peer did not stop in time");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Fail("the test peer failed: " + out.substr(0, 500));
  return out;
}

void KyvTestPeer::Kill() noexcept {
  if (f_In >= 0) close(f_In);
  f_In = -1;
  if (f_Pid > 0) {
    kill(f_Pid, SIGKILL);
    while (waitpid(f_Pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    f_Pid = -1;
  }
  if (f_Out >= 0) close(f_Out);
  f_Out = -1;
}
