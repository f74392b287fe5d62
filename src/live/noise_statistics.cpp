#include "live/noise_statistics.h"

#include <cmath>
#include <cstddef>

namespace kvtool {

void updateStatistics(NoiseStatistics& state, double count) {
    state.statSamples.at(static_cast<std::size_t>(state.statIndex)) = count;
    state.statSum = state.statSum + count;
    if (state.statIndex != state.statSampleCount) {
        ++state.statIndex;
        return;
    }
    state.countSd = 0.0f;
    state.statSum = state.statSum / state.statSampleCount;
    for (int i = 1; i <= state.statSampleCount; ++i) {
        const long double deviation = static_cast<long double>(state.statSum) -
                                      state.statSamples.at(static_cast<std::size_t>(i));
        // The running sum is kept in single precision, rounded at every step.
        state.countSd = static_cast<float>(state.countSd + deviation * deviation);
    }
    state.countSd = static_cast<float>(
        std::sqrt(static_cast<long double>(state.countSd) / (state.statSampleCount - 1)));
    state.statSum = 0.0;
    state.statIndex = 1;
}

void computeNoiseBits(NoiseStatistics& state) {
    state.noiseBits = 0;
    float remaining = state.countSd;
    while (remaining >= 1.0f) {
        ++state.noiseBits;
        remaining = remaining / 2.0f;
    }
}

}  // namespace kvtool
