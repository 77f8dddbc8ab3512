#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "radio/tzq_kyv_ifc_file.h"
#include "radio/tzq_kyv_ifc_vox.h"
#include "tests/radio/radio_test_util.h"
#include "tests/support/kyv_test_tempdir.h"

namespace {

using TempDir = KyvTestTempDir;

bool Exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

struct FileCase {
  const char* name;
  TKyvIfcSignalType signal;
  const char16_t* mode;
  bool inverted;
};

// Normal: an output is on, and an input reads true, while the file exists;
// INVERTED: while it is absent.
TEST(FileDevice, LinesInBothModes) {
  const FileCase cases[] = {
      {"write normal", ist_PTT, u"", false},
      {"write inverted", ist_PTT, u"I", true},
      {"read normal", ist_COS, u"NORMAL", false},
      {"read inverted", ist_COS, u"1", true},
  };
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string marker = dir.Path() + "/ptt.flag";
    Reports reports;
    TKyvRadioIfcPool pool;
    std::u16string error;
    auto line = CreateRadioIfcLine(c.signal, u"FILE:" + AsciiToText(marker.c_str()) + u":x:" + c.mode,
                                   pool, error, reports.OnError(), reports.OnInfo());
    ASSERT_NE(line, nullptr) << U8(error);
    EXPECT_EQ(line->WireInvertedMode(), c.inverted ? wim_INVERTED : wim_NORMAL);
    EXPECT_EQ(U8(line->WireName()), marker);
    TKyvRadioIfc* dev = line->Device();
    TKyvIfcWires wires;
    dev->GetWiresList(wires);
    ASSERT_EQ(wires.size(), 1u);
    EXPECT_EQ(U8(wires[0].WireName), "FILE");
    EXPECT_EQ(wires[0].RWFlag, 3);

    ASSERT_EQ(line->OpenLine(0), 0);
    if (c.signal == ist_PTT) {
      // An inverted output starts off: the file is there.
      EXPECT_EQ(Exists(marker), c.inverted);
      ASSERT_EQ(line->SetLineValue(true, 1), 0);
      EXPECT_EQ(Exists(marker), !c.inverted);
      ASSERT_EQ(line->SetLineValue(false, 2), 0);
      EXPECT_EQ(Exists(marker), c.inverted);
      ASSERT_EQ(line->SetLineValue(false, 3), 0);  // deleting a missing file is no error
      struct stat st;
      if (Exists(marker)) {
        ASSERT_EQ(stat(marker.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 0);
      }
      // Closed while on (radio mode off, program exit), an output is left
      // off in its own sense: an inverted one keeps its file.
      ASSERT_EQ(line->SetLineValue(true, 4), 0);
      line->CloseLine(5);
      EXPECT_EQ(Exists(marker), c.inverted);
    } else {
      bool v;
      ASSERT_EQ(line->GetLineValue(0, v, 1), 0);
      EXPECT_EQ(v, c.inverted);
      ASSERT_EQ(close(creat(marker.c_str(), 0644)), 0);
      ASSERT_EQ(line->GetLineValue(0, v, 2), 0);
      EXPECT_EQ(v, !c.inverted);
      line->CloseLine(3);
      EXPECT_TRUE(Exists(marker));  // an input never touches the file
    }
    EXPECT_TRUE(reports.errors.empty()) << reports.errors[0];
  }
}

// The radio side's user left its marker, which this user may not write: an
// existing marker is the wanted state of an output that makes it (an
// INVERTED one opened or closed, a NORMAL one keyed), so the device works
// and the marker stays as it was. The device runs as nobody, in a forked
// child; the marker is root's.
TEST(FileDevice, AnotherUsersMarkerIsTheWantedState) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the device as another user";
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    mode_t folderMode;
    mode_t markerMode;
    const char16_t* mode;
  };
  const Case cases[] = {
      {"inverted, shared folder", 01777, 0644, u"inv"},
      {"inverted, root's folder, unreadable marker", 0755, 0600, u"inv"},
      {"normal keyed, shared folder", 01777, 0644, u""},
      {"normal keyed, root's folder, unreadable marker", 0755, 0600, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_EQ(chmod(dir.Path().c_str(), 0755), 0);
    const std::string folder = dir.Path() + "/radio", marker = folder + "/ptt";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    ASSERT_EQ(close(creat(marker.c_str(), c.markerMode)), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Only plain calls and _exit here: a failure is the exit code.
      if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(10);
      Reports reports;
      TKyvRadioIfcPool pool;
      std::u16string error;
      auto line = CreateRadioIfcLine(ist_PTT, u"FILE:" + AsciiToText(marker.c_str()) + u":w:" + c.mode, pool,
                                     error, reports.OnError(), reports.OnInfo());
      if (line == nullptr) _exit(11);
      if (line->OpenLine(0) != 0) _exit(12);
      const bool inverted = c.mode[0] != u'\0';
      if (line->SetLineValue(inverted ? false : true, 1) != 0) _exit(13);
      if (inverted) line->CloseLine(2);
      _exit(reports.errors.empty() ? 0 : 14);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    struct stat st;
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == c.markerMode);
  }
}

