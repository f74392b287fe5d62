// Sample-rate code and receive time-out arithmetic (pure).
#pragma once

#include "core/session_state.h"

namespace kvtool {

// rateCode, rateCodeLow, the code's high bits in modeByte2 and the exact
// sampleRate from sampleRate; then computeTimeout.
void computeRateCode(SessionState& state);

// timeoutSeconds = averagingFactor / sampleRate + baudIndex / 10 + 2 (single).
void computeTimeout(SessionState& state);

// True when the sample rate gives a usable code: not 0 and within 11 bits.
bool sampleRateStorable(float sampleRate);

}  // namespace kvtool
