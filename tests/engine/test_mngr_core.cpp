// The manager's state words, wake events and loop on a fake clock, with
// idle workers whose events the tests raise themselves.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <thread>

#include "connection/tzq_kyv_server.h"
#include "mngr_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/support/kyv_test_tempdir.h"
#include "tests/support/kyv_test_raises.h"

using namespace kyvmngr;

TEST(MngrStates, FlagWordsAndWhatTheyAllow) {
  struct Case {
    TKyvManagerState state;
    uint32_t word;
    bool loggedIn, receiving, mayRequestTx, busy, queueHeld;
  } cases[] = {
      {MGR_STATE_ABORTING, 0x00A0, false, false, false, true, false},
      {MGR_STATE_DISCONNECTED, 0x0000, false, false, false, false, false},
      {MGR_STATE_DISCONNECTING, 0x0000, false, false, false, false, false},
      {MGR_STATE_DYN_PASS, 0x0000, false, false, false, false, false},
      {MGR_STATE_CONNECTING, 0x0000, false, false, false, false, false},
      {MGR_STATE_CONNECTED, 0x0009, true, false, true, false, false},
      {MGR_STATE_TX, 0x0383, true, false, false, true, false},
      {MGR_STATE_TX_WAITS_FULL_FRAME, 0x03A3, true, false, false, true, false},
      {MGR_STATE_TX_REQUESTED, 0x0381, true, false, false, true, false},
      {MGR_STATE_RX_WAITS_PLAY_STOP, 0x00E5, true, true, false, true, true},
      {MGR_STATE_RX, 0x00A5, true, true, false, true, false},
  };
  ASSERT_EQ(std::size(cases), size_t(KyvManagerStateCount));
  for (const Case& c : cases) {
    SCOPED_TRACE(U8(std::u16string(KyvManagerStateNames[c.state])));
    const uint32_t w = ManagerStateFlags(c.state);
    EXPECT_EQ(w, c.word);
    EXPECT_EQ((w & msf_LoggedIn) != 0, c.loggedIn);
    EXPECT_EQ((w & msf_Receiving) != 0, c.receiving);
    EXPECT_EQ((w & msf_TxMayRequest) != 0, c.mayRequestTx);
    EXPECT_EQ((w & msf_Busy) != 0, c.busy);
    EXPECT_EQ((w & msf_QueueHeld) != 0, c.queueHeld);
    // Only the three TX states put captures into the transmit ring and
    // return to CONNECTED on a server abort; a request not yet approved
    // does not count as transmitting.
    const bool tx = c.state == MGR_STATE_TX || c.state == MGR_STATE_TX_WAITS_FULL_FRAME ||
                    c.state == MGR_STATE_TX_REQUESTED;
    EXPECT_EQ((w & msf_Transmitting) != 0, tx && c.state != MGR_STATE_TX_REQUESTED);
    EXPECT_EQ((w & msf_CaptureToTx) != 0, tx);
    EXPECT_EQ((w & msf_TxAbortToConnected) != 0, tx);
  }
  EXPECT_EQ(ManagerStateFlags(static_cast<TKyvManagerState>(200)), 0u);
}

TEST(MngrStates, WakeEventsAndModeNames) {
  EXPECT_EQ(int(me_Evn_Checker_ServerVerify), 82);  // the 83 declared events come first
  EXPECT_EQ(int(me_Cmd_MuteMode), 0);
  EXPECT_EQ(int(me_Int_ShowInfo), 12);
  EXPECT_EQ(int(me_Evn_WaitTimeout), 60);
  EXPECT_EQ(U8(SoundModeName(msm_Normal)), "NORMAL");
  EXPECT_EQ(U8(SoundModeName(msm_Annon)), "ANNONCE");
  EXPECT_EQ(U8(SoundModeName(msm_ConnExt)), "CONNECT_EXT");
  EXPECT_EQ(U8(SoundModeName(static_cast<TKyvSoundMode>(11))), "UNKNOWN");
}

// ---------------------------------------------------------------- the loop

