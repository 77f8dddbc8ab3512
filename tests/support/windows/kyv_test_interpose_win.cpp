// Windows has no interposed C library calls: the counters stay at zero. The
// tests that rely on them are left out on Windows.
#include "tests/support/kyv_test_interpose.h"

namespace kyvfault {
int PeerNameCallsOnThisThread() { return 0; }
}  // namespace kyvfault
