// The module's self-calibrations: one offset or full-scale calibration, the
// system calibration on the zero and full-scale channels, and the settling
// wait of the filter.
#pragma once

#include "core/session.h"
#include "datalog/log_row.h"

namespace kvtool {

inline constexpr std::int16_t SYSTEM_OFFSET_CHANNEL = 7;
inline constexpr std::int16_t SYSTEM_FULL_SCALE_CHANNEL = 6;

// One calibration on channel and extCode, the offset or the full scale.
// Leaves standby first when the module is in it; waits with the time-out
// lengthened by filterDelay + 2 s and restores it. Each run is recorded in
// the data log.
void calibrate(LineSession& session, bool offset);

// The log row of the calibration just run on channel and extCode, with the
// settings in force; it has no count (the reply is not a reading).
LogRow calibrationRow(const LineSession& session, bool offset);

// Offset on channel 7 and full scale on channel 6 at gain 1, then offset
// again at the working gain when it is not 1; restores the channel, waits
// for the filter and clears sysCalPending.
void systemCalibration(LineSession& session);

// "Filter delay" on the status line, then filterDelay * 2 + 0.5 s.
void filterDelayWait(LineSession& session);

}  // namespace kvtool
