/*
 * Windows side of the waiter, built on the base's slot records. Each registered socket gets a
 * Winsock event in f_SEvents at the same index as its record in f_IntObjs. Slot 0 holds the handle
 * of the manual-reset interrupt event. The base's hooks (OnRegister, OnUnregister, OnMove,
 * OnClear) keep f_SEvents parallel to the records. SetWaitMode binds a socket to its slot's event
 * with a network-event mask. WaitForHandler then waits on every used slot at once, reports the
 * lowest signalled one, and SetInterrupt ends such a wait through slot 0.
 */
#include "foundation/windows/tzq_waiter2_win.h"

#include <winsock2.h>
#include <windows.h>

#include <memory>

#include "foundation/tzq_waiter_utils.h"
#include "foundation/windows/tzq_sock_init.h"
#include "foundation/windows/tzq_win_text.h"

namespace {

// The cast holds because every record is allocated with AllocSize, the size of
// TWaiter2WinResource, and Base is its first member.
TWaiter2WinResource* Ext(PWaiter2Resource aResource) {
  return reinterpret_cast<TWaiter2WinResource*>(aResource);
}

[[noreturn]] void RaiseSocketError() { throw EWaiterException(WinErrorText(::WSAGetLastError())); }

}  // namespace

TEventManual::TEventManual() : f_Handle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (f_Handle == nullptr) throw EWaiterException(WinErrorText(::GetLastError()));
}

TEventManual::~TEventManual() { ::CloseHandle(f_Handle); }

void TEventManual::SetEvent() { ::SetEvent(f_Handle); }

void TEventManual::ResetEvent() { ::ResetEvent(f_Handle); }

TWaiter2Win::TWaiter2Win(std::int32_t aWishedCapacity)
    : TWaiter2Base(aWishedCapacity, static_cast<std::int32_t>(sizeof(TWaiter2WinResource)),
                   kMaxCapacity) {
  UseSocketLibrary();
  // Every entry starts null, which is how OnRegister knows that a slot still needs an event.
  f_SEvents.assign(static_cast<size_t>(f_Capacity) + 1, nullptr);
  // The event stays owned by the unique_ptr until AddSlot returns, so a throw from AddSlot still
  // closes it.
  std::unique_ptr<TEventManual> ext(new TEventManual);
  f_SEvents[0] = ext->Handle();
  // Slot 0 is the interrupt: a zero-filled record without a socket.
  AddSlot(nullptr, 0);
  f_ExtEvent = ext.release();
}

TWaiter2Win::~TWaiter2Win() {
  // The interrupt handle belongs to f_ExtEvent and is closed by its destructor, never by
  // WSACloseEvent.
  f_SEvents[0] = nullptr;
  CloseSocketEvents();
  delete f_ExtEvent;
  // The base removes the records without calling back into this class.
}

void TWaiter2Win::CloseSocketEvents() {
  // Starts at 1, past the interrupt; only slots below f_UsedObjs can hold socket events.
  for (std::int32_t i = 1; i < f_UsedObjs; ++i) {
    void*& ev = f_SEvents[static_cast<size_t>(i)];
    if (ev != nullptr) ::WSACloseEvent(ev);
    ev = nullptr;
  }
}

std::int32_t TWaiter2Win::AllocSize() const {
  return static_cast<std::int32_t>(sizeof(TWaiter2WinResource));
}

void TWaiter2Win::OnRegister(PWaiter2Resource aResource) {
  void*& ev = f_SEvents[static_cast<size_t>(aResource->InternalIndex)];
  // A slot that already has an event keeps it, so no second event is created for it.
  if (ev != nullptr) return;
  WSAEVENT e = ::WSACreateEvent();
  if (e == WSA_INVALID_EVENT) RaiseSocketError();
  ev = e;
}

void TWaiter2Win::OnUnregister(std::int32_t aIndex) {
  void*& ev = f_SEvents[static_cast<size_t>(aIndex)];
  if (ev != nullptr) ::WSACloseEvent(ev);
  ev = nullptr;
}

