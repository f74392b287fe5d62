// The scan interval: its limits for the scan type and line speed, the
// operator's entry, and its 24-bit count in the module's interval clock.
#pragma once

#include "core/session.h"

namespace kvtool {

// Asks for (intervalPromptFlag true) or checks (false) the scan interval
// until it lies within the limits, lowering the averaging when no interval
// can; leaves scanInterval on the clock grid and its count in intervalBytes,
// and empties keyText. With no data points it only shows why and returns.
void scanIntervalDialog(Session& session);

// scanInterval -> intervalBytes (high, middle, low), intervalCount and the
// scanInterval that the count stands for, at `intervalClock` counts per second.
void encodeScanInterval(SessionState& state, float intervalClock);

}  // namespace kvtool