TEST(FileDevice, DirectoryInPlaceOfTheFile) {
  TempDir dir;
  const std::string marker = dir.Path() + "/flag";
  ASSERT_EQ(mkdir(marker.c_str(), 0755), 0);
  Reports reports;
  TKyvRadioIfcPool pool;
  std::u16string error;
  auto ptt = CreateRadioIfcLine(ist_PTT, u"FILE:" + AsciiToText(marker.c_str()), pool, error,
                                reports.OnError(), reports.OnInfo());
  ASSERT_NE(ptt, nullptr);
  EXPECT_EQ(ptt->SetLineValue(true, 10), -1);
  ASSERT_EQ(reports.errors.size(), 1u);
  EXPECT_EQ(reports.errors[0], "Setting value for wire " + marker + ": error [21] of creating file \"" +
                                   marker + "\": Is a directory");
  EXPECT_EQ(ptt->Device()->Status(), ris_CLOSED_FOR_REOPEN);
  // Switching off deletes: a directory cannot be unlinked. The reopen pass
  // writes the value first and fails, so the device stays closed and is not
  // reported as reopened.
  EXPECT_EQ(ptt->SetLineValue(false, 3010), 0);
  ASSERT_EQ(reports.errors.size(), 2u);
  EXPECT_EQ(reports.errors[1], "Setting value for wire " + marker + ": error [21] of deleting file \"" +
                                   marker + "\": Is a directory");
  EXPECT_EQ(ptt->Device()->Status(), ris_CLOSED_FOR_REOPEN);
  EXPECT_TRUE(reports.infos.empty());

  // A read that cannot look at the path: the name is too long.
  const std::string longName = dir.Path() + "/" + std::string(300, 'a');
  auto cos = CreateRadioIfcLine(ist_COS, u"FILE:" + AsciiToText(longName.c_str()), pool, error,
                                reports.OnError(), reports.OnInfo());
  bool v = true;
  EXPECT_EQ(cos->GetLineValue(0, v, 20), -1);
  EXPECT_FALSE(v);
  ASSERT_EQ(reports.errors.size(), 3u);
  EXPECT_EQ(reports.errors[2].rfind("Getting value for wire " + longName + ": error [36] of getting attributes", 0), 0u)
      << reports.errors[2];
}

TEST(FileDevice, OneLineOnlyAndPathUnderAFileReadsAbsent) {
  TempDir dir;
  const std::string plain = dir.Path() + "/plain";
  ASSERT_EQ(close(creat(plain.c_str(), 0644)), 0);
  TKyvRadioIfcPool pool;
  std::u16string error;
  const std::u16string cfg = u"FILE:" + AsciiToText((plain + "/sub").c_str());
  auto cos = CreateRadioIfcLine(ist_COS, cfg, pool, error, nullptr, nullptr);
  ASSERT_NE(cos, nullptr);
  bool v = true;
  EXPECT_EQ(cos->GetLineValue(0, v, 0), 0);
  EXPECT_FALSE(v);
  EXPECT_EQ(CreateRadioIfcLine(ist_COS, cfg, pool, error, nullptr, nullptr), nullptr);
  EXPECT_EQ(U8(error), "READ: wire \"FILE:" + plain + "/sub::NORMAL\": wire already used");
}

