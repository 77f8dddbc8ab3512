/*
 * Runs the main-server checker thread. Execute loops until terminated: it picks up a pending start
 * or stop request, and while checking it calls Probe, which has ProbeOnce connect, send a check
 * login line and read two answer lines. A failed probe is reported and resets the good-probe
 * count; a good one lowers the count, and reaching zero fires OnServerIsActive. Pause waits on the
 * connection's interruptible wait, so a request that calls WaitSetInterrupt ends a wait early.
 */
#include "connection/tzq_kyv_checkmain.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <typeinfo>

#include "common/tzq_kyv_config_values.h"
#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_link_attr.h"
#include "connection/tzq_kyv_logininfo.h"
#include "connection/tzq_kyv_server.h"
#include "common/tzq_kyv_setup_records.h"
#include "common/tzq_kyv_types.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_types.h"

namespace {

constexpr int32_t LineMaxLen = 2048;

// Our own Exception gives its Message; any other exception's what() is read as UTF-8.
std::u16string MessageOf(const std::exception& e) {
  if (const auto* ex = dynamic_cast<const Exception*>(&e)) return ex->Message();
  return Utf8BufToUnicode(e.what(), static_cast<int>(std::char_traits<char>::length(e.what())));
}

}  // namespace

// Demangles the dynamic type's name and falls back to the mangled name when demangling fails;
// freeing a null result does nothing.
std::u16string ExceptionClassName(const std::exception& aException) {
  const char* mangled = typeid(aException).name();
  int status = 0;
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && plain != nullptr ? plain : mangled;
  std::free(plain);
  return AsciiToText(name.c_str());
}

TKyvCheckMain::TKyvCheckMain(const TKyvConfigLinker& aCfg, TKyvConnectionMaker& aMaker)
    : e_Maker(&aMaker), f_Conn(aMaker.CreateEmptyConnection(true)) {
  f_AuthConv.SetCharsetsCodeList(aMaker.CharsetsCodeList());
  // Without a [Server] record the interval is 0 before clamping.
  SetCheckInterval(aCfg.Server != nullptr ? aCfg.Server->Conn.CheckServerInterval : 0);
}

TKyvCheckMain::~TKyvCheckMain() {
  try {
    // Terminate marks the thread, the connection's Terminate wakes its wait or I/O, then WaitFor
    // joins; exceptions are swallowed because this is a destructor.
    Terminate();
    f_Conn->Terminate();
    WaitFor();
    // The thread has ended: whatever it left open is ours to close now.
    f_Conn->Disconnect();
  } catch (...) {
  }
}

void TKyvCheckMain::SetCheckInterval(int32_t aSeconds) {
  const int32_t seconds = ClampCheckServerInterval(aSeconds);
  f_CheckInterval.store(seconds);
  // The long interval is in ms, e.g. 60 s gives 60000.
  f_BigTicks.store(static_cast<TTzqTick32>(seconds) * 1000);
}

void TKyvCheckMain::SetIntervalTicks(TTzqTick32 aBigTicks, TTzqTick32 aSmallTicks) {
  f_BigTicks.store(aBigTicks);
  f_SmallTicks.store(aSmallTicks);
}

void TKyvCheckMain::StartCheckingMAIN() {
  // The mode is stored before the pending flag, so the thread sees the new mode when it takes the
  // flag.
  f_WantedMode.store(cswm_CheckingMAIN);
  f_RequestPending.store(true);
  f_Conn->WaitSetInterrupt();
}

void TKyvCheckMain::StopChecking() {
  f_WantedMode.store(cswm_Idle);
  f_RequestPending.store(true);
  f_Conn->WaitSetInterrupt();
}

void TKyvCheckMain::ForceAbortThread() {
  Terminate();
  // Wakes a wait and ends a connect or read on the checker thread, which
  // closes the socket itself.
  f_Conn->Terminate();
}

void TKyvCheckMain::DisconnectQuietly() {
  try {
    f_Conn->Disconnect();
  } catch (...) {
  }
}

