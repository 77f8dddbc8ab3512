// Exceptions of the byte ring buffer.
#pragma once

#include "foundation/tzq_sysutils.h"

// Every buffer exception derives from this class, so catching it covers all of them.
class ETzqBufferException : public Exception {
 public:
  using Exception::Exception;
};
// Catching this class covers both reading or skipping past the stored bytes and putting more than
// the free space.
class ETzqBufferNotEnought : public ETzqBufferException {
 public:
  using ETzqBufferException::ETzqBufferException;
};
class ETzqBufferNotEnoughtData : public ETzqBufferNotEnought {
 public:
  using ETzqBufferNotEnought::ETzqBufferNotEnought;
};
class ETzqBufferNotEnoughtFreeSpace : public ETzqBufferNotEnought {
 public:
  using ETzqBufferNotEnought::ETzqBufferNotEnought;
};
// PeekByte throws this for a negative offset.
class ETzqBufferInvalidOffset : public ETzqBufferException {
 public:
  using ETzqBufferException::ETzqBufferException;
};
