// The scan interval dialog: the operator's entry, checked against the
// limits of module/scan_interval_limits.h.
#pragma once

#include "console/screen_session.h"
#include "module/scan_interval_limits.h"

namespace kvtool {

// Asks for (intervalPromptFlag true) or checks (false) the scan interval
// until it lies within the limits, lowering the averaging while no interval
// can; leaves scanInterval on the clock grid, its count in intervalBytes and
// intervalCount, and empties keyText. With no data points it only shows why
// and returns.
void scanIntervalDialog(Session& session);

}  // namespace kvtool
