// The transmit, receive and sound roads of the whole engine against the
// scripted test server: COS, PTT and LIGHT on FILE lines, the audio engine on
// its fake stream (8 kHz, real time), GSM voice made and decoded by sox.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "foundation/tzq_date.h"
#include "tests/engine/mngr_e2e_util.h"
#include "tests/audio/audio_test_util.h"
#include "tests/connection/proto_test_util.h"
#include "tests/support/kyv_test_require.h"
#include "tests/support/kyv_test_script.h"

using namespace kyvmngr;

using audio_test::Sh;

namespace {

// Our transmission runs (the carrier on the COS line, approved, LIGHT up),
// or a reception has keyed the PTT.
bool RunGoesOn(Roads& aRoads, const KyvTestTempDir& aDir, bool aTx) {
  if (!aTx) return aRoads.e.front.PumpUntil([&] { return Exists(aDir.File("ptt")); }, 10000);
  Touch(aDir.File("cos"));
  return aRoads.Until("TxApproved") && aRoads.e.front.PumpUntil([&] { return Exists(aDir.File("light")); }, 2000);
}

}  // namespace

// Voice frames key the PTT (unless muted), playback is exactly sox's decode
// of the frames after the tone-squelch lead, and the end lowers the PTT.
TEST(MngrRoadsThreaded, WholeReceptionInEveryMuteMode) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice v = SoxTone(dir.Path(), 40, 700);
  const struct {
    TKyvMuteMode mode;
    bool keyed;
  } cases[] = {{kmm_MuteNo, true}, {kmm_MuteServer, false}, {kmm_MuteAll, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    KyvTestPeer srv = KyvTestPeer::TestServer(Script(Wait(300) + Frames(v, 0, 8) + Send(kStopRx)));
    Roads r(srv.Port(), dir.Path(), c.mode);
    ASSERT_TRUE(r.Connected()) << ::testing::PrintToString(r.e.front.lines);
    bool sawKeyedFile = false;
    ASSERT_TRUE(r.e.front.PumpUntil([&] {
      sawKeyedFile = sawKeyedFile || Exists(dir.File("ptt"));
      return r.e.front.Has("RxStop") && r.e.m->State() == MGR_STATE_CONNECTED;
    }, 15000)) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_EQ(sawKeyedFile, c.keyed);
    // The stop is reported first, the line falls in the same step.
    EXPECT_TRUE(r.e.front.PumpUntil([&] { return !r.e.m->PttStatus(); }, 2000));
    EXPECT_TRUE(r.e.front.PumpUntil([&] { return !Exists(dir.File("ptt")); }, 2000));
    EXPECT_EQ(r.e.front.Count("RxStop"), 1);
    if (c.keyed)
      EXPECT_EQ(r.Only({"Ptt"}), (std::vector<std::string>{"Ptt: 1", "Ptt: 0"}));
    else
      EXPECT_TRUE(r.Only({"Ptt"}).empty());
    const std::vector<int16_t> played = r.Played();
    if (c.keyed) {
      // The PTT was down before: 200 ms of silence lead the voice, which is
      // sox's decode sample for sample.
      EXPECT_GE(FirstSound(played), 1600);
      EXPECT_GE(Find(WithoutGaps(played), Trimmed(v.pcm)), 0);
    } else {
      EXPECT_EQ(MaxAbs(played), 0);
    }
    r.Stop();
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
  }
}

// Two talkers with no gap make one reception: one PTT key, two starts, one
// stop, and both voices played in order.
TEST(MngrRoadsThreaded, TwoTalkersBackToBackAreOneReception) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice ab = SoxTones(dir.Path(), {{20, 600}, {20, 1100}});
  KyvTestPeer srv =
      KyvTestPeer::TestServer(Script(Wait(300) + Frames(ab, 0, 4) + Frames(ab, 20, 4, 2) + Send(kStopRx)));
  Roads r(srv.Port(), dir.Path());
  ASSERT_TRUE(r.Connected());
  ASSERT_TRUE(r.e.front.PumpUntil([&] {
    return r.e.front.Has("RxStop") && r.e.m->State() == MGR_STATE_CONNECTED;
  }, 15000)) << ::testing::PrintToString(r.e.front.lines);
  r.e.front.Pump(300);
  EXPECT_EQ(r.Only({"Rx", "Ptt"}),
            (std::vector<std::string>{"Ptt: 1", "RxStart: 7", "RxStart: 8", "RxStop", "Ptt: 0"}));
  // Not a block of either talker is lost at the change.
  EXPECT_GE(Find(WithoutGaps(r.Played()), Trimmed(ab.pcm)), 0);
  r.Stop();
}

// A burst far faster than real time (8 s of voice in 0.4 s) runs into the
// play-buffer limit: the late audio is dropped, but only by whole frames of
// five blocks. What plays is runs of whole frames in their order; never a
// fragment of a frame between dropped ones (a chirp).
TEST(MngrRoadsThreaded, BurstOverThePlayBufferLimitPlaysOnlyWholeFrames) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const int kFrames = 40;
  const Voice v = MarkedBlocks(dir.Path(), kFrames * 5);
  std::string burst;
  for (int f = 0; f < kFrames; ++f)
    burst += Send(std::string("\x02\x00\x01", 3) + v.gsm.substr(static_cast<size_t>(f) * 325, 325)) + Wait(10);
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(Wait(300) + burst + Send(kStopRx)));
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {}, 1.0,
          [](Engine& en) { en.setup.Audio.PlayBufferLimitTime = 1200; });
  ASSERT_TRUE(r.Connected());
  ASSERT_TRUE(r.e.front.PumpUntil([&] {
    return r.e.front.Has("RxStop") && r.e.m->State() == MGR_STATE_CONNECTED;
  }, 20000)) << ::testing::PrintToString(r.e.front.lines);
  r.Stop();
  const std::vector<int> played = PlayedBlocks(r.Played(), v);
  SCOPED_TRACE(::testing::PrintToString(played));
  ASSERT_FALSE(played.empty());
  // Runs of consecutive blocks, each of whole frames.
  std::vector<std::pair<int, int>> runs;  // first block, length
  for (size_t i = 0; i < played.size(); ++i) {
    ASSERT_GE(played[i], 0) << "a block that was never sent, at " << i;
    if (i > 0) {
      ASSERT_GT(played[i], played[i - 1]) << "out of order at " << i;
    }
    if (i > 0 && played[i] == played[i - 1] + 1)
      ++runs.back().second;
    else
      runs.emplace_back(played[i], 1);
  }
  for (auto [first, length] : runs) {
    EXPECT_EQ(first % 5, 0) << "a run from block " << first;
    EXPECT_EQ(length % 5, 0) << "a run from block " << first << " of " << length;
  }
  // The first run fills the limit (1200 ms: 30 blocks, and the lead);
  // frames were dropped, and later ones let in as the queue drained.
  EXPECT_EQ(runs.front().first, 0);
  EXPECT_GE(runs.front().second, 25);
  EXPECT_GE(runs.size(), 2u);
}