TEST(MngrLoopThreaded, IdleManagerWaits130MsAndStartsDisconnected) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  EXPECT_EQ(rig.m->State(), MGR_STATE_DISCONNECTED);
  EXPECT_FALSE(rig.m->IsConnected());
  // Nothing happens while the clock stands still.
  rig.front.Pump(50);
  EXPECT_EQ(rig.env->Waits(), 1);
  // Each 130 ms of clock is one time-out and one pass.
  for (int i = 0; i < 5; ++i) {
    rig.env->Advance(129);
    rig.front.Pump(10);
    EXPECT_EQ(rig.env->Waits(), 1 + i);
    rig.env->Advance(1);
    ASSERT_TRUE(rig.WaitForWaits(2 + i));
  }
  for (TTzqTick32 t : rig.env->Timeouts()) EXPECT_EQ(t, 130u);
  // No work mode: the manager never connects by itself.
  EXPECT_EQ(rig.m->State(), MGR_STATE_DISCONNECTED);
}

TEST(MngrLoopThreaded, TimeOutPushesTheRadioLinesAgain) {
  KyvTestTempDir dir;
  const std::string ptt = dir.Path() + "/ptt", light = dir.Path() + "/light", st = dir.Path() + "/static";
  FakeRig rig;
  std::u16string err;
  ASSERT_TRUE(rig.m->RegisterSignalInterface(ist_PTT, u"FILE:" + AsciiToText(ptt.c_str()), err)) << U8(err);
  ASSERT_TRUE(rig.m->RegisterSignalInterface(ist_LIGHT, u"FILE:" + AsciiToText(light.c_str()), err));
  TKyvIfcErrorList errors;
  rig.m->RegisterStaticInterfaces(u"FILE:" + AsciiToText(st.c_str()), errors);
  ASSERT_EQ(errors.size(), 1u);
  ASSERT_TRUE(errors[0].Error.empty()) << U8(errors[0].Error);
  rig.m->SetRadioModeWithoutThread(true);
  rig.m->SetRadioModeWithoutThread(true);  // the second call does nothing
  ASSERT_TRUE(rig.WaitForWaits(1));
  auto exists = [](const std::string& p) { return access(p.c_str(), F_OK) == 0; };
  EXPECT_FALSE(exists(ptt));
  EXPECT_FALSE(exists(light));
  EXPECT_TRUE(exists(st));  // the static lines are raised when the lines open
  // Someone else keys the lines; the next time-out writes the manager's
  // values back.
  close(creat(ptt.c_str(), 0644));
  close(creat(light.c_str(), 0644));
  unlink(st.c_str());
  rig.front.Pump(30);
  EXPECT_TRUE(exists(ptt));
  rig.env->Advance(130);
  ASSERT_TRUE(rig.WaitForWaits(2));
  EXPECT_FALSE(exists(ptt));
  EXPECT_FALSE(exists(light));
  EXPECT_TRUE(exists(st));
  // At the end every line is lowered.
  rig.Stop();
  EXPECT_FALSE(exists(ptt));
  EXPECT_FALSE(exists(light));
  EXPECT_FALSE(exists(st));
  EXPECT_EQ(rig.front.Count("Info: Aborting ..."), 1);
}

TEST(MngrLoopThreaded, NoAbortingLineWhenTheFrontEndAsksSo) {
  FakeRig rig(mf_NO_AUDIO | mf_NO_ABORT_TEXT);
  ASSERT_TRUE(rig.WaitForWaits(1));
  rig.Stop();
  EXPECT_FALSE(rig.front.Has("Info: Aborting"));
}

// After the wait the manager raises the queue and reader events itself when
// there is work; a sink's flag that came in meanwhile must survive that step
// even when the ring looks empty to it.
TEST(MngrLoopThreaded, StepsAfterTheWaitNeverClearASinksFlag) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  rig.Halt();  // the thread has ended: the steps run here, one at a time
  TKyvManager& m = *rig.m;
  ASSERT_EQ(MA::Flat(m).UsedCount(), 0);
  rig.env->onWaitEnd = [&] { MA::Proto(m).OnRxStop(); };  // the protocol queued and told
  rig.env->Interrupt();
  MA::WaitAfterPass(m);
  EXPECT_TRUE(MA::Pending(m, me_Evn_Proto_Queue));
  EXPECT_FALSE(MA::Pending(m, me_Evn_WaitTimeout));
}

