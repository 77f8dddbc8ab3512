// The manager's commands and properties: what is passed through to a worker,
// the clamps of the manager's own settings, the AGC and filter settings that
// reach the manager thread's working copies, external files and the wait for
// the threads.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "connection/tzq_kyv_server.h"
#include "mngr_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/support/kyv_test_raises.h"
#include "tests/support/kyv_test_tempdir.h"

using namespace kyvmngr;

// A single manager serves every row. Each row sets one value and reads it back, showing where an
// unset, low or high input lands: proxy time-out 0 gives 5 and 50 gives 20; guard time 0 gives the
// default of 20 minutes, read as 20 * 60000 ticks; hour interval 7 gives 60 and 1 gives 2.
TEST(MngrPropsThreaded, ClampsOfTheForwardedAndOwnSettings) {
  FakeRig rig;
  TKyvManager& m = *rig.m;
  struct Row {
    const char* name;
    std::function<void(int32_t)> set;
    std::function<int64_t()> get;
    int32_t value;
    int64_t want;
  };
  // Rows for the DTMF settings read -1 here because this rig has no audio engine; with one (see
  // AudioEngineSettingsPassThrough) the write takes effect.
  const Row rows[] = {
      {"proxy time-out unset", [&](int32_t v) { m.SetProxyConnectTimeout(v); }, [&] { return m.ProxyConnectTimeout(); },
       0, 5},
      {"proxy time-out high", [&](int32_t v) { m.SetProxyConnectTimeout(v); }, [&] { return m.ProxyConnectTimeout(); },
       50, 20},
      {"connect time-out high", [&](int32_t v) { m.SetServerConnectTimeout(v); },
       [&] { return m.ServerConnectTimeout(); }, 100, 30},
      {"connect time-out low", [&](int32_t v) { m.SetServerConnectTimeout(v); },
       [&] { return m.ServerConnectTimeout(); }, 1, 3},
      {"activity time-out low", [&](int32_t v) { m.SetServerActivityTimeout(v); },
       [&] { return m.ServerActivityTimeout(); }, 1, 3},
      {"activity time-out high", [&](int32_t v) { m.SetServerActivityTimeout(v); },
       [&] { return m.ServerActivityTimeout(); }, 99, 30},
      {"reconnect count low", [&](int32_t v) { m.SetServerReconnectCount(v); },
       [&] { return m.ServerReconnectCount(); }, 1, 2},
      {"reconnect count high", [&](int32_t v) { m.SetServerReconnectCount(v); },
       [&] { return m.ServerReconnectCount(); }, 11, 10},
      {"reconnect interval low", [&](int32_t v) { m.SetServerReconnectInterval(v); },
       [&] { return m.ServerReconnectInterval(); }, 10, 1000},
      {"reconnect interval high", [&](int32_t v) { m.SetServerReconnectInterval(v); },
       [&] { return m.ServerReconnectInterval(); }, 400000, 300000},
      {"guard time unset", [&](int32_t v) { m.SetInvalidStaticPasswordGuardTime(v); },
       [&] { return m.InvalidStaticPasswordGuardTimeTicks(); }, 0, 20 * 60000},
      {"guard time low", [&](int32_t v) { m.SetInvalidStaticPasswordGuardTime(v); },
       [&] { return m.InvalidStaticPasswordGuardTime(); }, 1, 2},
      {"audio dead time-out unset", [&](int32_t v) { m.SetAudioDeadTimeout(v); }, [&] { return m.AudioDeadTimeout(); },
       0, 5},
      {"audio dead interval unset", [&](int32_t v) { m.SetAudioDeadInterval(v); },
       [&] { return m.AudioDeadInterval(); }, -3, 25},
      {"AGC level high", [&](int32_t v) { m.SetCaptAGCLevel(v); }, [&] { return m.CaptAGCLevel(); }, 120, 100},
      {"AGC level low", [&](int32_t v) { m.SetPlayAGCLevel(v); }, [&] { return m.PlayAGCLevel(); }, 10, 50},
      {"AGC gain high", [&](int32_t v) { m.SetCaptAGCMaxGain(static_cast<float>(v)); },
       [&] { return static_cast<int64_t>(m.CaptAGCMaxGain()); }, 90, 60},
      {"filter order unset", [&](int32_t v) { m.SetCaptHPFOrder(v); }, [&] { return m.CaptHPFOrder(); }, -1, 5},
      {"filter order low", [&](int32_t v) { m.SetPlayHPFOrder(v); }, [&] { return m.PlayHPFOrder(); }, 1, 2},
      {"filter order high", [&](int32_t v) { m.SetCaptHPFOrder(v); }, [&] { return m.CaptHPFOrder(); }, 20, 10},
      // Without an audio engine only the DTMF settings are safe: -1, writes ignored.
      {"DTMF factor without engine", [&](int32_t v) { m.SetCaptDtmfFactor(v); }, [&] { return m.CaptDtmfFactor(); },
       3, -1},
      {"DTMF silence without engine", [&](int32_t v) { m.SetCaptDtmfSilenceThreshold(v); },
       [&] { return m.CaptDtmfSilenceThreshold(); }, 3, -1},
      // The roads' and the hours' settings.
      {"courtesy delay negative", [&](int32_t v) { m.SetCourtesyDelay(v); }, [&] { return m.CourtesyDelay(); }, -5, 0},
      {"courtesy delay high", [&](int32_t v) { m.SetCourtesyDelay(v); }, [&] { return m.CourtesyDelay(); }, 9000,
       2000},
      {"squelch settling unset", [&](int32_t v) { m.SetSquelchSettlingTime(v); },
       [&] { return m.SquelchSettlingTime(); }, 0, 1},
      {"squelch settling in high", [&](int32_t v) { m.SetSquelchSettlingTimeIn(v); },
       [&] { return m.SquelchSettlingTimeIn(); }, 20000, 10000},
      {"skip short rounds to blocks", [&](int32_t v) { m.SetSkipShortTime(v); }, [&] { return m.SkipShortTime(); },
       130, 120},
      {"carrier catch high", [&](int32_t v) { m.SetCarrierCatchTime(static_cast<TTzqTick32>(v)); },
       [&] { return m.CarrierCatchTime(); }, 9000, 5000},
      {"carrier lost negative", [&](int32_t v) { m.SetCarrierLostTime(static_cast<TTzqTick32>(v)); },
       [&] { return m.CarrierLostTime(); }, -1, 0},
      {"tone-squelch lead high", [&](int32_t v) { m.SetCTCSSWakeTime(v); }, [&] { return m.CTCSSWakeTime(); }, 4000,
       1000},
      {"hour interval not a divisor", [&](int32_t v) { m.SetHourInterval(v); }, [&] { return m.HourInterval(); }, 7,
       60},
      {"hour interval of one minute", [&](int32_t v) { m.SetHourInterval(v); }, [&] { return m.HourInterval(); }, 1,
       2},
  };
  // The set comes first and the read right after. SCOPED_TRACE names the row in any failure, since
  // all rows share the loop.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.set(row.value);
    EXPECT_EQ(row.get(), row.want);
  }
  // Without an audio engine the rate reads 44100, capture is not 8-bit and the manager is not
  // connected.
  EXPECT_EQ(m.DefaultSampleRate(), 44100);
  EXPECT_FALSE(m.Capt8Bit());
  EXPECT_FALSE(m.IsConnected());
  // The list starts with an entry, so the check shows it is emptied rather than left as it came.
  TDeviceNamesList names{u"left over"};
  m.AudioDevicesNamesListIn(names);
  EXPECT_TRUE(names.empty());
}

