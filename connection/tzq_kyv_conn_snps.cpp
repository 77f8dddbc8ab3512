/*
 * Wraps a TKyvTcpSocket as a TKyvConnection, routing the socket's waits, sleeps and status reports
 * through hooks set in the constructor. The read, write and connect waits go to f_Waiter2. The
 * socket is registered there when it is created and unregistered by CloseSocket, so an interrupt
 * from another thread ends a connect, lookup, read or write. Connect resets state, applies the
 * parameters and runs the socket's connect with f_Connecting set, then turns socket and proxy
 * failures into raised connect or proxy errors. f_ConnectingCrit ties f_Connecting to the socket's
 * stop flag between DoWaitSetInterrupt and ConnectDone.
 */
#include "connection/tzq_kyv_conn_snps.h"

#include "common/tzq_kyv_exception.h"
#include "connection/tzq_kyv_snps.h"
#include "connection/tzq_sock.h"

TKyvConnSNPS::TKyvConnSNPS(bool aFastEOF)
    : TKyvConnection(aFastEOF),
      f_SynaSock(std::make_unique<TKyvTcpSocket>()),
      f_Waiter2(std::make_unique<TWaiter2Socket>(1)) {
  TKyvTcpSocket& s = *f_SynaSock;
  s.OnStatus = [this](THookSocketReason aReason, const std::string&) { StatusHandler(aReason); };
  s.OnHTTPTunnelStatus = [this](THookSocketReason aReason, const std::string&) {
    TunnelStatusHandler(aReason);
  };
  s.OnHTTPTunnelConnectAnswer = [this](int32_t aCode, const std::string& aText) {
    TunnelAnswerHandler(aCode, aText);
  };
  // Read, write and connect readiness all wait through WaitHook, on the registered socket, in the
  // mode the socket asks for.
  s.OnExtCanWrite = [this](uint32_t aTimeout, int32_t& aError) {
    return WaitHook(WAITER_FLAG_WRITE, aTimeout, aError);
  };
  s.OnExtCanRead = [this](uint32_t aTimeout, int32_t& aError) {
    return WaitHook(WAITER_FLAG_READ, aTimeout, aError);
  };
  s.OnExtCanConnect = [this](uint32_t aTimeout, int32_t& aError) {
    return WaitHook(WAITER_FLAG_CONNECT, aTimeout, aError);
  };
  // No socket is registered while a name is looked up: the plain
  // interruptible sleep, which a stop or a request that breaks the connect
  // ends as it ends the connect's own wait.
  s.OnExtSleep = [this](uint32_t aTimeout, int32_t& aError) {
    // A full sleep with no interrupt returns true. Any result other than an error returns false
    // with ETIMEDOUT, which ends the lookup as running out of time would.
    switch (f_Waiter2->WaitFor(aTimeout)) {
      case wr_Timeout:
        return true;
      case wr_Error:
        aError = f_Waiter2->LastWaitErrorCode();
        return false;
      default:
        aError = TZQ_SOCK_ETIMEDOUT;
        return false;
    }
  };
  s.OnExtSocketCreated = [this](int32_t aSocket) {
    // Registering the socket as soon as it exists lets the connect's own wait be woken;
    // CloseSocket undoes it.
    f_Resource2 = f_Waiter2->RegisterResource(this, aSocket);
  };
}

TKyvConnSNPS::~TKyvConnSNPS() {
  try {
    CloseSocket();
  } catch (...) {
  }
}

void TKyvConnSNPS::CloseSocket() {
  // Unregistering only when the waiter holds a resource lets CloseSocket run repeatedly, as
  // Connect does, with no socket registered.
  if (f_Waiter2->Count() > 0) f_Waiter2->UnregisterResource(f_Resource2);
  f_Resource2 = nullptr;
  f_SynaSock->CloseSocket();
}

bool TKyvConnSNPS::ConnectedPhisical() { return f_SynaSock->HasSocket(); }

bool TKyvConnSNPS::Connected() { return f_SynaSock->HasSocket(); }

std::u16string TKyvConnSNPS::GetLastWriteErrorText() {
  return FormatSocketError(f_LastWriteErrorCode, SocketErrorText(f_LastWriteErrorCode));
}

std::u16string TKyvConnSNPS::GetLastReadErrorText() {
  return FormatSocketError(f_LastReadErrorCode, SocketErrorText(f_LastReadErrorCode));
}

