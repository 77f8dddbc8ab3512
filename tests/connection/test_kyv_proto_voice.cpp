// Voice both ways: paced transmission time-stamped at the server, and
// reception decoded into pool blocks and compared with sox's decoding.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "tests/connection/proto_test_util.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_require.h"

using namespace kyvproto;

namespace {

// The end of the data is told after the thread took the request, as the
// manager does when the carrier drops.
void WaitTxRequested(ProtoRig& aRig) {
  for (int i = 0; i < 200 && aRig.proto->State() == PROTO_STATE_IDLE; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

struct SoundMsg {
  int64_t t;
  std::string bytes;
};

// The client's sound messages with the server's arrival time of their last byte.
std::vector<SoundMsg> SoundMessages(const KyvPeerRecording& aRec) {
  std::vector<SoundMsg> out;
  std::string acc;
  size_t pos = 0;
  for (const auto& e : aRec.events) {
    if (e.conn != 0 || e.ev != "recv") continue;
    acc += e.bytes;
    for (;;) {
      size_t a = acc.find("TX1\r\n", pos), b = acc.find("TX8\r\n", pos);
      size_t p = std::min(a, b);
      if (p == std::string::npos) break;
      size_t n = acc[p + 2] == '1' ? 330 : 70;
      if (p + n > acc.size()) break;
      out.push_back({e.t, acc.substr(p, n)});
      pos = p + n;
    }
  }
  return out;
}

// The server sends the client list (we are "ME", the second) and approves
// the first TX request.
std::string ApprovingScript() {
  return LoginScript(R"({"SV":"2014000","AL":"OK"})",
                     SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("ME")})) +
                         R"(,{"op":"expect","text":"TX0\\r\\n"},)" + SendStep(std::string("\x01\x00\x02", 3)) +
                         "," + Hold(3000));
}

}  // namespace

// The first message goes out at once, then one per 200 ms; the last one is
// completed with silent blocks and the end is reported.
TEST(ProtoVoiceThreaded, PacedTransmissionWithPadding) {
  KyvTestPeer srv = KyvTestPeer::TestServer(ApprovingScript());
  ProtoRig rig({}, 3, 0, 1000);
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  ASSERT_NE(rig.Wait("ClientsArray"), "");
  PutBlocks(rig, 22);
  rig.proto->TxRequest();
  ASSERT_NE(rig.Wait("TxApproved"), "");
  EXPECT_EQ(rig.proto->FactClientID(), "ME");
  rig.proto->TxWaitForEndOfTxData();
  ASSERT_NE(rig.Wait("TxDataEnded", 5000), "") << ::testing::PrintToString(rig.Events());
  rig.proto->TxStop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_IDLE);
  rig.proto.reset();
  KyvPeerRecording rec = srv.StopAndRecord();
  auto msgs = SoundMessages(rec);
  ASSERT_EQ(msgs.size(), 5u);
  for (size_t i = 1; i < msgs.size(); ++i)
    EXPECT_NEAR(msgs[i].t - msgs[0].t, int64_t(i) * 200, 80) << i;
  const std::string silent = SilentBlocks(1);
  const std::string& last = msgs[4].bytes;
  EXPECT_NE(last.substr(5, 65), silent);
  EXPECT_NE(last.substr(5 + 65, 65), silent);
  for (int k = 2; k < 5; ++k) EXPECT_EQ(last.substr(5 + 65 * size_t(k), 65), silent) << k;
  auto items = ClientItems(rec.Received(0));
  EXPECT_EQ(items.back(), "RX0");  // the end of the transmission
  // Every block went back to the pool.
  EXPECT_EQ(rig.pool.CanGetBuffersFromPool(), 512);
}

// Seven blocks: five at once, then two and three silent blocks 200 ms later.
TEST(ProtoVoiceThreaded, SevenBlocksGiveTwoMessages) {
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(R"({"SV":"2014000","AL":"OK"})", Hold(3000)));
  ProtoRig rig({}, 3, 0, 1000);
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  PutBlocks(rig, 7);
  rig.proto->TxRequest();
  WaitTxRequested(rig);
  rig.proto->TxWaitForEndOfTxData();
  ASSERT_NE(rig.Wait("TxDataEnded", 5000), "") << ::testing::PrintToString(rig.Events());
  rig.proto->TxStop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.proto.reset();
  auto msgs = SoundMessages(srv.StopAndRecord());
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_NEAR(msgs[1].t - msgs[0].t, 200, 80);
  EXPECT_EQ(msgs[1].bytes.substr(5 + 130), SilentBlocks(3));
}

