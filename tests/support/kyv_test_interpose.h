// Fault injection by symbol interposition: every test program carries its own
// definitions of a few C library calls (tests/support/interpose/), which pass
// through to the C library unless a test arms them. They let a test end a
// child process right before a chosen step of a save (a crash), refuse hard
// links (a file system without them), fail a rename, every delete or the
// setting of an access list, run
// code at the moment a TCP connect has completed, or count the peer-address
// requests of a thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kyvfault {

// The steps that are counted: rename, renameat, link, linkat, unlink,
// unlinkat, mkdir, mkdirat, rmdir and fsync.
// From now on the process ends with _exit(DiedExitCode) right before its
// aStep-th counted step (1-based; the count starts at this call). 0 disarms.
constexpr int DiedExitCode = 77;
void DieBeforeStep(int aStep);
// The steps counted since the last DieBeforeStep or CountSteps call.
void CountSteps();
int StepsSoFar();

// link() and linkat() fail with EPERM while set.
void RefuseLinks(bool aRefuse);
// The next rename() or renameat() fails with aError without renaming (0
// disarms).
void FailNextRename(int aError);
// Every unlink() and unlinkat() fails with aError without deleting, until
// called with 0 (a folder whose entries cannot be removed).
void FailUnlinks(int aError);

// The next fsetxattr() fails with aError without setting anything (0
// disarms): a file system or a policy that refuses an access list.
void FailNextSetXattr(int aError);

// Called, on the connecting thread, right before getsockopt(SO_ERROR) reads
// the outcome of a non-blocking connect, that is once the connect has
// completed. nullptr removes it. Returns how often it was called.
void OnConnectCompleted(std::function<void()> aHook);
int ConnectCompletedCalls();

// How often the calling thread has asked a socket for its peer's address
// (getpeername).
int PeerNameCallsOnThisThread();

// Runs aBody in a forked child and returns what it returned ("" for
// success); a child that ended otherwise gives a text saying how.
std::string InChild(const std::function<std::string()>& aBody);
// Exit status of a child that ran aBody: aBody's own exit code through
// _exit, 0 when it returned.
int ExitStatusOfChild(const std::function<void()>& aBody);
// Forks aCount children that begin aBody(index) at the same moment (a gate
// opens for all of them at once) and returns their exit statuses in index
// order: 0 when aBody returned, 1 when it threw.
std::vector<int> ExitStatusesOfChildrenAtOnce(int aCount, const std::function<void(int)>& aBody);

}  // namespace kyvfault
