// The whole engine against the scripted test server: the real workers, the
// audio engine on its fake stream and the radio on FILE lines.
#pragma once

#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <string>

#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "engine/tzq_kyv_cli_setup.h"
#include "mngr_test_util.h"
#include "tests/audio/kyv_fake_audio_io.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_tempdir.h"

namespace kyvmngr {

inline bool Exists(const std::string& aPath) { return access(aPath.c_str(), F_OK) == 0; }
inline void Touch(const std::string& aPath) { close(creat(aPath.c_str(), 0644)); }

inline std::string LoginThenHold() {
  return R"([{"op":"expect_login"},)"
         R"({"op":"handshake","last_version":2014004,"items":{"SV":"2014000","AL":"OK","ID":"42"}},)"
         R"({"op":"expect_line","text":"RX0"},)"
         R"({"op":"send","hex":"05320d0a4e6574300d0a4e6574310d0a"},)"
         R"({"op":"hold","timeout_ms":20000}])";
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

}  // namespace kyvmngr
