/*
 * Implements TKyvConnection's buffered read and write loops over the subclass's RawRead, RawWrite
 * and waits, plus the growable FastStringA line buffer. Reads first drain f_FlatBuf between
 * f_FBUsed and f_FBTotal. Only when it runs dry do they wait, for the time left of one time-out
 * measured from the start of the call. f_Terminated, set by Disconnect, StopOperations or
 * Terminate, ends every loop at its next check. End of file either raises at once (FastEOF) or is
 * kept in f_LastReadResult so buffered bytes can still be read.
 */
#include "connection/tzq_kyv_conn.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/tzq_kyv_exception.h"
#include "foundation/tzq_ticks.h"
#include "foundation/tzq_waiter_utils.h"

// ---------------------------------------------------------------- FastStringA

FastStringA::FastStringA(int32_t aAllocate) {
  // A size of zero or less allocates nothing and leaves fs_Str null until SetLength.
  if (aAllocate > 0) {
    fs_Str = static_cast<char*>(std::malloc(static_cast<size_t>(aAllocate)));
    if (!fs_Str) throw std::bad_alloc();
    fs_All = aAllocate;
    fs_Str[0] = 0;
  }
}

FastStringA::~FastStringA() { std::free(fs_Str); }

FastStringA::FastStringA(FastStringA&& aOther) noexcept
    : fs_Str(aOther.fs_Str), fs_All(aOther.fs_All), fs_Len(aOther.fs_Len) {
  aOther.fs_Str = nullptr;
  aOther.fs_All = 0;
  aOther.fs_Len = 0;
}

FastStringA& FastStringA::operator=(FastStringA&& aOther) noexcept {
  if (this != &aOther) {
    // The target frees its own buffer before taking over the other's.
    std::free(fs_Str);
    fs_Str = aOther.fs_Str;
    fs_All = aOther.fs_All;
    fs_Len = aOther.fs_Len;
    aOther.fs_Str = nullptr;
    aOther.fs_All = 0;
    aOther.fs_Len = 0;
  }
  return *this;
}

void FastStringA::SetLength(int32_t aLen) {
  if (aLen < 0) aLen = 0;
  // Growth happens while fs_All <= aLen, since the zero also needs a byte. The new size is at
  // least aLen + 16: for aLen 100, 100 + 25 + 31 = 156 rounds down to 144. SetLength(0) on an
  // empty string allocates 16, so fs_Str is never null afterwards.
  if (fs_All <= aLen) {
    int32_t size = (aLen + aLen / 4 + 31) & ~int32_t(15);
    char* p = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (!p) throw std::bad_alloc();
    if (fs_Str && fs_Len > 0) std::memcpy(p, fs_Str, static_cast<size_t>(fs_Len));
    std::free(fs_Str);
    fs_Str = p;
    fs_All = size;
  }
  fs_Len = aLen;
  fs_Str[aLen] = 0;
}

void FastStringA::Append(const char* aBytes, int32_t aCount) {
  if (aCount <= 0) return;
  int32_t old = fs_Len;
  SetLength(old + aCount);
  std::memcpy(fs_Str + old, aBytes, static_cast<size_t>(aCount));
}

// ---------------------------------------------------------------- TKyvConnection

TKyvConnection::TKyvConnection(bool aFastEOF) : f_FastEOF(aFastEOF) {
  // Both time-outs start at 8000 ticks until SetConnectionParams replaces them.
  ConnectionParams.ReadTimeoutTicks = 8000;
  ConnectionParams.WriteTimeoutTicks = 8000;
}

TKyvConnection::~TKyvConnection() = default;

void TKyvConnection::AppendLimited(std::string& aResult, const char* aBytes, int32_t aCount,
                                   int32_t aMaxLen) {
  // Once aResult holds aMaxLen bytes, room is zero or less and nothing is appended, though the
  // caller still consumes the bytes.
  int32_t room = aMaxLen - static_cast<int32_t>(aResult.size());
  if (aCount > room) aCount = room;
  if (aCount > 0) aResult.append(aBytes, static_cast<size_t>(aCount));
}

void TKyvConnection::AppendLimited(FastStringA& aResult, const char* aBytes, int32_t aCount,
                                   int32_t aMaxLen) {
  int32_t room = aMaxLen - aResult.fs_Len;
  if (aCount > room) aCount = room;
  aResult.Append(aBytes, aCount);
}

void TKyvConnection::SetProxyCharsetName(const std::u16string& aValue) {
  f_ProxyCharsetConverter.SetCharsetName(aValue);
}

void TKyvConnection::SetProxyCharsetsCodeList(const TCharsetList* aValue) {
  f_ProxyCharsetConverter.SetCharsetsCodeList(aValue);
}