void TKyvCheckMain::Pause(TTzqTick32 aTicks) {
  // An error from the waiter becomes a 100 ms sleep instead of an instant return.
  if (f_Conn->WaitFor(aTicks) == wr_Error)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void TKyvCheckMain::Execute() {
  f_ThreadIsRunning.store(true);
  while (!Terminated()) {
    try {
      // Taking the flag and clearing it in one step means a request made during this pass is kept
      // for the next pass.
      if (f_RequestPending.exchange(false)) {
        if (f_WantedMode.load() == cswm_Idle) {
          f_WorkMode.store(cswm_Idle);
        } else if (f_WorkMode.load() != cswm_CheckingMAIN) {
          // The count resets only on a move from idle; a repeated start while checking keeps the
          // progress made so far.
          f_Counter = GoodProbesNeeded;
          f_WorkMode.store(cswm_CheckingMAIN);
        }
      }
      if (f_WorkMode.load() != cswm_Idle) {
        const bool longWait = Probe();
        if (Terminated()) break;
        // A request that came during the probe is served first.
        if (!f_RequestPending.load()) Pause(longWait ? f_BigTicks.load() : f_SmallTicks.load());
      } else {
        // The idle wait is 610000 ms, and a request ends it early.
        Pause(IdleWait);
      }
    } catch (const std::exception& e) {
      if (Terminated()) break;
      // The message is "ClassName: message", and the connection is dropped before retrying after
      // the short interval.
      if (OnError) OnError(ExceptionClassName(e) + u": " + MessageOf(e));
      DisconnectQuietly();
      try {
        Pause(f_SmallTicks.load());
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  DisconnectQuietly();
}

std::string TKyvCheckMain::ReadServerLine() {
  std::string line = f_Conn->ReadLnAnsi(LineMaxLen);
  // A read ended by an abort: the partial line is no answer.
  if (f_Conn->WaitInterrupted() && Terminated()) RaisePeerDisconnected();
  return line;
}

void TKyvCheckMain::ProbeOnce(const std::u16string& aAddress, int32_t aPort,
                              TKyvUseProxyFlag aProxyFlag) {
  AssignConnectionParams(*f_Conn, *e_Maker, aProxyFlag);
  f_Conn->SetConnectAddress(aAddress);
  f_Conn->SetConnectPort(aPort);
  // An abort just before the connect raises an error instead of starting a connect.
  if (Terminated()) RaisePeerDisconnected();
  f_Conn->Connect();

  TKyvLinkAttr* attr = e_Attr.load();
  // With no login info the converter keeps the charset it last had.
  if (attr != nullptr && attr->LoginInfo() != nullptr)
    f_AuthConv.SetCharsetName(attr->LoginInfo()->CharsetName());
  TKyvAccount account;
  SetAccountDefaults(account);
  TKyvLoginInfo info(account);
  info.SetValuesForCheckingMainServer();
  const std::string line =
      BuildLoginLine(attr != nullptr ? attr->ClientVersion : 0, info, std::u16string(), f_AuthConv, 0);
  f_Conn->Write(line.data(), static_cast<int32_t>(line.size()));
  f_Conn->Flush();

  const std::string first = ReadServerLine();
  int32_t lastVersion = 0;
  // The first line must be an integer and the second must carry AL, SV and MT tags; value is
  // overwritten each time, so only the presence of the tags counts.
  if (!TryAnsiStrToInt(first, lastVersion))
    RaiseInvalidServerResponse(u"Invalid last client version", first);
  const std::string second = ReadServerLine();
  std::string value;
  if (!ExtractTag("AL", second, value) || !ExtractTag("SV", second, value) ||
      !ExtractTag("MT", second, value))
    RaiseInvalidServerResponse(u"Could be not KYV server", second);
}

// Any failure is reported, resets the count and asks for the long wait. A success lowers the
// count: 3→2 and 2→1 return false, so the next probe comes after the short wait; 1→0 fires
// OnServerIsActive. Later successes keep the count at 0 and fire it again.
bool TKyvCheckMain::Probe() {
  std::u16string address;
  int32_t port = 0;
  try {
    TKyvLinkAttr* attr = e_Attr.load();
    TKyvServer* server = attr != nullptr ? attr->Server() : nullptr;
    if (server == nullptr) throw EKyvError("No server to check");
    address = server->MainServerAddress();
    port = server->MainServerPort();
    ProbeOnce(address, port, server->MainServerUseProxy());
  } catch (const std::exception& e) {
    DisconnectQuietly();
    if (Terminated()) return true;
    if (OnServerVerify) OnServerVerify(kcst_MAIN, address, port, false, MessageOf(e));
    f_Counter = GoodProbesNeeded;
    return true;
  }
  try {
    f_Conn->Disconnect();
  } catch (...) {
    // A failed disconnect after a good probe is neither reported nor counted.
    return true;
  }
  if (OnServerVerify) OnServerVerify(kcst_MAIN, address, port, true, u"OK");
  if (f_Counter > 0) --f_Counter;
  if (f_Counter > 0) return false;
  if (OnServerIsActive) OnServerIsActive(kcst_MAIN);
  return true;
}
