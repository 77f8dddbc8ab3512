// The main-server checker: while the client works on a backup server, this
// thread probes the main server now and then with an anonymous check login on
// a connection of its own, and reports when the main server answers like a
// network server again (three good probes in a row, a short interval apart).
// It never logs in for real and holds no connection between probes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "foundation/tzq_kyv_events.h"
#include "connection/tzq_kyv_conn.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_thread.h"

class TKyvLinkAttr;
struct TKyvConfigLinker;

enum TKyvCheckServerWorkMode : uint8_t { cswm_Idle, cswm_CheckingMAIN };
enum TKyvCheckedServerType : uint8_t { kcst_MAIN, kcst_BACKUP };

using TKyvEventServerIsActive = std::function<void(TKyvCheckedServerType aServerType)>;
using TKyvEventVerifyResult =
    std::function<void(TKyvCheckedServerType aServerType, const std::u16string& aAddress, int32_t aPort,
                       bool aVerifyResult, const std::u16string& aDebugInfo)>;

// The owner binds the events and sets Attr before Start. StartCheckingMAIN,
// StopChecking, ForceAbortThread and the interval setters may be called from
// any thread; the events run on the checker thread.
class TKyvCheckMain : public TThread {
 public:
  static constexpr int32_t GoodProbesNeeded = 3;
  static constexpr TTzqTick32 ShortInterval = 3000;
  static constexpr TTzqTick32 IdleWait = 610000;

  // The check interval is the [Server] one (the default without a [Server]
  // record), clamped as the CheckInterval setter does. Not started: the
  // owner calls Start.
  TKyvCheckMain(const TKyvConfigLinker& aCfg, TKyvConnectionMaker& aMaker);
  ~TKyvCheckMain() override;

  // Requests: the last one made is the one that counts, so a start followed
  // at once by a stop ends stopped. Both return at once.
  void StartCheckingMAIN();
  void StopChecking();
  // Ends the thread as soon as it can; the probe connection is closed by the
  // thread itself.
  void ForceAbortThread();

  void SetAttr(TKyvLinkAttr* aAttr) { e_Attr.store(aAttr); }
  int32_t CheckInterval() const { return f_CheckInterval.load(); }
  void SetCheckInterval(int32_t aSeconds);
  // Test seam: the long and short intervals in ms, unclamped.
  void SetIntervalTicks(TTzqTick32 aBigTicks, TTzqTick32 aSmallTicks);
  TTzqTick32 BigTicks() const { return f_BigTicks.load(); }
  TTzqTick32 SmallTicks() const { return f_SmallTicks.load(); }
  TKyvCheckServerWorkMode WorkMode() const { return f_WorkMode.load(); }
  bool ThreadIsRunning() const { return f_ThreadIsRunning.load(); }

  TKyvEventServerIsActive OnServerIsActive;
  TKyvEventVerifyResult OnServerVerify;
  TKyvEventError OnError;
  TKyvEventInfo OnInfo;  // kept for the owner; never fired

 protected:
  void Execute() override;

 private:
  // True when the next probe should come after the long interval.
  bool Probe();
  void ProbeOnce(const std::u16string& aAddress, int32_t aPort, TKyvUseProxyFlag aProxyFlag);
  std::string ReadServerLine();
  // An interruptible pause; a failing waiter must not turn the loop into a spin.
  void Pause(TTzqTick32 aTicks);
  void DisconnectQuietly();

  TKyvConnectionMaker* e_Maker;
  std::atomic<TKyvLinkAttr*> e_Attr{nullptr};
  std::unique_ptr<TKyvConnection> f_Conn;  // used by this thread only, after Start
  TAnsiUnicodeConverter f_AuthConv;
  std::atomic<TKyvCheckServerWorkMode> f_WorkMode{cswm_Idle};
  int32_t f_Counter = GoodProbesNeeded;  // checker thread only
  std::atomic<int32_t> f_CheckInterval{0};
  std::atomic<TTzqTick32> f_BigTicks{0};
  std::atomic<TTzqTick32> f_SmallTicks{ShortInterval};
  // One wanted mode instead of a start and a stop flag: f_RequestPending says
  // that f_WantedMode changed since the thread last looked.
  std::atomic<TKyvCheckServerWorkMode> f_WantedMode{cswm_Idle};
  std::atomic<bool> f_RequestPending{false};
  std::atomic<bool> f_ThreadIsRunning{false};
};

// The class name of an exception as the error event shows it.
std::u16string ExceptionClassName(const std::exception& aException);
