/*
 * Drives TKyvSoundReader, whose thread fills pool blocks of 320 samples from built-in sounds,
 * configured sound files or a queue of external files, and reports errors, end of data, new data,
 * each opened file and each service sound through callbacks. The fixture records those callbacks
 * under a mutex or in atomics, and tests pull blocks with GetDataArray, copy them and hand them
 * back to the pool, so the pool's free count shows whether any block was kept. Make builds the
 * reader and usually starts its thread at once; tests that hook the ring or stop before the thread
 * runs make it unstarted. Requests go through ReadSound, RegisterFileToRead plus StartReadFiles,
 * ReadPause, ReadContinue and ReadStop.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_builtin_sounds.h"
#include "audio/tzq_kyv_sound_reader.h"
#include "foundation/tzq_fileutils.h"
#include "foundation/tzq_pool_buffers.h"
#include "tests/audio/wave_test_util.h"
#include "tests/support/kyv_test_raises.h"

using wave_test::U;
using Block = std::vector<int16_t>;

namespace {

// Decodes a built-in sound directly from memory, one block at a time, as the reference for what
// the reader should deliver.
std::vector<Block> DecodeBuiltin(const uint8_t* aData, size_t aSize) {
  TMappedMemoryStream s(aData, static_cast<int64_t>(aSize));
  TWaveFileGsm g;
  g.Open(&s);
  std::vector<Block> out;
  Block b(320);
  while (g.ReadBlocks(b.data(), 1) == 1) out.push_back(b);
  return out;
}

class SoundReaderThreaded : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.Ok()); }
  // The reader is destroyed before the pool and the containers its callbacks write to.
  void TearDown() override { rdr.reset(); }

  std::string Sox(const std::string& aName, const std::string& aFormat, const std::string& aEffects) {
    int st = 0;
    // The null input feeds the given format and effects; stderr goes into out so a failure message
    // shows sox's complaint.
    const std::string out =
        audio_test::Run("sox -n " + aFormat + " " + dir.File(aName) + " " + aEffects + " 2>&1", st);
    EXPECT_EQ(st, 0) << out;
    return dir.File(aName);
  }
  std::string Pcm8k(const std::string& aName, int aSamples) {
    // The null input runs at its own rate: the length is given in seconds.
    char len[32];
    // For example, 1000 samples become "0.125000" seconds.
    std::snprintf(len, sizeof len, "%.6f", aSamples / 8000.0);
    return Sox(aName, "-r 8000 -b 16 -c 1 -e signed", std::string("synth ") + len + " sine 500 vol 0.5");
  }

  void Make(bool aConvert = false, bool aStart = true) {
    // A second Make replaces the previous reader, whose destructor runs before the callbacks are
    // set on the new one.
    rdr = std::make_unique<TKyvSoundReader>(pool, aConvert, sounds);
    rdr->SetOnError([this](const std::u16string& t) {
      std::lock_guard<std::mutex> l(mu);
      errors.push_back(t);
    });
    rdr->SetOnEOF([this] { ++eofs; });
    rdr->SetOnData([this] { ++datas; });
    rdr->SetOnFile([this] { ++files; });
    rdr->SetOnService([this](TKyvControlSound s) {
      std::lock_guard<std::mutex> l(mu);
      services.push_back(s);
    });
    // Unstarted readers let a test set hooks or call ReadStop before the thread exists.
    if (aStart) StartReader();
  }
  void StartReader() {
    rdr->Start();
    ASSERT_TRUE(WaitUntil([this] { return rdr->ThreadIsRunning(); }));
  }

  template <typename F>
  static bool WaitUntil(F aCond, int aMs = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
    while (!aCond()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Takes up to aMax blocks now, copies them and gives them back to the pool.
  int Take(std::vector<Block>& aOut, int aMax) {
    void* ptrs[64];
    // At most 64 at a time, the size of the local pointer array.
    const int n = rdr->GetDataArray(ptrs, std::min(aMax, 64));
    for (int i = 0; i < n; ++i) {
      const auto* s = static_cast<const int16_t*>(ptrs[i]);
      aOut.emplace_back(s, s + 320);
    }
    // The copies are kept; the blocks go back to the pool at once, so the reader never runs short
    // because of the test.
    pool.ReturnBufferArrayToPool(ptrs, n);
    return n;
  }

  // Every block until the end of the data.
  std::vector<Block> Collect() {
    std::vector<Block> out;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      // Read before Take, so the loop ends only when end of data was already signalled before a
      // Take that found nothing; blocks put just before the end event cannot be missed.
      const bool ended = eofs.load() > 0;
      if (Take(out, 64) == 0) {
        if (ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    // Every pass must end with exactly one end event; callers reset eofs before the next one.
    EXPECT_EQ(eofs.load(), 1);
    return out;
  }

  std::vector<std::u16string> Errors() {
    std::lock_guard<std::mutex> l(mu);
    return errors;
  }

  audio_test::TempDir dir;
  // 750 blocks of 640 bytes, one 320-sample block each.
  TTzqPoolBuffers pool{640, 750};
  TKyvSoundReaderSounds sounds;
  std::unique_ptr<TKyvSoundReader> rdr;
  std::mutex mu;
  std::vector<std::u16string> errors;
  std::vector<TKyvControlSound> services;
  std::atomic<int> eofs{0}, datas{0}, files{0};
};

}  // namespace

TEST_F(SoundReaderThreaded, BuiltinSoundsPlayWithoutConfiguredFiles) {
  Make();
  struct {
    TKyvControlSound Sound;
    size_t Blocks;
  } const table[] = {{csnd_Courtesy, 6},   {csnd_CourtesyEmptyNet, 6}, {csnd_RadioEOT, 6}, {csnd_ServerEOT, 6},
                     {csnd_Connect, 10},   {csnd_RadioBOT, 10},        {csnd_ServerBOT, 10}, {csnd_Error, 30},
                     {csnd_NoConnection, 30}, {csnd_Reject, 30}};
  for (const auto& t : table) {
    eofs = 0;
    rdr->ReadSound(t.Sound);
    const std::vector<Block> got = Collect();
    EXPECT_EQ(got.size(), t.Blocks) << int(t.Sound);
    // The next ReadSound is made only after the reader is back asleep.
    ASSERT_TRUE(WaitUntil([this] { return rdr->Status() == srs_Sleep; }));
    // Built-in sounds leave the used-file name empty.
    EXPECT_EQ(rdr->GetSoundFileName(t.Sound), u"");
  }
  EXPECT_TRUE(Errors().empty());
  // Each ReadSound reported its sound once, in the order played.
  EXPECT_EQ(services.size(), 10u);
  EXPECT_EQ(services.front(), csnd_Courtesy);
  // Every block went back to the pool.
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750);

  eofs = 0;
  rdr->ReadSound(csnd_Courtesy);
  EXPECT_EQ(Collect(), DecodeBuiltin(KyvBuiltinSoundOver, sizeof KyvBuiltinSoundOver));
}

TEST_F(SoundReaderThreaded, MissingConfiguredFileFallsBackToBuiltin) {
  sounds.SoundsDir = U(dir.File(""));
  // The name is trimmed before joining the directory, so the error shows the bare nofile.wav.
  sounds.FileNames[csnd_Courtesy] = u"  nofile.wav ";
  Make();
  rdr->ReadSound(csnd_Courtesy);
  // The built-in courtesy sound plays in its place, with its six blocks.
  EXPECT_EQ(Collect().size(), 6u);
  const std::vector<std::u16string> want = {u"external file \"" + U(dir.File("nofile.wav")) +
                                            u"\": not found: use [INTERNAL]"};
  EXPECT_EQ(Errors(), want);
  EXPECT_EQ(rdr->GetSoundFileName(csnd_Courtesy), u"");
}

TEST_F(SoundReaderThreaded, ConfiguredFileOf1000SamplesGivesFourBlocks) {
  KYV_REQUIRE_TOOL("sox");
  const std::string file = Pcm8k("beep.wav", 1000);
  sounds.SoundsDir = U(dir.File(""));
  sounds.FileNames[csnd_Reject] = u"beep.wav";
  Make();
  // A configured name counts as used only once it has been read.
  EXPECT_EQ(rdr->GetSoundFileName(csnd_Reject), u"");  // not used yet
  rdr->ReadSound(csnd_Reject);
  const std::vector<Block> got = Collect();
  ASSERT_EQ(got.size(), 4u);
  wave_test::Maker mk;
  const std::vector<int16_t> sox = mk.SoxDecode(file);
  ASSERT_EQ(sox.size(), 1000u);
  // 1000 samples fill three blocks and 40 samples of a fourth, each equal to sox's own decode.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(got[i / 320][i % 320], sox[i]) << i;
  // The rest of the last block is zero padding.
  for (size_t i = 40; i < 320; ++i) ASSERT_EQ(got[3][i], 0) << i;
  EXPECT_TRUE(Errors().empty());
  EXPECT_EQ(rdr->GetSoundFileName(csnd_Reject), U(file));

  // The connect sound chosen for a server replaces the configured one.
  eofs = 0;
  // The extra name takes effect for the connect sound even though no file was configured for it.
  rdr->SetConnectSoundExtraFileName(U(file));
  rdr->ReadSound(csnd_Connect);
  EXPECT_EQ(Collect().size(), 4u);
  EXPECT_EQ(rdr->GetSoundFileName(csnd_Connect), U(file));
}

TEST_F(SoundReaderThreaded, RateOtherThan8000NeedsConversion) {
  KYV_REQUIRE_TOOL("sox");
  // One second at 44100 Hz; converted to 8000 Hz it is 8000 samples, 25 blocks, and one block
  // fewer is allowed for the converter's length.
  const std::string file = Sox("hi.wav", "-r 44100 -b 16 -c 1 -e signed", "synth 1.0 sine 700");
  sounds.FileNames[csnd_Courtesy] = U(file);
  for (bool convert : {false, true}) {
    {
      std::lock_guard<std::mutex> l(mu);
      // Errors from the first pass are cleared so each pass checks only its own.
      errors.clear();
    }
    eofs = 0;
    Make(convert);
    rdr->ReadSound(csnd_Courtesy);
    const size_t blocks = Collect().size();
    if (convert) {
      EXPECT_TRUE(Errors().empty());
      EXPECT_GE(blocks, 24u);
      EXPECT_LE(blocks, 25u);
    } else {
      const std::vector<std::u16string> want = {u"external file \"" + U(file) +
                                                u"\": sample rate is not 8000 hz: use [INTERNAL]"};
      EXPECT_EQ(Errors(), want);
      // Without conversion the file is refused and the six built-in blocks play instead.
      EXPECT_EQ(blocks, 6u);
    }
  }
}

TEST_F(SoundReaderThreaded, QueuedFilesSkipTheMissingOne) {
  KYV_REQUIRE_TOOL("sox");
  const std::string a = Pcm8k("a.wav", 1000);
  // 0.2 s of GSM at 8000 Hz is 1600 samples, five blocks, after the four blocks of a.
  const std::string c = Sox("c.wav", "-r 8000 -c 1 -e gsm-full-rate", "synth 0.2 sine 800");
  const std::string b = dir.File("b.wav");
  Make();
  // b was never created, so it can only fail.
  for (const std::string& n : {a, b, c}) rdr->RegisterFileToRead(U(n));
  EXPECT_EQ(rdr->ExtFilesCount(), 3u);
  rdr->StartReadFiles();
  const std::vector<Block> got = Collect();
  EXPECT_EQ(got.size(), 4u + 5u);
  for (size_t i = 40; i < 320; ++i) ASSERT_EQ(got[3][i], 0);
  const std::vector<std::u16string> want = {u"external file \"" + U(b) + u"\": No such file or directory"};
  EXPECT_EQ(Errors(), want);
  // Only the two files that opened raise the file event, and their names come back in queue order.
  EXPECT_EQ(files.load(), 2);
  std::u16string name;
  ASSERT_TRUE(rdr->GetOpenedFileName(name));
  EXPECT_EQ(name, U(a));
  ASSERT_TRUE(rdr->GetOpenedFileName(name));
  EXPECT_EQ(name, U(c));
  EXPECT_FALSE(rdr->GetOpenedFileName(name));
  // Reading the queue consumes it.
  EXPECT_EQ(rdr->ExtFilesCount(), 0u);
}

TEST_F(SoundReaderThreaded, UnusableQueuedFilesAreReported) {
  KYV_REQUIRE_TOOL("sox");
  const std::string hi = Sox("hi.wav", "-r 44100 -b 16 -c 1 -e signed", "synth 0.1 sine 700");
  const std::string text = dir.File("t.wav");
  audio_test::WriteFile(text, "not a sound\n");
  Make(false);
  rdr->RegisterFileToRead(U(hi));
  rdr->RegisterFileToRead(U(text));
  rdr->StartReadFiles();
  ASSERT_TRUE(WaitUntil([this] { return eofs.load() == 1; }));
  // Queued files that fail are only reported: unlike configured sounds, nothing built in replaces
  // them.
  const std::vector<std::u16string> want = {u"external file \"" + U(hi) + u"\": sample rate is not 8000 hz",
                                            u"external file \"" + U(text) + u"\": unknown format{1}"};
  EXPECT_EQ(Errors(), want);
  EXPECT_EQ(files.load(), 0);
  // Neither file gave a block, yet the pass still ended with an end event.
  EXPECT_EQ(rdr->CanGetBlocks(), 0);
}

TEST_F(SoundReaderThreaded, BusyWhilePlayingPausesAtTheMarksAndStops) {
  KYV_REQUIRE_TOOL("sox");
  const std::string longFile = Pcm8k("long.wav", 8000 * 10);
  Make();
  rdr->RegisterFileToRead(U(longFile));
  rdr->StartReadFiles();
  ASSERT_TRUE(WaitUntil([this] { return rdr->Status() == srs_File; }));
  for (int op = 0; op < 2; ++op) {
    try {
      if (op == 0) rdr->ReadSound(csnd_Courtesy);
      if (op == 1) rdr->StartReadFiles();
      // Reached only if the request did not throw.
      FAIL() << op;
    } catch (const EKyvSoundReaderError& e) {
      EXPECT_STREQ(e.what(), "SoundReader: busy");
    }
  }
  // Reading stops at the ring's high mark ...
  ASSERT_TRUE(WaitUntil([this] { return rdr->CanGetBlocks() == 56; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rdr->CanGetBlocks(), 56);
  // ... and goes on once the manager took it down to the low mark.
  std::vector<Block> got;
  EXPECT_EQ(Take(got, 36), 36);
  // Taking 36 leaves 20, which does not yet restart reading.
  EXPECT_EQ(rdr->CanGetBlocks(), 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rdr->CanGetBlocks(), 20);
  EXPECT_EQ(Take(got, 1), 1);
  // One more, down to 19, and the reader fills up to 56 again.
  ASSERT_TRUE(WaitUntil([this] { return rdr->CanGetBlocks() == 56; }));

  // Paused, nothing more is read, not even below the low mark.
  rdr->ReadPause();
  EXPECT_EQ(Take(got, 50), 50);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // 56 minus 50 is 6; at most one more block can arrive after the pause.
  EXPECT_LE(rdr->CanGetBlocks(), 7);
  rdr->ReadContinue();
  ASSERT_TRUE(WaitUntil([this] { return rdr->CanGetBlocks() == 56; }));

  rdr->ReadStop();
  // ReadStop returns only once the reader sleeps, the ring is empty and all blocks are back in the
  // pool; a stop ends no pass with an end event.
  EXPECT_EQ(rdr->Status(), srs_Sleep);
  EXPECT_EQ(rdr->CanGetBlocks(), 0);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), 750);
  EXPECT_EQ(eofs.load(), 0);

  rdr->ReadSound(csnd_Courtesy);
  EXPECT_EQ(Collect().size(), 6u);
  EXPECT_TRUE(Errors().empty());
}

// A stop that the thread answers only after ReadStop gave up must not let
// the next ReadStop return before its own stop was carried out.
TEST_F(SoundReaderThreaded, LateStopAnswerDoesNotEndTheNextStop) {
  KYV_REQUIRE_TOOL("sox");
  const std::string longFile = Pcm8k("long.wav", 8000 * 10);
  Make(false, false);
  const auto t0 = std::chrono::steady_clock::now();
  rdr->ReadStop();  // the thread is not running yet: no answer
  // With no thread to answer, ReadStop waits about a second and gives up.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  StartReader();  // now it answers the old stop
  // Let it carry the old stop out (which empties the file queue) first.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  rdr->RegisterFileToRead(U(longFile));
  rdr->StartReadFiles();
  ASSERT_TRUE(WaitUntil([this] { return rdr->CanGetBlocks() > 10; }));
  // This stop must wait for its own answer, not take the old one, so on return the reader sleeps
  // and the ring is empty.
  rdr->ReadStop();
  EXPECT_EQ(rdr->Status(), srs_Sleep);
  EXPECT_EQ(rdr->CanGetBlocks(), 0);
}

TEST_F(SoundReaderThreaded, AnEmptyPoolFailsThePassWithItsError) {
  Make();
  std::vector<void*> all(750);
  // Every buffer is taken, so the pass cannot get a block.
  ASSERT_EQ(pool.GetBufferArrayFromPool(all.data(), 750), 750);
  rdr->ReadSound(csnd_Courtesy);
  ASSERT_TRUE(WaitUntil([this] { return !Errors().empty(); }));
  // The error text begins with "Execute: ".
  EXPECT_EQ(Errors()[0].rfind(u"Execute: ", 0), 0u);
  pool.ReturnBufferArrayToPool(all.data(), 750);
  // Once the buffers are back, the wake makes the reader retry the same sound, which then plays in
  // full.
  rdr->ReadContinue();  // any wake tries again
  EXPECT_EQ(Collect().size(), 6u);
}

// The consumer empties the ring between the reader's put that reaches the
// high mark and that put's warning, so the high-mark warning comes after the
// low-mark one. The reader must still read the whole file and end it.
TEST_F(SoundReaderThreaded, LateHighMarkWarningDoesNotStopReading) {
  KYV_REQUIRE_TOOL("sox");
  const std::string file = Pcm8k("long.wav", 320 * 100);
  Make(false, false);
  std::vector<Block> drained;
  std::atomic<bool> once{false};
  // The original warning handler is kept and chained, so the reader still sees the warning, only
  // late.
  const TTzqEventBufferWarning warning = rdr->Ptrs().OnOverflowWarning();
  rdr->Ptrs().SetOnOverflowWarning([this, &drained, &once, warning] {
    // Only the first warning drains the ring, before passing the warning on; later ones go
    // straight through.
    if (!once.exchange(true))
      while (Take(drained, 64) > 0) {
      }
    if (warning) warning();
  });
  StartReader();
  rdr->RegisterFileToRead(U(file));
  rdr->StartReadFiles();
  // Nobody else takes blocks until the ring has reached its high mark.
  ASSERT_TRUE(WaitUntil([&] { return once.load(); }));
  const std::vector<Block> got = Collect();
  // 320*100 samples are exactly 100 blocks, split between the drain and the collection, none lost
  // or doubled.
  EXPECT_EQ(drained.size() + got.size(), 100u);
  EXPECT_EQ(rdr->Status(), srs_Sleep);
}

// A file that fails in the middle of its data (here a 16-bit mono layout
// whose frames are 4 bytes) is reported; then the next queued file plays, or
// the sound ends with its end event, and the reader takes new requests.
TEST_F(SoundReaderThreaded, ReadErrorEndsTheFileNormally) {
  KYV_REQUIRE_TOOL("sox");
  wave_test::Maker maker;
  const std::string bad = maker.Make("align_4_mono16");
  const std::string good = Pcm8k("good.wav", 1000);
  // The same error text comes whether the file is a configured sound or a queued one.
  const std::u16string badError = u"file \"" + U(bad) + u"\": Align must be 2";

  sounds.FileNames[csnd_Courtesy] = U(bad);
  Make();
  rdr->ReadSound(csnd_Courtesy);
  // A failed configured sound gives no blocks and no built-in replacement, yet ends with an end
  // event.
  EXPECT_EQ(Collect().size(), 0u);
  ASSERT_TRUE(WaitUntil([this] { return rdr->Status() == srs_Sleep; }));
  EXPECT_EQ(Errors(), std::vector<std::u16string>{badError});
  // The failed file is not recorded as the sound's file.
  EXPECT_EQ(rdr->GetSoundFileName(csnd_Courtesy), u"");

  eofs = 0;
  rdr->RegisterFileToRead(U(bad));
  rdr->RegisterFileToRead(U(good));
  rdr->StartReadFiles();
  EXPECT_EQ(Collect().size(), 4u);
  EXPECT_EQ(Errors(), (std::vector<std::u16string>{badError, badError}));
  // The bad file opened before it failed, so it raises the file event too, along with the good
  // one.
  EXPECT_EQ(files.load(), 2);
  ASSERT_TRUE(WaitUntil([this] { return rdr->Status() == srs_Sleep; }));
  eofs = 0;
  // After the failure the reader accepts a new request, here the ten-block built-in connect sound.
  rdr->ReadSound(csnd_Connect);
  EXPECT_EQ(Collect().size(), 10u);
}

TEST(SoundReaderSettings, EnablesNamesAndPaths) {
  TTzqPoolBuffers pool(640, 8);
  TKyvSoundReaderSounds s;
  s.Enables[csnd_Connect] = true;
  TKyvSoundReader r(pool, true, s);
  EXPECT_TRUE(r.SoundEnabled(csnd_Connect));
  // Sounds not enabled in the settings are disabled.
  EXPECT_TRUE(r.SoundDisabled(csnd_Error));
  r.SetSoundEnabled(csnd_Error, true);
  EXPECT_TRUE(r.SoundEnabled(csnd_Error));
  EXPECT_EQ(r.CalcControlSoundFullFileName(u"/abs/x.wav"), u"/abs/x.wav");
  // A relative name resolves under the sounds directory beside the executable; an absolute one is
  // kept.
  EXPECT_EQ(r.CalcControlSoundFullFileName(u"x.wav"), GetExeDir() + u"/sounds/x.wav");
  r.SetSoundFileName(csnd_Error, u"e.wav");
  // Setting a name does not make it the used file until it is read.
  EXPECT_EQ(r.GetSoundFileName(csnd_Error), u"");  // never used
  TTzqPoolBuffers small(320, 8);
  // Blocks of 320 bytes cannot hold 320 16-bit samples, so the constructor raises.
  EXPECT_EQ(KyvRaisedText<EKyvSoundReaderError>([&] { TKyvSoundReader bad(small, true, s); }),
            "SoundReader: pool blocks are too small");
}
