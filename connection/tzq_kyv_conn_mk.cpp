/*
 * Builds connection parameters from the stored proxy settings and time-outs. GetConnectionParams
 * copies the time-outs, which the constructor clamps in seconds and multiplies by 1000. It chooses
 * the proxy from the per-call flag and resolves a system proxy into an HTTP proxy or a direct
 * link. CreateEmptyConnection and AssignConnectionParams both fill connections through it. The
 * activity time-out lives in atomics that SetServerActivityTimeout may change while other threads
 * read them, and a mutex-guarded key lets ReportSystemProxy warn once per unusable setting.
 */
#include "connection/tzq_kyv_conn_mk.h"

#include "common/tzq_kyv_config_values.h"
#include "connection/tzq_kyv_conn_snps.h"
#include "common/tzq_kyv_exception.h"
#include "connection/tzq_system_proxy.h"

// Each connect time-out is clamped first and only then multiplied by 1000, so a configured 30 that
// the clamp leaves alone becomes 30000 ticks.
TKyvConnectionMaker::TKyvConnectionMaker(TKyvProxyType aProxyType, const std::u16string& aProxyAddress,
                                         int32_t aProxyPort, const std::u16string& aProxyCharsetName,
                                         const std::u16string& aProxyUsername,
                                         const std::u16string& aProxyPassword,
                                         int32_t aServerConnectTimeout, int32_t aProxyConnectTimeout,
                                         int32_t aServerActivityTimeout, bool aPreferIPv4,
                                         const TCharsetList* aCharsetList)
    : e_CharsetsCodeList(aCharsetList),
      f_ProxyType(aProxyType),
      f_ProxyAddress(aProxyAddress),
      f_ProxyPort(aProxyPort),
      f_ProxyCharsetName(aProxyCharsetName),
      f_ProxyUsername(aProxyUsername),
      f_ProxyPassword(aProxyPassword),
      f_ServerConnectTimeoutTicks(static_cast<TTzqTick32>(ClampConnectTimeout(aServerConnectTimeout)) * 1000),
      f_PreferIPv4(aPreferIPv4),
      f_ProxyConnectTimeoutTicks(static_cast<TTzqTick32>(ClampProxyConnectTimeout(aProxyConnectTimeout)) *
                                 1000) {
  // The activity time-out goes through the setter so that its seconds and its ticks atomics come
  // from the same clamp.
  SetServerActivityTimeout(aServerActivityTimeout);
}

void TKyvConnectionMaker::SetServerActivityTimeout(int32_t aValue) {
  int32_t seconds = ClampActivityTimeout(aValue);
  f_ServerActivityTimeout.store(seconds);
  f_ServerActivityTimeoutTicks.store(static_cast<TTzqTick32>(seconds) * 1000);
}

void TKyvConnectionMaker::GetConnectionParams(TKyvConnectionParams& aConnParams,
                                              TKyvUseProxyFlag aUseProxyFlag) const {
  aConnParams.ServerConnectTimeoutTicks = f_ServerConnectTimeoutTicks;
  aConnParams.PreferIPv4 = f_PreferIPv4;
  aConnParams.ProxyConnectTimeoutTicks = f_ProxyConnectTimeoutTicks;
  // Reads and writes share the one activity time-out, read from the atomic at call time, so a
  // change reaches every connection whose parameters are filled after it.
  aConnParams.ReadTimeoutTicks = ServerActivityTimeoutTicks();
  aConnParams.WriteTimeoutTicks = aConnParams.ReadTimeoutTicks;
  aConnParams.CharsetsCodeList = e_CharsetsCodeList;
  aConnParams.ProxyCharsetname = f_ProxyCharsetName;

  // Only kupf_DEFAULT and kupf_PROXY keep the configured proxy type; any other flag makes this
  // link direct, whatever is configured.
  TKyvProxyType type = aUseProxyFlag == kupf_DEFAULT || aUseProxyFlag == kupf_PROXY ? f_ProxyType
                                                                                     : KYV_PROXY_TYPE_NONE;
  std::u16string address = f_ProxyAddress;
  int32_t port = f_ProxyPort;
  std::u16string username = f_ProxyUsername;
  std::u16string password = f_ProxyPassword;
  // A system proxy is read and parsed again on each call, so a changed setting reaches the next
  // connection; it ends here as HTTP or as a direct link.
  if (type == KYV_PROXY_TYPE_SYSTEM) {
    const TSystemProxySetting setting = ReadSystemProxySetting();
    TSystemProxy proxy;
    std::u16string problem;
    // The report is made for a usable setting too; with an empty problem its key is empty, which
    // clears the remembered setting, so a bad setting that comes back later is warned about again.
    const bool usable = ParseSystemProxyText(setting.Text, proxy, problem);
    // A setting that cannot be used is the environment's or the desktop's,
    // not the operator's configuration: it is said once and the link goes
    // direct, so that a daemon that inherits a broken value still runs.
    ReportSystemProxy(setting.Source, setting.Text, problem);
    if (usable) {
      type = KYV_PROXY_TYPE_HTTP;
      address = proxy.Address;
      port = proxy.Port;
      // Credentials written into the setting are that proxy's own.
      if (proxy.HasCredentials) {
        username = proxy.Username;
        password = proxy.Password;
      }
    } else {
      type = KYV_PROXY_TYPE_NONE;
    }
  }
  aConnParams.ProxyType = type;
  // A direct link returns here and leaves the proxy address, port and credentials of aConnParams
  // as they were.
  if (type == KYV_PROXY_TYPE_NONE) return;
  // By this point a system proxy has become HTTP or NONE, so only an unknown configured type
  // reaches the raise.
  if (type != KYV_PROXY_TYPE_HTTP && type != KYV_PROXY_TYPE_SOCKS4 && type != KYV_PROXY_TYPE_SOCKS5)
    RaiseInvalidProxyType();
  aConnParams.ProxyAddress = address;
  aConnParams.ProxyPort = port;
  aConnParams.ProxyUsername = username;
  aConnParams.ProxyPassword = password;
}

void TKyvConnectionMaker::ReportSystemProxy(const std::u16string& aSource, const std::u16string& aText,
                                            const std::u16string& aProblem) const {
  // The text itself is never shown: it may hold the proxy's password.
  const std::u16string key = aProblem.empty() ? std::u16string() : aSource + u'\n' + aText;
  {
    std::lock_guard<std::mutex> lock(f_ReportedLock);
    if (key == f_Reported) return;
    f_Reported = key;
  }
  // OnWarning runs after the lock is released, so a slow handler does not hold up other threads'
  // reports.
  if (!key.empty() && OnWarning)
    OnWarning(u"System proxy setting of " + aSource + u" cannot be used: " + aProblem);
}

std::unique_ptr<TKyvConnection> TKyvConnectionMaker::CreateEmptyConnection(bool aFastEOF) const {
  auto connection = std::make_unique<TKyvConnSNPS>(aFastEOF);
  TKyvConnectionParams params;
  GetConnectionParams(params, kupf_DEFAULT);
  connection->SetConnectionParams(params);
  return connection;
}

void AssignConnectionParams(TKyvConnection& aConnection, const TKyvConnectionMaker& aMaker,
                            TKyvUseProxyFlag aUseProxyFlag) {
  TKyvConnectionParams params;
  aMaker.GetConnectionParams(params, aUseProxyFlag);
  aConnection.SetConnectionParams(params);
}
