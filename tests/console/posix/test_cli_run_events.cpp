// The front end's log lines of the engine's events: each event with its
// [System] switches and the debug mode gives exactly its line (or none). The
// front end binds its handlers to a manager on the fake clock; the events are
// raised on the main thread, as the manager's synchronisation raises them.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "connection/tzq_kyv_logininfo.h"
#include "console/tzq_kyv_cli_run.h"
#include "tests/audio/audio_test_util.h"
#include "tests/support/file_test_util.h"
#include "tests/support/kyv_test_interpose.h"
#include "tests/engine/mngr_test_util.h"
#include "tests/support/kyv_test_require.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_tempdir.h"

using namespace kyvmngr;
using kyvtest::U;

namespace {

using kyv_test::ReadLines;

// A front end that writes to a file, bound to a manager on the fake clock.
struct EventRig {
  // The setup callback runs before TKyvRun is built, because the front end is handed cfg's address
  // and must see the configured values from the start. Later tests change r.cfg after construction
  // and expect the front end to see it.
  EventRig(const std::function<void(TKyvSetupData&)>& aSetup, bool aDebug) {
    // A null setup, as most cases pass, leaves cfg at its defaults.
    if (aSetup) aSetup(cfg);
    log = dir.File("k.log");
    // The log must open (result 0); every check in this file reads its lines back from this one
    // file.
    EXPECT_EQ(out.OpenAppendOrCreate(U(log)), 0);
    // The front end runs without its own audio and manager, writes to out, and takes aDebug as its
    // debug mode, which decides whether lines carry their detail texts.
    run = std::make_unique<TKyvRun>(mf_NO_AUDIO | mf_NO_MANAGER, &cfg, u"", &out, aDebug);
    // The rig calls back with the manager it creates, and the front end binds its handlers to it.
    // The lambda captures this, so run must already exist, which the statement order guarantees.
    rig = std::make_unique<FakeRig>(mf_NO_AUDIO, [this](TKyvManager& m) { run->BindManagerEvents(m); });
  }
  // Stopping the rig first means no manager pass can reach the front end while members are torn
  // down; rig is declared last, so it is also destroyed first.
  ~EventRig() { rig->Stop(); }

  // The logged lines without their time stamps, which are checked here.
  std::vector<std::string> Lines() {
    // Each logged line is a fixed prefix of 25 characters, checked at offsets 4, 19 and 23,
    // followed by the text that the tests compare.
    std::vector<std::string> r;
    for (const std::string& l : ReadLines(log)) {
      // A line that is too short is reported, and the next line skips it, so substr below never
      // runs past the end.
      EXPECT_GE(l.size(), 25u) << l;
      if (l.size() < 25) continue;
      EXPECT_EQ(l.substr(23, 2), ": ") << l;
      EXPECT_EQ(l[4], '-') << l;
      EXPECT_EQ(l[19], '.') << l;
      // Only the text after ": " is kept, so the expected lines in the cases need no time stamps.
      r.push_back(l.substr(25));
    }
    return r;
  }

  // The temporary directory is declared first, so it is destroyed last, after the writer and the
  // front end that use files in it.
  KyvTestTempDir dir;
  std::string log;
  TKyvSetupData cfg;
  // The writer is built with -1 and only gets its file in the constructor, through
  // OpenAppendOrCreate.
  TKyvTextOut out{-1};
  std::unique_ptr<TKyvRun> run;
  std::unique_ptr<FakeRig> rig;
};

// Raises an event as the manager does: only when a handler is bound.
template <class E, class... A>
void Raise(E& aEvent, A... aArgs) {
  // An unbound std::function is false, so raising an event with no handler calls nothing and logs
  // nothing, as in the manager. The arguments are taken by value and passed on.
  if (aEvent) aEvent(aArgs...);
}

using Sys = TKyvSystemParameters;
// Turns a setter of the [System] switches into a callback on the whole setup. aSet is captured by
// copy, so the returned callback stays valid after the argument is gone.
std::function<void(TKyvSetupData&)> With(std::function<void(Sys&)> aSet) {
  return [aSet](TKyvSetupData& c) { aSet(c.System); };
}

}  // namespace

