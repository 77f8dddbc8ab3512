// The protocol thread's reading side on the bytes a server sends: the two
// handshake lines with the login answer, the login phases, and then the
// marker stream (lists, messages, voice, approvals, keep-alives) until the
// link ends. The thread itself is not started: the steps it takes run here,
// on a connection that serves the input.
// Input: one byte for the read piece size and settings, the rest is what the
// server sends after the client's login line.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_proto.h"
#include "connection/tzq_kyv_qflat.h"
#include "connection/tzq_kyv_server.h"
#include "foundation/tzq_pool_buffers.h"
#include "fuzz/kyv_fuzz_util.h"
#include "tests/connection/kyv_test_account.h"

// The protocol's friend: puts the input's connection in place and runs the
// thread's state steps.
struct TKyvProtoTestAccess {
  static void Link(TKyvProtocol& aP, std::unique_ptr<TKyvConnection> aConn) {
    aP.f_Comm = std::move(aConn);
    aP.f_Comm->Connect();
    aP.SetState(PROTO_STATE_HANDSHAKING);
  }
  static bool Step(TKyvProtocol& aP) { return aP.ProcessState(); }
  static TKyvProtocolState State(TKyvProtocol& aP) { return aP.GetState(); }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 65536) return 0;
  const uint8_t setup = aData[0];
  TTzqPoolBuffers pool(640, 64);
  TTzqBufferPtr txPtrs(64, 4);
  TKyvQueueFlat flat(256, &pool);
  TKyvConnectionMaker maker(KYV_PROXY_TYPE_NONE, u"", 0, u"", u"", u"", 5, 5, 30, false, nullptr);
  TKyvServer server;
  const TKyvAccount account = KyvTestAccount();
  TKyvLoginInfo login(account);
  login.PasswordToConnect = u"s3cret";
  TKyvLinkAttr attr;
  attr.SetServer(&server);
  attr.SetLoginInfo(&login);
  attr.attr_NetworkName = u"Net1";
  attr.SetProtoListFormat(setup & 3);
  attr.SetProtoUnicode(setup & 8);
  attr.Setattr_ProtoSpeakerInfo(setup & 16);
  TKyvProtoSettings settings;
  settings.GsmPassMode = (setup & 4) != 0;
  settings.RxAlignEnabled = (setup & 32) != 0;
  settings.RxAlignTime = 200;
  {
    auto proto = std::make_unique<TKyvProtocol>(&txPtrs, &pool, &flat, std::move(settings), &maker, 0);
    TTzqTick32 tick = 1000000;
    proto->Clock = [&tick] { return tick; };
    proto->SetAttr(&attr);
    proto->SetServerAddress(u"192.0.2.1");
    proto->SetNetworkNameToConnect(u"Net1");
    // Raised events must not matter: the handler of a refused login throws
    // when none is bound, so bind them all.
    proto->OnProtocolAnswerWrong = [](const std::u16string&, const std::u16string&) {};
    proto->OnProtocolAnswerBlock = [](const std::u16string&) {};
    proto->OnProtocolAnswerError = [](const std::u16string&) {};
    proto->OnProtocolAnswerDupl = [](const std::u16string&) {};
    const int32_t chunk = (setup >> 6) == 0 ? 1 : (setup >> 6) == 1 ? 7 : (setup >> 6) == 2 ? 333 : 16384;
    TKyvProtoTestAccess::Link(
        *proto, std::make_unique<kyvfuzz::MemoryConnection>(
                    std::string(reinterpret_cast<const char*>(aData + 1), aSize - 1), chunk, false));
    try {
      for (int step = 0; step < 20000; ++step) {
        tick += 20;
        TKyvProtoTestAccess::Step(*proto);
        if (TKyvProtoTestAccess::State(*proto) == PROTO_STATE_DISCONNECTED) break;
        // Played blocks go back to the pool, as the manager returns them.
        TKyvQueueFlatCmd c;
        while (flat.GetCommand(c))
          if (c.CommandCode == QCMD_PLAY_DATA) pool.ReturnBufferToPool(c.RxData.Data);
      }
    } catch (const std::exception&) {
      // The thread's own loop ends the link on what escapes a step.
    }
  }
  flat.Clear();
  return 0;
}