void TKyvConnection::SetConnectionParams(const TKyvConnectionParams& aConnParams) {
  ConnectionParams = aConnParams;
  f_ProxyCharsetConverter.SetCharsetsCodeList(ConnectionParams.CharsetsCodeList);
  f_ProxyCharsetConverter.SetCharsetName(ConnectionParams.ProxyCharsetname);
}

void TKyvConnection::ResetState() {
  // Clears the stop flag, a pending interrupt, the buffered bytes and a remembered end of file, so
  // the next read starts fresh. The time-out flags are reset by each read or write instead.
  f_Terminated.store(false);
  DoWaitResetInterrupt();
  EmptyBuffer();
  f_LastReadResult = cor_OK;
}

void TKyvConnection::Connect() { ResetState(); }

void TKyvConnection::Disconnect() {
  f_Terminated.store(true);
  DoDisconnect();
}

void TKyvConnection::StopOperations() {
  f_Terminated.store(true);
  DoStopOperations();
}

void TKyvConnection::Terminate() {
  f_Terminated.store(true);
  // The flag is set first, so the loop of the woken wait sees it and stops.
  DoWaitSetInterrupt();
}

void TKyvConnection::CheckReadTimeout() const {
  if (f_ReadTimedout) RaiseReadTimedout();
}

void TKyvConnection::CheckWriteTimeout() const {
  if (f_WriteTimedout) RaiseWriteTimedout();
}

void TKyvConnection::DoReadTimedout() {
  // A handler replaces the exception. When it returns, the read or write returns short with its
  // time-out flag set.
  if (f_OnReadTimedout) {
    f_OnReadTimedout();
    return;
  }
  RaiseReadTimedout();
}

void TKyvConnection::DoWriteTimedout() {
  if (f_OnWriteTimedout) {
    f_OnWriteTimedout();
    return;
  }
  RaiseWriteTimedout();
}

void TKyvConnection::FillReadBuffer() {
  // With the buffer full nothing is read. Otherwise RawRead fills the free tail after f_FBTotal.
  if (f_FBTotal >= KYV_CONN_BUFFER_SIZE) return;
  int32_t count = 0;
  f_LastReadResult = RawRead(f_FlatBuf + f_FBTotal, KYV_CONN_BUFFER_SIZE - f_FBTotal, count);
  switch (f_LastReadResult) {
    case cor_OK:
      f_FBTotal += count;
      break;
    case cor_EOF:
      // Without FastEOF the end of file is only recorded, so bytes already buffered are still
      // returned before the read ends.
      if (f_FastEOF) {
        std::u16string text = GetLastReadErrorText();
        DoDisconnect();
        RaisePeerDisconnectedText(text);
      }
      break;
    case cor_ERROR: {
      std::u16string text = GetLastReadErrorText();
      DoDisconnect();
      RaiseConnReadError(text);
    }
  }
}

int32_t TKyvConnection::CanReadBytes() {
  FillReadBuffer();
  int32_t n = Unread();
  return n > 0 ? n : 0;
}

int32_t TKyvConnection::TakeBuffered(std::string& aTo) {
  const int32_t n = Unread();
  if (n > 0) aTo.append(f_FlatBuf + f_FBUsed, static_cast<size_t>(n));
  EmptyBuffer();
  return n > 0 ? n : 0;
}

bool TKyvConnection::WaitReadable(TTzqTick32 aStart, TTzqTick32 aTimeout) {
  // The wait gets only what remains of aTimeout since aStart.
  switch (DoWaitForRead(WaiterTimeLeft(aStart, aTimeout))) {
    case wr_Timeout:
      f_ReadTimedout = true;
      DoReadTimedout();
      return false;
    case wr_Interrupt:
      // The caller's loop looks at the stop flag again.
      DoWaitResetInterrupt();
      return true;
    default:
      FillReadBuffer();
      return true;
  }
}

bool TKyvConnection::EndReadAtEOF() {
  // Example: without FastEOF, once the peer has closed and the last byte was taken, a read wanting
  // more reports a time-out here instead of waiting.
  if (f_LastReadResult != cor_EOF || f_FastEOF || Unread() > 0) return false;
  f_ReadTimedout = true;
  DoReadTimedout();
  return true;
}

