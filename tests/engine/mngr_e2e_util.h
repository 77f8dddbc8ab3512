// The whole engine against the scripted test server: the real workers, the
// audio engine on its fake stream and the radio on FILE lines. With it, the
// rigs of the tests that follow voice along the engine's roads: the server's
// scripts, voice made and decoded by sox, the engine with its road events as
// front-end lines, what the device played, the recorder's and the hook's
// runs.
#pragma once

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "mngr_test_util.h"
#include "tests/audio/audio_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/connection/proto_test_util.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_script.h"
#include "tests/support/kyv_test_tempdir.h"

namespace kyvmngr {

inline bool Exists(const std::string& aPath) { return access(aPath.c_str(), F_OK) == 0; }
inline void Touch(const std::string& aPath) { close(creat(aPath.c_str(), 0644)); }

// The server's scripts, as JSON steps.

// The login as account 42 on network Net1 (of Net0 and Net1), each step
// followed by a comma.
inline std::string LoginSteps() {
  return R"({"op":"expect_login"},)"
         R"({"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"OK","ID":"42"}},)"
         R"({"op":"expect_line","text":"RX0"},)"
         R"({"op":"send","hex":"05320d0a4e6574300d0a4e6574310d0a"},)";
}

// The login, then a link that stays up with nothing on it for aMs.
inline std::string LoginThenHold(int aMs = 20000) { return "[" + LoginSteps() + kyvproto::Hold(aMs) + "]"; }

// The server's steps after the login, each followed by a comma.
inline std::string Step(const std::string& aJson) { return aJson + ","; }
inline std::string Send(const std::string& aBytes) { return Step(kyvproto::SendStep(aBytes)); }
inline std::string Wait(int aMs) { return Step(kyvproto::WaitStep(aMs)); }
inline std::string Expect(const std::string& aRegex, int aMs = 15000) {
  return Step(R"({"op":"expect","text":")" + aRegex + R"(","timeout_ms":)" + std::to_string(aMs) + "}");
}

// The login with the room's clients known, then aSteps, then aEnd (by
// default a link held open longer than any road takes).
inline std::string Script(const std::string& aSteps, const std::string& aEnd = kyvproto::Hold(30000)) {
  return "[" + LoginSteps() +
         // Clients 7 (TK1), 8 (TK2) and ourselves (42).
         R"({"op":"send","hex":"030000330d0a3c533e303c2f533e3c4f4e3e544b313c2f4f4e3e3c49443e373c2f49443e0d0a3c533e)"
         R"(303c2f533e3c4f4e3e544b323c2f4f4e3e3c49443e383c2f49443e0d0a3c533e303c2f533e3c4f4e3e41423143443c2f4f4e)"
         R"(3e3c49443e34323c2f49443e0d0a"},)" +
         aSteps + aEnd + "]";
}

// The end of a reception, as the server sends it.
inline const std::string kStopRx(1, '\0');

// The server's steps of one transmission: approve it and wait for its end.
inline std::string ApprovedUntilItsEnd() {
  return Expect("TX0\\r\\n") + Send(std::string("\x01\x00\x01", 3)) + Expect("TX1\\r\\n") +
         Expect("RX0\\r\\n", 30000);
}

// The real workers and clock; the wall clock that hour announcements
// follow is the system's until a test sets a time of its own (any thread).
class E2eEnv : public TKyvManagerRealEnv {
 public:
  explicit E2eEnv(const std::atomic<TDateTime>& aWall) : e_Wall(aWall) {}
  TDateTime Now() override {
    const TDateTime w = e_Wall.load();
    return w != 0 ? w : TKyvManagerRealEnv::Now();
  }

 private:
  const std::atomic<TDateTime>& e_Wall;
};

// The engine as the front end makes it, against the test server at aPort,
// with its program folder in aDir.
struct Engine {
  explicit Engine(int32_t aFlags, int aPort, const std::string& aDir,
                  const std::function<void(Engine&)>& aBefore = nullptr,
                  const std::function<void(TKyvManager&)>& aBind = nullptr)
      : login(TestAccount()) {
    setup.Audio = FakeAudioParams();
    setup.Internet.int_ServerActivityTimeout = 30;
    setup.Internet.int_ServerConnectTimeout = 5;
    setup.Server.Conn.ReconnectInterval = 1000;
    setup.System.ExeDir = AsciiToText(aDir.c_str());
    LinkSetupData(setup, linker);
    if (aBefore) aBefore(*this);
    auto env = std::make_unique<E2eEnv>(wallClock);
    env->AudioIO = io;
    env->SerialCalls = serialCalls;
    m = TKyvManager::Create(aFlags, nullptr, &linker, u"",
                            [this, aBind](TKyvManager& mm) {
                              front.Bind(mm);
                              if (onBind) onBind(mm);
                              if (aBind) aBind(mm);
                            },
                            u"", std::move(env));
    server.SetMainServerAddress(u"127.0.0.1");
    server.SetMainServerPort(aPort);
  }