// COS -> "TX0" -> approval -> LIGHT -> "TX1" frames of the captured tone ->
// COS off -> last frame -> "RX0" -> the courtesy sound with the PTT keyed.
TEST(MngrRoadsThreaded, WholeTransmissionEndsWithTheCourtesySound) {
  KyvTestTempDir dir;
  KyvTestPeer srv = KyvTestPeer::TestServer(
      Script(Expect("TX0\\r\\n") + Send(std::string("\x01\x00\x01", 3)) + Expect("RX0\\r\\n", 20000)));
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {csnd_Courtesy});
  {
    std::lock_guard<std::mutex> lock(r.e.io->m);  // the engine's thread reads it
    r.e.io->Source = [](uint64_t n) {
      return static_cast<int16_t>(8000 * std::sin(2 * 3.14159265358979 * 1000.0 * static_cast<double>(n) / 8000.0));
    };
  }
  ASSERT_TRUE(r.Connected());
  Touch(dir.File("cos"));
  ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
  EXPECT_EQ(r.e.m->State(), MGR_STATE_TX);
  ASSERT_TRUE(r.e.front.PumpUntil([&] { return Exists(dir.File("light")); }, 2000));
  EXPECT_TRUE(r.Gone(dir.File("ptt")));
  r.e.front.Pump(1100);
  unlink(dir.File("cos").c_str());
  ASSERT_TRUE(r.Until("ServiceSoundStop")) << ::testing::PrintToString(r.e.front.lines);
  r.e.front.Pump(200);
  EXPECT_EQ(r.e.m->State(), MGR_STATE_CONNECTED);
  EXPECT_TRUE(r.Gone(dir.File("ptt")));
  EXPECT_TRUE(r.Gone(dir.File("light")));
  EXPECT_EQ(r.Only({"Carrier", "Tx", "ServiceSound", "Ptt", "Light"}),
            (std::vector<std::string>{"CarrierOn", "TxRequested", "Light: 1", "TxApproved", "CarrierOff",
                                      "TxWaitsDataEnded", "TxDataEnded", "Light: 0", "TxStopped", "Ptt: 1",
                                      "ServiceSoundStart: 0", "Ptt: 0", "ServiceSoundStop"}));
  // The courtesy sound reached the device.
  EXPECT_GT(MaxAbs(r.Played()), 0);
  r.Stop();
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
  const std::string got = rec.Received(0);
  const size_t tx0 = got.find("TX0\r\n"), rx0 = got.rfind("RX0\r\n");
  ASSERT_NE(tx0, std::string::npos);
  ASSERT_NE(rx0, std::string::npos);
  std::vector<std::string> frames;
  for (size_t p = got.find("TX1\r\n", tx0); p != std::string::npos && p < rx0; p = got.find("TX1\r\n", p + 330))
    frames.push_back(got.substr(p + 5, 325));
  // About 1.1 s of speech: five or more frames, then the RX0 line.
  EXPECT_GE(frames.size(), 5u);
  // A tone, not silence: the blocks differ from the silent block.
  const std::string silent =
      kyvproto::Hex(std::string("\x20\x48\x17\xd6\x84\x02\x80\x24\x49\x92\x24\x89\x02\x80", 14));
  int toned = 0;
  for (const auto& f : frames)
    if (kyvproto::Hex(f.substr(0, 14)) != silent) ++toned;
  EXPECT_GE(toned, static_cast<int>(frames.size()) - 2);
}

// A capture device whose clock runs far ahead of ours (four times real
// time; the engine holds back only reads that never wait) runs far ahead of
// the sending: the transmit ring
// keeps only its bound of newest blocks, the oldest go back to the pool,
// counted, with one warning, so the pool that receive also needs never runs
// dry, and the end of the transmission does not wait for a long backlog.
TEST(MngrRoadsThreaded, UnpacedCaptureNeitherEmptiesThePoolNorDelaysTheEnd) {
  KyvTestTempDir dir;
  KyvTestPeer srv = KyvTestPeer::TestServer(
      Script(Expect("TX0\\r\\n") + Send(std::string("\x01\x00\x01", 3)) + Expect("RX0\\r\\n", 30000)));
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {}, 4.0);
  {
    std::lock_guard<std::mutex> lock(r.e.io->m);  // the engine's thread reads it
    r.e.io->Source = [](uint64_t n) { return static_cast<int16_t>(6000 * std::sin(0.785 * static_cast<double>(n))); };
  }
  ASSERT_TRUE(r.Connected());
  Touch(dir.File("cos"));
  ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
  int32_t minPool = r.e.m->BufferPoolCount(), maxRing = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2000);
  while (std::chrono::steady_clock::now() < until) {
    r.e.front.Pump(10);
    minPool = std::min(minPool, r.e.m->BufferPoolCount());
    maxRing = std::max(maxRing, MA::TxBufCount(*r.e.m));
  }
  EXPECT_LE(maxRing, TKyvManager::cTxBacklogBlocks);
  // The audio engine keeps a second, the ring its bound, the protocol one
  // batch of 64: most of the 750 blocks stay free.
  EXPECT_GE(minPool, 750 - 40 - TKyvManager::cTxBacklogBlocks - 64);
  EXPECT_GT(r.e.m->TxDroppedBlocks(), 0);
  unlink(dir.File("cos").c_str());
  const auto carrierOff = std::chrono::steady_clock::now();
  ASSERT_TRUE(r.Until("TxStopped", 15000)) << ::testing::PrintToString(r.e.front.lines);
  // At most the bound's 3 s of backlog is still sent after the carrier.
  EXPECT_LT(std::chrono::steady_clock::now() - carrierOff, std::chrono::milliseconds(6000));
  EXPECT_FALSE(r.e.front.Has("AudioBufferPoolUnderflow"));
  EXPECT_EQ(r.e.front.Count("Info: WARNING: TX: the capture runs ahead of the sending"), 1)
      << ::testing::PrintToString(r.e.front.lines);
  EXPECT_TRUE(r.Gone(dir.File("ptt")));
  EXPECT_TRUE(r.Gone(dir.File("light")));
  // The protocol thread ends the transmission after TxStopped reached us:
  // once it is idle it has sent "RX0" before it can serve the stop.
  ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.m->Protocol()->State() == PROTO_STATE_IDLE; }, 5000));
  r.Stop();
  KyvPeerRecording rec = srv.StopAndRecord();
  EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
}

// The server takes the channel for another talker while we transmit: our
// transmission ends without a courtesy sound and the reception it queued is
// played, not lost.
TEST(MngrRoadsThreaded, VoiceDuringOurTransmissionIsPlayed) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice v = SoxTone(dir.Path(), 20, 900);
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(Expect("TX0\\r\\n") + Send(std::string("\x01\x00\x01", 3)) +
                                                   Expect("TX1\\r\\n") + Wait(400) + Frames(v, 0, 4) +
                                                   Send(kStopRx)));
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {csnd_Courtesy});
  ASSERT_TRUE(r.Connected());
  Touch(dir.File("cos"));
  ASSERT_TRUE(r.Until("TxAbortedByServer")) << ::testing::PrintToString(r.e.front.lines);
  unlink(dir.File("cos").c_str());
  ASSERT_TRUE(r.e.front.PumpUntil([&] {
    return r.e.front.Has("RxStop") && r.e.m->State() == MGR_STATE_CONNECTED;
  }, 15000)) << ::testing::PrintToString(r.e.front.lines);
  r.e.front.Pump(300);
  EXPECT_FALSE(r.e.front.Has("TxStopped"));
  EXPECT_FALSE(r.e.front.Has("ServiceSoundStart"));
  EXPECT_GE(Find(WithoutGaps(r.Played()), Trimmed(v.pcm)), 0);
  EXPECT_FALSE(r.e.m->PttStatus());
  EXPECT_TRUE(r.Gone(dir.File("ptt")));
  EXPECT_TRUE(r.Gone(dir.File("light")));
  r.Stop();
}

