/*
 * Tests the PortAudio runtime layer on ALSA test devices: naming and lookup rules on hand-built
 * records, the allowed host APIs, muting and restoring descriptor 2, device listing and lookup on
 * the real library, the checked wrappers' error texts, capture from the file device, and
 * restarting the library after a failed lookup. MakeAudioRT starts the library, and StdErrToFile
 * points descriptor 2 at a file so a test can read back exactly what reached it. The AudioRT
 * fixture writes the capture input before any runtime exists, because without that file the file
 * device offers playback only, as the no-input-file tests show.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <portaudio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "audio/tzq_kyv_paudio_io.h"
#include "audio/tzq_kyv_paudio_rt.h"
#include "audio/tzq_portaudio.h"
#include "audio/tzq_stderr.h"
#include "tests/support/kyv_test_alsa.h"
#include "platform/freebsd/audio-accessors/tzq_pa_accessors.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_text.h"

namespace {

// PortAudio started under the leak checker's blind eye for ALSA's plugins.
std::unique_ptr<TKyvAudioRT> MakeAudioRT() {
  // The guard spans construction, where the library loads its ALSA plugins.
  TKyvIgnoreLibraryLeaks ignore;
  return std::make_unique<TKyvAudioRT>();
}

using kyvtest::A;

// Exact match on the whole name.
bool Contains(const TDeviceNamesList& l, const std::u16string& name) {
  return std::find(l.begin(), l.end(), name) != l.end();
}

// An unreadable path gives an empty string.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Points descriptor 2 at a file for the life of the object.
class StdErrToFile {
 public:
  explicit StdErrToFile(const std::string& path) {
    // Flushed first so anything buffered for the old stream cannot land in the file later.
    fflush(stderr);
    // The duplicate keeps the original stream for the destructor.
    f_Saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // Once 2 refers to the file, the temporary descriptor is closed so only 2 holds it.
    dup2(fd, 2);
    close(fd);
  }
  ~StdErrToFile() {
    // Puts the saved stream back on 2 and releases the duplicate.
    dup2(f_Saved, 2);
    close(f_Saved);
  }

 private:
  int f_Saved;
};

}  // namespace

// The list and lookup rules, on records as a Windows host would report them.
TEST(PaRTNames, LookupByVisualAndTrimmedName) {
  // Arguments are host API index, index within that API, the device index that lookups return, API
  // name and device name; the last record belongs to API 1 and its name is padded with an
  // ideographic space and a tab.
  TPaRTNamesArr list = {
      PaRTMakeNameRec(0, 0, 3, u"MME", u"Mic"),
      PaRTMakeNameRec(0, 1, 5, u"MME", u"Mic"),
      PaRTMakeNameRec(0, 2, 7, u"MME", u"Line"),
      PaRTMakeNameRec(1, 0, 9, u"MME", u"\u3000Line\t"),
  };
  PaRTMakeVisualNames(list);
  // Equal names in one API get {1}, {2} in list order; a unique name gets no suffix.
  EXPECT_EQ(list[0].nr_VisualName, u"MME:Mic {1}");
  EXPECT_EQ(list[1].nr_VisualName, u"MME:Mic {2}");
  EXPECT_EQ(list[2].nr_VisualName, u"MME:Line");
  // The visual name keeps the padding, so it does not collide with the plain Line; only the
  // trimmed forms drop it.
  EXPECT_EQ(list[3].nr_VisualName, u"MME:\u3000Line\t");
  EXPECT_EQ(list[3].nr_DevNameTrimmed, u"Line");
  EXPECT_EQ(list[3].nr_ApiDevNameTrimmed, u"MME:Line");
  EXPECT_EQ(list[3].nr_HostApiIndex, 1);
  EXPECT_EQ(list[3].nr_HostApiDeviceIndex, 0);

  struct Case { std::u16string name; int32_t visual, trimmed; } cases[] = {
      {u"MME:Mic {2}", 5, -1},
      {u"MME:Mic {1}", 3, -1},
      {u"MME:Mic", -1, 3},
      {u"mme:mic {1}", -1, -1},
      {u"MME:Line", 7, 7},
      {u"MME:\u3000Line\t", 9, -1},
      {u"", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PaRTFindVisual(list, c.name), c.visual) << A(c.name);
    EXPECT_EQ(PaRTFindTrimmed(list, c.name), c.trimmed) << A(c.name);
  }
}

TEST(PaRTNames, AllowedHostApis) {
  struct Case { std::u16string api; bool allowed; } cases[] = {
      {u"ALSA", true},  {u"OSS", true},  {u"alsa", false}, {u"ALSA ", false},
      {u"JACK Audio Connection Kit", false}, {u"MME", false}, {u"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PaRTHostApiAllowed(c.api), c.allowed) << A(c.api);
}

TEST(StdErr, MuteAndRestore) {
  char tmpl[] = "/tmp/kyv-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    StdErrToFile redirect(tmpl);
    ASSERT_EQ(write(2, "a", 1), 1);
    const int saved = StdErrMute();
    ASSERT_GE(saved, 0);
    // The saved copy of the old stream is close-on-exec, so child processes do not inherit it.
    EXPECT_EQ(fcntl(saved, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    // While muted, this write succeeds but never reaches the file.
    ASSERT_EQ(write(2, "muted", 5), 5);
    StdErrRestore(saved);
    // Restore closes the saved copy, and the restored 2 is not close-on-exec.
    EXPECT_EQ(fcntl(saved, F_GETFD), -1);  // closed
    EXPECT_EQ(fcntl(2, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(write(2, "b", 1), 1);
    // A -1 from a failed mute is accepted and changes nothing.
    StdErrRestore(-1);  // nothing
    ASSERT_EQ(write(2, "c", 1), 1);
  }
  // Only the three writes made while unmuted reached the file.
  EXPECT_EQ(ReadFile(tmpl), "abc");
  unlink(tmpl);
}

// The program mutes around a command while the audio thread mutes around a
// restart of the library; the program may restore first. Whatever the
// order, the stream stays muted until the last holder restores, and then
// the first one's stream comes back.
TEST(StdErr, StaysMutedUntilTheLastHolderRestores) {
  char tmpl[] = "/tmp/kyv-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    StdErrToFile redirect(tmpl);
    ASSERT_EQ(write(2, "a", 1), 1);
    const int program = StdErrMute();
    ASSERT_GE(program, 0);
    int audio = -1;
    // The audio thread mutes while the program's mute is still held.
    std::thread([&] { audio = StdErrMute(); }).join();
    ASSERT_GE(audio, 0);
    StdErrRestore(program);
    // The program restored first, yet this write must still be muted.
    ASSERT_EQ(write(2, "probe", 5), 5);
    // The last holder's restore brings back the stream the first mute saved.
    std::thread([&] { StdErrRestore(audio); }).join();
    ASSERT_EQ(write(2, "b", 1), 1);
    // Muted again later, by the audio thread alone.
    std::thread([] {
      const int again = StdErrMute();
      EXPECT_GE(again, 0);
      // Muted again on its own, so this write is lost as well.
      EXPECT_EQ(write(2, "probe", 5), 5);
      StdErrRestore(again);
    }).join();
    ASSERT_EQ(write(2, "c", 1), 1);
  }
  // Neither probe reached the file.
  EXPECT_EQ(ReadFile(tmpl), "abc");
  unlink(tmpl);
}

class AudioRT : public ::testing::Test {
 protected:
  void SetUp() override {
    KYV_REQUIRE_ALSA();
    // Capture through kyvfile plays this ramp back.
    f_Ramp.resize(1280);
    // i*25-16000 climbs from -16000 to 15975 over the 1280 samples, so every captured sample can
    // be checked by position.
    for (size_t i = 0; i < f_Ramp.size(); ++i) f_Ramp[i] = static_cast<int16_t>(i * 25 - 16000);
    std::ofstream(f_Alsa.CaptureInPath(), std::ios::binary)
        .write(reinterpret_cast<const char*>(f_Ramp.data()), f_Ramp.size() * 2);
  }

  TKyvTestAlsa f_Alsa;
  std::vector<int16_t> f_Ramp;
};

TEST_F(AudioRT, ListsTheTestDevicesUnderUniqueNames) {
  auto rtp = MakeAudioRT();
  TKyvAudioRT& rt = *rtp;
  TDeviceNamesList in, out;
  rt.DevicesNamesListIn(in);
  rt.DevicesNamesListOut(out);
  // The counts agree with the list lengths.
  EXPECT_EQ(rt.InDevicesCount(), static_cast<int32_t>(in.size()));
  EXPECT_EQ(rt.OutDevicesCount(), static_cast<int32_t>(out.size()));
  for (const auto* list : {&in, &out}) {
    EXPECT_TRUE(Contains(*list, u"ALSA:kyvnull"));
    EXPECT_TRUE(Contains(*list, u"ALSA:kyvfile"));
    TDeviceNamesList sorted = *list;
    std::sort(sorted.begin(), sorted.end());
    // After sorting, no two adjacent names are equal, so every name in a list is unique.
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    // Each name starts with an allowed host API and a colon.
    for (const auto& n : *list) EXPECT_EQ(n.rfind(u"ALSA:", 0) == 0 || n.rfind(u"OSS:", 0) == 0, true);
  }
  for (const char16_t* name : {u"ALSA:kyvnull", u"ALSA:kyvfile"}) {
    const int32_t idx = rt.DeviceIndexOut(name);
    ASSERT_GE(idx, 0);
    // These devices play and capture, and both directions give the same index, as does the trimmed
    // lookup.
    EXPECT_EQ(rt.DeviceIndexIn(name), idx);
    EXPECT_EQ(rt.DeviceIndexOutTrimmed(name), idx);
    // The listed name is the host API prefix joined to the library's own device name.
    EXPECT_EQ(u"ALSA:" + PaUtf8ToText(PaGetDeviceInfoChecked(idx)->name), name);
  }
  // Lookups are case-sensitive and need the API prefix.
  EXPECT_EQ(rt.DeviceIndexIn(u"ALSA:KYVNULL"), -1);
  EXPECT_EQ(rt.DeviceIndexOut(u"kyvnull"), -1);
  // A rebuild gives the same lists.
  rt.RefreshDevicesNamesList();
  TDeviceNamesList again;
  rt.DevicesNamesListIn(again);
  // A rebuild reproduces the input list exactly.
  EXPECT_EQ(again, in);
}

TEST_F(AudioRT, InitialisationNoiseStaysOffStdErr) {
  char tmpl[] = "/tmp/kyv-stderr-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    StdErrToFile redirect(tmpl);
    { MakeAudioRT(); }
    ASSERT_EQ(write(2, "after", 5), 5);
  }
  EXPECT_EQ(ReadFile(tmpl), "after");
  unlink(tmpl);
}

TEST_F(AudioRT, CheckedWrapperTexts) {
  auto rtp = MakeAudioRT();
  TKyvAudioRT& rt = *rtp;
  const int32_t dev = rt.DeviceIndexOut(u"ALSA:kyvnull");
  ASSERT_GE(dev, 0);
  for (PaDeviceIndex bad : {-1, 100000}) {
    // Both a negative and a too-large index raise the same text.
    EXPECT_EQ(KyvRaised<EPortAudioException>([&] { PaGetDeviceInfoChecked(bad); }), u"invalid device index")
        << bad;
  }
  EXPECT_EQ(PaErrorText(paInvalidSampleRate), u"Invalid sample rate");

  PaStreamParameters params;
  Pa_tzq_PopulateStreamParameters(&params, dev, 1, paInt16, 0.04, nullptr);
  PaStream* stream = reinterpret_cast<PaStream*>(&params);  // must be cleared
  struct Case { double rate; std::u16string text; } refused[] = {
      {100, u"Invalid sample rate: 100"},
      {100.5, u"Invalid sample rate: 100.5"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(KyvRaised<EPortAudioException>(
                  [&] { PaOpenStreamChecked(stream, nullptr, &params, c.rate, 320, paNoFlag); }),
              c.text)
        << c.rate;
    EXPECT_EQ(stream, nullptr);
  }

  // An uncommon rate and block size are accepted on the null device.
  PaOpenStreamChecked(stream, nullptr, &params, 12000, 480, paNoFlag);
  ASSERT_NE(stream, nullptr);
  int version;
  double inLat, outLat, rate;
  // The stream reports the rate it was opened with and a positive output latency.
  Pa_tzq_ExtractStreamInfo(PaGetStreamInfoChecked(stream), &version, &inLat, &outLat, &rate);
  EXPECT_EQ(rate, 12000);
  EXPECT_GT(outLat, 0);
  PaStartStreamChecked(stream);
  // Abort, not stop, so no queued output has to drain before the close.
  Pa_AbortStream(stream);
  Pa_CloseStream(stream);

  // A null stream raises from both wrappers, with different texts.
  EXPECT_EQ(KyvRaised<EPortAudioException>([&] { PaGetStreamInfoChecked(nullptr); }), u"Invalid PA stream");
  EXPECT_EQ(KyvRaised<EPortAudioException>([&] { PaStartStreamChecked(nullptr); }),
            PaErrorText(paBadStreamPtr));
}

TEST_F(AudioRT, CapturesFromTheFileDevice) {
  auto rtp = MakeAudioRT();
  TKyvAudioRT& rt = *rtp;
  const int32_t dev = rt.DeviceIndexIn(u"ALSA:kyvfile");
  ASSERT_GE(dev, 0);
  PaStreamParameters params;
  Pa_tzq_PopulateStreamParameters(&params, dev, 1, paInt16, 0.04, nullptr);
  PaStream* stream = nullptr;
  PaOpenStreamChecked(stream, &params, nullptr, 8000, 320, paNoFlag);
  PaStartStreamChecked(stream);
  std::vector<int16_t> got(640);
  // Two reads of 320 frames must return the first 640 ramp samples in order.
  ASSERT_EQ(Pa_ReadStream(stream, got.data(), 320), paNoError);
  ASSERT_EQ(Pa_ReadStream(stream, got.data() + 320, 320), paNoError);
  Pa_AbortStream(stream);
  Pa_CloseStream(stream);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), f_Ramp.begin()));
}

TEST(AudioRTNoInfile, FileDeviceWithoutInputFileIsPlaybackOnly) {
  KYV_REQUIRE_ALSA();
  TKyvTestAlsa alsa;
  auto rtp = MakeAudioRT();
  TKyvAudioRT& rt = *rtp;
  // Without the input file the file device is missing from the input lookup but still plays; the
  // null device still captures.
  EXPECT_EQ(rt.DeviceIndexIn(u"ALSA:kyvfile"), -1);
  EXPECT_GE(rt.DeviceIndexOut(u"ALSA:kyvfile"), 0);
  EXPECT_GE(rt.DeviceIndexIn(u"ALSA:kyvnull"), 0);
}

// The engine thread rebuilds the lists after a device error while the manager
// thread looks devices up.
TEST(AudioRTThreaded, RebuildAndLookupFromTwoThreads) {
  KYV_REQUIRE_ALSA();
  TKyvTestAlsa alsa;
  auto rtp = MakeAudioRT();
  TKyvAudioRT& rt = *rtp;
  const int32_t expected = rt.DeviceIndexOut(u"ALSA:kyvnull");
  ASSERT_GE(expected, 0);
  std::atomic<int> wrong{0};
  auto worker = [&](bool rebuild) {
    for (int i = 0; i < 300; ++i) {
      if (rebuild) {
        // The rebuild and the check inside it run under the device lock, the way the engine thread
        // rebuilds.
        auto lock = rt.LockDevices();
        rt.RefreshDevicesNamesList();
        if (rt.DeviceIndexOut(u"ALSA:kyvnull") != expected) ++wrong;
      } else {
        // This worker uses no lock; any moment where the name is missing or its index differs
        // counts as wrong.
        TDeviceNamesList names;
        rt.DevicesNamesListOut(names);
        if (!Contains(names, u"ALSA:kyvnull")) ++wrong;
        if (rt.DeviceIndexOutTrimmed(u"ALSA:kyvnull") != expected) ++wrong;
      }
    }
  };
  std::thread a(worker, true), b(worker, false);
  a.join();
  b.join();
  // 300 rounds on each thread with not one mismatch.
  EXPECT_EQ(wrong.load(), 0);
}

// A failed lookup restarts the library only while no stream is in use: a
// restart would end the stream under its reader.
TEST(AudioRTNoInfile, LookupRestartsTheLibraryOnlyWithoutAStreamInUse) {
  TKyvTestAlsa alsa;
  auto rt = MakeAudioRT();
  TKyvAudioDeviceIOPa io(rt.get());
  int32_t count = 0;
  // A lookup with false as first argument that succeeds does not restart the library.
  const int32_t dev = io.FindDevice(false, u"ALSA:kyvnull", count);
  ASSERT_GE(dev, 0);
  EXPECT_EQ(rt->ReinitCount(), 0);
  PaStreamParameters params;
  Pa_tzq_PopulateStreamParameters(&params, dev, 1, paInt16, 0.04, nullptr);
  PaStream* stream = nullptr;
  io.OpenStream(stream, nullptr, &params, 8000, 320, paNoFlag);
  io.StartStream(stream);
  // A failed lookup with true while a stream is started leaves the restart count at 0.
  EXPECT_EQ(io.FindDevice(true, u"ALSA:missing", count), -1);
  EXPECT_EQ(rt->ReinitCount(), 0);
  std::vector<int16_t> silence(320);
  // The stream still works after that lookup.
  EXPECT_EQ(io.WriteStream(stream, silence.data(), 320), paNoError);
  io.AbortStream(stream);
  io.CloseStream(stream);

  // A failed open counts as no stream.
  params.device = 100000;
  // Device 100000 makes the open throw, so no stream is in use afterwards.
  EXPECT_THROW(io.OpenStream(stream, nullptr, &params, 8000, 320, paNoFlag), EPortAudioException);
  {
    TKyvIgnoreLibraryLeaks ignore;
    // The restart reloads the ALSA plugins, so the leak guard covers it.
    EXPECT_EQ(io.FindDevice(true, u"ALSA:missing", count), -1);
  }
  EXPECT_EQ(rt->ReinitCount(), 1);
  // After the restart the count argument holds a positive value.
  EXPECT_GT(count, 0);
  EXPECT_GE(io.FindDevice(false, u"ALSA:kyvnull", count), 0);
  // A later successful lookup adds no further restart.
  EXPECT_EQ(rt->ReinitCount(), 1);
}
