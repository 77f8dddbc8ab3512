// Turns the [Internet] settings into connections: keeps the proxy settings and
// time-outs, makes TKyvConnSNPS connections and fills their parameters for a
// per-server proxy choice, resolving the system proxy when asked to.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "connection/tzq_kyv_conn.h"
#include "common/tzq_kyv_conn_params.h"

// The settings are read by the protocol thread, the checker and the
// dynamic-password thread while the manager may change the activity time-out;
// that one is atomic, the others are set before the link threads start.
// ProxyPassword is a secret: it is handed to connections and never shown.
class TKyvConnectionMaker {
 public:
  // The [Internet] values as configured; the time-outs in seconds, clamped here.
  TKyvConnectionMaker(TKyvProxyType aProxyType, const std::u16string& aProxyAddress, int32_t aProxyPort,
                      const std::u16string& aProxyCharsetName, const std::u16string& aProxyUsername,
                      const std::u16string& aProxyPassword, int32_t aServerConnectTimeout,
                      int32_t aProxyConnectTimeout, int32_t aServerActivityTimeout, bool aPreferIPv4,
                      const TCharsetList* aCharsetList);
  TKyvConnectionMaker(const TKyvConnectionMaker&) = delete;
  TKyvConnectionMaker& operator=(const TKyvConnectionMaker&) = delete;

  // Raises EKyvErrorInvalidProxyType. A system proxy setting that cannot be
  // used goes to OnWarning, once while it stays the same, whichever thread
  // asks, and the link goes direct.
  void GetConnectionParams(TKyvConnectionParams& aConnParams, TKyvUseProxyFlag aUseProxyFlag) const;
  std::unique_ptr<TKyvConnection> CreateEmptyConnection(bool aFastEOF) const;

  const TCharsetList* CharsetsCodeList() const { return e_CharsetsCodeList; }
  void SetCharsetsCodeList(const TCharsetList* aValue) { e_CharsetsCodeList = aValue; }
  TKyvProxyType ProxyType() const { return f_ProxyType; }
  void SetProxyType(TKyvProxyType aValue) { f_ProxyType = aValue; }
  const std::u16string& ProxyAddress() const { return f_ProxyAddress; }
  void SetProxyAddress(const std::u16string& aValue) { f_ProxyAddress = aValue; }
  int32_t ProxyPort() const { return f_ProxyPort; }
  void SetProxyPort(int32_t aValue) { f_ProxyPort = aValue; }
  const std::u16string& ProxyCharsetName() const { return f_ProxyCharsetName; }
  void SetProxyCharsetName(const std::u16string& aValue) { f_ProxyCharsetName = aValue; }
  const std::u16string& ProxyUsername() const { return f_ProxyUsername; }
  void SetProxyUsername(const std::u16string& aValue) { f_ProxyUsername = aValue; }
  const std::u16string& ProxyPassword() const { return f_ProxyPassword; }
  void SetProxyPassword(const std::u16string& aValue) { f_ProxyPassword = aValue; }
  TTzqTick32 ServerConnectTimeoutTicks() const { return f_ServerConnectTimeoutTicks; }
  void SetServerConnectTimeoutTicks(TTzqTick32 aValue) { f_ServerConnectTimeoutTicks = aValue; }
  bool PreferIPv4() const { return f_PreferIPv4; }
  void SetPreferIPv4(bool aValue) { f_PreferIPv4 = aValue; }
  TTzqTick32 ProxyConnectTimeoutTicks() const { return f_ProxyConnectTimeoutTicks; }
  void SetProxyConnectTimeoutTicks(TTzqTick32 aValue) { f_ProxyConnectTimeoutTicks = aValue; }
  int32_t ServerActivityTimeout() const { return f_ServerActivityTimeout.load(); }
  void SetServerActivityTimeout(int32_t aValue);
  TTzqTick32 ServerActivityTimeoutTicks() const { return f_ServerActivityTimeoutTicks.load(); }
  // Set before the link threads start; called on the thread that connects.
  std::function<void(const std::u16string& aText)> OnWarning;

 private:
  void ReportSystemProxy(const std::u16string& aSource, const std::u16string& aText,
                         const std::u16string& aProblem) const;

  const TCharsetList* e_CharsetsCodeList = nullptr;
  TKyvProxyType f_ProxyType = KYV_PROXY_TYPE_NONE;
  std::u16string f_ProxyAddress;
  int32_t f_ProxyPort = 0;
  std::u16string f_ProxyCharsetName;
  std::u16string f_ProxyUsername;
  std::u16string f_ProxyPassword;
  TTzqTick32 f_ServerConnectTimeoutTicks = 0;
  bool f_PreferIPv4 = false;
  TTzqTick32 f_ProxyConnectTimeoutTicks = 0;
  std::atomic<int32_t> f_ServerActivityTimeout{0};
  std::atomic<TTzqTick32> f_ServerActivityTimeoutTicks{0};
  // The system proxy setting last reported as unusable (empty: none).
  mutable std::mutex f_ReportedLock;
  mutable std::u16string f_Reported;
};

// GetConnectionParams for the flag, then SetConnectionParams of the connection.
void AssignConnectionParams(TKyvConnection& aConnection, const TKyvConnectionMaker& aMaker,
                            TKyvUseProxyFlag aUseProxyFlag);
