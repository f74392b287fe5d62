// Starting a scan and watching it run until it stops, is cancelled or the
// input buffer fills; then its data table.
#pragma once

#include "console/screen_session.h"

namespace kvtool {

void runScan(Session& session);

}  // namespace kvtool