// Whatever ends a reception or a sound in its middle, the PTT ends lowered.
TEST(MngrRoadsThreaded, FaultsInTheMiddleLeavePttDown) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice v = SoxTone(dir.Path(), 60, 700);
  const std::string voice = Wait(300) + Frames(v, 0, 12) + Send(kStopRx);
  enum Fault { ServerCloses, DeviceFails, EngineStops };
  for (Fault f : {ServerCloses, DeviceFails, EngineStops}) {
    SCOPED_TRACE(static_cast<int>(f));
    KyvTestPeer srv = KyvTestPeer::TestServer(
        f == ServerCloses ? Script(Wait(300) + Frames(v, 0, 4), R"({"op":"close"})") : Script(voice));
    Roads r(srv.Port(), dir.Path());
    ASSERT_TRUE(r.Connected());
    ASSERT_TRUE(r.e.front.PumpUntil([&] { return Exists(dir.File("ptt")); }, 10000));
    if (f == DeviceFails) r.e.io->FailAll(false, paUnanticipatedHostError);
    if (f == EngineStops) {
      r.Stop();
    } else {
      EXPECT_TRUE(r.e.front.PumpUntil([&] { return !r.e.m->PttStatus() && !Exists(dir.File("ptt")); }, 15000))
          << ::testing::PrintToString(r.e.front.lines);
    }
    EXPECT_FALSE(r.e.m->PttStatus());
    EXPECT_FALSE(Exists(dir.File("ptt")));
    if (f != EngineStops) r.Stop();
  }
}

// Faults in the middle of a transmission: the server closes, the engine
// stops, or the capture device fails (the radio's carrier then still ends
// the transmission, with nothing left to capture). LIGHT and PTT end
// lowered and the engine leaves the transmit states.
TEST(MngrRoadsThreaded, FaultsInTheMiddleOfATransmissionLeaveTheLinesDown) {
  enum Fault { ServerCloses, DeviceFails, EngineStops };
  for (Fault f : {ServerCloses, DeviceFails, EngineStops}) {
    SCOPED_TRACE(static_cast<int>(f));
    KyvTestTempDir dir;
    const std::string tx = Expect("TX0\\r\\n") + Send(std::string("\x01\x00\x01", 3));
    KyvTestPeer srv = KyvTestPeer::TestServer(f == ServerCloses ? Script(tx + Wait(800), R"({"op":"close"})")
                                                                : Script(tx));
    Roads r(srv.Port(), dir.Path());
    ASSERT_TRUE(r.Connected());
    Touch(dir.File("cos"));
    ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
    ASSERT_TRUE(r.e.front.PumpUntil([&] { return Exists(dir.File("light")); }, 2000));
    if (f == DeviceFails) r.e.io->FailAll(true, paUnanticipatedHostError);
    if (f == EngineStops) {
      r.Stop();
    } else {
      if (f == DeviceFails) {
        r.e.front.Pump(500);
        unlink(dir.File("cos").c_str());
      }
      EXPECT_TRUE(r.e.front.PumpUntil(
          [&] {
            return !r.e.m->LightStatus() && !Exists(dir.File("light")) && r.e.m->State() != MGR_STATE_TX &&
                   r.e.m->State() != MGR_STATE_TX_WAITS_FULL_FRAME;
          },
          15000))
          << ::testing::PrintToString(r.e.front.lines);
    }
    EXPECT_FALSE(r.e.m->LightStatus());
    EXPECT_FALSE(r.e.m->PttStatus());
    EXPECT_FALSE(Exists(dir.File("light")));
    EXPECT_FALSE(Exists(dir.File("ptt")));
    if (f != EngineStops) r.Stop();
  }
}

// The carrier falls while the request waits for the server. Before the
// approval the request is refused: "TX rejected", and the reject sound (when
// it is on) with the PTT keyed and lowered after it, so the user who let go
// early learns that nothing went out; the late approval starts nothing. An
// approval that comes with the carrier already gone (seen in the same pass,
// or after the fall was handled) is refused by nobody: the request ends
// without a sound. Every way ends in CONNECTED, and the next carrier asks
// again.
TEST(MngrRoadsThreaded, CarrierLostWhileRequested) {
  const std::string approve("\x01\x00\x01", 3);
  enum Approval { Late, InTheSamePass, AfterTheFall };
  const struct {
    const char* name;
    Approval approval;
    bool rejectSound;
    std::vector<std::string> events;
  } cases[] = {
      {"refused, with the reject sound", Late, true,
       {"CarrierOn", "TxRequested", "CarrierOff", "TxRejected", "Ptt: 1", "ServiceSoundStart: 4", "Ptt: 0",
        "ServiceSoundStop"}},
      {"refused, the reject sound off", Late, false, {"CarrierOn", "TxRequested", "CarrierOff", "TxRejected"}},
      {"approved in the pass that sees the fall", InTheSamePass, true, {"CarrierOn", "TxRequested", "CarrierOff"}},
      {"approved after the fall was handled", AfterTheFall, true, {"CarrierOn", "TxRequested", "CarrierOff"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    const std::string first = c.approval == Late            ? Wait(1500) + Send(approve)
                              : c.approval == InTheSamePass ? Send(approve) + Expect("RX0\\r\\n")
                                                            : Wait(1000) + Send(approve) + Expect("RX0\\r\\n");
    KyvTestPeer srv = KyvTestPeer::TestServer(
        Script(Expect("TX0\\r\\n") + first + Expect("TX0\\r\\n", 20000) + Send(approve)));
    std::vector<TKyvControlSound> sounds;
    if (c.rejectSound) sounds.push_back(csnd_Reject);
    Roads r(srv.Port(), dir.Path(), kmm_MuteNo, sounds);
    // The hooks hold the manager thread inside its event: the steps that
    // follow in its pass wait with it.
    const auto protoTx = [&] {
      for (int i = 0; i < 500 && r.e.m->Protocol()->State() != PROTO_STATE_TX; ++i) usleep(10000);
    };
    bool armed = true;
    r.onLine = [&](const std::string& aLine) {
      if (!armed || c.approval == Late) return;
      if (aLine == "TxRequested") {
        unlink(dir.File("cos").c_str());
        // In the same pass: the approval is in when the pass that reads the
        // fallen carrier begins. After the fall: the pass that reads it
        // begins first, and the approval comes while it handles the fall.
        if (c.approval == InTheSamePass) protoTx();
        usleep(200000);
      }
      if (aLine == "CarrierOff") {
        armed = false;
        if (c.approval == AfterTheFall) protoTx();
      }
    };
    ASSERT_TRUE(r.Connected());
    Touch(dir.File("cos"));
    ASSERT_TRUE(r.Until("TxRequested"));
    if (c.approval == Late) unlink(dir.File("cos").c_str());
    ASSERT_TRUE(r.Until("CarrierOff"));
    const std::string last = c.events.back();
    ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Has(last) && r.e.m->State() == MGR_STATE_CONNECTED; }))
        << ::testing::PrintToString(r.e.front.lines);
    r.e.front.Pump(c.approval == Late ? 2000 : 500);  // a late approval comes and goes
    EXPECT_EQ(int(r.e.m->State()), int(MGR_STATE_CONNECTED)) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_EQ(r.Only({"Carrier", "Tx", "ServiceSound", "Ptt", "Light"}), c.events);
    EXPECT_FALSE(r.e.m->PttStatus());
    EXPECT_FALSE(Exists(dir.File("ptt")));
    EXPECT_FALSE(Exists(dir.File("light")));
    if (c.rejectSound && c.approval == Late) {
      EXPECT_GT(MaxAbs(r.Played()), 0);
    }
    Touch(dir.File("cos"));
    ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_EQ(r.e.m->State(), MGR_STATE_TX);
    EXPECT_EQ(r.e.front.Count("TxRequested"), 2);
    unlink(dir.File("cos").c_str());
    r.e.front.Pump(300);
    r.Stop();
    EXPECT_FALSE(Exists(dir.File("ptt")));
    EXPECT_FALSE(Exists(dir.File("light")));
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
  }
}