// Two raisings before a pass merge into one, and an event raised while a
// pass runs is handled by the next pass at once: the fake clock never moves,
// so no wait can end by time-out. The raisings come from a front-end handler,
// which runs while the manager thread waits for it inside its pass.
TEST(MngrLoopThreaded, EventRaisedTwiceDuringAPassIsHandledOnceAndAtOnce) {
  FakeRig rig;
  TKyvManager* m = rig.m.get();
  rig.m->OnLogged3 = [&] {
    rig.front.Add("Logged3");
    MA::Proto(*m).OnMarker();
    MA::Proto(*m).OnMarker();
  };
  ASSERT_TRUE(rig.WaitForWaits(1));
  MA::SetState(*rig.m, MGR_STATE_CONNECTING);  // a login step is reported for the attempt that runs
  MA::Proto(*rig.m).OnLogged3();
  ASSERT_TRUE(rig.front.PumpUntil([&] { return rig.front.Has("Marker"); }));
  rig.front.Pump(30);
  EXPECT_EQ(rig.front.lines, (std::vector<std::string>{"Logged3", "Marker"}));
}

// A handler that throws ends its pass with one error line; the events that
// pass had not handled yet run in the next one, after the wait's time-out.
TEST(MngrLoopThreaded, ThrowingHandlerGivesOneErrorLineAndTheRestStillRuns) {
  FakeRig rig;
  rig.m->OnConnected = [&] {
    rig.front.Add("Connected");
    throw Exception(u"boom");
  };
  ASSERT_TRUE(rig.WaitForWaits(1));
  MA::SetState(*rig.m, MGR_STATE_CONNECTING);
  rig.front.lines.clear();
  ASSERT_TRUE(rig.Fire([&] {
    TKyvProtocol& p = MA::Proto(*rig.m);
    p.OnConnected();
    p.OnHandshaked(2014004, 2014000, u"hs");  // later steps of the same pass
    p.OnLogged3();
  }));
  EXPECT_EQ(rig.front.lines, (std::vector<std::string>{"Connected", "Info: ERROR: Kyv main loop: boom"}));
  ASSERT_TRUE(rig.Step(130));
  EXPECT_EQ(rig.front.lines,
            (std::vector<std::string>{"Connected", "Info: ERROR: Kyv main loop: boom",
                                      "Handshaked: 2014004 2014000 hs", "Logged3"}));
  // The next passes run as usual.
  ASSERT_TRUE(rig.Fire([&] { MA::Proto(*rig.m).OnMarker(); }));
  EXPECT_EQ(rig.front.Count("Info: ERROR"), 1);
  EXPECT_TRUE(rig.front.Has("Marker"));
  ASSERT_TRUE(rig.Step(130));
  EXPECT_EQ(rig.front.Count("Info: ERROR"), 1);
}

// A pass that fails the same way every time (here the connect step: work
// mode on and no server assigned) costs one pass per wait time-out, however
// many events come in, and one error line a minute with the count of its
// repeats; once the passes run again the count not shown yet follows.
TEST(MngrLoopThreaded, RepeatedFailureCostsOnePassPerTimeOutAndOneLineAMinute) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  const std::string error = "Info: ERROR: Kyv main loop: server is not assigned";
  rig.m->SetWork(true);
  ASSERT_TRUE(rig.front.PumpUntil([&] { return rig.front.Has(error); }));
  // It waits: the failing passes do not follow each other at once.
  ASSERT_GE(rig.IdleWaits(), 0) << rig.front.Count("Info: ERROR") << " error lines";
  // The clock stands still: events wake the thread, no pass runs.
  for (int i = 0; i < 20; ++i) MA::Proto(*rig.m).OnMarker();
  rig.front.Pump(200);
  EXPECT_FALSE(rig.front.Has("Marker"));
  EXPECT_EQ(rig.front.Count("Info: ERROR"), 1);
  // Each time-out: one pass, failing silently.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(rig.Step(130)) << i;
  EXPECT_TRUE(rig.front.Has("Marker"));
  EXPECT_EQ(rig.front.Count("Info: ERROR"), 1);
  // A minute after its last line, the failure is shown with its count.
  ASSERT_TRUE(rig.Step(60000));
  EXPECT_EQ(rig.front.Count("Info: ERROR"), 2);
  EXPECT_EQ(rig.front.lines.back(), error + " (repeated 6 times)");
  ASSERT_TRUE(rig.Step(130));
  ASSERT_TRUE(rig.Step(130));
  EXPECT_EQ(rig.front.Count("Info: ERROR"), 2);
  // Work off (taken by the next pass): the passes succeed, and the two
  // repeats since the last line are shown.
  rig.m->SetWork(false);
  ASSERT_TRUE(rig.Step(130));
  ASSERT_EQ(rig.front.Count("Info: ERROR"), 3);
  EXPECT_EQ(rig.front.lines.back(), error + " (repeated 2 times)");
  ASSERT_TRUE(rig.Step(130));
  EXPECT_EQ(rig.front.Count("Info: ERROR"), 3);
}

