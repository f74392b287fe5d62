/*
 * Keeps a time that moves only when told to, and finds the next moment worth stopping at by asking
 * the registered sources. Both idle calls look up an event first and then let idleUntil make the
 * jump. Sources are held as plain pointers, so each must be removed before it is destroyed.
 */
#include "testing/virtual_clock.h"

#include <algorithm>
#include <cmath>

#include "core/time_of_day.h"

namespace kvtool::testing {

double VirtualClock::secondsSinceMidnight() const {
    const double seconds = now_ - SECONDS_PER_DAY * std::floor(now_ / SECONDS_PER_DAY);
    // Just below zero, say at -1e-15, the sum rounds up to 86400 itself, which counts as midnight.
    return seconds < SECONDS_PER_DAY ? seconds : 0.0;
}

int VirtualClock::dayNumber() const {
    return static_cast<int>(std::floor(now_ / SECONDS_PER_DAY));
}

void VirtualClock::addSource(const VirtualEventSource* source) {
    if (std::find(sources_.begin(), sources_.end(), source) == sources_.end()) {
        sources_.push_back(source);
    }
}

void VirtualClock::removeSource(const VirtualEventSource* source) {
    sources_.erase(std::remove(sources_.begin(), sources_.end(), source), sources_.end());
}

std::optional<double> VirtualClock::nextEvent() const {
    return nextEvent(Events::All);
}

std::optional<double> VirtualClock::nextEvent(Events which) const {
    std::optional<double> earliest;
    for (const VirtualEventSource* source : sources_) {
        if (which != Events::All && source->bringsBytes() != (which == Events::Bytes)) continue;
        const std::optional<double> due = source->nextEventAfter(now_);
        // An event at the current time is ignored, so a jump always goes forward.
        if (due && *due > now_ && (!earliest || *due < *earliest)) earliest = due;
    }
    return earliest;
}

void VirtualClock::idle(double maxSeconds) {
    idleUntil(maxSeconds, nextEvent());
}

bool VirtualClock::idleHoldingOffBytes(double maxSeconds) {
    // Looked up before the jump, because afterwards the byte would no longer lie ahead of now_.
    const std::optional<double> byte = nextEvent(Events::Bytes);
    return byte && *byte <= idleUntil(maxSeconds, nextEvent(Events::NotBytes));
}

// Jumps to the earlier of `event` and the limit; returns the new time.
double VirtualClock::idleUntil(double maxSeconds, std::optional<double> event) {
    double target = now_ + std::max(maxSeconds, MIN_IDLE_STEP);
    if (event && *event < target) target = *event;
    // Thrown before now_ changes, so the clock keeps its time.
    if (std::isinf(target)) throw IdleForever{};
    now_ = target;
    return now_;
}

}  // namespace kvtool::testing
