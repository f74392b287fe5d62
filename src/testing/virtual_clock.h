// Virtual time for tests: the clock only moves when the program idles, and then
// jumps straight to the next thing that can happen (a byte due from the
// emulator, a scripted key, or the deadline the program is waiting for).
#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace kvtool::testing {

// Something that will make an event happen at a known virtual time.
class VirtualEventSource {
  public:
    virtual ~VirtualEventSource() = default;
    // Absolute virtual time of the next event after `now`, if any.
    virtual std::optional<double> nextEventAfter(double now) const = 0;
    // True for the line's ends (the ports), whose events are arriving bytes.
    virtual bool bringsBytes() const { return false; }
};

class VirtualClock {
  public:
    // Absolute virtual time in seconds; time of day is now() modulo 86400
    // (day 0 starts at midnight). Tests start the clock wherever they like.
    explicit VirtualClock(double start = 12.0 * 3600.0) : now_(start) {}

    double now() const { return now_; }
    double secondsSinceMidnight() const;
    int dayNumber() const;  // whole days since the start of day 0

    void setNow(double t) { now_ = t; }
    void advance(double seconds) { now_ += seconds; }

    void addSource(const VirtualEventSource* source);
    void removeSource(const VirtualEventSource* source);

    // The earliest event of any source strictly after now.
    std::optional<double> nextEvent() const;

    // The idle hook: jump to the earliest event after now, but no further than
    // now + maxSeconds. A limit below MIN_IDLE_STEP counts as MIN_IDLE_STEP,
    // so that a loop polling with a zero limit still sees time pass. With no
    // event and no finite limit, nothing can ever happen: throws IdleForever
    // so a test cannot hang.
    void idle(double maxSeconds);
    // The same, but bytes on the line do not end it before maxSeconds: they
    // come due on the way and are there afterwards. Keys and screen scripts
    // end it as usual. True when a byte came due.
    bool idleHoldingOffBytes(double maxSeconds);

    static constexpr double MIN_IDLE_STEP = 1e-4;

  private:
    enum class Events { All, Bytes, NotBytes };
    std::optional<double> nextEvent(Events which) const;
    double idleUntil(double maxSeconds, std::optional<double> event);

    double now_;
    std::vector<const VirtualEventSource*> sources_;
};

// The program waits for a key or byte that no script will ever provide.
struct IdleForever {};

}  // namespace kvtool::testing
