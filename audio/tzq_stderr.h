// Silencing the standard error stream while a library writes its diagnostics
// there (PortAudio's back ends probing the sound devices).
#pragma once

// Points descriptor 2 at /dev/null and returns a duplicate of the old one
// (close-on-exec), or -1 when it could not be muted. Holders may nest and
// may be on different threads: the stream stays muted until each of them
// has restored.
int StdErrMute();

// Gives back a handle from StdErrMute and closes it; the last holder puts
// the old standard error back. -1 does nothing.
void StdErrRestore(int aSaved);

// The standard error muted for the life of the object.
class TStdErrMuted {
 public:
  TStdErrMuted() : f_Saved(StdErrMute()) {}
  ~TStdErrMuted() { StdErrRestore(f_Saved); }
  TStdErrMuted(const TStdErrMuted&) = delete;
  TStdErrMuted& operator=(const TStdErrMuted&) = delete;

 private:
  int f_Saved;
};