// The record's values go through the same clamps as the single setters: 0 becomes 5, 100 becomes
// 30 and 2 becomes 3, while the other proxy fields and PreferIPv4 pass unchanged.
TEST(MngrPropsThreaded, InternetRecordGoesToTheConnectionMakerThroughTheClamps) {
  FakeRig rig;
  TKyvInternetParameters inet;
  inet.int_ProxyType = KYV_PROXY_TYPE_HTTP;
  inet.int_ProxyAddress = u"proxy.example";
  inet.ProxyPort = 3128;
  inet.ProxyCharsetName = u"UTF-8";
  inet.ProxyUsername = u"u";
  inet.ProxyPassword = u"p";
  inet.int_ProxyConnectTimeout = 0;
  inet.int_ServerConnectTimeout = 100;
  inet.int_ServerActivityTimeout = 2;
  inet.PreferIPv4 = true;
  rig.m->SetInternetParams(inet);
  EXPECT_EQ(rig.m->ProxyType(), KYV_PROXY_TYPE_HTTP);
  EXPECT_EQ(U8(rig.m->ProxyAddress()), "proxy.example");
  EXPECT_EQ(rig.m->ProxyPort(), 3128);
  EXPECT_EQ(U8(rig.m->ProxyCharsetName()), "UTF-8");
  EXPECT_EQ(U8(rig.m->ProxyUsername()), "u");
  EXPECT_EQ(U8(rig.m->ProxyPassword()), "p");
  EXPECT_EQ(rig.m->ProxyConnectTimeout(), 5);
  EXPECT_EQ(rig.m->ServerConnectTimeout(), 30);
  EXPECT_EQ(rig.m->ServerActivityTimeout(), 3);
  EXPECT_TRUE(rig.m->ServerPreferIPv4());
}