// Each case builds a fresh front end with its switches and debug mode, raises its events, and
// compares every logged line in order; an empty list means the events must write nothing.
TEST(CliRunEventsThreaded, EachEventGivesItsLine) {
  TKyvClientRec speaker;
  speaker.CallsignOpname = u"AB1CD, Op";
  // The newline in the city shows how control characters are escaped: it is logged as \x000A.
  speaker.CityCityPart = u"Town\nFake";
  speaker.cr_ClientIDU = u"42";
  // A copy without a city gives the start line with the call sign only.
  TKyvClientRec noCity = speaker;
  noCity.CityCityPart.clear();
  // LogTx alone gives the basic TX lines; allTx also turns on the lines for data ends and the
  // timing figures.
  auto logTx = With([](Sys& s) { s.LogTx = true; });
  auto allTx = With([](Sys& s) { s.LogTx = s.LogTxWaitsDataEnded = s.LogTxDataEnded = s.LogTiming = true; });
  // Each group raised once with its switches off and once with them on.
  auto txEvents = [](TKyvManager& m) {
    Raise(m.OnTxRequested);
    Raise(m.OnTxRejected);
    Raise(m.OnTxApproved);
    // With timing on, these figures are logged as LP=50.0; WT=25.0; PT=2.000; ST=1.50, with 2000
    // shown as 2.000 and 1500 as 1.50.
    Raise(m.OnTxStopped, 2000u, 1500u, 100, 50);
    Raise(m.OnTxAbortedByServer, 2000u, 1500u, 100, 50);
    Raise(m.OnTxWaitsDataEnded);
    Raise(m.OnTxDataEnded);
  };
  // Without debug the lines drop their arguments. With debug the request texts are shown, but the
  // password received is masked as *****.
  auto passwordEvents = [](TKyvManager& m) {
    Raise(m.OnManagerDynamicPassRequested, std::u16string(u"DP:x"));
    Raise(m.OnManagerStaticPassRequested, std::u16string(u"SP:x"));
    Raise(m.OnGotDynamicPassword, std::u16string(u"pw"), false);
  };
  // Both cases raise these three events. With LogCarrier and sys_LogPtt on, the PTT change is
  // logged as "PTT: OFF" in this setup.
  auto carrierEvents = [](TKyvManager& m) {
    Raise(m.OnCarrierOn);
    Raise(m.OnCarrierOff);
    Raise(m.OnPttStatusChanged);
  };
  // Raised once with every sound switch off (no lines) and once with all on; even then two of
  // these events write nothing, as the inline notes say.
  auto soundEvents = [](TKyvManager& m) {
    Raise(m.OnPlayBufferIsEmpty);
    Raise(m.OnSilentBlockInserted);
    Raise(m.OnServiceSoundStart, csnd_Reject);
    Raise(m.OnServiceSoundStart, csnd_RadioEOT);
    Raise(m.OnServiceSoundStop);
    Raise(m.OnExternalSoundStart);  // no file opened: no line
    Raise(m.OnExternalSoundStop);
    Raise(m.OnExternalSoundAborted);
    Raise(m.OnSkippedBlocksPlay);  // nothing skipped: no line
    Raise(m.OnRecorded);
  };
  // One row per scenario: what names the SCOPED_TRACE, setup may be null, and lines lists every
  // expected line in order.
  const struct Case {
    const char* what;
    std::function<void(TKyvSetupData&)> setup;
    bool debug;
    std::function<void(TKyvManager&)> raise;
    std::vector<std::string> lines;
  } cases[] = {
      // ---- connection to the server
      {"proxy connecting", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnProxyConnecting, KYV_PROXY_TYPE_SOCKS5, std::u16string(u"::1"), 1080); },
       {"Connecting to proxy-server: SOCKS5:[::1]:1080 ..."}},
      {"proxy connected", nullptr, false, [](TKyvManager& m) { Raise(m.OnProxyConnected); },
       {"Connected to proxy-server: OK"}},
      {"proxy error", nullptr, false,
       [](TKyvManager& m) {
         // The second text carries an ESC. Control characters are logged as \x plus four hex
         // digits, so ESC becomes \x001B and the printable "[2J" stays as it is.
         Raise(m.OnProxyConnectError, KYV_PROXY_TYPE_HTTP, std::u16string(u"refused"));
         Raise(m.OnProxyConnectError, KYV_PROXY_TYPE_HTTP, std::u16string(u"HTTP Proxy error 403: no\x1b[2J"));
       },
       {"Error of connecting to proxy-server: HTTP: refused",
        "Error of connecting to proxy-server: HTTP: HTTP Proxy error 403: no\\x001B[2J"}},
      {"connecting", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnConnecting, std::u16string(u"kyv.example"), 5200); },
       {"Connecting to KYV Server: kyv.example:5200 ..."}},
      {"connected", nullptr, false, [](TKyvManager& m) { Raise(m.OnConnected); }, {"Connected to KYV Server: OK"}},
      {"connect error", nullptr, false,
       [](TKyvManager& m) {
         Raise(m.OnConnectError, std::u16string(u"timed out"));
         // The carriage return is logged as \x000D, so the forged text stays on the same logged
         // line.
         Raise(m.OnConnectError, std::u16string(u"HTTP Proxy error 503: down\rforged"));
       },
       {"Error of connecting to KYV Server: timed out",
        "Error of connecting to KYV Server: HTTP Proxy error 503: down\\x000Dforged"}},
      {"disconnects", nullptr, false,
       [](TKyvManager& m) {
         Raise(m.OnPeerDisconnected);
         Raise(m.OnDisconnecting);
         Raise(m.OnDisconnected);
       },
       {"Peer disconnected", "Disconnecting...", "Disconnected OK"}},
      {"handshaking", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnHandshaking, 2014004, std::u16string(u"a\\b\x01")); },
       {"Handshake request as 2014004 client version"}},
      {"handshaking, debug", nullptr, true,
       [](TKyvManager& m) {
         // In debug mode the text is shown escaped: the backslash becomes \x005C and byte 1
         // becomes \x0001. The empty text on the next line drops the ": " suffix.
         Raise(m.OnHandshaking, 2014004, std::u16string(u"a\\b\x01"));
         Raise(m.OnHandshaking, 2014004, std::u16string());
       },
       {"Handshake request as 2014004 client version: a\\x005Cb\\x0001",
        "Handshake request as 2014004 client version"}},
      {"handshaked", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnHandshaked, 2014004, 2014000, std::u16string(u"OK")); },
       {"Handshaked: client last version 2014004; server version 2014000"}},
      {"handshaked, debug", nullptr, true,
       [](TKyvManager& m) { Raise(m.OnHandshaked, 2014004, 2014000, std::u16string(u"OK")); },
       {"Handshaked: client last version 2014004; server version 2014000; OK"}},
      {"login phases", nullptr, false,
       [](TKyvManager& m) {
         Raise(m.OnLogin1);
         Raise(m.OnLogin2);
         Raise(m.OnLogin3);
         Raise(m.OnLogged2);
         Raise(m.OnLogged3);
       },
       {"Login phase 1 ...", "Login phase 2 ...", "Login phase 3 ...", "Logged in at phase 2",
        "Logged in at phase 3"}},
      {"protocol error without text", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnServerProtocolError, 3, std::u16string(), std::u16string(u"dbg")); },
       {"KYV server protocol error"}},
      {"protocol error, debug", nullptr, true,
       [](TKyvManager& m) {
         // In debug mode the line appends the text and then the debug string; an empty debug
         // string leaves the ": dbg" part out, as the next raise shows.
         Raise(m.OnServerProtocolError, 3, std::u16string(u"bad line"), std::u16string(u"dbg"));
         Raise(m.OnServerProtocolError, 3, std::u16string(u"bad line"), std::u16string());
       },
       {"KYV server protocol error: bad line: dbg", "KYV server protocol error: bad line"}},
      {"wrong password", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnServerAnswerWrong, dpc_EMail, std::u16string(u"pw"), std::u16string()); },
       {"KYV server answer: INVALID PASSWORD: Dynamic/EMail"}},
      // The rejected password stays out of the log, also in debug mode.
      {"wrong password, debug", nullptr, true,
       [](TKyvManager& m) { Raise(m.OnServerAnswerWrong, dpc_Server, std::u16string(u"pw"), std::u16string()); },
       {"KYV server answer: INVALID PASSWORD: Dynamic/Server: *****"}},
      {"server answers", nullptr, false,
       [](TKyvManager& m) {
         // The answer texts are escaped like every other text: "No\rway" becomes No\x000Dway.
         Raise(m.OnServerAnswerBlock, std::u16string(u"Blocked"));
         Raise(m.OnServerAnswerError, std::u16string(u"No\rway"));
         Raise(m.OnServerAnswerDupl, std::u16string(u"Duplicate"));
       },
       {"KYV server answer: Blocked", "KYV server answer: No\\x000Dway", "KYV server answer: Duplicate"}},
      {"timeouts", nullptr, false,
       [](TKyvManager& m) {
         Raise(m.OnServerTimeout);
         Raise(m.OnServerTimeoutHard);
       },
       {"Server timed out", "Server timeout HARD"}},
      {"backup mode off", nullptr, false, [](TKyvManager& m) { Raise(m.OnBackupModeChanged, true); }, {}},
      {"backup mode", With([](Sys& s) { s.LogBackupServerMode = true; }), false,
       [](TKyvManager& m) {
         Raise(m.OnBackupModeChanged, true);
         Raise(m.OnBackupModeChanged, false);
       },
       {"Backup server mode: ON", "Backup server mode: OFF"}},
      {"server check off", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnServerVerify, kcst_MAIN, std::u16string(u"a"), 1, true, std::u16string()); },
       {}},
      {"server check", With([](Sys& s) { s.LogCheckMainServer = true; }), false,
       [](TKyvManager& m) {
         // The detail text is shown only for an offline server. The IPv6 host "::1" is written in
         // brackets as [::1]:5201, like the proxy address above.
         Raise(m.OnServerVerify, kcst_MAIN, std::u16string(u"main.example"), 5200, true, std::u16string(u"x"));
         Raise(m.OnServerVerify, kcst_BACKUP, std::u16string(u"::1"), 5201, false, std::u16string(u"refused"));
       },
       {"Checking KYV server: MAIN: main.example:5200 is ONLINE",
        "Checking KYV server: BACKUP: [::1]:5201 is OFFLINE: refused"}},
      // ---- system manager and passwords
      {"manager start", nullptr, false,
       [](TKyvManager& m) {
         Raise(m.OnManagerStart);
         // The manager address is written without brackets: "::1" with port 10025 gives ::1:10025.
         Raise(m.OnManagerConnecting, std::u16string(u"::1"), 10025);
         Raise(m.OnManagerConnected);
       },
       {"Start request to KYV System manager", "Connecting to KYV System Manager: ::1:10025 ...",
        "Connected to KYV System Manager: OK"}},
      {"manager error", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnManagerError, 5, std::u16string(u"PROTOCOL: x"), std::u16string(u"d")); },
       {"KYV System Manager error: PROTOCOL: x"}},
      {"manager error, debug", nullptr, true,
       [](TKyvManager& m) { Raise(m.OnManagerError, 5, std::u16string(u"PROTOCOL: x"), std::u16string(u"d")); },
       {"KYV System Manager error: PROTOCOL: x: d"}},
      {"wrong static password", nullptr, false,
       [](TKyvManager& m) { Raise(m.OnManagerWrongStaticPassword, std::u16string(u"*****")); },
       {"KYV System Manager error: invalid static password"}},
      {"password requests", nullptr, false,
       passwordEvents,
       {"Dynamic password is requested", "Static password is requested", "Got dynamic password"}},
      {"password requests, debug", nullptr, true,
       passwordEvents,
       {"Dynamic password is requested: DP:x", "Static password is requested: SP:x",
        "Got dynamic password: *****"}},
      // ---- transmission and reception
      {"TX off", With([](Sys& s) { s.LogTxWaitsDataEnded = s.LogTxDataEnded = s.LogTiming = true; }), false,
       txEvents,
       {}},
      {"TX", logTx, false,
       txEvents,
       {"TX is requested", "TX is rejected", "TX is approved and started", "TX is stopped",
        "TX have been aborted by server"}},
      {"TX with timing and data ends", allTx, false,
       [](TKyvManager& m) {
         Raise(m.OnTxStopped, 2000u, 1500u, 100, 50);
         // Zero times with equal counts give LP=INF; WT=INF; PT=0.000; ST=0.00 instead of a
         // division by zero.
         Raise(m.OnTxAbortedByServer, 0u, 0u, 3, 3);
         Raise(m.OnTxWaitsDataEnded);
         Raise(m.OnTxDataEnded);
       },
       {"TX is stopped: LP=50.0; WT=25.0; PT=2.000; ST=1.50",
        "TX have been aborted by server: LP=INF; WT=INF; PT=0.000; ST=0.00", "TX waits end of data",
        "TX data ended"}},
      {"RX off", nullptr, true,
       [speaker](TKyvManager& m) {
         Raise(m.OnRxStart, speaker);
         Raise(m.OnRxStop, 2000u, 1500u, 100, 50);
         Raise(m.OnRxAborted);
         Raise(m.OnRxWaitsPlayStop);
       },
       {}},
      {"RX", With([](Sys& s) { s.LogRx = s.LogRxWaitsPlayStop = true; }), false,
       [speaker, noCity](TKyvManager& m) {
         Raise(m.OnRxStart, speaker);
         Raise(m.OnRxStart, noCity);
         // A blank record gives the bare "RX is started" without a separator.
         Raise(m.OnRxStart, TKyvClientRec{});
         Raise(m.OnRxStop, 2000u, 1500u, 100, 50);
         Raise(m.OnRxAborted);
         Raise(m.OnRxWaitsPlayStop);
       },
       {"RX is started: AB1CD, Op; Town\\x000AFake", "RX is started: AB1CD, Op", "RX is started", "RX is stopped",
        "RX is aborted", "RX is waiting play stop"}},
      // A talker that nobody names has no ID to show either.
      {"RX, debug and timing", With([](Sys& s) { s.LogRx = s.LogTiming = true; }), true,
       [speaker](TKyvManager& m) {
         // In debug mode the client ID is appended as ": 42" after the city, but only when the
         // record names someone.
         Raise(m.OnRxStart, speaker);
         Raise(m.OnRxStop, 2000u, 1500u, 100, 50);
         Raise(m.OnRxStart, TKyvClientRec{});
       },
       {"RX is started: AB1CD, Op; Town\\x000AFake: 42", "RX is stopped: LP=50.0; WT=25.0; PT=2.000; ST=1.50",
        "RX is started"}},
      {"time align, work mode", nullptr, false,
       [](TKyvManager& m) {
         // Logged without any switch: 120 is shown as the amount of skipped audio.
         Raise(m.OnProtoRxSkipTime, 120u);
         // true is logged as "Started" and false as "Stopped".
         Raise(m.OnWorkModeChanged, true);
         Raise(m.OnWorkModeChanged, false);
       },
       {"PROTO: RX time align: skipped audio: 120", "Started", "Stopped"}},
      {"carrier and PTT off", nullptr, false,
       carrierEvents,
       {}},
      {"carrier and PTT", With([](Sys& s) { s.LogCarrier = s.sys_LogPtt = true; }), false,
       carrierEvents,
       {"Carrier ON", "Carrier OFF", "PTT: OFF"}},
      // ---- audio and sounds
      {"sounds off", nullptr, false,
       soundEvents,
       {}},
      {"sounds",
       With([](Sys& s) {
         // Every sound switch is turned on; the external start and skipped-block events still
         // write nothing, because no file is open and nothing was skipped.
         s.LogGotEmptyBuffer = s.LogSilentBlocks = s.LogControlSound = s.LogExternalSound = true;
         s.LogSkippedAudio = s.LogRecorder = true;
       }),
       false,
       soundEvents,
       {"Play buffer is empty", "Silent block is inserted", "Service sound is started: REJECT [INTERNAL]",
        "Service sound is started: ROGER (RADIO EOT) [INTERNAL]", "Service sound is stopped",
        "External sound is stopped", "External sound is aborted"}},
      {"underflows, dead audio", nullptr, false,
       [](TKyvManager& m) {
         // No switch is needed: the underflows and the hardware timeout are always logged, and the
         // timeout as FATAL.
         Raise(m.OnRxBufferPoolUnderflow);
         Raise(m.OnAudioBufferPoolUnderflow);
         Raise(m.OnAudioHardwareTimeout);
       },
       {"RX: Buffer pool underflow", "Audio: Buffer pool underflow",
        "FATAL: Audio is not responding: check your sound card or power supply"}},
  };
  // Each case gets its own rig and log file, so no line from one case can show up in another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventRig r(c.setup, c.debug);
    c.raise(*r.rig->m);
    // Comparing whole vectors checks both the order and the number of lines, so an extra line
    // fails the case.
    EXPECT_EQ(r.Lines(), c.lines);
  }
}

