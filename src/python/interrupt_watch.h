// Ctrl-C while a call waits for the line with Python's lock let go: a
// SIGINT handler, put in front of the interpreter's own for the length of
// the call, that also writes to a pipe, so that the wait's poll wakes at
// once however the signal fell between its checks. The interpreter's
// handler still runs (it is called from ours), so KeyboardInterrupt is
// raised as usual once the wait gives the lock back to it.
#pragma once

namespace kvtool {

// While one exists (in any thread), SIGINT reaches the pipe too.
class InterruptScope {
  public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;
};

// The pipe's end a wait polls; -1 before the first scope.
int interruptDescriptor();
// Empties the pipe; true when a signal had come since the last time.
bool takeInterrupt();

}  // namespace kvtool
