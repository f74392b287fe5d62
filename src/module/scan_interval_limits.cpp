#include "module/scan_interval_limits.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kvtool {

namespace {

using Extended = long double;

// The module's timing figures, as single-precision constants.
constexpr Extended SCAN_OVERHEAD = 0.007f;  // per scan, at 9600 baud
constexpr Extended SETTLING_SHARE = 0.82f;  // of the filter delay, per data point
constexpr Extended BYTE_SECONDS = 0.0011f;  // one byte at 9600 baud
constexpr Extended CALIBRATION_OVERHEAD = 0.0042f;
constexpr Extended SINGLE_OVERHEAD = 0.0005f;  // per baud step
constexpr Extended EXTRA_SAMPLES = 2.0f;
constexpr Extended CALIBRATION_SAMPLES = 4.0f;
// 4233 s at 3906.25 counts per second is about 16535156 counts, below the 16777216 that 24 bits
// hold. Slower lines multiply the interval and divide the clock by the same factor, so the bound
// holds at every baudIndex.
constexpr Extended LONGEST_INTERVAL = 4233.0f;  // at 9600 baud
constexpr Extended CLOCK_AT_9600 = 3906.25f;
// The tolerance upward of an entered interval: the single 0.00005 as a double.
constexpr double GRID_TOLERANCE = static_cast<double>(0.00005f);

// Doubles with each step down from 9600 baud: index 0 gives 1, index 3 gives 8.
int baudFactor(const SessionState& state) {
    return 1 << state.baudIndex;
}

}  // namespace

ScanIntervalLimits scanIntervalLimits(const SessionState& state) {
    const int p = baudFactor(state);
    const std::int16_t points = state.pointsPerScan;
    const std::int16_t bytes = state.bytesPerConversion;
    const Extended fd = state.filterDelay;
    const Extended averaging = state.averagingFactor;
    const Extended rate = state.sampleRate;

    ScanIntervalLimits limits;
    // Each data point costs a share of the filter delay plus its averaged samples and two more. At
    // 9600 baud, 4 points, a 0.1 s filter delay, averaging 1 and 100 Hz give 0.007 + 4 * (0.082 +
    // 0.03) = 0.455 s.
    limits.minInterval = static_cast<double>(
        SCAN_OVERHEAD * p + points * (fd * SETTLING_SHARE + (averaging + EXTRA_SAMPLES) / rate));
    const auto scanBytes = static_cast<std::int16_t>(bytes * points + 2);
    limits.baudMinInterval = static_cast<float>(Extended{1} * p * scanBytes * BYTE_SECONDS);
    if (state.scanType == 2) {
        // Adds to the normal minimum just computed: two calibrations, each of four samples and a
        // full filter delay. The 0.455 s above becomes 0.0042 + 0.455 + 2 * 0.14 = 0.7392 s.
        limits.minInterval = static_cast<double>(CALIBRATION_OVERHEAD * p + limits.minInterval +
                                                 (CALIBRATION_SAMPLES / rate + fd) * 2);
        const auto recordBytes = static_cast<std::int16_t>((points + 2) * bytes);
        limits.baudMinInterval = static_cast<float>(Extended{1} * p * recordBytes * BYTE_SECONDS);
    } else if (state.scanType == 0) {
        // Replaces the normal figure instead of adding to it. The channel is set once before the
        // scan, so no filter delay enters.
        limits.minInterval =
            static_cast<double>(averaging / rate + (state.baudIndex + 1) * SINGLE_OVERHEAD);
        limits.baudMinInterval = static_cast<float>(Extended{1} * p * bytes * BYTE_SECONDS);
    }
    limits.maxInterval = static_cast<double>(p * LONGEST_INTERVAL);
    limits.intervalClock = static_cast<float>(CLOCK_AT_9600 / p);
    // An interval shorter than the sending time would let records pile up faster than the line
    // carries them.
    if (limits.baudMinInterval > limits.minInterval) limits.minInterval = limits.baudMinInterval;
    return limits;
}

// The tolerance matches the one in encodeScanInterval, so the minimum shown is accepted when
// entered. At 3906.25 counts per second, 0.455 s becomes 1777 periods, or 0.454912 s, slightly
// under the unaligned value.
double alignedMinInterval(const ScanIntervalLimits& limits) {
    const Extended clock = limits.intervalClock;
    return static_cast<double>(std::floor((Extended{limits.minInterval} + GRID_TOLERANCE) * clock) /
                               clock);
}

double alignedMaxInterval(const ScanIntervalLimits& limits) {
    const Extended clock = limits.intervalClock;
    return static_cast<double>(std::floor(clock * limits.maxInterval) / clock);
}

std::string intervalText(double seconds) {
    char text[64];
    const auto result =
        std::to_chars(text, text + sizeof text, seconds, std::chars_format::general);
    return {text, result.ptr};
}

std::string scanIntervalRangeText(const ScanIntervalLimits& limits) {
    return "from " + intervalText(alignedMinInterval(limits)) + " to " +
           intervalText(alignedMaxInterval(limits)) + " seconds for this scan";
}

ScanIntervalCount encodeScanInterval(double scanInterval, float intervalClock) {
    const Extended clock = intervalClock;
    // One is taken off because a count stands for count + 1 periods. At 3906.25 counts per second,
    // 0.5 s gives 1952.32, which splits into high 0, middle 7 and low 160; the interval is then
    // 1953 periods, 0.499968 s. Entering that value again gives the same count, as the tolerance
    // keeps rounding from dropping it below the whole number.
    double x = static_cast<double>(clock * (Extended{scanInterval} + GRID_TOLERANCE) + -1.0);
    ScanIntervalCount count;
    count.high = std::floor(Extended{x} / 65536.0);
    x = static_cast<double>(x - count.high * 65536.0);
    count.middle = std::floor(Extended{x} / 256.0);
    x = static_cast<double>(x - count.middle * 256.0);
    count.low = std::floor(Extended{x});
    count.interval = static_cast<double>(
        (count.low + count.middle * 256.0 + count.high * 65536.0 + 1.0) / clock);
    return count;
}

bool storeScanInterval(SessionState& state, double interval, const ScanIntervalLimits& limits) {
    // The encoded interval, not the entry, is compared, because the aligned limits lie on the same
    // grid.
    const ScanIntervalCount count = encodeScanInterval(interval, limits.intervalClock);
    const double minInterval = alignedMinInterval(limits);
    const double maxInterval = alignedMaxInterval(limits);
    // A NaN compares false both ways: only a finite interval inside passes.
    if (!std::isfinite(count.interval) || !(count.interval <= maxInterval) ||
        !(count.interval >= minInterval)) {
        return false;
    }
    state.scanInterval = count.interval;
    // Within the limits the parts are bytes and the high one at most 252.
    state.intervalBytes = {static_cast<std::int16_t>(count.high),
                           static_cast<std::int16_t>(count.middle),
                           static_cast<std::int16_t>(count.low)};
    // The same count as intervalBytes in one number: {0, 7, 160} gives 1952.
    state.intervalCount =
        static_cast<std::int32_t>(count.high * 65536.0 + count.middle * 256.0 + count.low);
    return true;
}

}  // namespace kvtool