// Each skipped block counts 40 ms in both parts: 3 with limit gives 120 ms and 2 with overflow
// gives 80ms. Zero or negative counts give an empty text, and a part with count 0 is left out.
TEST(CliRunEvents, SkippedPlayAudio) {
  const struct {
    int32_t withLimit, overflow;
    const char* text;
  } cases[] = {{3, 2, "120 ms with limit; 80ms with overflow"},
               {1, 0, "40 ms with limit"},
               {0, 2, "80ms with overflow"},
               {0, 0, ""},
               {-1, 0, ""}};
  for (const auto& c : cases) {
    // Aggregate order: the first field is the count with limit, the second the count with
    // overflow.
    TKyvAudioPASkippedBlocksInfo info{c.withLimit, c.overflow};
    EXPECT_EQ(kyvtest::U8(SkippedPlayAudioText(info)), c.text) << c.withLimit << "/" << c.overflow;
  }
}

// The manager plays queued external files: the reader thread opens them and
// the front end names each one as it starts.
TEST(CliRunEventsThreaded, ExternalSoundNamesEachOpenedFile) {
  // The test needs the sox command to make its sound files.
  KYV_REQUIRE_TOOL("sox");
  // Both switch states are run; the off state checks that files are still taken from the queue
  // even when no line names them.
  for (const bool logged : {true, false}) {
    SCOPED_TRACE(logged);
    EventRig r(With([logged](Sys& s) { s.LogExternalSound = logged; }), false);
    TKyvManager& m = *r.rig->m;
    std::vector<std::string> files;
    for (const char* n : {"one.wav", "two.wav"}) {
      files.push_back(r.dir.File(n));
      int st = 0;
      // Writes 0.1 s of silence at 8000 Hz, mono, 16 bits; the command's output is kept for the
      // failure message.
      const std::string out = audio_test::Run("sox -n -r 8000 -c 1 -b 16 " + files.back() + " trim 0 0.1 2>&1", st);
      ASSERT_EQ(st, 0) << out;
    }
    // The reader thread is started, and the test waits for the rig's first wait before files are
    // queued.
    MA::Reader(m).Start();
    ASSERT_TRUE(r.rig->WaitForWaits(1));
    for (const std::string& f : files) m.RegisterExternalFile(U(f));
    // The files are registered first and then played, so both are in the queue when playback
    // starts.
    m.PlayExternalFiles();
    const std::vector<std::string> want = {"External sound is started: " + files[0],
                                           "External sound is started: " + files[1]};
    // The end of the files may be logged as well, in its own time.
    auto started = [&] {
      std::vector<std::string> s;
      for (const std::string& l : r.Lines())
        if (l.rfind("External sound is started", 0) == 0) s.push_back(l);
      return s;
    };
    // Both files read, then two more passes of the manager: every start it
    // raised has reached the front end.
    TKyvSoundReader& reader = MA::Reader(m);
    // Pumps the front end for up to 10000 until the reader has no queued files left and is
    // sleeping again.
    ASSERT_TRUE(r.rig->front.PumpUntil(
        [&] { return reader.ExtFilesCount() == 0 && reader.Status() == srs_Sleep; }, 10000));
    // Two more manager passes, each woken with me_Int_ShowInfo, so that every start event raised
    // has been delivered before the check.
    for (int pass = 0; pass < 2; ++pass) ASSERT_TRUE(r.rig->Fire([&] { MA::Wake(m, me_Int_ShowInfo); }));
    EXPECT_EQ(started(), logged ? want : std::vector<std::string>{});
    // The reader's queue of opened files is emptied also with the line off.
    std::u16string left;
    // False means no opened file name is left waiting; if one is, its name is printed with the
    // failure.
    EXPECT_FALSE(m.GetOpenedFileName(left)) << kyvtest::U8(left);
  }
}

