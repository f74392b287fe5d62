// The data log's row for the live reading just shown.
#pragma once

#include "core/session.h"
#include "datalog/log_row.h"

namespace kvtool {

// From rawCount, volts, channel and extCode as the last data row showed them,
// with the settings in force and the time now.
LogRow liveReadingRow(const Session& session);

}  // namespace kvtool