  // What the front end does before it switches the work on.
  void OpenLines(const std::string& aDir) {
    std::u16string err;
    for (auto [signal, name] : {std::pair{ist_PTT, "ptt"}, {ist_COS, "cos"}, {ist_LIGHT, "light"}})
      ASSERT_TRUE(m->RegisterSignalInterface(signal, u"FILE:" + AsciiToText((aDir + "/" + name).c_str()), err))
          << U8(err);
    TKyvIfcErrorList errors;
    m->RegisterStaticInterfaces(u"FILE:" + AsciiToText((aDir + "/static").c_str()), errors);
    SwitchOn();
  }
  // The same with the lines the test registered itself.
  void SwitchOn() {
    m->SetRadioModeWithoutThread(true);
    m->SetLoginInfo(&login);
    m->SetServer(&server);
    m->SetNetworkName(u"Net1");
  }
  // What the front end does at the end: the threads stop, every line falls.
  void Stop() {
    m->SignalToAbort();
    m->WaitFor();
    m->SetRadioModeWithoutThread(false);
  }

  TKyvSetupData setup;
  TKyvConfigLinker linker;
  std::shared_ptr<TKyvFakeAudioIO> io = std::make_shared<TKyvFakeAudioIO>();
  TKyvLoginInfo login;
  TKyvServer server;
  TestFront front;
  // Binds more events before the threads start (set it in aBefore).
  std::function<void(TKyvManager&)> onBind;
  // The calls under the COM lines (set it in aBefore); null: the system's.
  TSerialCalls* serialCalls = nullptr;
  // The wall time the engine sees; 0: the system's clock.
  std::atomic<TDateTime> wallClock{0};
  std::unique_ptr<TKyvManager> m;
};

// DTMF keys played into the capture: the keys the test queues are what the
// card delivers, and the detector takes sox's clean tones.
inline void HearDtmf(Engine& aE, const std::shared_ptr<audio_test::KeyQueue>& aKeys) {
  TKyvSetupData& s = aE.setup;
  s.Audio.CaptDTMFEnabled = true;
  s.Audio.CaptDTMFSilenceThreshold = 800;
  s.Audio.CaptDTMFQualityThreshold = 25;
  s.Audio.CaptDTMFFactor = 1;
  s.System.LogDtmfCommands = true;
  aE.io->Source = [aKeys](uint64_t) { return aKeys->Next(); };
}

// Voice.

// A tone as the server would send it (65-byte GSM blocks) and as sox
// decodes those blocks.
struct Voice {
  std::string gsm;
  std::vector<int16_t> pcm;
};

// Raw 8 kHz samples of so many blocks as the server sends them, encoded by
// sox, and as sox decodes them again. aName: the files' path without an
// extension.
inline Voice SoxVoice(const std::string& aName, const std::string& aRaw, int aBlocks) {
  audio_test::WriteFile(aName + ".raw", aRaw);
  audio_test::Sh("sox -t raw -r 8000 -c 1 -b 16 -e signed " + aName + ".raw -e gsm-full-rate " + aName + ".wav");
  Voice v;
  v.gsm = audio_test::WaveData(audio_test::ReadFile(aName + ".wav")).substr(0, static_cast<size_t>(aBlocks) * 65);
  v.pcm = audio_test::BytesToSamples(audio_test::Sh("sox " + aName + ".wav -t raw -e signed -b 16 -"));
  v.pcm.resize(static_cast<size_t>(aBlocks) * 320);
  return v;
}