// A network command keyed while we transmit waits for the end of the
// transmission: the client leaves the server only once the courtesy sound
// has played out or, with the courtesy sound off, once the transmission has
// ended; an hour announcement that cuts the courtesy sound takes its place,
// and the change follows the announcement. Then it logs in to the other
// network, and its voice reaches the radio with the PTT keyed.
TEST(MngrRoadsThreaded, DtmfNetworkChangeKeyedWhileTransmittingWaitsForTheEnd) {
  KYV_REQUIRE_TOOL("sox");
  const std::string approve("\x01\x00\x01", 3);
  const struct {
    const char* name;
    bool courtesy, hour;
    std::vector<std::string> sounds;  // between TxStopped and Disconnected
    const char* end;                  // the last line before the leave
  } cases[] = {
      {"courtesy sound", true, false, {"ServiceSoundStart: 0", "ServiceSoundStop"}, "ServiceSoundStop"},
      {"no courtesy sound", false, false, {}, "TxStopped"},
      {"the hour cuts the courtesy sound", true, true, {"ServiceSoundStart: 0", "ServiceSoundStop",
                                                        "ExternalSoundStart", "ExternalSoundStop"}, "ExternalSoundStop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    const Voice v = SoxTone(dir.Path(), 40, 700);
    KyvTestPeer srv = KyvTestPeer::TestServer(
        "{\"connections\":[" + Script(Expect("TX0\\r\\n") + Send(approve) + Expect("RX0\\r\\n", 20000)) + "," +
        Script(Wait(300) + Frames(v, 0, 8) + Send(kStopRx)) + "]}");
    auto keys = std::make_shared<audio_test::KeyQueue>();
    std::vector<TKyvControlSound> sounds;
    if (c.courtesy) sounds.push_back(csnd_Courtesy);
    if (c.hour) {
      ::mkdir(dir.File("hours").c_str(), 0755);
      Sh("sox -n -r 8000 -c 1 -b 16 -e signed " + dir.File("hours/10_15.wav") + " synth 0.5 sine 500 vol 0.5");
    }
    Roads r(srv.Port(), dir.Path(), kmm_MuteNo, sounds, 1.0, [&](Engine& en) {
      HearDtmf(en, keys);
      TKyvSetupData& s = en.setup;
      // The announcement clock stands just before a quarter past ten
      // until the courtesy sound starts.
      s.Hours.hrs_Enabled = c.hour;
      s.Hours.IntervalStr = u"15";
      s.Hours.GuardTime = -2;
      TDateTime t = 0;
      TryEncodeDateTime(2026, 12, 14, 10, 14, 58, 0, t);
      en.wallClock.store(t);
    });
    // No tone-squelch lead: the announcement clock runs with the wall clock.
    MA::SetCtcssWake(*r.e.m, 0);
    r.onLine = [&](const std::string& aLine) {
      if (aLine != "ServiceSoundStart: 0") return;
      TDateTime t = 0;
      TryEncodeDateTime(2026, 12, 14, 10, 15, 0, 50, t);
      r.e.wallClock.store(t);
    };
    r.e.m->SetDtmfCommandsText(u"*21:NET:Second");
    ASSERT_TRUE(r.Connected()) << ::testing::PrintToString(r.e.front.lines);
    Touch(dir.File("cos"));
    ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
    keys->Key(audio_test::SoxKeys(dir, "*21"));
    ASSERT_TRUE(r.Until("Info: DTMF command: *21:NETWORK:Second")) << ::testing::PrintToString(r.e.front.lines);
    // The command is taken, the transmission goes on.
    EXPECT_EQ(r.e.m->State(), MGR_STATE_TX);
    unlink(dir.File("cos").c_str());
    ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Count("ProtocolInitiated") >= 2; }, 20000))
        << ::testing::PrintToString(r.e.front.lines);
    const size_t relogged = r.e.front.lines.size();
    ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Has("RxStop") && r.e.m->State() == MGR_STATE_CONNECTED; },
                                    15000))
        << ::testing::PrintToString(r.e.front.lines);
    std::vector<std::string> want = {"ProtocolInitiated", "TxStopped"};
    want.insert(want.end(), c.sounds.begin(), c.sounds.end());
    want.insert(want.end(), {"Disconnected", "ProtocolInitiated"});
    EXPECT_EQ(r.Only({"ProtocolInitiated", "TxStopped", "ServiceSound", "ExternalSound", "Disconnected",
                      "PeerDisconnected"}),
              want)
        << ::testing::PrintToString(r.e.front.lines);
    // The protocol's own report of the leave follows, never precedes, the
    // end of the transmission and its sound.
    const auto& lines = r.e.front.lines;
    const auto first = [&](const std::string& aLine) {
      return std::find(lines.begin(), lines.end(), aLine) - lines.begin();
    };
    EXPECT_LT(first(c.end), first("Disconnecting"));
    // The other network's voice is relayed with the PTT keyed; the line
    // falls after the stop.
    const auto lowered = [&] { return std::count(lines.begin() + static_cast<long>(relogged), lines.end(), "Ptt: 0"); };
    EXPECT_TRUE(r.e.front.PumpUntil([&] { return lowered() > 0; }, 2000));
    const std::vector<std::string> after(lines.begin() + static_cast<long>(relogged), lines.end());
    const auto has = [&](const std::string& aLine) { return std::count(after.begin(), after.end(), aLine) == 1; };
    EXPECT_TRUE(has("Ptt: 1") && has("RxStart: 7") && has("Ptt: 0")) << ::testing::PrintToString(after);
    EXPECT_GE(Find(WithoutGaps(r.Played()), Trimmed(v.pcm)), 0);
    EXPECT_TRUE(r.Gone(dir.File("ptt")));
    EXPECT_TRUE(r.Gone(dir.File("light")));
    r.Stop();
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
    ASSERT_EQ(rec.Connections(), 2);
    EXPECT_NE(rec.Received(0).find("<NT>Net1</NT>"), std::string::npos);
    EXPECT_NE(rec.Received(1).find("<NT>Second</NT>"), std::string::npos);
  }
}

