// The clock and idle hook the module's exchanges run on from Python: a poll
// on the serial line and, in the interpreter's main thread, on Ctrl-C. The
// calls wait with Python's lock let go; when a signal came the wait takes
// the lock back for a moment to let the interpreter run its handlers, and a
// handler that raised (KeyboardInterrupt) unwinds the exchange as
// RaisedInPython.
#pragma once

#include <functional>
#include <string>

#include "loop/line_clock.h"
#include "loop/local_clock.h"

// The interpreter's object type, without its header here.
struct _object;

namespace kvtool {

// A Python exception raised by a signal handler inside a wait: the
// interpreter's error, owned, to be put back once the call has the lock again.
class RaisedInPython {
  public:
    RaisedInPython(_object* type, _object* value, _object* traceback)
        : type_(type), value_(value), traceback_(traceback) {}
    RaisedInPython(RaisedInPython&& other) noexcept;
    RaisedInPython(const RaisedInPython&) = delete;
    RaisedInPython& operator=(const RaisedInPython&) = delete;
    ~RaisedInPython();
    // With the lock held: the error is the interpreter's again.
    void restore();

  private:
    _object* type_;
    _object* value_;
    _object* traceback_;
};

// The thread that imported the module stands for the interpreter's main
// thread, the only one that runs signal handlers.
void rememberMainThread();

class PythonWaits final : public LineClock {
  public:
    explicit PythonWaits(std::function<int()> lineDescriptor)
        : lineDescriptor_(std::move(lineDescriptor)) {}

    ClockReading readClock() override { return clock_.read(); }
    void idle(double maxSeconds) override;
    void idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) override;

  private:
    // Ends at the deadline, a byte (when `wakeForBytes`) or a signal.
    void wait(double maxSeconds, bool wakeForBytes);

    std::function<int()> lineDescriptor_;
    LocalClock clock_;
};

}  // namespace kvtool
