/*
 * Builds a loopback listener whose accept queue is filled by non-blocking connects it never
 * accepts, so that a later connect to its port hangs. The constructor binds to port 0, reads the
 * chosen port back, opens four filler connects and then waits briefly. Any failure on the way
 * closes what was already opened and rethrows. CloseAll is shared by that failure path and the
 * destructor.
 */
#include "tests/support/kyv_test_accept_queue.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/kyv_test_socket.h"

namespace {

sockaddr_in Loopback(int aPort) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(aPort));
  return a;
}

}  // namespace

KyvFullAcceptQueue::KyvFullAcceptQueue() {
  try {
    f_Listen = KyvSocket(AF_INET);
    if (f_Listen < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
    sockaddr_in a = Loopback(0);
    kyv_socklen_t len = sizeof a;
    // A backlog of 0 holds one finished handshake; the SYNs of later clients
    // are dropped and their connects retry until they give up.
    if (::bind(f_Listen, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(f_Listen, 0) != 0 ||
        ::getsockname(f_Listen, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error(std::string("bind/listen: ") + std::strerror(errno));
    f_Port = ntohs(a.sin_port);
    for (int i = 0; i < 4; ++i) {
      const int fd = KyvSocket(AF_INET);
      if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
      // The socket is recorded before connecting, so CloseAll also closes it if the connect
      // throws.
      f_Fillers.push_back(fd);
      // Non-blocking, so a connect that the full queue leaves pending returns as in progress
      // instead of blocking the constructor.
      KyvSetNonBlocking(fd);
      sockaddr_in to = Loopback(f_Port);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && !KyvConnectInProgress())
        throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
    }
    // Time for the handshakes that fit to finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } catch (...) {
    CloseAll();
    throw;
  }
}

KyvFullAcceptQueue::~KyvFullAcceptQueue() { CloseAll(); }

void KyvFullAcceptQueue::CloseAll() noexcept {
  for (int fd : f_Fillers) KyvCloseSocket(fd);
  f_Fillers.clear();
  if (f_Listen >= 0) KyvCloseSocket(f_Listen);
  // Resetting to -1 makes a second CloseAll leave the listener alone.
  f_Listen = -1;
}