TKyvConnectionOperationResult TKyvConnSNPS::RawRead(void* aBuffer, int32_t aSize, int32_t& aCount) {
  aCount = 0;
  int32_t n = f_SynaSock->RecvBuffer(aBuffer, aSize);
  f_LastReadErrorCode = f_SynaSock->LastError();
  // A non-negative count, zero included, is cor_OK; only ECONNRESET counts as the peer's end, and
  // other errors give cor_ERROR.
  if (n >= 0) {
    aCount = n;
    return cor_OK;
  }
  if (f_LastReadErrorCode == TZQ_SOCK_ECONNRESET) return cor_EOF;
  return cor_ERROR;
}

TKyvConnectionOperationResult TKyvConnSNPS::RawWrite(const void* aBuffer, int32_t aSize,
                                                    int32_t& aCount) {
  aCount = 0;
  // An empty write returns before the socket is touched, so f_LastWriteErrorCode keeps the earlier
  // error.
  if (aSize <= 0) return cor_OK;
  int32_t n = f_SynaSock->SendBuffer(aBuffer, aSize);
  f_LastWriteErrorCode = f_SynaSock->LastError();
  if (n >= 0) {
    aCount = n;
    return cor_OK;
  }
  // A reset peer gives ECONNRESET on the first send after the reset and EPIPE
  // on the later ones: both mean the peer has gone.
  if (f_LastWriteErrorCode == TZQ_SOCK_ECONNRESET || f_LastWriteErrorCode == TZQ_SOCK_EPIPE)
    return cor_EOF;
  return cor_ERROR;
}

void TKyvConnSNPS::DoDisconnect() {
  CloseSocket();
  DiscardAll();
}

void TKyvConnSNPS::DoStopOperations() {
  // Unlike DoWaitSetInterrupt, this sets the stop flag whether or not a connect is running.
  CloseSocket();
  f_SynaSock->StopFlag.store(true);
}

std::u16string TKyvConnSNPS::DoGetServerIP() {
  // Through a proxy the remote address is the proxy's, so no server IP is given.
  if (f_SynaSock->UsingProxy()) return std::u16string();
  return AnsiToWideExtend(f_SynaSock->GetRemoteSinIP());
}

TWaiterResult TKyvConnSNPS::DoWaitFor(TTzqTick32 aTimeout) { return f_Waiter2->WaitFor(aTimeout); }

TWaiterResult TKyvConnSNPS::DoWaitForRead(TTzqTick32 aTimeout) {
  // The wait mode is set on the registered resource before each wait, because one resource serves
  // reads, writes and connects.
  f_Waiter2->SetWaitMode(f_Resource2, WAITER_FLAG_READ);
  return f_Waiter2->WaitForHandler(nullptr, this, aTimeout);
}

TWaiterResult TKyvConnSNPS::DoWaitForWrite(TTzqTick32 aTimeout) {
  f_Waiter2->SetWaitMode(f_Resource2, WAITER_FLAG_WRITE);
  return f_Waiter2->WaitForHandler(nullptr, this, aTimeout);
}

void TKyvConnSNPS::DoWaitSetInterrupt() {
  {
    TTzqLockGuard lock(f_ConnectingCrit);
    // The stop flag is set only while a connect runs, under the same lock ConnectDone takes, so an
    // interrupt after the connect leaves the next read or write alone; the waiter is woken in both
    // cases.
    if (f_Connecting) f_SynaSock->StopFlag.store(true);
  }
  f_Waiter2->SetInterrupt();
}

void TKyvConnSNPS::ConnectDone() {
  TTzqLockGuard lock(f_ConnectingCrit);
  f_Connecting = false;
  if (!WaitInterrupted()) f_SynaSock->StopFlag.store(false);
}

void TKyvConnSNPS::DoWaitResetInterrupt() { f_Waiter2->Reset(); }

bool TKyvConnSNPS::WaitHook(uint8_t aMode, uint32_t aTimeout, int32_t& aErrorCode) {
  f_Waiter2->SetWaitMode(f_Resource2, aMode);
  switch (f_Waiter2->WaitForHandler(nullptr, this, aTimeout)) {
    case wr_Descriptor:
      aErrorCode = 0;
      return true;
    case wr_Error:
      aErrorCode = f_Waiter2->LastWaitErrorCode();
      return false;
    default:
      // An interrupt ends the wait like its time-out.
      aErrorCode = TZQ_SOCK_ETIMEDOUT;
      return false;
  }
}

