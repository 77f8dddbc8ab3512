// The dynamic-password thread: one request at a time to the system manager,
// on a connection of its own, with the outcome reported through events.
//
// System manager protocol: TCP, one request line and one answer line per
// connection, 8-bit text ending CR LF, fields as tagged items.
//   "DP:" <EA>e-mail</EA><PW>static password</PW><Sr>server host</Sr>
//       "-" or empty: no answer (11); "A" or anything not purely 0-9 A-Z a-z:
//       the static password is invalid; else the dynamic password.
//   "IG:" <ON>..</ON><EA>..</EA><BC>..</BC><DS>..</DS><NN>..</NN><CT>..</CT>
//       "OK" created and mailed; "NU" callsign or user taken (13); "NOK" wrong
//       values or user online (14); anything else unknown (12).
//
// A request that fails after connecting (time-out, peer closed, write error)
// is reported through OnError and tried again after a growing pause, at most
// RetryMaxTries times in all; then it ends with OnProtocolError(11), so a
// one-shot command always ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include "foundation/tzq_sync.h"
#include <string>

#include "foundation/tzq_kyv_events.h"
#include "connection/tzq_kyv_conn.h"
#include "connection/tzq_kyv_conn_mk.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_sysutils.h"
#include "foundation/tzq_thread.h"

enum TKyvDynPassStatus : uint8_t { dps_Idle, dps_StaticPass, dps_DynamicPass };

using TKyvEventGotDynamicPassword = std::function<void(const std::u16string& aPassword)>;
using TKyvEventDynPassInvalidPassword = std::function<void(const std::u16string& aInvalidPassword)>;
using TKyvEventManagerOK = std::function<void()>;
using TKyvEventProtocolError =
    std::function<void(int32_t aAppExitCode, const std::u16string& aText, const std::u16string& aDebug)>;

// Exit codes that system manager errors carry.
inline constexpr int32_t KyvManagerNoAnswerCode = 11;
inline constexpr int32_t KyvManagerUnknownAnswerCode = 12;
inline constexpr int32_t KyvManagerUserInUseCode = 13;
inline constexpr int32_t KyvManagerWrongValuesCode = 14;

// The owner sets the events before Start and the request properties while no
// request runs; StartDynPass, StartStaticPass, StopWork and ForceAbortThread
// may be called from any thread. Every event runs on this thread.
class TKyvDynamicPassword : public TThread {
 public:
  // Not started: the owner calls Start once it has bound the events.
  explicit TKyvDynamicPassword(TKyvConnectionMaker& aMaker);
  ~TKyvDynamicPassword() override;

  // Raise Exception("busy") while a request runs or waits to run.
  void StartDynPass();
  void StartStaticPass();
  // Only while a request runs: it ends without another try, and a pause
  // before publishing a received password ends at once.
  void StopWork();
  // Ends the thread as soon as it can; the connection is closed by the
  // thread itself.
  void ForceAbortThread();

  TKyvDynPassStatus Status() const;
  bool ThreadIsRunnig() const { return f_ThreadIsRunning.load(); }
  std::u16string DynamicPassword() const;

  void SetDynPassLatency(int32_t aMs);
  void SetEMail(const std::u16string& aValue);
  void SetCallsignOpname(const std::u16string& aValue);
  void SetBandChannel(const std::u16string& aValue);
  void SetDescription(const std::u16string& aValue);
  void SetCountry(const std::u16string& aValue);
  void SetCityCityPart(const std::u16string& aValue);
  void SetAuthCharsetName(const std::u16string& aValue);
  void SetStaticPassword(const std::u16string& aValue);
  void SetClientVersion(int32_t aValue);
  TKyvUseProxyFlag ManagerProxyFlag() const;
  // Requests that no later request follows (the one-shot commands): their
  // connect waits for the name's address as long as the resolver works on
  // it, since no next attempt would take an answer that came late.
  void SetSingleRequest(bool aValue);
  void SetManagerProxyFlag(TKyvUseProxyFlag aValue);
  std::u16string ManagerAddress() const;
  void SetManagerAddress(const std::u16string& aValue);
  int32_t ManagerPort() const;
  void SetManagerPort(int32_t aValue);
  std::u16string dp_ServerAddress() const;
  void Setdp_ServerAddress(const std::u16string& aValue);
  int32_t dp_ServerPort() const;
  void Setdp_ServerPort(int32_t aValue);

  // Tries of one request in all (at least 1), and the pause before the second
  // try; each later pause doubles, up to RetryMaxDelay.
  void SetRetryPolicy(int32_t aMaxTries, TTzqTick32 aFirstDelayMs);
  static constexpr int32_t RetryMaxTries = 3;
  static constexpr TTzqTick32 RetryFirstDelay = 2000;
  static constexpr TTzqTick32 RetryMaxDelay = 30000;

