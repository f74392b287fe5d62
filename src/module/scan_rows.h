// The scan records in the module's buffer as the data log's rows: a reading's
// count taken from the buffer, the row of a scan value, and the next scan read
// without drawing. The record's layout is in module/scan_record.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/session.h"
#include "datalog/log_row.h"

namespace kvtool {

// One reading as it stands in the buffer: bytesPerConversion bytes, least
// significant first. A byte that is not there reads as 0.
double readScanCount(LineSession& session);

// A scan value's row: its count and volts under the settings in force. The
// offset and full-scale readings of a self-calibration record have no
// channel or control code.
LogRow scanReadingRow(const LineSession& session, std::int32_t scanNumber, std::string_view source,
                      std::optional<std::int16_t> channel, std::optional<std::int16_t> control,
                      double count);

// Reads the next scan's record (scanType's layout) from the buffer and
// returns its rows, in the order of the record, without drawing or waiting:
// the caller knows the whole scan is there. Nothing when the record does not
// begin with 240 or end with 15.
std::optional<std::vector<LogRow>> readNextScanRows(LineSession& session, std::int32_t scanNumber);

}  // namespace kvtool