// A transmission that never got a captured block (the capture device
// failed, or the carrier fell at once) still ends when asked to, without a
// sound message.
TEST(ProtoVoiceThreaded, TransmissionWithoutCapturedBlocksStillEnds) {
  KyvTestPeer srv = KyvTestPeer::TestServer(ApprovingScript());
  ProtoRig rig({}, 3, 0, 1000);
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  ASSERT_NE(rig.Wait("ClientsArray"), "");
  rig.proto->TxRequest();
  ASSERT_NE(rig.Wait("TxApproved"), "");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  rig.proto->TxWaitForEndOfTxData();
  ASSERT_NE(rig.Wait("TxDataEnded", 2000), "") << ::testing::PrintToString(rig.Events());
  rig.proto->TxStop();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_IDLE);
  rig.proto.reset();
  EXPECT_TRUE(SoundMessages(srv.StopAndRecord()).empty());
}

TEST(ProtoVoiceThreaded, ShortFramesWithoutPadding) {
  KyvTestPeer srv =
      KyvTestPeer::TestServer(LoginScript(R"({"SV":"2014000","AL":"OK","SEF":"16"})", Hold(3000)));
  ProtoRig rig({}, 3, 16, 1000);
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  PutBlocks(rig, 3);
  rig.proto->TxRequest();
  WaitTxRequested(rig);
  rig.proto->TxWaitForEndOfTxData();
  ASSERT_NE(rig.Wait("TxDataEnded", 5000), "") << ::testing::PrintToString(rig.Events());
  rig.proto.reset();
  auto msgs = SoundMessages(srv.StopAndRecord());
  ASSERT_EQ(msgs.size(), 3u);
  for (const auto& m : msgs) {
    EXPECT_EQ(m.bytes.size(), 70u);
    EXPECT_EQ(m.bytes.substr(0, 5), "TX8\r\n");
    EXPECT_NE(m.bytes.substr(5), SilentBlocks(1));
  }
  EXPECT_NEAR(msgs[2].t - msgs[0].t, 80, 60);
}

// Frames cut from a sox-encoded GSM WAV decode to sox's own decoding.
TEST(ProtoVoiceThreaded, ReceivedFramesDecodeLikeSox) {
  KYV_REQUIRE_TOOL("sox");
  KyvTestTempDir dir("kyvproto");
  const std::string wav = dir.File("v.wav"), raw = dir.File("v.raw");
  ASSERT_EQ(std::system(("sox -n -r 8000 -c 1 -e gsm-full-rate " + wav +
                         " synth 0.4 sine 440 2>/dev/null && sox " + wav +
                         " -t raw -e signed -b 16 " + raw).c_str()),
            0);
  auto slurp = [](const std::string& aPath) {
    std::string s;
    FILE* f = std::fopen(aPath.c_str(), "rb");
    char b[4096];
    size_t n;
    while (f && (n = std::fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    if (f) std::fclose(f);
    return s;
  };
  const std::string w = slurp(wav), pcm = slurp(raw);
  const size_t data = w.find("data");
  ASSERT_NE(data, std::string::npos);
  const std::string gsm = w.substr(data + 8, 650);
  ASSERT_EQ(gsm.size(), 650u);
  ASSERT_GE(pcm.size(), 6400u);

  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})",
      SendStep(ClientsTlv({ClientTlv("A", "AA1")})) + "," + CueStep() + "," +
          SendStep(Voice(1, gsm.substr(0, 325)) + Voice(1, gsm.substr(325, 325)) + std::string(1, '\0')) +
          "," + Hold()));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  RxOnAndCue(rig);
  ASSERT_NE(rig.Wait("RxStop"), "");
  std::vector<TKyvPCMBlock> blocks;
  auto cmds = Drain(rig.flat, rig.pool, &blocks);
  EXPECT_EQ(Codes(cmds), "SAddddddddddE");
  ASSERT_EQ(blocks.size(), 10u);
  for (size_t i = 0; i < 10; ++i)
    EXPECT_EQ(std::memcmp(blocks[i].data(), pcm.data() + i * 640, 640), 0) << i;
  TKyvProtocolStatistic st = cmds.back().RxStop;
  EXPECT_EQ(st.SoundTicks, 400u);
  EXPECT_EQ(rig.recorder.bytes, 6400);
}

