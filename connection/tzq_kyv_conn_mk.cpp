#include "connection/tzq_kyv_conn_mk.h"

#include "common/tzq_kyv_config_values.h"
#include "connection/tzq_kyv_conn_snps.h"
#include "common/tzq_kyv_exception.h"
#include "connection/tzq_system_proxy.h"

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
  aConnParams.ReadTimeoutTicks = ServerActivityTimeoutTicks();
  aConnParams.WriteTimeoutTicks = aConnParams.ReadTimeoutTicks;
  aConnParams.CharsetsCodeList = e_CharsetsCodeList;
  aConnParams.ProxyCharsetname = f_ProxyCharsetName;

  TKyvProxyType type = aUseProxyFlag == kupf_DEFAULT || aUseProxyFlag == kupf_PROXY ? f_ProxyType
                                                                                     : KYV_PROXY_TYPE_NONE;
  std::u16string address = f_ProxyAddress;
  int32_t port = f_ProxyPort;
  if (type == KYV_PROXY_TYPE_SYSTEM) {
    if (GetSystemProxy(address, port)) {
      type = KYV_PROXY_TYPE_HTTP;
      if (address.empty() || port == 0) RaiseInvalidDefaultProxy();
    } else {
      type = KYV_PROXY_TYPE_NONE;
    }
  }
  aConnParams.ProxyType = type;
  if (type == KYV_PROXY_TYPE_NONE) return;
  if (type != KYV_PROXY_TYPE_HTTP && type != KYV_PROXY_TYPE_SOCKS4 && type != KYV_PROXY_TYPE_SOCKS5)
    RaiseInvalidProxyType();
  aConnParams.ProxyAddress = address;
  aConnParams.ProxyPort = port;
  aConnParams.ProxyUsername = f_ProxyUsername;
  aConnParams.ProxyPassword = f_ProxyPassword;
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