namespace {
// The configuration printout of a front end without engine: the banner's
// four plain lines, then the logged lines without their time stamps.
std::vector<std::string> PrintConfig(TKyvSetupData& aCfg, bool& aResult) {
  // Builds its own directory, writer and front end, so the printout shares no state with other
  // tests.
  KyvTestTempDir dir;
  const std::string log = dir.File("k.log");
  TKyvTextOut out(-1);
  EXPECT_EQ(out.OpenAppendOrCreate(U(log)), 0);
  TKyvRun run(mf_NO_AUDIO | mf_NO_MANAGER, &aCfg, u"", &out, false);
  // The check result goes out through aResult; the lines are returned for the caller to compare.
  aResult = run.CheckAndPrintConfig();
  std::vector<std::string> lines = ReadLines(log);
  EXPECT_GE(lines.size(), 4u);
  // With fewer than four lines the banner checks below could not index lines[3], so an empty list
  // is returned.
  if (lines.size() < 4) return {};
  EXPECT_EQ(lines[0].rfind("KyvClient-console (Linux-", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("Site: ", 0), 0u);
  EXPECT_EQ(lines[2].rfind("Origin: ", 0), 0u);
  EXPECT_EQ(lines[3].rfind("E-Mail: ", 0), 0u);
  std::vector<std::string> r;
  // Lines longer than 25 characters lose their time stamp prefix; shorter ones are kept whole.
  for (size_t i = 4; i < lines.size(); ++i) r.push_back(lines[i].size() > 25 ? lines[i].substr(25) : lines[i]);
  return r;
}
}  // namespace

TEST(CliRunConfigPrintout, SanitisedValuesAsTheEngineUsesThem) {
  const struct Case {
    const char* what;
    std::function<void(TKyvSetupData&)> setup;
    bool result;
    std::vector<std::string> lines;
  } cases[] = {
      {"converted capture, clamped values",
       [](TKyvSetupData& c) {
         // Traced through the printout: factor 7 gives 5, precaptured 1500 gives 1000, AGC level
         // 30 gives 50, HPF order 1 gives 2, play factor -3 gives 2, play HPF order 12 gives 10.
         TKyvAudioParams& a = c.Audio;
         c.Msg.AutoReply = u"Away";
         c.Server.Conn.VisibleStatus = vs_Absent;
         a.CaptDeviceName = u"USB Mic";
         // 44100 differs from the 8000 the engine uses, so a conversion line "(44100->8000)" with
         // its quality follows. The output at 8000 gets no such line.
         a.CaptSampleRate = 44100;
         a.CaptQuality = acq_HIGH;
         a.CaptFactor = 7;
         a.aud_CaptPreCapturedTime = 1500;
         a.CaptAGC.Enabled = 1;
         a.CaptAGC.Level = 30;
         a.CaptAGC.MaxGain = 12.5f;
         a.CaptHPFEnabled = true;
         a.CaptHPFOrder = 1;
         a.CaptDTMFEnabled = true;
         // The empty marker is printed as an empty quoted name.
         a.PlayDeviceName = KyvMarkerIsEmpty;
         a.PlaySampleRate = 8000;
         a.PlayFactor = -3;
         a.PlayHPFEnabled = true;
         a.PlayHPFOrder = 12;
       },
       true,
       {"Check configuration ...", "Private messages auto response: \"Away\"", "Visible status: ABSENT",
        "Input audio device name: \"USB Mic\"", "Input audio sample rate (Hz): 44100",
        "Input audio sample rate conversion (44100->8000) quality: HIGH", "Input audio factor: 5",
        "Input audio precaptured time (ms): 1000", "Input audio AGC enabled: Yes", "Input audio AGC level (%): 50",
        "Input audio AGC max gain (dB): 12.5", "Input audio HPF enabled: Yes", "Input audio HPF order: 2",
        "Input DTMF decoder enabled: Yes", "Output audio device name: \"\"", "Output audio sample rate (Hz): 8000",
        "Output audio factor: 2", "Output audio AGC enabled: No", "Output audio HPF enabled: Yes",
        "Output audio HPF order: 10"}},
      {"converted playback, AGC defaults",
       [](TKyvSetupData& c) {
         TKyvAudioParams& a = c.Audio;
         a.CaptDeviceName = u"ALSA:kyvnull";
         a.CaptSampleRate = 8000;
         // Factor 0 is printed as 1.
         a.CaptFactor = 0;
         a.PlayDeviceName = u"ALSA:out";
         a.PlaySampleRate = 48000;
         a.PlayQuality = acq_LOW;
         a.PlayFactor = 3;
         // Output AGC on, with level -1 and max gain -1, prints the values 95 and 30.
         a.PlayAGC_c.Enabled = 1;
         a.PlayAGC_c.Level = -1;
         a.PlayAGC_c.MaxGain = -1.0f;
       },
       true,
       {"Check configuration ...", "Visible status: AVAILABLE", "Input audio device name: ALSA:kyvnull",
        "Input audio sample rate (Hz): 8000", "Input audio factor: 1", "Input audio AGC enabled: No",
        "Input audio HPF enabled: No", "Input DTMF decoder enabled: No", "Output audio device name: ALSA:out",
        "Output audio sample rate (Hz): 48000", "Output audio sample rate conversion (8000->48000) quality: LOW",
        "Output audio factor: 3", "Output audio AGC enabled: Yes", "Output audio AGC level (%): 95",
        "Output audio AGC max gain (dB): 30", "Output audio HPF enabled: No"}},
      // The start-up checks stop such a configuration first; a setup filled
      // in code meets these.
      {"dynamic passwords without manager address",
       [](TKyvSetupData& c) {
         // A dynamic password mode with a port but no manager address fails the check with only
         // the error line after the header.
         c.Manager.DynPassMode = dpm_SOFT;
         c.Manager.ManagerPort = 10025;
       },
       false, {"Check configuration ...", "Error: SystemManager address is empty"}},
      {"dynamic passwords with manager port 0",
       [](TKyvSetupData& c) {
         c.Manager.DynPassMode = dpm_YES;
         c.Manager.mng_ManagerAddress = u"manager.example";
         // Port 0 is rejected even though an address is set.
         c.Manager.ManagerPort = 0;
       },
       false, {"Check configuration ...", "Error: SystemManager port is invalid"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TKyvSetupData cfg;
    c.setup(cfg);
    // The result starts as the opposite of the expected value, so the check also proves that
    // PrintConfig set it.
    bool result = !c.result;
    EXPECT_EQ(PrintConfig(cfg, result), c.lines);
    EXPECT_EQ(result, c.result);
  }
}

// A dead audio device starts the configured script with the process ID, the
// program, the command word and the configuration file.
TEST(CliRunEventsThreaded, AudioDeadScript) {
  // Three scripts: one that records its arguments, one that does not exist, and one that exists
  // but cannot be executed.
  const struct {
    const char* script;
    bool ok;
  } cases[] = {{"dead.sh", true}, {"none.sh", false}, {"plain.sh", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    EventRig r(nullptr, false);
    const std::string path = r.dir.File(c.script);
    // The args script writes down what it was started with, for ReadArgs below.
    if (std::string(c.script) == "dead.sh") kyv_test::WriteArgsScript(r.dir, c.script);
    if (std::string(c.script) == "plain.sh") {
      kyv_test::WriteScript(r.dir, c.script, "exit 0");
      // Mode 0644 leaves the file readable but with no execute bit.
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);  // there, but not executable
    }
    // The script name is looked up in ExeDir, which makes its full path dir/script, as the
    // expected lines show.
    r.cfg.System.ExeDir = U(r.dir.Path());
    r.cfg.Audio.aud_AudioDeadScript = U(c.script);
    // The process ID, program, command word and configuration file are set on the front end,
    // because the script takes them as its four arguments.
    r.run->vPid = 1234;
    // The space in the program path is quoted in the logged command line but still reaches the
    // script as one argument.
    r.run->vExeFileName = u"/opt/kyv/Kyv Client";
    r.run->vRunCommand = u"DEBUG";
    r.run->vCfgFileName = u"/etc/kyv.cfg";
    Raise(r.rig->m->OnAudioHardwareTimeout);
    const std::string fatal = "FATAL: Audio is not responding: check your sound card or power supply";
    const std::string args = path + " 1234 \"/opt/kyv/Kyv Client\" DEBUG /etc/kyv.cfg";
    if (c.ok) {
      EXPECT_EQ(r.Lines(), (std::vector<std::string>{fatal, "EXEC audio timeout script: " + args}));
      // The argument count, 4, comes first, then each argument in brackets; "[/opt/kyv/Kyv
      // Client]" shows that the space did not split it.
      EXPECT_EQ(kyv_test::ReadArgs(path),
                (std::vector<std::string>{"4", "[1234]", "[/opt/kyv/Kyv Client]", "[DEBUG]", "[/etc/kyv.cfg]"}));
    } else if (std::string(c.script) == "none.sh") {
      // A missing script gives a "not found" line with its path and no command line.
      EXPECT_EQ(r.Lines(), (std::vector<std::string>{fatal, "ERROR: EXEC: " + path + " not found"}));
    } else {
      // A script that is present but not executable logs the full command line it failed to run.
      EXPECT_EQ(r.Lines(), (std::vector<std::string>{fatal, "ERROR: EXEC: " + args}));
    }
  }
}

// A new dynamic password is stored before its line, and found again by the
// next login; the lines never show it.
TEST(CliRunEventsThreaded, DynamicPasswordStoredAndFound) {
  // Both modes are run; debug adds the identity and masked passwords, but never a password value.
  for (const bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    EventRig r(nullptr, debug);
    r.cfg.System.ExeDir = U(r.dir.Path());
    // WriteDir ends with '/', so the store file name is appended straight to it.
    r.cfg.System.WriteDir = U(r.dir.Path() + "/");
    r.cfg.System.DynamicPasswordFileName = u"dynpass1.dat";
    TKyvManager& m = *r.rig->m;
    TKyvAccount a;
    TKyvLoginInfo login(a);
    // The first read finds no store, and the login keeps empty passwords.
    Raise(m.OnReadDynPass, std::u16string(u"op@example.net"), std::u16string(u"main.example"), &login);
    EXPECT_EQ(login.PassDynEMail(), u"");
    // Saving the new password writes the store first, then logs its line, so the read that follows
    // finds it.
    Raise(m.OnGotNewDynamicPassword, std::u16string(u"op@example.net"), std::u16string(u"main.example"),
          std::u16string(u"Pass123"), false);
    Raise(m.OnReadDynPass, std::u16string(u"op@example.net"), std::u16string(u"main.example"), &login);
    EXPECT_EQ(login.PassDynEMail(), u"Pass123");
    // One stored password fills both the e-mail and the server fields of the login.
    EXPECT_EQ(login.PassDynServ(), u"Pass123");
    // A data directory that cannot take the file: only the error line.
    r.cfg.System.WriteDir = U(r.dir.File("k.log") + "/sub/");
    Raise(m.OnGotNewDynamicPassword, std::u16string(u"op@example.net"), std::u16string(u"other.example"),
          std::u16string(u"Pass456"), false);
    const std::vector<std::string> lines = r.Lines();
    // Four lines: the failed save gives only its error line and no "saved" line.
    ASSERT_EQ(lines.size(), 4u);
    if (debug) {
      EXPECT_EQ(lines[0], "Search for dynamic password: [op@example.net/main.example]: not found");
      EXPECT_EQ(lines[1], "New dynamic password is saved: *****");
      EXPECT_EQ(lines[2], "Search for dynamic password: [op@example.net/main.example]: found: *****, *****");
    } else {
      EXPECT_EQ(lines[0], "Search for dynamic password: not found");
      EXPECT_EQ(lines[1], "New dynamic password is saved");
      EXPECT_EQ(lines[2], "Search for dynamic password: found");
    }
    EXPECT_EQ(lines[3].rfind("saving dynamic password: ", 0), 0u) << lines[3];
    // The error line must carry some detail after its prefix.
    EXPECT_GT(lines[3].size(), std::string("saving dynamic password: ").size());
  }
}

// The store's time stamps that a read could not write back (here a full disk
// at the rename) are reported once: the passwords read are used, the next
// reads leave the store alone, and the next saved password takes every
// stamp with it. Before, the read failed, its passwords were dropped, and
// every login tried the write again.
TEST(CliRunEventsThreaded, StampsNotWrittenBackAreReportedOnceAndSavedLater) {
  EventRig r(nullptr, false);
  r.cfg.System.ExeDir = U(r.dir.Path());
  r.cfg.System.WriteDir = U(r.dir.Path() + "/");
  r.cfg.System.DynamicPasswordFileName = u"dynpass1.dat";
  const std::string store = r.dir.File("dynpass1.dat");
  // One stored record: e-mail, server and password separated by '|', ending in CRLF, with no time
  // stamps yet.
  const std::string held = "op@example.net|main.example|dyn1\r\n";
  filetest::WriteBytes(store, held);
  TKyvManager& m = *r.rig->m;
  TKyvAccount a;
  for (int read = 0; read < 2; ++read) {
    SCOPED_TRACE(read);
    TKyvLoginInfo login(a);
    // Only the first read gets the injected failure, on its next rename, with ENOSPC.
    if (read == 0) kyvfault::FailNextRename(ENOSPC);
    Raise(m.OnReadDynPass, std::u16string(u"op@example.net"), std::u16string(u"main.example"), &login);
    // The passwords read are used even when writing the stamps back failed.
    EXPECT_EQ(login.PassDynEMail(), u"dyn1");
    EXPECT_EQ(login.PassDynServ(), u"dyn1");
    // The store is unchanged after both reads: the first because the rename failed, the second
    // because reads after the failure leave the store alone.
    EXPECT_EQ(filetest::ReadBytes(store), held);
  }
  Raise(m.OnGotNewDynamicPassword, std::u16string(u"op@example.net"), std::u16string(u"other.example"),
        std::u16string(u"dyn2"), false);
  const std::string saved = filetest::ReadBytes(store);
  // The held record now continues with a '|' and its stamps.
  EXPECT_EQ(saved.find("op@example.net|main.example|dyn1|"), 0u) << saved;
  // Expected size: the held record plus 15 bytes, then the new record without stamps plus 14 bytes
  // for its own stamps.
  EXPECT_EQ(saved.size(), held.size() + 15 + std::string("op@example.net|other.example|dyn2|\r\n").size() + 14)
      << saved;
  const std::vector<std::string> lines = r.Lines();
  ASSERT_EQ(lines.size(), 4u);
  // The warning comes only from the first read; on Linux, 28 is the value of ENOSPC injected
  // above.
  EXPECT_EQ(lines[0].rfind("WARNING: dynamic passwords: time stamps are not saved (they go with the next saved "
                           "password): error [28] of renaming file/dir ",
                           0),
            0u)
      << lines[0];
  // The second read logs only its search line, with no new warning.
  EXPECT_EQ(lines[1], "Search for dynamic password: found");
  EXPECT_EQ(lines[2], "Search for dynamic password: found");
  EXPECT_EQ(lines[3], "New dynamic password is saved");
}
