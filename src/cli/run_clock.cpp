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

double steadySeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

template <typename Wait>
void RunClock::waitLettingOutHeld(double seconds, Wait wait) {
    if (heldOutput_ == nullptr) return wait(seconds, 0.0);
    double due = heldOutput_->secondsUntilDue();
    if (due <= 0.0) {
        heldOutput_->release();
        due = heldOutput_->secondsUntilDue();
    }
    if (seconds <= due) return wait(seconds, 0.0);
    const double start = steadyNow();
    wait(due, 0.0);
    // Ended before the output was due: a byte, a key or a signal came, and
    // the caller looks at it first.
    if (heldOutput_->secondsUntilDue() > 0.0) return;
    heldOutput_->release();
    const double waited = steadyNow() - start;
    if (waited < seconds) wait(seconds - waited, waited);
}

void RunClock::idle(double maxSeconds) {
    waitLettingOutHeld(boundedByDeadline(maxSeconds),
                       [this](double seconds, double) { world_.idle(seconds); });
}

void RunClock::idleHoldingOffBytes(double maxSeconds, double holdOffSeconds) {
    waitLettingOutHeld(boundedByDeadline(maxSeconds), [&](double seconds, double waited) {
        world_.idleHoldingOffBytes(seconds, std::max(holdOffSeconds - waited, 0.0));
    });
}

}  // namespace kvtool
