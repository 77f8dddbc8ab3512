// The reception and transmission hook scripts as the manager's roads run
// them, on the fake clock: the protocol's queue and events are raised here
// as its thread would raise them. The hook appends its first and last
// argument to a log; the runs of one pass may write in either order.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "connection/tzq_kyv_logininfo.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_tempdir.h"

using namespace kyvmngr;

namespace {

struct HookRig {
  HookRig() : login(TestAccount()) {
    script = kyv_test::WriteScript(dir, "hook.sh", "printf '%s %s\\n' \"$1\" \"$9\" >> \"$0.log\"\n");
    rig.m->SetLoginInfo(&login);
    rig.m->SetRxTxHookScript(kyvtest::U(script));
    MA::SetState(*rig.m, MGR_STATE_CONNECTED);
  }
  // Runs one pass with the queued talkers' starts and stops.
  void Reception(const std::vector<std::pair<const char*, bool>>& aItems) {
    TKyvManager& m = *rig.m;
    for (const auto& [id, start] : aItems) {
      if (start) {
        TKyvClientRec talker;
        talker.cr_ClientID = id;
        talker.cr_ClientIDU = kyvtest::U(id);
        ASSERT_TRUE(MA::Flat(m).AddRxStart(&talker));
      } else {
        ASSERT_TRUE(MA::Flat(m).AddRxStop(3000, 2000, 0, 0));
      }
    }
    ASSERT_TRUE(rig.Fire([&] { MA::Wake(m, me_Evn_Proto_Queue); }));
  }
  void Event(TKyvManagerState aState, TKyvManagerWakeEvent aEvent, bool aCarrier = true) {
    MA::SetState(*rig.m, aState);
    MA::SetCarrierDetected(*rig.m, aCarrier);
    ASSERT_TRUE(rig.Fire([&] { MA::Wake(*rig.m, aEvent); }));
  }
  // The log's lines once it has aCount of them; those of one step sorted.
  std::vector<std::string> Step(size_t aCount) {
    std::vector<std::string> lines;
    rig.front.PumpUntil([&] {
      lines = kyv_test::ReadLines(script + ".log");
      return lines.size() >= aCount;
    });
    rig.front.Pump(100);  // a run that should not be there has come by now
    lines = kyv_test::ReadLines(script + ".log");
    std::vector<std::string> step(lines.begin() + static_cast<long>(std::min(seen, lines.size())), lines.end());
    std::sort(step.begin(), step.end());
    seen = lines.size();
    return step;
  }

  KyvTestTempDir dir;
  std::string script;
  TKyvLoginInfo login;
  FakeRig rig;
  size_t seen = 0;
};

using Lines = std::vector<std::string>;

}  // namespace

// A talker's start runs "RXSTART", the reported stop "RXSTOP"; a next start
// in the queue before the stop was reported continues the reception (the
// same talker runs no second "RXSTART"), a reported stop ends it, so that
// the same talker starts anew.
TEST(MngrHookScriptsThreaded, ReceptionHooksFollowTheTalkers) {
  HookRig h;
  h.Reception({{"7", true}, {"7", false}, {"7", true}, {"7", false}});
  EXPECT_EQ(h.Step(2), (Lines{"RXSTART 7", "RXSTOP 7"}));
  h.Reception({{"7", true}, {"7", false}});
  EXPECT_EQ(h.Step(4), (Lines{"RXSTART 7", "RXSTOP 7"}));
  h.Reception({{"7", true}, {"7", false}, {"8", true}, {"8", false}});
  EXPECT_EQ(h.Step(7), (Lines{"RXSTART 7", "RXSTART 8", "RXSTOP 8"}));
  EXPECT_EQ(h.rig.m->State(), MGR_STATE_CONNECTED);
}

// "TXSTART" only on an approval while the carrier is still there; a request
// that the server refuses, or an approval after the carrier dropped, runs no
// hook; the end of the transmission and an abort by the server run
// "TXSTOP".
TEST(MngrHookScriptsThreaded, TransmissionHooksOnlyForApprovedTransmissions) {
  HookRig h;
  h.Event(MGR_STATE_TX_REQUESTED, me_Evn_Proto_TxRejected);
  h.Event(MGR_STATE_TX_REQUESTED, me_Evn_Proto_TxApproved, false);
  EXPECT_EQ(h.rig.m->State(), MGR_STATE_TX_REQUESTED);
  h.Event(MGR_STATE_TX_REQUESTED, me_Evn_Proto_TxApproved);
  EXPECT_EQ(h.rig.m->State(), MGR_STATE_TX);
  EXPECT_EQ(h.Step(1), (Lines{"TXSTART  "}));
  h.Event(MGR_STATE_TX_WAITS_FULL_FRAME, me_Evn_Proto_TxDataEnded);
  EXPECT_EQ(h.Step(2), (Lines{"TXSTOP  "}));
  h.Event(MGR_STATE_TX, me_Evn_Proto_TxAbortedByServer);
  EXPECT_EQ(h.Step(3), (Lines{"TXSTOP  "}));
  EXPECT_EQ(h.rig.m->State(), MGR_STATE_CONNECTED);
}

// Nothing went out for the link's activity time-out while we transmit (a
// card that stalled captures nothing): the client drops the link, and the
// transmission ends with it, its "TXSTOP" once.
TEST(MngrHookScriptsThreaded, ActivityTimeOutEndsTheTransmissionWithItsHook) {
  HookRig h;
  h.Event(MGR_STATE_TX_REQUESTED, me_Evn_Proto_TxApproved);
  EXPECT_EQ(h.Step(1), (Lines{"TXSTART  "}));
  // With the work on, the upkeep finds nothing written since long ago.
  ASSERT_TRUE(h.rig.Fire([&] { h.rig.m->SetWork(true); }));
  EXPECT_EQ(h.Step(2), (Lines{"TXSTOP  "}));
  EXPECT_EQ(h.rig.m->State(), MGR_STATE_DISCONNECTED);
  ASSERT_TRUE(h.rig.Fire([&] { MA::Wake(*h.rig.m, me_Evn_Proto_Disconnected); }));
  EXPECT_EQ(h.Step(2), Lines{});
}
