/*
 * Runs a Python peer script through posix_spawnp with its stdin and stdout on pipes and reads its
 * output line by line against a deadline. Stop closes the peer's stdin, drains its stdout, reaps
 * it and checks its exit status. Spawn sets f_In, f_Out and f_Pid, ReadLine and Stop share f_Buf,
 * and Kill is the common teardown that leaves the pid and both descriptors at -1.
 */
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
  // Milliseconds of CLOCK_MONOTONIC, which changes to the wall clock do not move.
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

[[noreturn]] void Fail(const std::string& aText) { throw EKyvTestPeer(aText.c_str()); }

}  // namespace

void KyvTestPeer::Spawn(const std::vector<std::string>& aArgs) {
  // The system interpreter starts much faster than a version-manager shim.
  const char* py = std::getenv("KYV_PYTHON");
  // Example: with KYV_PYTHON unset or empty and /usr/bin/python3 executable, that path is used;
  // otherwise posix_spawnp searches PATH for python3.
  std::string python = py && *py ? py : access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  std::vector<std::string> argv{python, std::string(KYV_TEST_SUPPORT_DIR) + "/" + aArgs.at(0)};
  argv.insert(argv.end(), aArgs.begin() + 1, aArgs.end());
  std::vector<char*> cargv;
  // &a[0] points into the strings of argv, which stay alive until the spawn call returns.
  for (auto& a : argv) cargv.push_back(&a[0]);
  cargv.push_back(nullptr);

  int in[2], out[2];
  // O_CLOEXEC keeps every pipe end out of the child except the two that dup2 puts on descriptors 0
  // and 1, which lose the flag.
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
  // The child starts with SIGPIPE and SIGCHLD at their defaults and no signal blocked, whatever
  // this process has set up.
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
  // The child's ends are closed here, so the child's exit gives end of file on f_Out, and closing
  // f_In gives the child end of file on its stdin.
  close(in[0]);
  close(out[1]);
  f_In = in[1];
  f_Out = out[0];
  if (rc != 0) {
    // With no child, Kill only closes the two pipe ends.
    f_Pid = -1;
    Kill();
    Fail("cannot start " + python + ": " + strerror(rc));
  }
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

// A whole line already in f_Buf is returned before any read; bytes after the newline stay in f_Buf
// for later lines and for Stop.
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
    // A poll time-out loops back to the deadline check, which throws.
    if (r <= 0) continue;
    char b[4096];
    ssize_t n = read(f_Out, b, sizeof b);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("the test peer ended before its port line");
    f_Buf.append(b, size_t(n));
  }
}

std::string KyvTestPeer::Stop() {
  // After the child has been reaped f_Pid is -1, so a second Stop returns an empty string.
  if (f_Pid <= 0) return {};
  if (f_In >= 0) {
    // Closing stdin tells the peer to end and write its recording.
    close(f_In);
    f_In = -1;
  }
  // Bytes that ReadLine already buffered after the PORT line come first in the output.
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
  // Reaping shares the 20 s deadline with draining and polls every 10 ms.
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
  // Kill closes f_Out and, when the child has not exited, ends it with SIGKILL.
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
    // Waits for the killed child so that no zombie is left; the wait is retried only on EINTR.
    while (waitpid(f_Pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    f_Pid = -1;
  }
  if (f_Out >= 0) close(f_Out);
  f_Out = -1;
}