// After the login the connect script runs with its arguments. The file it
// names follows the ordinary connect sound to the radio with the PTT still
// keyed, and the PTT falls at its end. A script that names no file leaves
// the ordinary sound alone; a named file that is not there is reported, and
// the PTT falls all the same.
TEST(MngrRoadsThreaded, ConnectScriptNamesTheSoundAfterTheConnectSound) {
  KYV_REQUIRE_TOOL("sox");
  const struct {
    const char* name;
    const char* printed;  // the script's output file
    const char* end;      // the line that ends the sounds
    std::vector<std::string> events;
  } cases[] = {
      {"a file", "hello\n", "ExternalSoundStop",
       {"Ptt: 1", "ServiceSoundStart: 5", "ServiceSoundStop", "ExternalSoundStart", "Ptt: 0", "ExternalSoundStop"}},
      {"no file", "", "ServiceSoundStop", {"Ptt: 1", "ServiceSoundStart: 5", "Ptt: 0", "ServiceSoundStop"}},
      {"a missing file", "absent\n", "Info: ERROR: READER: ",
       {"Ptt: 1", "ServiceSoundStart: 5", "ServiceSoundStop", "Ptt: 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    ::mkdir(dir.File("tmp").c_str(), 0700);
    ::mkdir(dir.File("ext").c_str(), 0755);
    const std::string hello = dir.File("ext/hello.wav");
    Sh("sox -n -r 8000 -c 1 -b 16 -e signed " + hello + " synth 0.3 sine 700 vol 0.5");
    const std::vector<int16_t> helloPcm = audio_test::BytesToSamples(Sh("sox " + hello + " -t raw -e signed -b 16 -"));
    const std::string script = kyv_test::WriteScript(
        dir, "connect.sh",
        "printf '%s\\n' \"$#\" \"$@\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.args\"\nprintf '" + std::string(c.printed) +
            "' > \"$2\"\n");
    KyvTestPeer srv = KyvTestPeer::TestServer(Script(""));
    Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {csnd_Connect}, 1.0, [&](Engine& en) {
      en.setup.Sounds.ConnectSoundExtEnabled = true;
      en.setup.Sounds.snd_ConnectSoundExtScript = AsciiToText(script.c_str());
      en.setup.Sounds.ConnectSoundExtDir = u"ext";
      en.setup.System.TempDir = u"tmp";
    });
    // The script's lines count only when they are there before the
    // connect sound has played out: the device holds the sound until the
    // script has ended.
    bool keyedAtFile = false;
    r.onLine = [&](const std::string& aLine) {
      if (aLine == "ServiceSoundStart: 5") r.e.io->SetGate(false);
      if (aLine == "ExternalSoundStart") keyedAtFile = r.e.m->PttStatus() && Exists(dir.File("ptt"));
    };
    ASSERT_TRUE(r.Until("ServiceSoundStart: 5")) << ::testing::PrintToString(r.e.front.lines);
    ASSERT_TRUE(r.e.front.PumpUntil(
        [&] { return Exists(script + ".args") && !MA::Executor(*r.e.m).Busy(); }, 10000));
    r.e.io->SetGate(true);
    const std::vector<std::string> kinds = {"Ptt", "ServiceSound", "ExternalSound"};
    ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Has(c.end) && r.Only(kinds).size() >= c.events.size(); }))
        << ::testing::PrintToString(r.e.front.lines);
    EXPECT_EQ(r.Only(kinds), c.events) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_FALSE(r.e.m->PttStatus());
    EXPECT_TRUE(r.Gone(dir.File("ptt")));

    const std::vector<std::string> args = kyv_test::ReadLines(script + ".args");
    ASSERT_EQ(args.size(), 6u) << ::testing::PrintToString(args);
    EXPECT_EQ(args[0], "5");
    EXPECT_EQ(args[1].rfind(dir.File("tmp") + "/.fi", 0), 0u) << args[1];
    EXPECT_EQ(args[2].rfind(dir.File("tmp") + "/.fo", 0), 0u) << args[2];
    // This engine has no configuration file name: the empty argument is
    // passed as one blank.
    EXPECT_EQ(args[3], " ");
    EXPECT_EQ(args[4], std::to_string(::getpid()));
    EXPECT_EQ(args[5], "CONNECT");
    if (std::string(c.name) == "a file") {
      EXPECT_TRUE(keyedAtFile);
      EXPECT_GE(Find(WithoutGaps(r.Played()), Trimmed(helloPcm)), 0);
    }
    if (std::string(c.name) == "a missing file") {
      EXPECT_TRUE(r.e.front.Has("Info: ERROR: READER: external file \"" + dir.File("ext/absent.wav") + "\""))
          << ::testing::PrintToString(r.e.front.lines);
    }
    EXPECT_FALSE(r.e.front.Has("Info: ERROR: CONNECT")) << ::testing::PrintToString(r.e.front.lines);
    r.Stop();
    EXPECT_FALSE(Exists(dir.File("ptt")));
    srv.StopAndRecord();
  }
}

// A talker speaks, then we transmit: our own recording and its script carry
// our own ID from the login, not the talker's.
TEST(MngrRoadsThreaded, OwnTransmissionIsRecordedWithOurOwnID) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice v = SoxTone(dir.Path(), 20, 700);
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(Wait(300) + Frames(v, 0, 4) + Send(kStopRx) + Expect("TX0\\r\\n") +
                                                   Send(std::string("\x01\x00\x01", 3)) + Expect("RX0\\r\\n", 20000)));
  RecordingRig rec(dir);
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {}, 1.0, rec.Setup());
  ASSERT_TRUE(r.Connected());
  ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Has("RxStop") && !rec.Record("S").empty(); }, 15000))
      << ::testing::PrintToString(r.e.front.lines);
  Touch(dir.File("cos"));
  ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
  r.e.front.Pump(600);
  unlink(dir.File("cos").c_str());
  ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Has("TxStopped") && !rec.Record("R").empty(); }, 15000))
      << ::testing::PrintToString(r.e.front.lines) << ::testing::PrintToString(rec.Recorded());
  EXPECT_EQ(rec.Record("S")[1], "7");
  const std::vector<std::string> own = rec.Record("R");
  EXPECT_EQ(own[1], "42") << ::testing::PrintToString(rec.Recorded());
  EXPECT_GT(std::stol(own[2]), 0);
  EXPECT_GT(FinishedDataBytes(own[3]), 0);
  r.Stop();
  srv.StopAndRecord();
}

// The server drops the link in the middle of a reception or of our
// transmission. The run ends as its own end would, while the engine goes
// on: the recording is finished on disk (its header's sizes match its data,
// as sox reads it too), reported and handed to its script; the stop hook
// runs once; the end reaches the front end; the lines are down.
TEST(MngrRoadsThreaded, LostLinkEndsTheRunningReceptionOrTransmission) {
  KYV_REQUIRE_TOOL("sox");
  const struct {
    const char* name;
    bool tx;
  } cases[] = {{"reception", false}, {"transmission", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    const Voice v = SoxTone(dir.Path(), 60, 700);
    const std::string steps =
        c.tx ? Expect("TX0\\r\\n") + Send(std::string("\x01\x00\x01", 3)) + Expect("TX1\\r\\n") + Wait(800)
             : Wait(300) + Frames(v, 0, 8);
    KyvTestPeer srv = KyvTestPeer::TestServer(Script(steps, R"({"op":"close"})"));
    RecordingRig rec(dir);
    Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {}, 1.0, rec.Setup());
    ASSERT_TRUE(r.Connected());
    if (c.tx) {
      Touch(dir.File("cos"));
      ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
    } else {
      ASSERT_TRUE(r.e.front.PumpUntil([&] { return Exists(dir.File("ptt")); }, 10000));
    }
    const char* end = c.tx ? "TxStopped" : "RxStop";
    const std::string suffix = c.tx ? "R" : "S";
    const std::string stop = c.tx ? "TXSTOP 42" : "RXSTOP 7";
    ASSERT_TRUE(r.e.front.PumpUntil(
        [&] {
          const std::vector<std::string> hooks = rec.Hooks();
          return r.e.front.Has(end) && !rec.Record(suffix).empty() &&
                 std::find(hooks.begin(), hooks.end(), stop) != hooks.end();
        },
        15000))
        << ::testing::PrintToString(r.e.front.lines) << ::testing::PrintToString(rec.Recorded())
        << ::testing::PrintToString(rec.Hooks());
    EXPECT_TRUE(r.e.front.PumpUntil([&] { return !r.e.m->PttStatus() && !Exists(dir.File("ptt")); }, 2000));
    EXPECT_TRUE(r.e.front.PumpUntil([&] { return !r.e.m->LightStatus() && !Exists(dir.File("light")); }, 2000));
    r.e.front.Pump(300);  // a second report would have come by now
    EXPECT_EQ(r.e.front.Count(end), 1) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_EQ(rec.Hooks(), (std::vector<std::string>{c.tx ? "TXSTART 42" : "RXSTART 7", stop}));
    EXPECT_FALSE(r.e.front.Has(c.tx ? "RxStop" : "TxStopped"));
    const std::vector<std::string> run = rec.Record(suffix);
    ASSERT_EQ(run.size(), 4u);
    EXPECT_EQ(run[1], c.tx ? "42" : "7");
    EXPECT_EQ(r.Only({"Recorded"}), (std::vector<std::string>{"Recorded: " + run[3]}));
    // The engine still runs: the file is finished by the end of the run,
    // not by the end of the program.
    const long bytes = FinishedDataBytes(run[3]);
    EXPECT_GT(bytes, 0) << run[3];
    EXPECT_EQ(std::stol(run[2]), bytes / 2 / 8);
    EXPECT_EQ(Sh("soxi -s '" + run[3] + "'"), std::to_string(bytes / 2) + "\n");
    if (c.tx) unlink(dir.File("cos").c_str());
    r.Stop();
    srv.StopAndRecord();
  }
}

