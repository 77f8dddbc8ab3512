#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_paudio.h"
#include "audio/tzq_portaudio.h"
#include "foundation/tzq_ticks.h"
#include "kyv_fake_audio_io.h"
#include "tests/support/kyv_test_text.h"

namespace {

using namespace std::chrono_literals;

using kyvtest::A;

template <typename Pred>
bool WaitUntil(Pred aPred, int aMs = 3000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(aMs);
  while (std::chrono::steady_clock::now() < end) {
    if (aPred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return aPred();
}

// What the engine raised, from whichever thread raised it.
struct Recorder {
  std::mutex m;
  std::vector<std::u16string> Errors, Warnings, NotFound, Infos;
  std::vector<int32_t> PlayMax, CaptMax;
  int Alive = 0, Tones = 0, FactorChanged = 0, PoolUnderflow = 0;
  std::atomic<bool> Dead{false};
  // The engine thread is held up this long in its next OnCaptMax (a slow
  // handler, a busy system).
  std::atomic<int> StallNextCaptMaxMs{0};

  std::vector<std::u16string> TakeErrors() {
    std::lock_guard<std::mutex> l(m);
    auto r = Errors;
    Errors.clear();
    return r;
  }
  template <typename T>
  T Get(const T& a) {
    std::lock_guard<std::mutex> l(m);
    return a;
  }
  size_t CountPlay(int32_t aStatus) {
    std::lock_guard<std::mutex> l(m);
    return static_cast<size_t>(std::count(PlayMax.begin(), PlayMax.end(), aStatus));
  }
};

void Bind(TKyvAudioPA& e, Recorder* r) {
  TKyvAudioPAEvents& ev = e.EventsForBinding();
  TKyvAudioPA* p = &e;
  ev.OnError = [r](const std::u16string& t) { std::lock_guard<std::mutex> l(r->m); r->Errors.push_back(t); };
  ev.OnWarning = [r](const std::u16string& t) { std::lock_guard<std::mutex> l(r->m); r->Warnings.push_back(t); };
  ev.OnInfo = [r](const std::u16string& t) { std::lock_guard<std::mutex> l(r->m); r->Infos.push_back(t); };
  ev.OnAudioAlive = [r] { std::lock_guard<std::mutex> l(r->m); ++r->Alive; };
  ev.OnPlayMax = [r, p] { std::lock_guard<std::mutex> l(r->m); r->PlayMax.push_back(p->SoundMax()); };
  ev.OnCaptMax = [r, p] {
    const int stall = r->StallNextCaptMaxMs.exchange(0);
    if (stall > 0) std::this_thread::sleep_for(std::chrono::milliseconds(stall));
    std::lock_guard<std::mutex> l(r->m);
    r->CaptMax.push_back(p->SoundMax());
  };
  ev.OnDtmfTone = [r] { std::lock_guard<std::mutex> l(r->m); ++r->Tones; };
  ev.OnPlayFactorChanged = [r] { std::lock_guard<std::mutex> l(r->m); ++r->FactorChanged; };
  ev.OnBufferPoolUnderflow = [r] { std::lock_guard<std::mutex> l(r->m); ++r->PoolUnderflow; };
  ev.OnCaptDeviceNotFound = [r](const std::u16string& n) { std::lock_guard<std::mutex> l(r->m); r->NotFound.push_back(u"in:" + n); };
  ev.OnPlayDeviceNotFound = [r](const std::u16string& n) { std::lock_guard<std::mutex> l(r->m); r->NotFound.push_back(u"out:" + n); };
  ev.OnDead = [r] { r->Dead = true; };
}

TKyvAudioParams DefaultParams() {
  TKyvAudioParams p;
  p.ThreadPriority = 0;
  p.MeterMode = 0;
  p.CaptDeviceName = u"ALSA:fake";
  p.PlayDeviceName = u"ALSA:fake";
  p.CaptSampleRate = 8000;
  p.PlaySampleRate = 8000;
  p.CaptQuality = acq_HIGH;
  p.PlayQuality = acq_HIGH;
  p.CaptFactor = 1;
  p.PlayFactor = 1;
  p.CaptDTMFSilenceThreshold = 800;
  p.CaptDTMFQualityThreshold = 25;
  p.CaptDTMFFactor = 1;
  p.aud_CaptPreCapturedTime = 400;
  p.PlayBufferLimitTime = -1;
  p.OutDelayConst = 1;
  p.OutDelayLatency = true;
  return p;
}

class Engine : public ::testing::Test {
 protected:
  void Make(int32_t aFlags = 0) {
    e = TKyvAudioPA::Create(aFlags, nullptr, &pool, &params, [this](TKyvAudioPA& a) { Bind(a, &rec); },
                            io);
    ASSERT_TRUE(WaitUntil([&] { return e->ThreadIsStarted(); }));
  }
  void TearDown() override {
    if (e != nullptr) {
      io->SetGate(true);
      e->Destroy();
      e = nullptr;
      // Every block went back: nothing lost, nothing given back twice.
      EXPECT_EQ(pool.CanGetBuffersFromPool(), static_cast<int32_t>(pool.Count()));
    }
  }
  std::vector<void*> Blocks(int n, int16_t aFirst = 0) {
    std::vector<void*> v(static_cast<size_t>(n));
    EXPECT_EQ(pool.GetBufferArrayFromPool(v.data(), n), n);
    for (int i = 0; i < n; ++i) {
      auto* s = static_cast<int16_t*>(v[static_cast<size_t>(i)]);
      for (int k = 0; k < 320; ++k) s[k] = static_cast<int16_t>(aFirst + i * 320 + k);
    }
    return v;
  }
  // Playback whose device thread is held inside its first write, so the
  // queue stays as the test leaves it.
  void HeldPlayback(int32_t aLimitMs) {
    Make();
    io->SetGate(false);
    e->PlayStart(0, aLimitMs, false);
    ASSERT_TRUE(e->IsPlay());
    ASSERT_TRUE(WaitUntil([&] { return io->Waiting() == 1; }));
  }

  void Begin(bool aCapture) {
    if (aCapture)
      e->CaptStart();
    else
      e->PlayStart(0, 0, false);
  }
  uint64_t Transfers(bool aCapture) { return io->Get(aCapture ? io->Reads : io->Writes); }
  void FailNext(bool aCapture, PaError aCode) {
    if (aCapture)
      io->PushReadResult(aCode);
    else
      io->PushWriteResult(aCode);
  }
  void StopDuringAnErrorReopen(bool aCapture);
  void RepeatedFailureOnceAMinute(bool aCapture);

  std::shared_ptr<TKyvFakeAudioIO> io = std::make_shared<TKyvFakeAudioIO>();
  TTzqPoolBuffers pool{640, 600};
  Recorder rec;
  TKyvAudioParams params = DefaultParams();
  TKyvAudioPA* e = nullptr;
};

using AudioEngineThreaded = Engine;

}  // namespace

TEST_F(AudioEngineThreaded, SettingsAreSanitized) {
  params.CaptFactor = 9;
  params.PlayFactor = -4;
  params.CaptMaxTime = 5000;
  params.MeterMode = 7;
  params.ThreadPriority = -1;
  Make();
  EXPECT_EQ(e->CaptFactor(), 5);
  EXPECT_EQ(e->PlayFactor(), 2);
  EXPECT_EQ(e->CaptMaxTime(), 3000u);
  EXPECT_EQ(e->MeterMode(), 0);
  // The time-critical priority needs privileges; the engine runs either way.
  EXPECT_EQ(e->ThreadPriority(), 3);
  struct Case { int32_t in, stored; } factors[] = {{7, 5}, {0, 1}, {-3, 2}, {3, 3}, {1, 1}};
  int changes = 0;
  int32_t last = e->PlayFactor();
  for (const auto& c : factors) {
    e->SetPlayFactor(c.in);
    EXPECT_EQ(e->PlayFactor(), c.stored) << c.in;
    e->SetCaptFactor(c.in);
    EXPECT_EQ(e->CaptFactor(), c.stored) << c.in;
    if (c.stored != last) ++changes;
    last = c.stored;
  }
  EXPECT_EQ(rec.Get(rec.FactorChanged), changes);
  e->SetPreCapturedTime(1500);
  EXPECT_EQ(e->PreCapturedTime(), 1000u);
  e->SetPreCapturedTime(-5);
  EXPECT_EQ(e->PreCapturedTime(), 0u);
  e->SetCaptMaxTime(0);
  EXPECT_EQ(e->CaptMaxTime(), 0u);
  e->SetCaptMaxTime(59);
  EXPECT_EQ(e->CaptMaxTime(), 40u);
  e->SetCaptDtmfSilenceThreshold(-1);
  EXPECT_EQ(e->CaptDtmfSilenceThreshold(), 800);
  e->SetCaptDtmfQualityThreshold(1000);
  EXPECT_EQ(e->CaptDtmfQualityThreshold(), 100);
  e->SetCaptDtmfFactor(0);
  EXPECT_EQ(e->CaptDtmfFactor(), 1);
  e->SetThreadPriority(9);
  EXPECT_EQ(e->ThreadPriority(), 3);
  e->SetThreadPriority(1);
  EXPECT_EQ(e->ThreadPriority(), 1);
  EXPECT_EQ(e->BlocksFactorPlaySCBlocks(100), 3);  // factor 1: (100 + 20) / 40
  e->SetPlayFactor(2);
  EXPECT_EQ(e->BlocksFactorPlaySCBlocks(100), 1);  // (100 + 40) / 80
  EXPECT_EQ(e->BlocksFactorPlaySCTime(130), 160u);
  EXPECT_EQ(e->BlocksTimeFactorPlaySC(3), 240u);
  // Events are fixed once the thread runs.
  EXPECT_THROW(e->EventsForBinding(), Exception);
}

TEST_F(AudioEngineThreaded, DtmfDisabledByTheAudioFlags) {
  params.CaptDTMFEnabled = true;
  Make(1);
  EXPECT_FALSE(e->CaptDTMFEnabled());
  e->SetCaptDTMFEnabled(true);
  EXPECT_FALSE(e->CaptDTMFEnabled());
}

// The caller side's answers for every operation from every mode.
TEST_F(AudioEngineThreaded, ModeTableTexts) {
  Make();
  auto enter = [&](TKyvAudioMode m) {
    e->Stop_Audio();
    if (m == AMODE_CAPT_BACK) e->CaptStartBack();
    if (m == AMODE_CAPT) e->CaptStart();
    if (m == AMODE_PLAY) e->PlayStart(0, 1200, false);
    ASSERT_EQ(e->Mode(), m);
    rec.TakeErrors();
  };
  struct Case {
    TKyvAudioMode from;
    std::function<void()> op;
    std::u16string text;  // empty: no error
    TKyvAudioMode after;
  } cases[] = {
      {AMODE_STOP, [&] { e->CaptStart(); }, u"", AMODE_CAPT},
      {AMODE_CAPT, [&] { e->CaptStart(); }, u"", AMODE_CAPT},
      {AMODE_PLAY, [&] { e->CaptStart(); }, u"CaptStart: mode is PLAY; must be STOP or CAPT_BACK", AMODE_PLAY},
      {AMODE_STOP, [&] { e->CaptStartBack(); }, u"", AMODE_CAPT_BACK},
      {AMODE_CAPT, [&] { e->CaptStartBack(); }, u"", AMODE_CAPT_BACK},
      {AMODE_PLAY, [&] { e->CaptStartBack(); }, u"CaptStartBack: mode is PLAY; must be STOP or CAPT", AMODE_PLAY},
      {AMODE_STOP, [&] { e->CaptStop(); }, u"", AMODE_STOP},
      {AMODE_CAPT_BACK, [&] { e->CaptStop(); }, u"", AMODE_STOP},
      {AMODE_PLAY, [&] { e->CaptStop(); }, u"CaptStop: mode is PLAY; must be CAPT or CAPT_BACK", AMODE_PLAY},
      {AMODE_CAPT_BACK, [&] { e->PlayStart(0, 0, false); }, u"PlayStart: mode is CAPT_BACK; must be STOP", AMODE_CAPT_BACK},
      {AMODE_CAPT, [&] { e->PlayStart(0, 0, false); }, u"PlayStart: mode is CAPT; must be STOP", AMODE_CAPT},
      {AMODE_PLAY, [&] { e->PlayStart(0, 0, false); }, u"PlayStart: mode is PLAY; must be STOP", AMODE_PLAY},
      {AMODE_STOP, [&] { e->PlayStop(); }, u"", AMODE_STOP},
      {AMODE_CAPT_BACK, [&] { e->PlayStop(); }, u"PlayStop: mode is CAPT_BACK; must be PLAY", AMODE_CAPT_BACK},
      {AMODE_CAPT, [&] { e->PlayStop(); }, u"PlayStop: mode is CAPT; must be PLAY", AMODE_CAPT},
      {AMODE_PLAY, [&] { e->PlayStop(); }, u"", AMODE_STOP},
  };
  for (const auto& c : cases) {
    enter(c.from);
    const size_t opens = io->OpenCount();
    c.op();
    const auto errors = rec.TakeErrors();
    if (c.text.empty()) {
      EXPECT_TRUE(errors.empty()) << A(errors.empty() ? u"" : errors[0]);
    } else {
      ASSERT_EQ(errors.size(), 1u) << A(c.text);
      EXPECT_EQ(errors[0], c.text);
      EXPECT_EQ(io->OpenCount(), opens) << "a refused operation touched the device";
    }
    EXPECT_EQ(e->Mode(), c.after) << A(c.text);
  }
  // Queueing in a wrong mode gives the blocks back with a text.
  e->Stop_Audio();
  auto b = Blocks(3);
  e->PlayPCMArray(b.data(), 3);
  e->PlayPCMPointer(Blocks(1)[0]);
  TTzqBufferPtr other(10, 4);
  auto c = Blocks(2);
  other.PutPointerArrayToBuffer(c.data(), 2);
  e->PlayPCMBuffer(other);
  EXPECT_EQ(rec.TakeErrors(), (std::vector<std::u16string>{u"PlayPCMArray: mode is STOP; must be PLAY",
                                                           u"PlayPCM: mode is STOP; must be PLAY",
                                                           u"PlayPCMBuffer: mode is STOP; must be PLAY"}));
  EXPECT_EQ(other.CanGetCount(), 0);
}

TEST_F(AudioEngineThreaded, MissingDeviceTexts) {
  Make();
  struct Case {
    std::vector<std::u16string> in, out;
    std::u16string name;
    std::u16string captText, playText, notFound;
  } cases[] = {
      {{}, {}, u"ALSA:fake", u"No any available capture(input) audio devices in the system",
       u"No any available playback(output) audio devices in the system", u""},
      {{u"ALSA:x"}, {u"ALSA:x"}, u"", u"Capture(input) audio device not specified",
       u"Playback(output) audio device not specified", u""},
      {{u"ALSA:x"}, {u"ALSA:x"}, u"ALSA:my mic", u"Capture(input) audio device not found: \"ALSA:my mic\"",
       u"Playback(output) audio device not found: \"ALSA:my mic\"", u"ALSA:my mic"},
      {{u"ALSA:x"}, {u"ALSA:x"}, u"ALSA:y", u"Capture(input) audio device not found: ALSA:y",
       u"Playback(output) audio device not found: ALSA:y", u"ALSA:y"},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> l(io->m);
      io->InDevices = c.in;
      io->OutDevices = c.out;
    }
    {
      std::lock_guard<std::mutex> l(rec.m);
      rec.NotFound.clear();
    }
    e->SetCaptDeviceName(c.name);
    e->SetPlayDeviceName(c.name);
    e->CaptStartBack();
    EXPECT_EQ(e->Mode(), AMODE_CAPT_BACK);  // the mode stays, without a stream
    EXPECT_FALSE(e->IsCaptBack());
    EXPECT_TRUE(e->IsStop());
    e->CaptStop();
    e->PlayStart(0, 0, false);
    EXPECT_EQ(e->Mode(), AMODE_PLAY);
    EXPECT_FALSE(e->IsPlay());
    e->PlayStop();
    EXPECT_EQ(rec.TakeErrors(), (std::vector<std::u16string>{c.captText, c.playText}));
    std::vector<std::u16string> nf;
    if (!c.notFound.empty()) nf = {u"in:" + c.notFound, u"out:" + c.notFound};
    EXPECT_EQ(rec.Get(rec.NotFound), nf);
  }
  EXPECT_EQ(io->OpenCount(), 0u);
  // The trimmed name is the fallback.
  {
    std::lock_guard<std::mutex> l(io->m);
    io->InDevices = {u"ALSA:fake "};
  }
  e->SetCaptDeviceName(u"ALSA:fake");
  e->CaptStartBack();
  EXPECT_TRUE(e->IsCaptBack());
}

// Background capture keeps the newest second; CaptStart switches to capture
// for transmission without reopening, so that history is kept.
TEST_F(AudioEngineThreaded, CaptureBackKeepsNewestSecondAndSwitches) {
  io->Speed = 8;  // eight times real time
  io->Source = [](uint64_t n) { return static_cast<int16_t>(n % 30000); };
  Make();
  e->CaptStartBack();
  ASSERT_TRUE(e->IsCaptBack());
  ASSERT_TRUE(WaitUntil([&] { return io->Get(io->Reads) >= 40; }));
  EXPECT_LE(e->CanGetBlocks(), 25);
  EXPECT_GE(e->CanGetBlocks(), 24);  // a pass may be between its put and its trim
  // The ring holds consecutive captured audio.
  void* p[2];
  ASSERT_EQ(e->Ptrs().GetPointerArrayFromBuffer(p, 2), 2);
  const auto* a = static_cast<int16_t*>(p[0]);
  const auto* b = static_cast<int16_t*>(p[1]);
  for (int k = 1; k < 320; ++k) EXPECT_EQ((a[k - 1] + 1) % 30000, a[k]);
  EXPECT_EQ((a[319] + 1) % 30000, b[0]);
  pool.ReturnBufferArrayToPool(p, 2);
  for (int32_t v : rec.Get(rec.CaptMax)) EXPECT_EQ(v & KyvSoundMaxFlag, 0);

  e->CaptStart();
  EXPECT_EQ(e->Mode(), AMODE_CAPT);
  EXPECT_GE(e->CanGetBlocks(), 20);  // history kept
  const size_t n = rec.Get(rec.CaptMax).size();
  ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.CaptMax).size() > n + 3; }));
  EXPECT_NE(rec.Get(rec.CaptMax).back() & KyvSoundMaxFlag, 0);
  // A stalled consumer: at most a second plus one device buffer.
  EXPECT_LE(e->CanGetBlocks(), 26);
  e->SkipExtraBlocks();
  EXPECT_LE(e->CanGetBlocks(), 11);  // 400 ms pre-captured, plus a pass in flight
  EXPECT_EQ(io->OpenCount(), 1u);

  e->CaptStartBack();  // from CAPT: drops the queue, no restart
  EXPECT_EQ(e->Mode(), AMODE_CAPT_BACK);
  EXPECT_LE(e->CanGetBlocks(), 1);
  e->CaptStop();
  EXPECT_EQ(rec.Get(rec.CaptMax).back(), 0);
  EXPECT_EQ(io->CountLog("stop"), 1u);
  EXPECT_EQ(e->CanGetBlocks(), 0);
  EXPECT_EQ(io->OpenCount(), 1u);
  EXPECT_TRUE(rec.TakeErrors().empty());
}

