// The R key: the operator's sample rate, held to MIN_SAMPLE_RATE..MAX_SAMPLE_RATE.
#pragma once

#include "core/session.h"

namespace kvtool {

// Asks on the status line until the rate lies within the limits (both
// accepted), then computeRateCode. Marks a system calibration as due; the
// warm start that the key dispatch sends next loads the new code.
void enterSampleRate(Session& session);

}  // namespace kvtool