TEST(VoxDevice, ThresholdAndInvalidValues) {
  struct Case {
    const char16_t* cfg;
    int level;
    bool expect;
    bool valid;
  } cases[] = {
      {u"VOX:0", 0, true, true},      {u"VOX:0", -1, false, true}, {u"VOX:300", 299, false, true},
      {u"VOX:300", 300, true, true},  {u"VOX:-5", 1000, false, false},
      {u"VOX:abc", 1000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(c.cfg));
    Reports reports;
    TKyvRadioIfcPool pool;
    std::u16string error;
    auto a = CreateRadioIfcLine(ist_COS, c.cfg, pool, error, reports.OnError(), reports.OnInfo());
    auto b = CreateRadioIfcLine(ist_COS, std::u16string(c.cfg) + u":any:inv", pool, error, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);  // VOX wires are never taken
    EXPECT_EQ(a->Device(), b->Device());
    EXPECT_EQ(b->WireInvertedMode(), wim_NORMAL);
    bool v = !c.expect;
    EXPECT_EQ(a->GetLineValue(c.level, v, 0), 0);
    EXPECT_EQ(v, c.expect);
    if (c.valid) {
      EXPECT_TRUE(reports.errors.empty());
    } else {
      ASSERT_EQ(reports.errors.size(), 1u);
      EXPECT_EQ(reports.errors[0], "OPEN DEVICE: " + U8(std::u16string(c.cfg).substr(4)) +
                                       ": No such file or directory");
    }
  }
  TKyvRadioIfcVOX vox(u"10", u"10");
  EXPECT_EQ(vox.SetWireValue(0, true), 5);
  EXPECT_EQ(U8(vox.GetWireActualName(0)), "VOX");
  TKyvIfcWires wires;
  vox.GetWiresList(wires);
  ASSERT_EQ(wires.size(), 1u);
  EXPECT_EQ(wires[0].RWFlag, 1);
}

}  // namespace

// An output's marker is locked by the file beside it: held by another
// program, the output is refused as busy and touches nothing (the other's
// keyed marker stays); once let go the output opens; two devices of this
// process on one marker (two spellings of its path) share the lock, which
// goes with the last of them.
TEST(FileDevice, OutputMarkerLockedAgainstOthersSharedWithin) {
  TempDir dir;
  const std::string marker = dir.Path() + "/ptt.flag";
  const std::string lock = marker + ".lock";
  auto output = [](TKyvRadioIfcPool& aPool, Reports& aReports, const std::string& aPath) {
    std::u16string error;
    auto line = CreateRadioIfcLine(ist_PTT, u"FILE:" + AsciiToText(aPath.c_str()), aPool, error,
                                   aReports.OnError(), aReports.OnInfo());
    EXPECT_NE(line, nullptr) << U8(error);
    return line;
  };
  ASSERT_EQ(close(creat(marker.c_str(), 0644)), 0);  // the other program's PTT is on
  const int other = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  ASSERT_EQ(flock(other, LOCK_EX | LOCK_NB), 0);
  {
    Reports reports;
    TKyvRadioIfcPool pool;
    auto line = output(pool, reports, marker);
    ASSERT_NE(line, nullptr);
    EXPECT_NE(line->OpenLine(0), 0);
    ASSERT_EQ(reports.errors.size(), 1u);
    EXPECT_EQ(reports.errors[0], "OPEN DEVICE: " + marker + ": Device or resource busy");
    line->CloseLine(1);
  }
  EXPECT_TRUE(Exists(marker)) << "the other program's marker stays";
  close(other);
  Reports reports;
  TKyvRadioIfcPool pool1, pool2;
  auto first = output(pool1, reports, marker);
  auto second = output(pool2, reports, dir.Path() + "/./ptt.flag");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->OpenLine(0), 0);
  EXPECT_EQ(second->OpenLine(0), 0);
  EXPECT_TRUE(reports.errors.empty());
  first->CloseLine(1);
  EXPECT_TRUE(Exists(lock)) << "still held by the second";
  second->CloseLine(2);
  EXPECT_FALSE(Exists(lock));
}