TEST(ProtoVoiceThreaded, SpeakerChangeNoSoundListAndBadIndex) {
  TKyvProtoSettings settings;
  settings.IdNoSoundList.AddObjectIfNotExist(PadAnsiTo4("C"), nullptr);
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK"})",
      SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("B"), ClientTlv("C")})) + "," + CueStep() +
          "," +
          SendStep(Voice(1, SilentBlocks(5)) + Voice(2, SilentBlocks(5)) + std::string(1, '\0') +
                   Voice(3, SilentBlocks(5)) + std::string(1, '\0')) +
          "," + WaitStep(300) + "," +
          SendStep(Voice(4, SilentBlocks(5)) + Voice(9999, SilentBlocks(5)) + Voice(1, SilentBlocks(5)) +
                   std::string(1, '\0')) +
          "," + Hold()));
  ProtoRig rig(std::move(settings));
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  RxOnAndCue(rig);
  ASSERT_NE(rig.Wait("Warning"), "");
  // Speakers outside the list: their messages are dropped (one warning for
  // the row), the link stays and A's voice after them plays.
  for (int i = 0; i < 1000 && rig.Count("RxStop") < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(rig.Count("Error"), 0);
  EXPECT_EQ(rig.Count("Disconnected"), 0);
  EXPECT_EQ(rig.Count("Warning"), 1);
  // A then B; C is on the no-sound list: its data comes without start or stop.
  EXPECT_EQ(Codes(Drain(rig.flat, rig.pool)), "SAdddddESBdddddEdddddSAdddddE");
  EXPECT_EQ(rig.Count("RxStart"), 3);
  EXPECT_EQ(rig.Count("RxStop"), 3);
}

TEST(ProtoVoiceThreaded, VoiceDuringTransmissionAbortsIt) {
  KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
      R"({"SV":"2014000","AL":"OK","ID":"B"})",
      SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("B")})) + R"(,{"op":"expect","text":"TX0\\r\\n"},)" +
          SendStep(std::string("\x01\x00\x02", 3)) + "," + WaitStep(300) + "," +
          SendStep(Voice(1, SilentBlocks(5))) + "," + Hold()));
  ProtoRig rig;
  rig.Start(srv.Port());
  ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
  rig.proto->RxEnable();
  ASSERT_NE(rig.Wait("ClientsArray"), "");
  rig.proto->TxRequest();
  ASSERT_NE(rig.Wait("TxApproved"), "");
  EXPECT_NE(rig.Wait("TxAbortedByServer"), "");
  EXPECT_NE(rig.Wait("RxStart"), "");
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_RX);
  // A transmit request during the reception is refused and leaves it running.
  rig.proto->TxRequest();
  EXPECT_NE(rig.Wait("TxRejected"), "");
  EXPECT_EQ(rig.proto->State(), PROTO_STATE_RX);
}

// The lag is measured on the protocol's clock, here a test clock: the first
// message comes at once, the clock moves on, then six more come together.
// The server sends each part only once the client has sent the unknown
// command, which the test has it send once reception is on and once the
// clock has moved: the lag is the clock's step, whatever the machine's load.
TEST(ProtoVoiceThreaded, AlignmentDropsLateSound) {
  struct Row {
    const char* name;
    TTzqTick32 step;      // the clock's move between the first message and the rest
    const char* skip;     // the skip reported, "" none
    int played;           // messages decoded of seven
  };
  const Row rows[] = {
      // Lag 1200 ms: 30 blocks, all six late messages.
      {"whole messages", 1400, "RxSkipTime: 1200", 1},
      // Lag 900 ms: 22 blocks, five messages (rounded up); the last plays.
      {"part of a message rounds up", 1100, "RxSkipTime: 880", 2},
      // Lag 500 ms, under the 600 ms of the setting: nothing is dropped.
      {"under the alignment time", 700, "", 7},
  };
  std::string late;
  for (int i = 0; i < 6; ++i) late += Voice(1, SilentBlocks(5));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TKyvProtoSettings settings;
    settings.RxAlignEnabled = true;
    settings.RxAlignTime = 600;
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(
        R"({"SV":"2014000","AL":"OK"})",
        SendStep(ClientsTlv({ClientTlv("A")})) + "," + CueStep() + "," + SendStep(Voice(1, SilentBlocks(5))) +
            "," + CueStep() + "," + SendStep(late + std::string(1, '\0')) + "," + Hold()));
    ProtoRig rig(std::move(settings));
    auto now = std::make_shared<std::atomic<TTzqTick32>>(5000);
    rig.proto->Clock = [now] { return now->load(); };
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    RxOnAndCue(rig);
    // The first message's time is taken before its reception starts.
    ASSERT_NE(rig.Wait("RxStart"), "");
    now->fetch_add(row.step);
    Cue(rig);
    ASSERT_NE(rig.Wait("RxStop"), "") << ::testing::PrintToString(rig.Events());
    if (*row.skip != '\0') {
      EXPECT_EQ(rig.Wait("RxSkipTime", 0), row.skip);
    } else {
      EXPECT_EQ(rig.Count("RxSkipTime"), 0);
    }
    EXPECT_EQ(Codes(Drain(rig.flat, rig.pool)), "SA" + std::string(size_t(5 * row.played), 'd') + "E");
  }
}

