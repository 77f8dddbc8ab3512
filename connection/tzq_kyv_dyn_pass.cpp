/*
 * Runs password requests to a manager on its own thread. Other threads set the request's values
 * and start or stop it under f_Lock, then interrupt the connection's wait so the thread notices.
 * Execute turns the start and stop flags into f_Status and sleeps while idle. Otherwise it runs
 * one dynamic or static request on f_Comm, which connects, writes one line and reads one answer
 * line. Each request works on a snapshot from TakeRequest and ends through EndRequest before its
 * result callback; exceptions go to HandleRequestError, which retries after a doubling pause up to
 * f_MaxTries.
 */
#include "connection/tzq_kyv_dyn_pass.h"

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_logininfo.h"
#include "common/tzq_kyv_types.h"
#include "foundation/tzq_charset.h"
#include "foundation/tzq_hostnames.h"
#include "foundation/tzq_types.h"

namespace {

// The idle thread sleeps at most this long per loop; a start or a terminate wakes it sooner
// through the connection's interrupt.
constexpr TTzqTick32 IdleWait = 600000;
constexpr int32_t AnswerMaxLen = 2048;

std::u16string ErrorText(const std::exception& e) {
  // An Exception gives its own message; any other exception's what() is decoded as UTF-8.
  if (const auto* ex = dynamic_cast<const Exception*>(&e)) return ex->Message();
  return Utf8BufToUnicode(e.what(), static_cast<int>(std::char_traits<char>::length(e.what())));
}

bool IsAsciiAlnum(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

std::string BuildDynPassRequestLine(const std::u16string& aEMail, const std::u16string& aStaticPassword,
                                    const std::u16string& aServerAddress) {
  // The e-mail and password are narrowed with WideToAnsiTruncate and the server with HostToAscii,
  // not with the auth charset converter that the static request uses.
  return "DP:" + MakeTag("EA", WideToAnsiTruncate(aEMail)) +
         MakeTag("PW", WideToAnsiTruncate(aStaticPassword)) + MakeTag("Sr", HostToAscii(aServerAddress));
}

std::string BuildStaticPassRequestLine(const TAnsiUnicodeConverter& aConverter,
                                       const std::u16string& aCallsignOpname,
                                       const std::u16string& aEMail,
                                       const std::u16string& aBandChannel,
                                       const std::u16string& aDescription,
                                       const std::u16string& aCountry,
                                       const std::u16string& aCityCityPart) {
  return "IG:" + MakeTag("ON", aConverter.UnicodeToAnsi(aCallsignOpname)) +
         MakeTag("EA", aConverter.UnicodeToAnsi(aEMail)) +
         MakeTag("BC", aConverter.UnicodeToAnsi(aBandChannel)) +
         MakeTag("DS", aConverter.UnicodeToAnsi(aDescription)) +
         MakeTag("NN", aConverter.UnicodeToAnsi(aCountry)) +
         MakeTag("CT", aConverter.UnicodeToAnsi(aCityCityPart));
}

bool IsInvalidStaticPasswordAnswer(const std::string& aAnswer) {
  // The one-letter answer A is refused outright; otherwise any byte outside 0-9, A-Z and a-z makes
  // the answer invalid, so ab12 passes and ab-12 fails.
  if (aAnswer == "A") return true;
  for (unsigned char c : aAnswer)
    if (!IsAsciiAlnum(c)) return true;
  return false;
}

TKyvDynamicPassword::TKyvDynamicPassword(TKyvConnectionMaker& aMaker)
    : e_Maker(&aMaker), f_Comm(aMaker.CreateEmptyConnection(false)) {
  f_Converter.SetCharsetsCodeList(aMaker.CharsetsCodeList());
}

TKyvDynamicPassword::~TKyvDynamicPassword() {
  // The thread is flagged and its connection woken before WaitFor joins it, and only after the
  // join is the connection closed from this thread.
  try {
    Terminate();
    f_Comm->Terminate();
    WaitFor();
    // The thread has ended: whatever it left open is ours to close now.
    f_Comm->Disconnect();
  } catch (...) {
  }
}

// ---- requests from other threads

void TKyvDynamicPassword::StartRequest(TKyvDynPassStatus aStatus) {
  {
    TTzqLockGuard lock(f_Lock);
    // A start not yet taken up by the thread counts as running: two starts
    // in a row must not both be accepted.
    if (f_Status != dps_Idle || f_FlagStartDynPass || f_FlagStartStaticPass) throw Exception("busy");
    if (aStatus == dps_DynamicPass)
      f_FlagStartDynPass = true;
    else
      f_FlagStartStaticPass = true;
    // A new start clears any stop left pending and restarts the error count.
    f_FlagStop = false;
    f_ErrorCount = 0;
  }
  // The interrupt ends the thread's idle wait so the start is taken up at once.
  f_Comm->WaitSetInterrupt();
}

void TKyvDynamicPassword::StartDynPass() { StartRequest(dps_DynamicPass); }

void TKyvDynamicPassword::StartStaticPass() { StartRequest(dps_StaticPass); }

void TKyvDynamicPassword::StopWork() {
  {
    TTzqLockGuard lock(f_Lock);
    // With nothing running or pending there is nothing to stop, and no interrupt is sent.
    if (f_Status == dps_Idle && !f_FlagStartDynPass && !f_FlagStartStaticPass) return;
    f_FlagStop = true;
  }
  f_Comm->WaitSetInterrupt();
}

void TKyvDynamicPassword::ForceAbortThread() {
  // Unlike StopWork, this also terminates the thread, so Execute's loop ends after its current
  // step.
  Terminate();
  {
    TTzqLockGuard lock(f_Lock);
    f_FlagStop = true;
  }
  // Wakes a wait and ends a connect, read or write on the owner thread; the
  // socket itself is closed there, never from here.
  f_Comm->Terminate();
}

// ---- properties

#define KYV_DP_SETTER(name, type, field)                 \
  void TKyvDynamicPassword::name(type aValue) {          \
    TTzqLockGuard lock(f_Lock);            \
    field = aValue;                                      \
  }
// Each getter copies the field under f_Lock and returns that copy, so a string is never read while
// a setter is changing it.
#define KYV_DP_GETTER(name, type, field)                 \
  type TKyvDynamicPassword::name() const {               \
    TTzqLockGuard lock(f_Lock);            \
    return field;                                        \
  }

KYV_DP_SETTER(SetDynPassLatency, int32_t, f_DynPassLatency)
KYV_DP_SETTER(SetEMail, const std::u16string&, f_EMail)
KYV_DP_SETTER(SetCallsignOpname, const std::u16string&, f_CallsignOpname)
KYV_DP_SETTER(SetBandChannel, const std::u16string&, f_BandChannel)
KYV_DP_SETTER(SetDescription, const std::u16string&, f_Description)
KYV_DP_SETTER(SetCountry, const std::u16string&, f_Country)
KYV_DP_SETTER(SetCityCityPart, const std::u16string&, f_CityCityPart)
KYV_DP_SETTER(SetStaticPassword, const std::u16string&, f_StaticPassword)
KYV_DP_SETTER(SetClientVersion, int32_t, f_ClientVersion)
KYV_DP_SETTER(SetManagerProxyFlag, TKyvUseProxyFlag, f_ManagerProxyFlag)
KYV_DP_SETTER(SetSingleRequest, bool, f_SingleRequest)
KYV_DP_SETTER(SetManagerAddress, const std::u16string&, f_ManagerAddress)
KYV_DP_SETTER(SetManagerPort, int32_t, f_ManagerPort)
KYV_DP_SETTER(Setdp_ServerAddress, const std::u16string&, f_ServerAddress)
KYV_DP_SETTER(Setdp_ServerPort, int32_t, f_ServerPort)
KYV_DP_GETTER(Status, TKyvDynPassStatus, f_Status)
KYV_DP_GETTER(DynamicPassword, std::u16string, f_DynamicPassword)
KYV_DP_GETTER(ManagerProxyFlag, TKyvUseProxyFlag, f_ManagerProxyFlag)
KYV_DP_GETTER(ManagerAddress, std::u16string, f_ManagerAddress)
KYV_DP_GETTER(ManagerPort, int32_t, f_ManagerPort)
KYV_DP_GETTER(dp_ServerAddress, std::u16string, f_ServerAddress)
KYV_DP_GETTER(dp_ServerPort, int32_t, f_ServerPort)

#undef KYV_DP_SETTER
#undef KYV_DP_GETTER

void TKyvDynamicPassword::SetAuthCharsetName(const std::u16string& aValue) {
  // The converter is set outside f_Lock; only the stored name is guarded.
  f_Converter.SetCharsetName(aValue);
  TTzqLockGuard lock(f_Lock);
  f_AuthCharsetName = aValue;
}

void TKyvDynamicPassword::SetRetryPolicy(int32_t aMaxTries, TTzqTick32 aFirstDelayMs) {
  TTzqLockGuard lock(f_Lock);
  // There is at least one try: 0 or less becomes 1, so the first error already gives up.
  f_MaxTries = aMaxTries < 1 ? 1 : aMaxTries;
  f_FirstDelay = aFirstDelayMs;
}

// ---- the thread

bool TKyvDynamicPassword::StopRequested() const {
  TTzqLockGuard lock(f_Lock);
  return f_FlagStop;
}

// A copy taken under the lock keeps one request's values consistent while setters run on other
// threads.
TKyvDynamicPassword::TRequest TKyvDynamicPassword::TakeRequest() const {
  TTzqLockGuard lock(f_Lock);
  TRequest r;
  r.DynPassLatency = f_DynPassLatency;
  r.EMail = f_EMail;
  r.CallsignOpname = f_CallsignOpname;
  r.BandChannel = f_BandChannel;
  r.Description = f_Description;
  r.Country = f_Country;
  r.CityCityPart = f_CityCityPart;
  r.StaticPassword = f_StaticPassword;
  r.ManagerProxyFlag = f_ManagerProxyFlag;
  r.ManagerAddress = f_ManagerAddress;
  r.ManagerPort = f_ManagerPort;
  r.ServerAddress = f_ServerAddress;
  r.SingleRequest = f_SingleRequest;
  return r;
}

void TKyvDynamicPassword::EndRequest() {
  TTzqLockGuard lock(f_Lock);
  // Back to idle with the stop and error count cleared; after this HandleRequestError makes no
  // retry and a new start is accepted.
  f_Status = dps_Idle;
  f_FlagStop = false;
  f_ErrorCount = 0;
}

void TKyvDynamicPassword::Execute() {
  f_ThreadIsRunning.store(true);
  while (!Terminated()) {
    TKyvDynPassStatus status;
    {
      TTzqLockGuard lock(f_Lock);
      // The stop is handled before the starts, so it also drops a start not yet taken up.
      if (f_FlagStop) {
        f_FlagStop = false;
        f_FlagStartDynPass = false;
        f_FlagStartStaticPass = false;
        f_Status = dps_Idle;
        f_ErrorCount = 0;
      }
      if (f_FlagStartStaticPass) {
        f_FlagStartStaticPass = false;
        f_Status = dps_StaticPass;
      } else if (f_FlagStartDynPass) {
        f_FlagStartDynPass = false;
        f_Status = dps_DynamicPass;
      }
      status = f_Status;
    }
    try {
      switch (status) {
        case dps_Idle:
          f_Comm->WaitFor(IdleWait);
          break;
        case dps_DynamicPass:
          RunDynamicPassword();
          break;
        case dps_StaticPass:
          RunStaticPassword();
          break;
      }
    } catch (const std::exception& e) {
      // An exception caused by termination ends the loop without counting as an error.
      if (Terminated()) break;
      HandleRequestError(ErrorText(e));
    }
  }
  try {
    // The connection is closed on the thread that used it, with errors ignored.
    f_Comm->Disconnect();
  } catch (...) {
  }
}

void TKyvDynamicPassword::HandleRequestError(const std::u16string& aText) {
  // OnError hears every failure, including those that lead to no retry.
  if (OnError) OnError(aText);
  bool giveUp = false;
  TTzqTick32 delay = 0;
  {
    TTzqLockGuard lock(f_Lock);
    // A request already ended through EndRequest is not retried.
    if (f_Status == dps_Idle) return;
    ++f_ErrorCount;
    if (f_ErrorCount >= f_MaxTries) {
      giveUp = true;
      f_Status = dps_Idle;
      f_FlagStop = false;
      f_ErrorCount = 0;
    } else {
      delay = f_FirstDelay;
      // With a first delay of 1000, the pause after error 1 is 1000 and after error 2 is 2000,
      // doubling until RetryMaxDelay caps it; with f_MaxTries 3, the third error gives up.
      for (int32_t i = 1; i < f_ErrorCount && delay < RetryMaxDelay; ++i) delay *= 2;
      if (delay > RetryMaxDelay) delay = RetryMaxDelay;
    }
  }
  if (giveUp) {
    if (OnProtocolError) OnProtocolError(KyvManagerNoAnswerCode, u"no answer", aText);
    return;
  }
  // A stop or start from another thread ends the pause early.
  if (!StopRequested() && delay > 0) f_Comm->WaitFor(delay);
}

bool TKyvDynamicPassword::PrepareAndConnect(const TRequest& aRequest) {
  f_Comm->SetConnectAddress(aRequest.ManagerAddress);
  f_Comm->SetConnectPort(aRequest.ManagerPort);
  AssignConnectionParams(*f_Comm, *e_Maker, aRequest.ManagerProxyFlag);
  // Counting the lookup against the connect time-out is switched off only for single requests.
  f_Comm->SetLookupWithinConnectTimeout(!aRequest.SingleRequest);
  f_Comm->SetOnProxyConnecting(OnProxyConnecting);
  f_Comm->SetOnProxyConnected(OnProxyConnected);
  f_Comm->SetOnConnecting(OnConnecting);
  f_Comm->SetOnConnectError(OnConnectError);
  f_Comm->SetOnConnected(OnConnected);
  try {
    if (Terminated()) return false;
    f_Comm->Connect();
    return true;
  } catch (const EKyvErrorConnectionProxy& e) {
    EndRequest();
    if (OnProxyError) OnProxyError(e.ProxyType, e.Message());
  } catch (const std::exception& e) {
    EndRequest();
    if (OnConnectError) OnConnectError(ErrorText(e));
  }
  return false;
}

void TKyvDynamicPassword::RunDynamicPassword() {
  const TRequest r = TakeRequest();
  {
    TTzqLockGuard lock(f_Lock);
    // The previous password is cleared first, so DynamicPassword reads empty until an answer is
    // stored.
    f_DynamicPassword.clear();
  }
  // From the first dynamic-password request on, a peer that closes without
  // a line is an error, not an empty answer.
  f_Comm->SetFastEOF(true);
  // Clearing the interrupt that StartRequest set keeps it from ending this connect at once.
  f_Comm->WaitResetInterrupt();
  if (!PrepareAndConnect(r)) return;

  std::string answer;
  try {
    const std::string line = BuildDynPassRequestLine(r.EMail, r.StaticPassword, r.ServerAddress);
    if (OnRequestDynamicPass) {
      // The password in the reported line is replaced by KyvLoginPasswordMask; an empty password
      // stays empty.
      const std::u16string mask =
          r.StaticPassword.empty() ? std::u16string() : std::u16string(KyvLoginPasswordMask);
      OnRequestDynamicPass(
          AnsiToWideExtend(BuildDynPassRequestLine(r.EMail, mask, r.ServerAddress)));
    }
    const std::string wire = line + "\r\n";
    f_Comm->Write(wire.data(), static_cast<int32_t>(wire.size()));
    f_Comm->Flush();
    answer = TrimAnsi(f_Comm->ReadLnAnsi(AnswerMaxLen));
  } catch (...) {
    f_Comm->Disconnect();
    throw;
  }
  f_Comm->Disconnect();
  if (Terminated()) return;

  // An empty or - answer ends the request without a retry and is reported as no answer.
  if (answer.empty() || answer == "-") {
    EndRequest();
    if (OnProtocolError) OnProtocolError(KyvManagerNoAnswerCode, u"no answer", AnsiToWideExtend(answer));
    return;
  }
  if (IsInvalidStaticPasswordAnswer(answer)) {
    EndRequest();
    if (OnInvalidStaticPassword) OnInvalidStaticPassword(r.StaticPassword);
    return;
  }
  // The latency pause is skipped when a stop is pending, and a stop or terminate during the pause
  // ends it early.
  if (r.DynPassLatency > 0 && !StopRequested())
    f_Comm->WaitFor(static_cast<TTzqTick32>(r.DynPassLatency));
  if (Terminated()) return;
  const std::u16string password = AnsiToWideExtend(answer);
  {
    TTzqLockGuard lock(f_Lock);
    f_DynamicPassword = password;
  }
  // The request ends before the callback, so a handler can start a new request without
  // StartRequest raising busy.
  EndRequest();
  if (OnGotDynamicPassword) OnGotDynamicPassword(password);
}

void TKyvDynamicPassword::RunStaticPassword() {
  const TRequest r = TakeRequest();
  if (!PrepareAndConnect(r)) return;

  std::string answer;
  try {
    const std::string line = BuildStaticPassRequestLine(f_Converter, r.CallsignOpname, r.EMail,
                                                        r.BandChannel, r.Description, r.Country,
                                                        r.CityCityPart);
    // The reported line is the sent line converted back with the same converter.
    if (OnStaticPasswordRequested) OnStaticPasswordRequested(f_Converter.AnsiToUnicode(line));
    const std::string wire = line + "\r\n";
    f_Comm->Write(wire.data(), static_cast<int32_t>(wire.size()));
    f_Comm->Flush();
    answer = TrimAnsi(f_Comm->ReadLnAnsi(AnswerMaxLen));
  } catch (...) {
    f_Comm->Disconnect();
    throw;
  }
  f_Comm->Disconnect();
  if (Terminated()) return;

  EndRequest();
  const std::u16string wide = AnsiToWideExtend(answer);
  // OK, NU and NOK are the known answers; anything else, an empty answer included, is reported as
  // unknown.
  if (answer == "OK") {
    if (OnStaticPasswordOK) OnStaticPasswordOK();
  } else if (answer == "NU") {
    if (OnProtocolError)
      OnProtocolError(KyvManagerUserInUseCode,
                      u"Callsign/User \"" + r.CallsignOpname + u"\" already in use", wide);
  } else if (answer == "NOK") {
    if (OnProtocolError)
      OnProtocolError(KyvManagerWrongValuesCode, u"Wrong auth value(s) or user is online", wide);
  } else {
    if (OnProtocolError) OnProtocolError(KyvManagerUnknownAnswerCode, u"got unknown answer", wide);
  }
}
