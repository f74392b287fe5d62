// The clock and the waits of the exchanges with the module: what the link and
// the protocol layer need of the world, and no more. The screens' Console is
// one (its idle hook also mirrors the screen); a front end without a screen
// gives its own.
//
// A wait the operator may cancel asks the front end's events, not the clock:
// the screens answer with the keyboard and turn their spinner on the same pass.
#pragma once

#include <limits>
#include <string>

#include "loop/clock_reading.h"

namespace kvtool {

class EventLoop;

inline constexpr double WAIT_FOREVER = std::numeric_limits<double>::infinity();

class LineClock {
  public:
    virtual ~LineClock() = default;

    virtual ClockReading readClock() = 0;

    // The idle hook: every polling pass calls it. Returns after at most
    // maxSeconds, or earlier when a key, a serial byte or another event may
    // have arrived. WAIT_FOREVER waits for an event (or a signal).
    virtual void idle(double maxSeconds) = 0;

    // The same for a loop that need not see every byte as it comes: for the
    // first holdOffSeconds only a key (or a signal) ends it early, after that
    // a serial byte does too. A clock that cannot keep them apart idles as
    // idle() does.
    virtual void idleHoldingOffBytes(double maxSeconds, double /*holdOffSeconds*/) {
        idle(maxSeconds);
    }

    // The process's one wait, where a front end adds its own descriptors and
    // signal events; none in a world of virtual time.
    virtual EventLoop* eventLoop() { return nullptr; }

    // The clock as the program's rules read it: seconds since midnight in
    // hundredths, as a single; the time of day "hh:mm:ss"; the date
    // "mm-dd-yyyy" (loop/clock_text.h).
    float secondsSinceMidnight();
    std::string timeText();
    std::string dateText();
};

}  // namespace kvtool
