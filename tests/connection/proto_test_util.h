// A protocol thread wired to a scripted test server over loopback, with every
// event recorded as one text line that the tests wait for.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "connection/tzq_kyv_conn_mk.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_proto.h"
#include "connection/tzq_kyv_qflat.h"
#include "connection/tzq_kyv_server.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_pool_buffers.h"
#include "tests/connection/kyv_test_account.h"
#include "tests/support/kyv_test_charsets.h"
#include "tests/support/kyv_test_peers.h"
#include "tests/support/kyv_test_text.h"

namespace kyvproto {

inline std::string Hex(const std::string& aBytes) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (unsigned char c : aBytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

using kyvtest::U8;

// JSON step that sends raw bytes.
inline std::string SendStep(const std::string& aBytes) {
  return R"({"op":"send","hex":")" + Hex(aBytes) + R"("})";
}

inline std::string Hold(int aMs = 3000) {
  return R"({"op":"hold","timeout_ms":)" + std::to_string(aMs) + "}";
}
inline std::string WaitStep(int aMs) { return R"({"op":"wait","ms":)" + std::to_string(aMs) + "}"; }
// A cue from the client to the server: the server step waits for the
// client's unknown command, which the test has the client send (Cue) once
// it is ready, e.g. with reception on, rather than have the server guess a
// time that a loaded machine may overrun.
inline std::string CueStep() { return R"({"op":"expect","text":"UN{49}","timeout_ms":20000})"; }

inline std::string HandshakeStep(const std::string& aItemsJson, int aLast = 2014004) {
  return R"({"op":"handshake","last_version":)" + std::to_string(aLast) + R"(,"items":)" +
         aItemsJson + "}";
}

inline std::string Networks(const std::vector<std::string>& aNames) {
  std::string s = "\x05" + std::to_string(aNames.size()) + "\r\n";
  for (const auto& n : aNames) s += n + "\r\n";
  return s;
}

// Length-prefixed client line: status pair "22" (PC, available) and the id.
inline std::string ClientTlv(const std::string& aId, const std::string& aCallsign = "") {
  auto item = [](char aTag, const std::string& aValue) {
    if (aValue.empty()) return std::string();
    char len[3];
    snprintf(len, sizeof len, "%02X", static_cast<unsigned>(aValue.size()));
    return std::string(1, aTag) + len + aValue;
  };
  return "20" + item('2', aCallsign) + item('8', aId);
}

inline std::string ClientsTlv(const std::vector<std::string>& aLines) {
  std::string s = std::string("\x83\0\0", 3) + std::to_string(aLines.size()) + "\r\n";
  for (const auto& l : aLines) s += l + "\r\n";
  return s;
}

inline std::string Voice(int aIndex, const std::string& aBlocks, bool aShort = false) {
  std::string s(1, aShort ? '\x81' : '\x02');
  s += static_cast<char>(aIndex >> 8);
  s += static_cast<char>(aIndex & 255);
  return s + aBlocks;
}

inline std::string SilentBlocks(int aCount) {
  std::string one(reinterpret_cast<const char*>(KyvSilentGSMBlock.data()), KyvSilentGSMBlock.size());
  std::string r;
  for (int i = 0; i < aCount; ++i) r += one;
  return r;
}

class TRecorderStub : public TKyvProtoSoundWriter {
 public:
  void OpenWrite(bool aServer, const std::u16string&, const std::u16string&, const std::u16string&,
                 const std::u16string& aCallsign, const std::u16string&) override {
    std::lock_guard<std::mutex> l(m);
    log.push_back(std::string(aServer ? "open S " : "open R ") + U8(aCallsign));
  }
  void DataWrite(const void*, int32_t aLen) override {
    std::lock_guard<std::mutex> l(m);
    bytes += aLen;
  }
  void CloseWrite() override {
    std::lock_guard<std::mutex> l(m);
    log.push_back("close");
  }
  void SetClientID(const std::string& aId) override {
    std::lock_guard<std::mutex> l(m);
    log.push_back("id " + aId);
  }
  std::mutex m;
  std::vector<std::string> log;
  int64_t bytes = 0;
};

// One protocol thread, its pool, rings, connection maker, server entry and
// login data; events are collected as lines "Name" or "Name: argument".
class ProtoRig {
 public:
  explicit ProtoRig(TKyvProtoSettings aSettings = {}, int aActivitySeconds = 3,
                    int32_t aExtFlags = 0, int32_t aPreCaptured = 0)
      : pool(640, 512),
        txPtrs(512, 4),
        flat(1024, &pool),
        maker(KYV_PROXY_TYPE_NONE, u"", 0, u"", u"", u"", 5, 5, aActivitySeconds, false, KyvTestCharsetList()),
        account(MakeAccount()),
        login(account) {
    login.PasswordToConnect = u"s3cret";
    attr.SetServer(&server);
    attr.SetLoginInfo(&login);
    attr.attr_NetworkName = u"Net1";
    attr.SetProtoListFormat(aExtFlags & 3);
    attr.SetProtoSoundAck(aExtFlags & 4);
    attr.SetProtoUnicode(aExtFlags & 8);
    attr.Setattr_ProtoShortFrames(aExtFlags & 16);
    attr.Setattr_ProtoSpeakerInfo(aExtFlags & 128);
    proto = std::make_unique<TKyvProtocol>(&txPtrs, &pool, &flat, std::move(aSettings), &maker,
                                           aPreCaptured);
    proto->SetAttr(&attr);
    proto->SetWriter(&recorder);
    proto->SetServerAddress(u"127.0.0.1");
    proto->SetNetworkNameToConnect(u"Net1");
    Bind();
  }
  ~ProtoRig() {
    proto.reset();
    flat.Clear();
  }

  static TKyvAccount MakeAccount() { return KyvTestAccount(); }

  void Start(int aPort) {
    proto->SetServerPort(aPort);
    proto->Start();
    proto->Connect();
  }

  void Add(const std::string& aLine) {
    std::lock_guard<std::mutex> l(m);
    events.push_back(aLine);
    cv.notify_all();
  }

  // Waits for an event line that starts with aPrefix, from the aNth (0-based)
  // occurrence on; returns the whole line or "" after the time-out.
  std::string Wait(const std::string& aPrefix, int aTimeoutMs = 8000, int aNth = 0) {
    std::unique_lock<std::mutex> l(m);
    std::string found;
    cv.wait_for(l, std::chrono::milliseconds(aTimeoutMs), [&] {
      int n = 0;
      for (const auto& e : events)
        if (e.compare(0, aPrefix.size(), aPrefix) == 0 && n++ == aNth) {
          found = e;
          return true;
        }
      return false;
    });
    return found;
  }

  int Count(const std::string& aPrefix) {
    std::lock_guard<std::mutex> l(m);
    int n = 0;
    for (const auto& e : events)
      if (e.compare(0, aPrefix.size(), aPrefix) == 0) ++n;
    return n;
  }

  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> l(m);
    return events;
  }

  TTzqPoolBuffers pool;
  TTzqBufferPtr txPtrs;
  TKyvQueueFlat flat;
  TKyvConnectionMaker maker;
  TKyvServer server;
  TKyvAccount account;
  TKyvLoginInfo login;
  TKyvLinkAttr attr;
  TRecorderStub recorder;
  std::unique_ptr<TKyvProtocol> proto;

 private:
  void Bind() {
    TKyvProtocol& p = *proto;
    auto note = [this](const char* aName) { return [this, aName] { Add(aName); }; };
    auto text = [this](const char* aName) {
      return [this, aName](const std::u16string& t) { Add(std::string(aName) + ": " + U8(t)); };
    };
    p.OnError = text("Error");
    p.OnConnectError = text("ConnectError");
    p.OnProtocolError = [this](int32_t, const std::u16string& t, const std::u16string& d) {
      Add("ProtocolError: " + U8(t) + " | " + U8(d));
    };
    p.OnProtocolAnswerWrong = [this](const std::u16string& pw, const std::u16string& msg) {
      Add("AnswerWrong: " + U8(pw) + " | " + U8(msg));
    };
    p.OnProtocolAnswerBlock = text("AnswerBlock");
    p.OnProtocolAnswerError = text("AnswerError");
    p.OnProtocolAnswerDupl = text("AnswerDupl");
    p.OnPeerDisconnected = note("PeerDisconnected");
    p.OnDisconnected = note("Disconnected");
    p.OnHandshaking = [this](int32_t v, const std::u16string& t) {
      Add("Handshaking: " + std::to_string(v) + " " + U8(t));
    };
    p.OnHandshaked = [this](int32_t l, int32_t s, const std::u16string&) {
      Add("Handshaked: " + std::to_string(l) + " " + std::to_string(s));
    };
    p.OnProtocolInitiated = note("ProtocolInitiated");
    p.OnLogged3 = note("Logged3");
    p.OnMarker = note("Marker");
    p.OnKeepalive = note("Keepalive");
    p.OnServerTimeout = note("ServerTimeout");
    p.OnClientsArray = note("ClientsArray");
    p.OnMessage = note("Message");
    p.OnRxStart = note("RxStart");
    p.OnRxStop = note("RxStop");
    p.OnRxAborted = note("RxAborted");
    p.OnRxSkipTime = [this](TTzqTick32 t) { Add("RxSkipTime: " + std::to_string(t)); };
    p.OnTxApproved = note("TxApproved");
    p.OnTxRejected = note("TxRejected");
    p.OnTxNotApproved = note("TxNotApproved");
    p.OnTxAbortedByServer = note("TxAbortedByServer");
    p.OnTxDataEnded = note("TxDataEnded");
    p.OnWarning = note("Warning");
    p.OnBlocksArray = [this](TTzqTick32) { Add("BlocksArray"); };
    p.OnNetworksArray = [this](TTzqTick32) { Add("NetworksArray"); };
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
};

// A login that the server accepts, then aAfter steps. aItems is the JSON
// object of the second handshake line.
inline std::string LoginScript(const std::string& aItems, const std::string& aAfter,
                               bool aNetworks = true) {
  std::string s = R"([{"op":"expect_login"},)" + HandshakeStep(aItems) +
                  R"(,{"op":"expect_line","text":"RX0"})";
  if (aNetworks) s += "," + SendStep(Networks({"Net0", "Net1"}));
  if (!aAfter.empty()) s += "," + aAfter;
  return s + "]";
}

// The client's byte stream split into lines and sound messages.
inline std::vector<std::string> ClientItems(const std::string& aBytes) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < aBytes.size()) {
    if (aBytes.compare(i, 5, "TX1\r\n") == 0 || aBytes.compare(i, 5, "TX8\r\n") == 0) {
      size_t n = aBytes[i + 2] == '1' ? 330 : 70;
      out.push_back(aBytes.substr(i, n));
      i += n;
      continue;
    }
    size_t j = aBytes.find("\r\n", i);
    if (j == std::string::npos) {
      out.push_back(aBytes.substr(i));
      break;
    }
    out.push_back(aBytes.substr(i, j - i));
    i = j + 2;
  }
  return out;
}

