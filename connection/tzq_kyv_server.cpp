/*
 * Holds a connection's main and backup server settings under f_Lock, together with an L-prefixed
 * copy of them taken at the last successful connection. Plain getters and setters copy single
 * fields in and out. SetBackupServer applies an announced backup server and tells the registered
 * handler. ConnectedSuccessfully takes a snapshot of the current settings with the local time that
 * KyvLocalNow builds from the system clock.
 */
#include "connection/tzq_kyv_server.h"

#include <sys/time.h>
#include <time.h>

#include <utility>

TDateTime KyvLocalNow() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  time_t secs = tv.tv_sec;
  struct tm local;
  localtime_r(&secs, &local);
  TDateTime result = 0;
  // Seconds above 59 are clamped to 59, and microseconds are cut down to whole milliseconds, so
  // 123999 us gives 123 ms.
  TryEncodeDateTime(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                    local.tm_sec > 59 ? 59 : local.tm_sec, static_cast<int>(tv.tv_usec / 1000), result);
  return result;
}

void TKyvServer::SetBackupServer(const std::u16string& aBackupServerAddress, int32_t aBackupServerPort) {
  std::u16string address = aBackupServerAddress;
  int32_t port = aBackupServerPort;
  // An empty address or a zero port means no backup: ("", 8000) and ("host", 0) both become ("",
  // 0).
  if (address.empty() || port == 0) {
    address.clear();
    port = 0;
  }
  TKyvEventChangeBackupServer handler;
  std::u16string main;
  int32_t mainPort;
  {
    TTzqLockGuard lock(f_Lock);
    // While f_BackupMode is set, announcements are dropped and the handler is not called.
    if (f_BackupMode) return;
    // Compared after clearing: an announcement that clears an already clear
    // entry is no change.
    if (address == f_BackupServerAddress && port == f_BackupServerPort) return;
    f_BackupServerAddress = address;
    f_BackupServerPort = port;
    // The handler and the main server are copied under the lock, and the handler is called only
    // after the lock is released, so it runs without f_Lock held and gets the values as they were
    // at the change.
    handler = f_OnChangeBackupServer;
    main = f_MainServerAddress;
    mainPort = f_MainServerPort;
  }
  if (handler) handler(main, address, mainPort, port);
}

void TKyvServer::ConnectedSuccessfully(const std::u16string& aNetworkName) {
  // The clock is read before the lock is taken, which keeps the clock call outside it.
  TDateTime now = KyvLocalNow();
  TTzqLockGuard lock(f_Lock);
  // Each L field records the setting that led to this successful connection; later setter calls
  // change only the current fields.
  f_LMainServerAddress = f_MainServerAddress;
  f_LMainServerPort = f_MainServerPort;
  f_LBackupServerAddress = f_BackupServerAddress;
  f_LBackupServerPort = f_BackupServerPort;
  f_LCharsetName = f_CharsetName;
  f_LProtocolName = f_ProtocolName;
  // The network name is known only once the connection is up, so it is set in both its current and
  // its L field.
  f_NetworkName = aNetworkName;
  f_LNetworkName = aNetworkName;
  f_WasConnected = true;
  f_LastDateTime = now;
}

// Each getter below takes f_Lock and returns a copy of its field, so no caller holds a reference
// into the shared state.
std::u16string TKyvServer::MainServerAddress() const {
  TTzqLockGuard lock(f_Lock);
  return f_MainServerAddress;
}

std::u16string TKyvServer::LMainServerAddress() const {
  TTzqLockGuard lock(f_Lock);
  return f_LMainServerAddress;
}

int32_t TKyvServer::MainServerPort() const {
  TTzqLockGuard lock(f_Lock);
  return f_MainServerPort;
}

int32_t TKyvServer::LMainServerPort() const {
  TTzqLockGuard lock(f_Lock);
  return f_LMainServerPort;
}

std::u16string TKyvServer::BackupServerAddress() const {
  TTzqLockGuard lock(f_Lock);
  return f_BackupServerAddress;
}

std::u16string TKyvServer::LBackupServerAddress() const {
  TTzqLockGuard lock(f_Lock);
  return f_LBackupServerAddress;
}

int32_t TKyvServer::BackupServerPort() const {
  TTzqLockGuard lock(f_Lock);
  return f_BackupServerPort;
}