TEST_F(AudioEngineThreaded, OpenParametersAtAConvertedRate) {
  params.CaptSampleRate = 44100;
  params.CaptFactor = 2;
  params.PlaySampleRate = 48000;
  params.PlayFactor = 5;
  io->Speed = 4;
  io->Source = [](uint64_t n) { return static_cast<int16_t>(8000 * std::sin(n * 2 * M_PI * 440 / 44100)); };
  Make();
  e->CaptStartBack();
  ASSERT_TRUE(WaitUntil([&] { return io->Get(io->Reads) >= 5; }));
  e->CaptStop();
  e->PlayStart(0, 0, true);
  e->PlayStop();
  auto opens = io->Get(io->Opens);
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_TRUE(opens[0].Input);
  EXPECT_EQ(opens[0].Rate, 44100);
  EXPECT_EQ(opens[0].Frames, 3528u);  // 1764 per 40 ms block
  EXPECT_EQ(opens[0].Flags, static_cast<unsigned long>(paClipOff | paDitherOff));
  EXPECT_DOUBLE_EQ(opens[0].SuggestedLatency, 0.01);
  EXPECT_FALSE(opens[1].Input);
  EXPECT_EQ(opens[1].Frames, 9600u);
  EXPECT_DOUBLE_EQ(opens[1].SuggestedLatency, 0.05);
  EXPECT_EQ(e->LatencyTicks(), 60u);
  // A converted 440 Hz tone arrives as audio, not silence.
  const auto capt = rec.Get(rec.CaptMax);
  ASSERT_GE(capt.size(), 3u);
  EXPECT_GT(*std::max_element(capt.begin(), capt.end()), 6000);
  EXPECT_TRUE(rec.TakeErrors().empty());

  // A rate that is not in the table fails the open.
  e->SetCaptSampleRate(12345);
  e->CaptStartBack();
  EXPECT_EQ(rec.TakeErrors(), std::vector<std::u16string>{u"CAPT: " + PaErrorText(paInvalidSampleRate) + u": 12345"});
  EXPECT_TRUE(e->IsStop());
  e->CaptStop();
}

