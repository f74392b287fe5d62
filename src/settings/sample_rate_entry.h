// The R key: the operator's sample rate, held to MIN_SAMPLE_RATE..MAX_SAMPLE_RATE.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

// Asks on the status line until the rate lies within the limits (both
// accepted): the rate, for the handle to set (which marks a system
// calibration as due).
float enterSampleRate(Session& session);

}  // namespace kvtool
