#include "foundation/windows/tzq_sock_init.h"

#include <winsock2.h>

namespace {

struct TSocketLibrary {
  TSocketLibrary() {
    WSADATA data;
    // The result is not examined: every later socket call reports a library
    // that could not start.
    (void)::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~TSocketLibrary() { ::WSACleanup(); }
};

// Built before the other static objects of the program (sockets can exist in
// static objects of other units) and so destroyed after them.
TSocketLibrary gSocketLibrary __attribute__((init_priority(200)));

}  // namespace

void UseSocketLibrary() {}