// A handler may set an event whose step has already run in this pass: it is
// handled in the next pass instead of being lost. Leaving the server when
// the main server comes back online sets "disconnected" after that step.
TEST(MngrLoopThreaded, EventSetForAnEarlierStepRunsInTheNextPass) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  MA::SetState(*rig.m, MGR_STATE_CONNECTING);
  ASSERT_TRUE(rig.Fire([&] { MA::Proto(*rig.m).OnProtocolInitiated(); }));
  EXPECT_TRUE(rig.front.Has("ProtocolInitiated"));
  EXPECT_EQ(rig.m->State(), MGR_STATE_CONNECTED);
  // The backup server reported online changes nothing.
  MA::Checker(*rig.m).OnServerIsActive(kcst_BACKUP);
  rig.front.Pump(30);
  EXPECT_EQ(rig.m->State(), MGR_STATE_CONNECTED);
  ASSERT_TRUE(rig.Fire([&] { MA::Checker(*rig.m).OnServerIsActive(kcst_MAIN); }));
  EXPECT_TRUE(rig.front.Has("Disconnected"));
  EXPECT_EQ(rig.m->State(), MGR_STATE_DISCONNECTED);
}

TEST(MngrLoopThreaded, ProtocolErrorLineAndTheWayDown) {
  struct Case {
    bool loggedIn;
    const char* last;
  } cases[] = {{true, "Disconnected"}, {false, "PeerDisconnected"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.last);
    FakeRig rig;
    ASSERT_TRUE(rig.WaitForWaits(1));
    if (c.loggedIn) {
      MA::SetState(*rig.m, MGR_STATE_CONNECTING);
      ASSERT_TRUE(rig.Fire([&] { MA::Proto(*rig.m).OnProtocolInitiated(); }));
    }
    rig.front.lines.clear();
    ASSERT_TRUE(rig.Fire([&] { MA::Proto(*rig.m).OnError(u"link broke"); }));
    EXPECT_EQ(rig.front.lines, (std::vector<std::string>{"Info: ERROR: PROTO: link broke", c.last}));
    EXPECT_EQ(rig.m->State(), MGR_STATE_DISCONNECTED);
  }
}

