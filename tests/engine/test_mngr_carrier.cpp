// The carrier detector on the fake clock: the audio engine's fake stream
// delivers a capture level every 40 ms of real time, each one a reading of
// the (emulated) COS line at the manager's fake time.
#include <gtest/gtest.h>

#include "mngr_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"

using namespace kyvmngr;

namespace {

struct CarrierRig {
  explicit CarrierRig(bool aRadio, TTzqTick32 aCatch, TTzqTick32 aLost, TTzqTick32 aSettling = 1,
                      std::vector<TKyvControlSound> aSounds = {}) {
    linker.Audio = &audio;
    linker.Sounds = &sounds;
    for (TKyvControlSound c : aSounds) sounds.Enables[c] = true;
    rig = std::make_unique<FakeRig>(
        0,
        [this](TKyvManager& m) {
          m.OnCaptMax = [this] { ++levels; };
          m.OnCarrierOn = [this] { front().Add("CarrierOn"); };
          m.OnCarrierOff = [this] { front().Add("CarrierOff"); };
        },
        &linker, io);
    TKyvManager& m = *rig->m;
    MA::SetCarrierEmulation(m, true);
    MA::SetCarrierTimes(m, aCatch, aLost);
    MA::SetSettling(m, aSettling, aSettling);
    if (aRadio) m.SetRadioMode(true);
    Readings(2);
  }
  TestFront& front() { return rig->front; }

  // Serves the front end until the detector has read COS three times more:
  // the first may have begun before the last change, and the carrier events
  // of the second pass come after its level, before the third one's.
  void Readings(int aN) {
    const int want = levels + aN;
    ASSERT_TRUE(front().PumpUntil([&] { return levels >= want; }));
  }
  void Carrier(bool aOn) {
    if (aOn)
      rig->m->CarrierOn();
    else
      rig->m->CarrierOff();
    Readings(3);
  }
  void Advance(TTzqTick32 aMs) {
    rig->env->Advance(aMs);
    Readings(3);
  }

  TKyvAudioParams audio = FakeAudioParams();
  TKyvSoundParameters sounds;
  TKyvConfigLinker linker;
  std::shared_ptr<TKyvFakeAudioIO> io = std::make_shared<TKyvFakeAudioIO>();
  int levels = 0;  // written on the main thread only
  std::unique_ptr<FakeRig> rig;
};

// One step of a case: the emulated COS value from now on, then the clock
// moves; after it the counts of carrier events so far.
struct Step {
  bool cos;
  TTzqTick32 advance;
  int on, off;
};

struct Case {
  const char* name;
  bool radio;
  TTzqTick32 catchMs, lostMs, settlingMs;
  std::vector<Step> steps;
};

}  // namespace

TEST(MngrCarrierThreaded, DetectorDebouncesAsATable) {
  const std::vector<Case> cases = {
      // A pulse shorter than the catch time raises nothing; a longer one
      // raises the carrier once, however long it lasts.
      {"catch 300, pulses of 200 and 400", true, 300, 0, 1,
       {{true, 200, 0, 0}, {false, 50, 0, 0}, {true, 299, 0, 0}, {true, 1, 1, 0},
        {true, 1000, 1, 0}, {false, 10, 1, 1}}},
      // A gap shorter than the lost time keeps the carrier.
      {"lost 300, gaps of 200 and 400", true, 0, 300, 1,
       {{true, 10, 1, 0}, {false, 200, 1, 0}, {true, 10, 1, 0}, {false, 299, 1, 0},
        {false, 1, 1, 1}, {false, 1000, 1, 1}}},
      // Without radio mode the emulated carrier needs no catch or lost time.
      {"sound card: no waits", false, 300, 300, 1,
       {{true, 0, 1, 0}, {false, 0, 1, 1}, {true, 0, 2, 1}, {false, 0, 2, 2}}},
      // After the carrier falls (no login: a control sound would follow) the
      // settling window ignores COS; once it has passed, a carrier that is
      // still there is seen as a new rise.
      {"settling 500 after a fall", true, 0, 0, 500,
       {{true, 10, 1, 0}, {false, 10, 1, 1}, {true, 200, 1, 1}, {true, 289, 1, 1},
        {true, 1, 2, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CarrierRig r(c.radio, c.catchMs, c.lostMs, c.settlingMs);
    int i = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(i++);
      r.Carrier(s.cos);
      if (s.advance > 0) r.Advance(s.advance);
      EXPECT_EQ(r.front().Count("CarrierOn"), s.on);
      EXPECT_EQ(r.front().Count("CarrierOff"), s.off);
    }
  }
}

TEST(MngrCarrierThreaded, StatisticTextHasFixedFormat) {
  const struct {
    TTzqTick32 ticks, sound;
    int32_t loops, waits;
    const char* text;
  } cases[] = {
      {0, 0, 5, 7, "LP=INF; WT=INF; PT=0.000; ST=0.00"},
      {2000, 1960, 100, 50, "LP=50.0; WT=25.0; PT=2.000; ST=1.96"},
      {1500, static_cast<TTzqTick32>(-40), 3, 0, "LP=2.0; WT=0.0; PT=1.500; ST=0.04"},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(ProtocolStatisticText(c.ticks, c.sound, c.loops, c.waits)), c.text);
}

// A control sound keys the PTT before the reader starts it; a reader that
// fails before the start (and sleeps again) would leave the line keyed for
// good: the sound ends once the reader has stayed silent a little while.
TEST(MngrCarrierThreaded, SoundWhoseReaderFailsEndsWithPttDown) {
  CarrierRig r(false, 0, 0, 1, {csnd_NoConnection});
  TKyvManager& m = *r.rig->m;
  r.Carrier(true);
  m.CarrierOff();  // not logged in: the no-connection sound, which stops capture
  ASSERT_TRUE(r.front().PumpUntil([&] { return m.PttStatus(); }, 20000));
  // The pass that asked the (idle) reader for the sound has ended. The line
  // is keyed within that pass before the engine is stopped and the sound
  // mode set: the mode is read once the pass is over.
  ASSERT_TRUE(r.front().PumpUntil([&] { return r.rig->env->Waiting() && !MA::Pending(m, me_Int_ShowInfo); }, 20000));
  EXPECT_EQ(MA::SoundMode(m), msm_Service);
  // The engine is stopped for the sound: passes now end by the wait's
  // time-out, one per 130 ms of the fake clock.
  ASSERT_TRUE(r.rig->Fire([&] { MA::ReaderError(m, u"no sound today"); }));
  // The engine's idle pings wake the manager too: a step counts only the
  // pass that runs at the new time.
  auto pass = [&](TTzqTick32 aMs) { ASSERT_TRUE(r.rig->Step(aMs)); };
  pass(150);
  EXPECT_TRUE(m.PttStatus());  // a little while first: the start may still come
  pass(150);
  EXPECT_FALSE(m.PttStatus());
  EXPECT_EQ(MA::SoundMode(m), msm_Normal);
}