// The engine flags forbid AGC and filters; a changed value is written back
// into the [Audio] record (the capture filter switch too, the playback one
// not); an unchanged one writes nothing; the manager thread's working copy
// takes the value at its next pass and starts afresh.
TEST(MngrPropsThreaded, AgcAndFilterSettings) {
  {
    // These flags forbid AGC and filters: every enable call is ignored and each switch still reads
    // false.
    FakeRig rig(mf_NO_AUDIO | mf_NO_AGC | mf_NO_HPF);
    rig.m->SetCaptAGCEnabled(true);
    rig.m->SetPlayAGCEnabled(true);
    rig.m->SetCaptHPFEnabled(true);
    rig.m->SetPlayHPFEnabled(true);
    EXPECT_FALSE(rig.m->CaptAGCEnabled());
    EXPECT_FALSE(rig.m->PlayAGCEnabled());
    EXPECT_FALSE(rig.m->CaptHPFEnabled());
    EXPECT_FALSE(rig.m->PlayHPFEnabled());
  }
  // The level in the [Audio] record is what the manager reports once created (70).
  TKyvAudioParams audio;
  audio.CaptAGC.Level = 70;
  TKyvConfigLinker linker;
  linker.Audio = &audio;
  FakeRig rig(mf_NO_AUDIO, nullptr, &linker);
  ASSERT_TRUE(rig.WaitForWaits(1));
  EXPECT_EQ(rig.m->CaptAGCLevel(), 70);
  // 120 is clamped to 100, and the clamped value is written back into the record.
  rig.m->SetCaptAGCLevel(120);
  EXPECT_EQ(rig.m->CaptAGCLevel(), 100);
  EXPECT_EQ(audio.CaptAGC.Level.Load(), 100);
  // The record is changed from outside. Setting the value the manager already holds (100) writes
  // nothing, so the record keeps 77.
  audio.CaptAGC.Level = 77;
  rig.m->SetCaptAGCLevel(100);
  EXPECT_EQ(audio.CaptAGC.Level.Load(), 77);
  rig.m->SetCaptAGCEnabled(true);
  EXPECT_EQ(audio.CaptAGC.Enabled.Load(), 1);
  // The capture filter switch is written into the record. The playback one is kept only by the
  // manager, which still reports it on.
  rig.m->SetCaptHPFEnabled(true);
  EXPECT_TRUE(audio.CaptHPFEnabled.Load());
  rig.m->SetPlayHPFEnabled(true);
  EXPECT_FALSE(audio.PlayHPFEnabled);
  EXPECT_TRUE(rig.m->PlayHPFEnabled());
  // The wake runs one pass, in which the working copy takes the new values. Halt ends the thread,
  // so the copy is read while nothing else touches it; Working is false because the copy starts
  // afresh.
  ASSERT_TRUE(rig.Fire([&] { MA::Wake(*rig.m, me_Int_ShowInfo); }));
  rig.Halt();
  const TKyvAGCParamsWork agc = MA::CaptAGC(*rig.m);
  EXPECT_TRUE(agc.agcpw_Enabled);
  EXPECT_EQ(agc.Level, 100);
  EXPECT_FALSE(agc.Working);
}

TEST(MngrPropsThreaded, AudioEngineSettingsPassThrough) {
  TKyvAudioParams audio = FakeAudioParams();
  TKyvSystemParameters system;
  TKyvConfigLinker linker;
  linker.Audio = &audio;
  linker.System = &system;
  // With a fake audio stream there is an engine: capture without 48K runs at 8000, playback with
  // it at 44100, and a DTMF factor write is no longer ignored.
  FakeRig rig(0, nullptr, &linker, std::make_shared<TKyvFakeAudioIO>());
  ASSERT_TRUE(rig.WaitForWaits(1));
  rig.m->SetCaptMode48K(false);
  EXPECT_EQ(rig.m->CaptSampleRate(), 8000);
  EXPECT_FALSE(rig.m->CaptMode48K());
  rig.m->SetPlayMode48K(true);
  EXPECT_EQ(rig.m->PlaySampleRate(), 44100);
  EXPECT_TRUE(rig.m->PlayMode48K());
  rig.m->SetCaptDtmfFactor(3);
  EXPECT_NE(rig.m->CaptDtmfFactor(), -1);
}

