// The byte-stream connection every network thread talks on: a read buffer,
// line and exact-length reads, writes, millisecond time-outs, end-of-file
// handling and an interrupt that another thread may raise. The transport
// (socket, proxies, waits) is supplied by a subclass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "foundation/tzq_kyv_events.h"
#include "common/tzq_kyv_conn_params.h"
#include "foundation/tzq_ansi_unicode_converter.h"
#include "foundation/tzq_types.h"
#include "foundation/tzq_waiter_types.h"

enum TKyvConnectionOperationResult : uint8_t {
  cor_OK = 0,     // data moved, possibly none
  cor_EOF = 1,    // the peer closed or reset the connection
  cor_ERROR = 2,  // any other socket error
};

// A reusable line buffer: fs_Str holds fs_Len bytes and a terminating zero in
// fs_All bytes of storage. The protocol's readers parse it in place.
struct FastStringA {
  char* fs_Str = nullptr;
  int32_t fs_All = 0;
  int32_t fs_Len = 0;

  FastStringA() = default;
  explicit FastStringA(int32_t aAllocate);
  ~FastStringA();
  FastStringA(const FastStringA&) = delete;
  FastStringA& operator=(const FastStringA&) = delete;
  FastStringA(FastStringA&& aOther) noexcept;
  FastStringA& operator=(FastStringA&& aOther) noexcept;

  // Makes room for aLen bytes and the zero (growing to (n + n/4 + 31) rounded
  // down to 16 when fs_All <= n), keeps the old content, sets fs_Len and
  // writes the zero.
  void SetLength(int32_t aLen);
  void Append(const char* aBytes, int32_t aCount);
  std::string AsString() const { return std::string(fs_Str ? fs_Str : "", static_cast<size_t>(fs_Len)); }
};

using TKyvEventConnecting = std::function<void(const std::u16string& aAddress, int32_t aPort)>;
using TKyvEventConnected = std::function<void()>;
using TKyvEventConnectError = std::function<void(const std::u16string& aText)>;
using TKyvEventProxyConnecting = std::function<void(TKyvProxyType aProxyType,
                                                    const std::u16string& aProxyAddress,
                                                    int32_t aProxyPort)>;
using TKyvEventProxyConnectError =
    std::function<void(TKyvProxyType aProxyType, const std::u16string& aConnectError)>;
using TKyvEventReadTimedout = std::function<void()>;
using TKyvEventWriteTimedout = std::function<void()>;
using TKyvEventReadError = std::function<void(const std::u16string& aText)>;
using TKyvEventWriteError = std::function<void(const std::u16string& aText)>;
using TKyvEventDisconnected = std::function<void()>;
using TKyvEventFatalError = std::function<void(const std::u16string& aText)>;

// One thread owns a connection and calls all of its operations. Other threads
// call only Terminate and WaitSetInterrupt; they never close the socket.
class TKyvConnection {
 public:
  static constexpr int32_t KYV_CONN_BUFFER_SIZE = 16384;

  explicit TKyvConnection(bool aFastEOF);
  virtual ~TKyvConnection();
  TKyvConnection(const TKyvConnection&) = delete;
  TKyvConnection& operator=(const TKyvConnection&) = delete;

  // A line up to LF, without the LF and one CR before it, at most aMaxLen bytes
  // (the rest of a longer line is consumed and dropped).
  std::string ReadLnAnsi(int32_t aMaxLen);
  void ReadLnFast(FastStringA& aFast, int32_t aMaxLen);
  // Exactly aCount bytes unless a time-out, an end of file or a stop comes
  // first; ReadTimedout and WaitInterrupted tell a short read.
  void Read(void* aBuffer, int32_t aCount);
  // All aCount bytes; false when a stop or the time-out (with a handler that
  // returns) ended the write first.
  bool Write(const void* aBuffer, int32_t aCount);
  int32_t CanReadBytes();
  // Appends the bytes buffered so far to aTo and empties the buffer; never
  // waits. Returns their count.
  int32_t TakeBuffered(std::string& aTo);
  void Flush() { DoFlush(); }

  virtual void Connect();
  virtual bool Connected() = 0;
  virtual bool ConnectedPhisical() = 0;
  void Disconnect();
  void StopOperations();
  // Any thread.
  void Terminate();

  TWaiterResult WaitFor(TTzqTick32 aTimeout) { return DoWaitFor(aTimeout); }
  TWaiterResult WaitForRead(TTzqTick32 aTimeout) { return DoWaitForRead(aTimeout); }
  TWaiterResult WaitForWrite(TTzqTick32 aTimeout) { return DoWaitForWrite(aTimeout); }
  // Any thread.
  void WaitSetInterrupt() { DoWaitSetInterrupt(); }
  void WaitResetInterrupt() { DoWaitResetInterrupt(); }

  void DiscardAll() { ResetState(); }
  void CheckReadTimeout() const;
  void CheckWriteTimeout() const;

  virtual void SetConnectionParams(const TKyvConnectionParams& aConnParams);

