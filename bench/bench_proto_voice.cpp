// The protocol thread's voice paths on one thread, against a loopback TCP
// peer played by the benchmark itself:
//   receive: a sound message (marker and 327 bytes) read from the socket,
//            the speaker looked up, five GSM blocks decoded into pool blocks
//            and queued for the manager (then drained back to the pool);
//   transmit: five captured blocks taken from the transmit ring, encoded and
//            framed into one 330-byte message written to the socket.
// The peer's own write or read is inside the measured loop, so the figures
// are an upper bound of the protocol's cost. One item is one sound message
// of 200 ms; one voice stream is 5 messages per second.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_proto.h"
#include "foundation/tzq_pool_buffers.h"

// The protocol's friend: reaches the voice routines without the thread.
struct TKyvProtoTestAccess {
  static void ConnectTo(TKyvProtocol& aP, TKyvConnectionMaker& aMaker, int aPort) {
    aP.f_Comm->SetConnectAddress(u"127.0.0.1");
    aP.f_Comm->SetConnectPort(aPort);
    AssignConnectionParams(*aP.f_Comm, aMaker, kupf_NOPROXY);
    aP.f_Comm->Connect();
  }
  static void LoggedIn(TKyvProtocol& aP, TKyvProtocolState aState) {
    TKyvClientsArray list(1);
    list[0].cr_ClientID.assign(1, 'A');
    list[0].cr_ClientIDU.assign(1, u'A');
    aP.f_ClientsArray = std::make_shared<const TKyvClientsArray>(std::move(list));
    aP.f_RxEnabled.store(true);
    aP.SetState(aState);
  }
  // One marker byte and its payload from the link, as the thread takes and
  // parses them (the peer wrote them whole before this is called).
  static void ReadMarker(TKyvProtocol& aP) {
    while (!aP.TakeArrivedBytes()) {
    }
    while (aP.f_Reader.Pending()) {
      aP.f_Reader.Parse(aP, 1000);
      if (aP.f_Reader.Pending()) aP.TakeArrivedBytes();
    }
  }
  static void DecodeOnly(TKyvProtocol& aP, const std::string& aBody) {
    std::memcpy(&aP.f_GSMDataRx, aBody.data(), aBody.size());
    aP.DecodeRxFrame(5);
  }
  static void StartTx(TKyvProtocol& aP, TTzqTick32 aNow) {
    aP.f_WaitTxFirstFrameLock = false;
    aP.f_LastTxTick = aNow;
  }
  static void SendTx(TKyvProtocol& aP) { aP.SendTxFrames(); }
  static TKyvProtocolState State(TKyvProtocol& aP) { return aP.GetState(); }
};

namespace {

std::vector<TKyvPCMBlock> Speech(int aBlocks) {
  std::vector<TKyvPCMBlock> blocks(static_cast<size_t>(aBlocks));
  for (int i = 0; i < aBlocks * KyvPCMBlockSamples; ++i) {
    const double t = i / 8000.0;
    const double env = 0.5 + 0.5 * std::sin(2 * M_PI * 3 * t);
    blocks[size_t(i / KyvPCMBlockSamples)][size_t(i % KyvPCMBlockSamples)] = static_cast<int16_t>(
        env * (7000 * std::sin(2 * M_PI * 310 * t) + 2500 * std::sin(2 * M_PI * 1870 * t)) +
        (i * 7919 % 1201) - 600);
  }
  return blocks;
}

// Sound message bodies (index 1 and five GSM blocks) of encoded speech.
std::vector<std::string> RxBodies() {
  auto pcm = Speech(25);
  TGSM49Processor enc;
  std::vector<std::string> out;
  for (int m = 0; m < 5; ++m) {
    std::string body("\x00\x01", 2);
    for (int k = 0; k < 5; ++k) {
      TKyvGSMBlock g;
      enc.EncodeBlock49(pcm[size_t(m * 5 + k)], g);
      body.append(reinterpret_cast<const char*>(g.data()), g.size());
    }
    out.push_back(body);
  }
  return out;
}

void WriteAll(int aFd, const std::string& aBytes) {
  size_t done = 0;
  while (done < aBytes.size()) {
    ssize_t n = ::write(aFd, aBytes.data() + done, aBytes.size() - done);
    if (n <= 0) throw std::runtime_error("peer write failed");
    done += size_t(n);
  }
}

// Reads what is waiting without blocking; returns the byte count.
size_t DrainPeer(int aFd) {
  char b[4096];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::recv(aFd, b, sizeof b, MSG_DONTWAIT);
    if (n <= 0) return total;
    total += size_t(n);
  }
}