// Each worker event arrives at the front end with the arguments the worker
// gave, read when the event is raised.
TEST(MngrSinksThreaded, WorkerEventsReachTheFrontEnd) {
  struct Case {
    const char* name;
    std::function<void(TKyvManager&)> raise;
    std::vector<std::string> lines;
    // Two raises in a row may straddle a pass: the pass then reads the
    // second stored argument and the second flag brings one more pass.
    bool mayStraddle = false;
  } cases[] = {
      {"proxy connecting",
       [](TKyvManager& m) { MA::Proto(m).OnProxyConnecting(KYV_PROXY_TYPE_HTTP, u"px", 3128); },
       {"ProxyConnecting: 2 px:3128"}},
      {"dynpass proxy connecting shares the sink",
       [](TKyvManager& m) { MA::DynPass(m).OnProxyConnecting(KYV_PROXY_TYPE_SOCKS5, u"sx", 1080); },
       {"ProxyConnecting: 4 sx:1080"}},
      {"proxy error", [](TKyvManager& m) { MA::Proto(m).OnProxyConnectError(KYV_PROXY_TYPE_HTTP, u"407"); },
       {"ProxyConnectError: 2 407"}},
      {"connecting", [](TKyvManager& m) { MA::Proto(m).OnConnecting(u"srv", 1234); }, {"Connecting: srv:1234"}},
      {"handshaking", [](TKyvManager& m) { MA::Proto(m).OnHandshaking(2014004, u"CT:..."); },
       {"Handshaking: 2014004 CT:..."}},
      {"lists carry their tick",
       [](TKyvManager& m) {
         MA::Proto(m).OnBlocksArray(77);
         MA::Proto(m).OnNetworksArray(78);
       },
       {"BlocksArray: 77", "NetworksArray: 78"}},
      {"rx skip time", [](TKyvManager& m) { MA::Proto(m).OnRxSkipTime(480); }, {"RxSkipTime: 480"}},
      {"info line", [](TKyvManager& m) { MA::Proto(m).OnInfo(u"hello"); }, {"Info: PROTO: hello"}},
      {"the last answer wins",
       [](TKyvManager& m) {
         MA::Proto(m).OnProtocolAnswerError(u"first");
         MA::Proto(m).OnProtocolAnswerError(u"second");
       },
       {"AnswerError: second", "ServerProtocolError: 0 UNKNOWN SERVER ERROR | "},
       true},
      {"connect error", [](TKyvManager& m) { MA::Proto(m).OnConnectError(u"refused"); },
       {"ConnectError: refused"}},
      {"protocol error before login is a connect error in the next pass",
       [](TKyvManager& m) { MA::Proto(m).OnProtocolError(3, u"bad line", u"dbg"); },
       {"ConnectError: bad line"}},
      {"pool underflow", [](TKyvManager& m) { MA::Proto(m).OnBufferPoolUnderflow(); },
       {"RxBufferPoolUnderflow"}},
      {"checker verify",
       [](TKyvManager& m) { MA::Checker(m).OnServerVerify(kcst_MAIN, u"main", 5000, false, u"timeout"); },
       {"ServerVerify: 0 main:5000 offline timeout"}},
      {"checker error waits for the next wake and says where it came from",
       [](TKyvManager& m) {
         MA::Checker(m).OnError(u"probe failed");
         MA::Proto(m).OnMarker();
       },
       {"Marker", "Info: ERROR: CHECKER: probe failed"}},
      {"dynpass connect error", [](TKyvManager& m) { MA::DynPass(m).OnConnectError(u"no route"); },
       {"ManagerError: 0 CONNECT: no route | :0"}},
      {"dynpass protocol error",
       [](TKyvManager& m) { MA::DynPass(m).OnProtocolError(12, u"odd answer", u"XYZ"); },
       {"ManagerError: 12 PROTOCOL: odd answer | XYZ"}},
      {"reopen log", [](TKyvManager& m) { m.SignalToReopenLog(); }, {"ReopenLog"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRig rig;
    ASSERT_TRUE(rig.WaitForWaits(1));
    rig.front.lines.clear();
    ASSERT_TRUE(rig.Fire([&] { c.raise(*rig.m); }));
    // Events carried to a following pass have run too.
    rig.front.Pump(20);
    std::vector<std::string> twice = c.lines;
    twice.insert(twice.end(), c.lines.begin(), c.lines.end());
    if (c.mayStraddle && rig.front.lines == twice) continue;
    EXPECT_EQ(rig.front.lines, c.lines);
  }
}

TEST(MngrSinksThreaded, ConnectedEmptiesTheOldLinksPlayCommandsAtOnce) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  TKyvQueueFlat& flat = MA::Flat(*rig.m);
  ASSERT_TRUE(flat.AddRxStop(1, 2, 3, 4));
  void* block = MA::Pool(*rig.m).GetBufferFromPool();
  ASSERT_TRUE(flat.AddRxData(static_cast<PKyvPCMBlock>(block)));
  const int32_t free = MA::Pool(*rig.m).CanGetBuffersFromPool();
  MA::Proto(*rig.m).OnConnected();  // on the "protocol thread": before the manager sees the event
  EXPECT_EQ(flat.UsedCount(), 0);
  EXPECT_EQ(MA::Pool(*rig.m).CanGetBuffersFromPool(), free + 1);
  ASSERT_TRUE(rig.front.PumpUntil([&] { return rig.front.Has("Connected"); }));
}

// The refused static password never reaches a line or a handler.
TEST(MngrSinksThreaded, InvalidStaticPasswordIsMasked) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  ASSERT_TRUE(rig.Fire([&] { MA::DynPass(*rig.m).OnInvalidStaticPassword(u"Pa55word"); }));
  EXPECT_EQ(rig.front.lines, (std::vector<std::string>{"ManagerWrongStaticPassword: *****"}));
  for (const auto& l : rig.front.lines) EXPECT_EQ(l.find("Pa55word"), std::string::npos);
}