  bool ReadTimedout() const { return f_ReadTimedout; }
  bool WriteTimedout() const { return f_WriteTimedout; }
  bool WaitInterrupted() const { return f_Terminated.load(); }
  bool FastEOF() const { return f_FastEOF; }
  void SetFastEOF(bool aValue) { f_FastEOF = aValue; }
  TKyvConnectionOperationResult LastReadResult() const { return f_LastReadResult; }

  const std::u16string& ConnectAddress() const { return f_ConnectAddress; }
  virtual void SetConnectAddress(const std::u16string& aValue) { f_ConnectAddress = aValue; }
  int32_t ConnectPort() const { return f_ConnectPort; }
  virtual void SetConnectPort(int32_t aValue) { f_ConnectPort = aValue; }
  std::u16string ServerIP() { return DoGetServerIP(); }

  // Views of ConnectionParams.
  TKyvProxyType ProxyType() const { return ConnectionParams.ProxyType; }
  void SetProxyType(TKyvProxyType aValue) { ConnectionParams.ProxyType = aValue; }
  const std::u16string& ProxyAddress() const { return ConnectionParams.ProxyAddress; }
  void SetProxyAddress(const std::u16string& aValue) { ConnectionParams.ProxyAddress = aValue; }
  int32_t ProxyPort() const { return ConnectionParams.ProxyPort; }
  void SetProxyPort(int32_t aValue) { ConnectionParams.ProxyPort = aValue; }
  const std::u16string& ProxyUsername() const { return ConnectionParams.ProxyUsername; }
  void SetProxyUsername(const std::u16string& aValue) { ConnectionParams.ProxyUsername = aValue; }
  const std::u16string& ProxyPassword() const { return ConnectionParams.ProxyPassword; }
  void SetProxyPassword(const std::u16string& aValue) { ConnectionParams.ProxyPassword = aValue; }
  TTzqTick32 ReadTimeoutTicks() const { return ConnectionParams.ReadTimeoutTicks; }
  void SetReadTimeoutTicks(TTzqTick32 aValue) { ConnectionParams.ReadTimeoutTicks = aValue; }
  TTzqTick32 WriteTimeoutTicks() const { return ConnectionParams.WriteTimeoutTicks; }
  void SetWriteTimeoutTicks(TTzqTick32 aValue) { ConnectionParams.WriteTimeoutTicks = aValue; }
  TTzqTick32 ServerConnectTimeoutTicks() const { return ConnectionParams.ServerConnectTimeoutTicks; }
  void SetServerConnectTimeoutTicks(TTzqTick32 aValue) {
    ConnectionParams.ServerConnectTimeoutTicks = aValue;
  }
  TTzqTick32 ProxyConnectTimeout() const { return ConnectionParams.ProxyConnectTimeoutTicks; }
  void SetProxyConnectTimeout(TTzqTick32 aValue) { ConnectionParams.ProxyConnectTimeoutTicks = aValue; }
  bool PreferIPv4() const { return ConnectionParams.PreferIPv4; }
  void SetPreferIPv4(bool aValue) { ConnectionParams.PreferIPv4 = aValue; }
  void SetLookupWithinConnectTimeout(bool aValue) { ConnectionParams.LookupWithinConnectTimeout = aValue; }
  std::u16string ProxyCharsetName() const { return f_ProxyCharsetConverter.CharsetName(); }
  void SetProxyCharsetName(const std::u16string& aValue);
  void SetProxyCharsetsCodeList(const TCharsetList* aValue);

