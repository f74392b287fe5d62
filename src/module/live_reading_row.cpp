/*
 * Fills a data log row from the session as it stands; volts must already belong to rawCount,
 * because no conversion is made here.
 */
#include "module/live_reading_row.h"

#include "datalog/data_log.h"
#include "module/counts_to_volts.h"

namespace kvtool {

LogRow liveReadingRow(const Session& session) {
    const SessionState& state = session.state;
    LogRow row = logRowInForce(session, LOG_SOURCE_LIVE);
    row.channel = state.channel;
    row.control = state.extCode;
    row.count = state.rawCount;
    row.volts = voltsDigits(state.volts);
    return row;
}

}  // namespace kvtool
