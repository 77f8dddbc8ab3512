// On Windows the audio library writes no diagnostics to the standard error
// while it starts: nothing is muted.
#include "audio/tzq_stderr.h"

int StdErrMute() { return -1; }

void StdErrRestore(int) {}