TEST_F(AudioEngineThreaded, PlaybackPadsDrainsAndEnds) {
  params.PlayFactor = 2;
  params.OutDelayLatency = false;
  params.OutDelayConst = 1;
  io->Speed = 4;
  Make();
  e->PlayStart(0, 0, false);
  ASSERT_TRUE(e->IsPlay());
  auto b = Blocks(3, 100);
  e->PlayPCMArray(b.data(), 3);
  EXPECT_TRUE(e->IsPlayingSound());
  ASSERT_TRUE(WaitUntil([&] { return !e->IsPlayingSound(); }));
  e->PlayStop();
  const auto written = io->Get(io->Written);
  // Silence before the audio came, then 3 blocks, a zeroed block, silence.
  size_t start = 0;
  while (start < written.size() && written[start] != 100) ++start;
  ASSERT_LT(start + 1280, written.size());
  EXPECT_EQ(start % 640, 0u);
  for (int k = 0; k < 960; ++k) ASSERT_EQ(written[start + k], 100 + k) << k;
  for (int k = 960; k < 1280; ++k) ASSERT_EQ(written[start + k], 0) << k;
  // The end is signalled on the first silent buffer after the last audio:
  // audio levels, then 0x21000000 with no draining status between.
  const auto play = rec.Get(rec.PlayMax);
  size_t lastLevel = play.size();
  for (size_t i = 0; i < play.size(); ++i)
    if (play[i] > 0 && play[i] < KyvSoundMaxFlag) lastLevel = i;
  ASSERT_LT(lastLevel + 1, play.size());
  EXPECT_EQ(play[lastLevel + 1], KyvSoundMaxPlayEnded);
  EXPECT_EQ(std::count_if(play.begin(), play.end(), [](int32_t v) { return v > 0 && v < KyvSoundMaxFlag; }), 2);
  EXPECT_EQ(play.back(), KyvSoundMaxPlayStopped);
  EXPECT_EQ(play.front(), 0);  // playback about to open
}