  TKyvEventProxyConnecting OnProxyConnecting;
  TKyvEventNotify OnProxyConnected;
  TKyvEventConnecting OnConnecting;
  TKyvEventConnected OnConnected;
  TKyvEventConnectError OnConnectError;
  TKyvEventProxyConnectError OnProxyError;  // f_OnProxyConnectError
  // The request line about to be sent; the static password in it is masked.
  TKyvEventText OnRequestDynamicPass;
  TKyvEventText OnStaticPasswordRequested;
  TKyvEventGotDynamicPassword OnGotDynamicPassword;
  TKyvEventDynPassInvalidPassword OnInvalidStaticPassword;
  TKyvEventManagerOK OnStaticPasswordOK;
  TKyvEventProtocolError OnProtocolError;
  TKyvEventError OnError;

 protected:
  void Execute() override;

 private:
  // What one request needs, copied under the lock when it starts.
  struct TRequest {
    int32_t DynPassLatency = 0;
    std::u16string EMail;
    std::u16string CallsignOpname;
    std::u16string BandChannel;
    std::u16string Description;
    std::u16string Country;
    std::u16string CityCityPart;
    std::u16string StaticPassword;
    TKyvUseProxyFlag ManagerProxyFlag = kupf_DEFAULT;
    std::u16string ManagerAddress;
    int32_t ManagerPort = 0;
    std::u16string ServerAddress;
    bool SingleRequest = false;
  };

  void StartRequest(TKyvDynPassStatus aStatus);
  TRequest TakeRequest() const;
  // True when the request has ended (normally or by a connect failure).
  bool PrepareAndConnect(const TRequest& aRequest);
  void RunDynamicPassword();
  void RunStaticPassword();
  void EndRequest();
  void HandleRequestError(const std::u16string& aText);
  bool StopRequested() const;

  TKyvConnectionMaker* e_Maker;
  TAnsiUnicodeConverter f_Converter;
  std::unique_ptr<TKyvConnection> f_Comm;  // used by this thread only, after Start

  mutable TTzqMutex f_Lock;
  int32_t f_DynPassLatency GUARDED_BY(f_Lock) = 0;
  std::u16string f_EMail GUARDED_BY(f_Lock);
  std::u16string f_CallsignOpname GUARDED_BY(f_Lock);
  std::u16string f_BandChannel GUARDED_BY(f_Lock);
  std::u16string f_Description GUARDED_BY(f_Lock);
  std::u16string f_Country GUARDED_BY(f_Lock);
  std::u16string f_CityCityPart GUARDED_BY(f_Lock);
  std::u16string f_AuthCharsetName GUARDED_BY(f_Lock);
  std::u16string f_StaticPassword GUARDED_BY(f_Lock);
  int32_t f_ClientVersion GUARDED_BY(f_Lock) = 0;
  TKyvUseProxyFlag f_ManagerProxyFlag GUARDED_BY(f_Lock) = kupf_DEFAULT;
  bool f_SingleRequest GUARDED_BY(f_Lock) = false;
  std::u16string f_ManagerAddress GUARDED_BY(f_Lock);
  int32_t f_ManagerPort GUARDED_BY(f_Lock) = 0;
  std::u16string f_DynamicPassword GUARDED_BY(f_Lock);
  TKyvDynPassStatus f_Status GUARDED_BY(f_Lock) = dps_Idle;
  bool f_FlagStop GUARDED_BY(f_Lock) = false;
  bool f_FlagStartDynPass GUARDED_BY(f_Lock) = false;
  bool f_FlagStartStaticPass GUARDED_BY(f_Lock) = false;
  std::u16string f_ServerAddress GUARDED_BY(f_Lock);
  int32_t f_ServerPort GUARDED_BY(f_Lock) = 0;
  int32_t f_MaxTries GUARDED_BY(f_Lock) = RetryMaxTries;
  TTzqTick32 f_FirstDelay GUARDED_BY(f_Lock) = RetryFirstDelay;
  int32_t f_ErrorCount GUARDED_BY(f_Lock) = 0;  // failed tries of the running request

  std::atomic<bool> f_ThreadIsRunning{false};
};

// The request lines, exactly as sent (without CR LF).
std::string BuildDynPassRequestLine(const std::u16string& aEMail, const std::u16string& aStaticPassword,
                                    const std::u16string& aServerAddress);
std::string BuildStaticPassRequestLine(const TAnsiUnicodeConverter& aConverter,
                                       const std::u16string& aCallsignOpname,
                                       const std::u16string& aEMail,
                                       const std::u16string& aBandChannel,
                                       const std::u16string& aDescription,
                                       const std::u16string& aCountry,
                                       const std::u16string& aCityCityPart);
// True when the system manager's answer to "DP:" says that the static
// password was refused: "A", or any byte outside 0-9, A-Z, a-z.
bool IsInvalidStaticPasswordAnswer(const std::string& aAnswer);
