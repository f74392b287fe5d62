/*
 * Packs converter settings into the mode bytes, after refreshing the rate code through
 * computeRateCode.
 */
#include "core/mode_bytes.h"

#include <cmath>

#include "core/rate_arithmetic.h"
#include "core/session_state.h"

namespace kvtool {

int gainCodeOf(int gain) {
    int code = 0;
    double working = gain;
    while (working > 1.0) {
        // Gain 3 goes to 1.5, rounded to 2, then 1: code 2. Gain 5 goes to 2.5, rounded to 2, then
        // 1: also code 2.
        working = std::nearbyint(working / 2.0);  // ties to even
        ++code;
    }
    return code;
}

void buildModeBytes(SessionState& state) {
    computeRateCode(state);
    // Multiplying by 4 puts the gain code above the two low bits: gain 8 has code 3, giving 12
    // plus standby.
    state.modeByte1 = static_cast<std::int16_t>(gainCodeOf(state.gain) * 4 + state.standby);
    state.modeByte2 =
        static_cast<std::int16_t>(state.wordLengthFlag | state.polarityCode | state.modeByte2);
}

}  // namespace kvtool