TEST_F(AudioEngineThreaded, LeadingSilenceMutedAndDetectorWait) {
  params.OutDelayLatency = true;  // 60 ms stream latency
  params.OutDelayConst = 100;
  io->Speed = 2;
  Make();
  e->PlayStart(120, 0, true);  // 3 leading buffers
  auto b = Blocks(2, 500);
  e->PlayPCMArray(b.data(), 2);
  ASSERT_TRUE(WaitUntil([&] { return !e->IsPlayingSound(); }));
  e->PlayStop();
  EXPECT_EQ(rec.CountPlay(KyvSoundMaxPlayStopped), 3u + 1u);  // 3 silent buffers + the stop
  // Draining lasted 160 ms after the last audio: at least one draining status.
  EXPECT_GE(rec.CountPlay(KyvSoundMaxPlayDraining), 1u);
  const auto written = io->Get(io->Written);
  for (int16_t s : written) ASSERT_EQ(s, 0);  // muted
}

TEST_F(AudioEngineThreaded, OverflowAndUnderflowWarnEverySecondTime) {
  io->Speed = 8;
  Make();
  for (int i = 0; i < 3; ++i) io->PushReadResult(paInputOverflowed);
  e->CaptStartBack();
  ASSERT_TRUE(WaitUntil([&] { return io->Get(io->Reads) >= 6; }));
  EXPECT_EQ(rec.Get(rec.Warnings), std::vector<std::u16string>{u"read overflowed (system too slow?)"});
  e->CaptStop();
  for (int i = 0; i < 4; ++i) io->PushWriteResult(paOutputUnderflowed);
  e->PlayStart(0, 0, false);
  ASSERT_TRUE(WaitUntil([&] { return io->Get(io->Writes) >= 6; }));
  e->PlayStop();
  EXPECT_EQ(rec.Get(rec.Warnings),
            (std::vector<std::u16string>{u"read overflowed (system too slow?)",
                                         u"write underflowed (system too slow?)",
                                         u"write underflowed (system too slow?)"}));
  EXPECT_TRUE(rec.TakeErrors().empty());
  EXPECT_EQ(io->OpenCount(), 2u);
}

// A capture device whose reads never wait (a null device, a pipe that lost
// its writer) is read at its rate, not as fast as the processor goes, and
// said so once; the capture goes on.
TEST_F(AudioEngineThreaded, CaptureThatNeverWaitsIsPacedToItsRate) {
  io->Speed = 0;
  Make();
  e->CaptStartBack();
  ASSERT_TRUE(WaitUntil([&] { return io->Get(io->Reads) >= 1; }));
  const uint64_t reads0 = io->Get(io->Reads);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1500ms);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double audioMs = static_cast<double>(io->Get(io->Reads) - reads0) * 40;
  // Ahead by about the lead a card's burst may take (two buffers and the
  // latency), with room for a read in progress and a slow sanitizer build;
  // unpaced, the fake reads hours of audio in this time.
  EXPECT_LE(audioMs, ms + 400);
  EXPECT_GE(audioMs, ms * 0.3);  // and still capturing
  // Told once its reads have stayed ahead over the window by which a
  // device's rate is judged.
  ASSERT_TRUE(WaitUntil([&] { return !rec.Get(rec.Warnings).empty(); }, 6000));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(rec.Get(rec.Warnings),
            std::vector<std::u16string>{u"capture reads return faster than real time: paced to the device's rate"});
  EXPECT_TRUE(rec.TakeErrors().empty());
  e->CaptStop();
}

namespace {
struct LumpCase {
  int32_t Rate;
  int32_t Factor;
  double LumpMs;
};
void PrintTo(const LumpCase& c, std::ostream* os) {
  *os << c.Rate << " Hz, factor " << c.Factor << ", lumps of " << c.LumpMs << " ms";
}
class AudioEngineLumpyThreaded : public Engine, public ::testing::WithParamInterface<LumpCase> {};
}  // namespace