// The sound card stalls during our transmission and the radio's carrier
// (a FILE line) falls: the line is read without the capture's levels, so the
// fall ends the transmission within the carrier-lost time, long before the
// audio watchdog: "CarrierOff", the end to the server, LIGHT down.
TEST(MngrRoadsThreaded, CarrierFallEndsTheTransmissionWhileTheCaptureStalls) {
  KyvTestTempDir dir;
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(ApprovedUntilItsEnd()));
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {csnd_Courtesy}, 1.0,
          [](Engine& en) { en.setup.Audio.aud_AudioDeadTimeout = 10; });
  r.e.m->SetCarrierLostTime(300);
  ASSERT_TRUE(r.Connected());
  Touch(dir.File("cos"));
  ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
  ASSERT_TRUE(r.e.front.PumpUntil([&] { return Exists(dir.File("light")); }, 2000));
  r.e.front.Pump(400);
  r.e.io->SetGate(false);  // the card stops delivering
  ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.io->Waiting() > 0; }, 5000));
  r.e.front.Pump(300);
  unlink(dir.File("cos").c_str());
  const auto fall = SteadyClock::now();
  ASSERT_TRUE(r.Until("CarrierOff", 9000)) << ::testing::PrintToString(r.e.front.lines);
  // 300 ms of lost time, read every 130 ms at the latest.
  EXPECT_LT(MsSince(fall), 2000);
  // The end waits at most for the stalled engine's answer to the switch
  // back to background capture.
  ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Has("TxStopped") && !Exists(dir.File("light")); }, 9000))
      << ::testing::PrintToString(r.e.front.lines);
  EXPECT_LT(MsSince(fall), 9000);
  EXPECT_FALSE(r.e.m->LightStatus());
  EXPECT_EQ(r.e.m->State(), MGR_STATE_CONNECTED);
  // No courtesy sound keys the radio for a card that does not play.
  r.e.front.Pump(1500);
  EXPECT_FALSE(r.e.front.Has("Ptt: 1")) << ::testing::PrintToString(r.e.front.lines);
  EXPECT_FALSE(Exists(dir.File("ptt")));
  r.e.io->SetGate(true);
  r.Stop();
  EXPECT_TRUE(TransmissionEndReachedTheServer(srv));
}

// The audio watchdog declares the card dead during our transmission (the
// carrier stays) or during a reception: the transmission ends as on the
// carrier's fall, with its end sent to the server and LIGHT down; the
// reception runs on unheard with the PTT lowered, and ends at its talker's
// end, not at the watchdog's report.
TEST(MngrRoadsThreaded, DeadCardEndsTheRunningTransmissionOrReception) {
  KYV_REQUIRE_TOOL("sox");
  for (bool tx : {true, false}) {
    SCOPED_TRACE(tx ? "transmission" : "reception");
    KyvTestTempDir dir;
    const Voice v = SoxTone(dir.Path(), 150, 700);
    KyvTestPeer srv = KyvTestPeer::TestServer(Script(tx ? ApprovedUntilItsEnd() : Wait(300) + Frames(v, 0, 30)));
    Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {csnd_Courtesy, csnd_RadioEOT}, 1.0,
            [](Engine& en) { en.setup.Audio.aud_AudioDeadTimeout = 2; });
    ASSERT_TRUE(r.Connected());
    ASSERT_TRUE(RunGoesOn(r, dir, tx)) << ::testing::PrintToString(r.e.front.lines);
    r.e.front.Pump(300);
    r.e.io->SetGate(false);  // the card hangs
    ASSERT_TRUE(r.Until("AudioHardwareTimeout", 10000)) << ::testing::PrintToString(r.e.front.lines);
    if (tx) {
      EXPECT_TRUE(r.e.front.PumpUntil(
          [&] { return r.e.front.Has("TxStopped") && !r.e.m->LightStatus() && !Exists(dir.File("light")); }, 8000))
          << ::testing::PrintToString(r.e.front.lines);
      EXPECT_TRUE(r.e.front.Has("CarrierOff"));
      EXPECT_EQ(r.e.m->State(), MGR_STATE_CONNECTED);
    } else {
      EXPECT_TRUE(r.e.front.PumpUntil([&] { return !r.e.m->PttStatus() && !Exists(dir.File("ptt")); }, 3000))
          << ::testing::PrintToString(r.e.front.lines);
      EXPECT_FALSE(r.e.front.Has("RxStop"));
      EXPECT_EQ(r.e.m->State(), MGR_STATE_RX);
    }
    // Nothing keys the radio again while the card stays dead.
    r.e.front.Pump(1000);
    EXPECT_FALSE(r.e.m->PttStatus());
    EXPECT_FALSE(Exists(dir.File("ptt")));
    EXPECT_FALSE(Exists(dir.File("light")));
    if (!tx) {
      EXPECT_TRUE(r.Until("RxStop", 15000)) << ::testing::PrintToString(r.e.front.lines);
      EXPECT_EQ(r.Only({"RxStart", "RxStop"}), (std::vector<std::string>{"RxStart: 7", "RxStop"}));
      EXPECT_FALSE(r.e.m->PttStatus());
    }
    r.e.io->SetGate(true);
    if (tx) unlink(dir.File("cos").c_str());
    r.Stop();
    if (tx)
      EXPECT_TRUE(TransmissionEndReachedTheServer(srv));
    else
      srv.StopAndRecord();
  }
}

