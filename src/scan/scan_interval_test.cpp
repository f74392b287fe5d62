/*
 * Pins the interval limits and the counter encoding to worked figures. ScanSetup describes a
 * module setup, stateFor turns it into a SessionState, and the limit tests read minimum, maximum
 * and baud minimum from that. The encoding tests need no state: they pass an interval and a clock
 * rate and compare the three count bytes and the interval these stand for.
 */
#include "scan/scan_interval.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "core/derived_settings.h"
#include "core/session_state.h"

namespace kvtool {
namespace {

// The defaults are the base case, and a test names just the fields it changes. Designated
// initializers must follow the order of declaration, so moving a field here can break the cases
// below.
struct ScanSetup {
    std::int16_t scanType = 1;
    std::int16_t baudIndex = 0;
    std::int16_t points = 16;
    std::int16_t wordLengthFlag = WORD_LENGTH_24_FLAG;
    float sampleRate = 10.0f;
    float averagingFactor = 1.0f;
    std::int16_t filterIndex = 2;  // 0.036 s
};

SessionState stateFor(const ScanSetup& setup) {
    SessionState state;
    state.scanType = setup.scanType;
    state.baudIndex = setup.baudIndex;
    state.pointsPerScan = setup.points;
    state.wordLengthFlag = setup.wordLengthFlag;
    // The flag has to be in the state first, as applyWordLength is given nothing else to go by.
    applyWordLength(state);
    state.sampleRate = setup.sampleRate;
    state.averagingFactor = setup.averagingFactor;
    state.filterDelay = filterDelayOf(setup.filterIndex);
    return state;
}

TEST(ScanIntervalLimits, FollowTheScanTypeTheDataPointsAndTheLineSpeed) {
    struct Case {
        const char* name;
        ScanSetup setup;
        double minBeforeGrid;  // to the nearest microsecond
        double minOnGrid;
        double maxOnGrid;
        bool baudSetsTheMinimum;
    };
    // Grid values are whole clock ticks, rounded down. At 3906.25 Hz a tick is 0.000256 s, so
    // 5.27932 s is 20622.3 ticks and becomes 20622, or 5.279232 s. The 300 baud case has ticks of
    // 0.008192 s: 10.208 s is 1246.1 ticks and becomes 1246, or 10.207232 s.
    const Case cases[] = {
        {"normal, 16 points, 10 Hz", {}, 5.27932, 5.279232, 4232.999936, false},
        {"single channel, 10 Hz", {.scanType = 0}, 0.1005, 0.100352, 4232.999936, false},
        {"normal, 300 baud, 96 points, 1027 Hz",
         {.baudIndex = 5, .points = 96, .sampleRate = 1027.0f},
         10.208,
         10.207232,
         135455.997952,
         true},
        // Two calibration readings more: 0.0042 + 5.27932 + (0.4 + 0.036) * 2.
        {"self-calibration, 16 points, 10 Hz",
         {.scanType = 2},
         6.15552,
         6.15552,
         4232.999936,
         false},
    };
    for (const Case& c : cases) {
        const ScanIntervalLimits limits = scanIntervalLimits(stateFor(c.setup));
        EXPECT_NEAR(limits.minInterval, c.minBeforeGrid, 5e-7) << c.name;
        // The tolerance is far below one tick, so a result one count off fails.
        EXPECT_NEAR(alignedMinInterval(limits), c.minOnGrid, 1e-9) << c.name;
        EXPECT_NEAR(alignedMaxInterval(limits), c.maxOnGrid, 1e-9) << c.name;
        EXPECT_EQ(limits.minInterval == limits.baudMinInterval, c.baudSetsTheMinimum) << c.name;
    }
}

TEST(ScanIntervalLimits, BaudMinimumIsTheSendingTimeOfOneScansBytes) {
    // 96 points of 3 bytes and the two framing bytes at 9600 baud; the
    // self-calibration record adds two readings.
    EXPECT_FLOAT_EQ(scanIntervalLimits(stateFor({.points = 96})).baudMinInterval, 0.319f);
    EXPECT_FLOAT_EQ(scanIntervalLimits(stateFor({.scanType = 2, .points = 96})).baudMinInterval,
                    0.3234f);
    // A single-channel reading is sent without framing bytes: 3 bytes, each 0.0011 s at 9600 baud
    // and 32 times that at 300, make 0.1056 s.
    EXPECT_FLOAT_EQ(scanIntervalLimits(stateFor({.scanType = 0, .baudIndex = 5})).baudMinInterval,
                    0.1056f);
}

// The bytes hold the number of whole ticks less one. 1.0 s at 3906.25 Hz is 3906 ticks, so the
// count is 3905 = 15 * 256 + 65, and the stored interval is 3906 * 0.000256 = 0.999936 s.
TEST(EncodeScanInterval, GivesTheCountBytesAndTheIntervalTheyStandFor) {
    struct Case {
        double entered;
        float clock;
        std::array<long double, 3> bytes;  // high, middle, low
        double stored;
    };
    const Case cases[] = {
        {1.0, 3906.25f, {0, 15, 65}, 0.999936},
        {60.0, 3906.25f, {3, 147, 134}, 60.0},
        {60.0, 122.0703125f, {0, 28, 155}, 59.998208},
        {0.1004, 3906.25f, {0, 1, 135}, 0.100352},
        {0.1, 3906.25f, {0, 1, 133}, 0.09984},
        {4233.0, 3906.25f, {252, 78, 115}, 4232.999936},
    };
    for (const Case& c : cases) {
        const ScanIntervalCount count = encodeScanInterval(c.entered, c.clock);
        EXPECT_EQ(count.high, c.bytes[0]) << c.entered;
        EXPECT_EQ(count.middle, c.bytes[1]) << c.entered;
        EXPECT_EQ(count.low, c.bytes[2]) << c.entered;
        EXPECT_NEAR(count.interval, c.stored, 1e-12) << c.entered;
    }
}

// 1e9 s is about 3.9e12 ticks, more than a 32-bit integer holds. The high part must grow past 255
// or fall below 0 instead of wrapping, or an absurd entry could come out looking like a valid
// interval.
TEST(EncodeScanInterval, EntriesFarOutsideTheCounterStayWholeNumbers) {
    const ScanIntervalCount huge = encodeScanInterval(1e9, 3906.25f);
    EXPECT_GT(huge.high, 255.0L);
    EXPECT_GT(huge.interval, 4233.0);
    const ScanIntervalCount negative = encodeScanInterval(-5.0, 3906.25f);
    EXPECT_LT(negative.high, 0.0L);
    EXPECT_LT(negative.interval, 0.0);
}

}  // namespace
}  // namespace kvtool
