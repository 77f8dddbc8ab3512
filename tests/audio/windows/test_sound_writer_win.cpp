// The recorder of the Windows build: the files it finishes are WAVE files
// whose header gives their length, as on POSIX, and the script's line gives
// that length in milliseconds.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_sound_writer.h"
#include "tests/audio/recorder_test_util.h"
#include "foundation/tzq_sysutils.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_text.h"

namespace {

using kyvtest::A;
using kyvtest::U;
using recorder_test::ExpectedHeader;
using recorder_test::FixedTime;

std::string ReadFile(const std::string& aPath) {
  std::ifstream f(aPath, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

// Three recordings in one second (short names): each is its own file, the
// later ones under counted names, and each header gives the data that the
// file holds; the reported script line ends in the length in ms.
TEST(RecorderWinThreaded, FinishedFilesGiveTheirLengthAndNeverOverwriteEachOther) {
  KyvTestTempDir dir("kyvrecwin");
  TKyvWriterCfgParams cfg;
  cfg.wrc_Enabled = true;
  cfg.wrc_Directory = u"rec";
  cfg.wrc_SubdirMode = kwsm_NONE;
  cfg.wrc_FileNameFormat = kwff_SHORT;
  cfg.wrc_Direction = krd_BOTH;
  cfg.wrc_Script = u"after.bat";
  cfg.wrc_MaxRecordTime = 3600;
  TKyvSystemParameters system;
  system.ExeDir = U(dir.Path());
  std::mutex m;
  std::vector<std::string> recorded, errors, execs;
  TKyvSoundWriter w(&cfg, &system);
  w.SetOnRecorded([&](const std::u16string& n) {
    std::lock_guard<std::mutex> l(m);
    recorded.push_back(A(n));
  });
  w.SetOnError([&](const std::u16string& t) {
    std::lock_guard<std::mutex> l(m);
    errors.push_back(A(t));
  });
  w.SetOnExec([&](const std::u16string& t) {
    std::lock_guard<std::mutex> l(m);
    execs.push_back(A(t));
  });
  w.SetClock(&FixedTime);
  w.Start();
  int16_t block[320];
  for (int i = 0; i < 320; ++i) block[i] = static_cast<int16_t>(i * 97 - 15000);
  const int blocks[] = {5, 50, 95};  // 0.2 s, 2 s, 3.8 s
  for (int r = 0; r < 3; ++r) {
    w.OpenWrite(r == 1, u"145.500", u"Utopia", u"Old Town", u"N0CALL", u"");
    for (int b = 0; b < blocks[r]; ++b) w.DataWrite(block, sizeof block);
    w.CloseWrite();
  }
  for (int i = 0; i < 4000; ++i) {
    {
      std::lock_guard<std::mutex> l(m);
      if (recorded.size() >= 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  w.ForceAbortThread();
  w.WaitFor();
  const std::string rec = dir.File("rec") + "\\";
  EXPECT_EQ(errors, std::vector<std::string>{});
  ASSERT_EQ(recorded, (std::vector<std::string>{rec + "20240131235959R.wav", rec + "20240131235959S.wav",
                                                rec + "20240131235959R_1.wav"}));
  for (int r = 0; r < 3; ++r) {
    SCOPED_TRACE(recorded[r]);
    const std::string bytes = ReadFile(recorded[r]);
    const uint32_t data = static_cast<uint32_t>(blocks[r]) * sizeof block;
    ASSERT_EQ(bytes.size(), 44u + data);
    EXPECT_EQ(bytes.substr(0, 44), ExpectedHeader(data));
    const std::string ms = " " + std::to_string(blocks[r] * 40);
    ASSERT_EQ(execs.size(), 3u);
    EXPECT_EQ(execs[r].substr(execs[r].size() - ms.size()), ms) << execs[r];
  }
}