// A protocol object (thread never started) linked over loopback TCP to a
// socket that the benchmark drives as the server.
struct Link {
  TTzqPoolBuffers pool{640, 512};
  TTzqBufferPtr txPtrs{512, 4};
  TKyvQueueFlat flat{1024, &pool};
  TKyvConnectionMaker maker{KYV_PROXY_TYPE_NONE, u"", 0, u"", u"", u"", 5, 5, 30, false, nullptr};
  std::unique_ptr<TKyvProtocol> proto;
  TTzqTick32 tick = 1000000;
  int peer = -1;

  explicit Link(TKyvProtocolState aState) {
    proto = std::make_unique<TKyvProtocol>(&txPtrs, &pool, &flat, TKyvProtoSettings{}, &maker, 0);
    proto->Clock = [this] { return tick; };
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("loopback listener failed");
    TKyvProtoTestAccess::ConnectTo(*proto, maker, ntohs(a.sin_port));
    peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (peer < 0) throw std::runtime_error("accept failed");
    // Small writes both ways: without this the peer's next message waits
    // for the delayed acknowledgement of the client's keep-alive answer.
    const int one = 1;
    ::setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    TKyvProtoTestAccess::LoggedIn(*proto, aState);
  }
  ~Link() {
    proto.reset();
    flat.Clear();
    if (peer >= 0) ::close(peer);
  }

  void DrainFlat() {
    TKyvQueueFlatCmd c;
    while (flat.GetCommand(c))
      if (c.CommandCode == QCMD_PLAY_DATA) pool.ReturnBufferToPool(c.RxData.Data);
  }
};

// Messages per CPU second; one stream's share of a core in percent is
// 500 / frames_per_s.
void StreamShare(benchmark::State& aState) {
  aState.SetItemsProcessed(aState.iterations());
  aState.counters["frames_per_s"] = benchmark::Counter(double(aState.iterations()), benchmark::Counter::kIsRate);
}

void BM_RxSoundMessageOverSocket(benchmark::State& aState) {
  Link link(PROTO_STATE_IDLE);
  const auto bodies = RxBodies();
  std::vector<std::string> wire;
  for (const auto& b : bodies) {
    std::string w = b;
    w.insert(w.begin(), '\x02');
    wire.push_back(w);
  }
  size_t i = 0;
  for (auto _ : aState) {
    WriteAll(link.peer, wire[i++ % wire.size()]);
    link.tick += 200;
    TKyvProtoTestAccess::ReadMarker(*link.proto);
    link.DrainFlat();
    DrainPeer(link.peer);  // the keep-alive answers
  }
  if (TKyvProtoTestAccess::State(*link.proto) != PROTO_STATE_RX) aState.SkipWithError("not receiving");
  StreamShare(aState);
}
BENCHMARK(BM_RxSoundMessageOverSocket);

void BM_RxDecodeFiveBlocks(benchmark::State& aState) {
  Link link(PROTO_STATE_RX);
  const auto bodies = RxBodies();
  size_t i = 0;
  for (auto _ : aState) {
    TKyvProtoTestAccess::DecodeOnly(*link.proto, bodies[i++ % bodies.size()]);
    link.DrainFlat();
  }
  StreamShare(aState);
}
BENCHMARK(BM_RxDecodeFiveBlocks);

void BM_TxSoundMessageOverSocket(benchmark::State& aState) {
  Link link(PROTO_STATE_TX);
  const auto speech = Speech(25);
  TKyvProtoTestAccess::StartTx(*link.proto, link.tick);
  size_t k = 0, sent = 0;
  for (auto _ : aState) {
    for (int b = 0; b < 5; ++b) {
      auto* pcm = static_cast<PKyvPCMBlock>(link.pool.GetBufferFromPool());
      *pcm = speech[k++ % speech.size()];
      link.txPtrs.PutPointerToBuffer(pcm);
    }
    link.tick += 200;
    TKyvProtoTestAccess::SendTx(*link.proto);
    sent += DrainPeer(link.peer);
  }
  if (sent < size_t(aState.iterations()) * 300) aState.SkipWithError("messages not sent");
  StreamShare(aState);
}
BENCHMARK(BM_TxSoundMessageOverSocket);

}  // namespace

BENCHMARK_MAIN();