// A grant that comes after the client changed its mind. The server holds
// the network's floor for whoever it granted, so a grant for a request we
// took back (the carrier fell, a talker came first) is handed back at once
// with "RX0" and no sound message follows it; a grant we never asked for
// is left alone.
TEST(ProtoVoiceThreaded, LateGrantOfAWithdrawnRequestIsHandedBack) {
  const std::string grant("\x01\x00\x02", 3);
  const std::string keepalive(1, '\0');
  struct Row {
    const char* name;
    bool request;         // the client asks for the transmitter
    bool stop;            // ...and takes the request back before an answer
    std::string refusal;  // the server's steps after "TX0", before the cue
    std::string before;   // the server's bytes after the cue, before the grant
    const char* end;      // the event of the keep-alive that ends the script
    bool handBack;
  };
  const std::vector<Row> rows = {
      {"carrier gone before the grant", true, true, "", "", "Keepalive", true},
      {"carrier gone, granted in a talker's reception", true, true, "", Voice(1, SilentBlocks(5)), "RxStop", true},
      // The talker's voice refuses the waiting request; the server grants it
      // once the talker has ended.
      {"refused for a talker, granted after the talker", true, false,
       SendStep(Voice(1, SilentBlocks(5))) + "," + SendStep(keepalive) + ",", "", "Keepalive", true},
      {"a grant never asked for", false, false, "", "", "Keepalive", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string steps = SendStep(ClientsTlv({ClientTlv("A"), ClientTlv("ME")})) + ",";
    if (row.request) steps += R"({"op":"expect","text":"TX0\\r\\n"},)" + row.refusal;
    steps += CueStep() + ",";
    if (!row.before.empty()) steps += SendStep(row.before) + ",";
    steps += SendStep(grant) + "," + WaitStep(1000) + "," + SendStep(keepalive) + "," + Hold();
    KyvTestPeer srv = KyvTestPeer::TestServer(LoginScript(R"({"SV":"2014000","AL":"OK"})", steps));
    // Captured blocks kept through the refusal: nothing may send them later.
    ProtoRig rig({}, 3, 0, 1000);
    rig.Start(srv.Port());
    ASSERT_NE(rig.Wait("ProtocolInitiated"), "");
    rig.proto->RxEnable();
    ASSERT_NE(rig.Wait("ClientsArray"), "");
    if (row.request) {
      PutBlocks(rig, 10);
      rig.proto->TxRequest();
      WaitTxRequested(rig);
      if (row.stop) rig.proto->TxStop();
      ASSERT_NE(rig.Wait("TxRejected"), "") << ::testing::PrintToString(rig.Events());
      if (!row.stop) {
        ASSERT_NE(rig.Wait("RxStop"), "") << ::testing::PrintToString(rig.Events());
      }
    }
    Cue(rig);
    ASSERT_NE(rig.Wait(row.end), "")
        << ::testing::PrintToString(rig.Events());
    EXPECT_EQ(rig.Count("TxApproved"), 0);
    rig.proto.reset();
    KyvPeerRecording rec = srv.StopAndRecord();
    EXPECT_TRUE(rec.errors.empty()) << ::testing::PrintToString(rec.errors);
    // What the client sent after its cue, on which the server granted (it
    // writes nothing between the two); keep-alive answers aside.
    const std::string got = rec.Received(0);
    const size_t cue = got.find("U" + std::string(49, 'N'));
    ASSERT_NE(cue, std::string::npos);
    std::vector<std::string> lines;
    for (const std::string& item : ClientItems(got.substr(cue + 50)))
      if (item != "P") lines.push_back(item);
    EXPECT_EQ(lines, row.handBack ? std::vector<std::string>{"RX0"} : std::vector<std::string>{});
  }
}
