/*
 * Turns a requested sample rate into a whole divider of RATE_CLOCK_HZ and puts the rate that
 * divider really gives back into the record. The time-out follows from that actual rate, so
 * averagingFactor and baudIndex must be set before computeRateCode.
 */
#include "core/rate_arithmetic.h"

#include <cmath>
#include <cstdint>

namespace kvtool {

namespace {

// The quotient clock / rate in single precision, rounded to the nearest code
// with halves to the even neighbour (the default rounding mode).
std::int64_t nearestRateCode(float sampleRate) {
    const float quotient = static_cast<float>(static_cast<long double>(RATE_CLOCK_HZ) / sampleRate);
    // A rate of 0 gives an infinite quotient, and llrint is defined only for results that fit its
    // type.
    if (!std::isfinite(quotient) || std::fabs(quotient) > 1.0e9f) return 0;
    return std::llrint(quotient);
}

}  // namespace

bool sampleRateStorable(float sampleRate) {
    if (!std::isfinite(sampleRate) || sampleRate <= 0.0f) return false;
    const std::int64_t code = nearestRateCode(sampleRate);
    return code >= 1 && code <= 2047;
}

void computeRateCode(SessionState& state) {
    const std::int64_t code = nearestRateCode(state.sampleRate);
    // A code beyond 11 bits wraps: 9.5 Hz gives 2056, stored as 8. sampleRateStorable rules such
    // rates out.
    state.rateCode = static_cast<std::int16_t>(code & 2047);
    state.rateCodeLow = static_cast<std::int16_t>(code & 255);
    // Replaces the whole byte, so other mode bits must be added after this call.
    state.modeByte2 = static_cast<std::int16_t>((code & 1792) / 256);
    const int divisor = (state.modeByte2 & 7) * 256 + state.rateCodeLow;
    if (divisor != 0) {
        state.sampleRate = static_cast<float>(static_cast<long double>(RATE_CLOCK_HZ) / divisor);
    }
    computeTimeout(state);
}

void computeTimeout(SessionState& state) {
    const long double conversion =
        static_cast<long double>(state.averagingFactor) / state.sampleRate;
    state.timeoutSeconds =
        static_cast<float>(conversion + static_cast<long double>(state.baudIndex) / 10.0L + 2.0L);
}

}  // namespace kvtool