// The client sends the cue that a CueStep waits for.
inline void Cue(ProtoRig& aRig) { aRig.proto->SendUnknownCommand(); }

// Reception on, then the cue: the thread takes the requests in that order,
// so no sound the server sends after the cue comes before reception is on.
inline void RxOnAndCue(ProtoRig& aRig) {
  aRig.proto->RxEnable();
  Cue(aRig);
}

// Captured blocks (a sample pattern that never encodes to silence) into the
// transmit ring, and the thread told of them.
inline void PutBlocks(ProtoRig& aRig, int aCount) {
  for (int i = 0; i < aCount; ++i) {
    auto* b = static_cast<PKyvPCMBlock>(aRig.pool.GetBufferFromPool());
    for (int k = 0; k < KyvPCMBlockSamples; ++k) (*b)[size_t(k)] = int16_t((k * 97 + i * 13) % 2000 - 1000);
    aRig.txPtrs.PutPointerToBuffer(b);
  }
  aRig.proto->TxData();
}

// Takes every queued command, returning voice blocks to the pool (their
// samples into aData when given).
inline std::vector<TKyvQueueFlatCmd> Drain(TKyvQueueFlat& aFlat, TTzqPoolBuffers& aPool,
                                    std::vector<TKyvPCMBlock>* aData = nullptr) {
  std::vector<TKyvQueueFlatCmd> out;
  TKyvQueueFlatCmd c;
  while (aFlat.GetCommand(c)) {
    if (c.CommandCode == QCMD_PLAY_DATA) {
      if (aData) aData->push_back(*c.RxData.Data);
      aPool.ReturnBufferToPool(c.RxData.Data);
      c.RxData.Data = nullptr;
    }
    out.push_back(c);
  }
  return out;
}

// One letter per command: S<id>, d, E.
inline std::string Codes(const std::vector<TKyvQueueFlatCmd>& aCmds) {
  std::string s;
  for (const auto& c : aCmds) {
    switch (c.CommandCode) {
      case QCMD_PLAY_START: s += "S" + c.RxStart.cr_ClientID; break;
      case QCMD_PLAY_DATA: s += "d"; break;
      case QCMD_PLAY_STOP: s += "E"; break;
      default: s += "?";
    }
  }
  return s;
}

}  // namespace kyvproto
