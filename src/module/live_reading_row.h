// The data log's row for the live reading just shown.
#pragma once

#include "core/session.h"
#include "datalog/log_row.h"
#include "module/module.h"

namespace kvtool {

// From rawCount, volts, channel and extCode as the last data row showed them,
// with the settings in force and the time now.
LogRow liveReadingRow(const LineSession& session);

// The row of a reading the handle returned, with the settings it was taken
// with and its time.
LogRow liveReadingRow(const Reading& reading);

}  // namespace kvtool