// The card hangs in a sound that holds the network back, and the watchdog
// cuts it: the sound has its end line, and what its end lets through comes.
// After the connect sound the network's voice is heard (it waits for that
// sound); after the begin sound the reception it held back is reported, runs
// on, plays again keyed once the card moves, and ends at its talker's end.
TEST(MngrRoadsThreaded, SoundCutByTheWatchdogEndsAndLetsTheNetworkThrough) {
  KYV_REQUIRE_TOOL("sox");
  const struct {
    const char* name;
    TKyvControlSound sound;
    int waitMs;  // before the server's voice
  } cases[] = {{"connect sound", csnd_Connect, 5000}, {"begin sound", csnd_RadioBOT, 1500}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KyvTestTempDir dir;
    const Voice v = SoxTone(dir.Path(), 250, 700);
    KyvTestPeer srv = KyvTestPeer::TestServer(Script(Wait(c.waitMs) + Frames(v, 0, 40) + Send(kStopRx)));
    Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {c.sound}, 1.0, [](Engine& en) {
      en.setup.Audio.aud_AudioDeadTimeout = 2;
      en.setup.Sounds.ConnectSoundSupremacy = true;
    });
    const std::string started = "ServiceSoundStart: " + std::to_string(c.sound);
    r.onLine = [&](const std::string& aLine) {
      if (aLine == started) r.e.io->SetGate(false);  // the card hangs in the sound
      if (aLine == "ServiceSoundStop") r.e.io->SetGate(true);
    };
    EXPECT_TRUE(r.Until("AudioHardwareTimeout", 15000)) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_TRUE(r.Until("RxStop", 20000)) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_EQ(r.Only({"RxStart", "RxStop", "ServiceSound"}),
              (std::vector<std::string>{started, "ServiceSoundStop", "RxStart: 7", "RxStop"}));
    // The voice after the card came back was played with the radio keyed.
    const std::vector<std::string> lines = r.Only({"Ptt", "ServiceSoundStop"});
    const auto cut = std::find(lines.begin(), lines.end(), "ServiceSoundStop");
    EXPECT_NE(std::find(cut, lines.end(), "Ptt: 1"), lines.end()) << ::testing::PrintToString(r.e.front.lines);
    EXPECT_TRUE(r.Gone(dir.File("ptt")));
    r.Stop();
    srv.StopAndRecord();
  }
}

// The card stalls past the audio watchdog while the client is idle; then
// the radio's carrier rises. On the dead card it starts nothing: no carrier,
// no request to the server. The card comes back with the carrier still up:
// that is the rise, and the transmission runs, ends with its courtesy sound
// and leaves the card alive.
TEST(MngrRoadsThreaded, CarrierOnADeadCardWaitsForTheCardToComeBack) {
  KyvTestTempDir dir;
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(ApprovedUntilItsEnd()));
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {csnd_Courtesy}, 1.0,
          [](Engine& en) { en.setup.Audio.aud_AudioDeadTimeout = 2; });
  ASSERT_TRUE(r.Connected());
  r.e.io->SetGate(false);  // the card hangs
  ASSERT_TRUE(r.Until("AudioHardwareTimeout", 10000)) << ::testing::PrintToString(r.e.front.lines);
  Touch(dir.File("cos"));
  r.e.front.Pump(1500);
  EXPECT_FALSE(r.e.front.Has("CarrierOn")) << ::testing::PrintToString(r.e.front.lines);
  EXPECT_FALSE(r.e.front.Has("TxRequested"));
  EXPECT_EQ(r.e.m->State(), MGR_STATE_CONNECTED);
  r.e.io->SetGate(true);  // the card is back
  ASSERT_TRUE(r.Until("TxApproved")) << ::testing::PrintToString(r.e.front.lines);
  r.e.front.Pump(500);
  unlink(dir.File("cos").c_str());
  ASSERT_TRUE(r.e.front.PumpUntil(
      [&] { return r.e.front.Has("ServiceSoundStart: " + std::to_string(csnd_Courtesy)); }, 10000))
      << ::testing::PrintToString(r.e.front.lines);
  EXPECT_EQ(r.Only({"CarrierOn", "TxStopped"}), (std::vector<std::string>{"CarrierOn", "TxStopped"}));
  EXPECT_FALSE(MA::Audio(*r.e.m)->Dead());
  r.Stop();
  EXPECT_TRUE(TransmissionEndReachedTheServer(srv));
}

// A reception that comes while the card is dead runs as any reception (its
// start and end, the hook's pair, the recording) but keys nothing and asks
// the card nothing: no PTT, no request that waits out its time-out.
TEST(MngrRoadsThreaded, ReceptionOnADeadCardKeysNothing) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice v = SoxTone(dir.Path(), 50, 700);
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(Wait(6000) + Frames(v, 0, 10) + Send(kStopRx)));
  RecordingRig rec(dir);
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {csnd_RadioBOT, csnd_RadioEOT}, 1.0, [&](Engine& en) {
    rec.Setup()(en);
    en.setup.Audio.aud_AudioDeadTimeout = 2;
    en.setup.System.LogAudioErrors = true;
  });
  ASSERT_TRUE(r.Connected());
  r.e.io->SetGate(false);  // the card hangs before the voice comes
  ASSERT_TRUE(r.Until("AudioHardwareTimeout", 5000)) << ::testing::PrintToString(r.e.front.lines);
  ASSERT_FALSE(r.e.front.Has("RxStart: 7"));
  bool keyed = false;
  ASSERT_TRUE(r.e.front.PumpUntil([&] {
    keyed = keyed || Exists(dir.File("ptt"));
    return r.e.front.Has("RxStop") && rec.Hooks().size() == 2 && rec.Recorded().size() == 1;
  }, 20000)) << ::testing::PrintToString(r.e.front.lines);
  EXPECT_FALSE(keyed) << ::testing::PrintToString(r.e.front.lines);
  EXPECT_EQ(r.Only({"RxStart", "RxStop", "Ptt", "ServiceSoundStart"}),
            (std::vector<std::string>{"RxStart: 7", "RxStop"}));
  EXPECT_EQ(rec.Hooks(), (std::vector<std::string>{"RXSTART 7", "RXSTOP 7"}));
  EXPECT_FALSE(r.e.front.Has("Info: ERROR: AUDIO: HW_")) << ::testing::PrintToString(r.e.front.lines);
  for (const std::string& l : r.e.front.lines) EXPECT_EQ(l.find("timeout"), std::string::npos) << l;
  EXPECT_EQ(r.e.m->State(), MGR_STATE_CONNECTED);
  r.e.io->SetGate(true);
  r.Stop();
  srv.StopAndRecord();
}

// The card hangs just before a reception, too shortly for the watchdog: the
// reception's first request to the card times out and marks it dead. No
// further request waits on it, the radio is never keyed for it, and the
// reception still ends as its own end ends it.
TEST(MngrRoadsThreaded, ReceptionOnACardThatHangsJustBeforeIsNeverKeyed) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice v = SoxTone(dir.Path(), 200, 700);
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(Wait(1500) + Frames(v, 0, 40) + Send(kStopRx)));
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {}, 1.0,
          [](Engine& en) {
            en.setup.Audio.aud_AudioDeadTimeout = 10;
            en.setup.System.LogAudioErrors = true;
          });
  ASSERT_TRUE(r.Connected());
  r.e.io->SetGate(false);  // the card hangs
  ASSERT_TRUE(r.Until("RxStart: 7", 10000)) << ::testing::PrintToString(r.e.front.lines);
  ASSERT_TRUE(r.Until("RxStop", 15000)) << ::testing::PrintToString(r.e.front.lines);
  EXPECT_EQ(r.Only({"RxStart", "RxStop", "Ptt"}), (std::vector<std::string>{"RxStart: 7", "RxStop"}));
  EXPECT_FALSE(r.e.front.Has("AudioHardwareTimeout"));
  int waits = 0;
  for (const std::string& l : r.e.front.lines)
    if (l.find("Info: ERROR: AUDIO: HW_") == 0) ++waits;
  EXPECT_EQ(waits, 1) << ::testing::PrintToString(r.e.front.lines);
  r.e.io->SetGate(true);
  r.Stop();
  srv.StopAndRecord();
}

