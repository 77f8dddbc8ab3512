// The engine on the real PortAudio, through ALSA's file device: what is
// captured is the file fed in, what is played lands in the output file.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_paudio.h"
#include "audio/tzq_kyv_paudio_rt.h"
#include "tests/support/kyv_test_alsa.h"

namespace {

using namespace std::chrono_literals;

// The file device does not run in real time; pacing each call keeps the
// engine's loop (and the output file) at the size of real audio. Opening
// and starting it (library lookups, the plugin's files) takes seconds under
// a sanitizer on a loaded machine: these tests wait for the device however
// long it takes rather than have the engine give it up as hung (the
// time-outs have tests of their own on the fake device).
class PacedPa : public TKyvAudioDeviceIOPa {
 public:
  using TKyvAudioDeviceIOPa::TKyvAudioDeviceIOPa;
  TTzqTick32 StartTimeout() const override { return 60000; }
  TTzqTick32 DestroyWait() const override { return 60000; }
  PaError ReadStream(PaStream* s, void* b, unsigned long n) override {
    const PaError r = TKyvAudioDeviceIOPa::ReadStream(s, b, n);
    std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / 8000 / 4));
    return r;
  }
  PaError WriteStream(PaStream* s, const void* b, unsigned long n) override {
    const PaError r = TKyvAudioDeviceIOPa::WriteStream(s, b, n);
    std::this_thread::sleep_for(std::chrono::microseconds(n * 1000000 / 8000 / 4));
    return r;
  }
};

// The captured samples, block by block, until aSamples came or 60 s passed.
std::vector<int16_t> TakeCaptured(TKyvAudioPA& aEngine, TTzqPoolBuffers& aPool, size_t aSamples) {
  std::vector<int16_t> got;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (got.size() < aSamples && std::chrono::steady_clock::now() < end) {
    void* b = aEngine.Ptrs().GetPointerFromBufferNOBUFFER();
    if (b == nullptr) {
      std::this_thread::sleep_for(2ms);
      continue;
    }
    const auto* s = static_cast<const int16_t*>(b);
    got.insert(got.end(), s, s + 320);
    aPool.ReturnBufferToPool(b);
  }
  return got;
}

class AudioEnginePaThreaded : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_ALSA();
    WriteCaptureInput();
    StartRuntime();
    MakeEngine();
  }
  // What capture through kyvfile reads; the device has a capture side only
  // when this file exists as the library starts.
  void WriteCaptureInput() {
    f_In.resize(20 * 320);
    for (size_t i = 0; i < f_In.size(); ++i) f_In[i] = static_cast<int16_t>(i * 5 - 16000);
    std::ofstream(f_Alsa.CaptureInPath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(f_In.data()), static_cast<std::streamsize>(f_In.size() * 2));
  }
  void StartRuntime() {
    TKyvIgnoreLibraryLeaks ignore;
    f_RT = std::make_unique<TKyvAudioRT>();
  }
  void MakeEngine() {
    f_Params.ThreadPriority = 0;
    f_Params.CaptDeviceName = u"ALSA:kyvfile";
    f_Params.PlayDeviceName = u"ALSA:kyvfile";
    f_Params.CaptSampleRate = f_Params.PlaySampleRate = 8000;
    f_Params.CaptFactor = f_Params.PlayFactor = 1;
    f_Params.PlayBufferLimitTime = -1;
    f_Params.OutDelayLatency = true;
    f_Params.OutDelayConst = 1;
    f_Engine = TKyvAudioPA::Create(
        0, f_RT.get(), &f_Pool, &f_Params,
        [this](TKyvAudioPA& e) {
          auto& ev = e.EventsForBinding();
          ev.OnError = [this](const std::u16string& t) {
            std::lock_guard<std::mutex> l(f_Lock);
            f_Errors.push_back(t);
          };
          ev.OnAudioAlive = [] {};
          ev.OnPlayMax = [] {};
          ev.OnCaptMax = [] {};
        },
        std::make_shared<PacedPa>(f_RT.get()));
  }
  void TearDown() override {
    if (f_Engine) f_Engine->Destroy();
    f_RT.reset();
    EXPECT_EQ(f_Pool.CanGetBuffersFromPool(), static_cast<int32_t>(f_Pool.Count()));
    std::lock_guard<std::mutex> l(f_Lock);
    for (const auto& t : f_Errors) ADD_FAILURE() << std::string(t.begin(), t.end());
  }

  TKyvTestAlsa f_Alsa;
  std::vector<int16_t> f_In;
  std::unique_ptr<TKyvAudioRT> f_RT;
  TTzqPoolBuffers f_Pool{640, 300};
  TKyvAudioParams f_Params;
  TKyvAudioPA* f_Engine = nullptr;
  std::mutex f_Lock;
  std::vector<std::u16string> f_Errors;
};

}  // namespace

TEST_F(AudioEnginePaThreaded, CapturesTheFileFedIn) {
  f_Engine->CaptStart();
  ASSERT_TRUE(f_Engine->IsCapt());
  const std::vector<int16_t> got = TakeCaptured(*f_Engine, f_Pool, f_In.size());
  f_Engine->CaptStop();
  ASSERT_EQ(got.size(), f_In.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), f_In.begin()));
}

TEST_F(AudioEnginePaThreaded, PlayedBlocksLandInTheOutputFile) {
  f_Engine->PlayStart(0, 0, false);
  ASSERT_TRUE(f_Engine->IsPlay());
  std::vector<void*> blocks(10);
  ASSERT_EQ(f_Pool.GetBufferArrayFromPool(blocks.data(), 10), 10);
  std::vector<int16_t> sent;
  for (int i = 0; i < 10; ++i) {
    auto* s = static_cast<int16_t*>(blocks[static_cast<size_t>(i)]);
    for (int k = 0; k < 320; ++k) s[k] = static_cast<int16_t>(1000 + i * 320 + k);
    sent.insert(sent.end(), s, s + 320);
  }
  f_Engine->PlayPCMArray(blocks.data(), 10);
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (f_Engine->IsPlayingSound() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(f_Engine->IsPlayingSound());
  f_Engine->PlayStop();
  f_Engine->Destroy();
  f_Engine = nullptr;
  std::ifstream f(f_Alsa.PlayOutPath(), std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  EXPECT_NE(std::search(out.begin(), out.end(), sent.begin(), sent.end()), out.end());
}

// A card that was absent when the library started (here the file device's
// capture side, which shows only when its input file exists) is found once
// the library starts again on the failed lookup.
class AudioEnginePaLateDeviceThreaded : public AudioEnginePaThreaded {
 protected:
  void SetUp() override {
    StartRuntime();
    MakeEngine();
  }
};

TEST_F(AudioEnginePaLateDeviceThreaded, CaptureDeviceThatAppearsLaterIsFound) {
  ASSERT_EQ(f_RT->DeviceIndexIn(u"ALSA:kyvfile"), -1);
  WriteCaptureInput();
  {
    TKyvIgnoreLibraryLeaks ignore;
    f_Engine->CaptStart();
  }
  EXPECT_TRUE(f_Engine->IsCapt());
  EXPECT_EQ(f_RT->ReinitCount(), 1);
  const std::vector<int16_t> got = TakeCaptured(*f_Engine, f_Pool, f_In.size());
  f_Engine->CaptStop();
  EXPECT_EQ(got, f_In);
}