  // Handlers. The connection itself fires OnConnecting, OnConnected,
  // OnProxyConnecting, OnProxyConnected, OnReadTimedout and OnWriteTimedout;
  // the others are kept for the owner.
  const TKyvEventConnecting& OnConnecting() const { return f_OnConnecting; }
  virtual void SetOnConnecting(TKyvEventConnecting a) { f_OnConnecting = std::move(a); }
  const TKyvEventConnected& OnConnected() const { return f_OnConnected; }
  virtual void SetOnConnected(TKyvEventConnected a) { f_OnConnected = std::move(a); }
  const TKyvEventConnectError& OnConnectError() const { return f_OnConnectError; }
  virtual void SetOnConnectError(TKyvEventConnectError a) { f_OnConnectError = std::move(a); }
  const TKyvEventProxyConnecting& OnProxyConnecting() const { return f_OnProxyConnecting; }
  virtual void SetOnProxyConnecting(TKyvEventProxyConnecting a) { f_OnProxyConnecting = std::move(a); }
  const TKyvEventNotify& OnProxyConnected() const { return f_OnProxyConnected; }
  virtual void SetOnProxyConnected(TKyvEventNotify a) { f_OnProxyConnected = std::move(a); }
  const TKyvEventProxyConnectError& OnProxyConnectError() const { return f_OnProxyConnectError; }
  virtual void SetOnProxyConnectError(TKyvEventProxyConnectError a) {
    f_OnProxyConnectError = std::move(a);
  }
  const TKyvEventReadTimedout& OnReadTimedout() const { return f_OnReadTimedout; }
  virtual void SetOnReadTimedout(TKyvEventReadTimedout a) { f_OnReadTimedout = std::move(a); }
  const TKyvEventWriteTimedout& OnWriteTimedout() const { return f_OnWriteTimedout; }
  void SetOnWriteTimedout(TKyvEventWriteTimedout a) { f_OnWriteTimedout = std::move(a); }
  const TKyvEventReadError& OnReadError() const { return f_OnReadError; }
  virtual void SetOnReadError(TKyvEventReadError a) { f_OnReadError = std::move(a); }
  const TKyvEventWriteError& OnWriteError() const { return f_OnWriteError; }
  virtual void SetOnWriteError(TKyvEventWriteError a) { f_OnWriteError = std::move(a); }
  const TKyvEventNotify& OnPeerDisconnected() const { return f_OnPeerDisconnected; }
  virtual void SetOnPeerDisconnected(TKyvEventNotify a) { f_OnPeerDisconnected = std::move(a); }
  const TKyvEventDisconnected& OnDisconnected() const { return f_OnDisconnected; }
  virtual void SetOnDisconnected(TKyvEventDisconnected a) { f_OnDisconnected = std::move(a); }
  const TKyvEventFatalError& OnFatalError() const { return f_OnFatalError; }
  virtual void SetOnFatalError(TKyvEventFatalError a) { f_OnFatalError = std::move(a); }

  TKyvConnectionParams ConnectionParams;

 protected:
  virtual void ResetState();
  virtual std::u16string GetLastWriteErrorText() { return std::u16string(); }
  virtual std::u16string GetLastReadErrorText() { return std::u16string(); }
  virtual TKyvConnectionOperationResult RawRead(void* aBuffer, int32_t aSize, int32_t& aCount) = 0;
  virtual TKyvConnectionOperationResult RawWrite(const void* aBuffer, int32_t aSize,
                                                 int32_t& aCount) = 0;
  virtual void DoDisconnect() = 0;
  virtual void DoStopOperations() {}
  virtual void DoFlush() {}
  virtual std::u16string DoGetServerIP() { return u"not detected"; }
  virtual TWaiterResult DoWaitFor(TTzqTick32 aTimeout) = 0;
  virtual TWaiterResult DoWaitForRead(TTzqTick32 aTimeout) = 0;
  virtual TWaiterResult DoWaitForWrite(TTzqTick32 aTimeout) = 0;
  virtual void DoWaitSetInterrupt() = 0;
  virtual void DoWaitResetInterrupt() = 0;

  void FillReadBuffer();
  void DoReadTimedout();
  void DoWriteTimedout();
  int32_t Unread() const { return f_FBTotal - f_FBUsed; }
  void EmptyBuffer() { f_FBTotal = 0; f_FBUsed = 0; }

  TKyvConnectionOperationResult f_LastReadResult = cor_OK;
  bool f_ReadTimedout = false;
  bool f_WriteTimedout = false;
  std::atomic<bool> f_Terminated{false};
  TAnsiUnicodeConverter f_ProxyCharsetConverter;
  char f_FlatBuf[KYV_CONN_BUFFER_SIZE];
  int32_t f_FBTotal = 0;
  int32_t f_FBUsed = 0;
  std::u16string f_ConnectAddress;
  int32_t f_ConnectPort = 0;
  bool f_FastEOF = false;
  TKyvEventConnecting f_OnConnecting;
  TKyvEventConnected f_OnConnected;
  TKyvEventConnectError f_OnConnectError;
  TKyvEventProxyConnecting f_OnProxyConnecting;
  TKyvEventNotify f_OnProxyConnected;
  TKyvEventProxyConnectError f_OnProxyConnectError;
  TKyvEventReadTimedout f_OnReadTimedout;
  TKyvEventWriteTimedout f_OnWriteTimedout;
  TKyvEventReadError f_OnReadError;
  TKyvEventWriteError f_OnWriteError;
  TKyvEventNotify f_OnPeerDisconnected;
  TKyvEventDisconnected f_OnDisconnected;
  TKyvEventFatalError f_OnFatalError;

 private:
  // Appends up to what keeps aResult within aMaxLen bytes.
  static void AppendLimited(std::string& aResult, const char* aBytes, int32_t aCount, int32_t aMaxLen);
  static void AppendLimited(FastStringA& aResult, const char* aBytes, int32_t aCount, int32_t aMaxLen);
  // One wait of a read for the time left of its time-out: data or an error
  // fill the buffer, an interrupt is cleared. False when the time is used
  // up: the read has timed out and that has been reported.
  bool WaitReadable(TTzqTick32 aStart, TTzqTick32 aTimeout);
  // End of file without FastEOF and nothing buffered: nothing more can come,
  // so the read ends now with the outcome its time-out would have given.
  bool EndReadAtEOF();
};
