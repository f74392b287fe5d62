/*
 * Passes idle calls on to the wrapped device, each wait cut to the time left before the deadline;
 * once none is left, DurationReached is thrown instead.
 */
#include "cli/run_clock.h"

#include <algorithm>

namespace kvtool {

void RunClock::setDeadline(double seconds) {
    start_ = wallClock_();
    deadline_ = seconds;
}

double RunClock::elapsed() const {
    return std::chrono::duration<double>(wallClock_() - start_).count();
}

double RunClock::boundedByDeadline(double maxSeconds) const {
    if (!deadline_ || held_) return maxSeconds;
    const double left = *deadline_ - elapsed();
    if (left <= 0.0) throw DurationReached{};
    // With a 10 s deadline and 9.5 s elapsed, a 2 s idle becomes 0.5 s.
    return std::min(maxSeconds, left);
}

void RunClock::idle(double maxSeconds) {
    world_.idle(boundedByDeadline(maxSeconds));
}

void RunClock::idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) {
    world_.idleHoldingOffBytes(boundedByDeadline(maxSeconds), holdOffSeconds);
}

}  // namespace kvtool
