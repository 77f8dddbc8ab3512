// The server the client works with: the main server, the backup server the
// main server announced, which of them is in use, and what was in force at
// the last successful login. The protocol thread, the manager, the checker
// and the front end share one entry, so every field is read and written
// under its lock; the change handler runs after the lock is released.
#pragma once

#include <cstdint>
#include <functional>
#include "foundation/tzq_sync.h"
#include <string>

#include "common/tzq_kyv_conn_params.h"
#include "foundation/tzq_date.h"

using TKyvEventChangeBackupServer =
    std::function<void(const std::u16string& aMainServAddress, const std::u16string& aBackupServAddress,
                       int32_t aMainServPort, int32_t aBackupServPort)>;

class TKyvServer {
 public:
  TKyvServer() = default;
  TKyvServer(const TKyvServer&) = delete;
  TKyvServer& operator=(const TKyvServer&) = delete;

  // Ignored while BackupMode is set. An empty address or port 0 clears the
  // backup server. The handler sees (main address, backup address, main
  // port, backup port).
  void SetBackupServer(const std::u16string& aBackupServerAddress, int32_t aBackupServerPort);
  void ConnectedSuccessfully(const std::u16string& aNetworkName);

  std::u16string MainServerAddress() const;
  void SetMainServerAddress(const std::u16string& aValue);
  std::u16string LMainServerAddress() const;
  void SetLMainServerAddress(const std::u16string& aValue);
  int32_t MainServerPort() const;
  void SetMainServerPort(int32_t aValue);
  int32_t LMainServerPort() const;
  void SetLMainServerPort(int32_t aValue);
  std::u16string BackupServerAddress() const;
  void SetBackupServerAddress(const std::u16string& aValue);
  std::u16string LBackupServerAddress() const;
  void SetLBackupServerAddress(const std::u16string& aValue);
  int32_t BackupServerPort() const;
  void SetBackupServerPort(int32_t aValue);
  int32_t LBackupServerPort() const;
  void SetLBackupServerPort(int32_t aValue);
  std::u16string NetworkName() const;
  std::u16string LNetworkName() const;
  void SetLNetworkName(const std::u16string& aValue);
  std::u16string CharsetName() const;
  void SetCharsetName(const std::u16string& aValue);
  std::u16string LCharsetName() const;
  void SetLCharsetName(const std::u16string& aValue);
  std::u16string ProtocolName() const;
  void SetProtocolName(const std::u16string& aValue);
  std::u16string LProtocolName() const;
  void SetLProtocolName(const std::u16string& aValue);
  TDateTime LastDateTime() const;
  void SetLastDateTime(TDateTime aValue);
  bool WasConnected() const;
  TKyvEventChangeBackupServer OnChangeBackupServer() const;
  void SetOnChangeBackupServer(TKyvEventChangeBackupServer aValue);
  TKyvUseProxyFlag MainServerUseProxy() const;
  void SetMainServerUseProxy(TKyvUseProxyFlag aValue);
  TKyvUseProxyFlag BackupServerUseProxy() const;
  void SetBackupServerUseProxy(TKyvUseProxyFlag aValue);
  bool BackupMode() const;
  void SetBackupMode(bool aValue);

 private:
  mutable TTzqMutex f_Lock;
  std::u16string f_MainServerAddress GUARDED_BY(f_Lock);
  std::u16string f_LMainServerAddress GUARDED_BY(f_Lock);
  int32_t f_MainServerPort GUARDED_BY(f_Lock) = 0;
  int32_t f_LMainServerPort GUARDED_BY(f_Lock) = 0;
  std::u16string f_BackupServerAddress GUARDED_BY(f_Lock);
  std::u16string f_LBackupServerAddress GUARDED_BY(f_Lock);
  int32_t f_BackupServerPort GUARDED_BY(f_Lock) = 0;
  int32_t f_LBackupServerPort GUARDED_BY(f_Lock) = 0;
  std::u16string f_NetworkName GUARDED_BY(f_Lock);
  std::u16string f_LNetworkName GUARDED_BY(f_Lock);
  std::u16string f_CharsetName GUARDED_BY(f_Lock);
  std::u16string f_LCharsetName GUARDED_BY(f_Lock);
  std::u16string f_ProtocolName GUARDED_BY(f_Lock);
  std::u16string f_LProtocolName GUARDED_BY(f_Lock);
  TDateTime f_LastDateTime GUARDED_BY(f_Lock) = 0;
  bool f_WasConnected GUARDED_BY(f_Lock) = false;
  TKyvEventChangeBackupServer f_OnChangeBackupServer GUARDED_BY(f_Lock);
  TKyvUseProxyFlag f_MainServerUseProxy GUARDED_BY(f_Lock) = kupf_DEFAULT;
  TKyvUseProxyFlag f_BackupServerUseProxy GUARDED_BY(f_Lock) = kupf_DEFAULT;
  bool f_BackupMode GUARDED_BY(f_Lock) = false;
};

// The local date and time now.
TDateTime KyvLocalNow();