// A device that keeps real time but hands its audio over in lumps (a driver
// with long periods) is not ahead of the clock: once its first lump has shown
// how it delivers, every lump is read as it comes, and nothing is reported.
TEST_P(AudioEngineLumpyThreaded, ReadAsTheyComeAndNeverReported) {
  const LumpCase c = GetParam();
  params.CaptSampleRate = c.Rate;
  params.CaptFactor = c.Factor;
  params.CaptQuality = TKyvAudioParams{}.CaptQuality;  // the program's own, light on a loaded machine
  io->LumpMs = c.LumpMs;
  Make();
  e->CaptStartBack();
  std::this_thread::sleep_for(4500ms);  // longer than the window a device's rate is judged over
  const auto reads = io->Get(io->ReadTimes);
  const double behind = io->BehindMs();
  e->CaptStop();
  EXPECT_TRUE(rec.Get(rec.Warnings).empty()) << A(rec.Get(rec.Warnings).front());
  EXPECT_TRUE(rec.Get(rec.Infos).empty());
  EXPECT_TRUE(rec.TakeErrors().empty());
  // Behind by no more than the lump still coming in.
  EXPECT_LT(behind, c.LumpMs + 250);
  // Held back to the clock beyond a card's burst (two buffers and the
  // stream's 20 ms latency), the last read of a lump would come this late.
  const double buffer = 40.0 * c.Factor;
  const double heldLate = c.LumpMs - (3 * buffer + 20);
  size_t checked = 0;
  for (const auto& r : reads) {
    if (r.DueMs < 2 * c.LumpMs) continue;
    ++checked;
    EXPECT_LT(r.LateMs, heldLate / 2) << "read due at " << r.DueMs << " ms";
  }
  EXPECT_GE(checked * c.Factor * 40, 2000u);
}

INSTANTIATE_TEST_SUITE_P(Lumps, AudioEngineLumpyThreaded,
                         ::testing::Values(LumpCase{8000, 2, 500}, LumpCase{48000, 2, 400}, LumpCase{8000, 1, 250}),
                         [](const ::testing::TestParamInfo<LumpCase>& i) {
                           return std::to_string(i.param.Rate) + "Hz_factor" + std::to_string(i.param.Factor) + "_" +
                                  std::to_string(static_cast<int>(i.param.LumpMs)) + "ms";
                         });

// A lumpy device that stops making reads wait is held to its rate and
// reported once, however long it stays ahead; once it delivers at its pace
// again for a window, that is told once.
TEST_F(AudioEngineThreaded, CaptureAheadOfTheClockIsReportedOnceAndSoIsItsReturn) {
  const std::u16string ahead = u"capture reads return faster than real time: paced to the device's rate";
  io->LumpMs = 500;
  io->SetClock(0);
  Make();
  e->CaptStartBack();
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(rec.Get(rec.Warnings).empty());
  io->SetSpeed(0);
  ASSERT_TRUE(WaitUntil([&] { return !rec.Get(rec.Warnings).empty(); }, 6000));
  const auto t0 = std::chrono::steady_clock::now();
  const uint64_t reads0 = io->Get(io->Reads);
  // Still ahead a minute later (by the clock of the reports): no more lines.
  io->SetClock(61000);
  std::this_thread::sleep_for(1000ms);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LE(static_cast<double>(io->Get(io->Reads) - reads0) * 40, ms + 400);  // held to its rate
  EXPECT_EQ(rec.Get(rec.Warnings), std::vector<std::u16string>{ahead});
  EXPECT_TRUE(rec.Get(rec.Infos).empty());

  io->SetSpeed(1);
  ASSERT_TRUE(WaitUntil([&] { return !rec.Get(rec.Infos).empty(); }, 8000));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(rec.Get(rec.Infos), std::vector<std::u16string>{u"capture reads are paced by the device again"});
  EXPECT_EQ(rec.Get(rec.Warnings), std::vector<std::u16string>{ahead});
  EXPECT_LT(io->BehindMs(), 500 + 250);  // the lumps are read as they come again
  EXPECT_TRUE(rec.TakeErrors().empty());
  e->CaptStop();
}

// The engine thread held up (inside a read, or between reads) finds the
// device's buffer full: that backlog is read at once, not held back as if
// the device ran ahead, and nothing is reported.
TEST_F(AudioEngineThreaded, CaptureHeldUpReadsTheBacklogAtOnce) {
  for (const bool inRead : {true, false}) {
    SCOPED_TRACE(inRead ? "held inside a read" : "held between reads");
    Make();
    e->CaptStartBack();
    std::this_thread::sleep_for(500ms);
    if (inRead) {
      io->SetGate(false);
      std::this_thread::sleep_for(1200ms);
      io->SetGate(true);
    } else {
      rec.StallNextCaptMaxMs = 1200;
      ASSERT_TRUE(WaitUntil([&] { return rec.StallNextCaptMaxMs == 0; }));
      std::this_thread::sleep_for(1200ms);
    }
    std::this_thread::sleep_for(600ms);
    EXPECT_LT(io->BehindMs(), 300);
    // The backlog is not taken for a lump of the device's: once it stops
    // waiting, it is held as closely as before.
    io->SetSpeed(0);
    const uint64_t reads0 = io->Get(io->Reads);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1000ms);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LE(static_cast<double>(io->Get(io->Reads) - reads0) * 40, ms + 400);
    io->SetSpeed(1);
    e->CaptStop();
    EXPECT_TRUE(rec.Get(rec.Warnings).empty());
    EXPECT_TRUE(rec.TakeErrors().empty());
    e->Destroy();
    e = nullptr;
    EXPECT_EQ(pool.CanGetBuffersFromPool(), static_cast<int32_t>(pool.Count()));
  }
}

TEST_F(AudioEngineThreaded, ReadErrorReopensOrGoesIdle) {
  io->Speed = 8;
  Make();
  io->PushReadResult(paDeviceUnavailable);
  e->CaptStart();
  ASSERT_TRUE(WaitUntil([&] { return io->OpenCount() == 2 && io->Get(io->Reads) >= 4; }));
  EXPECT_EQ(rec.TakeErrors(), std::vector<std::u16string>{u"Pa_ReadStream: " + PaErrorText(paDeviceUnavailable)});
  EXPECT_TRUE(e->IsCapt());
  const auto capt = rec.Get(rec.CaptMax);
  EXPECT_NE(std::find(capt.begin(), capt.end(), 0), capt.end());

  // The device is gone for good: the reopen fails and the engine idles.
  io->FailOpens(1, u"Device unavailable");
  io->PushReadResult(paInternalError);
  ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.Errors).size() >= 2; }));
  EXPECT_EQ(rec.TakeErrors(), (std::vector<std::u16string>{u"Pa_ReadStream: " + PaErrorText(paInternalError),
                                                           u"CAPT: Device unavailable"}));
  EXPECT_EQ(e->Mode(), AMODE_CAPT);
  EXPECT_TRUE(e->IsStop());
  const int alive = rec.Get(rec.Alive);
  ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.Alive) >= alive + 2; }));
  e->CaptStop();
  EXPECT_EQ(e->Mode(), AMODE_STOP);
  EXPECT_FALSE(e->Dead());
}