// An empty name and a missing file each raise their message and queue nothing. A file that exists
// is queued even though it holds only four bytes.
TEST(MngrPropsThreaded, ExternalFilesAreCheckedBeforeTheyAreQueued) {
  FakeRig rig;
  KyvTestTempDir dir;
  EXPECT_EQ(KyvRaisedText([&] { rig.m->RegisterExternalFile(u""); }), "Empty external file name");
  const std::string missing = dir.Path() + "/none.wav";
  EXPECT_EQ(KyvRaisedText([&] { rig.m->RegisterExternalFile(AsciiToText(missing.c_str())); }),
            "File does not exist: \"" + missing + "\"");
  EXPECT_EQ(MA::Reader(*rig.m).ExtFilesCount(), 0u);
  const std::string there = dir.File("there.wav");
  std::ofstream(there) << "RIFF";
  rig.m->RegisterExternalFile(AsciiToText(there.c_str()));
  EXPECT_EQ(MA::Reader(*rig.m).ExtFilesCount(), 1u);
  // Playing the queued files wakes the manager, and that pass completes.
  EXPECT_TRUE(rig.Fire([&] { rig.m->PlayExternalFiles(); }));
}

TEST(MngrPropsThreaded, MuteModeAndFatalAbort) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  ASSERT_TRUE(rig.Fire([&] { rig.m->SetMuteMode(kmm_MuteAll); }));
  EXPECT_EQ(rig.m->MuteMode(), kmm_MuteAll);
  // After FatalAbort the manager reports Finished. The second call must return without raising.
  rig.m->FatalAbort();
  EXPECT_TRUE(rig.m->Finished());
  rig.m->FatalAbort();  // a second time: nothing left to stop
}

// The workers of this rig never start their threads.
TEST(MngrPropsThreaded, WaitForThreadsGivesUpAfterAHundredTests) {
  // The rig's workers never start, so the wait runs its full course: it must take at least 1.5 s
  // before it raises.
  FakeRig rig;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(KyvRaisedText([&] { rig.m->WaitForAllThreadsAreStarted(); }), "Threads are not started in time");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
}

// Without a [Server] record the defaults stay.
TEST(MngrPropsThreaded, DefaultsWithoutAServerRecord) {
  // Guard time 20 here matches the 20 * 60000 ticks an unset value gives in the clamp rows.
  FakeRig rig;
  EXPECT_TRUE(rig.m->RxTxHookScript().empty());
  EXPECT_EQ(rig.m->InvalidStaticPasswordGuardTime(), 20);
  EXPECT_EQ(rig.m->BackupServerMode(), bsm_YES);
  EXPECT_EQ(rig.m->FactBackupMode(), bm_MAIN);
}

TEST(MngrEventsThreaded, InfoLinesArriveInOrderAndNothingWaitsWithoutAHandler) {
  {
    FakeRig rig;
    ASSERT_TRUE(rig.WaitForWaits(1));
    rig.front.lines.clear();
    // Three lines raised back to back must arrive in the order raised, each carrying the CHECKER
    // prefix.
    for (const char16_t* t : {u"one", u"two", u"three"}) MA::Checker(*rig.m).OnInfo(t);
    ASSERT_TRUE(rig.front.PumpUntil([&] { return rig.front.lines.size() >= 3; }));
    EXPECT_EQ(rig.front.lines,
              (std::vector<std::string>{"Info: CHECKER: one", "Info: CHECKER: two", "Info: CHECKER: three"}));
  }
  // The bind callback clears the info handler. A warning posted afterwards is not kept, so GetInfo
  // finds nothing, and no line waits for a handler that would never take it.
  FakeRig rig(mf_NO_AUDIO, [](TKyvManager& m) { m.OnInfo = nullptr; });
  MA::PostWarning(*rig.m, u"nobody listens");
  std::u16string t;
  EXPECT_FALSE(rig.m->GetInfo(t));
}
