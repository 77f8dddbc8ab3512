// Result of a wait and the waiter's exceptions. Kept apart from tzq_types.h
// so that the waiter units can be compiled on their own; tzq_types.h
// includes this header.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/tzq_sysutils.h"

enum TWaiterResult : std::uint8_t {
  wr_Timeout = 0,
  wr_Descriptor = 1,
  wr_Interrupt = 2,
  wr_Error = 3,
};

class EWaiterException : public Exception {
 public:
  using Exception::Exception;
};

class EWaiterTooLargeTime : public EWaiterException {
 public:
  explicit EWaiterTooLargeTime(std::uint32_t aTimeout)
      : EWaiterException(AsciiToText(("Timeout is too large: " + std::to_string(aTimeout)).c_str())) {}
};

class EWaiterNoFreeResources : public EWaiterException {
 public:
  EWaiterNoFreeResources() : EWaiterException("No free wait resources") {}
};

class EWaiterTooManyResources : public EWaiterException {
 public:
  EWaiterTooManyResources() : EWaiterException("Too many resources") {}
};

// POSIX waiter failures; the message is the system's text for the error number.
class EWaiterErrorFcntl : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

class EWaiterErrorCreatePipe : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

class EWaiterErrorWritePipe : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};

class EWaiterErrorKQueue : public EWaiterException {
 public:
  using EWaiterException::EWaiterException;
};