TEST_F(AudioEngineThreaded, WriteErrorReopensOrReportsFailure) {
  io->Speed = 8;
  Make();
  e->PlayStart(0, 0, false);
  io->PushWriteResult(paTimedOut);
  ASSERT_TRUE(WaitUntil([&] { return io->OpenCount() == 2; }));
  ASSERT_TRUE(WaitUntil([&] { return rec.CountPlay(KyvSoundMaxPlayStopped) >= 2; }));
  EXPECT_EQ(rec.TakeErrors(), std::vector<std::u16string>{u"Pa_WriteStream: " + PaErrorText(paTimedOut)});
  EXPECT_TRUE(e->IsPlay());

  // The same failure again within the minute is counted; the reopen fails,
  // and the count is told as the device is given up.
  io->FailOpens(1, u"gone");
  io->PushWriteResult(paTimedOut);
  ASSERT_TRUE(WaitUntil([&] { return rec.CountPlay(KyvSoundMaxPlayReopenFailed) == 1; }));
  EXPECT_EQ(rec.TakeErrors(), (std::vector<std::u16string>{
                                  u"PLAY: gone", u"Pa_WriteStream: " + PaErrorText(paTimedOut) + u" (repeated 1 time)"}));
  EXPECT_FALSE(e->IsPlay());
  // Queued playback now goes straight back to the pool.
  auto b = Blocks(4);
  e->PlayPCMArray(b.data(), 4);
  EXPECT_EQ(e->CanGetBlocks(), 0);
  e->PlayStop();
}

TEST_F(AudioEngineThreaded, StopFailureText) {
  Make();
  io->SetStopResult(paInternalError);
  e->CaptStartBack();
  e->CaptStop();
  EXPECT_EQ(rec.TakeErrors(), std::vector<std::u16string>{u"Pa_StopStream: " + PaErrorText(paInternalError)});
}

// An open that hangs past the start time-out marks the engine dead; once it
// moves again, its late answer must not end the next request's wait before
// that one is served.
TEST_F(AudioEngineThreaded, HungOpenTimesOutAndLateAnswerIsNotTakenForTheNext) {
  Make();
  io->HangNextOpen(1900);
  const TTzqTick32 t0 = GetTicks();
  e->PlayStart(0, 0, false);
  const TTzqTick32 waited = TicksDiff(t0, GetTicks());
  EXPECT_GE(waited, 1490u);
  EXPECT_LT(waited, 1850u);
  EXPECT_EQ(rec.TakeErrors(), std::vector<std::u16string>{u"HW_START_PLAY: timeout: 1500"});
  EXPECT_TRUE(e->Dead());
  EXPECT_EQ(rec.Get(rec.PlayMax).back(), KyvSoundMaxFlag);  // no stream after the request
  auto b = Blocks(5);
  e->PlayPCMArray(b.data(), 5);  // dead: straight back
  EXPECT_EQ(e->CanGetBlocks(), 0);

  // The open finishes late, opening the stream; the next request (the stop)
  // must wait until the engine has served it.
  ASSERT_TRUE(WaitUntil([&] { return io->OpenCount() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return io->CountLog("start") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return !e->Dead(); }));
  e->PlayStop();
  EXPECT_FALSE(e->Dead());
  EXPECT_EQ(io->CountLog("abort"), 1u);
  EXPECT_TRUE(rec.TakeErrors().empty());
}

// Once a request has gone unanswered, no later one waits on the stuck
// device: each is left for the engine thread, which serves them, in order,
// when the device moves again.
TEST_F(AudioEngineThreaded, AfterATimeOutTheNextRequestWaitsNotAndIsServedWhenTheDeviceMoves) {
  Make();
  e->CaptStartBack();
  io->SetGate(false);  // the device thread hangs inside a read
  ASSERT_TRUE(WaitUntil([&] { return io->Waiting() == 1; }));
  // A setting change: stop (times out), then start.
  std::thread release([&] {
    std::this_thread::sleep_for(3500ms);
    io->SetGate(true);
  });
  const TTzqTick32 t0 = GetTicks();
  e->SetCaptSampleRate(16000);
  const TTzqTick32 took = TicksDiff(t0, GetTicks());
  EXPECT_TRUE(e->Dead());
  const auto errors = rec.TakeErrors();
  ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
  EXPECT_EQ(errors[0], u"HW_STOP_CAPT: timeout: 1640");  // 3 x 40 + 20 ms latency + 1500
  // One time-out, not a second for the start (which would end past 3 s).
  EXPECT_GE(took, 1630u);
  EXPECT_LT(took, 2900u);
  release.join();
  ASSERT_TRUE(WaitUntil([&] { return io->OpenCount() == 2u; }));
  EXPECT_EQ(io->Get(io->Opens).back().Rate, 16000);
  EXPECT_TRUE(WaitUntil([&] { return !e->Dead(); }));
  EXPECT_TRUE(e->IsCaptBack());
  EXPECT_TRUE(rec.TakeErrors().empty());
}

// An engine given up for dead while its device hangs (as the manager's
// watchdog gives it up) is alive again at the device's next read or write,
// with no request to prove it: what it queues plays again, and its end
// waits for its thread instead of abandoning it. So is one whose open hung
// past its request's time-out and then failed: its thread idles, ready.
TEST_F(AudioEngineThreaded, HungDeviceThatMovesAgainIsAliveAgain) {
  enum { kCapture, kPlayback, kFailedOpen };
  for (int c : {kFailedOpen, kCapture, kPlayback}) {  // opening the gate ends hung opens for good
    SCOPED_TRACE(c);
    Make();
    if (c == kFailedOpen) {
      io->HangNextOpen(1900);
      io->FailOpens(1, u"gone");
      e->CaptStartBack();
      EXPECT_EQ(rec.TakeErrors(), std::vector<std::u16string>{u"HW_START_CAPT_BACK: timeout: 1500"});
      EXPECT_TRUE(e->Dead());
    } else {
      if (c == kCapture)
        e->CaptStartBack();
      else
        e->PlayStart(0, 0, false);
      io->SetGate(false);
      ASSERT_TRUE(WaitUntil([&] { return io->Waiting() == 1; }));
      e->SetDead(true);
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(e->Dead());  // still hung: nothing came back
      io->SetGate(true);
    }
    EXPECT_TRUE(WaitUntil([&] { return !e->Dead(); }));
    rec.TakeErrors();
    if (c == kPlayback) {
      auto b = Blocks(2);
      e->PlayPCMArray(b.data(), 2);
      EXPECT_TRUE(WaitUntil([&] {
        const std::vector<int16_t> w = io->Get(io->Written);
        return std::any_of(w.begin(), w.end(), [](int16_t s) { return s != 0; });
      }));
    }
    TKyvAudioPA* engine = e;
    e = nullptr;
    EXPECT_FALSE(engine->Destroy());
    EXPECT_FALSE(rec.Dead.load());
    EXPECT_EQ(pool.CanGetBuffersFromPool(), static_cast<int32_t>(pool.Count()));
  }
}

