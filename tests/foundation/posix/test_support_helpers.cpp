// The shared test helpers of tests/support do what the tests rely on: the
// exception check, the check for missing peers (a skip here, a
// failure in CI), the full accept queue and the temporary folder.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_accept_queue.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_require.h"
#include "tests/support/kyv_test_tempdir.h"

// RunSelf reads this process environment through environ and hands a changed copy to the child it
// starts.
extern char** environ;

namespace {

// Sets (or with nullptr removes) an environment variable for the life of the object.
class EnvVar {
 public:
  // The old value is saved before the change so the destructor can put it back; an unset variable
  // leaves f_Old empty, and the destructor then unsets it again, while a variable that held "" is
  // restored as "".
  EnvVar(const char* aName, const char* aValue) : f_Name(aName) {
    if (const char* old = std::getenv(aName)) f_Old = old;
    if (aValue)
      ::setenv(aName, aValue, 1);
    else
      ::unsetenv(aName);
  }
  ~EnvVar() {
    if (f_Old)
      ::setenv(f_Name.c_str(), f_Old->c_str(), 1);
    else
      ::unsetenv(f_Name.c_str());
  }

 private:
  std::string f_Name;
  std::optional<std::string> f_Old;
};

// Counts the entries of /proc/self/fd other than "." and "..", which includes the descriptor
// opendir holds while reading; that one is counted on every call, so two counts can still be
// compared. Without /proc the answer is 0.
int OpenDescriptors() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

// exitCode stays -1 when the pipe or the spawn fails, or when the child did not exit normally.
struct ChildRun {
  int exitCode = -1;
  std::string output;
};

// Runs this test program again for aFilter with the environment changed by
// aSet ("NAME=value") and aUnset.
ChildRun RunSelf(const std::string& aFilter, const std::vector<std::string>& aSet,
                 const std::vector<std::string>& aUnset) {
  // Any inherited entry whose name is set in aSet or named in aUnset is dropped before aSet is
  // appended, so each name occurs once. For example, inherited PATH=/usr/bin with aSet PATH=/x
  // leaves only PATH=/x.
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string entry = *e;
    // An entry without '=' makes find return npos, so the whole entry is taken as its name.
    const std::string name = entry.substr(0, entry.find('='));
    bool keep = true;
    for (const auto& s : aSet) keep = keep && s.substr(0, s.find('=')) != name;
    for (const auto& u : aUnset) keep = keep && u != name;
    if (keep) env.push_back(entry);
  }
  env.insert(env.end(), aSet.begin(), aSet.end());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(&e[0]);
  envp.push_back(nullptr);
  // These are modifiable copies because posix_spawn takes an array of char*, not const char*.
  std::string self = "/proc/self/exe", filter = "--gtest_filter=" + aFilter;
  char* argv[] = {&self[0], &filter[0], nullptr};

  ChildRun r;
  int out[2];
  // Both ends close on exec. The dup2 file actions give the child plain copies on 1 and 2, and the
  // originals do not reach it.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, out[1], 2);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc == 0) {
    char b[4096];
    ssize_t n;
    // The output is read to the end before waitpid, so a child that writes more than the pipe
    // holds does not block forever. A read interrupted by a signal is retried.
    while ((n = ::read(out[0], b, sizeof b)) > 0 || (n < 0 && errno == EINTR))
      if (n > 0) r.output.append(b, size_t(n));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(out[0]);
  return r;
}

}  // namespace

// ---- the exception check

namespace {

// A small hierarchy: EDerived must match a check for EBase, and EOther must not.
class EBase : public Exception {
 public:
  using Exception::Exception;
};
class EDerived : public EBase {
 public:
  using EBase::EBase;
};
class EOther : public Exception {
 public:
  using Exception::Exception;
};

}  // namespace

TEST(SupportRaises, MessageOfTheExpectedTypeOnly) {
  EXPECT_EQ(KyvRaised<EBase>([] { throw EBase(u"caf\u00e9"); }), u"caf\u00e9");
  // The text form is the same message in UTF-8, two bytes for the accented letter.
  EXPECT_EQ(KyvRaisedText<EBase>([] { throw EBase(u"caf\u00e9"); }), "caf\xc3\xa9");
  // A derived type is the expected type too.
  EXPECT_EQ(KyvRaised<EBase>([] { throw EDerived("derived"); }), u"derived");
  // Nothing raised: empty; another type: never the bare message.
  EXPECT_EQ(KyvRaised<EBase>([] {}), u"");
  EXPECT_EQ(KyvRaisedText([] {}), "");
  // A wrong type is reported with the "other exception: " prefix, so it can never equal the
  // expected bare message.
  EXPECT_EQ(KyvRaised<EBase>([] { throw EOther(u"\u4e2d"); }), u"other exception: \u4e2d");
  EXPECT_EQ(KyvRaisedText<EBase>([] { throw std::runtime_error("plain"); }), "other exception: plain");
  // Any Exception by default.
  EXPECT_EQ(KyvRaised([] { throw EOther("x"); }), u"x");
}

TEST(SupportRaises, CaughtHandsBackTheObject) {
  // KyvCaught returns the caught object, throws std::logic_error when nothing was raised, and lets
  // other types pass through unchanged.
  EDerived e = KyvCaught<EDerived>([] { throw EDerived("d"); });
  EXPECT_EQ(e.Message(), u"d");
  EXPECT_THROW(KyvCaught<EDerived>([] {}), std::logic_error);
  EXPECT_THROW(KyvCaught<EDerived>([] { throw EOther("o"); }), EOther);
}

// ---- missing peers