void TWaiter2Win::OnMove(std::int32_t aIndex) {
  // Copies the handle one place down; the source entry still holds the same handle until it is
  // cleared, so it must not be closed from there.
  f_SEvents[static_cast<size_t>(aIndex)] = f_SEvents[static_cast<size_t>(aIndex) + 1];
}

void TWaiter2Win::OnClear(std::int32_t aIndex) { f_SEvents[static_cast<size_t>(aIndex)] = nullptr; }

void TWaiter2Win::SetWaitMode(PWaiter2Resource aResource, std::uint8_t aWaiterFlags) {
  // Flags equal to the last ones return before any system call.
  if (aResource == nullptr || aWaiterFlags == aResource->wtr_LastWaiterFlags) return;
  aResource->wtr_LastWaiterFlags = aWaiterFlags;
  // A peer's close ends a wait whatever was asked for.
  std::uint32_t mask = FD_CLOSE;
  if (aWaiterFlags & WAITER_FLAG_READ) mask |= FD_READ;
  if (aWaiterFlags & WAITER_FLAG_WRITE) mask |= FD_WRITE;
  if (aWaiterFlags & WAITER_FLAG_ACCEPT) mask |= FD_ACCEPT;
  if (aWaiterFlags & WAITER_FLAG_CONNECT) mask |= FD_CONNECT;
  TWaiter2WinResource* r = Ext(aResource);
  // Different flags can still give the same mask, and then the system is not called again.
  if (mask == r->EventMask) return;
  r->EventMask = mask;
  // This also puts the socket in non-blocking mode.
  if (::WSAEventSelect(static_cast<SOCKET>(static_cast<std::uint32_t>(aResource->Socket)),
                       f_SEvents[static_cast<size_t>(aResource->InternalIndex)],
                       static_cast<long>(mask)) == SOCKET_ERROR)
    RaiseSocketError();
}

TWaiterResult TWaiter2Win::WaitForHandler(TWaiter2Handler aWaiterHandler, void* aContext,
                                          TTzqTick32 aTimeout) {
  WaiterCheckTimeout(aTimeout);
  DWORD n = static_cast<DWORD>(f_UsedObjs);
  // Result indices map straight onto slots: index 0 is the interrupt, index i is f_IntObjs[i].
  DWORD rc = ::WSAWaitForMultipleEvents(n, f_SEvents.data(), FALSE,
                                        aTimeout == WAITER_INFINITE ? WSA_INFINITE : aTimeout, FALSE);
  if (rc == WSA_WAIT_TIMEOUT) return wr_Timeout;
  // The lowest signalled slot is reported: a pending interrupt wins over
  // ready sockets, which stay signalled for the next wait.
  if (rc == WSA_WAIT_EVENT_0) {
    f_ExtEvent->ResetEvent();
    return wr_Interrupt;
  }
  // Indices 1 to n-1 are sockets; anything outside that range, such as WSA_WAIT_FAILED, falls
  // through to the error path.
  if (rc > WSA_WAIT_EVENT_0 && rc < WSA_WAIT_EVENT_0 + n) {
    std::int32_t i = static_cast<std::int32_t>(rc - WSA_WAIT_EVENT_0);
    PWaiter2Resource r = f_IntObjs[static_cast<size_t>(i)];
    WSANETWORKEVENTS events;
    // Clears the event and the recorded network events; which ones came is
    // not kept: the caller finds out by reading or writing.
    if (::WSAEnumNetworkEvents(static_cast<SOCKET>(static_cast<std::uint32_t>(r->Socket)),
                               f_SEvents[static_cast<size_t>(i)], &events) == SOCKET_ERROR)
      RaiseSocketError();
    if (aWaiterHandler != nullptr) aWaiterHandler(r, aContext);
    return wr_Descriptor;
  }
  // The code is kept for the caller, because the result alone says only wr_Error.
  f_LastWaitErrorCode = ::WSAGetLastError();
  return wr_Error;
}

void TWaiter2Win::SetInterrupt() { f_ExtEvent->SetEvent(); }

void TWaiter2Win::Reset() { f_ExtEvent->ResetEvent(); }