TEST_F(AudioEngineThreaded, DestroyAbandonsAHungThread) {
  Make();
  e->CaptStartBack();
  io->SetGate(false);
  ASSERT_TRUE(WaitUntil([&] { return io->Waiting() == 1; }));
  TKyvAudioPA* engine = e;
  e = nullptr;
  const TTzqTick32 t0 = GetTicks();
  const bool abandoned = engine->Destroy();
  const TTzqTick32 took = TicksDiff(t0, GetTicks());
  // It waits its 2 s for the thread, then gives up (the upper bound only
  // says that it does not wait for the hung thread, on a loaded machine).
  EXPECT_GE(took, 1990u);
  EXPECT_LT(took, 12000u);
  EXPECT_TRUE(abandoned);
  EXPECT_TRUE(rec.Dead.load());
  EXPECT_EQ(engine->CanGetBlocks(), 0);
#if defined(KYV_TSAN)
  // As in the program, the thread stays stuck until the process ends: a
  // detached thread that ends gives ThreadSanitizer no order against the
  // process's static destructors.
  EXPECT_FALSE(engine->ThreadIsStopped());
#else
  // The thread comes back later and finds everything still there.
  io->SetGate(true);
  ASSERT_TRUE(WaitUntil([&] { return engine->ThreadIsStopped() && engine->Finished(); }));
  EXPECT_EQ(pool.CanGetBuffersFromPool(), static_cast<int32_t>(pool.Count()));
  std::this_thread::sleep_for(100ms);  // its last steps after Finished
#endif
}

TEST_F(AudioEngineThreaded, DtmfKeysReachTheFifo) {
  params.CaptDTMFEnabled = true;
  io->Speed = 4;
  // "5" (770 + 1336 Hz) for 200 ms out of every 600 ms.
  io->Source = [](uint64_t n) {
    const uint64_t i = n % 4800;
    if (i >= 1600) return int16_t(0);
    const double t = static_cast<double>(n) / 8000;
    return static_cast<int16_t>(6000 * std::sin(2 * M_PI * 770 * t) + 6000 * std::sin(2 * M_PI * 1336 * t));
  };
  Make();
  e->CaptStartBack();
  ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.Tones) >= 2; }));
  char key = 0;
  ASSERT_TRUE(e->GetDtmfTone(key));
  EXPECT_EQ(key, '5');
  e->SetCaptDTMFEnabled(false);  // clears the FIFO
  EXPECT_FALSE(e->GetDtmfTone(key));
  e->CaptStop();
}

TEST_F(AudioEngineThreaded, PlaybackSettingRestartsOnlyInPlay) {
  io->Speed = 4;
  Make();
  e->SetPlaySampleRate(16000);  // stopped: only stored
  EXPECT_EQ(io->OpenCount(), 0u);
  e->SetPlayQuality(acq_LOW);  // stored, no restart outside PLAY
  e->PlayStart(0, 0, true);
  EXPECT_EQ(io->OpenCount(), 1u);
  e->SetPlayFactor(3);
  EXPECT_EQ(io->OpenCount(), 2u);
  EXPECT_EQ(io->Get(io->Opens).back().Frames, 3u * 640u);
  EXPECT_TRUE(e->Muted());  // the restart keeps Muted
  EXPECT_EQ(rec.Get(rec.FactorChanged), 1);
  TKyvAudioParams same = params;
  same.PlaySampleRate = 16000;
  same.PlayQuality = acq_LOW;
  same.PlayFactor = 3;
  e->PlayParams(&same);  // nothing differs
  EXPECT_EQ(io->OpenCount(), 2u);
  same.PlayFactor = 1;
  e->PlayParams(&same);
  EXPECT_EQ(io->OpenCount(), 3u);
  EXPECT_EQ(rec.Get(rec.FactorChanged), 1);  // PlayParams raises none
  e->PlayStop();
  // At 8000 Hz the capture quality restarts nothing.
  e->CaptStartBack();
  e->SetCaptQuality(acq_GIGA);
  EXPECT_EQ(io->OpenCount(), 4u);
  TKyvAudioParams capt = params;
  capt.CaptQuality = acq_GIGA;
  capt.CaptDTMFSilenceThreshold = 3000;
  e->CaptParams(&capt);  // the four settings equal: nothing applied at all
  EXPECT_EQ(e->CaptDtmfSilenceThreshold(), 800);
  capt.CaptFactor = 2;
  e->CaptParams(&capt);
  EXPECT_EQ(e->CaptDtmfSilenceThreshold(), 3000);
  EXPECT_EQ(io->OpenCount(), 5u);
  EXPECT_EQ(e->Mode(), AMODE_CAPT_BACK);
  e->CaptStop();
  EXPECT_TRUE(rec.TakeErrors().empty());
}