// Tones one after the other, each of so many blocks.
inline Voice SoxTones(const std::string& aDir, const std::vector<std::pair<int, int>>& aParts) {
  std::string raw, name = aDir + "/tone";
  int blocks = 0;
  for (auto [n, hz] : aParts) {
    const std::string part = aDir + "/part.raw";
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.2f", n * 0.04);
    audio_test::Sh("sox -n -r 8000 -c 1 -b 16 -e signed -t raw " + part + " synth " + secs + " sine " +
                   std::to_string(hz) + " vol 0.5");
    raw += audio_test::ReadFile(part);
    name += "_" + std::to_string(hz);
    blocks += n;
  }
  return SoxVoice(name, raw, blocks);
}
inline Voice SoxTone(const std::string& aDir, int aBlocks, int aHz) { return SoxTones(aDir, {{aBlocks, aHz}}); }

// Every block a tone of its own (400 Hz + 10 Hz x its index), so that each
// decoded block can be told from every other one.
inline Voice MarkedBlocks(const std::string& aDir, int aBlocks) {
  std::vector<int16_t> s;
  double phase = 0;
  for (int b = 0; b < aBlocks; ++b)
    for (int i = 0; i < 320; ++i) {
      s.push_back(static_cast<int16_t>(12000 * std::sin(phase)));
      phase += 2 * 3.14159265358979 * (400.0 + 10.0 * b) / 8000.0;
    }
  return SoxVoice(aDir + "/marked", audio_test::SamplesToBytes(s), aBlocks);
}

// Voice frames (marker 2, the speaker's index in the client list, five
// blocks of 40 ms), so that the playback never runs dry between them even on
// a busy machine.
inline std::string Frames(const Voice& aVoice, int aFirstBlock, int aFrames, char aSpeaker = 1) {
  std::string r;
  for (int f = 0; f < aFrames; ++f) {
    r += Send(kyvproto::Voice(aSpeaker, aVoice.gsm.substr(static_cast<size_t>(aFirstBlock + f * 5) * 65, 325)));
    // A little faster than they play (a burst would be thinned out by the
    // protocol's alignment to real time).
    r += Wait(150);
  }
  return r;
}

// The engine with the roads' events written as front-end lines, so that a
// test reads what happened, and in which order, as the front end saw it.
struct Roads {
  // aSpeed: the fake device's pace (0: none). aSetup changes the settings
  // before the engine is made.
  Roads(int aPort, const std::string& aDir, TKyvMuteMode aMute = kmm_MuteNo,
        std::vector<TKyvControlSound> aSounds = {}, double aSpeed = 1.0,
        const std::function<void(Engine&)>& aSetup = nullptr)
      : e(0, aPort, aDir, [&](Engine& en) {
          en.io->Speed = aSpeed;
          startup.MuteMode = aMute;
          en.linker.Startup = &startup;
          for (TKyvControlSound s : aSounds) en.setup.Sounds.Enables[s] = true;
          if (aSetup) aSetup(en);
          en.onBind = [this](TKyvManager& m) { Bind(m); };
        }) {
    MA::SetCtcssWake(*e.m, 200);
    e.OpenLines(aDir);
    e.m->SetWork(true);
  }
  void Bind(TKyvManager& m) {
    auto note = [this](const char* aName) { return [this, aName] { Add(aName); }; };
    auto stat = [this](const char* aName) {
      return [this, aName](TTzqTick32, TTzqTick32, int32_t, int32_t) { Add(aName); };
    };
    m.OnCarrierOn = note("CarrierOn");
    m.OnCarrierOff = note("CarrierOff");
    m.OnTxRequested = note("TxRequested");
    m.OnTxApproved = note("TxApproved");
    m.OnTxRejected = note("TxRejected");
    m.OnTxWaitsDataEnded = note("TxWaitsDataEnded");
    m.OnTxDataEnded = note("TxDataEnded");
    m.OnTxStopped = stat("TxStopped");
    m.OnTxAbortedByServer = stat("TxAbortedByServer");
    m.OnRxStop = stat("RxStop");
    m.OnRxStart = [this](const TKyvClientRec& c) { Add("RxStart: " + c.cr_ClientID); };
    m.OnRxAborted = note("RxAborted");
    m.OnServiceSoundStart = [this](TKyvControlSound s) { Add("ServiceSoundStart: " + std::to_string(s)); };
    m.OnServiceSoundStop = note("ServiceSoundStop");
    m.OnExternalSoundStart = note("ExternalSoundStart");
    m.OnExternalSoundStop = note("ExternalSoundStop");
    m.OnExternalSoundAborted = note("ExternalSoundAborted");
    m.OnPttStatusChanged = [this, &m] { Add(m.PttStatus() ? "Ptt: 1" : "Ptt: 0"); };
    m.OnLightStatusChanged = [this, &m] { Add(m.LightStatus() ? "Light: 1" : "Light: 0"); };
    m.OnAudioBufferPoolUnderflow = note("AudioBufferPoolUnderflow");
    m.OnAudioHardwareTimeout = note("AudioHardwareTimeout");
    m.OnServerTimeout = note("ServerTimeout");
    m.OnServerTimeoutHard = note("ServerTimeoutHard");
    m.OnRecorded = [this, &m] {
      std::u16string name;
      while (m.GetRecorded(name)) Add("Recorded: " + U8(name));
    };
  }
  // Runs on the main thread, inside the manager's Synchronize: onLine sees
  // each road event while the manager thread waits for it.
  void Add(const std::string& aLine) {
    e.front.Add(aLine);
    if (onLine) onLine(aLine);
  }
  // Logged in, with the room's clients known: the roads are open.
  bool Connected() {
    return e.front.PumpUntil([&] { return e.m->State() == MGR_STATE_CONNECTED && e.front.Has("ProtocolInitiated"); },
                             10000);
  }
  // The front end has seen this line (its events pumped meanwhile).
  bool Until(const std::string& aLine, int aMs = 15000) {
    return e.front.PumpUntil([&] { return e.front.Has(aLine); }, aMs);
  }
  // Lines matching one of the prefixes, in order.
  std::vector<std::string> Only(const std::vector<std::string>& aPrefixes) const {
    std::vector<std::string> r;
    for (const auto& l : e.front.lines)
      for (const auto& p : aPrefixes)
        if (l.compare(0, p.size(), p) == 0) r.push_back(l);
    return r;
  }
  // Everything the fake device has played so far.
  std::vector<int16_t> Played() { return e.io->Get(e.io->Written); }
  // The line's file follows the status the front end saw within a pass.
  bool Gone(const std::string& aPath) {
    return e.front.PumpUntil([&] { return !Exists(aPath); }, 2000);
  }
  void Stop() { e.Stop(); }