TEST(SupportPeerCheck, CiIsOnForAnyValueButTheOffWords) {
  // Only unset, empty, or the off words count as not in CI. The " no " case shows the value is
  // trimmed and compared without regard to case.
  struct Case {
    const char* value;
    bool ci;
  } cases[] = {
      {nullptr, false}, {"", false},    {"0", false},    {"false", false}, {"FALSE", false},
      {"no", false},    {" no ", false}, {"true", true},  {"1", true},      {"yes", true},
      {"True", true},
  };
  for (const auto& c : cases) {
    EnvVar ci("CI", c.value);
    EXPECT_EQ(KyvTestInCI(), c.ci) << (c.value ? c.value : "(unset)");
  }
}

TEST(SupportPeerCheck, FindsExecutableFilesInPathOnly) {
  KyvTestTempDir a("kyv_path_a"), b("kyv_path_b");
  const std::string tool = b.Write("kyvtool", "#!/bin/sh\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0755), 0);
  a.Write("kyvtool", "not executable");  // first in PATH, but not a program
  ASSERT_EQ(::mkdir(a.File("kyvdir").c_str(), 0755), 0);
  EnvVar path("PATH", (a.Path() + ":" + b.Path()).c_str());
  EXPECT_EQ(KyvFindTool("kyvtool"), tool);
  EXPECT_EQ(KyvFindTool("kyvdir"), "");
  EXPECT_EQ(KyvFindTool("sh"), "");  // not in this PATH
  EXPECT_EQ(KyvFindTool(""), "");
  EXPECT_EQ(KyvFindTool(tool), tool);  // a name with a slash is taken as it is
  EXPECT_EQ(KyvFindTool(a.File("kyvtool")), "");
}

// Run only by MissingPeerSkipsHereAndFailsInCI, in a child with a PATH that lacks sox.
TEST(SupportPeerCheckChild, NeedsSox) {
  // Without the marker variable set by the parent test, a normal run only skips this test.
  if (!std::getenv("KYV_PEER_CHECK_CHILD")) GTEST_SKIP() << "run by MissingPeerSkipsHereAndFailsInCI only";
  KYV_REQUIRE_TOOL("sox");
  ADD_FAILURE() << "sox was found in PATH " << std::getenv("PATH");
}

TEST(SupportPeerCheck, MissingPeerSkipsHereAndFailsInCI) {
  KyvTestTempDir empty("kyv_path_empty");
  const std::vector<std::string> child = {"KYV_PEER_CHECK_CHILD=1", "PATH=" + empty.Path()};

  std::vector<std::string> developer = child;
  // The developer run removes an inherited CI, so the child must report a skip and still exit with
  // 0.
  ChildRun skip = RunSelf("SupportPeerCheckChild.NeedsSox", developer, {"CI"});
  EXPECT_EQ(skip.exitCode, 0) << skip.output;
  EXPECT_NE(skip.output.find("[  SKIPPED ] SupportPeerCheckChild.NeedsSox"), std::string::npos) << skip.output;
  EXPECT_NE(skip.output.find("sox is not installed"), std::string::npos) << skip.output;

  std::vector<std::string> ci = child;
  ci.push_back("CI=true");
  // The same child with CI=true must turn the missing tool into a failure and a nonzero exit.
  ChildRun fail = RunSelf("SupportPeerCheckChild.NeedsSox", ci, {});
  EXPECT_NE(fail.exitCode, 0) << fail.output;
  EXPECT_NE(fail.output.find("[  FAILED  ] SupportPeerCheckChild.NeedsSox"), std::string::npos) << fail.output;
  EXPECT_NE(fail.output.find("test peer missing (CI is set, so this fails): sox is not installed"),
            std::string::npos)
      << fail.output;
}

// ---- the full accept queue

TEST(SupportAcceptQueue, AConnectNeitherCompletesNorIsRefused) {
  // The count is taken outside the block, so the listener and its filler sockets must be closed by
  // KyvFullAcceptQueue's destructor.
  const int before = OpenDescriptors();
  {
    KyvFullAcceptQueue full;
    ASSERT_GT(full.Port(), 0);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(full.Port()));
    // A non-blocking connect that is neither accepted nor refused reports EINPROGRESS.
    const int rc = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int err = errno;
    EXPECT_TRUE(rc != 0 && err == EINPROGRESS) << rc << " " << err;
    pollfd p{s, POLLOUT, 0};
    // poll returning 0 after 300 ms means the socket never became writable, so the connect neither
    // completed nor failed.
    EXPECT_EQ(::poll(&p, 1, 300), 0) << "the connect ended: " << p.revents;
    ::close(s);
  }
  EXPECT_EQ(OpenDescriptors(), before);  // the listener and its fillers are closed
}

// ---- the temporary folder

TEST(SupportTempDir, MadeUnderTheParentAndRemovedWithItsContents) {
  KyvTestTempDir parent("kyv_parent");
  std::string made;
  {
    KyvTestTempDir dir("kyv_child", parent.Path());
    made = dir.Path();
    // rfind with position 0 only matches at the start, so this checks that the path begins with
    // the parent folder and the given prefix.
    EXPECT_EQ(made.rfind(parent.Path() + "/kyv_child_", 0), 0u) << made;
    ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
    std::ofstream(dir.File("sub/f")) << "x";
    EXPECT_EQ(dir.Write("w", "bytes"), dir.File("w"));
  }
  struct stat st;
  // After the destructor the folder is gone, together with sub/f and w inside it.
  EXPECT_NE(::stat(made.c_str(), &st), 0);
  // A parent that does not exist makes the constructor throw instead of creating the missing
  // folders.
  EXPECT_THROW(KyvTestTempDir("kyv", parent.File("missing/deeper")), std::runtime_error);
}