std::string TKyvConnection::ReadLnAnsi(int32_t aMaxLen) {
  f_ReadTimedout = false;
  const TTzqTick32 start = GetTicks();
  const TTzqTick32 timeout = ConnectionParams.ReadTimeoutTicks;
  std::string result;
  const char* lf = nullptr;
  while (!f_Terminated.load()) {
    if (Unread() > 0) {
      // A chunk without LF is taken whole, up to aMaxLen, and the buffer is emptied before waiting
      // for more.
      lf = FindLineFeed(f_FlatBuf + f_FBUsed, Unread());
      if (lf) break;
      AppendLimited(result, f_FlatBuf + f_FBUsed, Unread(), aMaxLen);
      EmptyBuffer();
    }
    if (f_LastReadResult == cor_EOF) break;
    if (!WaitReadable(start, timeout)) return result;
  }
  if (f_Terminated.load()) return result;
  // No LF means end of file. With FastEOF this raises; otherwise the bytes gathered, possibly
  // none, are returned as the last line with no time-out.
  if (!lf) {
    if (f_FastEOF) {
      DoDisconnect();
      RaisePeerDisconnected();
    }
  } else {
    // Example: buffered "AB\r\nCD" gives before 3 and appends "AB\r". f_FBUsed moves past the LF,
    // leaving "CD" for the next call, and the CR is then dropped.
    int32_t before = static_cast<int32_t>(lf - (f_FlatBuf + f_FBUsed));
    AppendLimited(result, f_FlatBuf + f_FBUsed, before, aMaxLen);
    f_FBUsed += before + 1;
    if (f_FBUsed >= f_FBTotal) EmptyBuffer();
  }
  if (!result.empty() && result.back() == '\r') result.pop_back();
  return result;
}

void TKyvConnection::ReadLnFast(FastStringA& aFast, int32_t aMaxLen) {
  // Emptying first also allocates fs_Str, so it is valid even when the read returns with nothing.
  aFast.SetLength(0);
  f_ReadTimedout = false;
  const TTzqTick32 start = GetTicks();
  const TTzqTick32 timeout = ConnectionParams.ReadTimeoutTicks;
  const char* lf = nullptr;
  while (!f_Terminated.load()) {
    if (Unread() > 0) {
      lf = FindLineFeed(f_FlatBuf + f_FBUsed, Unread());
      if (lf) break;
      AppendLimited(aFast, f_FlatBuf + f_FBUsed, Unread(), aMaxLen);
      EmptyBuffer();
      if (f_LastReadResult == cor_EOF) break;
    } else if (EndReadAtEOF()) {
      return;
    }
    if (!WaitReadable(start, timeout)) return;
  }
  if (f_Terminated.load()) return;
  if (lf) {
    int32_t before = static_cast<int32_t>(lf - (f_FlatBuf + f_FBUsed));
    AppendLimited(aFast, f_FlatBuf + f_FBUsed, before, aMaxLen);
    f_FBUsed += before + 1;
    if (f_FBUsed >= f_FBTotal) EmptyBuffer();
  }
  if (aFast.fs_Len > 0 && aFast.fs_Str[aFast.fs_Len - 1] == '\r') aFast.SetLength(aFast.fs_Len - 1);
}

void TKyvConnection::Read(void* aBuffer, int32_t aCount) {
  f_ReadTimedout = false;
  const TTzqTick32 start = GetTicks();
  const TTzqTick32 timeout = ConnectionParams.ReadTimeoutTicks;
  char* dest = static_cast<char*>(aBuffer);
  int32_t missing = aCount;
  while (missing > 0 && !f_Terminated.load()) {
    int32_t n = Unread() < missing ? Unread() : missing;
    if (n > 0) {
      std::memcpy(dest, f_FlatBuf + f_FBUsed, static_cast<size_t>(n));
      dest += n;
      missing -= n;
      f_FBUsed += n;
      if (f_FBUsed >= f_FBTotal) EmptyBuffer();
    }
    if (missing <= 0) break;
    // A short read leaves the rest of aBuffer unwritten, and callers tell why from ReadTimedout or
    // WaitInterrupted.
    if (EndReadAtEOF()) return;
    if (!WaitReadable(start, timeout)) return;
  }
}

bool TKyvConnection::Write(const void* aBuffer, int32_t aCount) {
  f_WriteTimedout = false;
  const TTzqTick32 start = GetTicks();
  const TTzqTick32 timeout = ConnectionParams.WriteTimeoutTicks;
  const char* src = static_cast<const char*>(aBuffer);
  int32_t left = aCount;
  while (left > 0 && !f_Terminated.load()) {
    int32_t count = 0;
    // RawWrite may send only part. After each part the loop waits for writability with the time
    // left, and an interrupt is cleared so the loop checks the stop flag again.
    switch (RawWrite(src, left, count)) {
      case cor_OK:
        src += count;
        left -= count;
        if (left <= 0) return true;
        switch (DoWaitForWrite(WaiterTimeLeft(start, timeout))) {
          case wr_Timeout:
            // The time is used up: every later wait would return at once, so
            // a handler that returns ends the write here.
            f_WriteTimedout = true;
            DoWriteTimedout();
            return false;
          case wr_Interrupt:
            DoWaitResetInterrupt();
            break;
          default:
            break;
        }
        break;
      case cor_EOF:
        DoDisconnect();
        RaisePeerDisconnected();
      case cor_ERROR: {
        std::u16string text = GetLastWriteErrorText();
        DoDisconnect();
        RaiseConnWriteError(text);
      }
    }
  }
  // A stop before everything was sent returns false. An aCount of zero returns true without
  // writing.
  return left <= 0;
}