  TKyvStartupParameters startup;
  // Set it before the first pump (only the main thread reads it).
  std::function<void(const std::string&)> onLine;
  Engine e;
};

// What the device played.

// Where aRef starts inside aPlayed, or -1.
inline long Find(const std::vector<int16_t>& aPlayed, const std::vector<int16_t>& aRef) {
  auto it = std::search(aPlayed.begin(), aPlayed.end(), aRef.begin(), aRef.end());
  return it == aPlayed.end() ? -1 : static_cast<long>(it - aPlayed.begin());
}
// The playback without the silence around and between the voice: the lead,
// and what a late frame makes the device insert (runs of 40 or more zero
// samples; decoded speech has none).
inline std::vector<int16_t> WithoutGaps(const std::vector<int16_t>& aPlayed) {
  std::vector<int16_t> r;
  size_t i = 0;
  while (i < aPlayed.size()) {
    size_t j = i;
    while (j < aPlayed.size() && aPlayed[j] == 0) ++j;
    if (j - i < 40) r.insert(r.end(), aPlayed.begin() + static_cast<long>(i), aPlayed.begin() + static_cast<long>(j));
    if (j == aPlayed.size()) break;
    r.push_back(aPlayed[j]);
    i = j + 1;
  }
  return r;
}
// A reference without the zero samples at its ends.
inline std::vector<int16_t> Trimmed(const std::vector<int16_t>& a) {
  size_t b = 0, e = a.size();
  while (b < e && a[b] == 0) ++b;
  while (e > b && a[e - 1] == 0) --e;
  return std::vector<int16_t>(a.begin() + static_cast<long>(b), a.begin() + static_cast<long>(e));
}
// Where the first sound of the playback starts (after the lead), or -1.
inline long FirstSound(const std::vector<int16_t>& a) {
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != 0) return static_cast<long>(i);
  return -1;
}
// The loudest sample: 0 where the device played only silence.
inline int MaxAbs(const std::vector<int16_t>& a) {
  int m = 0;
  for (int16_t s : a) m = std::max(m, std::abs(static_cast<int>(s)));
  return m;
}
// The index of each block of 40 ms the device played (as one of aVoice's
// decoded blocks), in order; silence left out, -1 for a block that is none
// of them.
inline std::vector<int> PlayedBlocks(const std::vector<int16_t>& aPlayed, const Voice& aVoice) {
  std::map<std::vector<int16_t>, int> index;
  for (size_t b = 0; b + 1 <= aVoice.pcm.size() / 320; ++b)
    index.emplace(std::vector<int16_t>(aVoice.pcm.begin() + static_cast<long>(b * 320),
                                       aVoice.pcm.begin() + static_cast<long>(b * 320 + 320)),
                  static_cast<int>(b));
  std::vector<int> r;
  for (size_t at = 0; at + 320 <= aPlayed.size(); at += 320) {
    const std::vector<int16_t> block(aPlayed.begin() + static_cast<long>(at),
                                     aPlayed.begin() + static_cast<long>(at + 320));
    if (MaxAbs(block) == 0) continue;
    auto it = index.find(block);
    r.push_back(it == index.end() ? -1 : it->second);
  }
  return r;
}