int32_t TKyvServer::LBackupServerPort() const {
  TTzqLockGuard lock(f_Lock);
  return f_LBackupServerPort;
}

std::u16string TKyvServer::NetworkName() const {
  TTzqLockGuard lock(f_Lock);
  return f_NetworkName;
}

std::u16string TKyvServer::LNetworkName() const {
  TTzqLockGuard lock(f_Lock);
  return f_LNetworkName;
}

std::u16string TKyvServer::CharsetName() const {
  TTzqLockGuard lock(f_Lock);
  return f_CharsetName;
}

std::u16string TKyvServer::LCharsetName() const {
  TTzqLockGuard lock(f_Lock);
  return f_LCharsetName;
}

std::u16string TKyvServer::ProtocolName() const {
  TTzqLockGuard lock(f_Lock);
  return f_ProtocolName;
}

std::u16string TKyvServer::LProtocolName() const {
  TTzqLockGuard lock(f_Lock);
  return f_LProtocolName;
}

TDateTime TKyvServer::LastDateTime() const {
  TTzqLockGuard lock(f_Lock);
  return f_LastDateTime;
}

bool TKyvServer::WasConnected() const {
  TTzqLockGuard lock(f_Lock);
  return f_WasConnected;
}

TKyvEventChangeBackupServer TKyvServer::OnChangeBackupServer() const {
  TTzqLockGuard lock(f_Lock);
  return f_OnChangeBackupServer;
}

TKyvUseProxyFlag TKyvServer::MainServerUseProxy() const {
  TTzqLockGuard lock(f_Lock);
  return f_MainServerUseProxy;
}

TKyvUseProxyFlag TKyvServer::BackupServerUseProxy() const {
  TTzqLockGuard lock(f_Lock);
  return f_BackupServerUseProxy;
}

bool TKyvServer::BackupMode() const {
  TTzqLockGuard lock(f_Lock);
  return f_BackupMode;
}

void TKyvServer::SetMainServerAddress(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_MainServerAddress = aValue;
}

void TKyvServer::SetLMainServerAddress(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LMainServerAddress = aValue;
}

void TKyvServer::SetMainServerPort(int32_t aValue) {
  TTzqLockGuard lock(f_Lock);
  f_MainServerPort = aValue;
}

void TKyvServer::SetLMainServerPort(int32_t aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LMainServerPort = aValue;
}

// Sets the field directly: unlike SetBackupServer, it neither clears the entry on a zero port nor
// calls the change handler.
void TKyvServer::SetBackupServerAddress(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_BackupServerAddress = aValue;
}

void TKyvServer::SetLBackupServerAddress(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LBackupServerAddress = aValue;
}

void TKyvServer::SetBackupServerPort(int32_t aValue) {
  TTzqLockGuard lock(f_Lock);
  f_BackupServerPort = aValue;
}

void TKyvServer::SetLBackupServerPort(int32_t aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LBackupServerPort = aValue;
}

void TKyvServer::SetLNetworkName(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LNetworkName = aValue;
}

void TKyvServer::SetCharsetName(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_CharsetName = aValue;
}

void TKyvServer::SetLCharsetName(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LCharsetName = aValue;
}

void TKyvServer::SetProtocolName(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_ProtocolName = aValue;
}

void TKyvServer::SetLProtocolName(const std::u16string& aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LProtocolName = aValue;
}

void TKyvServer::SetLastDateTime(TDateTime aValue) {
  TTzqLockGuard lock(f_Lock);
  f_LastDateTime = aValue;
}

void TKyvServer::SetOnChangeBackupServer(TKyvEventChangeBackupServer aValue) {
  TTzqLockGuard lock(f_Lock);
  // Getters hand out copies of the handler, so replacing it here does not affect a copy that
  // SetBackupServer is already calling.
  f_OnChangeBackupServer = std::move(aValue);
}

void TKyvServer::SetMainServerUseProxy(TKyvUseProxyFlag aValue) {
  TTzqLockGuard lock(f_Lock);
  f_MainServerUseProxy = aValue;
}

void TKyvServer::SetBackupServerUseProxy(TKyvUseProxyFlag aValue) {
  TTzqLockGuard lock(f_Lock);
  f_BackupServerUseProxy = aValue;
}

void TKyvServer::SetBackupMode(bool aValue) {
  TTzqLockGuard lock(f_Lock);
  // While this is true, SetBackupServer drops every announcement.
  f_BackupMode = aValue;
}
