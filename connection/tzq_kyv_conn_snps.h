// The TCP connection: TKyvConnection over TKyvTcpSocket, with every wait on
// the connection's own waiter so that Terminate or WaitSetInterrupt from
// another thread wakes a connect, read or write at once.
#pragma once

#include <atomic>
#include <memory>

#include "connection/tzq_kyv_conn.h"
#include "connection/tzq_kyv_tcpsock.h"
#include "foundation/tzq_sync.h"
#include "foundation/tzq_waiter2_socket.h"

class TKyvConnSNPS : public TKyvConnection {
 public:
  explicit TKyvConnSNPS(bool aFastEOF);
  ~TKyvConnSNPS() override;

  bool ConnectedPhisical() override;
  bool Connected() override;
  void Connect() override;
  void SetConnectionParams(const TKyvConnectionParams& aConnParams) override;

  // For tests and diagnostics: the waiter's resource count (0: no socket).
  int32_t WaiterCount() const { return f_Waiter2->Count(); }

 protected:
  std::u16string GetLastWriteErrorText() override;
  std::u16string GetLastReadErrorText() override;
  TKyvConnectionOperationResult RawRead(void* aBuffer, int32_t aSize, int32_t& aCount) override;
  TKyvConnectionOperationResult RawWrite(const void* aBuffer, int32_t aSize, int32_t& aCount) override;
  void DoDisconnect() override;
  void DoStopOperations() override;
  std::u16string DoGetServerIP() override;
  TWaiterResult DoWaitFor(TTzqTick32 aTimeout) override;
  TWaiterResult DoWaitForRead(TTzqTick32 aTimeout) override;
  TWaiterResult DoWaitForWrite(TTzqTick32 aTimeout) override;
  void DoWaitSetInterrupt() override;
  void DoWaitResetInterrupt() override;

 private:
  // Unregisters the socket from the waiter, then closes it. Owner thread only.
  void CloseSocket();
  bool WaitHook(uint8_t aMode, uint32_t aTimeout, int32_t& aErrorCode);
  void StatusHandler(THookSocketReason aReason);
  void TunnelStatusHandler(THookSocketReason aReason);
  void TunnelAnswerHandler(int32_t aCode, const std::string& aText);

  // Ends a connect: f_Connecting false and, unless a real stop (Terminate,
  // StopOperations) came, the stop flag cleared, so that an interrupt meant
  // for the connect never aborts the first write after it.
  void ConnectDone();

  // f_Connecting and the setting of the socket's stop flag go together: an
  // interrupt either lands while the connect runs (and ends it) or after it
  // (and leaves the stop flag alone).
  TTzqMutex f_ConnectingCrit;
  bool f_Connecting GUARDED_BY(f_ConnectingCrit) = false;
  std::unique_ptr<TKyvTcpSocket> f_SynaSock;
  int32_t f_LastReadErrorCode = 0;
  int32_t f_LastWriteErrorCode = 0;
  std::unique_ptr<TWaiter2Socket> f_Waiter2;
  PWaiter2Resource f_Resource2 = nullptr;
};
