/*
 * Hands the wished slot capacity to the platform waiter and adds nothing else.
 */
#include "foundation/tzq_waiter2_socket.h"

TWaiter2Socket::TWaiter2Socket(std::int32_t aWishedCapacity) : TWaiter2SocketParent(aWishedCapacity) {}

TWaiter2Socket::~TWaiter2Socket() = default;
