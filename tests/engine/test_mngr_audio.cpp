// The manager with an audio engine on the fake stream: the engine's events
// and the audio watchdog on the fake clock.
#include <gtest/gtest.h>

#include "mngr_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"

using namespace kyvmngr;

namespace {

struct AudioSetup {
  AudioSetup() {
    linker.Audio = &audio;
    linker.System = &system;
  }
  TKyvAudioParams audio = FakeAudioParams();
  TKyvSystemParameters system;
  TKyvConfigLinker linker;
  std::shared_ptr<TKyvFakeAudioIO> io = std::make_shared<TKyvFakeAudioIO>();
};

}  // namespace

TEST(MngrAudioThreaded, EngineMessagesReachTheInfoLines) {
  for (bool logErrors : {false, true}) {
    SCOPED_TRACE(logErrors);
    AudioSetup s;
    s.system.LogAudioErrors = logErrors;
    FakeRig rig(0, nullptr, &s.linker, s.io);
    ASSERT_TRUE(rig.WaitForWaits(1));
    const TKyvAudioPAEvents& ev = MA::Audio(*rig.m)->Events();
    ev.OnError(u"device gone");
    ev.OnWarning(u"late block");
    ASSERT_TRUE(rig.front.PumpUntil([&] { return rig.front.Has("Info: WARNING: AUDIO: late block"); }));
    rig.env->Advance(130);
    rig.front.Pump(50);
    EXPECT_EQ(rig.front.Has("Info: ERROR: AUDIO: device gone"), logErrors);
  }
}

// While the device delivers levels, the watchdog stays quiet as the clock
// moves; a device that stops is reported once, then left alone for the
// quiet interval.
TEST(MngrAudioThreaded, WatchdogReportsASilentDeviceOnceAPeriod) {
  AudioSetup s;
  s.audio.aud_AudioDeadTimeout = 5;
  s.audio.aud_AudioDeadInterval = 20;
  FakeRig rig(0, nullptr, &s.linker, s.io);
  int dead = 0;
  rig.m->OnAudioHardwareTimeout = [&] { rig.front.Add("AudioHardwareTimeout"); };
  rig.m->OnAudioDead = [&] { ++dead; };
  ASSERT_TRUE(rig.front.PumpUntil([&] { return s.io->Get(s.io->Reads) > 2; }));
  // Levels come in real time, the clock is the test's: after each move of
  // the clock, a level read after the move (the second read from now on
  // starts only once the first raised its level) has been handled.
  for (int i = 0; i < 10; ++i) {
    rig.env->Advance(1000);
    const uint64_t r = s.io->Get(s.io->Reads);
    ASSERT_TRUE(rig.front.PumpUntil([&] { return s.io->Get(s.io->Reads) >= r + 2; }, 20000));
    ASSERT_GE(rig.IdleWaits(), 0);
  }
  EXPECT_FALSE(rig.front.Has("AudioHardwareTimeout"));
  EXPECT_FALSE(MA::Audio(*rig.m)->Dead());

  s.io->SetGate(false);  // the device hangs
  // Once the engine is held at the gate and the manager sits idle, the last
  // level it raised has been handled: none comes after the clock moves.
  ASSERT_TRUE(rig.front.PumpUntil([&] { return s.io->Waiting() > 0; }, 20000));
  ASSERT_GE(rig.IdleWaits(), 0);
  // Each step is one wait of the manager ended by its time-out.
  auto step = [&](TTzqTick32 aMs) { ASSERT_TRUE(rig.Step(aMs)); };
  step(4870);
  EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), 0);
  step(130);  // 5 s without a level
  EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), 1);
  EXPECT_TRUE(MA::Audio(*rig.m)->Dead());
  step(19870);
  step(130);  // the quiet interval of 20 s has ended; the watchdog counts from here
  EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), 1);
  step(4870);
  EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), 1);
  step(130);
  EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), 2);

  // A card that moves again counts as alive: once it has read again, its
  // engine is freed as a working one, not given up for dead. (The stop of a
  // card that stays stalled is the black-box sound card tests'.)
  s.io->SetGate(true);
  ASSERT_TRUE(rig.front.PumpUntil([&] { return !MA::Audio(*rig.m)->Dead(); }, 20000));
  rig.Stop();
  EXPECT_EQ(dead, 0);
}

// A card that stalls, comes back and stalls again, three times: it counts
// as alive as soon as it delivers again, and every stall that starts after
// the quiet interval (counted from the report before) is reported, however
// many levels came in between.
TEST(MngrAudioThreaded, WatchdogReportsEveryStallAfterTheQuietInterval) {
  AudioSetup s;
  s.audio.aud_AudioDeadTimeout = 5;
  s.audio.aud_AudioDeadInterval = 20;
  FakeRig rig(0, nullptr, &s.linker, s.io);
  rig.m->OnAudioHardwareTimeout = [&] { rig.front.Add("AudioHardwareTimeout"); };
  ASSERT_TRUE(rig.front.PumpUntil([&] { return s.io->Get(s.io->Reads) > 2; }));
  TKyvAudioPA* audio = MA::Audio(*rig.m);
  for (int stall = 1; stall <= 3; ++stall) {
    SCOPED_TRACE(stall);
    s.io->SetGate(false);
    ASSERT_TRUE(rig.front.PumpUntil([&] { return s.io->Waiting() > 0; }, 20000));
    ASSERT_GE(rig.IdleWaits(), 0);
    ASSERT_TRUE(rig.Step(4870));
    EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), stall - 1);
    ASSERT_TRUE(rig.Step(130));
    EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), stall);
    EXPECT_TRUE(audio->Dead());
    s.io->SetGate(true);
    EXPECT_TRUE(rig.front.PumpUntil([&] { return !audio->Dead(); }, 5000));
    // 21 s of levels, each handled after its move of the clock.
    for (int i = 0; i < 21; ++i) {
      rig.env->Advance(1000);
      const uint64_t r = s.io->Get(s.io->Reads);
      ASSERT_TRUE(rig.front.PumpUntil([&] { return s.io->Get(s.io->Reads) >= r + 2; }, 20000));
    }
    EXPECT_EQ(rig.front.Count("AudioHardwareTimeout"), stall);
  }
  rig.Stop();
}