// The play-queue limiter, with the device thread held inside a write.
TEST_F(AudioEngineThreaded, PlayQueueLimiter) {
  HeldPlayback(1200);  // 30 blocks
  TKyvAudioPASkippedBlocksInfo info{};
  auto fill = [&](int n) {
    e->ClearBuf();
    e->SetPlayBufferLimitTime(0);
    auto b = Blocks(n);
    e->PlayPCMArray(b.data(), n);
    e->SetPlayBufferLimitTime(1200);
    e->GetSkippedBlocksInfo(info);
  };
  // An array is one received frame: over the limit (30 + 2 blocks) it is
  // dropped whole, and the next one that fits is queued whole; nothing of a
  // dropped frame is carried over to cut the next one.
  struct Step { int played, array, dropped, queuedAfter; };
  struct Case { int queued; std::vector<Step> steps; } cases[] = {
      {30, {{0, 5, 5, 30}, {0, 1, 0, 31}}},
      {33, {{0, 5, 5, 33}, {0, 5, 5, 33}, {6, 5, 0, 32}}},
      {33, {{0, 5, 5, 33}, {6, 5, 0, 32}}},              // the queue drained: the next frame plays
      {20, {{0, 12, 0, 32}, {0, 1, 1, 32}, {3, 5, 5, 29}}},  // no fragment of a frame gets in
      {29, {{0, 5, 5, 29}, {2, 5, 0, 32}}},
  };
  for (const auto& c : cases) {
    fill(c.queued);
    ASSERT_EQ(e->CanGetBlocks(), c.queued);
    int step = 0;
    for (const auto& s : c.steps) {
      EXPECT_EQ(e->SkipAllBlocks(s.played), s.played);  // what the device took meanwhile
      auto b = Blocks(s.array);
      e->PlayPCMArray(b.data(), s.array);
      e->GetSkippedBlocksInfo(info);
      EXPECT_EQ(info.SkippedWithLimit, s.dropped) << c.queued << " step " << step;
      EXPECT_EQ(info.SkippedWithOverflow, 0);
      EXPECT_EQ(e->CanGetBlocks(), s.queuedAfter) << c.queued << " step " << step;
      ++step;
    }
  }
  // One block at a time: a block over the limit starts a run of five drops,
  // which goes on even once the queue has room again.
  fill(32);
  for (int i = 0; i < 6; ++i) e->PlayPCMPointer(Blocks(1)[0]);
  e->GetSkippedBlocksInfo(info);
  EXPECT_EQ(info.SkippedWithLimit, 6);
  EXPECT_EQ(e->CanGetBlocks(), 32);
  EXPECT_EQ(e->SkipAllBlocks(10), 10);
  for (int i = 0; i < 5; ++i) e->PlayPCMPointer(Blocks(1)[0]);
  e->GetSkippedBlocksInfo(info);
  EXPECT_EQ(info.SkippedWithLimit, 4);
  EXPECT_EQ(e->CanGetBlocks(), 23);
  // Another ring: up to the limit itself, without the 2 and without rounding.
  fill(28);
  TTzqBufferPtr other(20, 4);
  auto b = Blocks(5);
  other.PutPointerArrayToBuffer(b.data(), 5);
  e->PlayPCMBuffer(other);
  e->GetSkippedBlocksInfo(info);
  EXPECT_EQ(e->CanGetBlocks(), 30);
  EXPECT_EQ(info.SkippedWithLimit, 3);
  EXPECT_EQ(other.CanGetCount(), 0);
  // Without a limit a full ring drops the rest as overflow.
  fill(248);
  e->SetPlayBufferLimitTime(0);
  auto c = Blocks(5);
  e->PlayPCMArray(c.data(), 5);
  e->GetSkippedBlocksInfo(info);
  EXPECT_EQ(info.SkippedWithOverflow, 3);
  EXPECT_EQ(info.SkippedWithLimit, 0);
  EXPECT_EQ(e->SkipAllBlocks(10), 10);
  EXPECT_EQ(e->CanGetBlocks(), 240);
  e->ClearBuf();
  EXPECT_TRUE(rec.TakeErrors().empty());
}

// The caller stops while the engine thread reopens the device after a read
// (write) error, then starts the other direction. The stream the reopen
// opens must be closed, never left behind (a sound card busy until the
// program ends).
void Engine::StopDuringAnErrorReopen(bool aCapture) {
  io->Speed = 8;
  Make();
  Begin(aCapture);
  ASSERT_TRUE(WaitUntil([&] { return Transfers(aCapture) >= 1; }));
  io->HangNextOpen(300);
  FailNext(aCapture, paUnanticipatedHostError);
  ASSERT_TRUE(WaitUntil([&] { return io->Hanging() == 1; }));
  if (aCapture)
    e->CaptStop();
  else
    e->PlayStop();
  EXPECT_EQ(e->Mode(), AMODE_STOP);
  Begin(!aCapture);
  ASSERT_TRUE(WaitUntil([&] { return Transfers(!aCapture) >= 2; }));
  EXPECT_EQ(io->Get(io->MaxLive), 1);
  EXPECT_FALSE(e->Dead());
  EXPECT_FALSE(e->Destroy());
  e = nullptr;
  EXPECT_EQ(io->Get(io->Live), 0);
  EXPECT_EQ(pool.CanGetBuffersFromPool(), static_cast<int32_t>(pool.Count()));
}

TEST_F(AudioEngineThreaded, CaptStopDuringAReadErrorReopenLeavesNoStreamOpen) { StopDuringAnErrorReopen(true); }
TEST_F(AudioEngineThreaded, PlayStopDuringAWriteErrorReopenLeavesNoStreamOpen) { StopDuringAnErrorReopen(false); }

// A device that opens but fails every read (write) is reopened over and
// over: its error is written once, then at most once a minute with the
// count, and the first success after it is told. On the fake's clock.
void Engine::RepeatedFailureOnceAMinute(bool aCapture) {
  io->Speed = 8;
  io->SetClock(1000);
  Make();
  Begin(aCapture);
  ASSERT_TRUE(WaitUntil([&] { return Transfers(aCapture) >= 1; }));
  const std::u16string text =
      (aCapture ? u"Pa_ReadStream: " : u"Pa_WriteStream: ") + PaErrorText(paUnanticipatedHostError);
  io->FailAll(aCapture, paUnanticipatedHostError);
  uint64_t n = Transfers(aCapture);
  ASSERT_TRUE(WaitUntil([&] { return Transfers(aCapture) >= n + 10; }));
  EXPECT_EQ(rec.Get(rec.Errors), std::vector<std::u16string>{text});
  io->SetClock(1000 + 59999);
  n = Transfers(aCapture);
  ASSERT_TRUE(WaitUntil([&] { return Transfers(aCapture) >= n + 5; }));
  EXPECT_EQ(rec.Get(rec.Errors).size(), 1u);
  io->SetClock(1000 + 60000);
  ASSERT_TRUE(WaitUntil([&] { return rec.Get(rec.Errors).size() == 2; }));
  const std::u16string repeated = rec.Get(rec.Errors)[1];
  EXPECT_EQ(repeated.rfind(text + u" (repeated ", 0), 0u) << A(repeated);
  EXPECT_EQ(repeated.substr(repeated.size() - 7), u" times)") << A(repeated);

  io->FailAll(aCapture, paNoError);
  const std::u16string works = aCapture ? u"Pa_ReadStream: works again" : u"Pa_WriteStream: works again";
  ASSERT_TRUE(WaitUntil([&] { return !rec.Get(rec.Infos).empty(); }));
  EXPECT_EQ(rec.Get(rec.Infos), std::vector<std::u16string>{works});
  // The repeats since the last line, if any, came just before.
  const auto errors = rec.Get(rec.Errors);
  ASSERT_LE(errors.size(), 3u);
  if (errors.size() == 3) {
    EXPECT_EQ(errors[2].rfind(text + u" (repeated ", 0), 0u) << A(errors[2]);
  }
  EXPECT_TRUE(aCapture ? e->IsCapt() : e->IsPlay());
}

TEST_F(AudioEngineThreaded, FailingEveryReadIsReportedOnceAMinute) { RepeatedFailureOnceAMinute(true); }
TEST_F(AudioEngineThreaded, FailingEveryWriteIsReportedOnceAMinute) { RepeatedFailureOnceAMinute(false); }