TEST(MngrSinksThreaded, ReaderErrorsCarryTheirPrefixOnce) {
  FakeRig rig;
  ASSERT_TRUE(rig.WaitForWaits(1));
  ASSERT_TRUE(rig.Fire([&] {
    MA::ReaderError(*rig.m, u"file.wav: not found");
    MA::ReaderError(*rig.m, u"second");
  }));
  EXPECT_EQ(rig.front.lines, (std::vector<std::string>{"Info: ERROR: READER: file.wav: not found",
                                                       "Info: ERROR: READER: second"}));
}

// The protocol reports a TX request still waiting for approval on its own
// thread; the capture is prepared on the manager thread, and only while the
// request runs.
TEST(MngrSinksThreaded, TxNotApprovedIsHandedToTheManagerThread) {
  for (TKyvManagerState s : {MGR_STATE_TX_REQUESTED, MGR_STATE_CONNECTED}) {
    SCOPED_TRACE(U8(std::u16string(KyvManagerStateNames[s])));
    FakeRig rig;
    ASSERT_TRUE(rig.WaitForWaits(1));
    MA::SetState(*rig.m, s);
    MA::CaptHPFWorking(*rig.m) = true;  // the manager sleeps: no pass runs meanwhile
    std::thread proto([&] { MA::Proto(*rig.m).OnTxNotApproved(); });
    proto.join();
    ASSERT_TRUE(rig.WaitForWaits(2));
    EXPECT_EQ(MA::CaptHPFWorking(*rig.m), s != MGR_STATE_TX_REQUESTED);
  }
}

// ---------------------------------------------------------------- creation

// The audio engine's thread runs before the network workers are made: a
// failure there must stop it again.
TEST(MngrCreateThreaded, FailingWorkerFreesWhatWasBuiltAndLeavesNoThread) {
  for (const char* where : {"protocol", "checker"}) {
    SCOPED_TRACE(where);
    const int before = ThreadCount();
    auto env = std::make_unique<FakeEnv>();
    env->failAt = where;
    env->startWorkers = true;
    auto io = std::make_shared<TKyvFakeAudioIO>();
    env->AudioIO = io;
    TKyvAudioParams audio = FakeAudioParams();
    TKyvConfigLinker linker;
    linker.Audio = &audio;
    bool bound = false;
    try {
      TKyvManager::Create(0, nullptr, &linker, u"", [&](TKyvManager&) { bound = true; }, u"", std::move(env));
      ADD_FAILURE() << "created";
    } catch (const Exception& e) {
      EXPECT_NE(U8(e.Message()).find("here"), std::string::npos) << U8(e.Message());
    }
    EXPECT_TRUE(bound);
    // A thread of the runtime's own (the sanitizer's, a library's) that was
    // counted before may have ended meanwhile: none may be left of ours.
    EXPECT_LE(ThreadCount(), before);
  }
}

TEST(MngrCreateThreaded, ThreadsRunningOnlyWhenEveryWorkerRuns) {
  FakeRig rig;  // the workers are built but not started
  ASSERT_TRUE(rig.WaitForWaits(1));
  EXPECT_FALSE(rig.m->AllThreadsRunning());
  EXPECT_EQ(KyvRaisedText([&] { rig.m->WaitForAllThreadsAreStarted(); }), "Threads are not started in time");
}