// The server sends a second of voice, then holds the link and sends
// nothing. The reception ends as its end would, a few seconds after its last
// voice played: "RxStop", the stop hook, the recording finished, the PTT
// lowered; the link stays. Voice that comes again is a new reception.
TEST(MngrRoadsThreaded, VoiceThatStopsWithoutItsEndEndsTheReception) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir;
  const Voice v = SoxTone(dir.Path(), 50, 700);
  KyvTestPeer srv = KyvTestPeer::TestServer(Script(Wait(300) + Frames(v, 0, 5) + Wait(7000) + Frames(v, 25, 5)));
  RecordingRig rec(dir);
  Roads r(srv.Port(), dir.Path(), kmm_MuteNo, {}, 1.0, rec.Setup());
  SteadyClock::time_point firstStart{}, firstStop{};
  r.onLine = [&](const std::string& aLine) {
    if (aLine.rfind("RxStart", 0) == 0 && firstStart == SteadyClock::time_point{}) firstStart = SteadyClock::now();
    if (aLine == "RxStop" && firstStop == SteadyClock::time_point{}) firstStop = SteadyClock::now();
  };
  ASSERT_TRUE(r.Connected());
  ASSERT_TRUE(r.e.front.PumpUntil(
      [&] { return r.e.front.Count("RxStop") == 2 && rec.Recorded().size() == 2 && rec.Hooks().size() == 4; }, 25000))
      << ::testing::PrintToString(r.e.front.lines) << ::testing::PrintToString(rec.Hooks());
  // A second of voice after a lead of 200 ms, then at most 5 s.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(firstStop - firstStart).count(), 6200);
  EXPECT_EQ(r.Only({"RxStart", "RxStop", "Ptt"}),
            (std::vector<std::string>{"Ptt: 1", "RxStart: 7", "Ptt: 0", "RxStop", "Ptt: 1", "RxStart: 7", "Ptt: 0",
                                      "RxStop"}));
  EXPECT_EQ(rec.Hooks(), (std::vector<std::string>{"RXSTART 7", "RXSTOP 7", "RXSTART 7", "RXSTOP 7"}));
  for (const std::string& l : rec.Recorded()) {
    const std::string file = l.substr(l.rfind('|') + 1);
    EXPECT_GT(FinishedDataBytes(file), 16000 * 8 / 10) << l;
  }
  EXPECT_FALSE(r.e.front.Has("ServerTimeout"));
  EXPECT_EQ(r.e.m->State(), MGR_STATE_CONNECTED);
  EXPECT_FALSE(Exists(dir.File("ptt")));
  r.Stop();
  srv.StopAndRecord();
}

// The client leaves the server while a reception or our transmission runs:
// working on the backup server, it learns that the main one is back; the
// work mode is switched off; or the engine stops. The run ends there, once,
// as a lost link ends it: one end line, one stop hook after its start hook,
// the lines down. What the protocol reports of the link's end after that
// (the abort of the reception it cut, the link gone) ends nothing again,
// and the transmission that the carrier asks for again on the main server
// starts only once approved.
TEST(MngrRoadsThreaded, LeavingTheServerEndsTheRunningRunOnce) {
  KYV_REQUIRE_TOOL("sox");
  enum Cause { BackToMain, WorkOff, EngineStops };
  // The main server: down for the client's two logins, so that it goes to
  // the backup server, and for the checker's first look; then three good
  // looks, and a login that holds (a request for the transmitter is not
  // answered).
  const std::string down = R"([{"op":"close"}])";
  const std::string look =
      R"([{"op":"expect_login"},{"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"OK","MT":"1"}}])";
  const std::string mainComesBack = R"({"connections":[)" + down + "," + down + "," + down + "," + look + "," +
                                    look + "," + look + "," + Script("") + "]}";
  for (Cause cause : {BackToMain, WorkOff, EngineStops}) {
    for (bool tx : {true, false}) {
      static const char* const names[] = {"back to the main server", "work mode off", "engine stops"};
      SCOPED_TRACE(std::string(names[cause]) + (tx ? ", transmission" : ", reception"));
      KyvTestTempDir dir;
      const Voice v = SoxTone(dir.Path(), 200, 700);
      const std::string run = tx ? Expect("TX0\\r\\n") + Send(std::string("\x01\x00\x01", 3)) + Expect("TX1\\r\\n")
                                 : Wait(300) + Frames(v, 0, 40);
      // The server of the run: the backup server when the main one comes
      // back, else the only one.
      KyvTestPeer runSrv = KyvTestPeer::TestServer(Script(run));
      KyvTestPeer mainSrv = KyvTestPeer::TestServer(cause == BackToMain ? mainComesBack : "[]");
      RecordingRig rec(dir);
      Roads r(cause == BackToMain ? mainSrv.Port() : runSrv.Port(), dir.Path(), kmm_MuteNo, {}, 1.0,
              [&](Engine& en) {
                rec.Setup()(en);
                if (cause != BackToMain) return;
                en.server.SetBackupServerAddress(u"127.0.0.1");
                en.server.SetBackupServerPort(runSrv.Port());
                en.setup.Server.Conn.ReconnectCount = 2;
                en.setup.Server.Conn.ReconnectInterval = 1000;
                en.setup.Server.Conn.CheckServerInterval = 300;
              });
      ASSERT_TRUE(r.e.front.PumpUntil([&] { return r.e.m->State() == MGR_STATE_CONNECTED; }, 15000))
          << ::testing::PrintToString(r.e.front.lines);
      ASSERT_TRUE(RunGoesOn(r, dir, tx)) << ::testing::PrintToString(r.e.front.lines);
      r.e.front.Pump(300);
      switch (cause) {
        case BackToMain:
          // The checker's next look at the main server comes now.
          MA::Checker(*r.e.m).SetIntervalTicks(300000, 200);
          MA::Checker(*r.e.m).StartCheckingMAIN();
          break;
        case WorkOff: r.e.m->SetWork(false); break;
        case EngineStops: r.Stop(); break;
      }
      const char* end = tx ? "TxStopped" : "RxStop";
      const std::vector<std::string> hooks = {tx ? "TXSTART 42" : "RXSTART 7", tx ? "TXSTOP 42" : "RXSTOP 7"};
      EXPECT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Has(end) && rec.Hooks().size() >= 2; }, 10000))
          << ::testing::PrintToString(r.e.front.lines) << ::testing::PrintToString(rec.Hooks());
      EXPECT_TRUE(r.e.front.PumpUntil(
          [&] { return !Exists(dir.File("ptt")) && !Exists(dir.File("light")) && r.e.m->State() != MGR_STATE_TX; },
          3000));
      if (cause == BackToMain) {
        // Logged in to the main server again.
        EXPECT_TRUE(r.e.front.PumpUntil([&] { return r.e.front.Count("ProtocolInitiated") == 2; }, 10000))
            << ::testing::PrintToString(r.e.front.lines);
      }
      r.e.front.Pump(1000);  // a second end would have come by now
      EXPECT_EQ(r.e.front.Count(end), 1) << ::testing::PrintToString(r.e.front.lines);
      EXPECT_FALSE(r.e.front.Has("RxAborted")) << ::testing::PrintToString(r.e.front.lines);
      EXPECT_EQ(rec.Hooks(), hooks);
      EXPECT_FALSE(Exists(dir.File("ptt")));
      EXPECT_FALSE(Exists(dir.File("light")));
      if (tx) unlink(dir.File("cos").c_str());
      if (cause != EngineStops) r.Stop();
      runSrv.StopAndRecord();
      mainSrv.StopAndRecord();
    }
  }
}