// The recorder's and the hook's runs.

// The recorder and the hook scripts of one engine: each run of either
// appends a line to its log ("suffix|client ID|ms|file" for the recorder,
// "event talker-ID" for the hook).
struct RecordingRig {
  explicit RecordingRig(const KyvTestTempDir& aDir)
      : recorder(kyv_test::WriteScript(aDir, "rec.sh", "printf '%s|%s|%s|%s\\n' \"$2\" \"$8\" \"$9\" \"$1\" >> \"$0.log\"\n")),
        hook(kyv_test::WriteScript(aDir, "hook.sh", "printf '%s %s\\n' \"$1\" \"$9\" >> \"$0.log\"\n")),
        dir(aDir.File("rec")) {}
  // Settings for the Roads fixture; the client stays off the server after a
  // lost link, so the test sees only the run that the loss ended.
  std::function<void(Engine&)> Setup() const {
    return [this](Engine& en) {
      en.setup.Recorder.wrc_Enabled = true;
      en.setup.Recorder.wrc_Directory = AsciiToText(dir.c_str());
      en.setup.Recorder.wrc_SubdirMode = kwsm_NONE;
      en.setup.Recorder.wrc_Script = AsciiToText(recorder.c_str());
      en.setup.Server.Work.spw_RxTxHookScript = AsciiToText(hook.c_str());
      en.setup.Server.Conn.ReconnectInterval = 60000;
    };
  }
  std::vector<std::string> Recorded() const { return kyv_test::ReadLines(recorder + ".log"); }
  std::vector<std::string> Hooks() const { return kyv_test::ReadLines(hook + ".log"); }
  // The recorder's line of the recording with this suffix, split at '|'.
  std::vector<std::string> Record(const std::string& aSuffix) const {
    for (const std::string& l : Recorded()) {
      if (l.compare(0, aSuffix.size() + 1, aSuffix + "|") != 0) continue;
      std::vector<std::string> f;
      size_t at = 0;
      for (size_t bar; (bar = l.find('|', at)) != std::string::npos && f.size() < 3; at = bar + 1)
        f.push_back(l.substr(at, bar - at));
      f.push_back(l.substr(at));
      return f;
    }
    return {};
  }

  std::string recorder, hook, dir;
};

// A finished recording: its header's sizes describe the data that follows,
// and there is data. The data size in bytes, or -1.
inline long FinishedDataBytes(const std::string& aFile) {
  const std::string b = audio_test::ReadFile(aFile);
  if (b.size() <= 44) return -1;
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(b[at])) | static_cast<uint32_t>(static_cast<uint8_t>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
  };
  if (u32(4) != b.size() - 8 || u32(40) != b.size() - 44) return -1;
  return static_cast<long>(b.size() - 44);
}

// Times, and what the server saw.

// How long the engine took to react (a tolerance, not a speed).
using SteadyClock = std::chrono::steady_clock;
inline long MsSince(SteadyClock::time_point aFrom) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - aFrom).count());
}

// Whether the server saw the end of our transmission ("RX0" after "TX0").
inline bool TransmissionEndReachedTheServer(KyvTestPeer& aSrv) {
  KyvPeerRecording rec = aSrv.StopAndRecord();
  const std::string got = rec.Received(0);
  const size_t tx0 = got.find("TX0\r\n");
  return rec.errors.empty() && tx0 != std::string::npos && got.find("RX0\r\n", tx0) != std::string::npos;
}

}  // namespace kyvmngr
