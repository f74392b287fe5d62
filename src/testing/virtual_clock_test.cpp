/*
 * Checks the clock's day arithmetic, its choice between events and the limit, and the minimum step
 * that keeps polling loops moving. FixedEvents stands in for a real source and holds no position
 * of its own: what comes next follows only from the time it is asked about.
 */
#include "testing/virtual_clock.h"

#include <gtest/gtest.h>

#include <vector>

#include "console/console_device.h"

namespace kvtool::testing {
namespace {

// Events at fixed absolute times.
class FixedEvents : public VirtualEventSource {
  public:
    explicit FixedEvents(std::vector<double> times) : times_(std::move(times)) {}
    std::optional<double> nextEventAfter(double now) const override {
        for (double t : times_) {
            // The first later time wins, so the times must be given in ascending order.
            if (t > now) return t;
        }
        return std::nullopt;
    }

  private:
    std::vector<double> times_;
};

TEST(VirtualClockTest, TimeOfDayWrapsAtMidnight) {
    VirtualClock clock(86400.0 - 1.5);
    EXPECT_DOUBLE_EQ(clock.secondsSinceMidnight(), 86398.5);
    EXPECT_EQ(clock.dayNumber(), 0);
    clock.advance(2.0);
    EXPECT_DOUBLE_EQ(clock.secondsSinceMidnight(), 0.5);
    EXPECT_EQ(clock.dayNumber(), 1);
    clock.setNow(3 * 86400.0 + 7.0);
    EXPECT_DOUBLE_EQ(clock.secondsSinceMidnight(), 7.0);
    EXPECT_EQ(clock.dayNumber(), 3);
}

TEST(VirtualClockTest, IdleJumpsToTheEarliestEventOrTheLimit) {
    VirtualClock clock(100.0);
    FixedEvents late({100.9, 105.0});
    FixedEvents early({100.3});
    clock.addSource(&late);
    clock.addSource(&early);

    clock.idle(10.0);
    EXPECT_DOUBLE_EQ(clock.now(), 100.3);
    // The event at 100.3 is not strictly later than now, so 100.9 is next.
    clock.idle(WAIT_FOREVER);
    EXPECT_DOUBLE_EQ(clock.now(), 100.9);
    clock.idle(1.0);  // the limit comes before the event at 105
    EXPECT_DOUBLE_EQ(clock.now(), 101.9);

    clock.removeSource(&late);
    // The other source is still registered, but its only event has passed, so neither an event nor
    // a finite limit remains.
    EXPECT_THROW(clock.idle(WAIT_FOREVER), IdleForever);
    EXPECT_DOUBLE_EQ(clock.now(), 101.9);
}

TEST(VirtualClockTest, IdleAlwaysMakesProgress) {
    VirtualClock clock(0.0);
    clock.idle(0.0);
    EXPECT_DOUBLE_EQ(clock.now(), VirtualClock::MIN_IDLE_STEP);
    // A negative limit is raised to the same minimum step as zero.
    clock.idle(-5.0);
    EXPECT_DOUBLE_EQ(clock.now(), 2 * VirtualClock::MIN_IDLE_STEP);

    // An event closer than the minimum step is still met exactly.
    FixedEvents soon({clock.now() + 1e-6});
    clock.addSource(&soon);
    // The same sum as the source was given, taken before the clock moves.
    const double due = clock.now() + 1e-6;
    clock.idle(0.0);
    EXPECT_DOUBLE_EQ(clock.now(), due);
}

}  // namespace
}  // namespace kvtool::testing