void TKyvConnSNPS::SetConnectionParams(const TKyvConnectionParams& aConnParams) {
  TKyvConnection::SetConnectionParams(aConnParams);
  ApplyConnectionParams(*f_SynaSock, ConnectionParams);
}

void TKyvConnSNPS::StatusHandler(THookSocketReason aReason) {
  if (aReason == HR_ResolvingBegin && f_OnConnecting) f_OnConnecting(f_ConnectAddress, f_ConnectPort);
}

void TKyvConnSNPS::TunnelStatusHandler(THookSocketReason aReason) {
  switch (aReason) {
    case HR_ResolvingBegin:
      if (f_OnProxyConnecting)
        f_OnProxyConnecting(KYV_PROXY_TYPE_HTTP, ConnectionParams.ProxyAddress, ConnectionParams.ProxyPort);
      break;
    case HR_Connect:
      if (f_OnProxyConnected) f_OnProxyConnected();
      break;
    case HR_Error: {
      int32_t code = f_SynaSock->LastError();
      // Raising here leaves the socket's Connect by exception, which Connect catches to unregister
      // and close the socket before rethrowing.
      RaiseProxyConnectError(KYV_PROXY_TYPE_HTTP, ConnectErrorText(code));
    }
    default:
      break;
  }
}

void TKyvConnSNPS::TunnelAnswerHandler(int32_t aCode, const std::string& aText) {
  // Any 2xx answer lets the tunnel go on and anything else raises, so a 407 ends the connect with
  // a proxy error reading HTTP Proxy error 407: followed by the proxy's text converted with the
  // proxy charset.
  if (aCode >= 200 && aCode <= 299) return;
  std::u16string message = u"HTTP Proxy error " + AsciiToText(std::to_string(aCode).c_str()) + u": " +
                           f_ProxyCharsetConverter.AnsiToUnicode(aText);
  // 503 and 504: the proxy stands but could not reach the server.
  if (aCode == 503 || aCode == 504) RaiseConnectError(message);
  RaiseProxyConnectError(KYV_PROXY_TYPE_HTTP, message);
}

void TKyvConnSNPS::Connect() {
  // The socket is closed on both sides of ResetState and the parameters are applied again, so the
  // connect starts with no registered socket and the current settings.
  CloseSocket();
  ResetState();
  CloseSocket();
  ApplyConnectionParams(*f_SynaSock, ConnectionParams);
  {
    // f_Connecting is set under f_ConnectingCrit, so from here on an interrupt from another thread
    // also sets the stop flag and ends the connect.
    TTzqLockGuard lock(f_ConnectingCrit);
    f_Connecting = true;
  }
  try {
    f_SynaSock->Connect(f_ConnectAddress, f_ConnectPort);
  } catch (...) {
    // A proxy handler raised: the socket must not stay registered, or the
    // owner's next WaitFor raises "Too many resources".
    ConnectDone();
    CloseSocket();
    throw;
  }
  ConnectDone();
  int32_t code = f_SynaSock->LastError();
  // Refused SOCKS credentials are checked before the general error, so that case is reported as a
  // proxy error rather than as a failed connect.
  if (code != 0 && f_SynaSock->SocksCredentialsRefused()) {
    // Not a refused connection: the proxy answered, and said no to the
    // user name and password.
    CloseSocket();
    RaiseProxyConnectError(KYV_PROXY_TYPE_SOCKS5, u"Proxy refused the user name and password");
  }
  if (code != 0) {
    std::u16string message = ConnectErrorText(code);
    CloseSocket();
    RaiseConnectError(message);
  }
  code = f_SynaSock->SetTcpNoDelay(true);
  if (code != 0) {
    std::u16string message = u"SynaSock.TcpNoDelay: " + FormatSocketError(code, SocketErrorText(code));
    CloseSocket();
    RaiseConnectError(message);
  }
  // The server may have spoken right behind the proxy's answer.
  f_FBTotal += f_SynaSock->TakePending(f_FlatBuf + f_FBTotal, KYV_CONN_BUFFER_SIZE - f_FBTotal);
  if (f_OnConnected) f_OnConnected();
}
